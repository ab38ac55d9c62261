"""The Posterior class: priors by name, densities on both scales, its errors, and sampling
under its priors with the object borrowed for the whole run."""

import math
import threading
import time

import numpy as np
import pytest
from scipy import stats

import korvalis as kr


def test_flat_posterior_is_minus_nll_and_normal_prior_shifts_it():
    f = kr.FunnelModel(2)
    p = kr.Posterior(f)
    assert p.dim() == 2 and p.parameter_names() == ["y", "x[1]"]
    assert p.logpdf([0.3, -0.2]) == -f.nll([0.3, -0.2])
    g = kr.Posterior(kr.GaussianMeanModel([1.0, 2.0, 3.0], 2.0))
    flat_lp, flat_grad = g.logpdf([2.0]), g.grad([2.0])
    g.set_prior_normal("mu", 0, 2)
    assert g.priors() == {"mu": {"type": "normal", "center": 0.0, "width": 2.0}}
    assert g.logpdf([2.0]) == pytest.approx(flat_lp - 0.5)
    assert g.grad([2.0])[0] == pytest.approx(flat_grad[0] - 0.5)
    g.set_prior_flat("mu")
    assert g.priors() == {"mu": {"type": "flat"}}
    g.set_prior_normal("mu", 1, 1)
    g.clear_priors()
    assert g.logpdf([2.0]) == flat_lp


def test_unconstrained_scale_of_a_positive_parameter():
    p = kr.Posterior(kr.EightSchoolsModel([1.0, 2.0], [1.0, 1.0]))
    theta = [0.5, 2.0, 0.1, -0.3]
    z = p.to_unconstrained(theta)
    assert z[1] == pytest.approx(math.log(2.0))
    assert p.to_constrained(z) == pytest.approx(theta)
    assert p.logpdf_unconstrained(z) == pytest.approx(p.logpdf(theta) + z[1])
    gu, g = p.grad_unconstrained(z), p.grad(theta)
    assert gu[1] == pytest.approx(g[1] * 2.0 + 1.0)
    assert gu[0] == pytest.approx(g[0])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p.set_prior_normal("mu", 0.0, 0.0), "Normal prior width must be finite and > 0"),
        (lambda p: p.set_prior_normal("mu", float("nan"), 1.0), "Normal prior center must be finite"),
        (lambda p: p.set_prior_normal('a"b', float("nan"), 0.0), 'Unknown parameter name "a\\"b"'),
        (lambda p: p.set_prior_flat("nu"), 'Unknown parameter name "nu"'),
        (lambda p: p.logpdf([1.0, 2.0]), "expected theta length = model.dim() = 1, got 2"),
        (lambda p: p.grad([float("nan")]), "theta must contain only finite values"),
        (lambda p: p.logpdf_unconstrained([]), "expected z length = model.dim() = 1, got 0"),
    ],
)
def test_errors(call, message):
    p = kr.Posterior(kr.GaussianMeanModel([1.0, 2.0], 1.0))
    with pytest.raises(ValueError) as err:
        call(p)
    assert str(err.value) == message
    assert p.priors() == {"mu": {"type": "flat"}}


def test_constructor_refuses_non_models():
    p = kr.Posterior(kr.StdNormalModel(2))
    for bad in (object(), p):
        with pytest.raises(ValueError, match="^Unsupported model type"):
            kr.Posterior(bad)
    with pytest.raises(ValueError) as err:
        kr.sample(p, n_chains=1, n_samples=5, metric="bad", data=[1.0])
    assert str(err.value).startswith("metric must be")
    with pytest.raises(ValueError) as err:
        kr.sample(p, n_chains=1, n_samples=5, data=[1.0])
    assert str(err.value) == "data= is not supported when sampling a Posterior; build the Posterior from the desired model/data"


def test_sampling_under_the_priors():
    y = [2.1, 3.4, 1.7, 2.9, 4.0]
    p = kr.Posterior(kr.GaussianMeanModel(y, 1.5))
    p.set_prior_normal("mu", 0.0, 1.0)
    r = kr.sample(p, n_chains=4, n_warmup=300, n_samples=500, seed=3)
    precision = len(y) / 1.5**2 + 1.0
    exact = stats.norm(sum(y) / 1.5**2 / precision, 1 / math.sqrt(precision))
    draws = np.asarray(r["posterior"]["mu"])
    az = pytest.importorskip("arviz")
    mcse = float(az.mcse(az.from_dict(posterior={"mu": draws}), method="mean")["mu"])
    assert abs(draws.mean() - exact.mean()) < 4 * mcse


@pytest.mark.parametrize("sampler", ["sample", "sample_mams", "sample_walnuts"])
def test_setter_fails_while_sample_runs_in_another_thread(sampler):
    p = kr.Posterior(kr.StdNormalModel(300))
    errors, done = [], threading.Event()

    def run():
        getattr(kr, sampler)(p, n_chains=2, n_warmup=400, n_samples=400, seed=1)
        done.set()

    t = threading.Thread(target=run)
    t.start()
    deadline = time.time() + 10
    while not done.is_set() and time.time() < deadline:
        try:
            p.set_prior_normal("x0", 0.0, 1.0)
            p.clear_priors()
        except RuntimeError as e:
            errors.append(str(e))
            break
        time.sleep(0.001)
    t.join()
    assert errors == ["Already borrowed"]
    p.set_prior_normal("x0", 0.0, 1.0)  # free again afterwards


def test_map_fit_adds_the_priors_to_the_fit():
    m = kr.GaussianMeanModel([1.0, 2.0, 6.0], 1.5)
    p = kr.Posterior(m)
    flat = kr.map_fit(p)
    mle = kr.MaximumLikelihoodEstimator().fit(m)
    assert flat.parameters == pytest.approx(mle.parameters) and flat.converged
    p.set_prior_normal("mu", 0.0, 1.0)
    fit = kr.map_fit(p)
    precision = 3.0 / 2.25 + 1.0
    assert fit.parameters == pytest.approx([4.0 / precision], rel=1e-6)
    assert fit.uncertainties == pytest.approx([precision**-0.5], rel=1e-4)
    assert not hasattr(fit, "covariance")
    for bad in (m, None, 3):
        with pytest.raises(ValueError) as err:
            kr.map_fit(bad)
        assert str(err.value) == "map_fit expects a Posterior"
