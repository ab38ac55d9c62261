"""Events in a bin where nothing is expected at any parameter value.

Every sample's yield in bin 1 of channel SR is zero whatever the parameters, yet three
events are observed there: the Poisson term is log(0), the likelihood is zero everywhere
and no maximum exists. pyhf says so (logpdf -inf, its fit fails); the yields' floor would
otherwise give a finite value that a fit settles on and calls converged."""
import copy
import json
import math

import numpy as np
import pytest

import korvalis._core as core

pyhf = pytest.importorskip("pyhf")

NOTE = ("no finite maximum: channel 'SR' bin 1 has 3 observed events and an expected yield of 0 "
        "at every parameter value")

SPEC = {
    "channels": [
        {"name": "CR", "samples": [{"name": "bkg", "data": [20.0], "modifiers": []}]},
        {"name": "SR", "samples": [
            {"name": "sig", "data": [5.0, 0.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "bkg", "data": [50.0, 0.0], "modifiers": [
                {"name": "bunc", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}},
                {"name": "hsys", "type": "histosys", "data": {"hi_data": [52.0, 0.0], "lo_data": [48.0, 0.0]}}]},
        ]},
    ],
    "observations": [{"name": "CR", "data": [20.0]}, {"name": "SR", "data": [60.0, 3.0]}],
    "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}],
    "version": "1.0.0",
}


def _spec(observed_bin1=3.0, hi_bin1=0.0):
    spec = copy.deepcopy(SPEC)
    spec["observations"][1]["data"][1] = observed_bin1
    spec["channels"][1]["samples"][1]["modifiers"][1]["data"]["hi_data"][1] = hi_bin1
    return spec


def _model(spec):
    return core.from_pyhf(json.dumps(spec))


def test_pyhf_finds_no_maximum():
    pyhf.set_backend("numpy", "scipy")
    ws = pyhf.Workspace(_spec())
    model = ws.model()
    assert model.logpdf(model.config.suggested_init(), ws.data(model))[0] == -math.inf
    with pytest.raises(pyhf.exceptions.FailedMinimization):
        pyhf.infer.mle.fit(ws.data(model), model)


@pytest.mark.parametrize(
    "name, call",
    [
        ("fit", lambda m: core.fit(m)),
        ("fit with data", lambda m: core.fit(m, data=[20.0, 55.0, 3.0])),
        ("estimator", lambda m: core.MaximumLikelihoodEstimator().fit(m)),
        ("batch of models", lambda m: core.fit_batch([m])[0]),
        ("batch of data", lambda m: core.fit_batch(m, [[20.0, 55.0, 3.0]])[0]),
        ("posterior mode", lambda m: core.map_fit(core.Posterior(m))),
    ],
)
def test_fits_are_not_converged(name, call):
    result = call(_model(_spec()))
    assert not result.converged and not result.success
    assert result.termination_reason == NOTE


@pytest.mark.parametrize(
    "call, head",
    [
        (lambda m: core.hypotest(1.0, m), "Failed to build asymptotic context: Validation error: "
                                          "Free fit on observed data did not converge: "),
        (lambda m: core.upper_limit(m), "Failed to build asymptotic context: Validation error: "
                                        "Free fit on observed data did not converge: "),
        (lambda m: core.upper_limits(m, [0.5, 1.0, 2.0]), "Failed to build asymptotic context: Validation error: "
                                                          "Free fit on observed data did not converge: "),
        (lambda m: core.cls_curve(m, [0.5, 1.0]), "Failed to build asymptotic context: Validation error: "
                                                  "Free fit on observed data did not converge: "),
        (lambda m: core.profile_scan(m, [0.5, 1.0, 2.0]), "Profile scan failed: Validation error: "
                                                          "Free fit did not converge: "),
        (lambda m: core.ranking(m), "Ranking failed: Validation error: Nominal fit did not converge: "),
        (lambda m: core.hypotest_toys(1.0, m, n_toys=20, seed=1),
         "Toy-based hypotest failed: Validation error: Observed-data free fit did not converge: "),
        # No posterior either: the likelihood is zero everywhere.
        (lambda m: core.sample(m, n_chains=2, n_warmup=20, n_samples=20), "Sampling failed: Validation error: "),
        (lambda m: core.sample(core.Posterior(m), n_chains=2, n_warmup=20, n_samples=20),
         "Sampling failed: Validation error: "),
        (lambda m: core.sample_mams(m, n_chains=2, n_warmup=20, n_samples=20),
         "MAMS sampling failed: Validation error: "),
        (lambda m: core.sample_walnuts(m, n_chains=2, n_warmup=20, n_samples=20),
         "Sampling failed: Validation error: "),
    ],
)
def test_inference_refuses_a_number(call, head):
    with pytest.raises(ValueError) as info:
        call(_model(_spec()))
    assert str(info.value) == head + NOTE


@pytest.mark.parametrize(
    "spec",
    [
        pytest.param(_spec(observed_bin1=0.0), id="no events where nothing is expected"),
        pytest.param(_spec(hi_bin1=2.0), id="a histosys template brings events"),
    ],
)
def test_data_a_yield_can_explain_fit_as_pyhf(spec):
    ours = core.fit(_model(spec))
    assert ours.converged, ours.termination_reason
    pyhf.set_backend("numpy", "scipy")
    ws = pyhf.Workspace(spec)
    model = ws.model()
    # pyhf's fit cannot start where its logpdf is -inf (the histosys at 0 gives no events):
    # it starts at our best fit.
    names = _model(spec).parameter_names()
    init = [ours.bestfit[names.index(n)] for n in model.config.par_order]
    theirs, twice_nll = pyhf.infer.mle.fit(ws.data(model), model, init_pars=init, return_fitted_val=True)
    assert ours.twice_nll == pytest.approx(float(twice_nll), abs=1e-6)
    assert np.allclose([ours.bestfit[names.index(n)] for n in model.config.par_order], theirs, atol=2e-3)
    # Toys drawn from this model never put events where nothing is expected.
    toys = core.fit_toys(_model(spec), list(ours.bestfit), n_toys=4, seed=3)
    assert all(t.converged for t in toys)
