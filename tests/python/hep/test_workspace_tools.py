import copy
import hashlib
import json
import math
import re

import pytest

import korvalis._core as core

pyhf = pytest.importorskip("pyhf")
jsonpatch = pytest.importorskip("jsonpatch")


def _workspace(channels=("SR", "CR"), version="1.0.0"):
    ws = {
        "channels": [
            {
                "name": ch,
                "samples": [
                    {
                        "name": "signal",
                        "data": [5.0, 10.0],
                        "modifiers": [{"name": "mu", "type": "normfactor", "data": None}],
                    },
                    {
                        "name": "bkg",
                        "data": [50.0, 60.0],
                        "modifiers": [
                            {"name": "lumi", "type": "lumi", "data": None},
                            {"name": f"stat_{ch}", "type": "staterror", "data": [1.0, 2.0]},
                            {"name": "syst", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}},
                        ],
                    },
                ],
            }
            for ch in channels
        ],
        "observations": [{"name": ch, "data": [55.0, 70.0]} for ch in channels],
        "measurements": [
            {
                "name": "meas",
                "config": {
                    "poi": "mu",
                    "parameters": [
                        {"name": "lumi", "auxdata": [1.0], "sigmas": [0.02], "bounds": [[0.9, 1.1]], "inits": [1.0]}
                    ],
                },
            }
        ],
    }
    if version is not None:
        ws["version"] = version
    return ws


def _text(ws, **kw):
    return json.dumps(ws, **kw)


# ---------------------------------------------------------------- simple models


@pytest.mark.parametrize(
    "ours, theirs, args",
    [
        (core.simplemodel_correlated, pyhf.simplemodels.correlated_background,
         ([5.0, 10.0], [50.0, 60.0], [52.0, 63.5], [48.0, 57.0])),
        (core.simplemodel_uncorrelated, pyhf.simplemodels.uncorrelated_background,
         ([5, 10], [50, 60], [5, 12])),
        (core.simplemodel_correlated, pyhf.simplemodels.correlated_background,
         ([5.0], [50.0], [52.0], [48.0])),
    ],
)
def test_simple_models_match_pyhf(ours, theirs, args):
    text = ours(*args)
    ws = json.loads(text)
    model = theirs(*args)
    # pyhf 0.7 names the correlated model's channel and modifier "single_channel" and
    # "correlated_bkg_uncertainty"; ours keeps the names "singlechannel" and "corr_bkguncrt"
    # that the uncorrelated model shares with pyhf. Everything else must agree.
    expected = json.loads(json.dumps(model.spec["channels"]).replace('"single_channel"', '"singlechannel"')
                          .replace('"correlated_bkg_uncertainty"', '"corr_bkguncrt"'))
    assert ws["channels"] == expected
    assert ws["observations"] == [
        {"name": "singlechannel", "data": [s + b for s, b in zip(args[0], args[1])]}
    ]
    assert ws["measurements"] == [{"name": "Measurement", "config": {"poi": "mu", "parameters": []}}]
    assert ws["version"] == "1.0.0"
    # The text is a valid pyhf workspace with the same model.
    pws = pyhf.Workspace(ws)
    assert pws.model().config.poi_name == "mu"
    # Integers come back as floats; pretty layout with two-space indentation.
    assert '"data": [\n' in text
    assert "\n  \"channels\"" in text or text.startswith('{\n  "channels"')
    assert not text.endswith("\n")
    if isinstance(args[0][0], int):
        assert "5.0," in text and "10.0\n" in text


@pytest.mark.parametrize("func, args, message", [
    (core.simplemodel_uncorrelated, ([math.nan, 1.0], [1.0, 2.0], [0.5, 1.0]),
     "signal[0] must be finite and non-negative, got NaN"),
    (core.simplemodel_uncorrelated, ([1.0, 1.0], [1.0, math.inf], [0.5, 1.0]),
     "bkg[1] must be finite and non-negative, got inf"),
    (core.simplemodel_uncorrelated, ([1.0, 1.0], [1.0, 2.0], [0.5, -1.0]),
     "bkg_uncertainty[1] must be finite and non-negative, got -1"),
    (core.simplemodel_uncorrelated, ([1.0, -0.5], [-1.0, 2.0], [0.5, 1.0]),
     "signal[1] must be finite and non-negative, got -0.5"),
    (core.simplemodel_correlated, ([1.0, 1.0], [-math.inf, 2.0], [1.0, 2.0], [1.0, 2.0]),
     "bkg[0] must be finite and non-negative, got -inf"),
    (core.simplemodel_correlated, ([1.0, 1.0], [1.0, 2.0], [1.0, math.nan], [1.0, 2.0]),
     "bkg_up[1] must be finite and non-negative, got NaN"),
    (core.simplemodel_correlated, ([1.0, 1.0], [1.0, 2.0], [1.0, 2.0], [-3.0, 2.0]),
     "bkg_down[0] must be finite and non-negative, got -3"),
])
def test_simple_model_yields_that_are_no_counts_are_refused(func, args, message):
    # They were written as null (or as a negative count) into a workspace that only failed
    # later, when read into a model, far from the list that held them.
    with pytest.raises(ValueError) as info:
        func(*args)
    assert str(info.value) == message
    # Zero is a count: an empty bin and a bin without uncertainty are accepted.
    zeros = [[0.0] * len(a) for a in args]
    assert json.loads(func(*zeros))["observations"][0]["data"] == [0.0, 0.0]


@pytest.mark.parametrize(
    "func, args, message",
    [
        (core.simplemodel_correlated, ([], [], [], []), "signal must not be empty"),
        (core.simplemodel_uncorrelated, ([], [1.0], [1.0]), "signal must not be empty"),
        (core.simplemodel_correlated, ([1, 2], [1, 2, 3], [1], [1]),
         "bkg length (3) != signal length (2)"),
        (core.simplemodel_correlated, ([1, 2, 3], [1, 2, 3], [1, 2], [1]),
         "bkg_up length (2) != signal length (3)"),
        (core.simplemodel_correlated, ([1, 2], [1, 2], [1, 2], [1]),
         "bkg_down length (1) != signal length (2)"),
        (core.simplemodel_uncorrelated, ([1, 2], [1, 2], [1]),
         "bkg_uncertainty length (1) != signal length (2)"),
    ],
)
def test_simple_model_bad_lengths_raise_value_error(func, args, message):
    with pytest.raises(ValueError) as info:
        func(*args)
    assert str(info.value) == message


def test_simple_model_feeds_model_builders():
    np = pytest.importorskip("numpy")
    text = core.simplemodel_uncorrelated(np.array([5.0, 10.0]), np.array([50, 60]), (5, 12))
    assert json.loads(text)["observations"][0]["data"] == [55.0, 70.0]
    if not hasattr(core, "from_pyhf"):
        pytest.skip("from_pyhf is not built yet")
    assert core.from_pyhf(text).parameter_names()[0] == "mu"


def test_simple_model_argument_types():
    with pytest.raises(TypeError, match="argument 'bkg'"):
        core.simplemodel_uncorrelated([1.0], "1", [1.0])
    with pytest.raises(TypeError, match="argument 'signal'"):
        core.simplemodel_correlated(None, [1.0], [1.0], [1.0])
    ws = json.loads(core.simplemodel_uncorrelated(signal=(1,), bkg=(2,), bkg_uncertainty=(0.5,)))
    assert ws["observations"][0]["data"] == [3.0]


# ---------------------------------------------------------------- prune, rename, sorted


def test_prune_rewrites_and_removes():
    ws = _workspace()
    ws["extra"] = {"dropped": True}
    ws["observations"].append({"name": "VR", "data": [1]})
    out = json.loads(core.workspace_prune(_text(ws)))
    assert "extra" not in out
    assert [o["name"] for o in out["observations"]] == ["SR", "CR"]
    assert list(out) == ["channels", "observations", "measurements", "version"]
    # Parameter configurations keep only their non-empty keys plus "fixed".
    assert out["measurements"][0]["config"]["parameters"][0] == {
        "name": "lumi", "inits": [1.0], "bounds": [[0.9, 1.1]], "fixed": False, "auxdata": [1.0], "sigmas": [0.02]}

    out = json.loads(core.workspace_prune(_text(ws), channels=["CR"], samples=("signal",),
                                          modifiers=["lumi"], measurements=[]))
    assert [c["name"] for c in out["channels"]] == ["SR"]
    assert [o["name"] for o in out["observations"]] == ["SR"]
    assert [s["name"] for s in out["channels"][0]["samples"]] == ["bkg"]
    assert [m["name"] for m in out["channels"][0]["samples"][0]["modifiers"]] == ["stat_SR", "syst"]
    # As in pyhf, the configuration of a pruned modifier goes with it; the POI text stays.
    assert out["measurements"][0]["config"]["parameters"] == []
    assert out["measurements"][0]["config"]["poi"] == "mu"
    theirs = pyhf.Workspace(_workspace()).prune(channels=["CR"], samples=["signal"], modifiers=["lumi"])
    assert theirs["measurements"][0]["config"]["parameters"] == []


# Names that are not in the workspace and prunes that would leave nothing: pyhf refuses
# each (InvalidWorkspaceOperation, or a schema error for the empty result).
PRUNE_REFUSALS = [
    (dict(channels=["CR", "nope"]), 'Cannot prune: the workspace has no channel named "nope"'),
    (dict(channels=["VR"]), 'Cannot prune: the workspace has no channel named "VR"'),  # only an observation
    (dict(samples=["Signal"]), 'Cannot prune: the workspace has no sample named "Signal"'),
    (dict(modifiers=["mu", "stat"]), 'Cannot prune: the workspace has no modifier named "stat"'),
    (dict(measurements=["m"]), 'Cannot prune: the workspace has no measurement named "m"'),
    (dict(channels=["SR", "CR"]), "Cannot prune: no channel would remain"),
    (dict(samples=["signal", "bkg"]), 'Cannot prune: channel "SR" would keep no samples'),
    (dict(measurements=["meas"]), "Cannot prune: no measurement would remain"),
]


@pytest.mark.parametrize("kwargs, message", PRUNE_REFUSALS)
def test_prune_refuses_unknown_names_and_empty_results(kwargs, message):
    ws = _workspace()
    ws["observations"].append({"name": "VR", "data": [1]})
    with pytest.raises(ValueError) as info:
        core.workspace_prune(_text(ws), **kwargs)
    assert str(info.value) == message
    ws["observations"].pop()
    with pytest.raises((pyhf.exceptions.InvalidWorkspaceOperation, pyhf.exceptions.InvalidSpecification)):
        pyhf.Workspace(ws).prune(**kwargs)


def test_prune_and_rename_argument_types():
    text = _text(_workspace())
    with pytest.raises(TypeError, match="argument 'channels'"):
        core.workspace_prune(text, channels="SR")
    with pytest.raises(TypeError, match="argument 'samples'"):
        core.workspace_prune(text, samples=None)
    with pytest.raises(TypeError, match="argument 'workspace_json'"):
        core.workspace_prune(b"{}")
    with pytest.raises(TypeError, match="argument 'channels'"):
        core.workspace_rename(text, channels=[("SR", "A")])
    with pytest.raises(TypeError, match="argument 'modifiers'"):
        core.workspace_rename(text, modifiers={"lumi": 3})
    with pytest.raises(TypeError):
        core.workspace_prune(text, ["SR"])  # keywords only


def test_rename():
    text = _text(_workspace())
    unchanged = core.workspace_rename(text, channels=None, samples=None, modifiers=None, measurements=None)
    assert unchanged == core.workspace_prune(text)
    out = json.loads(core.workspace_rename(text, channels={"SR": "signal_region"}, samples={"bkg": "background"},
                                           modifiers={"lumi": "luminosity", "mu": "poi"}, measurements={"meas": "m"}))
    assert [c["name"] for c in out["channels"]] == ["signal_region", "CR"]
    assert [o["name"] for o in out["observations"]] == ["signal_region", "CR"]
    assert out["channels"][1]["samples"][1]["name"] == "background"
    assert out["channels"][0]["samples"][1]["modifiers"][0]["name"] == "luminosity"
    assert out["channels"][0]["samples"][0]["modifiers"][0]["name"] == "poi"
    assert out["measurements"][0]["name"] == "m"
    assert out["measurements"][0]["config"]["parameters"][0]["name"] == "luminosity"
    # The POI follows its modifier, as pyhf renames it.
    assert out["measurements"][0]["config"]["poi"] == "poi"
    theirs = pyhf.Workspace(_workspace()).rename(modifiers={"mu": "poi"})
    assert theirs["measurements"][0]["config"]["poi"] == "poi"


# Names to rename that the workspace does not have: pyhf refuses each
# (InvalidWorkspaceOperation); so do we, rather than rename nothing and say nothing.
RENAME_REFUSALS = [
    (dict(channels={"SR": "A", "VR": "B"}), 'Cannot rename: the workspace has no channel named "VR"'),
    (dict(samples={"sig": "s"}), 'Cannot rename: the workspace has no sample named "sig"'),
    (dict(modifiers={"mu": "poi", "SR": "x"}), 'Cannot rename: the workspace has no modifier named "SR"'),
    (dict(measurements={"meas ": "m"}), 'Cannot rename: the workspace has no measurement named "meas "'),
]


@pytest.mark.parametrize("kwargs, message", RENAME_REFUSALS)
def test_rename_refuses_unknown_names(kwargs, message):
    with pytest.raises(ValueError) as info:
        core.workspace_rename(_text(_workspace()), **kwargs)
    assert str(info.value) == message
    with pytest.raises(pyhf.exceptions.InvalidWorkspaceOperation):
        pyhf.Workspace(_workspace()).rename(**kwargs)


def test_sorted_and_digest():
    ws = _workspace(channels=("b", "A", "a"))
    text = _text(ws)
    sorted_text = core.workspace_sorted(text)
    out = json.loads(sorted_text)
    assert [c["name"] for c in out["channels"]] == ["A", "a", "b"]
    assert [s["name"] for s in out["channels"][0]["samples"]] == ["bkg", "signal"]
    assert [m["name"] for m in out["channels"][0]["samples"][0]["modifiers"]] == ["lumi", "stat_A", "syst"]
    assert core.workspace_sorted(sorted_text) == sorted_text

    digest = core.workspace_digest(text)
    assert re.fullmatch(r"[0-9a-f]{64}", digest)
    assert core.workspace_digest(sorted_text) == digest
    # Other whitespace, key order and item order give the same digest.
    shuffled = copy.deepcopy(ws)
    shuffled["channels"].reverse()
    shuffled["observations"].reverse()
    for ch in shuffled["channels"]:
        ch["samples"].reverse()
        for s in ch["samples"]:
            s["modifiers"].reverse()
    assert core.workspace_digest(json.dumps(shuffled, indent=7, sort_keys=True)) == digest
    assert core.workspace_digest(json.dumps(ws, separators=(",", ":"))) == digest
    # The same numbers spelled differently, an extra key the reader skips.
    respelled = text.replace("50.0", "5e1").replace("60.0", "60")
    assert respelled != text
    assert core.workspace_digest(respelled) == digest
    extra = dict(ws, metadata={"x": 1})
    assert core.workspace_digest(_text(extra)) == digest
    # Changes that count.
    no_version = copy.deepcopy(ws)
    del no_version["version"]
    assert core.workspace_digest(_text(no_version)) != digest
    nf = copy.deepcopy(ws)
    nf["channels"][0]["samples"][0]["modifiers"][0]["data"] = 1
    nf2 = copy.deepcopy(ws)
    nf2["channels"][0]["samples"][0]["modifiers"][0]["data"] = 1.0
    assert core.workspace_digest(_text(nf)) != core.workspace_digest(_text(nf2))


def test_digest_of_empty_workspace():
    expected = hashlib.sha256(b'{"channels":[],"observations":[],"measurements":[],"version":null}').hexdigest()
    assert expected == "c879e044eca61b9b3a4284224300237a828bb1d9310ed73fcae89dbacea17df4"
    assert core.workspace_digest('{"channels": [], "observations": [], "measurements": []}') == expected
    assert core.workspace_digest(' {"measurements":[],"version":null,"observations":[],"channels":[]}\n') == expected


@pytest.mark.parametrize("func", [core.workspace_prune, core.workspace_rename, core.workspace_sorted,
                                  core.workspace_digest])
def test_single_workspace_read_errors(func):
    with pytest.raises(ValueError) as info:
        func('{"channels": [], "measurements": []}')
    assert str(info.value).startswith("Invalid JSON: missing field `observations` at line 1 column ")
    with pytest.raises(ValueError) as info:
        func("")
    assert str(info.value) == "Invalid JSON: EOF while parsing a value at line 1 column 0"


# ---------------------------------------------------------------- combine


def test_combine_messages_and_modes():
    a = _text(_workspace(channels=("SR", "CR")))
    b_ws = _workspace(channels=("CR", "VR"))
    b_ws["channels"][0]["samples"][0]["data"] = [6.0, 10.0]
    b = _text(b_ws)
    with pytest.raises(ValueError) as info:
        core.workspace_combine(a, b)
    assert str(info.value) == 'Cannot combine: overlapping channels {"CR"}. Use a join mode to resolve.'
    with pytest.raises(ValueError) as info:
        core.workspace_combine(a, b, join="outer")
    assert str(info.value) == "Cannot combine with join=Outer: channel 'CR' differs between workspaces"
    left = json.loads(core.workspace_combine(a, b, join="left_outer"))
    assert [c["name"] for c in left["channels"]] == ["SR", "CR", "VR"]
    assert left["channels"][1]["samples"][0]["data"] == [5.0, 10.0]
    right = json.loads(core.workspace_combine(a, b, join="right_outer"))
    assert right["channels"][1]["samples"][0]["data"] == [6.0, 10.0]
    assert [o["name"] for o in right["observations"]] == ["SR", "CR", "VR"]
    # The result is a valid pyhf workspace.
    pyhf.Workspace(left)

    with pytest.raises(ValueError) as info:
        core.workspace_combine(a, b, join="NONE")
    assert str(info.value) == "Unknown join mode 'NONE'. Use 'none', 'outer', 'left_outer', or 'right_outer'."
    # Read errors come first, the first text first.
    with pytest.raises(ValueError) as info:
        core.workspace_combine("nope", "[", join="bad")
    assert str(info.value).startswith("Invalid JSON (ws1): ")
    with pytest.raises(ValueError) as info:
        core.workspace_combine(a, "[", join="bad")
    assert str(info.value).startswith("Invalid JSON (ws2): ")

    same = core.workspace_combine(a, a, join="outer")
    assert same == core.workspace_prune(a)
    with pytest.raises(ValueError) as info:
        core.workspace_combine(a, a)
    assert str(info.value) in (
        'Cannot combine: overlapping channels {"SR", "CR"}. Use a join mode to resolve.',
        'Cannot combine: overlapping channels {"CR", "SR"}. Use a join mode to resolve.',
    )
    with pytest.raises(TypeError, match="argument 'join'"):
        core.workspace_combine(a, b, join=None)


def _outer_pair():
    """Two workspaces that share channel SR (alike) and measurement "meas" (same POI)."""
    left = _workspace(channels=("SR",))
    right = _workspace(channels=("SR", "VR"))
    right["measurements"][0]["config"]["parameters"].insert(0, {"name": "syst", "bounds": [[-3.0, 3.0]]})
    return left, right


def test_combine_outer_joins_measurements_as_pyhf():
    left, right = _outer_pair()
    ours = json.loads(core.workspace_combine(_text(left), _text(right), join="outer"))
    theirs = pyhf.Workspace.combine(pyhf.Workspace(left), pyhf.Workspace(right), join="outer")
    assert [p["name"] for p in ours["measurements"][0]["config"]["parameters"]] == [
        p["name"] for p in theirs["measurements"][0]["config"]["parameters"]] == ["lumi", "syst"]
    assert ours["measurements"][0]["config"]["parameters"][1]["bounds"] == [[-3.0, 3.0]]


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda ws: ws["observations"][0].update(data=[56.0, 70.0]),
         "Cannot combine with join=Outer: the observed data of channel 'SR' differ between workspaces"),
        (lambda ws: ws["measurements"][0]["config"].update(poi="syst"),
         "Cannot combine with join=Outer: measurement 'meas' has POI 'mu' in the first workspace and 'syst' in "
         "the second"),
        (lambda ws: ws["measurements"][0]["config"]["parameters"][1].update(sigmas=[0.05]),
         "Cannot combine with join=Outer: parameter 'lumi' of measurement 'meas' is configured differently in "
         "the two workspaces"),
    ],
)
def test_combine_outer_refuses_what_pyhf_refuses(change, message):
    left, right = _outer_pair()
    change(right)
    with pytest.raises(ValueError) as info:
        core.workspace_combine(_text(left), _text(right), join="outer")
    assert str(info.value) == message
    with pytest.raises(pyhf.exceptions.InvalidWorkspaceOperation):
        pyhf.Workspace.combine(pyhf.Workspace(left), pyhf.Workspace(right), join="outer")


# ---------------------------------------------------------------- patch sets


def _patchset(patches, base=None):
    """A patch set; with the metadata pyhf requires, its digest that of `base`, when one is given."""
    ps = {"patches": [{"metadata": {"name": name, "values": [i]}, "patch": ops} for i, (name, ops) in enumerate(patches)]}
    if base is not None:
        ps["metadata"] = {"description": "test", "digests": {"sha256": pyhf.utils.digest(base)}, "labels": ["x"],
                          "references": {"hepdata": "ins1234567"}}
        ps["version"] = "1.0.0"
    return ps


# RFC 6902 appendix A examples that succeed: document, patch.
RFC_EXAMPLES = [
    ({"foo": "bar"}, [{"op": "add", "path": "/baz", "value": "qux"}]),
    ({"foo": ["bar", "baz"]}, [{"op": "add", "path": "/foo/1", "value": "qux"}]),
    ({"baz": "qux", "foo": "bar"}, [{"op": "remove", "path": "/baz"}]),
    ({"foo": ["bar", "qux", "baz"]}, [{"op": "remove", "path": "/foo/1"}]),
    ({"baz": "qux", "foo": "bar"}, [{"op": "replace", "path": "/baz", "value": "boo"}]),
    ({"foo": {"bar": "baz", "waldo": "fred"}, "qux": {"corge": "grault"}},
     [{"op": "move", "from": "/foo/waldo", "path": "/qux/thud"}]),
    ({"foo": ["all", "grass", "cows", "eat"]}, [{"op": "move", "from": "/foo/1", "path": "/foo/3"}]),
    ({"baz": "qux", "foo": ["a", 2, "c"]},
     [{"op": "test", "path": "/baz", "value": "qux"}, {"op": "test", "path": "/foo/1", "value": 2}]),
    ({"foo": "bar"}, [{"op": "add", "path": "/child", "value": {"grandchild": {}}}]),
    ({"foo": "bar"}, [{"op": "add", "path": "/baz", "value": "qux", "xyz": 123}]),
    ({"/": 9, "~1": 10}, [{"op": "test", "path": "/~01", "value": 10}]),
    ({"foo": ["bar"]}, [{"op": "add", "path": "/foo/-", "value": ["abc", "def"]}]),
    ({"a": {"b": [1, 2.5, None, True]}}, [{"op": "copy", "from": "/a/b", "path": "/c"},
                                           {"op": "replace", "path": "", "value": {"x": -3}}]),
]

# Failing RFC 6902 examples (and a few more): document, patch, failure text.
RFC_FAILURES = [
    ({"baz": "qux"}, [{"op": "test", "path": "/baz", "value": "bar"}],
     "operation '/0' failed at path '/baz': value did not match"),
    ({"foo": "bar"}, [{"op": "add", "path": "/baz/bat", "value": "qux"}],
     "operation '/0' failed at path '/baz/bat': path is invalid"),
    ({"/": 9, "~1": 10}, [{"op": "test", "path": "/~01", "value": "10"}],
     "operation '/0' failed at path '/~01': value did not match"),
    ({"a": 1}, [{"op": "add", "path": "/b", "value": 1}, {"op": "copy", "from": "/nope", "path": "/c"}],
     "operation '/1' failed at path '/c': \"from\" path is invalid"),
]


@pytest.mark.parametrize("doc, patch", RFC_EXAMPLES)
def test_apply_patchset_matches_jsonpatch(doc, patch):
    text = core.apply_patchset(json.dumps(doc), json.dumps(_patchset([("p", patch)])))
    assert json.loads(text) == jsonpatch.apply_patch(doc, patch)


@pytest.mark.parametrize("doc, patch, reason", RFC_FAILURES)
def test_apply_patchset_failures(doc, patch, reason):
    with pytest.raises(ValueError) as info:
        core.apply_patchset(json.dumps(doc), json.dumps(_patchset([("p", patch)], doc)))
    assert str(info.value) == f"apply_patchset failed: Validation error: Failed to apply PatchSet patch 'p': {reason}"
    with pytest.raises((jsonpatch.JsonPatchException, jsonpatch.JsonPointerException)):
        jsonpatch.apply_patch(doc, patch)


@pytest.mark.parametrize("copies", [26, 40])
def test_apply_patchset_refuses_copies_that_double_the_document(copies):
    # Each copy of /b into /b/0 doubles the document: such a patch set of about a kilobyte
    # used to grow it to gigabytes and abort the interpreter.
    patch = [{"op": "copy", "from": "/b", "path": "/b/0"}] * copies
    with pytest.raises(ValueError) as info:
        core.apply_patchset(json.dumps({"a": 1, "b": ["x"]}), json.dumps(_patchset([("p", patch)], {"a": 1, "b": ["x"]})))
    m = re.fullmatch(r"apply_patchset failed: Validation error: Failed to apply PatchSet patch 'p': "
                     r"operation '/(\d+)' failed at path '/b/0': path is invalid", str(info.value))
    assert m and int(m.group(1)) < 12, str(info.value)


def test_apply_patchset_matches_pyhf():
    ws = _workspace()
    ws["channels"][0]["samples"][0]["data"] = [5, 10]  # integers stay integers
    patches = [
        ("signal_a", [{"op": "replace", "path": "/channels/0/samples/0/data", "value": [7.5, 12]}]),
        ("signal_b", [{"op": "add", "path": "/channels/1/samples/0/modifiers/-",
                       "value": {"name": "sig_syst", "type": "normsys", "data": {"hi": 1.2, "lo": 0.8}}},
                      {"op": "remove", "path": "/measurements/0/config/parameters/0"}]),
    ]
    ps = _patchset(patches, ws)
    theirs = pyhf.PatchSet(ps)
    for name in ("signal_a", "signal_b"):
        ours = json.loads(core.apply_patchset(json.dumps(ws), json.dumps(ps), patch_name=name))
        assert ours == dict(theirs.apply(pyhf.Workspace(ws), name))
    # No name: the first patch; keys in ascending order; integers kept.
    text = core.apply_patchset(json.dumps(ws), json.dumps(ps))
    first = json.loads(text)
    assert first["channels"][0]["samples"][0]["data"] == [7.5, 12]
    assert list(first) == sorted(first)
    assert list(first["channels"][0]["samples"][1]) == ["data", "modifiers", "name"]
    assert re.search(r"\n +12\n", text) and "12.0" not in text
    assert not text.endswith("\n")
    untouched = json.loads(core.apply_patchset(json.dumps(ws), json.dumps(ps)))["channels"][1]["samples"][0]
    assert untouched["data"] == [5.0, 10.0]


# Documents whose canonical text takes each layout Python's json module has: floats in
# positional and exponent form, integers, escapes, text beyond ASCII, nesting, empties.
DIGEST_DOCUMENTS = [
    {},
    [],
    {"a": 1, "B": 1.0, "c": None, "d": True, "e": False},
    {"x": [1e-5, 1e-4, 1e15, 1e16, 9999999999999998.0, 0.1, -0.0, 1.5e300, 5e-324, -2.5e-7, 123456789.123]},
    {"x": [0, -3, 2**63 - 1, -(2**63), 2**64 - 1]},
    {"t": "quote \" back \\ nl \n cr \r tab \t bs \b ff \f \x01 \x1f \x7f", "\u00fc": "\u00e9 \U0001F600 \u2028"},
    {"z": {"y": [{"b": [], "a": {}}]}, "a": [[[]]]},
]


def _digest_patchset(doc, digests):
    return json.dumps({"metadata": {"digests": digests}, "patches": [{"metadata": {"name": "p"}, "patch": []}]})


def _fixture_documents():
    from conftest import shared_fixtures_dir
    folder = shared_fixtures_dir()
    return [] if folder is None else sorted(p for p in folder.rglob("*.json") if p.stat().st_size < 4_000_000)


@pytest.mark.parametrize("doc", DIGEST_DOCUMENTS + [pytest.param(p, id=p.name) for p in _fixture_documents()])
def test_apply_patchset_checks_the_pyhf_digest(doc):
    text = doc.read_text() if hasattr(doc, "read_text") else json.dumps(doc)
    doc = json.loads(text)
    digests = {"sha256": pyhf.utils.digest(doc), "md5": pyhf.utils.digest(doc, "md5")}
    assert json.loads(core.apply_patchset(text, _digest_patchset(doc, digests))) == doc
    # Another document (one more key) is refused, and the message gives pyhf's digest of it.
    other = {"": doc}
    with pytest.raises(ValueError) as info:
        core.apply_patchset(json.dumps(other), _digest_patchset(doc, {"sha256": digests["sha256"]}))
    assert str(info.value) == (
        "apply_patchset failed: Validation error: PatchSet does not belong to this workspace: its sha256 digest is "
        f"{digests['sha256']}, the workspace's is {pyhf.utils.digest(other)}")


def test_apply_patchset_digest_check_against_pyhf():
    ws = _workspace()
    good = _patchset([("a", [{"op": "replace", "path": "/observations/0/data", "value": [1, 2]}])], ws)
    bad = copy.deepcopy(good)
    bad["metadata"]["digests"]["sha256"] = pyhf.utils.digest(_workspace(channels=("SR",)))
    with pytest.raises(pyhf.exceptions.PatchSetVerificationError):
        pyhf.PatchSet(bad).apply(pyhf.Workspace(ws), "a")
    # pyhf checks the digest before it looks the patch up; so do we.
    for name in ("a", "nope", None):
        with pytest.raises(ValueError, match=r"^apply_patchset failed: Validation error: PatchSet does not belong "
                                             r"to this workspace: its sha256 digest is [0-9a-f]{64}, the workspace's is "
                                             + pyhf.utils.digest(ws) + "$"):
            core.apply_patchset(json.dumps(ws), json.dumps(bad), patch_name=name)
    # Whitespace and key order of the workspace text do not count; its numbers and names do.
    assert json.loads(core.apply_patchset(json.dumps(ws, indent=3, sort_keys=True), json.dumps(good)))
    respelled = json.dumps(ws).replace("55.0", "55")
    with pytest.raises(ValueError, match="does not belong to this workspace"):
        core.apply_patchset(respelled, json.dumps(good))
    # pyhf's schema takes the sha256 digest in either letter case, but its check compares the
    # texts and refuses upper case; a digest is the same number in either case, and we take it.
    upper = copy.deepcopy(good)
    upper["metadata"]["digests"]["sha256"] = pyhf.utils.digest(ws).upper()
    with pytest.raises(pyhf.exceptions.PatchSetVerificationError):
        pyhf.PatchSet(upper).apply(pyhf.Workspace(ws), "a")
    assert json.loads(core.apply_patchset(json.dumps(ws), json.dumps(upper)))["observations"][0]["data"] == [1, 2]


@pytest.mark.parametrize(
    "digests, message",
    [
        ({"sha1": "0" * 40}, "PatchSet digest 'sha1' cannot be checked: use sha256 or md5"),
        ({"SHA256": "0" * 64}, "PatchSet digest 'SHA256' cannot be checked: use sha256 or md5"),
        ({"sha256": 7}, "PatchSet digest 'sha256' is not a text"),
        ({"md5": None}, "PatchSet digest 'md5' is not a text"),
        (["sha256"], "PatchSet metadata 'digests' is not an object"),
    ],
)
def test_apply_patchset_refuses_digests_it_cannot_check(digests, message):
    # pyhf's schema refuses each of these patch sets.
    with pytest.raises(ValueError) as info:
        core.apply_patchset("{}", _digest_patchset({}, digests))
    assert str(info.value) == "apply_patchset failed: Validation error: " + message


def test_apply_patchset_selection_errors():
    ws = json.dumps({"x": 10})
    ps = json.dumps(_patchset([("b", []), ("a", []), ("b", [])], {"x": 10}))
    with pytest.raises(ValueError) as info:
        core.apply_patchset(ws, ps, patch_name="c")
    assert str(info.value) == (
        "apply_patchset failed: Validation error: Unknown PatchSet patch name 'c'. Available: a, b, b")
    with pytest.raises(ValueError) as info:
        core.apply_patchset(ws, json.dumps({"patches": []}), patch_name="a")
    assert str(info.value) == "apply_patchset failed: Validation error: PatchSet contains no patches"
    assert json.loads(core.apply_patchset(ws, ps, patch_name="a")) == {"x": 10}
    with pytest.raises(TypeError, match="argument 'patch_name'"):
        core.apply_patchset(ws, ps, patch_name=1)


@pytest.mark.parametrize(
    "patchset, message",
    [
        ({}, "missing field `patches` at line 1 column 2"),
        ({"patches": [{"patch": []}]}, "missing field `metadata`"),
        ({"patches": [{"metadata": {}, "patch": []}]}, "missing field `name`"),
        ({"patches": [{"metadata": {"name": "a"}}]}, "missing field `patch`"),
        ({"patches": [{"metadata": {"name": "a"}, "patch": [{"path": "/a"}]}]}, "missing field `op`"),
        ({"patches": [{"metadata": {"name": "a"}, "patch": [{"op": "add", "path": "/a"}]}]}, "missing field `value`"),
        ({"patches": [{"metadata": {"name": "a"}, "patch": [{"op": "Add", "path": "/a"}]}]},
         "unknown variant `Add`, expected one of `add`, `remove`, `replace`, `move`, `copy`, `test`"),
        ({"patches": [{"metadata": {"name": "a"}, "patch": [{"op": "remove", "path": "a"}]}]},
         "json pointer failed to parse; does not start with a slash ('/') and is not empty"),
        ({"patches": [{"metadata": {"name": "a"}, "patch": [{"op": "copy", "from": "/x/~2", "path": "/a"}]}]},
         "json pointer failed to parse; the first token in the partial-pointer starting at offset 2 is malformed"),
    ],
)
def test_apply_patchset_read_errors(patchset, message):
    with pytest.raises(ValueError) as info:
        core.apply_patchset("{}", json.dumps(patchset, separators=(",", ":")))
    assert str(info.value).startswith(message)
    assert re.search(r" at line \d+ column \d+$", str(info.value))


OPS_HEAD = '{"patches":[{"metadata":{"name":"x"},"patch":['


@pytest.mark.parametrize(
    "ops, message",
    [
        # Faults found while reading the chosen operation from its buffered members sit
        # where the operation ended (its closing bracket), not at the next token lines later.
        ('{"op":"add","path":"/a"}\n\n   ]}]}', "missing field `value` at line 1 column 70"),
        ('{"op":"remove","path":"a"}\n\n   ]}]}',
         "json pointer failed to parse; does not start with a slash ('/') and is not empty at line 1 column 72"),
        ('{"path":"/a",\n "op":"copy"}\n  ]}]}', "missing field `from` at line 2 column 13"),
        ('["move","/a"]  \n\n   ]}]}',
         "invalid length 1, expected struct variant PatchOperation::Move with 2 elements at line 1 column 59"),
        ('{"op":"add","path":"/a","value":1,"value":2}\n]}]}', "duplicate field `value` at line 1 column 90"),
        # Faults of the tag itself keep their own place.
        ('{"op":"Add",\n"path":"/a"}]}]}', "unknown variant `Add`, expected one of `add`, `remove`, `replace`, "
                                             "`move`, `copy`, `test` at line 1 column 57"),
        ('{"path":"/a"\n}\n]}]}', "missing field `op` at line 2 column 1"),
    ],
)
def test_apply_patchset_positions_inside_operations(ops, message):
    with pytest.raises(ValueError) as info:
        core.apply_patchset("{}", OPS_HEAD + ops)
    assert str(info.value) == message


def test_apply_patchset_document_read_error_has_no_prefix():
    with pytest.raises(ValueError) as info:
        core.apply_patchset("{", json.dumps(_patchset([("a", [])])))
    assert str(info.value) == "EOF while parsing an object at line 1 column 1"


# ---------------------------------------------------------------- audit


def test_workspace_audit_pyhf_report():
    ws = _workspace(channels=("SR", "CR"))
    ws["channels"][1]["samples"][1]["modifiers"].append({"name": "m1", "type": "template_morphing", "data": {}})
    ws["measurements"].append({"name": "alt", "config": {"poi": "syst", "parameters": [{"name": "lumi", "fixed": True}]}})
    report = core.workspace_audit(_text(ws))
    assert list(report) == ["channel_count", "measurements", "modifier_types_used", "parameter_count_estimate",
                            "total_bins", "total_modifiers", "total_samples", "unsupported_features"]
    assert report == {
        "channel_count": 2,
        "measurements": [{"n_fixed_params": 0, "name": "meas", "poi": "mu"},
                         {"n_fixed_params": 1, "name": "alt", "poi": "syst"}],
        "modifier_types_used": {"lumi": 2, "normfactor": 2, "normsys": 2, "staterror": 2, "template_morphing": 1},
        "parameter_count_estimate": 6,
        "total_bins": 4,
        "total_modifiers": 9,
        "total_samples": 4,
        "unsupported_features": ['unsupported modifier type: "template_morphing" (name: "m1")',
                                 "multiple measurements (2) \u2014 only the first is used by default"],
    }
    # Any JSON is audited; a non-object yields the two missing-block findings.
    assert core.workspace_audit("[1, 2]")["unsupported_features"] == [
        "no measurements block found", "no observations block found"]


def test_workspace_audit_failures():
    hs3 = json.dumps({"distributions": [], "metadata": {"hs3_version": "0.2"}})
    with pytest.raises(ValueError) as info:
        core.workspace_audit(hs3)
    assert str(info.value) == ("workspace_audit failed: Not implemented: workspace audit supports pyhf or "
                               "simplified-likelihood JSON; HS3 is not supported")
    with pytest.raises(ValueError) as info:
        core.workspace_audit("{nope")
    assert str(info.value).startswith("workspace_audit failed: JSON error: ")
    with pytest.raises(TypeError, match="argument 'json_str'"):
        core.workspace_audit(None)


def test_registered_in_order():
    names = ["workspace_audit", "workspace_combine", "workspace_prune", "workspace_rename", "workspace_sorted",
             "workspace_digest", "simplemodel_uncorrelated", "simplemodel_correlated", "apply_patchset"]
    positions = [core.__all__.index(n) for n in names]
    assert positions == sorted(positions)
    assert core.workspace_digest.__doc__.splitlines()[0].startswith("workspace_digest(workspace_json: str) -> str")


def test_apply_patchset_agrees_with_jsonpatch_on_random_patches():
    """Seeded random documents and patches against the jsonpatch package.

    The generator keeps to the ground where jsonpatch follows RFC 6902: no operation on the
    root, no "-" object keys, no booleans (Python's True == 1), and pointers that step into
    containers only. A move into its own child, which RFC 6902 forbids and jsonpatch
    performs, is skipped."""
    import random

    rng = random.Random(20240611)

    def rand_doc(depth=0):
        r = rng.random()
        if depth > 3 or r < 0.3:
            return rng.choice([0, 1, -2, "s", None, 2.5])
        if r < 0.65:
            return [rand_doc(depth + 1) for _ in range(rng.randint(0, 3))]
        return {rng.choice("abc0"): rand_doc(depth + 1) for _ in range(rng.randint(0, 3))}

    def containers(doc, prefix=""):
        out = []
        if isinstance(doc, dict):
            out.append((prefix, doc))
            for k, v in doc.items():
                out += containers(v, f"{prefix}/{k}")
        elif isinstance(doc, list):
            out.append((prefix, doc))
            for i, v in enumerate(doc):
                out += containers(v, f"{prefix}/{i}")
        return out

    def rand_path(doc):
        prefix, node = rng.choice(containers(doc))
        keys = list(node) if isinstance(node, dict) else [str(i) for i in range(len(node))] + ["-"]
        return f"{prefix}/{rng.choice(keys + ['x', '0', '1', '7'])}"

    compared = 0
    for _ in range(1500):
        doc = rng.choice([{}, []]) if rng.random() < 0.1 else {"a": rand_doc(1), "b": rand_doc(1)}
        ops = []
        for _ in range(rng.randint(1, 3)):
            op = rng.choice(["add", "remove", "replace", "move", "copy", "test"])
            o = {"op": op, "path": rand_path(doc)}
            if op in ("add", "replace", "test"):
                o["value"] = rand_doc(2)
            if op in ("move", "copy"):
                o["from"] = rand_path(doc)
            ops.append(o)
        patchset = json.dumps({"patches": [{"metadata": {"name": "p"}, "patch": ops}]})
        try:
            ours = json.loads(core.apply_patchset(json.dumps(doc), patchset))
        except ValueError as e:
            ours = e
        if isinstance(ours, ValueError) and "inside itself" in str(ours):
            continue
        try:
            theirs = jsonpatch.apply_patch(doc, ops)
        except (jsonpatch.JsonPatchException, jsonpatch.JsonPointerException, TypeError):  # "-" in "from"
            theirs = None
        if theirs is None:
            assert isinstance(ours, ValueError), (doc, ops)
        else:
            assert ours == theirs, (doc, ops)
        compared += 1
    assert compared > 1300


def test_unknown_modifiers_through_the_tools():
    ws = _workspace(channels=("SR",))
    mods = ws["channels"][0]["samples"][1]["modifiers"]
    mods.insert(0, {"type": "custom", "name": "zz", "data": {"b": 1, "a": 1.0}})
    mods.insert(0, {"type": "Lumi", "name": "lumi"})  # other letter case: not a known kind
    text = _text(ws)
    out = json.loads(core.workspace_sorted(text))
    # "lumi" of kind lumi sorts before the unknown "lumi"; members of unknown modifiers are
    # written in ascending key order, as held.
    assert out["channels"][0]["samples"][0]["modifiers"] == [
        {"type": "lumi", "name": "lumi", "data": None},
        {"name": "lumi", "type": "Lumi"},
        {"type": "staterror", "name": "stat_SR", "data": [1.0, 2.0]},
        {"type": "normsys", "name": "syst", "data": {"hi": 1.1, "lo": 0.9}},
        {"data": {"a": 1.0, "b": 1}, "name": "zz", "type": "custom"},
    ]
    sorted_text = core.workspace_sorted(text)
    assert '"data": {\n' in sorted_text and sorted_text.index('"a": 1.0') < sorted_text.index('"b": 1\n')
    # Renaming leaves unknown modifiers alone; pruning finds them by their held name.
    renamed = json.loads(core.workspace_rename(text, modifiers={"zz": "yy", "lumi": "L"}))
    assert [m["name"] for m in renamed["channels"][0]["samples"][1]["modifiers"]] == [
        "lumi", "zz", "L", "stat_SR", "syst"]
    pruned = json.loads(core.workspace_prune(text, modifiers=["zz", "lumi"]))
    assert [m["name"] for m in pruned["channels"][0]["samples"][1]["modifiers"]] == ["stat_SR", "syst"]
    report = core.workspace_audit(text)
    assert report["unsupported_features"] == [
        'unsupported modifier type: "Lumi" (name: "lumi")', 'unsupported modifier type: "custom" (name: "zz")']
