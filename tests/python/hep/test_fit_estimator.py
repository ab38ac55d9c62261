"""The MaximumLikelihoodEstimator class (options, fit, fit_minimum) and the batch fits."""
import json
import math

import pytest

import korvalis._core as core
from conftest import run_fresh
from test_fit import generated_workspace


def small_model(seed=1, n_channels=2):
    return core.HistFactoryModel.from_workspace(json.dumps(generated_workspace(seed, n_channels=n_channels)))


def test_estimator_options():
    core.MaximumLikelihoodEstimator()
    for tol in (0.0, -0.0, 1e-3):
        core.MaximumLikelihoodEstimator(tol=tol)
    core.MaximumLikelihoodEstimator(max_iter=0, m=7, smooth_bounds=True)
    for tol in (-1e-9, math.inf, math.nan):
        with pytest.raises(ValueError, match=r"^tol must be finite and >= 0$"):
            core.MaximumLikelihoodEstimator(tol=tol)
    with pytest.raises(TypeError):
        core.MaximumLikelihoodEstimator(1000)
    with pytest.raises(TypeError):
        core.MaximumLikelihoodEstimator(smooth_bounds=1)
    with pytest.raises(OverflowError):
        core.MaximumLikelihoodEstimator(max_iter=-1)
    with pytest.raises(TypeError):
        class Sub(core.MaximumLikelihoodEstimator):
            pass


def test_options_reach_the_minimiser():
    model = small_model()
    short = core.MaximumLikelihoodEstimator(max_iter=2).fit(model)
    assert short.n_iter <= 2 and not short.converged
    assert len(short.uncertainties) == model.n_params()  # a full result all the same
    batch = core.MaximumLikelihoodEstimator(max_iter=2).fit_batch([model, model])
    assert [r.n_iter for r in batch] == [short.n_iter] * 2
    assert core.fit_batch([model])[0].converged


def test_estimator_messages():
    est = core.MaximumLikelihoodEstimator()
    model = small_model()
    n = model.n_params()
    with pytest.raises(ValueError, match=r"^Unsupported model type\. Expected HistFactoryModel, "):
        est.fit(7)
    with pytest.raises(ValueError, match=r"^data= is only supported for HistFactoryModel$"):
        est.fit({}, data=[])
    with pytest.raises(ValueError, match=r"^expected init_pars length = model\.dim\(\) = %d, got 1$" % n):
        est.fit_minimum(model, init_pars=[1.0])
    bounds = [tuple(b) for b in model.suggested_bounds()]
    with pytest.raises(ValueError, match=r"^expected bounds length = model\.dim\(\) = %d, got %d$" % (n, n - 1)):
        est.fit_minimum(model, bounds=bounds[:-1])
    bad = list(bounds)
    bad[2] = (0.0, math.inf)
    with pytest.raises(ValueError) as e:
        est.fit_minimum(model, bounds=bad)
    assert str(e.value) == "bounds[2] bounds must be finite, got (0, inf)"
    bad[2] = (2.5, 0.5)
    with pytest.raises(ValueError) as e:
        est.fit_minimum(model, bounds=bad)
    assert str(e.value) == "bounds[2] invalid bounds: lo > hi, got (2.5, 0.5)"
    with pytest.raises(TypeError, match="bounds"):
        est.fit_minimum(model, bounds=[list(b) for b in bounds])


def test_fit_minimum_on_the_road_of_fit():
    est = core.MaximumLikelihoodEstimator()
    model = small_model(4)
    full = est.fit(model)
    fast = est.fit_minimum(model)
    assert fast.converged
    # The same minimiser on the same objective: the same point, digit for digit.
    assert fast.twice_nll == full.twice_nll
    assert fast.parameters == full.parameters
    assert est.fit_minimum(model, bounds=model.suggested_bounds()).parameters == full.parameters
    # NaN when the gradient test ended the run, else measured by the Newton check.
    assert math.isnan(fast.edm) or fast.edm < 1e-6
    assert fast.final_gradient is not None
    # Equal bounds hold a parameter at that value.
    poi = model.poi_index()
    bounds = [tuple(b) for b in model.suggested_bounds()]
    bounds[poi] = (1.7, 1.7)
    held = est.fit_minimum(model, bounds=bounds)
    assert held.parameters[poi] == 1.7
    assert held.nll >= fast.nll


def test_fit_batch_list_and_datasets_forms():
    model = small_model(6)
    single = core.fit(model)
    batch = core.fit_batch([model, model, model])
    for r in batch:
        assert r.parameters == single.parameters and r.uncertainties == single.uncertainties
    obs = [y for ch in model.observed_main_by_channel() for y in ch["y"]]
    datasets = [obs, [v + 3.0 for v in obs], [max(v - 2.0, 0.0) for v in obs]]
    by_key = core.fit_batch(model, datasets=datasets)
    by_pos = core.fit_batch(model, datasets)
    assert [r.parameters for r in by_key] == [r.parameters for r in by_pos]
    for d, r in zip(datasets, by_key):
        assert r.parameters == core.fit(model, data=d).parameters
    assert core.fit_batch(model, datasets=[]) == []


def test_fit_batch_messages():
    model = small_model(8, n_channels=1)
    nbins = sum(len(ch["y"]) for ch in model.observed_main_by_channel())
    cases = [
        (([],), "models list must be non-empty"),
        ((model,), "Expected a list of models or (HistFactoryModel, datasets=...)"),
        (((model, model),), "Expected a list of models or (HistFactoryModel, datasets=...)"),
        (([1.0],), "Unsupported model type. Expected HistFactoryModel, GaussianMeanModel, a regression model, "
                   "ComposedGlmModel, LmmMarginalModel, a survival model, or a PK model."),
        (([model, 2],), "All items in the list must be HistFactoryModel"),
        (([model], [[1.0]]), "When datasets is given, first argument must be a HistFactoryModel"),
        ((model, [[1.0] * nbins, [1.0] * (nbins + 1), [1.0]]),
         "Failed to set observed data: Validation error: Observed main data length mismatch: expected %d, got %d"
         % (nbins, nbins + 1)),
    ]
    for args, text in cases:
        with pytest.raises(ValueError) as e:
            core.fit_batch(*args)
        assert str(e.value) == text
    with pytest.raises(TypeError, match="datasets"):
        core.fit_batch(model, datasets="abc")
    with pytest.raises(TypeError, match="datasets"):
        core.fit_batch(model, datasets=["abc"])


BATCH_SCRIPT = """
import json
import korvalis._core as core
assert core.set_threads({threads})
models = [core.HistFactoryModel.from_workspace(t) for t in json.load(open({path!r}))]
out = []
for r in core.fit_batch(models):
    out += [x.hex() for x in r.parameters + r.uncertainties + [r.nll]]
seq = []
for m in models:
    r = core.fit(m)
    seq += [x.hex() for x in r.parameters + r.uncertainties + [r.nll]]
assert out == seq
print(" ".join(out))
"""


def test_fit_batch_is_identical_for_one_and_four_threads(tmp_path):
    path = tmp_path / "workspaces.json"
    path.write_text(json.dumps([json.dumps(generated_workspace(s, n_channels=1)) for s in range(6)]))
    one = run_fresh(BATCH_SCRIPT.format(path=str(path), threads=1))
    four = run_fresh(BATCH_SCRIPT.format(path=str(path), threads=4))
    assert one == four


def test_fits_release_the_interpreter_lock():
    import threading
    import time

    model = small_model(9, n_channels=3)
    obs = [y for ch in model.observed_main_by_channel() for y in ch["y"]]
    # Some 0.15 s of fits: the window must hold many of the interpreter's 5 ms switch
    # intervals even where a loaded machine schedules the calling thread late.
    datasets = [[v + (i % 4) for v in obs] for i in range(800)]
    window = {}

    def work():
        window["start"] = time.perf_counter()
        core.fit_batch(model, datasets)
        window["end"] = time.perf_counter()

    ticks = []
    t = threading.Thread(target=work)
    t.start()
    while t.is_alive():
        ticks.append(time.perf_counter())
    t.join()
    start, end = window["start"], window["end"]
    margin = 0.1 * (end - start)
    inside = [x for x in ticks if start + margin < x < end - margin]
    assert inside, "the calling thread kept the interpreter lock during the fits"
