"""The samplers' verdict on a mixed model whose random-effect scale runs to 0: the group
means of the noise are removed, so the data hold no group variation, the likelihood is
flat as log tau falls, and under its flat prior the posterior is improper. In doubles the
model's nll turns infinite below log tau = -355 (tau^2 underflows), so each chain wanders
a flat shelf some 350 units wide and runs into that wall: NUTS and WALNUTS diverge on
more than half their transitions, MAMS's chains stay apart (R-hat above 2). Each run must
say "fail", with R-hat and ESS those ArviZ computes from the same draws; the same data
under a normal prior on log tau (a proper posterior) pass every gate."""

import warnings

import numpy as np
import pytest

import korvalis as kv

az = pytest.importorskip("arviz")

G, PER = 8, 10
RNG = np.random.default_rng(1)
GROUP = np.repeat(np.arange(G), PER)
X = RNG.normal(size=(G * PER, 1))
NOISE = RNG.normal(size=G * PER)
for _j in range(G):
    NOISE[GROUP == _j] -= NOISE[GROUP == _j].mean()
Y = 1.0 + 0.5 * X[:, 0] + NOISE

SAMPLERS = {"nuts": kv.sample, "walnuts": kv.sample_walnuts, "mams": kv.sample_mams}


def _model(prior):
    model = kv.LmmMarginalModel(X, Y, group_idx=GROUP)
    if not prior:
        return model
    posterior = kv.Posterior(model)
    posterior.set_prior_normal("log_tau_alpha", 0.0, 1.0)
    return posterior


@pytest.mark.parametrize("sampler,prior,status,failure", [
    ("nuts", False, "fail", "divergence_rate_high"),
    ("walnuts", False, "fail", "divergence_rate_high"),
    ("mams", False, "fail", "r_hat_high"),
    ("nuts", True, "ok", None),
    ("walnuts", True, "ok", None),
    ("mams", True, "ok", None),
])
def test_verdict_on_a_scale_that_runs_to_zero(sampler, prior, status, failure):
    r = SAMPLERS[sampler](_model(prior), seed=1)
    d = r["diagnostics"]
    q = d["quality"]
    assert q["status"] == status, q
    if failure:
        assert failure in q["failures"]
    draws = {k: np.asarray(v) for k, v in r["posterior"].items()}
    log_tau = draws["log_tau_alpha"]
    # Without the prior the draws spread over the shelf, with it they follow the prior.
    assert (log_tau.min() < -300.0) != prior
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        idata = az.from_dict(posterior=draws)
        theirs = {"r_hat": az.rhat(idata), "ess_bulk": az.ess(idata, method="bulk"),
                  "ess_tail": az.ess(idata, method="tail")}
    for key, values in theirs.items():
        for name in draws:
            assert d[key][name] == pytest.approx(float(values[name]), rel=1e-9), (key, name)
