"""The full fit of larger binned models: the uncertainties against the inverse of central
differences of the model's own gradient and of second differences of its NLL (numpy's
inverse), also where channels have systematics of their own, the identifiability warning on a
model with a flat direction and none on a sound one; NaN parameters refused by every
HistFactory entry point that takes a parameter vector; poisson_toys within a memory limit."""
import json
import math
import textwrap

import numpy as np
import pytest

import korvalis._core as core

from conftest import run_fresh


def per_bin_ws(n_bins, twin=False, seed=5):
    """One channel of n_bins bins: a signal with a free norm, two backgrounds with a StatError
    per bin, a ShapeSys per bin on the first and two systematics. twin: the second background
    has the first's shape and a free norm of its own, so that only the sum of the two norms
    is measured."""
    rng = np.random.default_rng(seed)
    b1 = list(rng.uniform(30.0, 60.0, n_bins))
    b2 = [v * 0.5 for v in b1] if twin else list(rng.uniform(10.0, 40.0, n_bins))
    sig = list(rng.uniform(2.0, 8.0, n_bins))
    obs = [float(round(a + b + s)) for a, b, s in zip(b1, b2, sig)]
    stat = lambda v: [0.04 * x for x in v]  # noqa: E731
    b2_mods = [{"name": "stat", "type": "staterror", "data": stat(b2)},
               {"name": "alpha_b", "type": "normsys", "data": {"hi": 1.05, "lo": 0.96}}]
    b1_mods = [{"name": "stat", "type": "staterror", "data": stat(b1)},
               {"name": "shape", "type": "shapesys", "data": [0.06 * x for x in b1]},
               {"name": "alpha_a", "type": "histosys",
                "data": {"hi_data": [1.03 * x for x in b1], "lo_data": [0.98 * x for x in b1]}}]
    if twin:
        b1_mods = [m for m in b1_mods if m["type"] == "staterror"] + [{"name": "k1", "type": "normfactor", "data": None}]
        b2_mods = [m for m in b2_mods if m["type"] != "normsys"] + [{"name": "k2", "type": "normfactor", "data": None}]
    return {
        "channels": [{"name": "sr", "samples": [
            {"name": "sig", "data": sig, "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "b1", "data": b1, "modifiers": b1_mods},
            {"name": "b2", "data": b2, "modifiers": b2_mods}]}],
        "observations": [{"name": "sr", "data": obs}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}],
        "version": "1.0.0",
    }


def per_channel_ws(n_channels, n_bins, own, seed=9):
    """Channels with systematics of their own: per channel a signal (the shared free mu) and a
    background with a StatError per bin, a NormSys shared by every channel, and a NormSys and
    `own` HistoSys that act in that channel alone."""
    rng = np.random.default_rng(seed)
    channels, observations = [], []
    for c in range(n_channels):
        sig = list(rng.uniform(2.0, 8.0, n_bins))
        bkg = list(rng.uniform(30.0, 90.0, n_bins))
        mods = [{"name": "stat_%d" % c, "type": "staterror", "data": [0.05 * v for v in bkg]},
                {"name": "xsec", "type": "normsys", "data": {"hi": 1.05, "lo": 0.95}},
                {"name": "norm_%d" % c, "type": "normsys", "data": {"hi": 1.08, "lo": 0.93}}]
        for j in range(own):
            mods.append({"name": "shape_%d_%d" % (c, j), "type": "histosys", "data": {
                "hi_data": [v * rng.uniform(1.005, 1.04) for v in bkg],
                "lo_data": [v * rng.uniform(0.96, 0.995) for v in bkg]}})
        channels.append({"name": "ch%d" % c, "samples": [
            {"name": "sig", "data": sig, "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "bkg", "data": bkg, "modifiers": mods}]})
        observations.append({"name": "ch%d" % c,
                             "data": [float(round((a + b) * rng.uniform(0.9, 1.1))) for a, b in zip(sig, bkg)]})
    return {"channels": channels, "observations": observations,
            "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}], "version": "1.0.0"}


def central_hessian(m, x, h=1e-5):
    x = np.asarray(x, dtype=float)
    cols = []
    for j in range(len(x)):
        step = h * max(abs(x[j]), 0.1)
        a, b = x.copy(), x.copy()
        a[j] += step
        b[j] -= step
        cols.append((np.asarray(m.grad_nll(a)) - np.asarray(m.grad_nll(b))) / (2 * step))
    hc = np.array(cols).T
    return 0.5 * (hc + hc.T)


@pytest.mark.parametrize("ws", [lambda: per_bin_ws(12), lambda: per_bin_ws(140), lambda: per_channel_ws(30, 5, 6)],
                         ids=["dense", "per-bin blocks", "per-channel systematics"])
def test_uncertainties_from_the_inverse_hessian_at_the_best_fit(ws):
    # The last: 30 channels of 5 bins with 7 systematics of their own each (362 parameters),
    # whose blocks of bins and channels the Hessian's factorisation works in.
    m = core.HistFactoryModel.from_workspace(json.dumps(ws()))
    r = core.fit(m)
    assert r.converged
    oracle = np.linalg.inv(central_hessian(m, r.parameters))
    assert np.asarray(r.uncertainties) == pytest.approx(np.sqrt(np.diag(oracle)), rel=1e-7)
    assert [w for w in r.warnings if "Hessian" in w] == []


def test_uncertainties_equal_the_inverse_of_second_differences_of_the_nll():
    # 13 channels of 4 bins, each with a NormSys and 15 HistoSys of its own beside the shared
    # mu and NormSys (262 parameters): the Hessian from the NLL's values alone (symmetric
    # second differences, no gradient of ours), inverted by numpy. MINUIT's Hesse is no
    # oracle here: it stops when its second derivatives have settled to its tolerance, and
    # its errors lay 0.9-1.5 % from this inverse on such models, at 46 parameters as at 275.
    m = core.HistFactoryModel.from_workspace(json.dumps(per_channel_ws(13, 4, 15)))
    r = core.fit(m)
    assert r.converged
    x = np.asarray(r.parameters)
    n = len(x)
    assert n == 262
    step = 1e-3 * np.eye(n)
    nll = lambda p: m.nll(p.tolist())  # noqa: E731
    f0 = nll(x)
    h = np.zeros((n, n))
    for i in range(n):
        h[i, i] = (nll(x + step[i]) - 2 * f0 + nll(x - step[i])) / 1e-6
        for j in range(i):
            h[i, j] = h[j, i] = (nll(x + step[i] + step[j]) - nll(x + step[i] - step[j]) -
                                 nll(x - step[i] + step[j]) + nll(x - step[i] - step[j])) / 4e-6
    assert np.asarray(r.uncertainties) == pytest.approx(np.sqrt(np.diag(np.linalg.inv(h))), rel=1e-5)


@pytest.mark.parametrize("n_bins", [12, 140], ids=["dense", "per-bin blocks"])
def test_identifiability_warning_on_a_flat_direction(n_bins):
    m = core.HistFactoryModel.from_workspace(json.dumps(per_bin_ws(n_bins, twin=True)))
    r = core.fit(m)
    hessian_texts = [w for w in r.warnings if w.startswith("Hessian")]
    assert len(hessian_texts) == 1, r.warnings
    assert hessian_texts[0] in ("Hessian is singular: model is not identifiable",) or (
        hessian_texts[0].startswith("Hessian condition number = ")
        and hessian_texts[0].endswith(": model may be poorly identified")
        and float(hessian_texts[0].split("= ")[1].split(":")[0]) > 1e8), hessian_texts


def nan_at(m, name):
    x = list(m.suggested_init())
    x[m.parameter_names().index(name)] = math.nan
    return x


NAN_CALLS = {
    "nll": (lambda m, x: m.nll(x), "NLL computation failed: "),
    "nll_array": (lambda m, x: m.nll(np.asarray(x)), "NLL computation failed: "),
    "grad_nll": (lambda m, x: m.grad_nll(x), "Gradient computation failed: "),
    "expected_data": (lambda m, x: m.expected_data(x), "expected_data failed: "),
    "expected_data_main": (lambda m, x: m.expected_data(x, include_auxdata=False), "expected_data failed: "),
    "expected_main_by_channel_sample": (lambda m, x: m.expected_main_by_channel_sample(x),
                                        "expected_main_by_channel_sample failed: "),
    "poisson_toys": (lambda m, x: core.poisson_toys(m, x, n_toys=3), "poisson_toys failed: "),
    "asimov_data": (lambda m, x: core.asimov_data(m, x), "asimov_data failed: "),
    "fit_toys": (lambda m, x: core.fit_toys(m, x, n_toys=2, batch=False), "Toy fit failed: "),
    "fit_toys_batch": (lambda m, x: core.fit_toys(m, x, n_toys=2), "Toy fit failed: "),
    "estimator_fit_toys": (lambda m, x: core.MaximumLikelihoodEstimator().fit_toys(m, x, n_toys=2),
                           "Toy fit failed: "),
    "to_arrow_yields_ipc": (lambda m, x: core.to_arrow_yields_ipc(m, x), "Arrow export failed: "),
}


@pytest.mark.parametrize("call, prefix", NAN_CALLS.values(), ids=NAN_CALLS.keys())
def test_nan_parameters_are_refused_naming_the_index(call, prefix):
    # nll used to return inf, grad_nll zeros and the toys all-zero counts.
    m = core.HistFactoryModel.from_workspace(json.dumps(per_bin_ws(3)))
    i = m.parameter_names().index("alpha_b")
    with pytest.raises(ValueError, match=r"^%s.*parameter %d \('alpha_b'\) is NaN$" % (prefix, i)):
        call(m, nan_at(m, "alpha_b"))


@pytest.mark.parametrize("call, prefix", [v for k, v in NAN_CALLS.items() if not k.startswith(("nll", "grad"))],
                         ids=[k for k in NAN_CALLS if not k.startswith(("nll", "grad"))])
@pytest.mark.parametrize("value", [math.inf, -math.inf])
def test_infinite_parameters_of_the_yields_are_refused(call, prefix, value):
    # Every view of the expected yields (data, Asimov data, toys, exports) gave inf or NaN
    # yields for an infinite parameter.
    m = core.HistFactoryModel.from_workspace(json.dumps(per_bin_ws(3)))
    i = m.parameter_names().index("alpha_b")
    x = nan_at(m, "alpha_b")
    x[i] = value
    with pytest.raises(ValueError, match=r"^%s.*parameter %d \('alpha_b'\) is %s$" % (prefix, i, value)):
        call(m, x)


def test_nan_start_values_of_fits_are_refused():
    m = core.HistFactoryModel.from_workspace(json.dumps(per_bin_ws(3)))
    x = nan_at(m, "mu")
    for fit in (lambda: core.fit(m, init_pars=x), lambda: core.MaximumLikelihoodEstimator().fit_minimum(m, init_pars=x)):
        with pytest.raises(ValueError, match="^init_pars must contain only finite values$"):
            fit()


def test_poisson_toys_within_an_address_space_limit():
    # Ten million toys of four bins used to take 2.3 GB and, under a limit, fail with a bare
    # MemoryError(); the count is now checked against what the result needs and what the
    # limit leaves, and a count that fits is drawn.
    ws = {
        "channels": [{"name": "c", "samples": [{"name": "s", "data": [3.0, 5.0, 2.0, 7.0],
                                               "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]}]}],
        "observations": [{"name": "c", "data": [3.0, 5.0, 2.0, 7.0]}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}],
        "version": "1.0.0",
    }
    code = textwrap.dedent("""
        import json, resource
        import korvalis._core as core
        m = core.HistFactoryModel.from_workspace(json.dumps(%r))
        small = core.poisson_toys(m, [1.0], n_toys=2000, seed=9)
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + 400 * 2**20, resource.RLIM_INFINITY))
        try:
            core.poisson_toys(m, [1.0], n_toys=10**7, seed=9)
            print("drawn")
        except ValueError as e:
            print("refused", str(e).replace(" ", "_"))
        again = core.poisson_toys(m, [1.0], n_toys=2000, seed=9)
        print(again == small, len(again), all(type(v) is float for t in again for v in t))
    """) % (ws,)
    out = run_fresh(code)
    assert out[0] == "refused", out
    assert out[1].startswith("poisson_toys_failed:_Validation_error:_n_toys_must_be_at_most_")
    assert out[1].endswith("_on_this_machine,_got_10000000")
    assert out[2:] == ["True", "2000", "True"]
