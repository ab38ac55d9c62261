"""Bootstrap intervals against scipy.stats.bootstrap on its own bootstrap distribution."""
import numpy as np
import pytest
from scipy import stats

import korvalis._core as core


@pytest.mark.parametrize("statistic", [np.mean, np.median, lambda x, axis=-1: np.std(x, axis=axis, ddof=1)])
@pytest.mark.parametrize("conf", [0.9, 0.95])
@pytest.mark.usefixtures("hooks")
def test_intervals_match_scipy(statistic, conf):
    rng = np.random.default_rng(7)
    data = rng.lognormal(size=40)
    for method in ("percentile", "BCa"):
        res = stats.bootstrap((data,), statistic, confidence_level=conf, method=method, n_resamples=2000,
                              random_state=np.random.default_rng(11), vectorized=True)
        boot = res.bootstrap_distribution
        if method == "percentile":
            lo, hi = core._test_percentile_interval(boot.tolist(), conf)
        else:
            theta = float(statistic(data))
            jack = [float(statistic(np.delete(data, i))) for i in range(len(data))]
            out = core._test_bca_interval(boot.tolist(), theta, jack, conf)
            lo, hi = out["lower"], out["upper"]
        assert lo == pytest.approx(res.confidence_interval.low, rel=1e-12, abs=1e-12)
        assert hi == pytest.approx(res.confidence_interval.high, rel=1e-12, abs=1e-12)


@pytest.mark.usefixtures("hooks")
def test_quantile_matches_numpy_linear():
    rng = np.random.default_rng(3)
    x = rng.normal(size=57)
    for q in (0.0, 0.013, 0.25, 0.5, 0.977, 1.0):
        assert core._test_quantile_linear(x.tolist(), q) == pytest.approx(np.quantile(x, q), rel=1e-14, abs=1e-15)


@pytest.mark.usefixtures("hooks")
def test_errors_cross_as_value_error():
    with pytest.raises(ValueError, match=r"^Validation error: conf_level must be in \(0,1\), got 1$"):
        core._test_bca_interval([1.0, 2.0], 1.5, [1.0, 2.0, 3.0], 1.0)
