"""BetaBinomialModel against scipy.stats.betabinom / beta and the method-of-moments closed
form; DelayCorrectionModel against the maximum of its bucketed likelihood, found by
scipy.optimize, and the closed forms of its correction."""
import math

import mpmath as mp
import numpy as np
import pytest
from scipy import optimize, stats

import korvalis as kv

V = "Validation error: "


def _moments_fit(rates, sizes):
    """Method of moments written out with numpy (the intra-class correlation estimator)."""
    r, n = np.asarray(rates, float), np.asarray(sizes, float)
    big_n = n.sum()
    p = min(max((n * r).sum() / big_n, 1e-12), 1 - 1e-12)
    v = p * (1 - p)
    w = n / big_n
    g = (w * v * (n - 1) / n).sum()
    rho = 1e-12 if v <= 1e-12 or g <= 1e-12 else max(((w * (r - p) ** 2).sum() - (w * v / n).sum()) / g, 1e-12)
    rho = min(rho, 0.999999)
    kappa = min(max(1 / rho - 1, 2.0), max(big_n, 2.0))
    return p * kappa, (1 - p) * kappa


def test_moments_and_predictive_match_scipy():
    m = kv.BetaBinomialModel(2.5, 7)
    assert (m.alpha, m.beta) == (2.5, 7.0)
    dist = stats.beta(2.5, 7)
    assert m.mean() == pytest.approx(dist.mean(), rel=1e-14)
    assert m.variance() == pytest.approx(dist.var(), rel=1e-14)
    assert m.overdispersion() == pytest.approx(1 / 10.5, rel=1e-15)
    for n in (1, 5, 40, 10**6):
        bb = stats.betabinom(n, 2.5, 7)
        assert m.predictive_mean(n) == pytest.approx(bb.mean(), rel=1e-13)
        assert m.predictive_variance(trials=n) == pytest.approx(bb.var(), rel=1e-12)
    assert m.predictive_mean(0) == 0.0 and m.predictive_variance(0) == 0.0
    assert m.predictive_variance(1) == pytest.approx(m.mean() * (1 - m.mean()), rel=1e-15)


@pytest.mark.parametrize("a,b", [(1e308, 1e308), (1.7e308, 1e300), (1e308, 1.0), (1.0, 1e308), (1e-308, 1e-308),
                                 (5e-324, 1.0), (1e-300, 1e300), (2.5, 7.0)])
def test_moments_at_extreme_shapes_match_the_closed_forms(a, b):
    # Shapes the constructor accepts, whose sum, product or cubed sum leave the doubles: the
    # moments are the closed forms, evaluated in 60 digits, not NaN, inf or a collapsed share.
    with mp.workdps(60):
        am, bm = mp.mpf(a), mp.mpf(b)
        s = am + bm
        m = kv.BetaBinomialModel(a, b)
        assert m.mean() == pytest.approx(float(am / s), rel=1e-15, abs=0)
        assert m.variance() == pytest.approx(float(am * bm / (s * s * (s + 1))), rel=1e-14, abs=1e-320)
        assert m.overdispersion() == pytest.approx(float(1 / (s + 1)), rel=1e-15, abs=1e-320)
        for n in (10, 2**62):
            nm = mp.mpf(n)
            assert m.predictive_mean(n) == pytest.approx(float(nm * am / s), rel=1e-15, abs=0)
            want = float(nm * am * bm * (s + nm) / (s * s * (s + 1)))
            assert m.predictive_variance(n) == pytest.approx(want, rel=1e-14, abs=1e-320)


def test_fit_recovers_overdispersion_and_matches_closed_form():
    rng = np.random.default_rng(5)
    sizes = rng.integers(200, 2000, size=400)
    probs = rng.beta(3.0, 27.0, size=400)  # rho = 1 / 31
    succ = rng.binomial(sizes, probs)
    m = kv.BetaBinomialModel.fit_from_counts(succ.tolist(), sizes.tolist())
    a, b = _moments_fit(succ / sizes, sizes)
    assert m.alpha == pytest.approx(a, rel=1e-12) and m.beta == pytest.approx(b, rel=1e-12)
    assert m.overdispersion() == pytest.approx(1 / 31, rel=0.15)
    assert m.mean() == pytest.approx(0.1, rel=0.05)
    r = kv.BetaBinomialModel.fit((succ / sizes).tolist(), sizes.tolist())
    assert (r.alpha, r.beta) == (m.alpha, m.beta)


@pytest.mark.parametrize("rates,sizes,kappa", [
    ([0.3], [50], 50.0),               # one unit: no spread beyond noise
    ([0.3], [1], 2.0),                 # kappa never below 2
    ([0.2, 0.2, 0.2], [10, 20, 30], 60.0),  # identical rates: the total size
    ([0.0, 1.0, 1.0], [1, 1, 1], 3.0),  # sizes of 1 make G = 0
    ([0.0, 1.0, 0.0, 1.0], [100, 100, 100, 100], 2.0),  # extreme spread
])
def test_fit_clamps(rates, sizes, kappa):
    m = kv.BetaBinomialModel.fit(rates, sizes)
    p = sum(r * n for r, n in zip(rates, sizes)) / sum(sizes)
    assert m.alpha + m.beta == pytest.approx(kappa, rel=1e-12)
    assert m.mean() == pytest.approx(p, rel=1e-12)


def test_fit_all_zero_and_all_one_rates():
    m = kv.BetaBinomialModel.fit([0.0, -0.0], [10, 30])
    assert m.alpha == pytest.approx(1e-12 * 40, rel=1e-9) and m.beta == pytest.approx(40, rel=1e-9)
    m = kv.BetaBinomialModel.fit([1.0, 1.0], [10, 30])
    assert m.beta == pytest.approx(1e-12 * 40, rel=1e-3) and m.alpha == pytest.approx(40, rel=1e-9)


def test_posterior_and_subclasses():
    class Mine(kv.BetaBinomialModel):
        pass

    m = Mine(1.0, 1.0)
    assert type(m) is Mine
    post = m.posterior(3, 10)
    assert type(post) is kv.BetaBinomialModel and (post.alpha, post.beta) == (4.0, 8.0)
    assert type(Mine.fit([0.5], [4])) is kv.BetaBinomialModel
    assert type(Mine.fit_from_counts([1], [4])) is kv.BetaBinomialModel
    same = m.posterior(successes=0, trials=0)
    assert (same.alpha, same.beta) == (1.0, 1.0)

    class Late(kv.DelayCorrectionModel):
        pass

    d = Late(0.5)
    assert type(d) is Late and d.lambda_ == 0.5 and d.lambda_se is None
    assert type(Late.fit_from_lag_buckets([(1.0, 3), (2.0, 1)])) is kv.DelayCorrectionModel
    with pytest.raises(AttributeError):
        m.alpha = 3.0


B = "Failed to build BetaBinomialModel: " + V
F = "Failed to fit BetaBinomialModel: " + V
FC = "Failed to fit BetaBinomialModel from counts: " + V


@pytest.mark.parametrize("call,message", [
    (lambda: kv.BetaBinomialModel(0, 1), B + "alpha must be finite and > 0"),
    (lambda: kv.BetaBinomialModel(-0.0, math.nan), B + "alpha must be finite and > 0"),
    (lambda: kv.BetaBinomialModel(1, math.inf), B + "beta must be finite and > 0"),
    (lambda: kv.BetaBinomialModel.fit([], []), F + "conversion_rates must be non-empty"),
    (lambda: kv.BetaBinomialModel.fit([0.1, 0.2], [3]), F + "conversion_rates/sample_sizes mismatch: 2 vs 1"),
    (lambda: kv.BetaBinomialModel.fit([0.5, math.nan], [10, 0]), F + "sample_sizes must be > 0"),
    (lambda: kv.BetaBinomialModel.fit([0.5, 1.5], [10, 2]), F + "conversion_rates must be finite and inside [0, 1]"),
    (lambda: kv.BetaBinomialModel.fit([-1e-300], [10]), F + "conversion_rates must be finite and inside [0, 1]"),
    (lambda: kv.BetaBinomialModel.fit_from_counts([], []), FC + "successes must be non-empty"),
    (lambda: kv.BetaBinomialModel.fit_from_counts([1], [1, 2]), FC + "successes/trials mismatch: 1 vs 2"),
    (lambda: kv.BetaBinomialModel.fit_from_counts([3, 5], [2, 0]), FC + "successes[0] must be <= trials[0], got 3 > 2"),
    (lambda: kv.BetaBinomialModel.fit_from_counts([1, 5], [2, 0]), FC + "trials[1] must be > 0"),
    (lambda: kv.BetaBinomialModel(1, 1).posterior(5, 3),
     "Failed to update BetaBinomialModel posterior: " + V + "successes must be <= trials, got 5 > 3"),
])
def test_beta_binomial_errors(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_beta_binomial_argument_types():
    with pytest.raises(TypeError, match="alpha"):
        kv.BetaBinomialModel("1", 1.0)
    with pytest.raises(TypeError, match="sample_sizes"):
        kv.BetaBinomialModel.fit([0.5], [2.5])
    with pytest.raises(TypeError, match="conversion_rates"):
        kv.BetaBinomialModel.fit("0.5", [2])
    with pytest.raises(OverflowError):
        kv.BetaBinomialModel.fit_from_counts([1], [-2])
    assert kv.BetaBinomialModel(2, 3).alpha == 2.0  # ints go through the float conversion


def _bucket_nll(lam, buckets):
    lo, total = 0.0, 0.0
    for upper, w in buckets:
        if w > 0:
            total -= w * math.log(max(math.exp(-lam * lo) - math.exp(-lam * upper), 1e-12))
        lo = upper
    return total


def test_two_equal_buckets_give_log3():
    m = kv.DelayCorrectionModel.fit_from_lag_buckets([(1.0, 10), (2.0, 10)])
    assert m.lambda_ == pytest.approx(math.log(3.0), abs=1e-7)
    # The curvature of -10 (2 log(1 - e^-l) - l) in log(l) at l = ln 3 is 15 l^2.
    assert m.lambda_se == pytest.approx(1 / math.sqrt(15.0), rel=1e-5)


def test_fit_matches_scipy_maximum_on_a_real_histogram():
    rng = np.random.default_rng(9)
    lags = rng.exponential(scale=2.5, size=5000)
    edges = np.array([0.5, 1, 2, 3, 5, 7, 10, 14])
    counts = np.histogram(lags, bins=np.concatenate([[0.0], edges]))[0]
    buckets = [(float(e), int(c)) for e, c in zip(edges, counts)]
    m = kv.DelayCorrectionModel.fit_from_lag_buckets(buckets)
    ref = optimize.minimize_scalar(lambda u: _bucket_nll(math.exp(u), buckets), bounds=(-5, 3), method="bounded",
                                   options={"xatol": 1e-12})
    assert math.log(m.lambda_) == pytest.approx(ref.x, abs=1e-6)
    assert m.lambda_ == pytest.approx(0.4, rel=0.05)
    h = 1e-3
    u = math.log(m.lambda_)
    curv = (_bucket_nll(math.exp(u - h), buckets) - 2 * _bucket_nll(m.lambda_, buckets)
            + _bucket_nll(math.exp(u + h), buckets)) / h**2
    assert m.lambda_se == pytest.approx(m.lambda_ / math.sqrt(curv), rel=1e-6)


def test_single_bucket_runs_to_the_first_exact_zero():
    m = kv.DelayCorrectionModel.fit_from_lag_buckets([(1.0, 7)])
    u = -12 + 222 * (18 / 255)
    assert m.lambda_ == math.exp(u) and m.lambda_se is None


def test_correct_and_observed_fraction():
    m = kv.DelayCorrectionModel(0.3, 0.05)
    t, c = 4.0, 120.0
    f = 1 - math.exp(-0.3 * t)
    corrected, se = m.correct(c, t)
    assert corrected == pytest.approx(c / f, rel=1e-15)
    # Delta method: d(c / F)/d(lambda) = -c t e^(-lambda t) / F^2.
    assert se == pytest.approx(math.sqrt(c / f**2 + (c * t * math.exp(-0.3 * t) / f**2 * 0.05) ** 2), rel=1e-14)
    assert m.observed_fraction(t) == pytest.approx(f, rel=1e-15)
    assert m.observed_fraction(0.0) == 0.0 and m.observed_fraction(-0.0) == 0.0
    assert m.correct(0.0, 2.0) == (0.0, 0.0)
    plain = kv.DelayCorrectionModel(lambda_=0.3)
    assert plain.correct(observed_count=c, window_days=t)[1] == pytest.approx(math.sqrt(c) / f, rel=1e-14)
    assert m.observed_fraction(1e6) == 1.0


@pytest.mark.parametrize("lam,lam_se,t", [(1e300, 1e299, 1.0), (1e300, 1e299, 1e-300), (1e-300, 1e-301, 1e300),
                                          (1e200, 1e200, 1e-200)])
def test_correction_error_at_rates_far_from_one(lam, lam_se, t):
    # Rates and windows whose product is moderate while the squared slope or the squared error
    # of the rate leaves the doubles: the delta-method error is the closed form, not NaN.
    c = 10.0
    with mp.workdps(50):
        e = mp.exp(-mp.mpf(lam) * mp.mpf(t))
        f = 1 - e
        want = mp.sqrt(c / f**2 + (c * mp.mpf(t) * e / f**2 * mp.mpf(lam_se)) ** 2)
        corrected, se = kv.DelayCorrectionModel(lam, lam_se).correct(c, t)
        assert corrected == pytest.approx(float(c / f), rel=1e-14)
        assert se == pytest.approx(float(want), rel=1e-14)


D = "Failed to fit DelayCorrectionModel: " + V


@pytest.mark.parametrize("call,message", [
    (lambda: kv.DelayCorrectionModel(0.0), "Failed to build DelayCorrectionModel: " + V + "lambda must be finite and > 0"),
    (lambda: kv.DelayCorrectionModel(1.0, -1.0),
     "Failed to build DelayCorrectionModel: " + V + "lambda_se must be finite and >= 0"),
    (lambda: kv.DelayCorrectionModel.fit_from_lag_buckets([]), D + "lag buckets must be non-empty"),
    (lambda: kv.DelayCorrectionModel.fit_from_lag_buckets([(1.0, 1), (1.0, 1)]),
     D + "bucket 1 upper bound must be finite and strictly increasing"),
    (lambda: kv.DelayCorrectionModel.fit_from_lag_buckets([(0.0, 1)]),
     D + "bucket 0 upper bound must be finite and strictly increasing"),
    (lambda: kv.DelayCorrectionModel.fit_from_lag_buckets([(1.0, 1), (math.inf, 1)]),
     D + "bucket 1 upper bound must be finite and strictly increasing"),
    (lambda: kv.DelayCorrectionModel.fit_from_lag_buckets([(1.0, 0), (2.0, 0)]),
     D + "lag buckets must contain at least one observation"),
    (lambda: kv.DelayCorrectionModel(1.0).correct(1.0, 0.0),
     "DelayCorrectionModel.correct failed: " + V + "window_days must be > 0 so that an observed fraction exists"),
    (lambda: kv.DelayCorrectionModel(1.0).correct(1.0, 1e-320),
     "DelayCorrectionModel.correct failed: " + V + "window_days must be > 0 so that an observed fraction exists"),
    (lambda: kv.DelayCorrectionModel(1.0).correct(-1.0, 1.0),
     "DelayCorrectionModel.correct failed: " + V + "observed_count must be finite and >= 0"),
    (lambda: kv.DelayCorrectionModel(1.0).correct(1.0, math.nan),
     "DelayCorrectionModel.correct failed: " + V + "window_days must be finite and >= 0"),
    (lambda: kv.DelayCorrectionModel(1.0).observed_fraction(-1.0),
     "DelayCorrectionModel.observed_fraction failed: " + V + "window_days must be finite and >= 0"),
])
def test_delay_errors(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_delay_argument_types():
    with pytest.raises(TypeError, match="buckets"):
        kv.DelayCorrectionModel.fit_from_lag_buckets([[1.0, 2]])
    with pytest.raises(TypeError, match="buckets"):
        kv.DelayCorrectionModel.fit_from_lag_buckets([(1.0, 2.5)])
    with pytest.raises(TypeError, match="buckets"):
        kv.DelayCorrectionModel.fit_from_lag_buckets("ab")
    with pytest.raises(TypeError, match="window_days"):
        kv.DelayCorrectionModel(1.0).correct(1.0, "2")
