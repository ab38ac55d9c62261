"""Simplified-likelihood documents from Python: the workspace audit and (with the model
class) HistFactoryModel.from_workspace, against numpy and pyhf."""

import json

import numpy as np
import pyhf
import pytest

import korvalis._core as core

SCHEMA = "korvalis_simplified_likelihood_v0"


def basis_doc():
    return {
        "schema_version": SCHEMA,
        "metadata": {"experiment": "EXP", "analysis_id": "ANA-01", "source_format": "basis", "reference": "ref"},
        "poi": {"name": "mu", "init": 1.0, "bounds": [0.0, 10.0]},
        "bins": [
            {"channel": "SR", "name": "b0"},
            {"channel": "CR", "name": "b1"},
            {"channel": "SR", "name": "b2"},
        ],
        "observed": [12.0, 48.0, 7.0],
        "background_nominal": [10.0, 50.0, 5.5],
        "signal_nominal": [3.0, 0.5, 2.0],
        "uncertainty_model": {
            "kind": "basis",
            "components": [
                {"name": "jes", "hi": [11.0, 53.0, 6.0], "lo": [9.2, 47.5, 5.1]},
                {"name": "lumi", "hi": [10.5, 52.0, 5.8], "lo": [9.5, 48.0, 5.2]},
            ],
        },
    }


def covariance_doc():
    doc = basis_doc()
    doc["metadata"]["source_format"] = "covariance"
    rng = np.random.default_rng(7)
    a = rng.normal(size=(3, 3))
    cov = 0.3 * (a @ a.T) + 0.05 * np.eye(3)
    doc["uncertainty_model"] = {"kind": "covariance", "total_covariance": cov.tolist()}
    return doc


AUDIT_KEYS = [
    "analysis_id", "channel_count", "channel_names", "diagnostics", "experiment", "has_signal",
    "input_has_factorization_diagnostics", "input_has_fidelity_diagnostics", "input_schema_version",
    "parameter_count_estimate", "poi_name", "reduced_nuisance_count", "schema_version", "source_format",
    "total_background_yield", "total_bins", "total_observed_yield", "total_signal_yield", "uncertainty_model_kind",
]


def test_audit_of_a_basis_document():
    doc = basis_doc()
    doc["diagnostics"] = {"fidelity": {"qmu_delta_smoke": 0.25, "bins_count": 3}}
    report = core.workspace_audit(json.dumps(doc))
    assert list(report) == AUDIT_KEYS
    assert report["schema_version"] == "korvalis_simplified_likelihood_audit_v0"
    assert report["input_schema_version"] == SCHEMA
    assert report["channel_names"] == ["SR", "CR"]
    assert report["channel_count"] == 2 and report["total_bins"] == 3
    assert report["reduced_nuisance_count"] == 2 and report["parameter_count_estimate"] == 3
    assert report["total_observed_yield"] == 67.0
    assert report["total_background_yield"] == 65.5
    assert report["total_signal_yield"] == 5.5
    assert report["uncertainty_model_kind"] == "basis"
    assert report["input_has_factorization_diagnostics"] is False
    assert report["input_has_fidelity_diagnostics"] is True
    assert report["diagnostics"]["factorization"] is None
    fidelity = report["diagnostics"]["fidelity"]
    assert list(fidelity) == sorted(fidelity)
    assert len(fidelity) == 10
    assert fidelity["qmu_delta_smoke"] == 0.25 and fidelity["bins_count"] == 3
    assert fidelity["upper_limit_ratio_smoke"] is None


def test_audit_of_a_covariance_document_matches_numpy():
    doc = covariance_doc()
    doc["uncertainty_model"]["stat_covariance"] = (0.01 * np.eye(3)).tolist()
    del doc["signal_nominal"]
    report = core.workspace_audit(json.dumps(doc))
    assert report["has_signal"] is False and report["total_signal_yield"] is None
    f = report["diagnostics"]["factorization"]
    assert list(f) == sorted(f)
    cov = np.asarray(doc["uncertainty_model"]["total_covariance"])
    w = np.linalg.eigvalsh(cov)
    assert f["method"] == "symmetric_eigendecomposition"
    assert f["original_rank"] == f["retained_rank"] == 3
    assert report["reduced_nuisance_count"] == 3 and report["parameter_count_estimate"] == 4
    assert f["input_trace"] == pytest.approx(np.trace(cov), rel=1e-15)
    assert f["retained_trace"] == pytest.approx(w.sum(), rel=1e-12)
    assert f["explained_variance_fraction"] == pytest.approx(1.0, rel=1e-12)
    assert f["frobenius_residual"] < 1e-12
    assert f["stat_covariance_trace"] == pytest.approx(0.03, rel=1e-15)
    assert f["shared_systematic_trace"] == pytest.approx(np.trace(cov) - 0.03, rel=1e-14)
    assert f["clipped_negative_eigenvalues"] == 0


def test_audit_errors_and_format_choice():
    doc = basis_doc()
    doc["background_nominal"][1] = -3
    with pytest.raises(ValueError) as err:
        core.workspace_audit(json.dumps(doc))
    assert str(err.value) == "workspace_audit failed: Validation error: background_nominal[1] must be >= 0, got -3"

    with pytest.raises(ValueError, match=r"^workspace_audit failed: JSON error: trailing characters at line 1 column "):
        core.workspace_audit(json.dumps(basis_doc()) + "]")

    with pytest.raises(ValueError) as err:
        core.workspace_audit(json.dumps({"distributions": [], "metadata": {"hs3_version": "0.2"}}))
    assert str(err.value) == ("workspace_audit failed: Not implemented: workspace audit supports pyhf or "
                              "simplified-likelihood JSON; HS3 is not supported")

    # The simplified identifier past the first 2000 bytes is found by the whole-text test.
    padded = {"padding": "x" * 3000, **basis_doc()}
    assert core.workspace_audit(json.dumps(padded))["schema_version"] == "korvalis_simplified_likelihood_audit_v0"
    # Both pyhf keys in the first 2000 bytes make the text pyhf.
    as_pyhf = {"channels": [], "measurements": [], **basis_doc()}
    report = core.workspace_audit(json.dumps(as_pyhf))
    assert "schema_version" not in report and report["channel_count"] == 0


def pyhf_spec(doc, components):
    """The pyhf workspace of a simplified likelihood, written out by hand: channels in order
    of first appearance, a signal sample scaled by the POI and a background sample with one
    histosys per component."""
    channels, order = {}, []
    for i, b in enumerate(doc["bins"]):
        if b["channel"] not in channels:
            channels[b["channel"]] = []
            order.append(b["channel"])
        channels[b["channel"]].append(i)
    spec = {"channels": [], "observations": [], "version": "1.0.0"}
    for name in order:
        idx = channels[name]
        pick = lambda v: [float(v[i]) for i in idx]
        samples = []
        if "signal_nominal" in doc:
            samples.append({"name": "signal", "data": pick(doc["signal_nominal"]),
                            "modifiers": [{"name": doc["poi"]["name"], "type": "normfactor", "data": None}]})
        samples.append({"name": "total_background", "data": pick(doc["background_nominal"]),
                        "modifiers": [{"name": c["name"], "type": "histosys",
                                       "data": {"hi_data": pick(c["hi"]), "lo_data": pick(c["lo"])}}
                                      for c in components]})
        spec["channels"].append({"name": name, "samples": samples})
        spec["observations"].append({"name": name, "data": pick(doc["observed"])})
    spec["measurements"] = [{"name": "SimplifiedLikelihood", "config": {
        "poi": doc["poi"]["name"],
        "parameters": [{"name": doc["poi"]["name"], "inits": [doc["poi"]["init"]], "bounds": [doc["poi"]["bounds"]]}]}}]
    return spec


def pyhf_model(spec):
    ws = pyhf.Workspace(spec)
    model = ws.model(modifier_settings={"normsys": {"interpcode": "code1"}, "histosys": {"interpcode": "code0"}})
    return model, np.asarray(ws.data(model), dtype=float)


def compare_nll(ours, model, data, rng, n_points=25):
    names = list(ours.parameter_names())
    assert sorted(names) == sorted(model.config.par_names)
    for _ in range(n_points):
        point = {n: (rng.uniform(0.0, 3.0) if n == "mu" else rng.uniform(-2.0, 2.0)) for n in names}
        ref = -model.logpdf(np.array([point[n] for n in model.config.par_names]), data)[0]
        got = ours.nll([point[n] for n in names])
        assert got == pytest.approx(float(ref), rel=1e-12, abs=1e-10)


def test_basis_document_has_the_nll_of_the_equivalent_pyhf_workspace():
    doc = basis_doc()
    ours = core.HistFactoryModel.from_workspace(json.dumps(doc))
    model, data = pyhf_model(pyhf_spec(doc, doc["uncertainty_model"]["components"]))
    compare_nll(ours, model, data, np.random.default_rng(1))


def test_covariance_document_matches_numpy_eigh_up_to_sign():
    doc = covariance_doc()
    ours = core.HistFactoryModel.from_workspace(json.dumps(doc))
    cov = np.asarray(doc["uncertainty_model"]["total_covariance"])
    w, v = np.linalg.eigh(cov)
    order = np.argsort(-w, kind="stable")
    nominal = np.asarray(doc["background_nominal"])
    shifts = [np.sqrt(w[k]) * v[:, k] for k in order]
    components = [{"name": "sl_cov_%03d" % i, "hi": (nominal + s).tolist(), "lo": (nominal - s).tolist()}
                  for i, s in enumerate(shifts)]
    model, data = pyhf_model(pyhf_spec(doc, components))
    names = list(ours.parameter_names())
    assert names.count("mu") == 1 and len(names) == 4
    # Align each eigenvector's sign: our expected yields at a unit shift against pyhf's.
    base = {n: 0.0 for n in names}
    base["mu"] = 0.0
    ref_base = np.array([base[n] for n in model.config.par_names])
    ours_base = np.asarray(ours.expected_data([base[n] for n in names], include_auxdata=False))
    pyhf_base = np.asarray(model.expected_data(ref_base, include_auxdata=False))
    np.testing.assert_allclose(ours_base, pyhf_base, rtol=1e-13)
    for c in components:
        p = dict(base, **{c["name"]: 1.0})
        d_ours = np.asarray(ours.expected_data([p[n] for n in names], include_auxdata=False)) - ours_base
        d_ref = np.asarray(model.expected_data(np.array([p[n] for n in model.config.par_names]),
                                               include_auxdata=False)) - pyhf_base
        if np.dot(d_ours, d_ref) < 0:
            c["hi"], c["lo"] = c["lo"], c["hi"]
            d_ref = -d_ref
        np.testing.assert_allclose(d_ours, d_ref, rtol=1e-9, atol=1e-12)
    model, data = pyhf_model(pyhf_spec(doc, components))
    compare_nll(ours, model, data, np.random.default_rng(2))


def test_from_workspace_errors_of_the_simplified_road():
    text = json.dumps(basis_doc())
    # White space after the document is fine, anything else is not.
    core.HistFactoryModel.from_workspace(text + " \n\t")
    with pytest.raises(ValueError, match=r"^Failed to parse simplified-likelihood workspace: trailing characters at line 1 column "):
        core.HistFactoryModel.from_workspace(text + " x")
    doc = basis_doc()
    del doc["poi"]["bounds"]
    with pytest.raises(ValueError, match=r"^Failed to parse simplified-likelihood workspace: missing field `bounds` at line "):
        core.HistFactoryModel.from_workspace(json.dumps(doc))
    doc = basis_doc()
    doc["background_nominal"][1] = -1
    with pytest.raises(ValueError) as err:
        core.HistFactoryModel.from_workspace(json.dumps(doc))
    assert str(err.value) == ("Failed to create model from simplified likelihood: Validation error: "
                              "background_nominal[1] must be >= 0, got -1")
    doc = covariance_doc()
    doc["uncertainty_model"]["total_covariance"][0][0] = 1e4
    doc["uncertainty_model"]["total_covariance"][0][1] = 0
    doc["uncertainty_model"]["total_covariance"][1][0] = 0
    with pytest.raises(ValueError, match=r"^Failed to create model from simplified likelihood: Validation error: "
                                         r"factorized covariance produced negative (hi|lo) template at bin 0: -"):
        core.HistFactoryModel.from_workspace(json.dumps(doc))
    # pyhf keys in the first 2000 bytes make it pyhf text.
    doc = basis_doc()
    doc = {"channels": [], "measurements": [], **doc}
    with pytest.raises(ValueError, match=r"^Failed to (parse workspace|create model): "):
        core.HistFactoryModel.from_workspace(json.dumps(doc))


def test_detection_past_the_first_2000_bytes():
    doc = basis_doc()
    padded = {"padding": "x" * 3000, **doc}
    a = core.HistFactoryModel.from_workspace(json.dumps(padded))
    b = core.HistFactoryModel.from_workspace(json.dumps(doc))
    assert a.parameter_names() == b.parameter_names()
    assert a.nll([1.0, 0.3, -0.2]) == b.nll([1.0, 0.3, -0.2])
    # from_pyhf takes the same road.
    c = core.from_pyhf(json.dumps(doc))
    assert c.nll([1.0, 0.3, -0.2]) == b.nll([1.0, 0.3, -0.2])
