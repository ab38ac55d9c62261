"""The optional inputs of nlme_foce and nlme_saem (random-effect transforms, time-varying
covariates), their readers and the one-option rule, and bootstrap_nlme.

Oracles: closed forms (the logistic map, the one-compartment concentrations written out in
numpy), numpy-simulated studies with known parameters, the plain fits of the same model (an
identity transform or an empty covariate list must give the very same numbers), and the
percentile-interval formula (numpy) for the bootstrap's replicate bookkeeping."""

import math
import warnings

import numpy as np
import pytest

import korvalis._core as core

SIZES = {"1cpt_iv": 2, "1cpt_oral": 3, "2cpt_iv": 4, "2cpt_oral": 5, "3cpt_iv": 6, "3cpt_oral": 7}
LOGIT01 = {"type": "logit_normal", "lower": 0.0, "upper": 1.0}
# Well-formed inputs of the other options for the two-subject data of tiny(): the option rules
# are tested after their readers have accepted them.
IOV = {"param_indices": [0], "occasion_start_times": [[0.0], [0.0]], "omega_iov_init": [0.1]}
REGIMENS = [{"events": [{"time": 0.0, "amount": 100.0}]}] * 2


def tiny(model="1cpt_oral", **over):
    n = SIZES[model]
    theta = {"1cpt_iv": [1.0, 10.0], "1cpt_oral": [1.0, 10.0, 1.0]}.get(model, [1.0, 10.0, 1.0, 20.0, 1.0, 30.0, 1.0][:n])
    kw = dict(model=model, doses=[100.0], theta_init=theta, omega_init=[0.3] * n)
    kw.update(over)
    return ([0.5, 1.0, 2.0, 0.5, 1.0, 2.0], [8.0, 6.0, 4.0, 9.0, 7.0, 5.0], [0, 0, 0, 1, 1, 1], 2), kw


def foce(**over):
    args, kw = tiny(**over)
    kw.setdefault("max_outer_iter", 1)
    return core.nlme_foce(*args, **kw)


def saem(**over):
    args, kw = tiny(**over)
    kw.setdefault("n_burn", 3)
    kw.setdefault("n_iter", 2)
    return core.nlme_saem(*args, **kw)


def tv(**over):
    c = {"param_idx": 0, "reference": 70.0, "relationship": "power",
         "trajectories": [[(0.0, 70.0), (1.0, 75.0)], [{"time": 0.0, "value": 60.0}]]}
    c.update(over)
    return c


# ---------------------------------------------------------------- readers and option rules

TV_ERRORS = [
    ([[1, 2]], ValueError, "each time-varying covariate must be a dict"),
    ([{"reference": 1.0}], ValueError, "time-varying covariate missing 'param_idx'"),
    ([{"param_idx": 0}], ValueError, "time-varying covariate missing 'reference'"),
    ([{"param_idx": 0, "reference": 1.0}], ValueError, "time-varying covariate missing 'relationship'"),
    ([tv(relationship="Affine")], ValueError, "Unknown time-varying covariate relationship 'affine'. Use 'power', "
                                              "'exponential', 'proportional', or 'categorical'."),
    ([tv(interpolation="Spline")], ValueError, "Unknown interpolation 'spline'. Use 'locf' or 'linear'."),
    ([tv(interpolation=None)], TypeError, "interpolation"),
    ([{"param_idx": 0, "reference": 1.0, "relationship": "power"}], ValueError,
     "time-varying covariate missing 'trajectories'"),
    ([tv(trajectories=((0.0, 1.0),))], ValueError, "'trajectories' must be a list of per-subject trajectories"),
    ([tv(trajectories=[[(0.0, 1.0)]])], ValueError, "time-varying trajectories length (1) != n_subjects (2)"),
    ([tv(trajectories=[[(0.0, 1.0)], "x"])], ValueError,
     "each subject trajectory must be a list of (time, value) pairs or dict points"),
    ([tv(trajectories=[[(0.0, 1.0)], [[0.0, 1.0]]])], ValueError,
     "trajectory point must be (time, value) tuple or {'time':..., 'value':...}"),
    ([tv(trajectories=[[(0.0, 1.0)], [(0.0, "a")]])], ValueError, "trajectory point must be (time, value) tuple"),
    ([tv(trajectories=[[(0.0, 1.0)], [(0.0, 1.0, 2.0)]])], ValueError, "trajectory point must be (time, value)"),
    ([tv(trajectories=[[(0.0, 1.0)], [{"value": 1.0}]])], ValueError, "trajectory point missing 'time'"),
    ([tv(trajectories=[[(0.0, 1.0)], [{"time": 1.0}]])], ValueError, "trajectory point missing 'value'"),
    ([tv(trajectories=[[(0.0, 1.0)], [{"time": "x", "value": 1.0}]])], TypeError, "time"),
    ([tv(param_idx=-1)], TypeError, "param_idx"),
    ([tv(reference="70")], TypeError, "reference"),
    # The estimator's own checks, after the reader.
    ([tv(param_idx=3)], ValueError,
     "Validation error: time-varying covariate[0] param_idx 3 out of range for model with 3 parameters"),
    ([tv(trajectories=[[(0.0, 1.0)], [(math.nan, 70.0)]])], ValueError,
     "Validation error: time-varying covariate[0] subject 1 point 0 must be finite"),
    ([tv(trajectories=[[(0.0, 1.0), (24.0, 2.0), (12.0, 3.0)], [(0.0, 1.0)]])], ValueError,
     "Validation error: time-varying covariate[0] subject 0 trajectory must be sorted by time"),
    ([tv(trajectories=[[(0.0, 1.0)], []])], ValueError,
     "Validation error: time-varying covariate[0] subject 1 trajectory must not be empty"),
    ([tv(reference=math.inf)], ValueError, "Validation error: time-varying covariate[0] reference must be finite"),
    ([tv(), tv(relationship="Categorical")], ValueError,
     "Not implemented: time-varying covariate[1] (param_idx 0): the categorical relationship has no formula; "
     "only power covariates are applied"),
    ("power", TypeError, "time_varying_covariates"),
    ((tv(),), TypeError, "time_varying_covariates"),
]

TRANSFORM_ERRORS = [
    (["lognormal"] * 2, ValueError, "random_effect_transforms length (2) must equal model dimension (3)"),
    (["lognormal", "logit_normal", "lognormal"], ValueError,
     "Unknown transform 'logit_normal'. Use 'lognormal' or a dict with type='logit_normal'."),
    (["lognormal", "Gamma", "lognormal"], ValueError, "Unknown transform 'gamma'."),
    (["lognormal", 1.0, "lognormal"], ValueError,
     "each random effect transform must be a string or dict {'type', ...}"),
    (["lognormal", {"lower": 0.0}, "lognormal"], ValueError, "transform dict missing 'type'"),
    (["lognormal", {"type": "Beta"}, "lognormal"], ValueError,
     "Unknown transform type 'beta'. Use 'lognormal' or 'logit_normal'."),
    (["lognormal", {"type": "logit-normal", "upper": 2.0}, "lognormal"], ValueError,
     "logit_normal transform missing 'lower'"),
    (["lognormal", {"type": "LogitNormal", "lower": 0.0}, "lognormal"], ValueError,
     "logit_normal transform missing 'upper'"),
    (["lognormal", {"type": 3}, "lognormal"], TypeError, "type"),
    (["lognormal", {"type": "logit_normal", "lower": None, "upper": 1.0}, "lognormal"], TypeError, "lower"),
    # The estimator's checks of the parsed transforms.
    (["lognormal", {"type": "logit_normal", "lower": 1.0, "upper": 1.0}, "lognormal"], ValueError,
     "Validation error: LogitNormal requires finite bounds with lower < upper"),
    ([{"type": "logit_normal", "lower": 0.0, "upper": 0.5}, "LOG_NORMAL", "log-normal"], ValueError,
     "Validation error: theta_pop=1 must satisfy lower < theta_pop < upper for LogitNormal"),
    ("lognormal", TypeError, "random_effect_transforms"),
]


@pytest.mark.parametrize("value, exc, text", TV_ERRORS)
@pytest.mark.parametrize("fit", [foce, saem])
def test_time_varying_reader_errors(fit, value, exc, text):
    with pytest.raises(exc) as info:
        fit(time_varying_covariates=value)
    assert text in str(info.value)


@pytest.mark.parametrize("value, exc, text", TRANSFORM_ERRORS)
@pytest.mark.parametrize("fit", [foce, saem])
def test_transform_reader_errors(fit, value, exc, text):
    with pytest.raises(exc) as info:
        fit(random_effect_transforms=value)
    assert text in str(info.value)


FOCE_ONLY_ONE = "Use only one of: time_varying_covariates, iov, random_effect_transforms, regimens."
SAEM_ONLY_ONE = "Use only one of: covariates, time_varying_covariates, iov, random_effect_transforms, regimens."
FOCE_TV_MODEL = ("time_varying_covariates/iov are currently supported only for model='1cpt_oral' with "
                 "method='foce' or 'focei'.")
SAEM_TV_MODEL = "time_varying_covariates and iov are currently supported only for model='1cpt_oral' in nlme_saem."


@pytest.mark.parametrize("over, text", [
    (dict(time_varying_covariates=[tv()], iov=IOV),
     "Use either time_varying_covariates or iov in one nlme_foce call (combined mode is not yet exposed)."),
    (dict(random_effect_transforms=["lognormal"] * 3, regimens=REGIMENS), FOCE_ONLY_ONE),
    (dict(random_effect_transforms=["lognormal"] * 3, time_varying_covariates=[]), FOCE_ONLY_ONE),
    (dict(time_varying_covariates=[], method="its"), FOCE_TV_MODEL),  # an empty list counts as given
    (dict(time_varying_covariates=[tv()], model="2cpt_oral", theta_init=[1.0, 10.0, 1.0, 20.0, 1.0],
          omega_init=[0.3] * 5), FOCE_TV_MODEL),
    (dict(iov=IOV, method="sa"), FOCE_TV_MODEL),
    (dict(random_effect_transforms=["lognormal"] * 3, method="imp"),
     "random_effect_transforms are currently supported only with method='foce' or 'focei'."),
    (dict(regimens=REGIMENS, method="FO"), "regimens are supported for all models with method='foce' or 'focei'."),
    (dict(random_effect_transforms=["lognormal"] * 3, method="sa"),
     "random_effect_transforms are currently supported only with method='foce' or 'focei'."),
])
def test_foce_option_rules(over, text):
    with pytest.raises(ValueError) as info:
        foce(**over)
    assert str(info.value) == text


@pytest.mark.parametrize("over, exc, text", [
    (dict(covariates=[{"param_idx": 0, "values": [1.0, 2.0], "reference": 1.0, "relationship": "power"}],
          random_effect_transforms=["lognormal"] * 3), ValueError, SAEM_ONLY_ONE),
    (dict(time_varying_covariates=[tv()], iov=IOV), ValueError, SAEM_ONLY_ONE),
    (dict(iov=IOV, model="2cpt_oral", theta_init=[1.0] * 5, omega_init=[0.3] * 5), ValueError, SAEM_TV_MODEL),
    (dict(time_varying_covariates=[tv()], model="1cpt_iv", theta_init=[1.0, 10.0], omega_init=[0.3] * 2),
     ValueError, SAEM_TV_MODEL),
    (dict(theta_init=[1.0], iov={"broken": True}), ValueError, "model '1cpt_oral' requires 3 theta parameters, got 1"),
    (dict(iov=[1]), TypeError, "iov"),
    (dict(regimens={}), TypeError, "regimens"),
])
def test_saem_option_rules(over, exc, text):
    with pytest.raises(exc) as info:
        saem(**over)
    assert text in str(info.value)


def test_occasion_and_time_varying_roads_start_from_the_omega_matrix_given():
    """The occasion and time-varying roads took only the standard deviations of a given
    omega_matrix, so they started from a diagonal Omega: with a neutral time-varying covariate
    the fit was another than the plain one from the same matrix. Both roads start from the
    matrix now (the occasion effects independent of the subject effects)."""
    given = [[0.09, 0.03, -0.02], [0.03, 0.04, 0.01], [-0.02, 0.01, 0.16]]
    neutral = [tv(reference=0.0, trajectories=[[(0.0, 1.0)], [(0.0, 1.0)]])]
    iov = dict(IOV, omega_iov_init=[1e-6])
    for fit, kw in ((foce, dict(max_outer_iter=3)), (saem, dict(n_burn=5, n_iter=3))):
        plain = fit(omega_matrix=given, **kw)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            assert fit(omega_matrix=given, time_varying_covariates=neutral, **kw) == plain
            r = fit(omega_matrix=given, iov=iov, **kw)
        # One occasion of a negligible effect: the first steps are the plain fit's (from the
        # diagonal start the subject block ends 0.05-0.08 away).
        m = np.array(r["omega_matrix"])
        assert m.shape == (4, 4)
        assert np.abs(m[:3, :3] - np.array(plain["omega_matrix"])).max() < 0.025


def test_saem_covariate_road_starts_from_the_omega_matrix_given():
    """SAEM with covariates took omega_init's standard deviations and never read omega_matrix:
    with a neutral covariate (at its reference in every subject) the fit from a correlated
    matrix was the one from the diagonal of omega_init (Omega's first entry 0.165 against the
    plain road's 0.093, OFV 16.93 against 11.93). It starts from the matrix now."""
    given = [[0.09, 0.03, -0.02], [0.03, 0.04, 0.01], [-0.02, 0.01, 0.16]]
    neutral = {"param_idx": 0, "values": [70.0, 70.0], "reference": 70.0, "relationship": "power"}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        plain = saem(omega_matrix=given, n_burn=5, n_iter=3)
        assert saem(omega_matrix=given, covariates=[neutral], n_burn=5, n_iter=3) == plain


def test_empty_lists_count_as_absent_in_saem():
    plain = saem(model="2cpt_iv", theta_init=[1.0, 10.0, 1.0, 20.0], omega_init=[0.3] * 4)
    # Empty covariate and time-varying lists are absent, with any model, and pass the one-option rule.
    assert saem(model="2cpt_iv", theta_init=[1.0, 10.0, 1.0, 20.0], omega_init=[0.3] * 4, covariates=[],
                time_varying_covariates=[]) == plain
    assert saem(model="2cpt_iv", theta_init=[1.0, 10.0, 1.0, 20.0], omega_init=[0.3] * 4, covariates=[],
                random_effect_transforms=["lognormal"] * 4) == plain


def test_entry_point_checks_through_the_options():
    # Omega of the wrong size for transforms: one message for FOCE (other kinds), the kind's for SAEM.
    m3 = np.diag([0.09] * 3).tolist()
    two = dict(model="2cpt_iv", theta_init=[1.0, 10.0, 1.0, 20.0], random_effect_transforms=["lognormal"] * 4,
               omega_matrix=m3)
    with pytest.raises(ValueError, match=r"^Validation error: 2-cpt IV transforms require theta/omega/transforms "
                                         "length 4$"):
        foce(**two)
    with pytest.raises(ValueError, match="^Validation error: omega must be 4×4$"):
        saem(**two)
    with pytest.raises(ValueError, match="^Validation error: omega must be 3×3$"):
        foce(random_effect_transforms=["lognormal"] * 3, omega_matrix=np.diag([0.09] * 2).tolist())
    # The FOCE transform and time-varying fits check the error model and the lengths first.
    for over in (dict(random_effect_transforms=["lognormal"] * 3), dict(time_varying_covariates=[tv()]),
                 dict(model="3cpt_iv", theta_init=[1.0] * 6, omega_init=[0.3] * 6,
                      random_effect_transforms=["lognormal"] * 6)):
        with pytest.raises(ValueError, match="^Validation error: sigma must be finite and > 0"):
            foce(error_model="additive", sigma=-1.0, **over)
        args, kw = tiny(**over)
        with pytest.raises(ValueError, match="^Validation error: times/y/subject_idx length mismatch$"):
            core.nlme_foce(args[0][:-1], *args[1:], **kw)
        with pytest.raises(ValueError, match=r"^Validation error: subject_idx\[5\] = 7 is not below n_subjects 2$"):
            core.nlme_foce(args[0], args[1], [0, 0, 0, 1, 1, 7], 2, max_outer_iter=10**6, **kw)
    with pytest.raises(ValueError, match="^Validation error: doses length 3 != n_subjects 2$"):
        foce(doses=[1.0, 2.0, 3.0], time_varying_covariates=[tv()])
    with pytest.raises(ValueError, match=r"^Validation error: doses.len\(\)=3 != n_subjects=2$"):
        saem(doses=[1.0, 2.0, 3.0], time_varying_covariates=[tv()])
    with pytest.raises(ValueError, match="^Validation error: F must be finite and > 0, got 0$"):
        saem(bioavailability=0.0, random_effect_transforms=["lognormal"] * 3)


# ---------------------------------------------------------------- identities with the plain fits


@pytest.fixture(scope="module")
def study_2cpt():
    """A small two-compartment IV study simulated in numpy (biexponential closed form)."""
    rng = np.random.default_rng(5)
    theta = np.array([5.0, 20.0, 8.0, 60.0])
    times = np.array([0.25, 0.5, 1.0, 2.0, 4.0, 8.0, 12.0, 24.0])
    t, y, idx = [], [], []
    for i in range(10):
        cl, v1, q, v2 = theta * np.exp(rng.normal(0.0, 0.2, 4))
        k10, k12, k21 = cl / v1, q / v1, q / v2
        s = k10 + k12 + k21
        r = math.sqrt(s * s - 4 * k10 * k21)
        a, b = (s + r) / 2, (s - r) / 2
        c = 500.0 / v1 * ((a - k21) / (a - b) * np.exp(-a * times) + (k21 - b) / (a - b) * np.exp(-b * times))
        y += (c * (1 + 0.1 * rng.normal(size=times.size))).tolist()
        t += times.tolist()
        idx += [i] * times.size
    return t, y, idx, 10


@pytest.mark.parametrize("method", ["focei", "saem"])
def test_all_lognormal_transforms_equal_the_plain_fit(study_2cpt, method):
    kw = dict(model="2cpt_iv", doses=[500.0], theta_init=[4.0, 25.0, 10.0, 50.0], omega_init=[0.3] * 4)
    if method == "saem":
        fit = lambda **o: core.nlme_saem(*study_2cpt, **kw, n_burn=30, n_iter=20, seed=4, **o)  # noqa: E731
    else:
        fit = lambda **o: core.nlme_foce(*study_2cpt, **kw, max_outer_iter=15, **o)  # noqa: E731
    plain = fit()
    assert fit(random_effect_transforms=["lognormal", "LogNormal", {"type": "log_normal"}, "log-normal"]) == plain


def test_one_cpt_oral_lognormal_identity_saem_and_empty_time_varying():
    args, kw = tiny(n_burn=20, n_iter=10, seed=9)
    plain = core.nlme_saem(*args, **kw)
    assert core.nlme_saem(*args, **kw, random_effect_transforms=["lognormal"] * 3) == plain
    # A time-varying list whose effects are all neutral (reference 0 disables) runs the same fit.
    neutral = [tv(reference=0.0, trajectories=[[(0.0, 1.0)], [(0.0, 1.0)]])]
    assert core.nlme_saem(*args, **kw, time_varying_covariates=neutral) == plain


# ---------------------------------------------------------------- simulated recoveries


def simulate_1cpt_iv_logit(cl_pop, seed, n=40):
    """CL logit-normal in (0, 1), V log-normal, proportional error 10 %."""
    rng = np.random.default_rng(seed)
    times = np.array([0.5, 1.0, 2.0, 4.0, 8.0, 12.0, 24.0, 36.0])
    t, y, idx = [], [], []
    logit = math.log(cl_pop / (1 - cl_pop))
    for i in range(n):
        cl = 1.0 / (1.0 + math.exp(-(logit + rng.normal(0.0, 0.5))))
        v = 10.0 * math.exp(rng.normal(0.0, 0.2))
        c = 100.0 / v * np.exp(-cl / v * times)
        y += (c * (1 + 0.1 * rng.normal(size=times.size))).tolist()
        t += times.tolist()
        idx += [i] * times.size
    return (t, y, idx, n)


@pytest.mark.parametrize("cl_pop", [0.5, 0.9])
@pytest.mark.parametrize("method", ["focei", "saem"])
def test_logit_normal_parameter_is_recovered_inside_its_bounds(method, cl_pop):
    data = simulate_1cpt_iv_logit(cl_pop, seed=11)
    kw = dict(model="1cpt_iv", doses=[100.0], error_model="proportional", sigma=0.1, theta_init=[0.5, 8.0],
              omega_init=[0.4, 0.3], random_effect_transforms=[LOGIT01, "lognormal"])
    if method == "saem":
        r = core.nlme_saem(*data, **kw, n_burn=150, n_iter=100, n_chains=3, seed=3)
    else:
        r = core.nlme_foce(*data, **kw)
    assert 0.0 < r["theta"][0] < 1.0
    assert r["theta"][0] == pytest.approx(cl_pop, rel=0.10)
    assert r["theta"][1] == pytest.approx(10.0, rel=0.10)
    assert r["omega"][0] == pytest.approx(0.5, rel=0.35)


def simulate_time_varying(seed, n=30):
    """One-compartment oral study whose weight steps at t = 12 (LOCF); CL = 4 (w/70)^0.75 at
    every observation time, evaluated with the parameters that hold at that time."""
    rng = np.random.default_rng(seed)
    times = np.array([0.5, 1.0, 2.0, 4.0, 6.0, 8.0, 12.0, 16.0, 24.0])
    t, y, idx, traj = [], [], [], []
    for i in range(n):
        w0 = rng.uniform(50.0, 100.0)
        w1 = w0 * rng.uniform(0.6, 1.4)
        traj.append([(0.0, w0), (12.0, w1)])
        w = np.where(times >= 12.0, w1, w0)  # at and after the last point: its value
        cl = 4.0 * (w / 70.0) ** 0.75 * math.exp(rng.normal(0.0, 0.2))
        v = 30.0 * math.exp(rng.normal(0.0, 0.15))
        ka = 1.2 * math.exp(rng.normal(0.0, 0.2))
        ke = cl / v
        c = 200.0 * ka / (v * (ka - ke)) * (np.exp(-ke * times) - np.exp(-ka * times))
        y += (c * (1 + 0.1 * rng.normal(size=times.size))).tolist()
        t += times.tolist()
        idx += [i] * times.size
    cov = [{"param_idx": 0, "reference": 70.0, "relationship": "Power", "exponent": 0.75, "trajectories": traj}]
    return (t, y, idx, n), cov


@pytest.mark.parametrize("method", ["focei", "saem"])
def test_time_varying_weight_study_is_recovered(method):
    data, cov = simulate_time_varying(8)
    kw = dict(doses=[200.0], sigma=0.1, theta_init=[3.0, 25.0, 1.0], omega_init=[0.3] * 3,
              time_varying_covariates=cov)
    if method == "saem":
        r = core.nlme_saem(*data, **kw, n_burn=150, n_iter=100, seed=5)
    else:
        r = core.nlme_foce(*data, **kw)
    np.testing.assert_allclose(r["theta"], [4.0, 30.0, 1.2], rtol=0.10)


# ---------------------------------------------------------------- bootstrap_nlme


def simulate_1cpt_oral(seed, n=24):
    rng = np.random.default_rng(seed)
    times = np.array([0.5, 1.0, 2.0, 4.0, 6.0, 8.0, 12.0, 24.0])
    t, y, idx = [], [], []
    for i in range(n):
        cl, v, ka = np.array([4.0, 30.0, 1.2]) * np.exp(rng.normal(0.0, [0.25, 0.2, 0.25]))
        ke = cl / v
        c = 200.0 * ka / (v * (ka - ke)) * (np.exp(-ke * times) - np.exp(-ka * times))
        y += (c * (1 + 0.1 * rng.normal(size=times.size))).tolist()
        t += times.tolist()
        idx += [i] * times.size
    return t, y, idx, n


@pytest.fixture(scope="module")
def oral_study():
    data = simulate_1cpt_oral(21)
    fit = core.nlme_saem(*data, doses=[200.0], sigma=0.1, theta_init=[3.0, 25.0, 1.0], omega_init=[0.3] * 3,
                         n_burn=150, n_iter=100, seed=2)
    return data, fit


def boot(data, **over):
    kw = dict(doses=[200.0], sigma=0.1, theta=[4.0, 30.0, 1.2], omega=[0.25, 0.2, 0.25], n_bootstrap=3, n_burn=30,
              n_iter=10)
    kw.update(over)
    return core.bootstrap_nlme(*data, **kw)


def test_bootstrap_intervals_contain_the_truth(oral_study):
    data, fit = oral_study
    r = boot(data, theta=fit["theta"], omega=fit["omega"], n_bootstrap=40, n_burn=100, n_iter=50)
    assert list(r) == ["theta_ci", "omega_ci", "theta_se", "omega_se", "n_successful"]
    assert r["n_successful"] == 40
    for (lo, hi), truth in zip(r["theta_ci"], [4.0, 30.0, 1.2]):
        assert lo < truth < hi
    # SAEM's random-effect SDs are biased low in a study of 24 subjects (Ka's is 0.11 here against
    # 0.25), so their intervals are checked against the full-data estimate they resample.
    for (lo, hi), estimate in zip(r["omega_ci"], fit["omega"]):
        assert lo < estimate < hi
    for (lo, hi), se in zip(r["theta_ci"] + r["omega_ci"], r["theta_se"] + r["omega_se"]):
        assert 0.0 < se < hi - lo  # a 95 % interval spans about four standard errors


def test_bootstrap_is_reproducible_and_replicates_are_stable(oral_study):
    data, _ = oral_study
    a = boot(data, seed=7)
    assert a == boot(data, seed=7)
    assert boot(data, seed=8)["theta_se"] != a["theta_se"]
    # Replicate b is refitted from seed + 1 + b whatever n_bootstrap is: with a level near 1 the
    # percentile interval of two replicates is their (min, max) and its standard error
    # |v0 - v1| / sqrt(2); adding a third replicate keeps both values, so the three-replicate
    # interval and standard error follow from the first two and one more value.
    level = 1.0 - 1e-15
    two = boot(data, seed=7, n_bootstrap=2, conf_level=level)
    three = boot(data, seed=7, n_bootstrap=3, conf_level=level)
    for key_ci, key_se in (("theta_ci", "theta_se"), ("omega_ci", "omega_se")):
        for (lo2, hi2), se2, (lo3, hi3), se3 in zip(two[key_ci], two[key_se], three[key_ci], three[key_se]):
            assert se2 == pytest.approx((hi2 - lo2) / math.sqrt(2), rel=1e-9)
            eps = 1e-12 * hi2
            assert lo3 <= lo2 + eps and hi3 >= hi2 - eps
            if lo3 < lo2 - eps or hi3 > hi2 + eps:
                # The third value is the new end: the standard error must follow from it.
                x = lo3 if lo3 < lo2 - eps else hi3
                assert np.std([lo2, hi2, x], ddof=1) == pytest.approx(se3, rel=1e-9)
            else:
                # Between the two: with h = (hi2 - lo2) / 2 and x = mid + d, se3^2 = h^2 + d^2 / 3
                # with |d| <= h.
                h = (hi2 - lo2) / 2
                assert h * h * (1 - 1e-9) <= se3 * se3 <= h * h * (4 / 3) * (1 + 1e-9)


def test_bootstrap_bca_centres_on_the_given_values(oral_study):
    data, fit = oral_study
    pct = boot(data, theta=fit["theta"], omega=fit["omega"], n_bootstrap=8, conf_level=0.8)
    bca = boot(data, theta=fit["theta"], omega=fit["omega"], n_bootstrap=8, conf_level=0.8, ci_method="BCa")
    assert bca["theta_se"] == pct["theta_se"] and bca["n_successful"] == pct["n_successful"]
    # The centre is the given theta, not a refit of the full data: a centre below every
    # replicate gives z0 = Phi^-1(1e-12) and both levels near 0, so the interval collapses onto
    # the smallest replicate (theta is also every refit's start, so the replicates differ).
    low = [v * 0.7 for v in fit["theta"]]
    shifted = boot(data, theta=low, omega=fit["omega"], n_bootstrap=8, conf_level=0.8, ci_method="bca", n_burn=150,
                   n_iter=50)
    for (lo_s, hi_s), centre in zip(shifted["theta_ci"], low):
        assert centre < lo_s == pytest.approx(hi_s, rel=1e-9)


@pytest.mark.parametrize("over, exc, text", [
    (dict(model="1cpt_iv"), ValueError,
     "Unknown model '1cpt_iv'. Supported: '1cpt_oral', '2cpt_iv', '2cpt_oral', '3cpt_iv', '3cpt_oral'."),
    (dict(model="1CPT_ORAL"), ValueError, "Unknown model '1CPT_ORAL'."),
    (dict(theta=[4.0, 30.0]), ValueError, "model '1cpt_oral' requires 3 theta parameters, got 2"),
    (dict(ci_method="Student"), ValueError, "Unknown ci_method 'student'. Use 'percentile' or 'bca'."),
    (dict(n_bootstrap=1), ValueError, "Validation error: n_bootstrap must be >= 2"),
    (dict(conf_level=1.0), ValueError, "Validation error: conf_level must be in (0, 1)"),
    (dict(conf_level=math.nan), ValueError, "Validation error: conf_level must be in (0, 1)"),
    (dict(omega=[0.25, 0.0, 0.25]), ValueError, "Validation error: omega SD[1] must be > 0, got 0"),
    (dict(n_iter=0), ValueError, "Computation error: only 0 bootstrap replications converged (need >= 2)"),
    (dict(doses=[200.0] * 23), ValueError, "Validation error: doses.len()=23 != n_subjects=24"),
    (dict(bioavailability=0.0), ValueError, "Validation error: F must be finite and > 0, got 0"),
    (dict(covariates=[{"param_idx": 3, "values": [70.0] * 24, "reference": 70.0, "relationship": "power"}]),
     ValueError, "Validation error: covariate[0].param_idx=3 >= n_params=3"),
    (dict(covariates=[{"param_idx": 0, "values": [70.0] * 24, "reference": 70.0, "relationship": "categorical"}]),
     ValueError, "Not implemented: covariate[0] (param_idx 0): the categorical relationship has no formula"),
    (dict(covariates=[{"param_idx": 0, "values": [70.0] * 23, "reference": 70.0, "relationship": "power"}]),
     ValueError, "covariate values length (23) != n_subjects (24)"),
    (dict(covariates=({"param_idx": 0},)), TypeError, "covariates"),
    (dict(n_bootstrap=-1), TypeError, "n_bootstrap"),
    (dict(seed=-1), TypeError, "seed"),
    (dict(theta="4,30,1"), TypeError, "theta"),
    (dict(ci_method=None), TypeError, "ci_method"),
])
def test_bootstrap_refusals(oral_study, over, exc, text):
    data, _ = oral_study
    with pytest.raises(exc) as info:
        boot(data, **over)
    assert text in str(info.value)


def test_bootstrap_of_one_observed_subject_is_refused(oral_study):
    """Every replicate is that subject's data again: the intervals were the spread of the SAEM
    refits' own noise (theta[0] in [1.01, 1.33] for one subject of four observations)."""
    (t, y, idx, n), _ = oral_study
    rows = [i for i, s in enumerate(idx) if s == 0]
    one = ([t[i] for i in rows], [y[i] for i in rows], [0] * len(rows))
    for data in (one + (1,), one + (5,)):  # four subjects without observations add nothing
        with pytest.raises(ValueError) as info:
            boot(data)
        assert str(info.value) == "Validation error: the subject bootstrap needs observations of at least 2 subjects, got 1"


@pytest.mark.parametrize("change, text", [
    ("short_y", "Validation error: times/y/subject_idx length mismatch"),
    ("bad_subject", "Validation error: subject_idx[3] = 24 is not below n_subjects 24"),
    ("huge_subject", "is not below n_subjects 24"),
])
def test_bootstrap_bad_data_refused_before_any_fit(oral_study, change, text):
    (t, y, idx, n), _ = oral_study
    idx = list(idx)
    if change == "short_y":
        y = y[:-1]
    else:
        idx[3] = 24 if change == "bad_subject" else 2**63
    with pytest.raises(ValueError) as info:
        boot((t, y, idx, n), n_bootstrap=10**6, n_burn=10**6)  # returns at once: no refit ran
    assert text in str(info.value)


def test_signatures_and_docstrings():
    doc = core.bootstrap_nlme.__doc__.splitlines()
    assert doc[0] == ('bootstrap_nlme(times, y, subject_idx, n_subjects, *, model="1cpt_oral", doses, '
                      'bioavailability=1.0, error_model="proportional", sigma=0.1, sigma_add=None, theta, omega, '
                      'covariates=None, n_bootstrap=200, conf_level=0.95, ci_method="percentile", n_burn=200, '
                      'n_iter=100, n_chains=None, seed=42, tol=1e-4)')
    assert "Nonparametric bootstrap for SAEM: resample subjects, refit, collect CIs/SEs." in doc
    assert core.nlme_foce.__doc__.splitlines()[0].endswith(
        "imp_e_only=False, time_varying_covariates=None, iov=None, random_effect_transforms=None, regimens=None)")
    assert ("covariates=None, time_varying_covariates=None, iov=None, random_effect_transforms=None, regimens=None, "
            "n_burn=200") in core.nlme_saem.__doc__.splitlines()[0]


def test_readers_survive_lists_changed_while_read():
    """A value whose float conversion empties the list being read: the walk stops at the list's
    current end and the entry point's count check reports the short list; nothing crashes."""
    class Shrinking:
        def __init__(self, victim):
            self.victim = victim

        def __float__(self):
            self.victim.clear()
            return 0.5

    transforms = [None, "lognormal", "lognormal"]
    transforms[0] = {"type": "logit_normal", "lower": Shrinking(transforms), "upper": 2.0}
    with pytest.raises(ValueError, match="^Validation error: transforms must have 3 elements$"):
        foce(random_effect_transforms=transforms)
    points = [(0.0, 70.0), None, (5.0, 71.0)]
    points[1] = {"time": 1.0, "value": Shrinking(points)}
    r = saem(time_varying_covariates=[tv(trajectories=[points, [(0.0, 60.0)]])])
    assert len(r["theta"]) == 3
