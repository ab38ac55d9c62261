"""Chain ladder and Mack against the chainladder package (volume-weighted, Mack's sigma rule).

chainladder's results on the RAA triangle are stored in data/raa_chainladder.json by
data/make_raa_reference.py (chainladder 0.10.1); the package is not installed in the test
environment because its numba dependency changes arviz's diagnostics.
"""
import json
import math
import pathlib

import numpy as np
import pytest

import korvalis as kv

V = "Validation error: "
RAA = json.loads((pathlib.Path(__file__).parent / "data" / "raa_chainladder.json").read_text())


def test_chain_ladder_matches_chainladder_on_raa():
    ours = kv.chain_ladder(RAA["triangle"])
    np.testing.assert_allclose(ours["development_factors"], RAA["development_factors"], rtol=1e-12)
    np.testing.assert_allclose(ours["cumulative_factors"][:-1], RAA["cumulative_factors"], rtol=1e-12)
    np.testing.assert_allclose(ours["ultimates"], RAA["ultimates"], rtol=1e-12)
    np.testing.assert_allclose(ours["ibnr"], RAA["ibnr"], rtol=1e-10, atol=1e-8)
    np.testing.assert_allclose(ours["projected"], RAA["projected"], rtol=1e-12)
    assert ours["total_ibnr"] == pytest.approx(sum(RAA["ibnr"]), rel=1e-12)


def test_mack_matches_chainladder_on_raa():
    ours = kv.mack_chain_ladder(RAA["triangle"])
    np.testing.assert_allclose(ours["se"], RAA["mack_se"], rtol=1e-10, atol=1e-9)
    assert ours["total_se"] == pytest.approx(RAA["mack_total_se"], rel=1e-10)
    np.testing.assert_allclose(ours["sigma_sq"], RAA["sigma_sq"], rtol=1e-10)
    # Mack's published RAA figure (1993; R's MackChainLadder prints 26,909).
    assert round(ours["total_se"]) == 26909


def test_small_triangle_worked_example():
    tri = [[100.0, 150.0, 165.0], [110.0, 170.0], [120.0]]
    c = kv.chain_ladder(tri)
    assert list(c) == ["development_factors", "cumulative_factors", "ultimates", "ibnr", "latest", "total_ibnr",
                       "projected"]
    np.testing.assert_allclose(c["development_factors"], [320 / 210, 1.1], rtol=1e-14)
    np.testing.assert_allclose(c["ultimates"], [165, 187, 201.142857142857], rtol=1e-12)
    np.testing.assert_allclose(c["projected"][2], [120, 182.857142857143, 201.142857142857], rtol=1e-12)
    m = kv.mack_chain_ladder(tri)
    assert list(m) == ["development_factors", "sigma_sq", "ultimates", "ibnr", "latest", "se", "cv", "pi_lower",
                       "pi_upper", "total_ibnr", "total_se", "conf_level"]
    np.testing.assert_allclose(m["sigma_sq"], [0.1082251082, 0.1082251082], rtol=1e-9)
    # Mack's S_j sums the rows that also hold period j + 1 (chainladder agrees on RAA above).
    np.testing.assert_allclose(m["se"], [0.0, 6.264953251991524, 8.283009104952711], rtol=1e-12)
    assert m["total_se"] == pytest.approx(12.357775271196061, rel=1e-12)
    # A settled origin's interval is its IBNR (0), like every other origin's.
    assert (m["pi_lower"][0], m["pi_upper"][0]) == (0.0, 0.0)
    z = 1.9603949
    assert m["pi_upper"][1] == pytest.approx(17 + z * m["se"][1], rel=1e-7)


def test_mack_interval_of_a_negative_ibnr_holds_its_estimate():
    """Cumulative claims that fall with development (salvage, incurred losses revised down) give
    negative IBNR: the lower limit was clamped to 0 above an upper limit of -0.19 and -0.64."""
    tri = [[1.0, 0.5, 0.2, 0.1], [1.0, 0.4, 0.3], [1.0, 0.6], [1.0]]
    m = kv.mack_chain_ladder(tri)
    z = 1.9603949
    ibnr, se = np.array(m["ibnr"]), np.array(m["se"])
    assert (ibnr[1:] < 0).all()
    np.testing.assert_allclose(m["pi_lower"][1:], ibnr[1:] - z * se[1:], rtol=1e-7)
    np.testing.assert_allclose(m["pi_upper"][1:], ibnr[1:] + z * se[1:], rtol=1e-7)
    assert all(lo <= est <= hi for lo, est, hi in zip(m["pi_lower"], m["ibnr"], m["pi_upper"]))
    # A positive IBNR keeps the floor at no reserve.
    up = kv.mack_chain_ladder([[1.0, 1.5, 1.6, 1.6], [1.0, 3.0, 3.1], [1.0, 1.2], [1.0]])
    assert up["ibnr"][3] > 0 and up["ibnr"][3] - z * up["se"][3] < 0 and up["pi_lower"][3] == 0.0


# Claims in any currency unit: factors and cv stay, IBNR, standard errors and limits move by the
# unit, sigma^2 too (Mack's sigma^2 is in amount units). An absolute 1e-15 test of "no IBNR" gave
# every origin of a triangle in units of 1e-100 a standard error of 0 (total_se off by 30%).
# Beyond 1e150 the squared ultimates leave the doubles (standard errors of NaN, a total of inf),
# below 1e-150 they underflow (standard errors of 0).
@pytest.mark.parametrize("c", [1e-300, 1e-200, 1e-100, 1e-6, 1e-3, 1e3, 1e6, 1e100, 1e200, 1e300])
def test_mack_is_the_same_in_any_unit_of_the_claims(c):
    base = kv.mack_chain_ladder(RAA["triangle"])
    got = kv.mack_chain_ladder([[v * c for v in row] for row in RAA["triangle"]])
    np.testing.assert_allclose(got["development_factors"], base["development_factors"], rtol=1e-13)
    np.testing.assert_allclose(got["cv"], base["cv"], rtol=1e-12)
    for key in ("ibnr", "se", "pi_lower", "pi_upper", "sigma_sq"):
        np.testing.assert_allclose(np.array(got[key]) / c, base[key], rtol=1e-12, err_msg=key)
    for key in ("total_ibnr", "total_se"):
        assert got[key] / c == pytest.approx(base[key], rel=1e-12), key


@pytest.mark.parametrize("call,message", [
    (lambda: kv.chain_ladder([]), V + "triangle must have at least 1 origin period"),
    (lambda: kv.chain_ladder([[1.0, 2.0], [3.0, 4.0]]), V + "row 1 has 2 elements, expected 1 (upper-left triangle)"),
    (lambda: kv.chain_ladder([[1.0, -2.0], [3.0]]),
     V + "triangle[0][1] = -2 is negative (cumulative claims must be >= 0)"),
    (lambda: kv.chain_ladder([[1.0, math.nan], [3.0]]), V + "triangle[0][1] is not finite"),
    (lambda: kv.chain_ladder([[1.0]]), V + "need at least 2 origin periods for chain ladder"),
    (lambda: kv.mack_chain_ladder([[1.0, 2.0], [3.0]], conf_level=2.0), V + "Mack method needs at least 3 origin periods"),
    (lambda: kv.mack_chain_ladder([[1.0, 2.0, 3.0], [1.0, 2.0], [1.0]], conf_level=1.0),
     V + "conf_level must be in (0, 1)"),
    (lambda: kv.chain_ladder([[0.0, 2.0, 3.0], [0.0, 2.0], [1.0]]), "Computation error: development factor f_0 has zero denominator"),
    # Sums beyond the largest double: refused, never factors of NaN or 1 as an answer.
    (lambda: kv.chain_ladder([[1e308] * 3, [1e308] * 2, [1e308]]),
     V + "triangle values are too large: the sums of development period 1 overflow (rescale the triangle)"),
    (lambda: kv.chain_ladder([[1.0, 2.0, 4.0], [1e308, 1.5e308], [1e308]]),
     V + "triangle values are too large: the projected ultimate of origin 1 overflows (rescale the triangle)"),
])
def test_errors(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message
