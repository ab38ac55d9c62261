"""Population-model diagnostics: the six concentration kinds against scipy.linalg.expm of the
compartment system, the quantile rule against numpy.quantile(method="linear"), goodness-of-fit
rows against their closed form, NPDE and VPC of data simulated with numpy from the model
itself, and the message tables."""

import math

import numpy as np
import pytest
from scipy import stats
from scipy.linalg import expm

import korvalis as kv
from korvalis import _core
from conftest import run_fresh

KINDS = {
    "1cpt_oral": [2.0, 20.0, 1.3],
    "1cpt_iv": [2.0, 20.0],
    "2cpt_iv": [3.0, 15.0, 5.0, 40.0],
    "2cpt_oral": [3.0, 15.0, 5.0, 40.0, 0.9],
    "3cpt_iv": [3.0, 15.0, 5.0, 40.0, 1.5, 80.0],
    "3cpt_oral": [3.0, 15.0, 5.0, 40.0, 1.5, 80.0, 0.7],
}


def expm_conc(kind, p, dose, f, t):
    """Central concentration by the matrix exponential; parameters (CL, V1, Q2, V2, Q3, V3[, Ka])."""
    oral = kind.endswith("oral")
    ncpt = int(kind[0])
    cl, v1 = p[0], p[1]
    k = np.zeros((ncpt, ncpt))
    k[0, 0] = -cl / v1
    for j in range(1, ncpt):
        q, vp = p[2 * j], p[2 * j + 1]
        k[0, 0] -= q / v1
        k[0, j] += q / vp
        k[j, 0] += q / v1
        k[j, j] -= q / vp
    if oral:
        ka = p[-1]
        a = np.zeros((ncpt + 1, ncpt + 1))
        a[0, 0], a[1, 0] = -ka, ka
        a[1:, 1:] = k
        x0 = np.zeros(ncpt + 1)
        x0[0] = dose * f
        return (expm(a * t) @ x0)[1] / v1
    x0 = np.zeros(ncpt)
    x0[0] = dose
    return (expm(k * t) @ x0)[0] / v1


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.usefixtures("hooks")
def test_conc_model_equals_matrix_exponential(kind):
    theta = KINDS[kind]
    eta = [0.1, -0.2, 0.05, 0.3, -0.1, 0.2, -0.15][: len(theta)]
    p = [th * math.exp(e) for th, e in zip(theta, eta)]
    for t in [0.1, 0.5, 1.0, 3.0, 8.0, 24.0, 72.0]:
        got = _core._test_pk_conc_model(kind, theta, eta, 100.0, 0.7, t)
        assert got == pytest.approx(expm_conc(kind, p, 100.0, 0.7, t), rel=1e-8), t


@pytest.mark.usefixtures("hooks")
def test_one_compartment_oral_at_equal_rates():
    # Ka = CL / V: D F / V Ka t exp(-ke t).
    got = _core._test_pk_conc_model("1cpt_oral", [2.0, 20.0, 0.1], [0.0] * 3, 100.0, 0.5, 3.0)
    assert got == pytest.approx(100 * 0.5 / 20 * 0.1 * 3.0 * math.exp(-0.3), rel=1e-12)


@pytest.mark.parametrize("eta_cl", [80.0, 60.0, 40.0, 5.0])
def test_one_compartment_oral_with_elimination_far_faster_than_absorption(eta_cl):
    """CL 2 exp(80): exp(-k t) underflowed to 0 while expm1((k - Ka) t) overflowed, and
    pk_gof gave NaN individual predictions and residuals. The closed form with exp(-Ka t)
    taken out holds every digit there."""
    t = np.array([0.5, 1.0, 1.5, 8.0])
    ka, v, k = 1.3, 20.0, 2.0 * math.exp(eta_cl) / 20.0
    want = 100.0 * ka / (v * (k - ka)) * np.exp(-ka * t) * -np.expm1(-(k - ka) * t)
    rows = kv.pk_gof(t.tolist(), [1.0] * 4, [0] * 4, doses=[100.0], theta=[2.0, v, ka], eta=[[eta_cl, 0.0, 0.0]],
                     error_model="additive", sigma=0.5)
    np.testing.assert_allclose([r["ipred"] for r in rows], want, rtol=1e-13)
    np.testing.assert_allclose([r["iwres"] for r in rows], (1.0 - want) / 0.5, rtol=1e-13)


@pytest.mark.usefixtures("hooks")
def test_percentile_equals_numpy_linear():
    rng = np.random.default_rng(3)
    for n in (2, 3, 10, 101):
        x = rng.normal(size=n)
        for p in (0.0, 0.05, 0.25, 0.5, 0.9, 0.95, 1.0):
            assert _core._test_pk_percentile(list(x), p) == pytest.approx(np.quantile(x, p, method="linear"),
                                                                          rel=1e-14, abs=1e-15)
    assert _core._test_pk_percentile([], 0.5) == 0.0
    assert _core._test_pk_percentile([5.0], 0.3) == 5.0
    assert _core._test_pk_percentile([4.0, 1.0, 3.0, 2.0], 0.5) == 2.5
    assert _core._test_pk_percentile([4.0, 1.0, 3.0, 2.0], 1.5) == 4.0
    assert _core._test_pk_percentile([4.0, 1.0, 3.0, 2.0], -0.2) == 1.0


def residual_sd(kind, f, sigma, sigma_add=None):
    f = max(f, 1e-30)
    var = {"additive": sigma**2, "proportional": (sigma * f) ** 2,
           "combined": sigma_add**2 + (sigma * f) ** 2 if sigma_add is not None else None,
           "exponential": f * f * math.expm1(sigma**2),
           "power": (sigma * f ** (1.0 if sigma_add is None else sigma_add)) ** 2}[kind]
    return max(math.sqrt(var), 1e-30)


@pytest.mark.parametrize("em,sigma,sigma_add", [("proportional", 0.2, None), ("additive", 0.5, None),
                                                ("combined", 0.1, 0.3), ("exponential", 0.25, None),
                                                ("power", 0.2, 0.7)])
def test_gof_rows_equal_closed_form(em, sigma, sigma_add):
    theta = KINDS["2cpt_oral"]
    eta = [[0.1, -0.2, 0.0, 0.1, 0.2], [-0.3, 0.1, 0.2, 0.0, -0.1]]
    times = [0.5, 1.0, 4.0, 0.5, 2.0, 12.0]
    subj = [0, 0, 0, 1, 1, 1]
    y = [2.0, 3.5, 1.8, 1.0, 2.9, 0.7]
    doses = [100.0, 50.0]
    rows = kv.pk_gof(times, y, subj, model="2cpt_oral", doses=doses, bioavailability=0.8, theta=theta, eta=eta,
                     error_model=em, sigma=sigma, sigma_add=sigma_add)
    for i, r in enumerate(rows):
        s = subj[i]
        assert list(r) == ["subject", "time", "dv", "pred", "ipred", "iwres", "cwres"]
        pred = expm_conc("2cpt_oral", theta, doses[s], 0.8, times[i])
        ipred = expm_conc("2cpt_oral", [t * math.exp(e) for t, e in zip(theta, eta[s])], doses[s], 0.8, times[i])
        assert (r["subject"], r["time"], r["dv"]) == (s, times[i], y[i])
        assert r["pred"] == pytest.approx(pred, rel=1e-8)
        assert r["ipred"] == pytest.approx(ipred, rel=1e-8)
        assert r["iwres"] == pytest.approx((y[i] - ipred) / residual_sd(em, ipred, sigma, sigma_add), rel=1e-7)
        assert r["cwres"] == pytest.approx((y[i] - pred) / residual_sd(em, pred, sigma, sigma_add), rel=1e-7)


def _at_a_rate(kind, p):
    """The parameters with Ka moved onto a disposition rate (k, alpha, the middle cubic root)."""
    rates = np.sort(-np.linalg.eigvals(_disposition(kind, p)))
    return p[:-1] + [rates[len(rates) // 2]]


def _disposition(kind, p):
    ncpt = int(kind[0])
    k = np.zeros((ncpt, ncpt))
    k[0, 0] = -p[0] / p[1]
    for j in range(1, ncpt):
        q, vp = p[2 * j], p[2 * j + 1]
        k[0, 0] -= q / p[1]
        k[0, j] += q / vp
        k[j, 0] += q / p[1]
        k[j, j] -= q / vp
    return k


# The same subjects in time units of 1e100 down to 1e-100 (times times s, clearances and Ka over
# s) have the same concentrations. The equal-rate tests and the cubic's were absolute: at s = 1e100
# the two-compartment IV prediction took one mean rate (off by 98%), the one-compartment oral one
# its ka = k limit (17 times too high) and the three-compartment ones a triple root; at s = 1e-100
# the cubic's discriminant overflowed.
@pytest.mark.parametrize("kind, at_rate", [(k, False) for k in KINDS] + [(k, True) for k in KINDS if "oral" in k])
def test_predictions_in_far_time_units_equal_expm(kind, at_rate):
    theta = _at_a_rate(kind, KINDS[kind]) if at_rate else KINDS[kind]
    per_time = range(0, len(theta), 2)  # CL, Q2, Q3 and Ka
    times = [0.25, 1.0, 3.0, 8.0, 24.0]
    want = [expm_conc(kind, theta, 100.0, 0.8, t) for t in times]
    for s in (1e100, 1e30, 1.0, 1e-30, 1e-100):
        far = [x / s if i in per_time else x for i, x in enumerate(theta)]
        rows = kv.pk_gof([t * s for t in times], [1.0] * len(times), [0] * len(times), model=kind, doses=[100.0],
                         bioavailability=0.8, theta=far, eta=[[0.0] * len(theta)])
        got = [r["pred"] for r in rows]
        np.testing.assert_allclose(got, want, rtol=1e-6 if at_rate else 1e-9, err_msg=f"time unit {s}")


def test_gof_edges():
    # sigma 0: a standard deviation of 1e-30, never a division by zero; one dose for both subjects.
    rows = kv.pk_gof([1.0, 2.0], [1.0, 1.0], [0, 1], model="1cpt_iv", doses=[100.0], theta=[2.0, 20.0],
                     eta=[[0.0, 0.0], [0.1, 0.1]], error_model="additive", sigma=0.0)
    c = 100 / 20 * math.exp(-0.1)
    assert rows[0]["iwres"] == pytest.approx((1.0 - c) / 1e-30, rel=1e-12)
    assert rows[1]["pred"] == pytest.approx(100 / 20 * math.exp(-0.2), rel=1e-14)
    assert kv.pk_gof([], [], [], doses=[1.0], theta=[1.0, 1.0, 1.0], eta=[[0, 0, 0]]) == []


def simulate_population(kind, theta, omega, doses, times_per_subject, sigma, seed):
    """Observations drawn with numpy from the model: log-normal parameters, proportional error."""
    rng = np.random.default_rng(seed)
    chol = np.linalg.cholesky(np.asarray(omega))
    times, y, subj = [], [], []
    for s, dose in enumerate(doses):
        eta = chol @ rng.normal(size=len(theta))
        p = [th * math.exp(e) for th, e in zip(theta, eta)]
        for t in times_per_subject:
            c = expm_conc(kind, p, dose, 1.0, t)
            times.append(t)
            y.append(c * (1 + sigma * rng.normal()))
            subj.append(s)
    return times, y, subj


OMEGA3 = [[0.09, 0.02, 0.0], [0.02, 0.04, 0.0], [0.0, 0.0, 0.16]]


def test_npde_of_model_data_is_standard_normal():
    n_subj = 500
    doses = list(np.linspace(50, 150, n_subj))
    times, y, subj = simulate_population("1cpt_oral", KINDS["1cpt_oral"], OMEGA3, doses, [1.0, 8.0], 0.15, 11)
    r = kv.pk_npde(times, y, subj, n_subj, doses=doses, theta=KINDS["1cpt_oral"], omega_matrix=OMEGA3, sigma=0.15,
                   n_sim=500, seed=4)
    assert list(r) == ["records", "mean", "variance"]
    npde = np.array([rec["npde"] for rec in r["records"]])
    n = len(npde)
    assert abs(r["mean"]) < 3 / math.sqrt(n)
    assert 0.8 <= r["variance"] <= 1.2
    assert r["mean"] == pytest.approx(npde.mean(), rel=1e-12)
    assert r["variance"] == pytest.approx(npde.var(ddof=1), rel=1e-12)
    pct = np.array([rec["percentile"] for rec in r["records"]])
    np.testing.assert_allclose(npde, stats.norm.ppf(pct), rtol=1e-12, atol=1e-12)
    # A misspecified model is caught: typical clearance doubled shifts the NPDE.
    bad = kv.pk_npde(times, y, subj, n_subj, doses=doses, theta=[4.0, 20.0, 1.3], omega_matrix=OMEGA3,
                     sigma=0.15, n_sim=200, seed=4)
    assert bad["mean"] > 0.3


def test_npde_edges():
    kw = dict(doses=[100.0], theta=KINDS["1cpt_oral"], omega_matrix=OMEGA3, n_sim=10, seed=1)
    r = kv.pk_npde([1.0, 1.0], [1e9, -1e9], [0, 0], 1, **kw)
    pct = [rec["percentile"] for rec in r["records"]]
    assert pct == [10.5 / 11, 0.5 / 11]
    # a NaN observation once came back below every simulation (percentile 0.5 / 11)
    with pytest.raises(ValueError, match=r"^Validation error: y\[2\] must be finite, got NaN$"):
        kv.pk_npde([1.0, 1.0, 1.0], [1e9, -1e9, float("nan")], [0, 0, 0], 1, **kw)
    one = kv.pk_npde([1.0], [1.0], [0], 1, **kw)
    assert one["variance"] == 0.0
    none = kv.pk_npde([], [], [], 1, **kw)
    assert none == {"records": [], "mean": 0.0, "variance": 0.0}
    assert kv.pk_npde([1.0, 2.0], [1.0, 2.0], [0, 0], 1, **kw) == kv.pk_npde([1.0, 2.0], [1.0, 2.0], [0, 0], 1, **kw)


def test_vpc_observed_quantiles_and_coverage():
    theta = KINDS["1cpt_oral"]
    grid = [0.5, 1.0, 2.0, 3.0, 4.0, 6.0, 8.0, 12.0, 16.0, 24.0]
    n_subj = 60
    doses = [100.0] * n_subj
    inside = total = 0
    for seed in range(8):
        times, y, subj = simulate_population("1cpt_oral", theta, OMEGA3, doses, grid, 0.1, 100 + seed)
        r = kv.pk_vpc(times, y, subj, n_subj, doses=[100.0], theta=theta, omega_matrix=OMEGA3, sigma=0.1,
                      n_sim=200, n_bins=5, seed=seed)
        assert r["quantiles"] == [0.05, 0.5, 0.95] and r["n_sim"] == 200
        edges = np.linspace(0.5, 24.0, 6)
        b_of = np.minimum(np.floor((np.asarray(times) - 0.5) / ((24.0 - 0.5) / 5)).astype(int), 4)
        for b, rec in enumerate(r["bins"]):
            assert list(rec) == ["time", "n_obs", "obs_quantiles", "sim_pi_lower", "sim_pi_median", "sim_pi_upper"]
            vals = np.asarray(y)[b_of == b]
            assert rec["n_obs"] == len(vals)
            assert rec["time"] == pytest.approx((edges[b] + edges[b + 1]) / 2, rel=1e-14)
            np.testing.assert_allclose(rec["obs_quantiles"], np.quantile(vals, [0.05, 0.5, 0.95]), rtol=1e-13)
            for q in range(3):
                assert rec["sim_pi_lower"][q] <= rec["sim_pi_median"][q] <= rec["sim_pi_upper"][q]
                inside += rec["sim_pi_lower"][q] <= rec["obs_quantiles"][q] <= rec["sim_pi_upper"][q]
                total += 1
    assert 0.8 <= inside / total <= 0.98


def test_vpc_edges():
    kw = dict(doses=[100.0], theta=KINDS["1cpt_iv"], model="1cpt_iv", omega_matrix=[[0.04], [0.0, 0.09]])
    same = kv.pk_vpc([2.0, 2.0], [1.0, 3.0], [0, 0], 1, n_sim=20, n_bins=3, **kw)
    assert [b["n_obs"] for b in same["bins"]] == [2, 0, 0]
    assert [b["time"] for b in same["bins"]] == [2.0, 2.0, 2.0]
    # A bin without observations reported quantiles of 0, as if it held observed zeros.
    for rec in same["bins"][1:]:
        for key in ("obs_quantiles", "sim_pi_lower", "sim_pi_median", "sim_pi_upper"):
            assert len(rec[key]) == 3 and all(math.isnan(v) for v in rec[key])
    empty = kv.pk_vpc([], [], [], 1, n_bins=3, **kw)
    assert len(empty["bins"]) == 3 and all(math.isnan(b["time"]) and b["n_obs"] == 0 for b in empty["bins"])
    assert kv.pk_vpc([], [], [], 1, n_bins=0, **kw)["bins"] == []
    with pytest.raises(ValueError, match="^Validation error: n_bins must be > 0 when there are observations$"):
        kv.pk_vpc([1.0], [1.0], [0], 1, n_bins=0, **kw)
    ends = kv.pk_vpc([1.0, 2.0], [1.0, 3.0], [0, 0], 1, quantiles=[0.0, 1.0], n_sim=5, n_bins=1, **kw)
    assert ends["bins"][0]["obs_quantiles"] == [1.0, 3.0]
    a = kv.pk_vpc([1.0, 2.0, 5.0], [1.0, 3.0, 2.0], [0, 0, 0], 1, quantiles=[0.5], n_sim=30, n_bins=2, **kw)
    assert a == kv.pk_vpc([1.0, 2.0, 5.0], [1.0, 3.0, 2.0], [0, 0, 0], 1, quantiles=[0.5], n_sim=30, n_bins=2, **kw)


def test_messages():
    th3 = KINDS["1cpt_oral"]
    base = dict(doses=[100.0], theta=th3, omega_matrix=OMEGA3)

    def raises(fn, text, *args, **kw):
        with pytest.raises(ValueError) as e:
            fn(*args, **kw)
        assert str(e.value) == text

    V = "Validation error: "
    raises(kv.pk_npde, V + "n_sim must be >= 10", [1.0], [1.0], [0], 1, n_sim=5,
           **{**base, "theta": [1.0], "doses": [1.0, 2.0]})
    raises(kv.pk_npde, V + "theta must have 4 elements for model TwoCptIv", [1.0], [1.0], [0], 1,
           **{**base, "model": "2cpt_iv"})
    raises(kv.pk_npde, V + "omega must be 3\u00d73", [1.0], [1.0], [0], 1, **{**base, "omega_matrix": [[1.0]]})
    raises(kv.pk_npde, V + "times/y/subject_idx length mismatch", [1.0], [1.0, 2.0], [0], 1, **base)
    raises(kv.pk_vpc, V + "times/y/subject_idx mismatch", [1.0], [1.0, 2.0], [0], 1, **base)
    raises(kv.pk_vpc, V + "doses length 2 != n_subjects 3", [1.0], [1.0], [0], 3, **{**base, "doses": [1.0, 2.0]})
    raises(kv.pk_vpc, V + "quantiles must not be empty", [1.0], [1.0], [0], 1, quantiles=[], **base)
    # NaN once came back as NaN quantiles and bands, a negative level as a lower band above
    # the upper one, a NaN effect as NaN predictions and residuals.
    raises(kv.pk_vpc, V + "quantiles[1] must be a probability, got NaN", [1.0], [1.0], [0], 1,
           quantiles=[0.5, float("nan")], **base)
    # A probability beyond [0, 1] read an end of the values as that quantile, a level of 0 or 1
    # gave bands of no width or the replicates' extremes, no replicate bands of zeros.
    for q, text in [(1.5, "1.5"), (-0.5, "-0.5"), (float("inf"), "inf")]:
        raises(kv.pk_vpc, V + f"quantiles[1] must be a probability, got {text}", [1.0], [1.0], [0], 1,
               quantiles=[0.5, q], **base)
    for level, text in [(-1.0, "-1"), (float("nan"), "NaN"), (0.0, "0"), (1.0, "1"), (1.5, "1.5")]:
        raises(kv.pk_vpc, V + f"pi_level must be in (0, 1), got {text}", [1.0], [1.0], [0], 1, pi_level=level,
               **base)
    raises(kv.pk_vpc, V + "n_sim must be >= 1", [1.0], [1.0], [0], 1, n_sim=0, **base)
    raises(kv.pk_gof, V + "eta[1][2] must be finite, got NaN", [1.0], [1.0], [0], doses=[1.0, 1.0], theta=th3,
           eta=[[0, 0, 0], [0, 0, float("nan")]])
    raises(kv.pk_vpc, V + "covariance not positive-definite at [1][1]", [1.0], [1.0], [0], 1,
           **{**base, "omega_matrix": [[1.0, 0, 0], [1.0, 1.0, 0], [0, 0, 1.0]]})
    # A full matrix whose upper triangle disagrees with the lower one was read by its lower
    # triangle alone; an upper triangle of zeros is the lower triangle's form.
    for fn in (kv.pk_vpc, kv.pk_npde):
        raises(fn, "omega_matrix must be symmetric: omega_matrix[0][2] = 0.02 but omega_matrix[2][0] = -0.02",
               [1.0], [1.0], [0], 1, **{**base, "omega_matrix": [[0.1, 0, 0.02], [0, 0.1, 0], [-0.02, 0, 0.1]]})
    raises(kv.pk_gof, V + "times/y/subject_idx length mismatch", [1.0], [1.0, 2.0], [0], doses=[1.0], theta=th3,
           eta=[[0, 0, 0]])
    raises(kv.pk_gof, V + "doses length 2 != n_subjects 1", [1.0], [1.0], [0], doses=[1.0, 2.0], theta=th3,
           eta=[[0, 0, 0]])
    raises(kv.pk_gof, "model must be one of: '1cpt_oral', '1cpt_iv', '2cpt_iv', '2cpt_oral', '3cpt_iv', '3cpt_oral'",
           [1.0], [1.0], [0], model=" 1cpt_oral", doses=[1.0], theta=th3, eta=[[0, 0, 0]])
    assert len(kv.pk_gof([1.0], [1.0], [0], model="1CPT_Oral", doses=[1.0], theta=th3, eta=[[0, 0, 0]])) == 1
    # Out-of-model inputs are refused before any computation.
    raises(kv.pk_gof, V + "subject_idx[1] = 2 is out of range for 2 subjects", [1.0, 1.0], [1.0, 1.0], [0, 2],
           doses=[1.0], theta=th3, eta=[[0, 0, 0], [0, 0, 0]])
    raises(kv.pk_gof, V + "eta[1] has 2 values, model OneCptOral needs 3", [1.0], [1.0], [0], doses=[1.0],
           theta=th3, eta=[[0, 0, 0], [0, 0]])
    raises(kv.pk_npde, V + "subject_idx[0] = 5 is out of range for 1 subjects", [1.0], [1.0], [5], 1, **base)
    raises(kv.pk_vpc, V + "subject_idx[0] = 1 is out of range for 1 subjects", [1.0], [1.0], [1], 1, **base)
    raises(kv.pk_vpc, "omega_matrix row 2 has 2 values, expected at least 3", [1.0], [1.0], [0], 1,
           **{**base, "omega_matrix": [[1.0], [0.0, 1.0], [0.0, 0.0]]})
    raises(kv.pk_vpc, V + "n_bins 1000001 exceeds 1000000", [1.0], [1.0], [0], 1, n_bins=1000001, **base)
    # every replicate's quantiles are kept for the bands: a size beyond memory is refused at once
    # (it was a MemoryError from the first block of summaries)
    with pytest.raises(ValueError, match=r"^Validation error: n_sim = 100000 with 1000000 bins of 3 quantiles needs "
                                         r"about 2400000000000 bytes, more than the \d+ bytes of memory available$"):
        kv.pk_vpc([1.0], [1.0], [0], 1, n_bins=10**6, n_sim=10**5, **base)
    raises(kv.pk_npde, "n_subjects 4294967296 exceeds 4294967295", [1.0], [1.0], [0], 2**32, **base)
    with pytest.raises(ValueError, match="sigma_add"):
        kv.pk_npde([1.0], [1.0], [0], 1, error_model="combined", **base)
    with pytest.raises(TypeError, match="omega_matrix"):
        kv.pk_vpc([1.0], [1.0], [0], 1, **{**base, "omega_matrix": "x"})


NAN = float("nan")


@pytest.mark.parametrize(
    "over, text",
    [
        (dict(theta=[NAN, 20.0, 1.0]), "theta[0] must be finite and > 0, got NaN"),
        (dict(theta=[2.0, -20.0, 1.0]), "theta[1] must be finite and > 0, got -20"),
        (dict(theta=[2.0, 20.0, 0.0]), "theta[2] must be finite and > 0, got 0"),
        (dict(doses=[NAN]), "doses[0] must be finite and >= 0, got NaN"),
        (dict(doses=[-100.0]), "doses[0] must be finite and >= 0, got -100"),
        (dict(bioavailability=NAN), "bioavailability must be finite and > 0, got NaN"),
        (dict(bioavailability=0.0), "bioavailability must be finite and > 0, got 0"),
        (dict(times=[1.0, NAN]), "times[1] must be finite, got NaN"),
        (dict(times=[float("inf"), 2.0]), "times[0] must be finite, got inf"),
        (dict(y=[1.0, NAN]), "y[1] must be finite, got NaN"),
        (dict(sigma=NAN), "sigma must be finite (the proportional error model's sigma_prop), got NaN"),
        (dict(error_model="combined", sigma_add=float("inf")), "sigma_add must be finite, got inf"),
        (dict(error_model="power", sigma_add=NAN),
         "sigma_add must be finite (the power error model's exponent), got NaN"),
    ],
)
def test_values_outside_the_model_refused(over, text):
    """Each of these came back from all three diagnostics as a result: the VPC's bands all 0
    (NaN theta, dose or F; a negative dose), NPDEs of +-1.98 whatever the data, goodness-of-fit
    rows of NaN or of residuals over the 1e-30 floor (-1.98e30 with a NaN sigma), a bin time
    of NaN for an infinite time. A residual scale of 0 stays allowed (its residuals are
    divided by the floor)."""
    kw = dict(times=[1.0, 2.0], y=[1.0, 1.5], doses=[100.0], theta=[2.0, 20.0, 1.0], error_model="proportional",
              sigma=0.1)
    kw.update(over)
    times, y = kw.pop("times"), kw.pop("y")
    calls = [
        lambda: kv.pk_gof(times, y, [0, 0], eta=[[0.0, 0.0, 0.0]], **kw),
        lambda: kv.pk_vpc(times, y, [0, 0], 1, omega_matrix=OMEGA3, n_sim=10, n_bins=2, **kw),
        lambda: kv.pk_npde(times, y, [0, 0], 1, omega_matrix=OMEGA3, n_sim=10, **kw),
    ]
    for call in calls:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == "Validation error: " + text
    assert len(kv.pk_gof([1.0], [1.0], [0], doses=[100.0], theta=[2.0, 20.0, 1.0], eta=[[0.0, 0.0, 0.0]],
                         error_model="additive", sigma=0.0)) == 1


@pytest.mark.parametrize("variances, theta, text", [
    ([250000.0, 0.04, 0.04], [2.0, 20.0, 1.3], "omega SD[0] = 500 spreads theta[0] = 2"),
    ([0.04, 0.04, 7000.0], [2.0, 20.0, 1.3], "omega SD[2] = 83.66600265340756 spreads theta[2] = 1.3"),
    ([0.04, 0.04, 0.04], [2.0, 1e308, 1.3], "omega SD[1] = 0.2 spreads theta[1] = 1" + "0" * 308),
])
def test_spreads_past_the_doubles_refused(variances, theta, text):
    """An SD of 500 on CL gave simulated subjects with CL of inf or 0 and NaN concentrations,
    which the VPC read as 0 and the NPDE ranked: both came back as results."""
    omega = [[variances[0]], [0.0, variances[1]], [0.0, 0.0, variances[2]]]
    kw = dict(doses=[100.0], theta=theta, omega_matrix=omega, n_sim=10)
    for call in (kv.pk_vpc, kv.pk_npde):
        with pytest.raises(ValueError) as e:
            call([1.0, 2.0], [1.0, 1.5], [0, 0], 1, **kw)
        assert str(e.value) == ("Validation error: " + text + " beyond the range of a double: theta exp(omega eta) "
                                "leaves it for |eta| <= 8.5")
    # An SD of 80 keeps every plausible parameter a double.
    kw["omega_matrix"] = [[6400.0], [0.0, 0.04], [0.0, 0.0, 0.04]]
    kw["theta"] = [2.0, 20.0, 1.3]
    assert len(kv.pk_npde([1.0, 2.0], [1.0, 1.5], [0, 0], 1, **kw)["records"]) == 2


def conc_1cpt_oral(t, dose, cl, v, ka):
    """The one-compartment oral curve, with e^(-Ka t) taken out where e^(-kt) underflows
    and expm1((k - Ka) t) overflows (clearances of 2.8 e^80)."""
    k = cl / v
    d = ka - k
    with np.errstate(over="ignore", invalid="ignore", under="ignore"):
        general = dose / v * ka * np.exp(-k * t) * (-np.expm1(-d * t) / d)
        taken_out = dose / v * ka * np.exp(-ka * t) * (np.expm1(d * t) / d)
    return np.where(d * t < -700.0, taken_out, general)


def test_npde_with_an_sd_of_80_on_clearance():
    """omega_CL = 80^2, which the spread check admits: half the simulated subjects eliminate
    far faster than they absorb, their curves are near 0 and their values the residual
    alone. The vector lanes gave them NaN and never counted them (percentiles near 0.03 where
    0.48 is right). The oracle: P(C + 0.3 e <= y) = E[Phi((y - C(eta)) / 0.3)] over 2e5
    numpy draws of the random effects (standard error below 0.0012), against 4000 simulations
    per observation (standard error below 0.008)."""
    design = [0.25, 0.5, 1.0, 2.0, 3.5, 5.0, 7.0, 9.0, 12.0, 24.0]
    n_subj = 12
    times = [t for _ in range(n_subj) for t in design]
    subj = [s for s in range(n_subj) for _ in design]
    y = [0.2 + 0.7 * ((5 * i) % 11) for i in range(len(times))]
    theta = [2.8, 32.0, 1.5]
    omega = [[6400.0], [0.0, 0.0225], [0.0, 0.0, 0.09]]
    r = kv.pk_npde(times, y, subj, n_subj, doses=[320.0] * n_subj, theta=theta, omega_matrix=omega,
                   error_model="additive", sigma=0.3, n_sim=4000, seed=5)
    got = np.array([rec["percentile"] for rec in r["records"]])
    eta = np.random.default_rng(2).normal(size=(200000, 3)) * [80.0, 0.15, 0.3]
    cl, v, ka = (th * np.exp(eta[:, k]) for k, th in enumerate(theta))
    curves = {t: conc_1cpt_oral(t, 320.0, cl, v, ka) for t in design}
    assert all(np.isfinite(c).all() for c in curves.values())
    want = np.array([stats.norm.cdf((yi - curves[t]) / 0.3).mean() for t, yi in zip(times, y)])
    np.testing.assert_allclose(got, want, atol=0.045)


def test_results_do_not_depend_on_the_thread_count():
    code = """
        import hashlib, korvalis as kv
        om = [[0.09, 0.02, 0.0], [0.02, 0.04, 0.0], [0.0, 0.0, 0.16]]
        times = [0.5 + 0.37 * i for i in range(300)]
        subj = [i % 40 for i in range(300)]
        y = [3.0 + (i % 7) * 0.4 for i in range(300)]
        kw = dict(doses=[100.0], theta=[2.0, 20.0, 1.3], omega_matrix=om)
        r = (kv.pk_npde(times, y, subj, 40, n_sim=300, seed=9, **kw), kv.pk_vpc(times, y, subj, 40, n_sim=90, **kw))
        print(hashlib.sha256(repr(r).encode()).hexdigest())
    """
    assert run_fresh(code, KORVALIS_NUM_THREADS="1") == run_fresh(code, KORVALIS_NUM_THREADS="4")
