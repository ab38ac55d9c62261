"""measurement_combine_json: the closed form against numpy BLUE and scipy, the solver
choice, argument handling, and the record rules of the result document."""

import json
import math
import struct
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from scipy import optimize, stats

import korvalis._core as core

SCHEMA = "korvalis_measurement_combination_v0"


def make_spec(values, stat, systematics=()):
    return {
        "schema_version": SCHEMA,
        "poi": "mu",
        "measurements": [{"name": f"m{i}", "value": float(v)} for i, v in enumerate(values)],
        "stat_covariance": np.asarray(stat, dtype=float).tolist(),
        "systematics": list(systematics),
    }


def combine(spec, **kw):
    return json.loads(core.measurement_combine_json(json.dumps(spec), **kw))


def blue(values, cov, level):
    y = np.asarray(values, float)
    vinv = np.linalg.inv(cov)
    one = np.ones(len(y))
    info = one @ vinv @ one
    mu = (one @ vinv @ y) / info
    sigma = 1.0 / math.sqrt(info)
    r = y - mu
    chi2 = float(r @ vinv @ r)
    z = stats.norm.ppf(0.5 + level / 2.0)
    return mu, sigma, mu - z * sigma, mu + z * sigma, chi2


CLOSED_FORM_CASES = [
    # two uncorrelated measurements
    ([10.0, 12.0], np.diag([1.0, 4.0]), []),
    # top-mass-like: three measurements, correlated statistics, two fixed systematics
    (
        [172.5, 173.4, 171.9],
        [[0.25, 0.05, 0.0], [0.05, 0.49, 0.1], [0.0, 0.1, 0.81]],
        [
            {"name": "jes", "magnitudes": [0.6, 0.5, 0.8], "corr": [[1, 0.5, 0.3], [0.5, 1, 0.4], [0.3, 0.4, 1]]},
            {"name": "model", "magnitudes": [0.4, 0.3, 0.5], "corr": np.eye(3).tolist(), "error_on_error": 0.0},
        ],
    ),
    # badly scaled: values near 1e-6, one strongly correlated pair
    ([1.1e-6, 0.9e-6, 1.05e-6], np.diag([1e-14, 4e-14, 2e-14]),
     [{"name": "s", "magnitudes": [1e-7, 1.2e-7, 0.5e-7], "corr": [[1, 0.95, 0.2], [0.95, 1, 0.1], [0.2, 0.1, 1]]}]),
]


@pytest.mark.parametrize("values,stat,systs", CLOSED_FORM_CASES)
@pytest.mark.parametrize("level", [0.68, 0.95])
def test_closed_form_equals_numpy_blue_and_scipy(values, stat, systs, level):
    cov = np.array(stat, float)
    for s in systs:
        m = np.array(s["magnitudes"])
        cov = cov + np.outer(m, m) * np.array(s["corr"], float)
    mu, sigma, lo, hi, chi2 = blue(values, cov, level)
    # Every solver name takes the closed form when no size is uncertain.
    for solver in ["auto", "numerical", "numerical-paper", "analytic-perturbative"]:
        r = combine(make_spec(values, stat, systs), ci_level=level, solver=solver)
        scale = max(abs(mu), sigma)
        assert r["mu_hat"] == pytest.approx(mu, rel=1e-12, abs=1e-12 * scale)
        ci = r["confidence_interval"]
        assert ci["sigma"] == pytest.approx(sigma, rel=1e-12)
        assert ci["lower"] == pytest.approx(lo, rel=1e-12, abs=1e-12 * scale)
        assert ci["upper"] == pytest.approx(hi, rel=1e-12, abs=1e-12 * scale)
        gof = r["goodness_of_fit"]
        assert gof["chi2"] == pytest.approx(chi2, rel=1e-10, abs=1e-12)
        assert gof["df"] == len(values) - 1
        assert gof["p_value"] == pytest.approx(stats.chi2.sf(chi2, len(values) - 1), rel=1e-10)
        assert gof["method"] == "fixed_variance_gaussian"
        assert r["optimizer"] == {"method": "closed_form_blue", "n_iter": 1, "n_fev": 1, "n_gev": 0,
                                  "message": "closed form"}
        d = r["diagnostics"]
        assert "requested_solver" not in d and "effective_solver" not in d
        assert d["profiled_variance_scales"] == [1.0] * len(systs)
        assert d["theta_l2_norms"] == [0.0] * len(systs)
        assert d["bartlett"]["unsupported_reason"] == (
            "Bartlett diagnostics require at least one systematic with error_on_error > 0")


SMALL_SIZE_UNCERTAINTY = ([1.0, 1.3, 0.8], np.diag([0.04, 0.09, 0.0625]), [
    {"name": "a", "magnitudes": [0.1, 0.15, 0.12], "corr": [[1, 0.3, 0.2], [0.3, 1, 0.1], [0.2, 0.1, 1]]},
    {"name": "b", "magnitudes": [0.05, 0.08, 0.1], "corr": np.eye(3).tolist()},
])


@pytest.mark.parametrize("solver", ["auto", "numerical", "numerical-paper", "analytic-perturbative"])
@pytest.mark.parametrize("level", [0.68, 0.95])
def test_a_vanishing_size_uncertainty_meets_the_closed_form(solver, level):
    """As error_on_error goes to 0 each systematic becomes a Gaussian nuisance of fixed size:
    estimate and interval equal the BLUE with the systematics in the covariance, at 0 itself
    and near it. (At 1e-9 .. 1e-60 the numerical solvers ran out of iterations on the stiff
    log-variances.) sigma keeps each road's meaning: the closed form's standard error at 0,
    half the profile interval (0.99446 of it at the level 0.68, 1.96 times it at 0.95) where
    a size is uncertain, so the two differ by exactly the normal quantile of the level."""
    values, stat, systs = SMALL_SIZE_UNCERTAINTY
    cov = stat + sum(np.outer(s["magnitudes"], s["magnitudes"]) * np.array(s["corr"]) for s in systs)
    mu, sigma, lo, hi, _ = blue(values, cov, level)
    for eoe in [0.0, 1e-100, 1e-30, 1e-10, 1e-9]:
        spec = make_spec(values, stat, [dict(s, error_on_error=eoe) for s in systs])
        r = combine(spec, ci_level=level, solver=solver)
        ci = r["confidence_interval"]
        assert (r["converged"], r["stability"]) == (True, "stable"), (eoe, r["optimizer"])
        assert [r["mu_hat"], ci["lower"], ci["upper"]] == pytest.approx([mu, lo, hi], abs=1e-6 * sigma), eoe
        assert ci["sigma"] == pytest.approx(sigma if eoe == 0.0 else (hi - lo) / 2, rel=1e-6), eoe


def test_single_measurement_has_no_p_value():
    r = combine(make_spec([3.0], [[4.0]]))
    assert r["goodness_of_fit"]["df"] == 0 and r["goodness_of_fit"]["p_value"] is None
    assert r["mu_hat"] == 3.0 and r["confidence_interval"]["sigma"] == 2.0


def uncertain_spec(eoe):
    return make_spec([1.0, 1.5], [[0.04, 0.01], [0.01, 0.09]],
                     [{"name": "s", "magnitudes": [0.1, 0.2], "corr": [[1, 0.5], [0.5, 1]], "error_on_error": eoe}])


def test_auto_records_its_solver_and_explicit_solvers_leave_the_keys_out():
    r = combine(uncertain_spec(0.05))
    d = r["diagnostics"]
    assert d["requested_solver"] == "auto" and d["effective_solver"] == "analytic-perturbative"
    text = core.measurement_combine_json(json.dumps(uncertain_spec(0.05)), solver="numerical")
    assert "requested_solver" not in text and "effective_solver" not in text
    assert text.startswith('{\n  "schema_version": ') and text.endswith("\n}")


def large_spec(n=100, n_syst=5, eoe=0.2, seed=7):
    rng = np.random.default_rng(seed)
    corr = np.full((n, n), 0.3)
    np.fill_diagonal(corr, 1.0)
    systs = [{"name": f"s{k}", "magnitudes": rng.uniform(0.2, 0.6, n).tolist(), "corr": corr.tolist(),
              "error_on_error": eoe} for k in range(n_syst)]
    return make_spec(rng.normal(10.0, 1.0, n), np.diag(rng.uniform(0.5, 1.5, n) ** 2), systs)


def test_auto_on_a_large_combination_agrees_with_the_numerical_solver():
    # 100 measurements x 5 systematics: every validity condition is far below 1, yet the
    # one-step analytic profile is visibly off (chi2 ~1% high). "auto" must not keep it.
    spec = large_spec()
    one_step = combine(spec, solver="analytic-perturbative")
    exact = combine(spec, solver="numerical")
    auto = combine(spec, solver="auto")
    assert all(auto["diagnostics"]["perturbative_validity"]["within_threshold"])
    assert abs(one_step["goodness_of_fit"]["chi2"] - exact["goodness_of_fit"]["chi2"]) > 0.5
    assert auto["diagnostics"]["effective_solver"] == "numerical-paper"
    assert auto["mu_hat"] == pytest.approx(exact["mu_hat"], abs=1e-8)
    assert auto["goodness_of_fit"]["chi2"] == pytest.approx(exact["goodness_of_fit"]["chi2"], rel=1e-9)
    for k in ["lower", "upper"]:
        assert auto["confidence_interval"][k] == pytest.approx(exact["confidence_interval"][k], abs=1e-7)


UNKNOWN = "'. Use 'numerical', 'numerical-paper', 'analytic-perturbative', or 'auto'."


@pytest.mark.parametrize("name", ["Auto", " auto", "", "numerical "])
def test_unknown_solver_names(name):
    # Refused even where no solver would run (no uncertain size).
    with pytest.raises(ValueError) as e:
        core.measurement_combine_json(json.dumps(make_spec([1.0, 2.0], np.eye(2))), solver=name)
    assert str(e.value) == "Unknown solver '" + name + UNKNOWN


def test_argument_handling():
    spec = json.dumps(make_spec([1.0, 2.0], np.eye(2)))
    # A malformed document is reported before an unknown solver.
    with pytest.raises(ValueError, match=r"^Invalid JSON: EOF while parsing a value at line 1 column 0$"):
        core.measurement_combine_json("", solver="bogus")
    with pytest.raises(ValueError) as e:
        core.measurement_combine_json(spec, ci_level=1)
    assert str(e.value).startswith("Validation error: ci_level must satisfy 0 < ci_level < 1, got=")
    for bad in [-1.0, float("nan")]:
        with pytest.raises(ValueError, match="^Validation error: ci_level must satisfy"):
            core.measurement_combine_json(spec, ci_level=bad)
    with pytest.raises(TypeError, match="^argument 'ci_level'"):
        core.measurement_combine_json(spec, ci_level="0.9")
    with pytest.raises(TypeError, match="spec_json"):
        core.measurement_combine_json(spec.encode())
    with pytest.raises(TypeError):
        core.measurement_combine_json(spec, 0.9)
    assert json.loads(core.measurement_combine_json(spec_json=spec, ci_level=True - 0.5))["poi"] == "mu"
    with pytest.raises(ValueError, match="^Validation error: unsupported schema_version for measurement combination"):
        core.measurement_combine_json(spec.replace(SCHEMA, " " + SCHEMA))


@pytest.mark.parametrize("eoe,solver", [(0.0, "auto"), (0.3, "numerical"), (0.3, "numerical-paper")])
def test_inputs_at_the_size_limit_scale_exactly_and_beyond_it_are_refused_by_key(eoe, solver):
    """Values and magnitudes up to 1e150 in size (statistical covariances up to 1e300) give the
    unit-scale result times the scale; one step beyond, the entry is refused by its key (a
    magnitude of 1e308 squared to infinity and was refused as "matrix must be positive
    semidefinite")."""
    values, stat = [1.0, 0.5, -0.8], np.diag([1.0, 0.6, 0.9])
    mags, corr = [0.4, 0.7, 0.5], [[1, 0.3, 0.2], [0.3, 1, 0.1], [0.2, 0.1, 1]]

    def spec(k, edit=()):
        doc = make_spec(np.multiply(values, k), stat * k * k,
                        [{"name": "s", "magnitudes": list(np.multiply(mags, k)), "corr": corr, "error_on_error": eoe}])
        slots = {"value": lambda i: (doc["measurements"][i], "value"),
                 "magnitude": lambda i: (doc["systematics"][0]["magnitudes"], i),
                 "stat": lambda i: (doc["stat_covariance"][i], i)}
        for where, i, v in edit:
            holder, key = slots[where](i)
            holder[key] = v
        return doc

    unit = combine(spec(1.0), solver=solver)
    k = 1e150  # the largest value becomes 1e150, the largest covariance entry 1e300
    big = combine(spec(k, [("stat", 0, 1e300)]), solver=solver)  # 1e150 squared may round above 1e300
    assert big["converged"] == unit["converged"] is True
    for key in ["mu_hat", "lower", "upper", "sigma"]:
        u = unit["mu_hat"] if key == "mu_hat" else unit["confidence_interval"][key]
        b = big["mu_hat"] if key == "mu_hat" else big["confidence_interval"][key]
        assert b == pytest.approx(u * k, rel=1e-9), key
    above = 1e150 * (1 + 2.0**-52)
    for edit, message in [
        ([("value", 2, -above)], "measurements[2].value must satisfy |value| <= 1e150, got=-1.0000000000000002e150"),
        ([("magnitude", 1, above)], "systematics[0] ('s').magnitudes[1] must satisfy |value| <= 1e150, "
                                  "got=1.0000000000000002e150"),
        ([("magnitude", 0, 1e308)], "systematics[0] ('s').magnitudes[0] must satisfy |value| <= 1e150, got=1e308"),
        ([("stat", 1, 1e300 * (1 + 2.0**-52))], "stat_covariance[1][1] must satisfy |value| <= 1e300, "
                                             "got=1.0000000000000002e300"),
    ]:
        with pytest.raises(ValueError) as e:
            combine(spec(1.0, edit), solver=solver)
        assert str(e.value) == "Validation error: " + message


@pytest.mark.parametrize("eoe,solver", [(0.0, "auto"), (0.3, "numerical"), (0.3, "numerical-paper")])
def test_total_variances_down_to_the_limit_scale_exactly_and_below_it_are_refused_by_measurement(eoe, solver):
    """A specification scaled to 1e-150 (total variances just above 1e-300) gives the unit-scale
    result times the scale; below, a measurement's total variance is refused by its keys (at
    1e-154 the precision summed to infinity: "invalid combination denominator from total
    covariance: inf", naming nothing)."""
    values, stat = [1.0, 0.5, -0.8], np.diag([1.0, 0.6, 0.9])
    mags, corr = [0.4, 0.7, 0.5], [[1, 0.3, 0.2], [0.3, 1, 0.1], [0.2, 0.1, 1]]

    def spec(k, stat_k=None, mags_k=None):
        return make_spec(np.multiply(values, k), stat * (k * k if stat_k is None else stat_k),
                         [{"name": "s", "magnitudes": list(np.multiply(mags, k if mags_k is None else mags_k)),
                           "corr": corr, "error_on_error": eoe}])

    unit = combine(spec(1.0), solver=solver)
    small = combine(spec(1e-150), solver=solver)
    assert small["converged"] is unit["converged"] is True
    for key in ["lower", "upper", "sigma"]:
        assert small["confidence_interval"][key] == pytest.approx(unit["confidence_interval"][key] * 1e-150,
                                                                  rel=1e-9), key
    assert small["mu_hat"] == pytest.approx(unit["mu_hat"] * 1e-150, rel=1e-9)
    for doc, got in [
        (spec(1e-154), "measurements[0] total variance (stat_covariance[0][0] plus each systematics[k]"
                       ".magnitudes[0] squared) must be 0 or >= 1e-300, got=1.16e-308"),
        # magnitudes whose squares underflow to 0 still give the measurement an error
        (spec(1.0, stat_k=0.0, mags_k=1e-170), "measurements[0] total variance (stat_covariance[0][0] plus each "
                                               "systematics[k].magnitudes[0] squared) must be 0 or >= 1e-300, "
                                               "got=0.0"),
    ]:
        with pytest.raises(ValueError) as e:
            combine(doc, solver=solver)
        assert str(e.value) == "Validation error: " + got
    # A measurement with no error at all keeps to the singular-covariance road.
    free = make_spec([1.0, 1.0], np.diag([0.0, 1.0]))
    assert combine(free, solver=solver)["mu_hat"] == pytest.approx(1.0)
    # A subnormal statistical variance beside a systematic that lifts the total above the
    # floor: the statistical part alone is factorised too, and its refusal named no entry
    # ("matrix must be positive semidefinite"). The smallest normal one gives the result of 0.
    syst = [{"name": "s", "magnitudes": [0.1, 0.2], "corr": [[1, 0], [0, 1]], "error_on_error": eoe}]
    with pytest.raises(ValueError) as e:
        combine(make_spec([1.0, 1.4], np.diag([1e-320, 0.09]), syst), solver=solver)
    assert str(e.value) == ("Validation error: stat_covariance[0][0] must be 0 or >= 2.2250738585072014e-308 "
                            "(the smallest normal double), got=1e-320")
    if solver != "analytic-perturbative":
        tiny = combine(make_spec([1.0, 1.4], np.diag([2.2250738585072014e-308, 0.09]), syst), solver=solver)
        assert tiny["mu_hat"] == combine(make_spec([1.0, 1.4], np.diag([0.0, 0.09]), syst), solver=solver)["mu_hat"]


@pytest.mark.parametrize("solver", ["auto", "numerical", "numerical-paper", "analytic-perturbative"])
def test_values_far_from_zero_on_the_scale_of_their_errors_are_combined_as_their_offsets(solver):
    """The model depends on the values only through y - mu: values 1 apart around 1e10 to 1e140
    give the result of the same values less their middle, moved back. Far out the solvers
    rounded mu on the values' scale: sigma 0 called converged (numerical and paper roads at
    1e20, auto at 1e16), "invalid mu bounds for analytic perturbative solve" from 1e17."""
    stat = np.diag([1.0, 0.6, 0.9])
    syst = [{"name": "s", "magnitudes": [0.4, 0.7, 0.5], "corr": [[1, 0.3, 0.2], [0.3, 1, 0.1], [0.2, 0.1, 1]],
             "error_on_error": 0.3}]
    for offset in [1e10, 1e16, 1e20, -1e140]:
        values = np.add([1.0, 0.5, -0.8], offset)
        middle = 0.5 * values.min() + 0.5 * values.max()
        far = combine(make_spec(values, stat, syst), solver=solver)
        near = combine(make_spec(values - middle, stat, syst), solver=solver)
        assert far["converged"] is near["converged"] is True
        assert far["confidence_interval"]["sigma"] == pytest.approx(near["confidence_interval"]["sigma"], rel=1e-12)
        for key in ["lower", "upper"]:
            assert far["confidence_interval"][key] == middle + near["confidence_interval"][key], (offset, key)
        assert far["mu_hat"] == middle + near["mu_hat"]
        assert far["goodness_of_fit"]["chi2"] == pytest.approx(near["goodness_of_fit"]["chi2"], rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("values", [[1e150, 1e150, 1e150], [1e150, 0.5e150, -0.3e150], [-1e150, -1e150, 1e150]])
def test_closed_form_with_values_at_the_size_limit_over_variances_at_theirs(values):
    """Values up to 1e150 over total variances down to 1e-300: the weighted sum of the values
    overflows (inf - inf gave mu_hat NaN, called converged); the mean is the BLUE's (the
    numpy weights on values scaled by 1e-150) and equal values are their own mean, chi2 0."""
    cov = np.eye(3) * 2e-300
    r = combine(make_spec(values, cov / 2, [{"name": "s", "magnitudes": [1e-150] * 3, "corr": np.eye(3).tolist()}]))
    mu, sigma, _, _, _ = blue(np.divide(values, 1e150), cov * 1e300, 0.68)
    assert r["converged"] is True
    assert r["mu_hat"] == pytest.approx(mu * 1e150, rel=1e-12)
    assert r["confidence_interval"]["sigma"] == pytest.approx(sigma * 1e-150, rel=1e-12)
    if len(set(values)) == 1:
        assert (r["mu_hat"], r["goodness_of_fit"]["chi2"], r["goodness_of_fit"]["p_value"]) == (1e150, 0.0, 1.0)
    else:
        assert r["goodness_of_fit"]["chi2"] == "inf"  # beyond the float range, as it truly is


FIXED_INDEFINITE = ("the fixed covariance (stat_covariance plus magnitudes x corr x magnitudes of each systematic "
                    "with error_on_error 0) must be positive semidefinite; systematics[0] ('s').corr is not "
                    "(smallest eigenvalue -0.8)")


@pytest.mark.parametrize("eoe,stat,entry,message,k", [
    # an entry beyond [-1, 1] is no correlation, whether or not the covariance it gives is
    # semidefinite (with a statistical covariance of 100 that of -1.2 is, and was accepted)
    (0.0, 1.0, 10.0, "systematics[0] ('s').corr[0][1] = 10.0 is outside [-1, 1]", 1.0),
    (0.3, 1.0, 1e10, "systematics[0] ('s').corr[0][1] = 10000000000.0 is outside [-1, 1]", 1.0),
    (0.3, 1e30, -1e12, "systematics[0] ('s').corr[0][1] = -1000000000000.0 is outside [-1, 1]", 1.0),
    (0.0, 100.0, -1.2, "systematics[0] ('s').corr[0][1] = -1.2 is outside [-1, 1]", 1.0),
    (0.3, 100.0, 1.0000001, "systematics[0] ('s').corr[0][1] = 1.0000001 is outside [-1, 1]", 1.0),
    # every entry within [-1, 1], the matrix still indefinite; in units of 1e-31 the whole
    # covariance was below the eigen road's tolerance and passed as semidefinite
    (0.0, 1.0, None, FIXED_INDEFINITE, 1.0),
    (0.0, 1.0, None, FIXED_INDEFINITE, 1e-31),
])
def test_an_indefinite_correlation_is_refused_by_its_key(eoe, stat, entry, message, k):
    """A correlation need not be positive semidefinite (it is regularised), but its entries lie in
    [-1, 1], and when it leaves the covariance indefinite the refusal names its systematic (it
    said "matrix must be positive semidefinite"), in any unit k of the values."""
    if entry is None:
        corr = [[1, 0.9, -0.9], [0.9, 1, 0.9], [-0.9, 0.9, 1]]
    else:
        corr = [[1, entry, 0.2], [entry, 1, 0.1], [0.2, 0.1, 1]]

    def doc(stat):
        return make_spec(np.multiply([1.0, 0.5, -0.8], k), np.eye(3) * stat * k * k,
                         [{"name": "s", "magnitudes": [3.0 * k] * 3, "corr": corr, "error_on_error": eoe}])

    with pytest.raises(ValueError) as e:
        combine(doc(stat))
    assert str(e.value) == "Validation error: " + message
    # With enough statistical variance an indefinite correlation within [-1, 1] is taken.
    corr[:] = [[1, 0.9, -0.9], [0.9, 1, 0.9], [-0.9, 0.9, 1]]
    assert combine(doc(10.0 * stat))["converged"] is True


def test_measurement_names_are_distinct():
    # Two measurements of one name could not be told apart in the result; the tables refused
    # them, the document took them.
    spec = make_spec([1.0, 2.0, 3.0], np.eye(3))
    spec["measurements"][2]["name"] = "m0"
    with pytest.raises(ValueError) as e:
        combine(spec)
    assert str(e.value) == "Validation error: measurements[2].name repeats measurements[0].name 'm0'"


NULL_VALUE = '{"schema_version": "x", "poi": "mu", "measurements": [{"name": "a", "value": null}]}'
NAN_TEXT = NULL_VALUE.replace("null", '"nan"')
TWICE = '{"schema_version": "x", "poi": "p", "poi": "p"}'


@pytest.mark.parametrize("text,message", [
    ("null", "invalid type: null, expected struct MeasurementCombinationSpec at line 1 column 4"),
    ("{}", "missing field `schema_version` at line 1 column 2"),
    # Record errors stand at the last byte read: the end of the offending value or key.
    (NULL_VALUE, f"invalid type: null, expected f64 at line 1 column {NULL_VALUE.index('null') + 4}"),
    (TWICE, f"duplicate field `poi` at line 1 column {TWICE.rindex('poi') + 4}"),
    ('["x", "mu", []]', "invalid length 3, expected struct MeasurementCombinationSpec with 5 elements "
                        "at line 1 column 15"),
    ('["x", "mu", [], []] x', "trailing characters at line 1 column 21"),
    (NAN_TEXT, f'invalid type: string "nan", expected f64 at line 1 column {NAN_TEXT.index("nan") + 4}'),
])
def test_reader_messages(text, message):
    with pytest.raises(ValueError) as e:
        core.measurement_combine_json(text)
    assert str(e.value) == "Invalid JSON: " + message


def test_deep_nesting_under_an_unknown_key_is_skipped_and_in_a_known_list_refused():
    # Unknown values are skipped without the nesting limit; a known list meets its element
    # type (a record, a float) long before the limit and is refused with a clear message.
    depth = 10 ** 6
    spec = make_spec([1.0, 2.0], np.eye(2))
    text = json.dumps(spec)[:-1] + ', "notes": ' + "[" * depth + "]" * depth + "}"
    assert json.loads(core.measurement_combine_json(text))["mu_hat"] == 1.5
    deep = text.replace('"systematics": []', '"systematics": ' + "[" * 200 + "]" * 200)
    with pytest.raises(ValueError, match="^Invalid JSON: invalid type: sequence, expected a string at line 1"):
        core.measurement_combine_json(deep)


rewrite = getattr(core, "_measurement_combine_rewrite_document", None)
needs_hooks = pytest.mark.skipif(rewrite is None, reason="needs the test hooks")


@needs_hooks
def test_non_finite_floats_round_trip_as_text():
    r = combine(uncertain_spec(0.3), solver="numerical")
    r["mu_hat"] = float("nan")
    r["confidence_interval"]["upper"] = float("inf")
    r["diagnostics"]["perturbative_validity"]["condition_values"] = [float("-inf")]
    r["diagnostics"]["bartlett"]["q_star"] = float("-inf")
    text = json.dumps(r, indent=2)
    for lit, s in [("NaN", '"NaN"'), ("-Infinity", '"-inf"'), ("Infinity", '"inf"')]:
        text = text.replace(lit, s)
    out = rewrite("result", text)
    assert rewrite("result", out) == out
    back = json.loads(out)
    assert math.isnan(float(back["mu_hat"])) and back["mu_hat"] == "NaN"
    assert back["confidence_interval"]["upper"] == "inf"
    assert back["diagnostics"]["perturbative_validity"]["condition_values"] == ["-inf"]
    assert back["diagnostics"]["bartlett"]["q_star"] == "-inf"
    # null stays refused in a plain float and means none in an optional one.
    with pytest.raises(ValueError, match=r"^invalid type: null, expected f64"):
        rewrite("result", out.replace('"mu_hat": "NaN"', '"mu_hat": null'))
    assert '"p_value": null' in rewrite("result", out.replace('"p_value": ', '"p_value": null, "x": '))


def layout(x):
    """The writer's layout from Python's shortest round-trip digits."""
    if x == 0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    sign, digits, exp = Decimal(repr(x)).as_tuple()
    ds = "".join(map(str, digits)).rstrip("0") or "0"
    e = exp + len(digits) - 1  # decimal exponent of the first digit
    out = "-" if sign else ""
    if -5 <= e <= 15:
        if e < 0:
            return out + "0." + "0" * (-e - 1) + ds
        whole = ds[: e + 1].ljust(e + 1, "0")
        frac = ds[e + 1:] or "0"
        return out + whole + "." + frac
    mant = ds[0] + ("." + ds[1:] if len(ds) > 1 else "")
    return out + mant + "e" + ("+" if e > 0 else "-") + str(abs(e))


@needs_hooks
def test_number_writer_matches_python_repr_digits():
    rng = np.random.default_rng(2026)
    bits = rng.integers(0, 2 ** 64, size=50_000, dtype=np.uint64)
    raw = [struct.unpack("<d", struct.pack("<Q", int(b)))[0] for b in bits]
    scaled = (rng.standard_normal(50_000) * 10.0 ** rng.integers(-8, 20, 50_000)).tolist()
    edge = [0.0, -0.0, 1.0, 1e15, 1e16, 1e-5, 1e-6, 0.68, 1.5e-7, 5e-324, 1.7976931348623157e308, 123456.789]
    values = [v for v in raw + scaled + edge if math.isfinite(v)]
    spec = make_spec(values, [])
    out = rewrite("spec", json.dumps(spec))
    got = [m["value"] for m in json.loads(out)["measurements"]]
    assert [struct.pack("<d", g) for g in got] == [struct.pack("<d", v) for v in values]
    lines = [ln.strip().removeprefix('"value": ') for ln in out.splitlines() if '"value": ' in ln]
    assert lines == [layout(v) for v in values]
    assert layout(1e16) == "1e+16" and layout(1e-6) == "1e-6" and layout(1e15) == "1000000000000000.0"


# Syntax errors stand at the offending byte (its column counted from 1); at the end of the
# text one past the last byte, but never beyond the text.
SYNTAX = [
    ('{"a"', "EOF while parsing an object", 1, 4),
    ('{"a" 1}', "expected `:`", 1, 6),
    ('{"x": [1 2]}', "expected `,` or `]`", 1, 10),
    ('{"x": {"a":1 "b"}}', "expected `,` or `}`", 1, 14),
    ('{"x": nul}', "expected ident", 1, 10),
    ('{"x": @}', "expected value", 1, 7),
    ('{"x": "\\q"}', "invalid escape", 1, 9),
    ('{"poi": "\\u12"}', "invalid escape", 1, 15),
    ('{"x": "a\tb"}', "control character (\\u0000-\\u001F) found while parsing a string", 1, 9),
    ('{1: 2}', "key must be a string", 1, 2),
    ('{"x": 01}', "invalid number", 1, 8),
    ('{"stat_covariance": [[-]]}', "invalid number", 1, 24),
    ('{"stat_covariance": [[1e400]]}', "number out of range", 1, 27),
    ('{"stat_covariance": [[1,]]}', "trailing comma", 1, 25),
    ('{"x": 1,}', "trailing comma", 1, 9),
    ('{"x": [', "EOF while parsing a list", 1, 7),
    ('{"x": "abc', "EOF while parsing a string", 1, 10),
    ('   ', "EOF while parsing a value", 1, 3),
    ('{\n"x":\n @}', "expected value", 3, 2),
    ('{"poi": "\\ud800\\u0041"}', "lone leading surrogate in hex escape", 1, 21),
    ('{"poi": "\\ud800"}', "unexpected end of hex escape", 1, 16),
]


@pytest.mark.parametrize("text,message,line,column", SYNTAX)
def test_syntax_messages_and_positions(text, message, line, column):
    with pytest.raises(ValueError) as e:
        core.measurement_combine_json(text)
    assert str(e.value) == f"Invalid JSON: {message} at line {line} column {column}"


def gamma_variance_toys(systs, n_toys, seed):
    """Goodness-of-fit statistics of pseudo-experiments of the gamma-variance model at mu = 0
    and unit variance scales: unit statistical errors, every systematic's shift drawn from its
    correlation and its estimated variance (the square of its magnitude) drawn from the gamma
    distribution of relative spread 2 eps, so that toy magnitudes are the nominal ones times
    the square root of that draw."""
    rng = np.random.default_rng(seed)
    n = len(systs[0]["magnitudes"])
    factors = []
    for s in systs:
        w, v = np.linalg.eigh(np.asarray(s["corr"], float))
        factors.append(v * np.sqrt(np.clip(w, 0.0, None)))
    qs = []
    for _ in range(n_toys):
        y = rng.normal(size=n)
        toy = []
        for s, f in zip(systs, factors):
            m = np.asarray(s["magnitudes"], float)
            y = y + m * (f @ rng.normal(size=n))
            shape = 1.0 / (4.0 * s["error_on_error"] ** 2)
            toy.append(dict(s, magnitudes=(m * np.sqrt(rng.gamma(shape, 1.0 / shape))).tolist()))
        qs.append(combine(make_spec(y, np.eye(n), toy), solver="numerical")["goodness_of_fit"]["chi2"])
    return np.asarray(qs)


ONES6, EYE6 = np.ones((6, 6)).tolist(), np.eye(6).tolist()


@pytest.mark.parametrize("systs", [
    # fully correlated (rank 1): one and two such systematics
    [{"name": "a", "magnitudes": [1.0] * 6, "corr": ONES6, "error_on_error": 0.3}],
    [{"name": "a", "magnitudes": [1.0] * 6, "corr": ONES6, "error_on_error": 0.3},
     {"name": "b", "magnitudes": [0.5, 1.0, 1.5, 0.5, 1.0, 1.5], "corr": ONES6, "error_on_error": 0.3}],
    # uncorrelated (full rank)
    [{"name": "a", "magnitudes": [1.0] * 6, "corr": EYE6, "error_on_error": 0.3}],
], ids=["rank1", "two_rank1", "full_rank"])
def test_bartlett_gof_term_predicts_the_toy_mean_of_q(systs):
    """df + b_q is the mean of q to order eps^2: the Monte Carlo mean of the statistic over
    pseudo-experiments of the model is the oracle. A fully correlated systematic has one
    degree of freedom, not one per measurement (counting six predicted a mean of 9.05)."""
    nominal = combine(make_spec(np.zeros(6), np.eye(6), systs), solver="numerical")
    df = nominal["goodness_of_fit"]["df"]
    b_q = nominal["diagnostics"]["bartlett"]["b_q"]
    q = gamma_variance_toys(systs, 400, seed=3)
    sem = q.std(ddof=1) / math.sqrt(len(q))
    assert abs(q.mean() - (df + b_q)) < 4 * sem, (q.mean(), df + b_q, sem)


def test_a_systematic_that_cannot_change_chi2_leaves_it_uncorrected():
    """A fully correlated systematic shifts every measurement alike, which mu absorbs: chi2
    is that of the statistical errors alone, and the corrected statistic equals it."""
    values = [1.0, 2.5, 0.3, 1.9]
    r = combine(make_spec(values, np.eye(4), [{"name": "s", "magnitudes": [1.0] * 4,
                                                "corr": np.ones((4, 4)).tolist(), "error_on_error": 0.3}]),
                solver="numerical")
    chi2 = float(np.sum((np.asarray(values) - np.mean(values)) ** 2))
    b = r["diagnostics"]["bartlett"]
    assert r["goodness_of_fit"]["chi2"] == pytest.approx(chi2, rel=1e-9)
    assert b["b_q"] == pytest.approx(0.0, abs=1e-9)
    assert b["q_star"] == pytest.approx(chi2, rel=1e-9)
    assert b["p_value_star"] == pytest.approx(stats.chi2(3).sf(chi2), rel=1e-9)


def exact_blue(values, cov):
    """BLUE, sigma and chi2 in exact rational arithmetic (Gauss-Jordan on the floats as given):
    no rounding, whatever the spread of the variances."""
    n = len(values)
    a = [[Fraction(float(cov[i][j])) for j in range(n)] + [Fraction(int(i == j)) for j in range(n)] for i in range(n)]
    for c in range(n):
        p = next(r for r in range(c, n) if a[r][c] != 0)
        a[c], a[p] = a[p], a[c]
        a[c] = [x / a[c][c] for x in a[c]]
        for r in range(n):
            if r != c and a[r][c] != 0:
                a[r] = [x - a[r][c] * y for x, y in zip(a[r], a[c])]
    vinv = [row[n:] for row in a]
    y = [Fraction(float(v)) for v in values]
    w = [sum(row) for row in vinv]  # V^-1 1 (V symmetric)
    info = sum(w)
    mu = sum(wi * yi for wi, yi in zip(w, y)) / info
    r = [yi - mu for yi in y]
    chi2 = sum(r[i] * vinv[i][j] * r[j] for i in range(n) for j in range(n))
    return float(mu), math.sqrt(float(1 / info)), float(chi2)


# A measurement whose variance lies many orders from the others' (an error a million times
# larger, or smaller): the covariance is invertible but its spread put the small variances
# under the eigen road's rank tolerance. Measurements of equal standing then read as
# "impossible under the singular covariance", a precise one as exact (sigma 0), and with an
# uncertain size the poor measurement alone set mu (1.0 with sigma 1e8, called converged).
SPREAD_VARIANCES = [
    ([1.0, 2.0], np.diag([1e12, 1.0])),
    ([1.0, 2.0], np.diag([1e300, 1.0])),
    ([1.0, 2.0], np.diag([1e-12, 1.0])),
    ([1.0, 2.0, 2.5], np.diag([1e16, 1.0, 1.0])),
    ([1.0, 2.0, 2.5], [[1e12, 3e5, 0.0], [3e5, 1.0, 0.2], [0.0, 0.2, 1.0]]),  # correlations 0.3 and 0.2
    ([1.0, 2.0, 2.5], [[1e-10, 3e-6, 0.0], [3e-6, 1.0, -0.4], [0.0, -0.4, 1.0]]),
]


@pytest.mark.parametrize("values,stat", SPREAD_VARIANCES)
def test_variances_many_orders_apart_are_combined_as_given(values, stat):
    mu, sigma, chi2 = exact_blue(values, stat)
    for solver in ["auto", "numerical", "numerical-paper", "analytic-perturbative"]:
        r = combine(make_spec(values, stat), solver=solver)
        ci = r["confidence_interval"]
        assert r["converged"] is True
        assert r["mu_hat"] == pytest.approx(mu, rel=1e-9, abs=1e-9 * sigma), solver
        assert ci["sigma"] == pytest.approx(sigma, rel=1e-9), solver
        assert r["goodness_of_fit"]["chi2"] == pytest.approx(chi2, rel=1e-7, abs=1e-12), solver


@pytest.mark.parametrize("solver", ["auto", "numerical", "numerical-paper"])
def test_a_measurement_of_huge_error_counts_for_nothing_with_an_uncertain_size(solver):
    # As the first measurement's error grows it counts for less and less: mu tends to the
    # combination of the other two, and the results at 1e12 to 1e300 agree with that at 1e8
    # to its 1e-8 share.
    syst = {"name": "s", "magnitudes": [0.5, 0.5, 0.5], "corr": np.eye(3).tolist(), "error_on_error": 0.3}
    two = combine(make_spec([2.0, 2.5], np.diag([1.0, 1.0]),
                            [dict(syst, magnitudes=[0.5, 0.5], corr=np.eye(2).tolist())]), solver=solver)

    def run(big):
        return combine(make_spec([1.0, 2.0, 2.5], np.diag([big, 1.0, 1.0]), [syst]), solver=solver)

    near = run(1e8)
    assert near["converged"] is True
    assert near["mu_hat"] == pytest.approx(two["mu_hat"], rel=1e-6)
    for big in [1e12, 1e16, 1e300]:
        far = run(big)
        assert far["converged"] is True, big
        assert far["mu_hat"] == pytest.approx(near["mu_hat"], rel=1e-6), big
        for key in ["lower", "upper", "sigma"]:
            assert far["confidence_interval"][key] == pytest.approx(near["confidence_interval"][key], rel=1e-6), key


@pytest.mark.parametrize("solver", ["auto", "numerical", "numerical-paper"])
def test_a_measurement_known_almost_exactly_is_corrected_and_calibrated_as_its_limit(solver):
    # A statistical variance of 1e-30 beside 0.04 is, for every purpose, an exact measurement
    # (its systematic still uncertain). Its information has entries near 1e30 whose finite part
    # rounds away: the Bartlett correction was refused ("matrix must be positive semidefinite")
    # and so was the calibration, whose generating fit also stopped short of the minimum (mean
    # q off by 2e-4 on auto, by 2e-2 on the numerical solver). The correction equals that of
    # the variance 1e-8 to its 1e-7 share; the toys, whose draws of that measurement scale with
    # its error, equal those of 1e-12 to the 1e-6 share of their noise.
    syst = {"name": "s", "magnitudes": [0.1, 0.2], "corr": np.eye(2).tolist(), "error_on_error": 0.3}

    def spec(v):
        return make_spec([1.0, 1.4], np.diag([0.04, v]), [syst])

    def calibrate(v):
        out = json.loads(core.measurement_combine_calibrate_json(json.dumps(spec(v)), solver=solver))
        return out["summary"]

    keys = ["b_mu", "b_q", "w_mu_scale", "q_star", "sigma_star"]
    near = combine(spec(1e-8), solver=solver)
    assert near["diagnostics"]["bartlett"]["supported"] is True
    near_calibration = calibrate(1e-12)
    for v in [1e-20, 1e-30]:
        exact = combine(spec(v), solver=solver)
        assert exact["converged"] is True, v
        assert exact["mu_hat"] == pytest.approx(near["mu_hat"], rel=1e-7), v
        bartlett = exact["diagnostics"]["bartlett"]
        assert bartlett["supported"] is True, bartlett["unsupported_reason"]
        for key in keys:
            assert bartlett[key] == pytest.approx(near["diagnostics"]["bartlett"][key], rel=2e-6), (v, key)
        calibration = calibrate(v)
        for key in ["mean_q", "mean_q_star", "sd_q", "sd_q_star", "mean_sigma", "mean_sigma_star"]:
            assert calibration[key] == pytest.approx(near_calibration[key], rel=5e-6), (v, key)


def gamma_variance_limit(values, variances, systs, level):
    """The gamma-variance combination with every nuisance vector profiled out in closed form,
    1/2 d^T (V + sum_k v_k S_k)^-1 d (d the values less mu and the auxiliary shifts), plus the
    log-variance penalties, at the given variances (0 allowed: an exact measurement).
    Returns mu_hat, chi2, the variance scales and the profile interval at `level`."""
    y = np.asarray(values, float)
    v0 = np.diag(np.asarray(variances, float))
    shift = sum(s.get("aux_mean", 0.0) * np.asarray(s["magnitudes"], float) for s in systs)
    blocks = [np.outer(s["magnitudes"], s["magnitudes"]) * np.asarray(s["corr"], float) for s in systs]
    inv4 = np.array([1.0 / (4.0 * s["error_on_error"] ** 2) for s in systs])
    coef = len(y) / 2.0 + inv4
    offset = np.sum(coef * (1.0 + np.log(inv4 / coef)))

    def parts(mu, lam):
        alpha = np.linalg.solve(v0 + sum(np.exp(l) * b for l, b in zip(lam, blocks)), y - shift - mu)
        value = 0.5 * (y - shift - mu) @ alpha + np.sum(coef * lam + inv4 * np.exp(-lam)) - offset
        g_lam = [a - c * np.exp(-l) - 0.5 * np.exp(l) * alpha @ b @ alpha
                 for a, c, l, b in zip(coef, inv4, lam, blocks)]
        return value, np.r_[-alpha.sum(), g_lam]

    def profile(mu, lam0):
        lam = optimize.root(lambda lam: parts(mu, lam)[1][1:], lam0, tol=1e-14).x
        return parts(mu, lam)[0]

    start = np.r_[np.mean(y - shift), np.zeros(len(systs))]
    rough = optimize.minimize(lambda z: parts(z[0], z[1:])[0], start, method="Nelder-Mead").x
    best = optimize.root(lambda z: parts(z[0], z[1:])[1], rough, tol=1e-14)
    assert best.success
    mu_hat, lam_hat = best.x[0], best.x[1:]
    f_hat = parts(mu_hat, lam_hat)[0]
    target = f_hat + 0.5 * stats.chi2.ppf(level, 1)
    ends = [optimize.brentq(lambda mu: profile(mu, lam_hat) - target, mu_hat + d * 1e-6, mu_hat + d * 5.0,
                            xtol=1e-14) for d in (-1.0, 1.0)]
    return mu_hat, 2.0 * f_hat, np.exp(lam_hat), ends


PRECISE_CASES = [
    # an auxiliary mean keeps the closed form away: the full fits alone decide
    ([1.0, 1.4], [0.04, None],
     [{"name": "s", "magnitudes": [0.1, 0.2], "corr": np.eye(2).tolist(), "error_on_error": 0.3, "aux_mean": 0.5}]),
    # three measurements, two correlated systematics, one of them with an auxiliary mean
    ([1.0, 1.4, 1.2], [0.04, None, 0.09],
     [{"name": "s", "magnitudes": [0.1, 0.2, 0.1], "corr": [[1, 0.3, 0], [0.3, 1, 0.2], [0, 0.2, 1]],
       "error_on_error": 0.3, "aux_mean": 0.2},
      {"name": "t", "magnitudes": [0.05, 0.1, 0.3], "corr": [[1, 0.5, 0.5], [0.5, 1, 0.5], [0.5, 0.5, 1]],
       "error_on_error": 0.5}]),
]


@pytest.mark.parametrize("values,variances,systs", PRECISE_CASES)
def test_full_fits_beside_a_measurement_known_almost_exactly_reach_its_limit(values, variances, systs):
    """A statistical variance of 1e-12 .. 1e-30 beside 0.04, where the closed form does not
    apply: the fits in the measurement's own coordinates reach the limit of an exact
    measurement, computed here with scipy from the profiled form at variance 0. The fits on
    the raw objective stopped short ('No decrease along the search direction', called
    unconverged): at 1e-30 mu 1.27216 on the numerical solver and 1.1584230 on the
    measurement-basis one for 1.1584260; the three-measurement case was refused by the
    automatic solver at 1e-18 and 1e-20 ("matrix must be positive semidefinite", from the
    perturbative system it tries first)."""
    level = 0.68
    mu, chi2, scales, (lower, upper) = gamma_variance_limit(
        values, [0.0 if v is None else v for v in variances], systs, level)
    for v in [1e-12, 1e-16, 1e-18, 1e-20, 1e-30]:
        spec = make_spec(values, np.diag([v if x is None else x for x in variances]), systs)
        for solver in ["auto", "numerical", "numerical-paper"]:
            r = combine(spec, ci_level=level, solver=solver)
            where = (v, solver)
            assert r["converged"] is True, (where, r["optimizer"]["message"])
            assert r["mu_hat"] == pytest.approx(mu, rel=1e-9), where
            assert r["goodness_of_fit"]["chi2"] == pytest.approx(chi2, rel=1e-8), where
            assert r["diagnostics"]["profiled_variance_scales"] == pytest.approx(scales, rel=1e-6), where
            # the interval search stops within 1e-7 of its target
            assert r["confidence_interval"]["lower"] == pytest.approx(lower, abs=1e-7), where
            assert r["confidence_interval"]["upper"] == pytest.approx(upper, abs=1e-7), where


@pytest.mark.parametrize("solver", ["auto", "numerical", "numerical-paper"])
def test_toys_beside_a_measurement_known_almost_exactly_with_an_auxiliary_mean_are_its_limit(solver):
    """The toys' generating and refitting fits run on the full objective when an auxiliary mean
    keeps the closed form away: at 1e-30 their mean q was 2.23 (1.88 on the numerical solver)
    for the 1.021 of the variance 1e-12, the fits stopping short of every minimum. The toys'
    draws of that measurement scale with its error, so they agree to the 1e-6 share of their
    noise, as in the closed-form case."""
    values, variances, systs = PRECISE_CASES[0]

    def calibrate(v):
        spec = make_spec(values, np.diag([v if x is None else x for x in variances]), systs)
        return json.loads(core.measurement_combine_calibrate_json(json.dumps(spec), solver=solver))["summary"]

    near = calibrate(1e-12)
    for v in [1e-20, 1e-30]:
        far = calibrate(v)
        for key in ["mean_q", "mean_q_star", "sd_q", "sd_q_star", "mean_sigma", "mean_sigma_star"]:
            assert far[key] == pytest.approx(near[key], rel=5e-6), (v, key)


@pytest.mark.parametrize("values,variances,systs", PRECISE_CASES)
def test_perturbative_solver_beside_a_measurement_known_almost_exactly_is_its_limit(values, variances, systs):
    """The perturbative approximation has no exact form to meet, but as the variance goes to 0
    it must settle on the value it has at 1e-10. Its linear systems held terms of size 1/V_ii
    whose difference is the result: the three-measurement case gave mu 1.531 for 1.204 at
    1e-16 and was refused at 1e-18 and 1e-20 ("matrix must be positive semidefinite")."""
    def fit(v):
        spec = make_spec(values, np.diag([v if x is None else x for x in variances]), systs)
        return combine(spec, solver="analytic-perturbative")

    near = fit(1e-10)
    for v in [1e-14, 1e-16, 1e-18, 1e-20]:
        r = fit(v)
        assert r["converged"] is True, v
        assert r["mu_hat"] == pytest.approx(near["mu_hat"], rel=1e-7), v
        assert r["goodness_of_fit"]["chi2"] == pytest.approx(near["goodness_of_fit"]["chi2"], rel=1e-7), v
        for key in ["lower", "upper"]:
            assert r["confidence_interval"][key] == pytest.approx(near["confidence_interval"][key], rel=1e-7), (v, key)


def test_residual_outside_a_singular_covariance_is_refused():
    """Under [[1, 1], [1, 1]] the two measurements are equal with probability one: values 1
    and 2 are impossible (the pseudo-inverse alone gave chi2 0, p 1); equal values are fine."""
    singular = [[1.0, 1.0], [1.0, 1.0]]
    with pytest.raises(ValueError) as e:
        combine(make_spec([1.0, 2.0], singular))
    assert str(e.value) == ("Computation error: measurements are impossible under the singular covariance: "
                            "the residual has a part of norm 0.7071067811865475 outside the covariance's range")
    with pytest.raises(ValueError, match="impossible under the singular covariance"):
        combine(make_spec([1.0, 2.0], singular, [{"name": "s", "magnitudes": [0.5, 0.5], "corr": singular,
                                                   "error_on_error": 0.2}]), solver="numerical")
    ok = combine(make_spec([1.5, 1.5], singular))
    assert (ok["mu_hat"], ok["goodness_of_fit"]["chi2"], ok["goodness_of_fit"]["p_value"]) == (1.5, 0.0, 1.0)
    # A systematic that spans the missing direction makes the same values possible.
    spanned = combine(make_spec([1.0, 2.0], singular, [{"name": "s", "magnitudes": [1.0, 1.0],
                                                         "corr": np.eye(2).tolist()}]))
    assert spanned["goodness_of_fit"]["chi2"] == pytest.approx(0.5 / 1.0, rel=1e-12)


# (values, mu and chi2 of the limit). Under V = v v^T with v = (0.2, 0.3) the measurements
# are mu + t v: the direction orthogonal to v, in which the mean moves them and V has no
# variance, fixes mu exactly. The pseudo-inverse alone weighed along v only: sigma 0.26 for
# equal values, and (1.2, 1.3), made from mu 1 and t 1, was refused as impossible.
SINGULAR_MEAN_CASES = [([1.2, 1.3], 1.0, 1.0), ([1.0, 1.0], 1.0, 0.0), ([1.0, 2.0], -1.0, 100.0)]


@pytest.mark.parametrize("values,mu,chi2", SINGULAR_MEAN_CASES)
def test_a_singular_covariance_the_mean_moves_in_fixes_the_mean(values, mu, chi2):
    v = np.array([0.2, 0.3])
    stat = np.outer(v, v)
    # The oracle: numpy's BLUE at V + delta I, converging to the limit as delta goes to 0.
    near_mu, near_sigma, _, _, near_chi2 = blue(values, stat + 1e-10 * np.eye(2), 0.68)
    assert near_mu == pytest.approx(mu, abs=1e-7) and near_sigma < 1e-4
    assert near_chi2 == pytest.approx(chi2, rel=1e-7, abs=1e-9)
    as_systematic = [{"name": "s", "magnitudes": v.tolist(), "corr": [[1, 1], [1, 1]]}]
    for spec in [make_spec(values, stat), make_spec(values, np.zeros((2, 2)), as_systematic)]:
        for solver in ["auto", "numerical", "numerical-paper", "analytic-perturbative"]:
            r = combine(spec, solver=solver)
            ci = r["confidence_interval"]
            assert r["mu_hat"] == pytest.approx(mu, abs=1e-12)
            assert (ci["sigma"], ci["lower"], ci["upper"]) == (0.0, r["mu_hat"], r["mu_hat"])
            assert r["goodness_of_fit"]["chi2"] == pytest.approx(chi2, rel=1e-9, abs=1e-12)


@pytest.mark.parametrize("level", [1 - 2 ** -53, 1 - 1e-15, 1e-300])
def test_levels_at_the_ends_of_the_unit_interval_give_finite_intervals(level):
    """The two-sided quantile comes from the tail mass: from 1 + level, a level within 1e-16
    of 1 gave an infinite interval."""
    values, stat = [1.0, 1.4], np.diag([0.04, 0.09])
    mu, sigma, _, _, _ = blue(values, stat, 0.68)
    z = stats.norm.isf((1.0 - level) / 2.0)
    ci = combine(make_spec(values, stat), ci_level=level)["confidence_interval"]
    assert [ci["lower"], ci["upper"]] == pytest.approx([mu - z * sigma, mu + z * sigma], rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("solver", ["auto", "numerical", "numerical-paper"])
def test_a_singular_statistical_covariance_forbids_what_it_leaves_out(solver):
    """Fully correlated statistics of the first two measurements: their difference can only
    come from the systematics. The fit is the limit of adding a vanishing variance there: the
    BLUE as error_on_error goes to 0 and the full gamma-variance fit at a small added variance
    otherwise (the pseudo-inverse left that difference free: mu 1.0194 for the BLUE's 0.9765
    near 0, 1.0174 for 0.9747 at error_on_error 0.2 and 0.3)."""
    values, stat = [1.0, 1.3, 0.8], np.array([[0.04, 0.04, 0], [0.04, 0.04, 0], [0, 0, 0.0625]])
    _, _, systs = SMALL_SIZE_UNCERTAINTY
    cov = stat + sum(np.outer(s["magnitudes"], s["magnitudes"]) * np.array(s["corr"]) for s in systs)
    mu, sigma, lo, hi, chi2 = blue(values, cov, 0.68)
    near_zero = combine(make_spec(values, stat, [dict(s, error_on_error=1e-9) for s in systs]), solver=solver)
    ci = near_zero["confidence_interval"]
    assert [near_zero["mu_hat"], ci["lower"], ci["upper"]] == pytest.approx([mu, lo, hi], abs=1e-6 * sigma)
    assert near_zero["goodness_of_fit"]["chi2"] == pytest.approx(chi2, rel=1e-6)

    uncertain = [dict(systs[0], error_on_error=0.2), dict(systs[1], error_on_error=0.3)]
    mu, lo, hi, chi2, scales = full_gamma_variance_fit(values, stat + 1e-6 * np.eye(3), uncertain, 0.68)
    r = combine(make_spec(values, stat, uncertain), solver=solver)
    sigma = (hi - lo) / 2
    assert r["converged"] and r["stability"] == "stable"
    assert [r["mu_hat"], r["confidence_interval"]["lower"], r["confidence_interval"]["upper"]] == pytest.approx(
        [mu, lo, hi], abs=2e-4 * sigma)  # the added variance moves the full fit by 5e-5 sigma
    assert r["goodness_of_fit"]["chi2"] == pytest.approx(chi2, abs=1e-3)
    assert r["diagnostics"]["profiled_variance_scales"] == pytest.approx(scales, rel=1e-3)
    if solver == "auto":
        with pytest.raises(ValueError, match="^Computation error: the analytic-perturbative solver needs a positive "
                                             "definite fixed covariance"):
            combine(make_spec(values, stat, uncertain), solver="analytic-perturbative")


def test_an_auxiliary_mean_shifts_every_measurement_by_its_systematic_on_every_road():
    """aux_mean a centres a systematic's nuisance parameters on a: each measurement moves by
    a s_i (projected onto the range of a rank-deficient correlation). The eigenbasis fit put a on
    each eigen-component instead, so that the shift hung on the eigenvectors' signs (two
    measurements, aux_mean 1: mu 1.0064 where the measurement-basis fits gave 0.9788), and the
    closed form ignored a (these measurements with aux_mean 0.1 on the first two systematics of
    the fixture above: mu 1.0027 at error_on_error 0 against 0.9840 at 1e-100)."""
    values, stat, _ = SMALL_SIZE_UNCERTAINTY
    common = np.full((3, 3), 1.0)  # rank 1: the projection of the ones vector is itself
    systs = [{"name": "a", "magnitudes": [0.1, 0.15, 0.12], "corr": [[1, 0.3, 0.2], [0.3, 1, 0.1], [0.2, 0.1, 1]],
              "aux_mean": 0.4},
             {"name": "c", "magnitudes": [0.05, 0.08, 0.1], "corr": common.tolist(), "aux_mean": -0.3}]
    cov = stat + sum(np.outer(s["magnitudes"], s["magnitudes"]) * np.array(s["corr"]) for s in systs)
    shifted = np.array(values) - sum(s["aux_mean"] * np.array(s["magnitudes"]) for s in systs)
    mu, sigma, lo, hi, chi2 = blue(shifted, cov, 0.68)
    for solver in ["auto", "numerical", "numerical-paper", "analytic-perturbative"]:
        for eoe in [0.0, 1e-9]:
            r = combine(make_spec(values, stat, [dict(s, error_on_error=eoe) for s in systs]), solver=solver)
            ci = r["confidence_interval"]
            assert [r["mu_hat"], ci["lower"], ci["upper"]] == pytest.approx([mu, lo, hi], abs=1e-6 * sigma), (solver, eoe)
            assert r["goodness_of_fit"]["chi2"] == pytest.approx(chi2, rel=1e-6, abs=1e-9), (solver, eoe)
    uncertain = [dict(systs[0], error_on_error=0.3), dict(systs[1], error_on_error=0.5)]
    mu, lo, hi, chi2, scales = full_gamma_variance_fit(values, stat, uncertain, 0.68)
    sigma = (hi - lo) / 2
    for solver in ["numerical", "numerical-paper"]:
        r = combine(make_spec(values, stat, uncertain), solver=solver)
        assert r["converged"] and r["stability"] == "stable"
        assert [r["mu_hat"], r["confidence_interval"]["lower"], r["confidence_interval"]["upper"]] == pytest.approx(
            [mu, lo, hi], abs=1e-5 * sigma), solver
        assert r["goodness_of_fit"]["chi2"] == pytest.approx(chi2, abs=1e-6), solver
        assert r["diagnostics"]["profiled_variance_scales"] == pytest.approx(scales, rel=1e-4), solver


def test_auto_leaves_a_huge_systematic_to_the_numerical_fit():
    """A systematic 1e17 times the statistical errors: the one-step analytic answer was
    0.32 sigma off with sigma at 0.30 of the profile's, yet said converged. Beyond its range
    the analytic solver refuses and auto takes the numerical fit; within it they agree."""
    values, stat = [1.0, 1.3, 0.8], np.diag([0.04, 0.09, 0.0625])
    for scale, analytic_takes_it in [(1e4, True), (1e17, False)]:
        spec = make_spec(values, stat, [{"name": "s", "magnitudes": [0.1 * scale, 0.15 * scale, 0.12 * scale],
                                         "corr": [[1, 0.3, 0.2], [0.3, 1, 0.1], [0.2, 0.1, 1]], "error_on_error": 0.3}])
        exact = combine(spec, solver="numerical")
        auto = combine(spec)
        sigma = exact["confidence_interval"]["sigma"]
        assert auto["mu_hat"] == pytest.approx(exact["mu_hat"], abs=1e-6 * sigma), scale
        assert auto["confidence_interval"]["sigma"] == pytest.approx(sigma, rel=1e-6), scale
        assert auto["diagnostics"]["effective_solver"] == (
            "analytic-perturbative" if analytic_takes_it else "numerical-paper"), scale
        if not analytic_takes_it:
            with pytest.raises(ValueError, match="^Computation error: the analytic-perturbative solver loses its "
                                                 "accuracy when the systematics' variances exceed"):
                combine(spec, solver="analytic-perturbative")


@pytest.mark.parametrize("solver", ["numerical", "numerical-paper"])
def test_a_fit_that_did_not_converge_is_not_called_stable(solver):
    # 1e20: the minimiser stalls; 1e5: it ends on the nuisance parameters' guard bound (50),
    # which is no optimum of the model (it said converged).
    for size in [1e20, 1e5]:
        spec = make_spec([size, -size], np.eye(2), [{"name": "s", "magnitudes": [1.0, 1.0],
                                                     "corr": np.eye(2).tolist(), "error_on_error": 0.3}])
        r = combine(spec, solver=solver)
        assert (r["converged"], r["stability"]) == (False, "unconverged"), (size, r["optimizer"])
    assert combine(uncertain_spec(0.3), solver=solver)["stability"] == "stable"


def full_gamma_variance_fit(values, stat, systs, level):
    """The gamma-variance likelihood written out over all its parameters (mu, one nuisance
    parameter per measurement and systematic, one log-variance per systematic), minimised by
    scipy's BFGS; the interval ends are the roots of the profile likelihood ratio (brentq on
    nested minimisations). The oracle of the closed-form profiling. (MINOS on the same
    objective stops about 1e-5 of sigma short of the crossing.) chi2 is twice the minimum less
    its value at perfect agreement. A systematic's nuisance parameters are centred on its
    aux_mean."""
    y = np.asarray(values, float)
    n = len(y)
    w = np.linalg.inv(np.asarray(stat, float))
    parts = []
    for s in systs:
        c = np.asarray(s["corr"], float)
        ev, vec = np.linalg.eigh(c)
        keep = ev > 1e-10
        proj = vec[:, keep] @ vec[:, keep].T
        a = keep.sum() / 2 + 1 / (4 * s["error_on_error"] ** 2)
        parts.append((np.asarray(s["magnitudes"], float), np.linalg.pinv(c), proj, a, 1 / (4 * s["error_on_error"] ** 2),
                      s.get("aux_mean", 0.0)))

    def nll(mu, x):
        r = y - mu
        total = 0.0
        for k, (m, prec, proj, a, c, aux) in enumerate(parts):
            th, lam = x[k * (n + 1): k * (n + 1) + n], x[k * (n + 1) + n]
            r = r - m * (proj @ th)
            total += a * lam + 0.5 * (th - aux) @ prec @ (th - aux) / np.exp(lam) + c / np.exp(lam)
        return 0.5 * r @ w @ r + total

    def profile(mu):
        res = optimize.minimize(lambda x: nll(mu, x), np.zeros(len(parts) * (n + 1)), method="BFGS",
                                options={"gtol": 1e-11})
        return res.fun, res.x

    best = optimize.minimize(lambda z: nll(z[0], z[1:]), np.r_[y.mean(), np.zeros(len(parts) * (n + 1))],
                             method="BFGS", options={"gtol": 1e-11})
    mu, f_hat = best.x[0], best.fun
    target = f_hat + stats.chi2.ppf(level, 1) / 2
    ends = [optimize.brentq(lambda m: profile(m)[0] - target, mu + d * 3.0, mu, xtol=1e-12) for d in (-1, 1)]
    sat = sum(a * (1 + np.log(c / a)) for _, _, _, a, c, _ in parts)
    scales = [math.exp(best.x[1 + k * (n + 1) + n]) for k in range(len(parts))]
    return mu, ends[0], ends[1], 2 * (f_hat - sat), scales


@pytest.mark.parametrize("solver", ["numerical", "numerical-paper"])
def test_the_fit_with_nuisance_parameters_profiled_in_closed_form_equals_the_full_fit(solver):
    """Correlated statistical errors, a full-rank, a fully correlated (rank 1) and an
    uncorrelated systematic of uncertain size."""
    rng = np.random.default_rng(4)
    values = [1.2, 0.4, 1.9, 0.8, 1.5]
    a = rng.normal(0, 0.3, (5, 5))
    stat = a @ a.T / 5 + np.diag([0.3, 0.5, 0.4, 0.6, 0.35])
    b = rng.normal(0, 1, (5, 5))
    c = b @ b.T + 5 * np.eye(5)
    d = np.sqrt(np.diag(c))
    systs = [
        {"name": "full", "magnitudes": [0.3, 0.5, 0.4, 0.2, 0.6], "corr": (c / np.outer(d, d)).tolist(), "error_on_error": 0.3},
        {"name": "common", "magnitudes": [0.4] * 5, "corr": np.ones((5, 5)).tolist(), "error_on_error": 0.5},
        {"name": "each", "magnitudes": [0.2, 0.3, 0.2, 0.4, 0.3], "corr": np.eye(5).tolist(), "error_on_error": 0.2},
    ]
    mu, lo, hi, chi2, scales = full_gamma_variance_fit(values, stat, systs, 0.68)
    r = combine(make_spec(values, stat, systs), solver=solver)
    sigma = (hi - lo) / 2
    assert r["converged"] and r["stability"] == "stable"
    assert r["mu_hat"] == pytest.approx(mu, abs=1e-5 * sigma)
    assert [r["confidence_interval"]["lower"], r["confidence_interval"]["upper"]] == pytest.approx([lo, hi], abs=1e-5 * sigma)
    assert r["goodness_of_fit"]["chi2"] == pytest.approx(chi2, abs=1e-6)
    assert r["diagnostics"]["profiled_variance_scales"] == pytest.approx(scales, rel=1e-4)
