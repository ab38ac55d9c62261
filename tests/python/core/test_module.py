import pathlib
import subprocess
import sys

import pytest

import korvalis
import korvalis._core as core

from conftest import run_fresh

# Every public name of korvalis._core in registration order (aliases last).
FUNCTIONS_1 = """
from_pyhf workspace_audit workspace_combine
measurement_combine_build_spec_json measurement_combine_build_spec_from_manifest_json
measurement_combine_json measurement_combine_calibrate_json measurement_combine_calibrate_study_json
measurement_combine_scenario_study_json measurement_combine_calibration_campaign_json
measurement_combine_solver_parity_scenario_study_json
measurement_combine_solver_parity_calibration_campaign_json
measurement_combine_solver_parity_scenario_study_reports_json
measurement_combine_solver_parity_calibration_campaign_reports_json
measurement_combine_solver_parity_scenario_study_markdown
measurement_combine_solver_parity_calibration_campaign_markdown
measurement_combine_solver_parity_scenario_study_summary_json
measurement_combine_solver_parity_scenario_study_summary_markdown
measurement_combine_solver_parity_calibration_campaign_summary_json
measurement_combine_solver_parity_calibration_campaign_summary_markdown
measurement_combine_calibration_campaign_summary_json
measurement_combine_calibration_campaign_summary_markdown
measurement_combine_calibration_campaign_brief_json measurement_combine_calibration_campaign_brief_markdown
measurement_combine_calibration_campaign_family_report_json
measurement_combine_calibration_campaign_family_report_markdown
measurement_combine_calibration_campaign_family_matrix_json
measurement_combine_calibration_campaign_family_matrix_markdown
measurement_combine_calibration_campaign_portfolio_json
measurement_combine_calibration_campaign_portfolio_markdown
measurement_combine_calibration_campaign_portfolio_stability_json
measurement_combine_calibration_campaign_portfolio_stability_markdown
workspace_prune workspace_rename workspace_sorted workspace_digest workspace_to_xml
simplemodel_uncorrelated simplemodel_correlated apply_patchset
from_histfactory histfactory_bin_edges_by_channel read_root_histogram _read_root_histogram_bytes
fit map_fit fit_batch fit_toys
set_eval_mode set_threads get_eval_mode has_accelerate has_cuda has_metal
asimov_data poisson_toys ranking
lsoda lsoda_callback forward_sensitivity_solve forward_sensitivity_solve_callback rk4_linear rk4_linear_dde
ols_fit hypotest hypotest_toys profile_scan upper_limit upper_limits
sample sample_walnuts sample_mams cls_curve ads_hill ads_adstock_geometric
kalman_filter kalman_smooth kalman_em kalman_forecast kalman_simulate
garch11_fit sv_logchi2_fit egarch11_fit gjr_garch11_fit
emax_predict emax_nll sigmoid_emax_predict sigmoid_emax_nll idr_simulate idr_nll
cumulative_incidence gray_test fine_gray_fit ode_pk_solve ode_pk_nll_py
panel_fe did event_study iv_2sls aipw_ate rosenbaum_bounds
nlme_foce nlme_saem bootstrap_nlme pk_vpc pk_gof pk_npde read_nonmem read_xpt write_xpt xpt_to_nonmem scm
kaplan_meier log_rank_test
churn_generate_data churn_retention churn_risk_model churn_uplift churn_diagnostics churn_cohort_matrix
churn_compare churn_uplift_survival churn_bootstrap_hr churn_ingest
from_arrow_ipc from_parquet from_parquet_with_modifiers to_arrow_yields_ipc to_arrow_params_ipc
""".split()
CLASSES_1 = """
HistFactoryModel UnbinnedModel HybridModel Posterior BetaBinomialModel DelayCorrectionModel KalmanModel
GaussianMeanModel FunnelModel FunnelNcpModel StdNormalModel LinearRegressionModel LogisticRegressionModel
OrderedLogitModel OrderedProbitModel PoissonRegressionModel NegativeBinomialRegressionModel
GammaRegressionModel TweedieRegressionModel GevModel GpdModel EightSchoolsModel
""".split()
FUNCTIONS_2 = "meta_fixed meta_random chain_ladder mack_chain_ladder".split()
CLASSES_2 = """
ComposedGlmModel LmmMarginalModel ExponentialSurvivalModel WeibullSurvivalModel LogNormalAftModel CoxPhModel
IntervalCensoredWeibullModel IntervalCensoredWeibullAftModel IntervalCensoredExponentialModel
IntervalCensoredLogNormalModel OneCompartmentOralPkModel OneCompartmentOralPkNlmeModel
TwoCompartmentIvPkModel TwoCompartmentOralPkModel ThreeCompartmentIvPkModel ThreeCompartmentOralPkModel
MaximumLikelihoodEstimator FitResult FitMinimumResult
""".split()
FUNCTIONS_3 = "fault_tree_mc fault_tree_mc_ce_is".split()
FUNCTIONS_4 = """
profile_ci_py
beta_binomial_design_analyze_json beta_binomial_design_operating_characteristics_json
beta_binomial_design_posterior_predictive_json beta_binomial_design_prior_sensitivity_json
beta_binomial_design_report_json beta_binomial_design_report_markdown
normal_normal_design_analyze_json normal_normal_design_operating_characteristics_json
normal_normal_design_posterior_predictive_json normal_normal_design_prior_sensitivity_json
normal_normal_design_report_json normal_normal_design_report_markdown
average_be be_power be_sample_size simulate_trial map_estimate ads_cuped_adjust ads_cure_adjust render_viz
""".split()
ALIASES = {"PyModel": "HistFactoryModel", "PyFitResult": "FitResult", "PyFitMinimumResult": "FitMinimumResult"}
ORDER = ["__version__"] + FUNCTIONS_1 + CLASSES_1 + FUNCTIONS_2 + CLASSES_2 + FUNCTIONS_3 + FUNCTIONS_4


def test_registration_table_is_complete():
    # The reference list itself: 156 functions, 41 classes, each once.
    assert len(FUNCTIONS_1) == 129 and len(FUNCTIONS_4) == 21
    assert len(FUNCTIONS_1 + FUNCTIONS_2 + FUNCTIONS_3 + FUNCTIONS_4) == 156
    assert len(CLASSES_1 + CLASSES_2) == 41
    assert len(set(ORDER)) == len(ORDER) == 198


def test_all_follows_registration_order():
    expected = [n for n in ORDER if hasattr(core, n)]
    expected += [a for a, target in ALIASES.items() if hasattr(core, target)]
    assert core.__all__ == expected
    assert core.__all__[0] == "__version__"
    # The families built so far are all there.
    for name in ["set_threads", "set_eval_mode", "get_eval_mode", "has_cuda", "has_metal",
                 "has_accelerate", "FitResult", "FitMinimumResult"]:
        assert name in core.__all__
    # The module's own attribute order follows the same table.
    registered = set(core.__all__)
    assert [k for k in vars(core) if k in registered] == core.__all__


def test_every_public_attribute_is_registered():
    public = {k for k in vars(core) if not k.startswith("_") or k == "_read_root_histogram_bytes"}
    assert public <= set(core.__all__), public - set(core.__all__)


def test_aliases_are_the_registered_objects():
    for alias, target in ALIASES.items():
        if hasattr(core, target):
            assert getattr(core, alias) is getattr(core, target)
        else:
            assert not hasattr(core, alias)
    assert core.PyFitResult is core.FitResult
    assert core.PyFitMinimumResult is core.FitMinimumResult


def test_package_reexports_the_core():
    assert korvalis.__version__ == "0.10.1"
    assert core.__version__ == "0.10.1"
    assert core.__doc__ == "Python submodule: korvalis._core"
    assert list(korvalis.__all__) == core.__all__
    for name in core.__all__:
        assert getattr(korvalis, name) is getattr(core, name)


def test_functions_carry_their_signature_first():
    for name in ["set_threads", "set_eval_mode", "get_eval_mode", "has_cuda", "has_metal", "has_accelerate"]:
        assert getattr(core, name).__doc__.startswith(name + "(")


def test_reimport_reuses_classes_and_keeps_settings():
    out = run_fresh("""
        import importlib, sys
        import korvalis._core as first
        first.set_eval_mode("parity")
        del sys.modules["korvalis._core"]
        second = importlib.import_module("korvalis._core")
        print(second is not first, second.FitResult is first.FitResult,
              second.__all__ == first.__all__, second.get_eval_mode())
    """)
    assert out == ["True", "True", "True", "parity"]


def test_internal_fault_is_a_base_exception_outside_the_module(hooks):
    try:
        hooks._test_internal_fault()
    except Exception:  # noqa: BLE001 - must not be reachable
        raise AssertionError("an internal fault must not be an Exception")
    except BaseException as e:  # noqa: BLE001
        fault = type(e)
        assert "deliberate fault" in str(e)
    assert issubclass(fault, BaseException) and not issubclass(fault, Exception)
    assert all(getattr(core, n) is not fault for n in dir(core))


@pytest.mark.parametrize("call,name", [
    (lambda c: c._test_internal_fault(), "_test_internal_fault"),
    (lambda c: c._TestFaultProbe(True), "_TestFaultProbe.__init__"),
    (lambda c: c._TestFaultProbe(fault=True), "_TestFaultProbe.__init__"),
    (lambda c: c._TestFaultProbe().method(), "_TestFaultProbe.method"),
    (lambda c: c._TestFaultProbe().method(x=2), "_TestFaultProbe.method"),
    (lambda c: c._TestFaultProbe.method(c._TestFaultProbe(), 1), "_TestFaultProbe.method"),
    (lambda c: c._TestFaultProbe.static_method(), "_TestFaultProbe.static_method"),
    (lambda c: c._TestFaultProbe().static_method(), "_TestFaultProbe.static_method"),
    (lambda c: c._TestFaultProbe().prop, "_TestFaultProbe.prop"),
    (lambda c: c._TestFaultProbe.static_prop, "_TestFaultProbe.static_prop"),
])
def test_internal_fault_names_the_function_it_escaped(hooks, call, name):
    with pytest.raises(BaseException) as info:
        call(hooks)
    assert type(info.value).__name__ == "PanicException"
    assert str(info.value) == "internal fault in %s: deliberate fault for the tests" % name
    assert info.value.__traceback__ is not None


def test_every_function_object_names_its_faults(hooks):
    # Every nanobind function object alive after import, reachable or not (constructors,
    # static methods, property accessors, overload sets), goes through the naming entry point,
    # and the wrapping leaves what describes the function untouched.
    import gc

    # Other extensions built with nanobind (jaxlib, loaded by the samplers' peers) have their
    # own function objects of the same types: only ours are counted.
    functions = [o for o in gc.get_objects()
                 if type(o).__module__ == "nanobind" and type(o).__name__ in ("nb_func", "nb_method")
                 and str(getattr(o, "__module__", "")).startswith("korvalis")]
    assert len(functions) > 500
    unnamed = [getattr(f, "__qualname__", None) or f.__name__ for f in functions if not hooks._test_names_faults(f)]
    assert unnamed == []
    assert core.fit.__doc__.startswith("fit(")
    assert core.fit.__nb_signature__[0][0].startswith("def fit(model")
    assert core.HistFactoryModel.n_params.__qualname__ == "HistFactoryModel.n_params"


def test_fault_names_survive_a_second_import():
    out = run_fresh("""
        import importlib, sys
        import korvalis._core as first
        del sys.modules["korvalis._core"]
        second = importlib.import_module("korvalis._core")
        for c in (first, second):
            if not hasattr(c, "_test_internal_fault"):
                print("skip")
                continue
            for call in (c._test_internal_fault, lambda: c._TestFaultProbe().method()):
                try:
                    call()
                except BaseException as e:
                    print(str(e).split(":")[0].replace(" ", "_"))
    """)
    assert out in (["skip", "skip"], ["internal_fault_in__test_internal_fault",
                                      "internal_fault_in__TestFaultProbe.method"] * 2)


def test_import_builds_no_pool():
    # Were the pool built at import, set_threads could no longer configure it.
    out = run_fresh("""
        import korvalis
        print(korvalis.set_threads(5))
    """, KORVALIS_NUM_THREADS="2")
    assert out == ["True"]


def test_bad_input_never_crashes_or_faults():
    # Every function of this surface, fed hostile values positionally and by keyword, raises
    # an ordinary exception (or answers) and never reaches the internal-fault exception.
    out = run_fresh("""
        import math
        import numpy as np
        import korvalis._core as c

        bad = [None, 0, -1, 2**64, 10**400, -0.0, math.nan, math.inf, "", "x" * 100000,
               "\\ud800", b"", bytearray(3), [], [None], [[]], [[1.0], []], {}, {"a": 1},
               object(), np.zeros(0), np.zeros((3, 3)), np.array(["a"]), np.zeros(5)[::-2],
               np.array(1.0), [math.nan] * 3, (x for x in [])]
        targets = [(c.set_threads, "threads"), (c.set_eval_mode, "mode")]
        targets += [(getattr(c, n), "values") for n in dir(c) if n.startswith("_test_")
                    and n not in ("_test_internal_fault",)]
        calls = 0
        for fn, kw in targets:
            for value in bad:
                for call in (lambda: fn(value), lambda: fn(**{kw: value}), lambda: fn(value, value),
                             lambda: fn("params", value), lambda: fn("m", value, 2, 2)):
                    try:
                        call()
                    except Exception:
                        pass
                    calls += 1
        for cls in (c.FitResult, c.FitMinimumResult):
            for value in bad:
                try:
                    cls(value)
                except TypeError:
                    pass
        c.set_eval_mode("fast")
        print(calls > 0, c.get_eval_mode(), c.has_cuda(), c.has_metal(), c.has_accelerate())
    """)
    assert out == ["True", "fast", "False", "False", "False"]


def test_exit_is_quiet_and_calls_keep_no_references():
    # The calls hold no reference to their arguments or results once they return.
    import json
    import sys

    ws = json.dumps({"channels": [{"name": "c", "samples": [{"name": "s", "data": [5.0, 6.0], "modifiers": [
        {"name": "mu", "type": "normfactor", "data": None}]}]}],
        "observations": [{"name": "c", "data": [7.0, 8.0]}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}], "version": "1.0.0"})
    m = core.HistFactoryModel.from_workspace(ws)
    f = core.fit(m)
    before = sys.getrefcount(m), sys.getrefcount(f)
    for _ in range(20):
        core.fit(m, data=[7.0, 9.0])
        core.hypotest(1.0, m)
        core.profile_ci_py(m, f, param_idx=0)
        m.with_observed_main([7.0, 9.0])
        f.parameters
    assert (sys.getrefcount(m), sys.getrefcount(f)) == before
    # A Minuit object in a script's globals keeps the globals (and our objects in them)
    # alive past the end of the interpreter; that is no leak of ours and prints nothing.
    pytest.importorskip("iminuit")
    code = """
        import iminuit, json, sys, korvalis._core as core
        m = core.HistFactoryModel.from_workspace(%r)
        f = core.fit(m)
        mi = iminuit.Minuit(lambda x: (x[0] - 1.0) ** 2, [0.0])
        mi.errordef = 0.5
        mi.migrad()
        print("done")
    """ % ws
    import subprocess
    import textwrap

    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and proc.stdout.split() == ["done"]
    assert "leaked" not in proc.stderr, proc.stderr


def test_every_docstring_is_valid_text():
    # A C escape such as "\x82f" reads the "f" as a hex digit and leaves broken UTF-8,
    # which makes help() and the signature of the function raise.
    for name in core.__all__:
        obj = getattr(core, name)
        assert isinstance(obj.__doc__, (str, type(None))), name
    assert "supplies `\u2202f/\u2202y`" in core.lsoda_callback.__doc__


def test_checked_in_stub_matches_the_module_and_ships_with_it():
    # A changed signature or docstring comes with its regenerated stub
    # (python scripts/gen_stub.py), so the change is visible in review.
    pytest.importorskip("nanobind.stubgen")
    root = pathlib.Path(__file__).resolve().parents[3]
    r = subprocess.run([sys.executable, str(root / "scripts" / "gen_stub.py"), "--check"],
                       capture_output=True, text=True, cwd=root / "tests")
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-2000:]
    installed = pathlib.Path(korvalis.__file__).parent
    assert (installed / "_core.pyi").read_text() == (root / "python" / "korvalis" / "_core.pyi").read_text()
    assert (installed / "py.typed").is_file()
