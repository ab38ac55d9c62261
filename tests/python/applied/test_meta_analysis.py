"""Meta-analysis against statsmodels' combine_effects (inverse variance, DerSimonian-Laird)."""
import math

import numpy as np
import pytest
from scipy import stats

import korvalis as kv

smm = pytest.importorskip("statsmodels.stats.meta_analysis")
V = "Validation error: "


def _studies(seed, k):
    rng = np.random.default_rng(seed)
    se = rng.uniform(0.05, 0.6, size=k)
    y = 0.3 + rng.normal(scale=0.25, size=k) + rng.normal(scale=se)
    return y, se


@pytest.mark.parametrize("seed,k,conf", [(1, 12, 0.95), (2, 3, 0.9), (3, 40, 0.99), (4, 2, 0.95)])
def test_matches_combine_effects(seed, k, conf):
    y, se = _studies(seed, k)
    res = smm.combine_effects(y, se**2, method_re="dl", alpha=1 - conf)
    for fn, tag in ((kv.meta_fixed, "fe"), (kv.meta_random, "re")):
        out = fn(y.tolist(), se.tolist(), conf_level=conf)
        est = getattr(res, "mean_effect_" + tag)
        sd = getattr(res, "sd_eff_w_" + tag)
        lo, hi = res.conf_int(alpha=1 - conf)[0 if tag == "fe" else 1]
        assert out["estimate"] == pytest.approx(est, rel=1e-12, abs=1e-14)
        assert out["se"] == pytest.approx(sd, rel=1e-12)
        assert out["ci_lower"] == pytest.approx(lo, rel=1e-12, abs=1e-13)
        assert out["ci_upper"] == pytest.approx(hi, rel=1e-12, abs=1e-13)
        h = out["heterogeneity"]
        assert h["q"] == pytest.approx(res.q, rel=1e-12)
        assert h["df"] == k - 1
        assert h["p_value"] == pytest.approx(stats.chi2.sf(res.q, k - 1), rel=1e-10, abs=1e-300)
        assert h["i_squared"] == pytest.approx(100 * max(0.0, (res.q - (k - 1)) / res.q), rel=1e-12, abs=1e-12)
        assert h["tau_squared"] == (pytest.approx(res.tau2, rel=1e-12, abs=1e-15) if tag == "re" else 0.0)
        weights = res.weights_rel_fe if tag == "fe" else res.weights_rel_re
        np.testing.assert_allclose([r["weight"] for r in out["forest"]], weights, rtol=1e-12)
        assert out["p_value"] == pytest.approx(2 * stats.norm.sf(abs(out["z"])), rel=1e-9)


def test_worked_examples_and_layout():
    out = kv.meta_random([0.0, 3.0], [1.0, 1.0])
    assert list(out) == ["estimate", "se", "ci_lower", "ci_upper", "z", "p_value", "method", "conf_level", "k",
                         "heterogeneity", "forest"]
    assert list(out["heterogeneity"]) == ["q", "df", "p_value", "i_squared", "h_squared", "tau_squared"]
    assert out["heterogeneity"]["tau_squared"] == pytest.approx(3.5)
    assert (out["estimate"], out["se"], out["z"]) == pytest.approx((1.5, 1.5, 1.0))
    assert (out["ci_lower"], out["ci_upper"]) == pytest.approx((-1.43995, 4.43995), abs=1e-5)
    row = out["forest"][1]
    assert list(row) == ["label", "estimate", "se", "ci_lower", "ci_upper", "weight"]
    assert row["label"] == "Study 2" and row["ci_lower"] == pytest.approx(1.04004, abs=1e-5)
    fixed = kv.meta_fixed([1.0, 2.0], [1.0, 1.0])
    random = kv.meta_random([1.0, 2.0], [1.0, 1.0])
    assert fixed["method"] == "fixed" and random["method"] == "random"
    assert {k: v for k, v in fixed.items() if k != "method"} == {k: v for k, v in random.items() if k != "method"}
    assert fixed["heterogeneity"]["p_value"] == pytest.approx(0.47950, abs=1e-5)
    same = kv.meta_fixed([2.0, 2.0, 2.0], [1.0, 2.0, 3.0])["heterogeneity"]
    assert (same["q"], same["p_value"], same["i_squared"], same["h_squared"]) == (0.0, 1.0, 0.0, 0.0)
    labels = [r["label"] for r in kv.meta_fixed([1.0, 2.0, 3.0], [1.0, 1.0, 1.0], labels=["A"])["forest"]]
    assert labels == ["A", "Study 2", "Study 3"]


def test_infinite_q_gives_zero_p_value():
    out = kv.meta_fixed([-1e200, 1e200], [1.0, 1.0])
    assert out["heterogeneity"]["q"] == math.inf
    assert out["heterogeneity"]["p_value"] == 0.0
    # I^2 = (Q - df) / Q tends to 100 % as Q grows; inf / inf is no share of anything.
    assert (out["heterogeneity"]["i_squared"], out["heterogeneity"]["h_squared"]) == (100.0, math.inf)


@pytest.mark.parametrize("scale", [1e-100, 1e-150, 1e100])
def test_random_effects_are_scale_equivariant(scale):
    """Estimates and errors in units 1e-100 or 1e100 give the same pooled effect and tau^2 in
    those units: the DerSimonian-Laird denominator does not square the weights, whose squares
    overflow (tau^2 came back 0)."""
    e, s = np.array([0.1, 0.5, -0.2, 0.9, 0.3]), np.array([0.2, 0.3, 0.25, 0.4, 0.1])
    base, out = kv.meta_random(list(e), list(s)), kv.meta_random(list(e * scale), list(s * scale))
    assert base["heterogeneity"]["tau_squared"] > 0.03
    assert out["estimate"] / scale == pytest.approx(base["estimate"], rel=1e-12)
    assert out["se"] / scale == pytest.approx(base["se"], rel=1e-12)
    assert out["heterogeneity"]["tau_squared"] / scale**2 == pytest.approx(base["heterogeneity"]["tau_squared"],
                                                                             rel=1e-12)


def test_weights_and_tau_squared_outside_the_doubles_are_refused():
    # se^2 underflowing to 0 or overflowing made every weight-based number NaN (estimate, z, p).
    for se in ([1e-200, 0.1], [1e200, 1e200]):
        for fn in (kv.meta_fixed, kv.meta_random):
            with pytest.raises(ValueError) as info:
                fn([0.5, 0.3], se)
            assert str(info.value) == V + "study 0: se^2 leaves the doubles (no finite weight 1/se^2); " \
                "rescale the estimates and errors"
    # Q overflows: the fixed-effects answer stands, the random-effects tau^2 would be infinite.
    assert kv.meta_fixed([-1e200, 1e200], [1.0, 1.0])["estimate"] == 0.0
    with pytest.raises(ValueError, match=r"^Computation error: the between-study variance overflows"):
        kv.meta_random([-1e200, 1e200], [1.0, 1.0])


@pytest.mark.parametrize("estimates", [[10.0, 10.5], [5.0, 5.5], [20.0, 20.0], [0.1, -0.2]])
def test_pooled_p_value_keeps_its_digits_in_the_tail(estimates):
    """The pooled effect's two-sided p-value is the normal tail itself (scipy's survival function),
    not one minus a probability near one: z = 14.5 gives 1.29e-47, not 0."""
    out = kv.meta_fixed(estimates, [1.0, 1.0])
    want = 2 * stats.norm.sf(abs(out["z"]))
    assert out["p_value"] == pytest.approx(want, rel=1e-13)
    assert out["p_value"] > 0.0


@pytest.mark.parametrize("args,kwargs,message", [
    (([1.0], [1.0]), {}, V + "meta-analysis requires at least 2 studies"),
    (([1.0, 2.0], [1.0, 1.0]), {"conf_level": 1.0}, V + "conf_level must be in (0, 1)"),
    (([1.0, 2.0], [1.0, 1.0]), {"conf_level": math.nan}, V + "conf_level must be in (0, 1)"),
    (([1.0, 2.0, 3.0], [1.0, 1.0, 0.0]), {}, V + "study 2: se must be positive and finite"),
    (([1.0, math.inf], [1.0, 1.0]), {}, V + "study 1: estimate must be finite"),
    (([1.0, 2.0], [1.0]), {}, "estimates and standard_errors must have same length"),
])
def test_errors(args, kwargs, message):
    for fn in (kv.meta_fixed, kv.meta_random):
        with pytest.raises(ValueError) as info:
            fn(*args, **kwargs)
        assert str(info.value) == message


def test_studies_memory_cannot_hold_are_refused_before_they_are_built():
    # About 579 bytes a study at the peak: 3 x 10^7 studies met the out-of-memory killer at
    # 15 GB. The child's address space may grow by 1 GiB, so 4 x 10^6 studies (2.3 GB) are
    # refused by the estimate, for both methods.
    from conftest import run_limited
    for name in ("meta_random", "meta_fixed"):
        got = run_limited(f"k.{name}(y, s)", setup="import numpy as np; n = 4 * 10**6; y = np.zeros(n); s = np.ones(n)")
        prefix = ("ValueError: Validation error: estimates = 4000000 needs about 2316000000 bytes, "
                  "more than the ")
        assert got.startswith(prefix) and got.endswith(" bytes of memory available"), got
