import copy
import math
import pickle

import pytest

import korvalis._core as core

FIT = dict(
    parameters=[1.25, -0.5, 3.0],
    uncertainties=[0.1, 0.2, 0.3],
    covariance=[1.0] * 9,
    nll=12.5,
    converged=True,
    n_iter=17,
    n_fev=23,
    n_gev=24,
    termination_reason="CONVERGENCE: REL_REDUCTION_OF_F <= FACTR*EPSMCH",
    final_grad_norm=1e-7,
    initial_nll=40.0,
    n_active_bounds=1,
    edm=2.5e-9,
    warnings=["parameter 'b' is at its bound", "second"],
)
MINIMUM = dict(
    parameters=[0.5, 2.0],
    nll=-3.25,
    converged=False,
    n_iter=1000,
    n_fev=2001,
    n_gev=2002,
    message="maximum number of iterations reached",
    initial_nll=7.0,
    final_gradient=[1e-3, -2e-3],
    edm=math.nan,
)
FIT_FIELDS = [k for k in FIT if k != "covariance"]


def same(a, b):
    return (isinstance(a, float) and math.isnan(a) and math.isnan(b)) or a == b


def test_fit_result_fields(hooks):
    r = hooks._test_fit_result(FIT)
    assert type(r) is core.FitResult
    for name in FIT_FIELDS:
        value = getattr(r, name)
        assert value == FIT[name], name
        assert type(value) is type(FIT[name]), name
    assert r.bestfit == r.parameters
    assert r.success is True and r.n_evaluations == 17
    assert r.twice_nll == 25.0


def test_fit_result_drops_covariance(hooks):
    r = hooks._test_fit_result(FIT)
    assert not hasattr(r, "covariance")
    with pytest.raises(AttributeError):
        r.covariance


def test_fit_minimum_result_fields(hooks):
    r = hooks._test_fit_minimum_result(MINIMUM)
    assert type(r) is core.FitMinimumResult
    for name, expected in MINIMUM.items():
        assert same(getattr(r, name), expected), name
    assert r.bestfit == [0.5, 2.0] and r.success is False and r.twice_nll == -6.5
    assert not hasattr(r, "n_evaluations") and not hasattr(r, "uncertainties")
    assert hooks._test_fit_minimum_result(dict(MINIMUM, final_gradient=None)).final_gradient is None


def test_default_record_reads_nan_and_empty(hooks):
    r = hooks._test_fit_result({})
    assert r.parameters == [] and r.warnings == [] and r.termination_reason == ""
    assert math.isnan(r.nll) and math.isnan(r.edm) and math.isnan(r.twice_nll)
    assert hooks._test_fit_minimum_result({}).final_gradient is None


@pytest.mark.parametrize("nll, twice", [(1.5, 3.0), (math.inf, math.inf), (-math.inf, -math.inf),
                                        (math.nan, math.nan), (1e308, math.inf), (-0.0, -0.0)])
def test_twice_nll(hooks, nll, twice):
    for make in (hooks._test_fit_result, hooks._test_fit_minimum_result):
        value = make(dict(nll=nll)).twice_nll
        assert same(value, twice)
        assert math.copysign(1, value) == math.copysign(1, twice) or math.isnan(twice)


def test_each_read_builds_a_new_object(hooks):
    r = hooks._test_fit_result(FIT)
    a, b = r.parameters, r.bestfit
    assert a == b and a is not b and r.parameters is not a
    a.append(99.0)
    r.warnings.clear()
    assert r.parameters == FIT["parameters"] and r.warnings == FIT["warnings"]
    m = hooks._test_fit_minimum_result(MINIMUM)
    g = m.final_gradient
    g[0] = 5.0
    assert m.final_gradient == MINIMUM["final_gradient"]


def test_counts_keep_full_unsigned_range(hooks):
    big = 2**64 - 1
    r = hooks._test_fit_result(dict(n_iter=big, n_fev=0, n_active_bounds=big))
    assert r.n_iter == big and r.n_evaluations == big and r.n_active_bounds == big and r.n_fev == 0


def test_results_are_read_only(hooks):
    fit = hooks._test_fit_result(FIT)
    minimum = hooks._test_fit_minimum_result(MINIMUM)
    names = FIT_FIELDS + ["bestfit", "twice_nll", "success", "n_evaluations"]
    for obj, attrs in ((fit, names), (minimum, list(MINIMUM) + ["bestfit", "twice_nll", "success"])):
        for name in attrs:
            with pytest.raises(AttributeError):
                setattr(obj, name, 1)
            with pytest.raises(AttributeError):
                delattr(obj, name)
        with pytest.raises(AttributeError):
            obj.extra = 1
    assert fit.nll == 12.5


@pytest.mark.parametrize("cls", [core.FitResult, core.FitMinimumResult])
def test_classes_cannot_be_made_or_extended_from_python(cls):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    # A bare instance made through __new__ holds no record: reading it is refused, not a crash.
    bare = cls.__new__(cls)
    with pytest.warns(RuntimeWarning), pytest.raises(TypeError):
        bare.parameters


def test_results_are_not_copied_or_pickled(hooks):
    r = hooks._test_fit_result(FIT)
    for op in (copy.copy, copy.deepcopy, pickle.dumps):
        with pytest.raises(TypeError):
            op(r)


def test_docstrings():
    assert core.FitResult.__doc__ == "Python wrapper for FitResult"
    assert core.FitMinimumResult.__doc__ == (
        "Python wrapper for OptimizationResult (fast-path: no covariance/Hessian).")
    for cls in (core.FitResult, core.FitMinimumResult):
        assert cls.bestfit.__doc__ == "Alias: `bestfit` (pyhf-style)."
        assert cls.twice_nll.__doc__ == "Alias: `twice_nll = 2 * nll` (pyhf-style)."
        assert cls.success.__doc__ == "Alias: `success` (pyhf-style)."
    m = core.FitMinimumResult
    assert m.nll.__doc__ == "Objective value at the minimum (NLL for likelihood models)."
    assert m.message.__doc__ == "Termination message from the optimizer."
    assert m.initial_nll.__doc__ == "Objective value at the initial point (before optimisation)."
    assert m.final_gradient.__doc__ == "Final gradient vector (None for gradient-free paths)."
    assert m.edm.__doc__ == "Estimated Distance to Minimum (EDM = g^T H^{-1} g). NaN if unavailable."
    assert "iteration count" in core.FitResult.n_evaluations.__doc__


def test_fit_result_as_argument(hooks):
    assert hooks._test_arg_fit_result(hooks._test_fit_result(FIT)) == 12.5
    bare = core.FitResult.__new__(core.FitResult)
    for value, message in [
        (None, "argument 'fit_result': expected FitResult, got NoneType"),
        (hooks._test_fit_minimum_result(MINIMUM),
         "argument 'fit_result': expected FitResult, got FitMinimumResult"),
        (bare, "argument 'fit_result': FitResult instance holds no result"),
    ]:
        with pytest.raises(TypeError) as err:
            hooks._test_arg_fit_result(value)
        assert str(err.value) == message
