"""Toy calibrations, calibration studies, scenario studies and calibration campaigns from
Python: reports independent of the thread count, the documented defaults, argument and
document faults, and the toys' goodness of fit against the chi-square distribution."""

import json
import math
import subprocess
import sys

import numpy as np
import pytest
from conftest import run_fresh
from scipy import stats

import korvalis._core as core

SPEC = {
    "schema_version": "korvalis_measurement_combination_v0",
    "poi": "mu",
    "measurements": [{"name": "m0", "value": 1.0}, {"name": "m1", "value": 1.3}, {"name": "m2", "value": 0.8}],
    "stat_covariance": [[0.04, 0.0, 0.0], [0.0, 0.09, 0.0], [0.0, 0.0, 0.0625]],
    "systematics": [
        {"name": "a", "magnitudes": [0.1, 0.15, 0.12], "corr": [[1, 0.3, 0.2], [0.3, 1, 0.1], [0.2, 0.1, 1]],
         "error_on_error": 0.2},
        {"name": "b", "magnitudes": [0.05, 0.08, 0.1], "corr": np.eye(3).tolist(), "error_on_error": 0.3},
    ],
}
SCENARIOS = {
    "schema_version": "korvalis_measurement_combination_scenarios_v0",
    "scenarios": [
        {"name": "a_only", "error_on_error": [{"systematic": "a", "value": 0.5}]},
        {"name": "both", "error_on_error": [{"systematic": "a", "value": 0.2}, {"systematic": "b", "value": 0.3}]},
    ],
}
SPEC_JSON = json.dumps(SPEC)
SCENARIOS_JSON = json.dumps(SCENARIOS)


def test_reports_do_not_depend_on_the_thread_count():
    code = f"""
        import hashlib, json
        import korvalis._core as core
        core.set_threads({{threads}})
        spec, study = {SPEC_JSON!r}, {SCENARIOS_JSON!r}
        texts = [
            core.measurement_combine_calibrate_study_json(spec, n_toys=4, seeds=[1, 2]),
            core.measurement_combine_scenario_study_json(spec, study),
            core.measurement_combine_calibration_campaign_json(spec, study, n_toys=4, seeds=[1, 2]),
            core.measurement_combine_calibrate_json(spec, n_toys=4, seed=1, solver="numerical"),
        ]
        print(*[hashlib.sha256(t.encode()).hexdigest() for t in texts])
    """
    one = run_fresh(code.replace("{threads}", "1"))
    eight = run_fresh(code.replace("{threads}", "8"))
    assert len(one) == 4
    assert one == eight
    again = run_fresh(code.replace("{threads}", "8"))
    assert again == eight


def test_calibration_study_report_shape_and_single_seed():
    study = json.loads(core.measurement_combine_calibrate_study_json(SPEC_JSON, n_toys=3, seeds=(42,)))
    assert list(study) == ["schema_version", "poi", "ci_level", "n_toys", "seeds", "stability", "reference",
                           "per_seed", "aggregate"]
    assert study["schema_version"] == "korvalis_measurement_combination_calibration_study_v0"
    assert study["stability"] == "stable"
    single = json.loads(core.measurement_combine_calibrate_json(SPEC_JSON, n_toys=3, seed=42))
    assert list(single) == ["schema_version", "poi", "ci_level", "n_toys", "seed", "stability", "reference", "summary"]
    assert study["per_seed"] == [{"seed": 42, "summary": single["summary"]}]
    assert single["summary"]["toy_generation_method"] == (
        "measurement_side_gvm_unbiased_sigma2_star_normalized_spec_original_theta")
    agg = study["aggregate"]
    assert agg["n_runs"] == 1
    assert agg["min_mean_sigma"] == agg["max_mean_sigma"] == single["summary"]["mean_sigma"]
    assert len(agg) == 16
    # The default seeds, in order.
    default = json.loads(core.measurement_combine_calibrate_study_json(SPEC_JSON, n_toys=1, solver="numerical"))
    assert default["seeds"] == [42, 43, 44]
    assert [run["seed"] for run in default["per_seed"]] == [42, 43, 44]
    assert default["per_seed"][0]["summary"]["toy_generation_method"] == (
        "measurement_side_gvm_unbiased_sigma2_star_normalized_spec")


def test_scenario_study_and_campaign_reports():
    report = json.loads(core.measurement_combine_scenario_study_json(SPEC_JSON, SCENARIOS_JSON))
    assert list(report) == ["schema_version", "poi", "ci_level", "stability", "baseline", "scenarios", "aggregate"]
    both = report["scenarios"][1]
    assert both["assignments"] == SCENARIOS["scenarios"][1]["error_on_error"]
    assert both["comparison"]["mu_shift_from_baseline"] == 0.0
    assert both["comparison"]["sigma_ratio_to_baseline"] == 1.0
    assert both["result"] == report["baseline"]
    assert report["aggregate"]["n_scenarios"] == 2
    campaign = json.loads(core.measurement_combine_calibration_campaign_json(SPEC_JSON, SCENARIOS_JSON, n_toys=2,
                                                                             seeds=[3, 3]))
    assert campaign["seeds"] == [3, 3]
    assert campaign["stability"] == "research-grade"
    assert campaign["baseline"] == report["baseline"]
    entry = campaign["scenarios"][0]
    assert list(entry) == ["name", "assignments", "fit", "calibration", "comparison"]
    assert entry["fit"] == report["scenarios"][0]["result"]
    assert entry["calibration"]["n_runs"] == 2
    assert entry["comparison"]["fit_sigma_ratio_to_baseline"] == pytest.approx(
        report["scenarios"][0]["comparison"]["sigma_ratio_to_baseline"], rel=1e-15)
    assert list(campaign["aggregate"])[-2:] == ["widest_fit_interval_scenario",
                                                "highest_calibration_sigma_ratio_scenario"]


def test_toy_q_is_chi_square_with_n_minus_1_degrees_of_freedom():
    """With a small error on error the toys' goodness-of-fit statistic follows chi2(n - 1):
    mean within 4 standard errors of df, and a Kolmogorov-type check on the quantiles is
    left to the C++ tests; here the mean and spread of 600 toys against scipy."""
    spec = {
        "schema_version": "korvalis_measurement_combination_v0",
        "poi": "mu",
        "measurements": [{"name": f"m{i}", "value": v} for i, v in enumerate([5.0, 5.4, 4.7, 5.2, 5.1])],
        "stat_covariance": np.diag([0.09, 0.16, 0.12, 0.2, 0.1]).tolist(),
        "systematics": [{"name": "s", "magnitudes": [0.2, 0.25, 0.15, 0.3, 0.2], "corr": np.eye(5).tolist(),
                         "error_on_error": 0.02}],
    }
    summary = json.loads(core.measurement_combine_calibrate_json(json.dumps(spec), n_toys=600, seed=5))["summary"]
    df = summary["df"]
    assert df == 4
    assert abs(summary["mean_q"] - stats.chi2(df).mean()) < 4 * summary["sem_q"]
    assert summary["sd_q"] == pytest.approx(stats.chi2(df).std(), rel=0.2)
    assert summary["sem_q"] == pytest.approx(summary["sd_q"] / math.sqrt(600), rel=1e-15)


@pytest.mark.parametrize("solver", ["auto", "numerical", "numerical-paper"])
def test_toys_of_values_far_from_zero_are_the_toys_of_their_offsets(solver):
    """The toys depend on the values only through their offsets: values 1 apart around 1e20
    calibrate as the same values less their middle. Drawn around 1e20 every toy's noise
    rounded away (mean_q 9e-29 with sd 0 said as a result; "invalid mu bounds" on auto)."""
    stat = np.diag([1.0, 0.6, 0.9])
    syst = [{"name": "s", "magnitudes": [0.4, 0.7, 0.5], "corr": [[1, 0.3, 0.2], [0.3, 1, 0.1], [0.2, 0.1, 1]],
             "error_on_error": 0.3}]

    def calibrate(values):
        spec = {"schema_version": "korvalis_measurement_combination_v0", "poi": "mu",
                "measurements": [{"name": f"m{i}", "value": float(v)} for i, v in enumerate(values)],
                "stat_covariance": stat.tolist(), "systematics": syst}
        return json.loads(core.measurement_combine_calibrate_json(json.dumps(spec), n_toys=24, seed=3, solver=solver))

    for offset in [1e20, -1e140]:
        values = np.add([1.0, 0.5, -0.8], offset)
        middle = 0.5 * values.min() + 0.5 * values.max()
        far, near = calibrate(values), calibrate(values - middle)
        assert far["summary"] == near["summary"], offset
        assert far["summary"]["sd_q"] > 0.1
        assert far["reference"]["mu_hat"] == middle + near["reference"]["mu_hat"]


ENGINE_FAULTS = [
    (lambda: core.measurement_combine_calibrate_json(SPEC_JSON, n_toys=0), "n_toys must be >= 1"),
    (lambda: core.measurement_combine_calibrate_study_json(SPEC_JSON, n_toys=0, seeds=[]),
     "calibration study requires at least one seed"),
    (lambda: core.measurement_combine_calibration_campaign_json(SPEC_JSON, SCENARIOS_JSON, seeds=[]),
     "calibration campaign requires at least one seed"),
    (lambda: core.measurement_combine_calibrate_study_json(SPEC_JSON, n_toys=2**63, seeds=[1, 2]),
     "n_toys is too large: n_toys = 9223372036854775808 for each of 2 seeds is more than 2^64 - 1 toys in all"),
    (lambda: core.measurement_combine_calibration_campaign_json(SPEC_JSON, SCENARIOS_JSON, n_toys=0),
     "n_toys must be >= 1"),
    (lambda: core.measurement_combine_calibrate_json(SPEC_JSON, ci_level=1.5), "ci_level must satisfy 0 < ci_level < 1, got=1.5"),
    (lambda: core.measurement_combine_scenario_study_json(SPEC_JSON, json.dumps(
        {**SCENARIOS, "scenarios": SCENARIOS["scenarios"] * 2})), "duplicate scenario name 'a_only'"),
    (lambda: core.measurement_combine_scenario_study_json(SPEC_JSON, json.dumps(
        {**SCENARIOS, "scenarios": [{"name": "x", "error_on_error": [{"systematic": "c", "value": 0.1}]}]})),
     "scenario 'x' references unknown systematic 'c'"),
    (lambda: core.measurement_combine_scenario_study_json(SPEC_JSON, json.dumps(
        {**SCENARIOS, "scenarios": [{"name": "x", "error_on_error": [{"systematic": "a", "value": -1}]}]})),
     "scenario 'x' has negative error_on_error for systematic 'a'"),
    # Below about 1e-154 the penalty overflows and the solvers return a wrong optimum or none.
    (lambda: core.measurement_combine_scenario_study_json(SPEC_JSON, json.dumps(
        {**SCENARIOS, "scenarios": [{"name": "x", "error_on_error": [{"systematic": "a", "value": 5e-324}]}]})),
     "scenario 'x' error_on_error for systematic 'a' must be 0 or >= 1e-100"),
    (lambda: core.measurement_combine_scenario_study_json(SPEC_JSON, json.dumps({**SCENARIOS, "schema_version": "v9"})),
     "unsupported scenario study schema_version 'v9'"),
]


@pytest.mark.parametrize("call,message", ENGINE_FAULTS)
def test_engine_faults_raise_value_error(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value).endswith(message)
    assert str(info.value).startswith(("Validation error: ", "Computation error: "))


def test_known_sizes_and_single_measurement():
    known = dict(SPEC, systematics=[dict(s, error_on_error=0.0) for s in SPEC["systematics"]])
    with pytest.raises(ValueError, match="^Validation error: toy calibration requires at least one systematic"):
        core.measurement_combine_calibrate_json(json.dumps(known), n_toys=2)
    single = dict(SPEC, measurements=SPEC["measurements"][:1], stat_covariance=[[0.04]],
                  systematics=[{"name": "s", "magnitudes": [0.1], "corr": [[1.0]], "error_on_error": 0.3}])
    with pytest.raises(ValueError, match="^Computation error: missing q_star in toy calibration output$"):
        core.measurement_combine_calibrate_json(json.dumps(single), n_toys=2)


def test_argument_faults():
    with pytest.raises(OverflowError):
        core.measurement_combine_calibrate_json(SPEC_JSON, n_toys=-1)
    with pytest.raises(OverflowError):
        core.measurement_combine_calibrate_json(SPEC_JSON, seed=2**64)
    with pytest.raises(OverflowError):
        core.measurement_combine_calibrate_study_json(SPEC_JSON, seeds=[1, -1])
    with pytest.raises(TypeError, match="n_toys"):
        core.measurement_combine_calibrate_json(SPEC_JSON, n_toys=128.0)
    with pytest.raises(TypeError, match="seeds"):
        core.measurement_combine_calibration_campaign_json(SPEC_JSON, SCENARIOS_JSON, seeds="42")
    with pytest.raises(TypeError, match="seeds"):
        core.measurement_combine_calibrate_study_json(SPEC_JSON, seeds=None)
    with pytest.raises(ValueError, match="^Unknown solver 'fast'"):
        core.measurement_combine_calibrate_json(SPEC_JSON, solver="fast")
    # The largest seed is accepted; a range is a seed list.
    top = json.loads(core.measurement_combine_calibrate_json(SPEC_JSON, n_toys=1, seed=2**64 - 1, solver="numerical"))
    assert top["seed"] == 2**64 - 1
    ranged = json.loads(core.measurement_combine_calibrate_study_json(SPEC_JSON, n_toys=1, seeds=range(2),
                                                                      solver="numerical"))
    assert ranged["seeds"] == [0, 1]


def test_document_faults_name_the_document():
    bad = "{"
    with pytest.raises(ValueError, match="^Invalid JSON: "):
        core.measurement_combine_calibrate_json(bad)
    with pytest.raises(ValueError, match="^Invalid JSON: "):
        core.measurement_combine_calibrate_study_json(bad)
    for fn in (core.measurement_combine_scenario_study_json, core.measurement_combine_calibration_campaign_json):
        with pytest.raises(ValueError, match="^Invalid measurement-combination JSON: "):
            fn(bad, bad)
        with pytest.raises(ValueError, match="^Invalid scenario-study JSON: "):
            fn(SPEC_JSON, bad, solver="nope")
        with pytest.raises(ValueError, match="^Invalid scenario-study JSON: .*missing field `scenarios`"):
            fn(SPEC_JSON, json.dumps({"schema_version": "korvalis_measurement_combination_scenarios_v0"}))
    # A scenario without assignments reads as the combination with every size known.
    no_list = {**SCENARIOS, "scenarios": [{"name": "known"}]}
    report = json.loads(core.measurement_combine_scenario_study_json(SPEC_JSON, json.dumps(no_list)))
    assert report["scenarios"][0]["assignments"] == []
    assert report["scenarios"][0]["result"]["optimizer"]["method"] == "closed_form_blue"


SCENARIO_DOCUMENTS = [
    # array forms read like objects; a scenario may leave its assignments out
    ([["x", [["a", 0.2]]]], [{"systematic": "a", "value": 0.2}]),
    ([["x"]], []),
    ([["x", [["a"]]]], "invalid length 1, expected struct ScenarioErrorOnErrorAssignment with 2 elements"),
    ([{"name": "x", "error_on_error": [{"systematic": "a", "error_on_error": 0.2}]}], "missing field `value`"),
    ([{"name": "x", "error_on_error": [{"systematic": "a", "value": None}]}], "invalid type: null, expected f64"),
]


@pytest.mark.parametrize("scenarios,expected", SCENARIO_DOCUMENTS)
def test_scenario_study_document_forms(scenarios, expected):
    text = json.dumps({"schema_version": "korvalis_measurement_combination_scenarios_v0", "scenarios": scenarios})
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=f"^Invalid scenario-study JSON: {expected} at line 1 column "):
            core.measurement_combine_scenario_study_json(SPEC_JSON, text)
    else:
        report = json.loads(core.measurement_combine_scenario_study_json(SPEC_JSON, text))
        assert report["scenarios"][0]["assignments"] == expected


def test_memory_of_a_calibration_does_not_grow_with_n_toys():
    """10^8 toys would need about 12 GB if every toy kept a slot until the end; folded as
    they finish, the call runs in a child limited to 1.5 GB of address space more than it
    had at start, until a Ctrl-C (sent by the child to itself) stops it."""
    code = f"""
import json, os, resource, signal, sys, threading
import korvalis._core as core
core.measurement_combine_calibrate_json({SPEC_JSON!r}, n_toys=2)  # pool and module pages in place
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm + (3 << 29), resource.RLIM_INFINITY))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
threading.Timer(1.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    core.measurement_combine_calibrate_json({SPEC_JSON!r}, n_toys=10**8)
    print("finished")
except KeyboardInterrupt:
    print("interrupted", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
except (ValueError, MemoryError) as e:
    print("refused", repr(e))
"""
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-2000:]
    words = child.stdout.split()
    assert words[0] == "interrupted", child.stdout
    assert int(words[1]) < 100 * 1024, words  # kB of resident memory gained while running


@pytest.mark.parametrize("solver", ["auto", "numerical", "numerical-paper", "analytic-perturbative"])
def test_smallest_error_on_error_is_the_known_size_limit(solver):
    """At the smallest accepted error_on_error every solver still finds the optimum that a tiny
    but ordinary one gives (below 1e-154 the perturbative solver gave mu -0.03 with sigma 9e-8
    for mu 1.111, sigma 0.189); below it the value is refused by name."""
    def spec(eoe):
        doc = json.loads(SPEC_JSON)
        for s in doc["systematics"]:
            s["error_on_error"] = eoe
        return json.dumps(doc)

    edge = json.loads(core.measurement_combine_json(spec(1e-100), solver=solver))
    ordinary = json.loads(core.measurement_combine_json(spec(1e-6), solver=solver))
    assert edge["mu_hat"] == pytest.approx(ordinary["mu_hat"], abs=1e-6)
    assert edge["confidence_interval"]["sigma"] == pytest.approx(ordinary["confidence_interval"]["sigma"], rel=1e-5)
    with pytest.raises(ValueError, match=r"systematics\[0\]\.error_on_error must be 0 or >= 1e-100"):
        core.measurement_combine_json(spec(1e-155), solver=solver)
