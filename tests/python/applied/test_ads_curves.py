"""Geometric adstock and Hill saturation against their closed forms."""
import math

import numpy as np
import pytest

import korvalis as kv

V = "Validation error: "


def test_adstock_closed_forms():
    spend = [3.0, 0.0, 7.5, 1.0, 0.0, 2.0]
    assert kv.ads_adstock_geometric(spend, 0.0) == spend
    assert kv.ads_adstock_geometric(spend, 1.0) == list(np.cumsum(spend))
    assert kv.ads_adstock_geometric([100.0, 0.0, 0.0], 0.5) == [100.0, 50.0, 25.0]
    d = 0.3
    expected = [sum(spend[s] * d ** (t - s) for s in range(t + 1)) for t in range(len(spend))]
    np.testing.assert_allclose(kv.ads_adstock_geometric(spend, decay=d), expected, rtol=1e-15)
    assert kv.ads_adstock_geometric([], 0.4) == []
    assert kv.ads_adstock_geometric([-0.0, 1.0], -0.0) == [-0.0, 1.0]


def test_hill_closed_forms():
    for slope in (0.3, 1.0, 2.5):
        assert kv.ads_hill(4.0, 4.0, slope) == pytest.approx(0.5, abs=1e-16)
        x, ec = 3.0, 7.0
        assert kv.ads_hill(x, ec, slope) == pytest.approx(x**slope / (x**slope + ec**slope), rel=1e-14)
    assert kv.ads_hill(0.0, 1.0, 2.0) == 0.0
    assert kv.ads_hill(1e-300, 1.0, 5.0) == 0.0  # the power overflows to infinity
    assert kv.ads_hill(1e300, 1.0, 2.0) == 1.0
    assert kv.ads_hill(x=2, ec=1, slope=1) == pytest.approx(2 / 3)


@pytest.mark.parametrize("call,message", [
    (lambda: kv.ads_adstock_geometric([1.0, -1.0], 0.5), "ads_adstock_geometric failed: " + V
     + "spend values must be finite and >= 0"),
    (lambda: kv.ads_adstock_geometric([1.0, -1.0], 1.5), "ads_adstock_geometric failed: " + V
     + "decay must be finite and inside [0, 1]"),
    (lambda: kv.ads_adstock_geometric([1.0], math.nan), "ads_adstock_geometric failed: " + V
     + "decay must be finite and inside [0, 1]"),
    # Finite spend whose carried stock overflows: said, not returned as inf.
    (lambda: kv.ads_adstock_geometric([1e308, 1e308, 0.0], 0.9), "ads_adstock_geometric failed: " + V
     + "the adstock overflows at index 1 (spend too large in size); rescale the spend"),
    (lambda: kv.ads_hill(1.0, 0.0, 1.0), "ads_hill failed: " + V + "ec must be finite and > 0"),
    (lambda: kv.ads_hill(-1.0, 0.0, -1.0), "ads_hill failed: " + V + "x must be finite and >= 0"),
    (lambda: kv.ads_hill(1.0, 1.0, math.inf), "ads_hill failed: " + V + "slope must be finite and > 0"),
])
def test_errors(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_argument_types():
    with pytest.raises(TypeError, match="spend"):
        kv.ads_adstock_geometric("abc", 0.5)
    with pytest.raises(TypeError, match="ec"):
        kv.ads_hill(1.0, "x", 1.0)
