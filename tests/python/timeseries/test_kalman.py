"""State-space models from Python: KalmanModel, kalman_filter, kalman_smooth, kalman_em,
kalman_forecast and kalman_simulate, against statsmodels' state-space filter and smoother
(known initialisation, NaN for missing entries) and closed forms of the scalar random walk."""

import math

import numpy as np
import pytest
from scipy import optimize

import korvalis._core as kc

sm_mle = pytest.importorskip("statsmodels.tsa.statespace.mlemodel")
from statsmodels.tsa.statespace.structural import UnobservedComponents  # noqa: E402

F3 = [[0.9, 0.1, 0.0], [0.0, 0.7, 0.2], [0.05, 0.0, 0.5]]
Q3 = [[0.3, 0.05, 0.0], [0.05, 0.2, 0.01], [0.0, 0.01, 0.1]]
H3 = [[1.0, 0.5, 0.0], [0.0, 1.0, -1.0]]
R3 = [[0.5, 0.1], [0.1, 0.4]]
M03 = [0.2, -0.1, 0.3]
P03 = [[1.0, 0.2, 0.0], [0.2, 2.0, 0.1], [0.0, 0.1, 1.5]]


def three_state_series(n=120, seed=3):
    rng = np.random.default_rng(seed)
    x = np.array(M03)
    ys = []
    for _ in range(n):
        y = np.array(H3) @ x + rng.multivariate_normal(np.zeros(2), R3)
        ys.append(y)
        x = np.array(F3) @ x + rng.multivariate_normal(np.zeros(3), Q3)
    ys = np.array(ys)
    mask = rng.random(ys.shape) < 0.2
    ys[mask] = np.nan
    ys[7] = np.nan  # one step with nothing observed
    return ys


def statsmodels_smoother(ys, f, q, h, r, m0, p0):
    mod = sm_mle.MLEModel(ys, k_states=len(m0))
    mod["design"] = np.array(h)
    mod["obs_cov"] = np.array(r)
    mod["transition"] = np.array(f)
    mod["selection"] = np.eye(len(m0))
    mod["state_cov"] = np.array(q)
    mod.ssm.initialize_known(np.array(m0), np.array(p0))
    mod.ssm.loglikelihood_burn = 0
    mod.ssm.tolerance = 0.0  # no steady-state shortcut in the peer
    return mod.ssm.smooth()


def as_rows(ys):
    return [[None if math.isnan(v) else float(v) for v in row] for row in np.atleast_2d(ys)]


def scalar_series(n=600, seed=5):
    """A long AR(1) series whose variance recursion settles long before a late gap."""
    rng = np.random.default_rng(seed)
    x, ys = 0.0, np.empty((n, 1))
    for t in range(n):
        ys[t, 0] = x + rng.normal(0.0, math.sqrt(1.5))
        x = 0.8 * x + rng.normal(0.0, math.sqrt(0.5))
    ys[[300, 301, 302, 550], 0] = np.nan
    return ys


def wide_matrices(k=66, seed=2):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=(k, k)) * 0.1
    return ([[0.9, 0.1], [0.0, 0.6]], [[0.3, 0.05], [0.05, 0.2]], rng.normal(size=(k, 2)).tolist(),
            (a @ a.T + np.eye(k)).tolist(), [0.1, -0.2], [[1.0, 0.1], [0.1, 1.5]])


def wide_series(n=12, seed=9):
    """66 components (more than a 64-bit mask of the observed set holds), 20% missing."""
    f, q, h, r, m0, _ = (np.array(m) for m in wide_matrices())
    rng = np.random.default_rng(seed)
    lr, lq = np.linalg.cholesky(r), np.linalg.cholesky(q)
    x, ys = m0, []
    for _ in range(n):
        ys.append(h @ x + lr @ rng.standard_normal(len(r)))
        x = f @ x + lq @ rng.standard_normal(2)
    ys = np.array(ys)
    ys[rng.random(ys.shape) < 0.2] = np.nan
    ys[5:8, 64:] = np.nan  # the same set three times, differing from others only past the 64th
    return ys


def five_state_matrices(seed=6):
    rng = np.random.default_rng(seed)
    a, b = rng.normal(size=(5, 5)) * 0.3, rng.normal(size=(3, 3)) * 0.3
    f = 0.8 * np.linalg.qr(rng.normal(size=(5, 5)))[0]  # spectral radius 0.8
    return (f.tolist(), (a @ a.T + 0.1 * np.eye(5)).tolist(), rng.normal(size=(3, 5)).tolist(),
            (b @ b.T + 0.5 * np.eye(3)).tolist(), rng.normal(size=5).tolist(), np.eye(5).tolist())


def five_state_series(n=400, seed=7):
    """Long enough for the variance recursions to settle, with a gap in the settled part."""
    rng = np.random.default_rng(seed)
    ys = rng.normal(size=(n, 3))
    ys[rng.random(ys.shape) < 0.1] = np.nan
    ys[250:253] = np.nan
    return ys


FILTER_CASES = {
    "five states (no fixed-size types), 10% missing": (five_state_series, five_state_matrices()),
    "two states, 66 components, 20% missing": (wide_series, wide_matrices()),
    "three states, 20% missing": (three_state_series, (F3, Q3, H3, R3, M03, P03)),
    "three states, 20% missing, 20000 steps": (lambda: three_state_series(20_000, seed=11), (F3, Q3, H3, R3, M03, P03)),
    "one state, gap after the steady state": (scalar_series, ([[0.8]], [[0.5]], [[1.0]], [[1.5]], [0.2], [[2.0]])),
}


@pytest.mark.parametrize("case", list(FILTER_CASES))
def test_filter_and_smoother_equal_statsmodels_with_missing_entries(case):
    make, matrices = FILTER_CASES[case]
    ys = make()
    model = kc.KalmanModel(*matrices)
    rows = as_rows(ys)
    ours = kc.kalman_filter(model, rows)
    smooth = kc.kalman_smooth(model, rows)
    ref = statsmodels_smoother(ys, *matrices)
    n = len(ys)
    assert list(ours) == ["log_likelihood", "predicted_means", "predicted_covs", "filtered_means", "filtered_covs"]
    assert list(smooth) == ["log_likelihood", "filtered_means", "filtered_covs", "smoothed_means", "smoothed_covs"]
    rtol = 1e-9
    np.testing.assert_allclose(ours["log_likelihood"], ref.llf, rtol=rtol)
    np.testing.assert_allclose(np.array(ours["predicted_means"]), ref.predicted_state[:, :n].T, rtol=rtol, atol=1e-12)
    np.testing.assert_allclose(np.array(ours["predicted_covs"]), np.moveaxis(ref.predicted_state_cov[:, :, :n], 2, 0),
                               rtol=rtol, atol=1e-12)
    np.testing.assert_allclose(np.array(ours["filtered_means"]), ref.filtered_state.T, rtol=rtol, atol=1e-12)
    np.testing.assert_allclose(np.array(ours["filtered_covs"]), np.moveaxis(ref.filtered_state_cov, 2, 0),
                               rtol=rtol, atol=1e-12)
    np.testing.assert_allclose(np.array(smooth["smoothed_means"]), ref.smoothed_state.T, rtol=rtol, atol=1e-12)
    np.testing.assert_allclose(np.array(smooth["smoothed_covs"]), np.moveaxis(ref.smoothed_state_cov, 2, 0),
                               rtol=rtol, atol=1e-12)
    assert smooth["log_likelihood"] == ours["log_likelihood"]


def test_steady_state_results_are_independent_lists():
    # Equal covariances share their float objects, never their lists: changing one step's
    # matrix leaves every other step's as it was.
    model = kc.KalmanModel(F3, Q3, H3, R3, M03, P03)
    ys = three_state_series(300)
    for res, key in ((kc.kalman_filter(model, as_rows(ys)), "filtered_covs"),
                     (kc.kalman_smooth(model, as_rows(ys)), "smoothed_covs")):
        covs = res[key]
        before = [np.array(m) for m in covs]
        covs[150][0][0] = -1.0
        covs[151][1] = None
        assert all(np.array_equal(before[t], covs[t]) for t in range(len(covs)) if t not in (150, 151))


def test_long_series_equal_the_short_calls():
    # From 16384 steps on, the pass runs on a helper thread while the lists are built from the
    # steps it has done: the lists must be those of the same steps computed first.
    rng = np.random.default_rng(12)
    full = rng.standard_normal((20_000, 2))
    rows = full.tolist()
    for t in range(0, 20_000, 7):
        rows[t][t % 2] = None
    rows[9000] = [None, None]
    model = kc.KalmanModel(F3, Q3, H3, R3, M03, P03)
    long_filter = kc.kalman_filter(model, rows)
    short = kc.kalman_filter(model, rows[:500])
    for key in ("predicted_means", "predicted_covs", "filtered_means", "filtered_covs"):
        assert long_filter[key][:500] == short[key]
    long_smooth = kc.kalman_smooth(model, rows)
    assert long_smooth["log_likelihood"] == long_filter["log_likelihood"]
    assert long_smooth["filtered_means"] == long_filter["filtered_means"]
    assert long_smooth["filtered_covs"] == long_filter["filtered_covs"]
    assert kc.kalman_smooth(model, full) == kc.kalman_smooth(model, full.tolist())
    assert kc.kalman_filter(model, [tuple(r) for r in full]) == kc.kalman_filter(model, full)
    dead = kc.KalmanModel([[0.0]], [[0.0]], [[1.0]], [[1.0]], [0.0], [[1.0]])
    with pytest.raises(ValueError, match=r"^rts_smoother failed: Computation error: RTS smoother failed: "
                                          r"predicted covariance not SPD$"):
        kc.kalman_smooth(dead, [[1.0]] * 20_000)
    with pytest.raises(ValueError, match=r"^kalman_filter failed: Validation error: y\[19999\] has wrong length"):
        kc.kalman_smooth(model, rows[:-1] + [[1.0]])


def random_walk():
    return kc.KalmanModel([[1.0]], [[1.0]], [[1.0]], [[1.0]], [0.0], [[1.0]])


def test_random_walk_closed_forms():
    model = random_walk()
    assert (model.n_state(), model.n_obs()) == (1, 1)
    f = kc.kalman_filter(model, [[1.0], [2.0]])
    assert f["log_likelihood"] == pytest.approx(-3.3425960226, abs=1e-10)
    s = kc.kalman_smooth(model, [[1.0], [2.0]])
    np.testing.assert_allclose(s["smoothed_means"], [[0.8], [1.4]], rtol=1e-14)
    np.testing.assert_allclose(s["smoothed_covs"], [[[0.4]], [[0.6]]], rtol=1e-14)
    m = kc.kalman_filter(model, [[1.0], [None]])
    assert m["log_likelihood"] == pytest.approx(-1.5155121235, abs=1e-10)
    assert m["predicted_means"][1] == m["filtered_means"][1]
    assert m["predicted_covs"][1] == m["filtered_covs"][1]


@pytest.mark.parametrize(
    "args, message",
    [
        (([[1.0, 0.0]], [[1.0]], [[1.0]], [[1.0]], [0.0], [[1.0]]),
         "Failed to build KalmanModel: Validation error: F must be square with n_state>0"),
        (([[1.0, 2.0], [1.0]], [[1.0]], [[1.0]], [[1.0]], [0.0], [[1.0]]),
         "F must be rectangular: row 1 has len 1, expected 2"),
        (([[1.0]], [[1.0]], [[1.0]], [[1.0]], [], [[1.0]]), "m0 must be non-empty"),
        (([[1.0]], [[1.0]], [[1.0]], [[1.0]], [0.0], [[float("nan")]]), "P0 must contain only finite values"),
        (([[1.0]], [[1.0]], [[1.0]], [[0.0]], [0.0], [[1.0]]),
         "Failed to build KalmanModel: Validation error: R must have strictly positive diagonal"),
        (([[1.0, 0.0], [0.0, 1.0]], [[1.0, 2.0], [2.0, 1.0]], [[1.0, 0.0]], [[1.0]], [0.0, 0.0],
          [[1.0, 0.0], [0.0, 1.0]]),
         "Failed to build KalmanModel: Validation error: Q must be symmetric positive semidefinite (min eigenvalue -"),
    ],
)
def test_constructor_refusals(args, message):
    with pytest.raises(ValueError) as err:
        kc.KalmanModel(*args)
    assert str(err.value).startswith(message)


def test_garbage_collector_state_is_kept():
    import gc

    model = random_walk()
    assert gc.isenabled()
    kc.kalman_smooth(model, [[1.0], [2.0]])
    assert gc.isenabled()
    gc.disable()
    try:
        kc.kalman_filter(model, [[1.0]])
        assert not gc.isenabled()
    finally:
        gc.enable()
    with pytest.raises(ValueError):
        kc.kalman_simulate(model, t_max=0)
    assert gc.isenabled()


# Another thread meets the interpreter while a filter result is built and the lock is given up:
# it saves the small-object arena allocator, disables the collector, and puts the allocator
# back after the call. A call must leave both as it found them or as the other thread set
# them: no allocator of its own installed (a wrapper left installed had the next call wrap
# itself and recurse until the stack overflowed) and the collector off.
OTHER_THREAD = """
import ctypes, gc, threading, time
import korvalis as k
class Arena(ctypes.Structure):
    _fields_ = [('ctx', ctypes.c_void_p), ('alloc', ctypes.c_void_p), ('free', ctypes.c_void_p)]
def arena():
    a = Arena()
    ctypes.pythonapi.PyObject_GetArenaAllocator(ctypes.byref(a))
    return a
found = (arena().ctx, arena().alloc, arena().free)
model = k.KalmanModel([[1.0]], [[0.1]], [[1.0]], [[0.5]], [0.0], [[1.0]])
ys = [[0.001 * (i % 1000)] for i in range(600000)]
state = {'in_call': False, 'during': False}
def other():
    # Waits for a call in progress, then saves the allocator and disables the collector while it
    # runs; on a loaded machine the call may end before this thread is scheduled, so the caller
    # repeats it until this thread has met one in progress.
    while not state['in_call']:
        time.sleep(0.0005)
    saved = arena()
    state['met'] = (saved.ctx, saved.alloc, saved.free)
    gc.disable()
    state['during'] = state['in_call']
    state['ready'] = True
    while state['in_call']:
        time.sleep(0.01)
    ctypes.pythonapi.PyObject_SetArenaAllocator(ctypes.byref(saved))
thread = threading.Thread(target=other)
thread.start()
for attempt in range(50):
    state['in_call'] = True
    k.{call}(model, ys)
    if state.get('ready'):
        break
state['in_call'] = False
thread.join()
k.{call}(model, ys[:20000])
print(state['during'], state['met'] == found, gc.isenabled())
"""


@pytest.mark.parametrize("call", ["kalman_filter", "kalman_smooth"])
def test_other_threads_keep_the_allocator_and_their_collector_state(call):
    from conftest import run_fresh
    assert run_fresh(OTHER_THREAD.replace("{call}", call)) == ["True", "True", "False"]


def test_numpy_rows_read_like_lists():
    ys = three_state_series(n=40, seed=8)
    model = kc.KalmanModel(F3, Q3, H3, R3, M03, P03)
    full = np.nan_to_num(ys, nan=0.25)
    expected = kc.kalman_smooth(model, full.tolist())
    assert kc.kalman_smooth(model, full) == expected
    assert kc.kalman_smooth(model, np.asfortranarray(full)) == expected
    assert kc.kalman_smooth(model, full.astype(np.float32)) == kc.kalman_smooth(model, full.astype(np.float32).tolist())
    wide = np.zeros((40, 4))
    wide[:, ::2] = full
    assert kc.kalman_filter(model, wide[:, ::2]) == kc.kalman_filter(model, full.tolist())
    em = kc.kalman_em(model, full, max_iter=3)
    assert em["loglik_trace"] == kc.kalman_em(model, full.tolist(), max_iter=3)["loglik_trace"]
    with pytest.raises(ValueError, match=r"^y\[0\] must contain only finite values or None$"):
        kc.kalman_forecast(model, ys)  # NaN is refused; None marks a missing value
    with pytest.raises(ValueError, match=r"^y\[0\] must be non-empty$"):
        kc.kalman_filter(model, np.zeros((2, 0)))
    with pytest.raises(ValueError, match=r"^kalman_filter failed: Validation error: ys must be non-empty$"):
        kc.kalman_filter(model, np.zeros((0, 2)))


def test_series_conversion_and_filter_errors():
    model = random_walk()
    with pytest.raises(ValueError, match=r"^y\[1\] must contain only finite values or None$"):
        kc.kalman_filter(model, [[1.0], [float("nan")]])
    with pytest.raises(ValueError, match=r"^y\[0\] must be non-empty$"):
        kc.kalman_smooth(model, [[]])
    with pytest.raises(ValueError, match=r"^kalman_filter failed: Validation error: ys must be non-empty$"):
        kc.kalman_filter(model, [])
    with pytest.raises(ValueError, match=r"^kalman_filter failed: Validation error: y\[1\] has wrong length"):
        kc.kalman_filter(model, [[1.0], [1.0, 2.0]])
    with pytest.raises(TypeError, match="model"):
        kc.kalman_filter("model", [[1.0]])
    with pytest.raises(TypeError, match="ys"):
        kc.kalman_filter(model, "abc")
    dead = kc.KalmanModel([[0.0]], [[0.0]], [[1.0]], [[1.0]], [0.0], [[1.0]])
    with pytest.raises(ValueError, match=r"^rts_smoother failed: Computation error: RTS smoother failed: "
                                          r"predicted covariance not SPD$"):
        kc.kalman_smooth(dead, [[1.0], [2.0], [3.0]])


def test_results_memory_cannot_hold_are_refused_before_filtering():
    # 600 states: each step keeps 2 x (600 + 600^2) floats, about 35 MB as Python lists, so
    # 10^4 steps need some 350 GB. Refused at once, before a pass of minutes.
    n = 600
    eye = np.eye(n)
    model = kc.KalmanModel((0.5 * eye).tolist(), eye.tolist(), np.ones((1, n)).tolist(), [[1.0]], [0.0] * n,
                           eye.tolist())
    ys = np.zeros((10_000, 1))
    for call in (kc.kalman_filter, kc.kalman_smooth):
        with pytest.raises(ValueError, match=r"^kalman_filter failed: Validation error: len\(ys\) = 10000 needs about "
                                             r"\d+ bytes, more than the \d+ bytes of memory available$"):
            call(model, ys)


def test_em_one_step_and_huge_max_iter():
    model = random_walk()
    one = kc.kalman_em(model, [[1.0], [2.0]], max_iter=1)
    assert list(one) == ["converged", "n_iter", "loglik_trace", "f", "h", "q", "r", "model"]
    assert one["q"][0][0] == pytest.approx(0.96, abs=1e-10)
    assert one["r"][0][0] == pytest.approx(0.7, abs=1e-10)
    np.testing.assert_allclose(one["loglik_trace"], [-3.3425960226, -3.2425193398], atol=1e-10)
    assert (one["n_iter"], one["converged"]) == (1, False)
    assert isinstance(one["model"], kc.KalmanModel)
    # A huge iteration limit must not reserve anything up front.
    fixed = kc.kalman_em(model, [[1.0], [2.0]], max_iter=2**62, estimate_q=False, estimate_r=False)
    assert (fixed["n_iter"], fixed["converged"]) == (1, True)
    assert fixed["loglik_trace"][0] == fixed["loglik_trace"][1]
    top = kc.kalman_em(model, [[1.0], [2.0]], max_iter=2**64 - 1, estimate_q=False, estimate_r=False)
    assert top["n_iter"] == 1
    with pytest.raises(OverflowError):
        kc.kalman_em(model, [[1.0], [2.0]], max_iter=-1)
    with pytest.raises(ValueError, match=r"^kalman_em failed: Validation error: max_iter must be > 0$"):
        kc.kalman_em(model, [[1.0], [2.0]], max_iter=0)
    with pytest.raises(ValueError, match=r"^kalman_em failed: Validation error: need at least 2 observations$"):
        kc.kalman_em(model, [])


@pytest.mark.parametrize("ys,kwargs,count", [
    # One observed time among missing ones: Q does not enter the likelihood, its EM update
    # returned it unchanged and the run stopped at its start, converged.
    ([[1.0]] + [[None]] * 49, dict(estimate_r=False), 1),
    ([[None]] * 20 + [[1.0]] + [[None]] * 20, dict(estimate_r=False), 1),
    ([[1.0]] + [[None]] * 49, {}, 1),
    ([[None]] * 10, dict(estimate_r=False), 0),
])
def test_em_needs_two_observed_times(ys, kwargs, count):
    model = kc.KalmanModel([[0.9]], [[0.1]], [[1.0]], [[0.5]], [0.0], [[1.0]])
    with pytest.raises(ValueError) as info:
        kc.kalman_em(model, ys, **kwargs)
    assert str(info.value) == ("kalman_em failed: Validation error: need at least 2 time points with an observation, "
                               f"got {count}")
    # All missing with R estimated keeps the R update's refusal; two observed times run.
    with pytest.raises(ValueError, match="^kalman_em failed: Validation error: cannot estimate R: all observations are"):
        kc.kalman_em(model, [[None]] * 10)
    assert kc.kalman_em(model, [[1.0], [None], [2.0]], estimate_r=False)["n_iter"] >= 1


def local_level_series(n=300, seed=11):
    rng = np.random.default_rng(seed)
    level = np.cumsum(rng.normal(0.0, math.sqrt(0.5), n))
    return level + rng.normal(0.0, math.sqrt(2.0), n)


def test_em_converges_to_the_local_level_mle():
    y = local_level_series()
    model = kc.KalmanModel([[1.0]], [[1.0]], [[1.0]], [[1.0]], [0.0], [[10.0]])
    res = kc.kalman_em(model, [[v] for v in y], max_iter=5000, tol=1e-12)
    assert res["converged"]
    assert all(b >= a - 1e-9 for a, b in zip(res["loglik_trace"], res["loglik_trace"][1:]))
    uc = UnobservedComponents(y, "llevel")
    uc.ssm.initialize_known(np.array([0.0]), np.array([[10.0]]))
    uc.ssm.loglikelihood_burn = 0
    fit = uc.fit(start_params=[1.0, 1.0], disp=False, method="lbfgs", maxiter=2000, pgtol=1e-12, factr=10.0)
    sigma2_irregular, sigma2_level = fit.params
    assert res["q"][0][0] == pytest.approx(sigma2_level, rel=1e-3)
    assert res["r"][0][0] == pytest.approx(sigma2_irregular, rel=1e-3)
    assert res["loglik_trace"][-1] == pytest.approx(fit.llf, abs=1e-6)


@pytest.mark.parametrize("c", [1e-100, 1e-6, 1e-3, 1e3, 1e6, 1e100])
def test_em_gives_the_same_fit_in_any_unit_of_the_series(c):
    """The local level model of a series in units of c, from the start in those units: Q and R
    move by c^2 and the log-likelihood by -n ln c, at statsmodels' maximum of the unit series.
    In units of 1e-6 the variances met the 1e-12 floor at once and the run stopped after one
    step as not converged; in units of 1e100 the relative stopping rule, judged on a
    log-likelihood 170 times larger, stopped with Q 1e-4 off."""
    y = local_level_series()
    model = kc.KalmanModel([[1.0]], [[c * c]], [[1.0]], [[c * c]], [0.0], [[10.0 * c * c]])
    res = kc.kalman_em(model, [[v * c] for v in y], max_iter=5000, tol=1e-12)
    assert res["converged"]
    uc = UnobservedComponents(y, "llevel")
    uc.ssm.initialize_known(np.array([0.0]), np.array([[10.0]]))
    uc.ssm.loglikelihood_burn = 0
    fit = uc.fit(start_params=[1.0, 1.0], disp=False, method="lbfgs", maxiter=2000, pgtol=1e-12, factr=10.0)
    sigma2_irregular, sigma2_level = fit.params
    # Within 5e-5 of the peer, as the unit series itself is (2e-5 on Q at this tol).
    assert res["q"][0][0] / c**2 == pytest.approx(sigma2_level, rel=5e-5)
    assert res["r"][0][0] / c**2 == pytest.approx(sigma2_irregular, rel=5e-5)
    assert res["loglik_trace"][-1] + len(y) * math.log(c) == pytest.approx(fit.llf, abs=1e-5)


def gdp_growth():
    """Quarterly growth of US real GDP in percent, 1959-2009 (statsmodels' macrodata)."""
    macro = pytest.importorskip("statsmodels.datasets.macrodata").load_pandas().data
    return np.diff(np.log(macro["realgdp"].to_numpy())) * 100.0


def known_init_mle(y, trend, m0, p0, start):
    uc = UnobservedComponents(y, "lltrend" if trend else "llevel")
    uc.ssm.initialize_known(np.array(m0), np.array(p0))
    uc.ssm.loglikelihood_burn = 0
    rough = uc.fit(start_params=start, disp=False, method="nm", maxiter=20000)
    return uc.fit(start_params=rough.params, disp=False, method="lbfgs", maxiter=2000, pgtol=1e-10, factr=10.0)


@pytest.mark.parametrize(
    "q, r, estimate_f",
    [
        (0.0, 1.0, False),
        (1e-12, 1.0, False),
        (1e-10, 1.0, False),
        (1.0, 1e-12, False),
        (1.0, 1e-300, False),
        (0.0, 1.0, True),
    ],
)
def test_em_from_a_variance_at_zero_leaves_it(q, r, estimate_f):
    """Near a variance of 0 an EM step moves it by about its square times the slope, so from
    Q = 0 (or R = 1e-12) the run stood still and said converged at its start, 4 to 60 units of
    log-likelihood below statsmodels' maximum with the slope in that variance at +1.2e4."""
    y = gdp_growth()
    f = 0.5 if estimate_f else 1.0
    model = kc.KalmanModel([[f]], [[q]], [[1.0]], [[r]], [0.0], [[10.0]])
    res = kc.kalman_em(model, [[v] for v in y], max_iter=5000, tol=1e-10, estimate_f=estimate_f)
    assert res["converged"]
    if estimate_f:
        # AR(1) plus noise: statsmodels' SARIMAX with measurement error on the same known start.
        ar = pytest.importorskip("statsmodels.tsa.statespace.sarimax").SARIMAX(
            y, order=(1, 0, 0), measurement_error=True
        )
        ar.ssm.initialize_known(np.array([0.0]), np.array([[10.0]]))
        ar.ssm.loglikelihood_burn = 0
        peer = ar.fit(start_params=[0.9, 0.1, 0.5], disp=False, method="lbfgs", maxiter=2000, pgtol=1e-10)
        by_name = dict(zip(ar.param_names, peer.params))
        phi, sigma2, meas = by_name["ar.L1"], by_name["sigma2"], by_name["var.measurement_error"]
        assert res["f"][0][0] == pytest.approx(phi, rel=1e-3)
    else:
        peer = known_init_mle(y, False, [0.0], [[10.0]], [1.0, 1.0])
        meas, sigma2 = peer.params
    assert res["q"][0][0] == pytest.approx(sigma2, rel=2e-3)
    assert res["r"][0][0] == pytest.approx(meas, rel=2e-3)
    assert max(res["loglik_trace"]) == pytest.approx(peer.llf, abs=1e-4)


@pytest.mark.parametrize("q_level, q_trend", [(0.0, 1.0), (0.0, 0.0), (1.0, 0.0)])
def test_em_of_a_trend_never_says_converged_short_of_the_maximum(q_level, q_trend):
    """The local linear trend of log GDP from a level (or both) variance at zero: EM crawls
    there and may stop, but a converged run is at statsmodels' maximum. From Q_level = 0 it
    said converged 14 units below it."""
    y = np.log(pytest.importorskip("statsmodels.datasets.macrodata").load_pandas().data["realgdp"].to_numpy()) * 100
    m0, p0 = [y[0], 0.0], [[100.0, 0.0], [0.0, 100.0]]
    model = kc.KalmanModel([[1.0, 1.0], [0.0, 1.0]], [[q_level, 0.0], [0.0, q_trend]], [[1.0, 0.0]], [[1.0]], m0, p0)
    res = kc.kalman_em(model, [[v] for v in y], max_iter=3000, tol=1e-10)
    peer = known_init_mle(y, True, m0, p0, [1.0, 1.0, 0.1])
    if res["converged"]:
        assert max(res["loglik_trace"]) == pytest.approx(peer.llf, abs=1e-3)
    else:
        assert max(res["loglik_trace"]) < peer.llf


@pytest.mark.parametrize("q, r", [(0.001, 1.0), (0.01, 1.0), (1.0, 0.01)])
def test_em_at_its_default_tolerance_stops_within_it_of_the_maximum(q, r):
    """A signal-to-noise ratio far from 1 makes EM crawl: steps of 1e-3 of a log-likelihood of
    1400 with 0.07 to 0.16 still to gain (the noise variance 60% off), which the test of the last
    step alone called converged. The remaining gain is now judged as well, against
    statsmodels' maximum of the same likelihood."""
    rng = np.random.default_rng({0.001: 1, 0.01: 2, 1.0: 3}[q])
    n = 1000
    y = np.cumsum(rng.normal(scale=math.sqrt(q), size=n)) + rng.normal(scale=math.sqrt(r), size=n)
    model = kc.KalmanModel([[1.0]], [[1.0]], [[1.0]], [[1.0]], [0.0], [[1e6]])
    res = kc.kalman_em(model, [[v] for v in y], max_iter=20000)
    assert res["converged"]
    uc = UnobservedComponents(y, "llevel")
    uc.ssm.initialize_known(np.array([0.0]), np.array([[1e6]]))
    uc.ssm.loglikelihood_burn = 0
    fit = uc.fit(start_params=[r, q], disp=False, method="lbfgs", maxiter=2000, pgtol=1e-10, factr=10.0)
    at_em = uc.loglike([res["r"][0][0], res["q"][0][0]])
    assert res["loglik_trace"][-1] == pytest.approx(at_em, abs=1e-6)
    # tol 1e-6 of the log-likelihood's size, with room for Aitken's estimate of what is left.
    assert fit.llf - at_em <= 3e-6 * abs(fit.llf), (fit.llf - at_em, fit.params)


F2 = [[0.8, 0.2], [0.0, 0.6]]
H32 = [[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]]


def partly_missing_series(n=200, seed=7):
    """Two states seen through three correlated components, a quarter of the entries missing."""
    rng = np.random.default_rng(seed)
    q, r = np.array([[0.5, 0.1], [0.1, 0.3]]), np.array([[1.0, 0.4, 0.2], [0.4, 0.8, 0.3], [0.2, 0.3, 1.2]])
    x, ys = rng.normal(size=2), []
    for _ in range(n):
        ys.append(np.array(H32) @ x + rng.multivariate_normal(np.zeros(3), r))
        x = np.array(F2) @ x + rng.multivariate_normal(np.zeros(2), q)
    ys = np.array(ys)
    ys[rng.random(ys.shape) < 0.25] = np.nan
    return ys


def test_em_climbs_to_the_maximum_with_partly_missing_rows():
    ys = partly_missing_series()
    model = kc.KalmanModel(F2, np.eye(2).tolist(), H32, np.eye(3).tolist(), [0.0, 0.0], np.eye(2).tolist())
    res = kc.kalman_em(model, as_rows(ys), max_iter=600, tol=1e-15)
    trace = np.array(res["loglik_trace"])
    # A true EM step never lowers the likelihood (rounding aside).
    assert np.diff(trace).min() > -1e-9 * abs(trace[-1])
    # The maximum over Q and R (Cholesky factors) by a direct optimisation of statsmodels'
    # log-likelihood, started from the EM's answer.
    mod = sm_mle.MLEModel(ys, k_states=2)
    mod["design"], mod["transition"], mod["selection"] = np.array(H32), np.array(F2), np.eye(2)
    mod.ssm.initialize_known(np.zeros(2), np.eye(2))
    mod.ssm.loglikelihood_burn = 0

    def nll(theta):
        lq, lr = np.zeros((2, 2)), np.zeros((3, 3))
        lq[np.tril_indices(2)], lr[np.tril_indices(3)] = theta[:3], theta[3:]
        mod["state_cov"], mod["obs_cov"] = lq @ lq.T, lr @ lr.T
        return -mod.ssm.loglike()

    start = np.concatenate([np.linalg.cholesky(np.array(res["q"]))[np.tril_indices(2)],
                            np.linalg.cholesky(np.array(res["r"]))[np.tril_indices(3)]])
    assert -nll(start) == pytest.approx(trace[-1], abs=1e-9)
    best = optimize.minimize(nll, start, method="BFGS", options=dict(gtol=1e-8))
    assert trace[-1] == pytest.approx(-best.fun, abs=1e-6)


# A series that the model can follow exactly (a constant level, a straight line through a
# local linear trend) drives every variance of Q and R to the floor min_diag, and the
# likelihood grows without end as the floor falls: no maximum exists, so the EM must not say
# it converged once its trace stands still there.
@pytest.mark.parametrize("f, h, ys", [
    ([[1.0]], [[1.0]], [[1.0]] * 10),
    ([[1.0]], [[1.0]], [[0.0]] * 30),
    ([[1.0, 1.0], [0.0, 1.0]], [[1.0, 0.0]], [[float(t)] for t in range(20)]),
], ids=["constant", "zeros", "straight-line-trend"])
def test_em_on_a_series_fitted_exactly_is_not_converged(f, h, ys):
    n = len(f)
    model = kc.KalmanModel(f, np.eye(n).tolist(), h, [[1.0]], [0.0] * n, np.eye(n).tolist())
    res = kc.kalman_em(model, ys, max_iter=500)
    assert res["converged"] is False and res["n_iter"] < 500
    assert res["r"][0][0] < 1e-11 and max(res["q"][i][i] for i in range(n)) < 1e-11


def test_em_returns_the_best_model_when_a_step_falls():
    # A diagonal floor far above the maximum of Q and R makes the first update lower the
    # likelihood: the input model is the best seen and is the one returned.
    rng = np.random.default_rng(1)
    y = np.cumsum(rng.normal(size=100)) * 0.3 + rng.normal(size=100) * 0.5
    model = kc.KalmanModel([[1.0]], [[0.1]], [[1.0]], [[0.25]], [0.0], [[1.0]])
    res = kc.kalman_em(model, [[v] for v in y], max_iter=5, min_diag=5.0)
    trace = res["loglik_trace"]
    assert trace[1] < trace[0]
    assert (res["q"], res["r"]) == ([[0.1]], [[0.25]])
    assert kc.kalman_filter(res["model"], [[v] for v in y])["log_likelihood"] == max(trace)


def test_forecast_equals_statsmodels_get_forecast():
    ys = three_state_series(n=80, seed=5)
    model = kc.KalmanModel(F3, Q3, H3, R3, M03, P03)
    ours = kc.kalman_forecast(model, as_rows(ys), steps=6, alpha=0.1)
    assert list(ours) == ["state_means", "state_covs", "obs_means", "obs_covs", "alpha", "z", "obs_lower", "obs_upper"]
    mod = sm_mle.MLEModel(ys, k_states=3)
    mod["design"], mod["obs_cov"], mod["transition"] = np.array(H3), np.array(R3), np.array(F3)
    mod["selection"], mod["state_cov"] = np.eye(3), np.array(Q3)
    mod.ssm.initialize_known(np.array(M03), np.array(P03))
    res = mod.ssm.filter()
    results = sm_mle.MLEResults(mod, np.array([]), res)
    fc = results.get_forecast(6)
    np.testing.assert_allclose(np.array(ours["obs_means"]), np.asarray(fc.predicted_mean), rtol=1e-10, atol=1e-13)
    np.testing.assert_allclose(np.array(ours["obs_covs"]), np.asarray(fc.var_pred_mean), rtol=1e-10, atol=1e-13)
    ci = np.asarray(fc.conf_int(alpha=0.1))
    np.testing.assert_allclose(np.array(ours["obs_lower"]), ci[:, :2], rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(np.array(ours["obs_upper"]), ci[:, 2:], rtol=1e-10, atol=1e-12)


def test_forecast_random_walk_and_errors():
    model = random_walk()
    plain = kc.kalman_forecast(model, [[1.0], [2.0]], steps=2)
    assert plain == kc.kalman_forecast(model, [[1.0], [2.0]], steps=2, alpha=None)
    assert list(plain) == ["state_means", "state_covs", "obs_means", "obs_covs"]
    iv = kc.kalman_forecast(model, [[1.0], [2.0]], steps=2, alpha=0.05)
    assert iv["z"] == pytest.approx(1.959964, abs=1e-6)
    np.testing.assert_allclose(iv["obs_lower"], [[-1.76035], [-2.31877]], atol=1e-5)
    np.testing.assert_allclose(iv["obs_upper"], [[4.56035], [5.11877]], atol=1e-5)
    with pytest.raises(ValueError, match=r"^kalman_forecast_intervals failed: Validation error: alpha must be in"):
        kc.kalman_forecast(model, [[1.0]], alpha=1.5)
    with pytest.raises(ValueError, match=r"^kalman_forecast_intervals failed: Computation error: invalid z for alpha$"):
        kc.kalman_forecast(model, [[1.0]], alpha=1e-16)
    with pytest.raises(ValueError, match=r"^kalman_forecast failed: Validation error: steps must be > 0$"):
        kc.kalman_forecast(model, [[1.0]], steps=0)
    with pytest.raises(ValueError, match=r"^kalman_filter failed: Validation error: ys must be non-empty$"):
        kc.kalman_forecast(model, [])
    with pytest.raises(ValueError, match=r"^kalman_forecast failed: Validation error: steps = 4611686018427387904 "
                                          r"needs about \d+ bytes, more than the \d+ bytes of memory available$"):
        kc.kalman_forecast(model, [[1.0]], steps=2**62)
    with pytest.raises(ValueError, match=r"^kalman_simulate failed: Validation error: t_max = 4611686018427387904 "):
        kc.kalman_simulate(model, t_max=2**62)
    # An explosive F (10) leaves the doubles near step 310: said, not returned as inf and NaN.
    explosive = kc.KalmanModel([[10.0]], [[1.0]], [[1.0]], [[0.5]], [0.0], [[1.0]])
    assert all(map(math.isfinite, sum(kc.kalman_simulate(explosive, t_max=300)["ys"], [])))
    with pytest.raises(ValueError, match=r"^kalman_simulate failed: Computation error: the simulated path leaves the "
                                         r"doubles at step 3\d\d \(F is explosive over t_max steps\)"):
        kc.kalman_simulate(explosive, t_max=400)


def test_simulate():
    model = kc.KalmanModel([[0.8, 0.1], [0.0, 0.5]], [[0.0, 0.0], [0.0, 0.0]], [[1.0, 0.0]], [[0.2]], [1.0, -1.0],
                           [[1.0, 0.0], [0.0, 1.0]])
    a = kc.kalman_simulate(model, t_max=30, seed=9)
    assert a == kc.kalman_simulate(model, t_max=30, seed=9)
    assert list(a) == ["xs", "ys"]
    for t in range(1, 30):  # Q = 0: x_{t+1} = F x_t exactly (plain float products, no fused multiply-add)
        x0, x1 = a["xs"][t - 1]
        assert a["xs"][t] == [0.8 * x0 + 0.1 * x1, 0.0 * x0 + 0.5 * x1]
    assert kc.kalman_simulate(model, t_max=3, init="mean")["xs"][0] == [1.0, -1.0]
    assert kc.kalman_simulate(model, t_max=1, init="Mean", x0=[2.0, 3.0])["xs"][0] == [2.0, 3.0]
    with pytest.raises(ValueError, match=r"^init must be one of \{'sample','mean'\} \(or pass x0=\.\.\.\)$"):
        kc.kalman_simulate(model, t_max=3, init="Mean")
    with pytest.raises(ValueError, match=r"^kalman_simulate failed: Validation error: t_max must be > 0$"):
        kc.kalman_simulate(model, t_max=0)
    with pytest.raises(ValueError, match=r"^x0 must contain only finite values$"):
        kc.kalman_simulate(model, t_max=1, x0=[1.0, float("inf")])
    with pytest.raises(ValueError, match=r"^kalman_simulate failed: Validation error: x0 has wrong length: "
                                          r"expected 2, got 3$"):
        kc.kalman_simulate(model, t_max=1, x0=[1.0, 2.0, 3.0])
