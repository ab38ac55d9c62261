"""The benchmark model classes and EightSchoolsModel: values at known points, the common
model-class surface, and the constructor and evaluation errors."""

import math

import pytest

import korvalis as kr

INF = math.inf


@pytest.mark.parametrize(
    "model, x, nll, grad",
    [
        (lambda: kr.FunnelModel(), [0.0, 0.0], 2.936489355077455, None),
        (lambda: kr.FunnelModel(3), [0.0, 1.0, 1.0], 4.855427888282128, [0.0, 1.0, 1.0]),
        (lambda: kr.FunnelNcpModel(), [0.0] * 10, 0.0, [0.0] * 10),
        (lambda: kr.StdNormalModel(), [2.0], 2.0, [2.0]),
        (lambda: kr.GaussianMeanModel([1, 2, 3], 2.0), [2.0], 0.25, None),
        (lambda: kr.GaussianMeanModel([1, 2, 3], 2.0), [0.0], 1.75, [-1.5]),
        (lambda: kr.EightSchoolsModel([1, 2], [1, 1]), [0, 1, 0, 0], 2.539220713153281,
         [-3.0, 0.07692307692307693, -1.0, -2.0]),
        (lambda: kr.EightSchoolsModel([1, 2], [1, 1]), [1, 2, 0.5, -0.5], 2.9184200051182736, None),
        # Centred: sum 0.5 (y - theta)^2 + 0.5 ((theta - mu) / tau)^2 + 2 ln tau + 0.5 (mu / 5)^2
        # + ln(1 + (tau / 5)^2) = 13/4 + 5/16 + 1/50 + 2 ln 2 + ln(29/25).
        (lambda: kr.EightSchoolsModel([1, 2], [1, 1], centred=True), [1, 2, 0.5, -0.5], 5.117214366238164,
         [0.54, 1 + 4 / 29 - 5 / 16, -0.625, -2.875]),
    ],
)
def test_values_at_known_points(model, x, nll, grad):
    m = model()
    assert m.nll(x) == pytest.approx(nll, rel=1e-15, abs=1e-15)
    assert m.nll(tuple(x)) == m.nll(list(x))
    if grad is not None:
        assert m.grad_nll(x) == pytest.approx(grad, rel=1e-15, abs=1e-15)


def test_surface():
    f = kr.FunnelModel()
    assert (f.n_params(), f.dim(), f.parameter_names()) == (2, 2, ["y", "x[1]"])
    assert kr.FunnelNcpModel(3).parameter_names() == ["v", "z[1]", "z[2]"]
    assert kr.StdNormalModel(3).parameter_names() == ["x0", "x1", "x2"]
    assert kr.FunnelModel(3).suggested_bounds() == [(-INF, INF)] * 3
    g = kr.GaussianMeanModel([1, 2, 3], 2.0)
    assert (g.suggested_init(), g.suggested_bounds(), g.parameter_names()) == ([2.0], [(-INF, INF)], ["mu"])
    # A NaN observation is refused when the model is made (it used to surface later as a
    # complaint about the parameter, "theta must contain only finite values").
    with pytest.raises(ValueError, match="^Validation error: y must contain only finite values$"):
        kr.GaussianMeanModel([1.0, float("nan")], 1.0)
    e = kr.EightSchoolsModel([1, 2], [1, 1])
    assert e.dim() == 4
    assert e.parameter_names() == ["mu", "tau", "theta_raw[0]", "theta_raw[1]"]
    assert e.suggested_init() == [0.0, 1.0, 0.0, 0.0]
    assert e.suggested_bounds() == [(-INF, INF), (0.0, INF), (-INF, INF), (-INF, INF)]
    assert isinstance(e.grad_nll([0, 0, 0, 0]), list)  # tau is checked by nll only


@pytest.mark.parametrize(
    "make, exc, message",
    [
        (lambda: kr.FunnelModel(1), ValueError, "Validation error: FunnelModel requires d >= 2"),
        (lambda: kr.FunnelNcpModel(0), ValueError, "Validation error: FunnelNcpModel requires d >= 2"),
        (lambda: kr.StdNormalModel(0), ValueError, "Validation error: dim must be >= 1"),
        (lambda: kr.GaussianMeanModel([], 0.0), ValueError, "Validation error: y must be non-empty"),
        (lambda: kr.GaussianMeanModel([1.0], -0.0), ValueError, "Validation error: sigma must be finite and > 0"),
        (lambda: kr.GaussianMeanModel([1.0], INF), ValueError, "Validation error: sigma must be finite and > 0"),
        (lambda: kr.EightSchoolsModel([1, 2], [1, 1, 1]), ValueError,
         "Validation error: y and sigma must have the same length, got 2 and 3"),
        (lambda: kr.EightSchoolsModel([], []), ValueError, "Validation error: y and sigma must hold at least one school"),
        (lambda: kr.EightSchoolsModel([1, 2], [1, 0]), ValueError, "Validation error: sigma[1] must be finite and > 0, got 0"),
        (lambda: kr.EightSchoolsModel([1], [0], prior_mu_sigma=-1), ValueError,
         "Validation error: sigma[0] must be finite and > 0, got 0"),
        (lambda: kr.EightSchoolsModel([1], [1], prior_mu_sigma=-1), ValueError,
         "Validation error: prior_mu_sigma must be finite and > 0, got -1"),
        (lambda: kr.EightSchoolsModel([1], [1], prior_tau_scale=float("nan")), ValueError,
         "Validation error: prior_tau_scale must be finite and > 0, got NaN"),
        (lambda: kr.FunnelModel(2).nll([0, float("nan"), 1]), ValueError,
         "NLL computation failed: Validation error: expected 2 parameters, got 3"),
        (lambda: kr.FunnelModel(2).nll([0, float("nan")]), ValueError,
         "NLL computation failed: Validation error: params must be finite"),
        (lambda: kr.GaussianMeanModel([1], 1).grad_nll([1, 2]), ValueError,
         "Gradient computation failed: Validation error: expected 1 parameter"),
        (lambda: kr.EightSchoolsModel([1, 2], [1, 1], centred=True).nll([0, 0.0, 0, 0]), ValueError,
         "Validation error: tau must be finite and > 0, got 0"),
        (lambda: kr.EightSchoolsModel([1, 2], [1, 1]).nll([0, -0.5, 0, 0]), ValueError,
         "Validation error: tau must be finite and >= 0, got -0.5"),
        (lambda: kr.EightSchoolsModel([1, float("nan")], [1, 1]), ValueError,
         "Validation error: y must contain only finite values"),
        (lambda: kr.GaussianMeanModel([float("nan"), 1.0], 1.0), ValueError,
         "Validation error: y must contain only finite values"),
        (lambda: kr.map_estimate(kr.GaussianMeanModel([0.0, 1.0], 1.0), [(float("nan"), 1.0)]), ValueError,
         "priors[0] center must be finite, got NaN"),
        (lambda: kr.EightSchoolsModel([1, 2], [1, 1]).nll([0, 1, 0]), ValueError,
         "Validation error: expected 4 parameters, got 3"),
    ],
)
def test_errors(make, exc, message):
    with pytest.raises(exc) as err:
        make()
    assert str(err.value) == message


@pytest.mark.parametrize("cls", [kr.StdNormalModel, kr.FunnelModel, kr.FunnelNcpModel])
@pytest.mark.parametrize("dim", [2 ** 40, 2 ** 62])
def test_a_dimension_beyond_memory_is_refused_when_the_model_is_made(cls, dim):
    """Made, such a model failed in its first call that lists its parameters (names, start,
    a sampler), with an internal fault or a bare MemoryError."""
    with pytest.raises(ValueError, match=r"^Validation error: dim = %d needs about \S+ bytes, more than the \S+ "
                       r"bytes of memory available$" % dim):
        cls(dim)
    assert len(cls(1000).parameter_names()) == 1000


def test_argument_conversion_errors():
    with pytest.raises(TypeError, match="params"):
        kr.StdNormalModel(1).nll("1")
    with pytest.raises(TypeError):
        kr.StdNormalModel(1).nll(1.0)
    with pytest.raises(TypeError):
        kr.EightSchoolsModel([1], [1], 5.0)
    with pytest.raises((TypeError, OverflowError)):
        kr.FunnelModel(-1)


def test_fit_map_and_profile_interval_reach_the_benchmark_models():
    # Gaussian mean of y = (1, 2, 6), sigma 1.5: MLE 3 with se sigma / sqrt(3); with a N(0, 1)
    # prior the posterior precision is 3 / 2.25 + 1; the 95 % profile interval is
    # 3 -+ 1.959964 se.
    m = kr.GaussianMeanModel([1.0, 2.0, 6.0], 1.5)
    fit = kr.MaximumLikelihoodEstimator().fit(m)
    se = 1.5 / math.sqrt(3.0)
    assert fit.parameters == pytest.approx([3.0]) and fit.uncertainties == pytest.approx([se])
    precision = 3.0 / 2.25 + 1.0
    r = kr.map_estimate(m, [(0.0, 1.0)])
    assert r["params"] == pytest.approx([4.0 / precision]) and r["se"] == pytest.approx([precision**-0.5])
    ci = kr.profile_ci_py(m, fit, param_idx=0)
    assert ci["ci_lower"] == pytest.approx(3.0 - 1.959964 * se, abs=1e-3)
    assert ci["ci_upper"] == pytest.approx(3.0 + 1.959964 * se, abs=1e-3)


def test_eight_schools_tau_bound_is_part_of_the_support():
    """tau's declared lower bound 0 is a value of the model: the non-centred density there is
    the limit tau -> 0 (every school at mu), so the profile of tau can reach its bound."""
    y = [28, 8, -3, 7, -1, 1, 18, 12]
    sigma = [15, 10, 16, 11, 9, 11, 10, 18]
    model = kr.EightSchoolsModel(y, sigma)
    assert model.suggested_bounds()[1][0] == 0.0
    x = [4.0, 0.0] + [0.3] * 8
    eps = [4.0, 1e-9] + [0.3] * 8
    assert model.nll(x) == pytest.approx(model.nll(eps), abs=1e-8)
    # Closed form at tau = 0: sum (y - mu)^2 / (2 sigma^2) + 0.5 sum raw^2 + 0.5 (mu / 5)^2.
    exact = sum((yj - 4.0) ** 2 / (2 * sj * sj) for yj, sj in zip(y, sigma)) + 0.5 * 8 * 0.09 + 0.5 * (4.0 / 5.0) ** 2
    assert model.nll(x) == pytest.approx(exact, rel=1e-14)
    fit = kr.fit(model)
    ci = kr.profile_ci_py(model, fit, param_idx=1)
    assert ci["ci_lower"] >= 0.0 and ci["ci_upper"] > ci["ci_lower"]

