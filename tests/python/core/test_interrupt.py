"""Ctrl-C stops every long call: a child interpreter runs the call, the test sends it SIGINT,
and the child must raise KeyboardInterrupt before any of its threads has run half a second
after the signal, leave no thread of its own running, and go on working.

The bound is on CPU time, not on the clock: a machine busy with other work stretches the
wall-clock time of an answer (a call that looks for Ctrl-C every 0.1 s answered after 2 s
at a load of 110 on 15 cores) but not the CPU time it spends, while a call that never looks
runs on through its input, seconds of CPU on the thread that does the work. The wall-clock
latencies on an idle machine are measured by bench/interrupts.py."""
import json
import os
import pathlib
import re
import select
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import CAP, CPU, TICKER, Lines

BUDGET = 0.5  # seconds of CPU any one thread of the child may run after the signal

exec(CPU)
HAVE_PROC = os.path.isdir("/proc/self/task")

WORKSPACE = """
import json, random
def workspace(n_bins=200):
    rng = random.Random(3)
    sig = [rng.uniform(1, 10) for _ in range(n_bins)]
    bkg = [rng.uniform(50, 100) for _ in range(n_bins)]
    obs = [float(round(b + 0.5 * s)) for s, b in zip(sig, bkg)]
    return json.dumps({
        "channels": [{"name": "ch", "samples": [
            {"name": "sig", "data": sig, "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "bkg", "data": bkg, "modifiers": [
                {"name": "stat", "type": "staterror", "data": [0.05 * b for b in bkg]},
                {"name": "bn", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}}]}]}],
        "observations": [{"name": "ch", "data": obs}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}],
        "version": "1.0.0"})
"""

# Set-ups shared by several entries below.
COMBINATION = (
    "spec = json.dumps({'schema_version': 'korvalis_measurement_combination_v0', 'poi': 'mu', "
    "'measurements': [{'name': 'a', 'value': 1.0}, {'name': 'b', 'value': 1.4}, {'name': 'c', 'value': 0.7}], "
    "'stat_covariance': [[0.04, 0, 0], [0, 0.09, 0], [0, 0, 0.06]], 'systematics': [{'name': 's', "
    "'magnitudes': [0.1, 0.2, 0.1], 'corr': [[1, 0, 0], [0, 1, 0], [0, 0, 1]], 'error_on_error': 0.3}]}); "
    "study = lambda n: json.dumps({'schema_version': 'korvalis_measurement_combination_scenarios_v0', "
    "'scenarios': [{'name': 'x%d' % i, 'error_on_error': [{'systematic': 's', 'value': 0.5}]} for i in range(n)]})")
# Calibration-campaign documents with a pairwise list: a family report of n families, n
# labelled family matrices, n labelled portfolio reports.
CAMPAIGN_CHAIN = (
    "fam = lambda n: json.dumps({"
    "'schema_version': 'korvalis_measurement_combination_calibration_campaign_family_report_v0', "
    "'source_schema_version': 'korvalis_measurement_combination_calibration_campaign_brief_v0', "
    "'stability': 'research-grade', 'shared_poi': 'mu', 'pois': ['mu'], 'families': [{'label': 'f%d' % i, "
    "'shared_poi': None, 'pois': ['mu'], 'n_artifacts': 1, 'artifact_labels': ['x'], "
    "'highest_fit_inflation_artifact': 'x', 'highest_fit_inflation_value': 1 + i / n, "
    "'highest_calibration_inflation_artifact': 'x', 'highest_calibration_inflation_value': 2 - i / n, "
    "'labels_with_near_neutral_calibration': [], 'has_mixed_pois': False} for i in range(n)], "
    "'aggregate': {'n_families': n, 'n_total_artifacts': n, 'family_labels': ['f%d' % i for i in range(n)], "
    "'family_with_highest_fit_inflation': '', 'family_with_highest_calibration_inflation': '', "
    "'families_with_mixed_pois': [], 'families_with_near_neutral_calibration': []}}); "
    "m = k.measurement_combine_calibration_campaign_family_matrix_json(fam(3)); "
    "ms = lambda n: [('p%d' % i, m) for i in range(n)]; "
    "p = k.measurement_combine_calibration_campaign_portfolio_json(ms(3)); ps = lambda n: [('r%d' % i, p) for i in range(n)]")
BIG_LOGISTIC = (
    "import numpy as np; rng = np.random.default_rng(0); nr = within_memory(150000, 5700, 150000 // 2); "
    "X = rng.normal(size=(nr, 40)); y = (rng.random(nr) < 1 / (1 + np.exp(-X @ rng.normal(scale=0.5, size=40)))).astype(int); "
    "model = k.LogisticRegressionModel(X.tolist(), y.tolist()); "
    "small = k.LogisticRegressionModel(X[:100].tolist(), y[:100].tolist())")
NLME_ROWS = (
    "t = [0.5, 1.0, 2.0, 4.0, 8.0] * 400; s = [i // 5 for i in range(2000)]; "
    "y = [2.0 + (i % 7) * 0.1 for i in range(2000)]; kw = dict(doses=[100.0], theta_init=[2.0, 20.0, 1.3], omega_init=[0.3] * 3)")
FAULT_TREE = (
    "spec = {'components': [{'type': 'bernoulli', 'p': 0.3}, {'type': 'bernoulli', 'p': 0.5}], "
    "'nodes': [{'type': 'component', 'index': 0}, {'type': 'component', 'index': 1}, "
    "{'type': 'or', 'children': [0, 1]}], 'top_event': 2}")
BB_DESIGN = (
    "spec = lambda n: json.dumps({'schema_version': 'korvalis_beta_binomial_design_v0', 'design_id': 'd', "
    "'control_prior': {'alpha': 1.0, 'beta': 1.0}, 'treatment_prior': {'alpha': 1.0, 'beta': 1.0}, "
    "'looks': [{'id': 'L1', 'n_control': 20, 'n_treatment': 20}, {'id': 'L2', 'n_control': 40, 'n_treatment': 40}], "
    "'decision_rules': {'success': {'posterior_probability_threshold': 0.95, 'treatment_effect_margin': 0.0}, "
    "'futility': {'posterior_probability_threshold': 0.1, 'treatment_effect_margin': 0.0}}, "
    "'analysis': {'credible_interval_level': 0.95}, 'simulation': {'n_replicates': n, 'seed': 7, "
    "'scenarios': [{'id': 'null', 'p_control': 0.3, 'p_treatment': 0.3}]}}); "
    "obs = json.dumps({'look_id': 'L1', 'control_successes': 6, 'treatment_successes': 9})")
# One look of 2^40 subjects per arm, observed: each variant of a campaign is one analysis of
# about a third of a second.
BB_SENSITIVITY = (
    "spec = lambda n: json.dumps({'schema_version': 'korvalis_beta_binomial_design_v0', 'design_id': 'd', "
    "'control_prior': {'alpha': 1.0, 'beta': 1.0}, 'treatment_prior': {'alpha': 1.0, 'beta': 1.0}, "
    "'looks': [{'id': 'L1', 'n_control': n, 'n_treatment': n}], "
    "'decision_rules': {'success': {'posterior_probability_threshold': 0.95, 'treatment_effect_margin': 0.0}, "
    "'futility': {'posterior_probability_threshold': 0.1, 'treatment_effect_margin': 0.0}}, "
    "'analysis': {'credible_interval_level': 0.95}, 'simulation': {'n_replicates': 10, 'seed': 7, "
    "'scenarios': [{'id': 'null', 'p_control': 0.3, 'p_treatment': 0.3}]}}); "
    "obs = lambda n: json.dumps({'look_id': 'L1', 'control_successes': n // 4, 'treatment_successes': n // 4 + 5}); "
    "camp = lambda v: json.dumps({'schema_version': 'korvalis_beta_binomial_prior_sensitivity_campaign_v0', "
    "'variants': [{'id': 'v%d' % i, 'control_prior': {'alpha': 2.0 + i, 'beta': 2.0}, "
    "'treatment_prior': {'alpha': 1.0, 'beta': 1.0}} for i in range(v)]})")
SURVIVAL_ROWS = (
    "import random; r = random.Random(5); t = [r.expovariate(1.0) for _ in range(within_memory(2 * 10**6, 410, 2 * 10**6 // 2))]; "
    "e = [r.random() < 0.7 for _ in t]; g = [r.randrange(50) for _ in t]")
SERIES = "import random; r = random.Random(1); ys = [r.gauss(0, 1) for _ in range(400000)]"
KALMAN = ("model = k.KalmanModel([[1.0]], [[0.1]], [[1.0]], [[0.5]], [0.0], [[1.0]]); import random; "
          "r = random.Random(1); ys = [[r.gauss(0, 1)] for _ in range(200000)]")
HF = "model = k.HistFactoryModel.from_workspace(workspace())"
CHURN_ROWS = ("import numpy as np; rng = np.random.default_rng(5); n = 3 * 10**5; x = rng.normal(size=(n, 4)); "
              "tr = (rng.random(n) < 1 / (1 + np.exp(-x[:, 0]))).astype(np.uint8); t = rng.exponential(10.0, n); "
              "e = rng.random(n) < 0.8; names = list('abcd')")
CHURN_WIDE_ROWS = ("import numpy as np; rng = np.random.default_rng(5); n = within_memory(10**6, 1700, 10**6 // 2); x = rng.normal(size=(n, 30)); "
                   "tr = (rng.random(n) < 1 / (1 + np.exp(-x[:, 0]))).astype(np.uint8); "
                   "t = rng.exponential(10.0, n); e = rng.random(n) < 0.8")
BIG_HF = "big = k.HistFactoryModel.from_workspace(workspace(2000))"
KALMAN_3 = ("import numpy as np; ys = np.random.default_rng(0).standard_normal((100000, 2)); "
            "m = k.KalmanModel([[0.9, 0.1, 0.0], [0.0, 0.7, 0.2], [0.05, 0.0, 0.5]], np.eye(3).tolist(), "
            "[[1.0, 0.5, 0.0], [0.0, 1.0, -1.0]], [[0.5, 0.1], [0.1, 0.4]], [0.0] * 3, np.eye(3).tolist())")
# A model of 400 states observed in full: each step of a pass is O(n^3) work, tens of
# milliseconds, and a few hundred steps take seconds. A step's result (means and covariances,
# filtered and predicted, as Python floats) is about 15.5 MB, and a forecast holds as many
# steps again: up to 400 steps where memory allows, at least 40 (a second or two of a pass).
KALMAN_WIDE = ("import numpy as np; rng = np.random.default_rng(0); ns = 400; I = np.eye(ns).tolist(); "
               "m = k.KalmanModel((0.9 * np.eye(ns)).tolist(), I, I, I, [0.0] * ns, I); "
               "rows = within_memory(400, 31 * 10**6, 40); ys = rng.normal(size=(rows, ns)).tolist()")
CHAIN_PANEL = ("import numpy as np; rng = np.random.default_rng(2); L = within_memory(250000, 3800, 250000 // 2); n = 4 * L; "
               "e = np.repeat(np.arange(L), 4).astype(np.uint64); "
               "t = e + np.tile(np.arange(4) // 2, L).astype(np.uint64); x = rng.normal(size=n * 10); "
               "y = rng.normal(size=n); rel = rng.integers(-1, 2, n)")

# A peak over a falling background, its 1000 events in a Parquet file beside the document.
UNBINNED = (
    "import atexit, pathlib, shutil, tempfile; import numpy as np; import pyarrow as pa; import pyarrow.parquet as pq; "
    "d = pathlib.Path(tempfile.mkdtemp()); atexit.register(shutil.rmtree, d, True); rng = np.random.default_rng(1); "
    "pq.write_table(pa.table({'m': np.concatenate([rng.normal(5, 0.5, 300), rng.uniform(0, 10, 700)])}), "
    "d / 'ev.parquet'); "
    "par = lambda name, init, lo, hi: {'name': name, 'init': init, 'bounds': [lo, hi]}; "
    "pdf = lambda kind, *ps: {'type': kind, 'observable': 'm', 'params': list(ps)}; "
    "(d / 's.json').write_text(json.dumps({'schema_version': 'korvalis_unbinned_spec_v0', 'model': {'poi': 'nsig', "
    "'parameters': [par('nsig', 100, 0, 1e5), par('nbkg', 600, 0, 1e5), par('mu', 5, 2, 8), "
    "par('sigma', 0.6, 0.05, 3), par('lam', -0.1, -3, 3)]}, 'channels': [{'name': 'SR', "
    "'data': {'file': 'ev.parquet'}, 'observables': [{'name': 'm', 'bounds': [0, 10]}], 'processes': ["
    "{'name': 'sig', 'pdf': pdf('gaussian', 'mu', 'sigma'), 'yield': {'type': 'parameter', 'name': 'nsig'}}, "
    "{'name': 'bkg', 'pdf': pdf('exponential', 'lam'), 'yield': {'type': 'parameter', 'name': 'nbkg'}}]}]})); "
    "model = k.UnbinnedModel.from_config(str(d / 's.json'))")

# A Gaussian peak over a falling background in each of two observables, a product of the two
# in each process, its events sized from the 2 GB a child may hold (470 bytes an event at the
# peak of four chains, measured): 4 x 10^6 events. The short call samples a copy of a thousand
# of them (four chains of the large model took 5-10 s for two draws each on two cores).
UNBINNED_2D = (
    "import atexit, pathlib, shutil, tempfile; import numpy as np; import pyarrow as pa; import pyarrow.parquet as pq; "
    "d = pathlib.Path(tempfile.mkdtemp()); atexit.register(shutil.rmtree, d, True); rng = np.random.default_rng(1); "
    "n = within_memory(2 * 10**9 // 470, 470, 10**6); ns = n // 4; "
    "pq.write_table(pa.table({'m': np.concatenate([rng.normal(5, 0.5, ns).clip(0.01, 9.99), rng.uniform(0, 10, n - ns)]), "
    "'t': np.concatenate([rng.normal(2.5, 0.6, ns).clip(0.01, 4.99), rng.uniform(0, 5, n - ns)])}), d / 'ev.parquet'); "
    "par = lambda name, init, lo, hi: {'name': name, 'init': init, 'bounds': [lo, hi]}; "
    "pdf = lambda kind, obs, *ps: {'type': kind, 'observable': obs, 'params': list(ps)}; "
    "prod = lambda *cs: {'type': 'product', 'components': list(cs)}; "
    "(d / 's.json').write_text(json.dumps({'schema_version': 'korvalis_unbinned_spec_v0', 'model': {'poi': 'nsig', "
    "'parameters': [par('nsig', ns, 0, 1e9), par('nbkg', n - ns, 0, 1e9), par('mu', 5, 2, 8), par('sigma', 0.5, 0.05, 3), "
    "par('lam', -0.1, -3, 3), par('mt', 2.5, 0.5, 4.5), par('st', 0.6, 0.05, 3), par('lt', -0.1, -3, 3)]}, "
    "'channels': [{'name': 'SR', 'data': {'file': 'ev.parquet'}, 'observables': [{'name': 'm', 'bounds': [0, 10]}, "
    "{'name': 't', 'bounds': [0, 5]}], 'processes': ["
    "{'name': 'sig', 'pdf': prod(pdf('gaussian', 'm', 'mu', 'sigma'), pdf('gaussian', 't', 'mt', 'st')), "
    "'yield': {'type': 'parameter', 'name': 'nsig'}}, "
    "{'name': 'bkg', 'pdf': prod(pdf('exponential', 'm', 'lam'), pdf('exponential', 't', 'lt')), "
    "'yield': {'type': 'parameter', 'name': 'nbkg'}}]}]})); "
    "pq.write_table(pq.read_table(d / 'ev.parquet').take(list(range(0, n, n // 1000))), d / 'few.parquet'); "
    "(d / 'few.json').write_text((d / 's.json').read_text().replace('ev.parquet', 'few.parquet')); "
    "model2d = k.UnbinnedModel.from_config(str(d / 's.json')); few2d = k.UnbinnedModel.from_config(str(d / 'few.json'))")

# One process whose density, a histogram of 10^5 bins, has no fused kernel: every evaluation is
# the generic pass, a batch of the density over every event (about 0.15 us an event, a second or
# more at 10^7 events, where the pass looks for the cancel between runs of events), its events
# sized from the memory a child may hold (60 bytes an event at the peak of four chains, the
# document's 10^5 bins included), 2 x 10^7 where it allows; the short call samples a copy of a
# thousand events.
UNBINNED_HISTOGRAM = (
    "import atexit, pathlib, shutil, tempfile; import numpy as np; import pyarrow as pa; import pyarrow.parquet as pq; "
    "d = pathlib.Path(tempfile.mkdtemp()); atexit.register(shutil.rmtree, d, True); "
    "n = within_memory(2 * 10**7, 60, 4 * 10**6); x = np.random.default_rng(1).uniform(0, 10, n); "
    "pq.write_table(pa.table({'m': x}), d / 'ev.parquet'); pq.write_table(pa.table({'m': x[:1000]}), d / 'few.parquet'); "
    "hist = {'type': 'histogram', 'observable': 'm', 'bin_edges': np.linspace(0, 10, 100001).tolist(), "
    "'bin_content': [1.0] * 100000}; "
    "doc = lambda f: json.dumps({'schema_version': 'korvalis_unbinned_spec_v0', 'model': {'poi': 'nu', "
    "'parameters': [{'name': 'nu', 'init': n, 'bounds': [1, 1e9]}]}, 'channels': [{'name': 'SR', 'data': {'file': f}, "
    "'observables': [{'name': 'm', 'bounds': [0, 10]}], 'processes': [{'name': 'p', 'pdf': hist, "
    "'yield': {'type': 'parameter', 'name': 'nu'}}]}]}); "
    "(d / 's.json').write_text(doc('ev.parquet')); (d / 'few.json').write_text(doc('few.parquet')); "
    "hist_model = k.UnbinnedModel.from_config(str(d / 's.json')); "
    "hist_few = k.UnbinnedModel.from_config(str(d / 'few.json')); del x")

ODE_PK = "N = within_memory(2 * 10**6, 390, 2 * 10**6 // 2); dt = [i * 1.0 for i in range(N)]; am = [1.0] * N; ro = ['iv'] * N"
IDR = ("idr = ('inhibit_production', 2.0, 0.5, 0.9, 1.0, [0.0, 1e5], [1.0, 2.0]); "
       "ot = [i * 0.03 for i in range(within_memory(3 * 10**6, 330, 3 * 10**6 // 2))]; ov = [1.0] * len(ot)")

# Each case: (setup, a short call of the same kind, the long call). The long calls run for
# minutes when nobody stops them.
# Datasets of n rows of three numeric variables (ID, TIME, DV), the same row throughout, and
# transport files holding them (the rows of a large one copied in as bytes), removed at exit;
# files left by a child that was killed are removed by the next one.
XPT = """
import atexit, glob, os, tempfile
for old in glob.glob(os.path.join(tempfile.gettempdir(), 'korvalis-interrupt-*.xpt')):
    try:
        os.kill(int(os.path.basename(old).split('-')[2]), 0)
    except ProcessLookupError:
        try:
            os.remove(old)
        except FileNotFoundError:  # another child came first
            pass
    except (OSError, ValueError, IndexError):
        pass
made = []
def scratch():
    path = os.path.join(tempfile.gettempdir(), 'korvalis-interrupt-%d-%d.xpt' % (os.getpid(), len(made)))
    made.append(path)
    atexit.register(lambda: os.path.exists(path) and os.remove(path))
    return path
def xpt_dataset(n):
    v = [{'name': name, 'label': '', 'var_type': 'numeric', 'length': 8} for name in ('ID', 'TIME', 'DV')]
    return {'name': 'PC', 'label': '', 'variables': v, 'data': [[1.0, 0.5, 2.0]] * n}
def xpt_file(n):
    path = scratch()
    k.write_xpt(path, [xpt_dataset(1)])
    with open(path, 'rb') as f:
        raw = f.read()
    assert n * 24 % 80 == 0 or n == 1
    with open(path, 'wb') as f:
        f.write(raw[:-80] + raw[-80:-56] * n if n > 1 else raw)
    return path
out = scratch()
"""

# HistFactory exports of one channel of n bins (signal, background with a statistical error
# per bin), removed at exit.
HF_XML = """
import atexit, pathlib, shutil, tempfile
import numpy as np, uproot
def hf_export(n):
    d = pathlib.Path(tempfile.mkdtemp())
    atexit.register(shutil.rmtree, d, True)
    edges = np.arange(n + 1, dtype=float)
    rng = np.random.default_rng(2)
    with uproot.recreate(d / 'h.root') as f:
        f['obs'] = (np.round(rng.uniform(50, 60, n)), edges)
        f['sig'] = (rng.uniform(1, 10, n), edges)
        f['bkg'] = (rng.uniform(50, 60, n), edges)
    (d / 'SR.xml').write_text(
        '<Channel Name="SR" InputFile="h.root"><Data HistoName="obs"/>'
        '<StatErrorConfig RelErrorThreshold="0" ConstraintType="Poisson"/>'
        '<Sample Name="sig" HistoName="sig"><NormFactor Name="mu" Val="1" Low="0" High="10"/></Sample>'
        '<Sample Name="bkg" HistoName="bkg"><StatError Activate="True"/></Sample></Channel>')
    (d / 'combination.xml').write_text(
        '<Combination><Input>SR.xml</Input><Measurement Name="m"><POI>mu</POI></Measurement></Combination>')
    return str(d / 'combination.xml')
"""


CASES = {
    "sample": ("model = k.StdNormalModel(50); n = within_cap(lambda n: k.sample(model, n_chains=4, n_samples=n), 400000)",
               "k.sample(model, n_chains=4, n_warmup=20, n_samples=20)",
               "k.sample(model, n_chains=4, n_warmup=1000, n_samples=n)"),
    # Four chains on a 2-D product model: the passes over its events (fused, or the generic
    # pass at the points where a leapfrog step leaves the finite values) looked for no cancel,
    # 4-9 s of CPU after the signal at 10^7 events.
    "sample 2-D unbinned model": (UNBINNED_2D, "k.sample(few2d, n_chains=4, n_warmup=2, n_samples=2)",
                                  "k.sample(model2d, n_chains=4, n_warmup=1000, n_samples=1000)"),
    # Four chains on a model whose every evaluation is the generic pass: a density's batch over
    # every event looked for no cancel, a second and more of CPU after the signal at 10^7 events.
    "sample unbinned histogram density": (UNBINNED_HISTOGRAM, "k.sample(hist_few, n_chains=4, n_warmup=2, n_samples=2)",
                                          "k.sample(hist_model, n_chains=4, n_warmup=1000, n_samples=1000)"),
    "sample_walnuts": ("model = k.StdNormalModel(50); "
                       "n = within_cap(lambda n: k.sample_walnuts(model, n_chains=4, n_samples=n), 400000)",
                       "k.sample_walnuts(model, n_chains=4, n_warmup=20, n_samples=20)",
                       "k.sample_walnuts(model, n_chains=4, n_warmup=1000, n_samples=n)"),
    "fit_toys": ("model = k.HistFactoryModel.from_workspace(workspace())",
                 "k.fit_toys(model, [1.0] * model.dim(), n_toys=4)",
                 "k.fit_toys(model, [1.0] * model.dim(), n_toys=100000)"),
    # Retries of fits that take no steps: only the retry loop can look for Ctrl-C.
    "fit_toys max_retries": ("model = k.HistFactoryModel.from_workspace(workspace())",
                             "k.fit_toys(model, [1.0] * model.dim(), n_toys=2, max_iter=0, max_retries=10)",
                             "k.fit_toys(model, [1.0] * model.dim(), n_toys=2, max_iter=0, max_retries=2**62)"),
    "fit_toys unbatched max_retries": (
        "model = k.HistFactoryModel.from_workspace(workspace())",
        "k.fit_toys(model, [1.0] * model.dim(), n_toys=2, batch=False, max_iter=0, max_retries=10)",
        "k.fit_toys(model, [1.0] * model.dim(), n_toys=2, batch=False, max_iter=0, max_retries=2**62)"),
    "hypotest_toys": ("model = k.HistFactoryModel.from_workspace(workspace())",
                      "k.hypotest_toys(1.0, model, n_toys=4)",
                      "k.hypotest_toys(1.0, model, n_toys=100000)"),
    "profile_scan": ("model = k.HistFactoryModel.from_workspace(workspace())",
                     "k.profile_scan(model, [0.5, 1.0])",
                     "k.profile_scan(model, [i * 1e-5 for i in range(200000)])"),
    "fit": (BIG_LOGISTIC, "k.fit(small)",
            # One fit may end within the test's wait on a fast machine: repeated, the signal
            # still lands inside a fit almost always, and the time between fits is Python's.
            "for _ in range(10000): k.fit(model)"),
    # A pass over the data for each value, gradient and Hessian of the fit: 3 x 10^7
    # exceedances or 10^7 maxima take a few tenths of a second each.
    "fit GpdModel": ("import numpy as np; n = within_memory(3 * 10**7, 38, 3 * 10**7 // 4); model = k.GpdModel(np.random.default_rng(0).exponential(size=n))",
                     "k.fit(k.GpdModel([1.0, 2.0, 0.5]))", "for _ in range(1000): k.fit(model)"),
    "fit GevModel": ("import numpy as np; n = within_memory(10**7, 64, 10**7 // 4); model = k.GevModel(np.random.default_rng(0).gumbel(size=n))",
                     "k.fit(k.GevModel([1.0, 2.0, 0.5]))", "for _ in range(1000): k.fit(model)"),
    # 2 x 10^7 events (160 MB) read from Parquet, batch after batch, without the lock.
    "UnbinnedModel.from_config": (
        UNBINNED + "; pq.write_table(pa.table({'m': rng.uniform(0, 10, within_memory(2 * 10**7, 100, 2 * 10**7 // 2))}), d / 'big.parquet'); "
        "(d / 'big.json').write_text((d / 's.json').read_text().replace('ev.parquet', 'big.parquet'))",
        "k.UnbinnedModel.from_config(str(d / 's.json'))",
        "for _ in range(10000): k.UnbinnedModel.from_config(str(d / 'big.json'))"),
    # 2 x 10^7 events (160 MB) in one xz-compressed basket of a TTree: one basket is
    # decompressed on one thread, a second or more. The selection keeps few events, so the
    # read is most of each call.
    # (The file is written once for the module's children: its xz takes 10-20 s.)
    "UnbinnedModel.from_config ROOT tree": (
        UNBINNED + "; import uproot; nt = within_memory(2 * 10**7, 100, 2 * 10**7 // 2); "
        "(d / 'big.root').symlink_to(made('xz-%d.root' % nt, lambda path: root_tree(path, uproot.LZMA(1), "
        "[np.round(rng.uniform(0, 10, nt), 1)]))); "
        "(d / 'big.json').write_text((d / 's.json').read_text().replace("
        "'{\"file\": \"ev.parquet\"}', '{\"file\": \"big.root\", \"tree\": \"t\", \"selection\": \"m > 9.95\"}'))",
        "k.UnbinnedModel.from_config(str(d / 's.json'))",
        "for _ in range(10000): k.UnbinnedModel.from_config(str(d / 'big.json'))"),
    # The same events stored plainly in ten baskets, under a selection whose evaluation
    # over them takes a second or more.
    "UnbinnedModel.from_config ROOT tree selection": (
        UNBINNED + "; import uproot; nb = within_memory(2 * 10**6, 870, 2 * 10**6 // 2); "
        "root_tree(d / 'sel.root', None, [rng.uniform(0, 10, nb) for _ in range(10)]); "
        "(d / 'sel.json').write_text((d / 's.json').read_text().replace('{\"file\": \"ev.parquet\"}', "
        "'{\"file\": \"sel.root\", \"tree\": \"t\", \"selection\": \"sin(3 * m) * exp(-m) + cos(m) / (1 + m) < -0.23\"}'))",
        "k.UnbinnedModel.from_config(str(d / 's.json'))",
        "for _ in range(10000): k.UnbinnedModel.from_config(str(d / 'sel.json'))"),
    # A kernel density of 20000 centres over 10^5 events: seconds for each evaluation.
    "fit unbinned KDE": (
        UNBINNED + "; kde = lambda h, cs: {'type': 'kde', 'observable': 'm', 'bandwidth': h, 'centers': list(cs)}; "
        "doc = json.loads((d / 's.json').read_text()); del doc['model']['parameters'][2:]; "
        "sr = doc['channels'][0]; sr['data'] = {'file': 'many.parquet'}; "
        "sr['processes'][0]['pdf'] = kde(0.3, np.linspace(0.1, 9.9, 20000)); "
        "sr['processes'][1]['pdf'] = kde(0.5, [1.0, 3.0, 5.0, 7.0, 9.0]); "
        "pq.write_table(pa.table({'m': rng.uniform(0, 10, 10**5)}), d / 'many.parquet'); "
        "(d / 'kde.json').write_text(json.dumps(doc)); kde_model = k.UnbinnedModel.from_config(str(d / 'kde.json'))",
        "k.fit(model)", "for _ in range(1000): k.fit(kde_model)"),
    # Toys of an unbinned model: a cancel ends the toys not yet started at once.
    "fit_toys unbinned": (UNBINNED, "k.fit_toys(model, [100, 600, 5, 0.6, -0.1], n_toys=4)",
                          "k.fit_toys(model, [100, 600, 5, 0.6, -0.1], n_toys=10**6)"),
    # A mixed model under REML: each gradient takes several passes over the groups, and
    # the REML term costs p^2 per row (seconds a gradient at this size).
    "fit mixed model": ("import numpy as np; rng = np.random.default_rng(0); n = within_memory(400000, 1130, 400000 // 2); x = rng.normal(size=(n, 20)); "
                        "g = rng.integers(0, 5000, n); y = x @ rng.normal(size=20) + rng.normal(size=5000)[g] + "
                        "rng.normal(size=n); model = k.LmmMarginalModel(x, y.tolist(), group_idx=g.tolist(), "
                        "random_slope_feature_idx=0, use_reml=True)",
                        "k.fit(k.LmmMarginalModel(x[:200], y[:200].tolist(), group_idx=(g[:200] % 10).tolist(), "
                        "use_reml=True))",
                        "for _ in range(10000): k.fit(model)"),
    # Mixed models over 10^7 rows of 8 columns: every pass of a value, a gradient or the
    # start (a regression per column) reads all rows, about half a second each.
    "fit composed GLM": ("import numpy as np; rng = np.random.default_rng(0); n = within_memory(10**7, 358, 10**7 // 4); x = rng.normal(size=(n, 8)); "
                         "g = rng.integers(0, 1000, n); y = (rng.random(n) < 0.5).astype(np.uint8); "
                         "model = k.ComposedGlmModel.logistic_regression(x, y, group_idx=g, random_slope_feature_idx=0)",
                         "k.fit(k.ComposedGlmModel.logistic_regression(x[:100], y[:100]))",
                         "for _ in range(10000): k.fit(model)"),
    "fit mixed model ML": ("import numpy as np; rng = np.random.default_rng(0); n = within_memory(10**7, 394, 10**7 // 4); x = rng.normal(size=(n, 8)); "
                           "g = rng.integers(0, 1000, n); y = x @ np.ones(8) + rng.normal(size=n); "
                           "model = k.LmmMarginalModel(x, y, group_idx=g, random_slope_feature_idx=0)",
                           "k.fit(k.LmmMarginalModel(x[:100], y[:100], group_idx=g[:100] % 5))",
                           "for _ in range(10000): k.fit(model)"),
    # An ordered logit over 10^7 rows: its passes run in blocks on the pool, and a Ctrl-C
    # that keeps blocks from starting must not have the pass redone on the calling thread.
    "fit ordered logit": ("import numpy as np; rng = np.random.default_rng(0); n = within_memory(10**7, 128, 10**7 // 4); x = rng.normal(size=(n, 5)); "
                          "y = np.digitize(x @ np.ones(5) + rng.normal(size=n), [-1, 1]); "
                          "model = k.OrderedLogitModel(x, y, n_levels=3)",
                          "k.fit(k.OrderedLogitModel(x[:100], y[:100], n_levels=3))",
                          "for _ in range(10000): k.fit(model)"),
    # An ordered logit on 256 levels: its Hessian's cut-point block, formed as a sum per entry
    # of J' H J, was 2e9 terms (a second) without a look for Ctrl-C.
    "fit ordered logit 256 levels": ("import numpy as np; rng = np.random.default_rng(0); n = 200000; "
                                     "x = rng.normal(size=(n, 3)); lat = x @ [0.5, -0.3, 0.2] + rng.logistic(size=n); "
                                     "y = np.digitize(lat, np.quantile(lat, np.linspace(0, 1, 257)[1:-1])); "
                                     "model = k.OrderedLogitModel(x, y, n_levels=256)",
                                     "k.fit(k.OrderedLogitModel(x[:100], y[:100] % 3, n_levels=3))",
                                     "for _ in range(10000): k.fit(model)"),
    # A rare category without events over 10^6 rows: the fit follows the slope that never
    # ends by doubling its move, a pass over the rows a try.
    "fit separated logistic": ("import numpy as np; rng = np.random.default_rng(0); n = 10**6; "
                               "x = np.column_stack([rng.normal(size=n), (np.arange(n) < 5000) * 1.0]); "
                               "y = (rng.random(n) < 0.4).astype(int); y[:5000] = 0; "
                               "model = k.LogisticRegressionModel(x, y)",
                               "k.fit(k.LogisticRegressionModel(x[:100], y[:100]))",
                               "for _ in range(10000): k.fit(model)"),
    # A Weibull model over 2 x 10^7 times, whose passes do not look for Ctrl-C: a line
    # search of the fit tries a point a fifth of a second each.
    "fit Weibull survival": ("import numpy as np; rng = np.random.default_rng(0); n = within_memory(2 * 10**7, 58, 2*10**7 // 4); "
                             "t = rng.exponential(1.0, n); e = rng.random(n) < 0.7; model = k.WeibullSurvivalModel(t, e)",
                             "k.fit(k.WeibullSurvivalModel(t[:100], e[:100]))",
                             "for _ in range(10000): k.fit(model)"),
    # Cox regression: one pass with the Hessian costs n p^2 (about a second here).
    "fit Cox": ("import numpy as np; rng = np.random.default_rng(0); n, p = within_memory(300000, 8200, 300000 // 2), 60; t = rng.exponential(1.0, n); "
                "e = (rng.random(n) < 0.7).tolist(); x = rng.normal(size=(n, p)).tolist(); "
                "model = k.CoxPhModel(t, e, x)",
                "k.fit(k.CoxPhModel(t[:100], e[:100], x[:100]))",
                "for _ in range(10000): k.fit(model)"),
    # The set-up of a Cox model over 5 x 10^6 rows: its checks, centring, sort by time and
    # reordering take seconds.
    "CoxPhModel": ("import numpy as np; rng = np.random.default_rng(0); n = within_memory(5 * 10**6, 300, 5 * 10**6 // 2); x = rng.normal(size=(n, 4)); "
                   "t = rng.exponential(1.0, n); e = rng.random(n) < 0.7",
                   "k.CoxPhModel(t[:100], e[:100], x[:100])",
                   "for _ in range(10000): k.CoxPhModel(t, e, x)"),
    # The set-ups of the models that copy a design of 10^7 x 5 rows and keep sums over it:
    # each takes one to a few seconds.
    "LmmMarginalModel": ("import numpy as np; rng = np.random.default_rng(0); n = within_memory(10**7, 282, 10**7 // 4); x = rng.normal(size=(n, 5)); "
                         "y = rng.normal(size=n); g = rng.integers(0, 10**5, n)",
                         "k.LmmMarginalModel(x[:100], y[:100], group_idx=g[:100] % 7)",
                         "for _ in range(10000): k.LmmMarginalModel(x, y, group_idx=g, random_slope_feature_idx=0)"),
    "IntervalCensoredWeibullAftModel": (
        "import numpy as np; rng = np.random.default_rng(0); n = within_memory(10**7, 386, 10**7 // 4); x = rng.normal(size=(n, 5)); "
        "t = rng.exponential(1.0, n); kinds = (['exact', 'right', 'left', 'interval'] * (n // 4 + 1))[:n]",
        "k.IntervalCensoredWeibullAftModel(t[:100], t[:100] * 1.5, kinds[:100], x[:100])",
        "for _ in range(10000): k.IntervalCensoredWeibullAftModel(t, t * 1.5, kinds, x)"),
    "ComposedGlmModel.linear_regression": (
        "import numpy as np; rng = np.random.default_rng(0); n = within_memory(10**7, 208, 10**7 // 4); x = rng.normal(size=(n, 5)); "
        "y = rng.normal(size=n)",
        "k.ComposedGlmModel.linear_regression(x[:100], y[:100])",
        "for _ in range(10000): k.ComposedGlmModel.linear_regression(x, y)"),
    # Interval-censored Weibull times: each value or gradient over these 10^7 rows takes
    # most of a second, several of them an iteration.
    "fit interval-censored": ("import numpy as np; n = within_memory(10**7, 226, 10**7 // 4); t = np.random.default_rng(0).exponential(1.0, n); "
                              "kinds = (['exact', 'right', 'left', 'interval'] * (n // 4 + 1))[:n]; "
                              "model = k.IntervalCensoredWeibullModel(t, t * 1.5, kinds)",
                              "k.fit(k.IntervalCensoredWeibullModel(t[:100], t[:100] * 1.5, kinds[:100]))",
                              "for _ in range(10000): k.fit(model)"),
    "churn_bootstrap_hr": ("d = k.churn_generate_data(n_customers=3000, seed=1)",
                           "k.churn_bootstrap_hr(d['times'], d['events'], d['covariates'], list('abcd'), n_bootstrap=4)",
                           "k.churn_bootstrap_hr(d['times'], d['events'], d['covariates'], list('abcd'), "
                           "n_bootstrap=200000)"),
    "gray_test": ("import random; r = random.Random(5); t = [r.expovariate(1.0) for _ in range(3000)]; "
                  "c = [r.randrange(3) for _ in t]; g = [r.randrange(500) for _ in t]",
                  "k.gray_test(t[:50], c[:50], [x % 2 for x in g[:50]], 1)",
                  "k.gray_test(t, c, g, 1)"),
    # Subjects that differ: every refit passes a mode test, which identical subjects (their
    # random effects collapsing) fail.
    "bootstrap_nlme": ("import math, random; r = random.Random(3); ts = [0.5, 1.0, 2.0, 4.0, 6.0, 8.0, 12.0, 24.0]; "
                       "p = [(4.0 * math.exp(r.gauss(0, 0.25)), 30.0 * math.exp(r.gauss(0, 0.2)), "
                       "1.2 * math.exp(r.gauss(0, 0.25))) for _ in range(12)]; "
                       "t = ts * 12; i = [s for s in range(12) for _ in ts]; "
                       "y = [200 * ka / (v * (ka - cl / v)) * (math.exp(-cl / v * x) - math.exp(-ka * x)) "
                       "* (1 + 0.1 * r.gauss(0, 1)) for cl, v, ka in p for x in ts]",
                       "k.bootstrap_nlme(t, y, i, 12, doses=[200.0], theta=[4.0, 30.0, 1.2], omega=[0.25, 0.2, 0.25], "
                       "n_bootstrap=2, n_burn=5, n_iter=5)",
                       "k.bootstrap_nlme(t, y, i, 12, doses=[200.0], theta=[4.0, 30.0, 1.2], omega=[0.25, 0.2, 0.25], "
                       "n_bootstrap=10**6, n_burn=200, n_iter=100)"),
    "rk4_linear_dde": ("",
                       "k.rk4_linear_dde([[-0.1]], [[0.05]], [1.0], [1.0], 0.0, 1.0, 0.5, 0.01)",
                       "k.rk4_linear_dde([[-0.1]], [[0.05]], [1.0], [1.0], 0.0, 4e4, 1.0, 1e-3, max_steps=10**8)"),
    # Python callbacks run with the lock held: Ctrl-C raises inside the callable, and the
    # solve must stop there instead of running on with the interrupt recorded.
    "lsoda_callback": ("f = lambda t, y: [y[1], -y[0]]",
                       "k.lsoda_callback(f, [1.0, 0.0], 0.0, 1.0)",
                       "k.lsoda_callback(f, [1.0, 0.0], 0.0, 1e8, max_steps=10**12, dense_output=False)"),
    # 16384 states of a callback that is not stiff: the solve made the stiff method's Jacobian
    # rows first (2 GB, a second and more of page faults on the first call) with no callback
    # call, so no look for Ctrl-C, among them.
    "lsoda_callback 16384 states": ("f = lambda t, y: [-0.5 * v for v in y]; y0 = [1.0, 0.5] * 8192",
                                    "k.lsoda_callback(f, y0[:4], 0.0, 2.0)",
                                    "for _ in range(10**6): k.lsoda_callback(f, y0, 0.0, 2.0)"),
    # 16384 stiff states: the stiff method takes over within a few dozen steps and makes its
    # Jacobian rows (2 GB, a second and more of page faults) with no callback call, so no look
    # for Ctrl-C, among them; then the rows are differenced column by column.
    "lsoda_callback 16384 stiff states": ("f = lambda t, y: [-1e4 * v for v in y]; y0 = [1.0, 0.5] * 8192",
                                          "k.lsoda_callback(f, y0[:4], 0.0, 2.0)",
                                          "for _ in range(10**6): k.lsoda_callback(f, y0, 0.0, 2.0)"),
    # 2000 stiff states of a dense linear system: the stiff method takes over within a few
    # dozen steps, and each factorisation of its dense iteration matrix (an unblocked LU, 6.8 s
    # on this machine) ran without a look for Ctrl-C. numpy's products run on one thread, so
    # that no idle BLAS thread spins through the measurement.
    "lsoda_callback 2000 dense stiff states": (
        "import numpy as np; from threadpoolctl import threadpool_limits; threadpool_limits(1); n = 2000; "
        "rng = np.random.default_rng(0); A = -(1e3 * np.eye(n) + rng.uniform(-1, 1, (n, n))); "
        "f = lambda t, y: (A @ y).tolist(); jac = lambda t, y: A; y0 = [1.0] * n; B = A[:4, :4]",
        "k.lsoda_callback(lambda t, y: (B @ y).tolist(), y0[:4], 0.0, 2.0, jac=lambda t, y: B)",
        "for _ in range(10**6): k.lsoda_callback(f, y0, 0.0, 2.0, jac=jac)"),
    "forward_sensitivity_solve_callback": (
        "f = lambda t, y, p: [y[1], -p[0] * y[0]]",
        "k.forward_sensitivity_solve_callback(f, [1.0], [1.0, 0.0], 0.0, 1.0)",
        "k.forward_sensitivity_solve_callback(f, [1.0], [1.0, 0.0], 0.0, 1e8, max_steps=10**12, dense_output=False)"),
    # Without jac_params each evaluation differences the callable over every parameter (20000
    # calls here, seconds): the signal lands inside that loop, which must stop there.
    "forward_sensitivity_solve_callback_many_params": (
        "f = lambda t, y, p: [y[1], -p[0] * y[0]]",
        "k.forward_sensitivity_solve_callback(f, [1.0] * 3, [1.0, 0.0], 0.0, 1.0, solver='rk45')",
        "k.forward_sensitivity_solve_callback(f, [1.0] * 10000, [1.0, 0.0], 0.0, 1e8, solver='rk45', "
        "max_steps=10**12, dense_output=False)"),
    "lsoda": ("a = [[0.0, 1.0], [-1.0, 0.0]]",
              "k.lsoda(a, [1.0, 0.0], 0.0, 1.0)",
              "k.lsoda(a, [1.0, 0.0], 0.0, 1e7, max_steps=10**12, dense_output=False)"),
    "design_oc": ("spec = lambda n: json.dumps({'schema_version': 'korvalis_normal_normal_design_v0', "
                  "'design_id': 'd', 'control_prior': [0, 1], 'treatment_prior': [0, 1], 'likelihood': [1, 1], "
                  "'looks': [['a', 10, 10], ['b', 20, 20]], 'decision_rules': [[1.0, 0], [0.0, 0]], "
                  "'analysis': [0.9], 'simulation': [n, 1, [['s', 0, 0]]]})",
                  "k.normal_normal_design_operating_characteristics_json(spec(10))",
                  "k.normal_normal_design_operating_characteristics_json(spec(10**9))"),
    "pk_npde": ("kw = dict(doses=[100.0], theta=[2.0, 20.0, 1.3], omega_matrix=[[0.04], [0, 0.04], [0, 0, 0.04]])",
                "k.pk_npde([1.0], [1.0], [0], 1, n_sim=10, **kw)",
                "k.pk_npde([1.0] * 1000, [1.0] * 1000, [0] * 1000, 1, n_sim=10**8, **kw)"),
    # 10^6 replicates keep 240 MB of quantiles and run about ten seconds on 15 threads.
    "pk_vpc": ("kw = dict(doses=[100.0], theta=[2.0, 20.0, 1.3], omega_matrix=[[0.04], [0, 0.04], [0, 0, 0.04]]); "
               "vpc = lambda n: k.pk_vpc([1.0] * 1000, [1.0] * 1000, [0] * 1000, 1, n_sim=n, **kw); "
               "n = within_cap(vpc, 10**6, 2 * 10**5)",
               "k.pk_vpc([1.0], [1.0], [0], 1, n_sim=10, **kw)",
               "k.pk_vpc([1.0] * 1000, [1.0] * 1000, [0] * 1000, 1, n_sim=n, **kw)"),
    # 4000 subjects: several seconds even on many cores (200 ended within 0.6 s on a fast runner).
    "scm": ("t = [0.5, 1.0, 2.0, 4.0, 8.0] * 4000; s = [i // 5 for i in range(20000)]; y = [1.0 + i % 3 for i in range(20000)]; "
            "kw = dict(dose=100.0, theta_init=[2.0, 20.0, 1.3], omega_init=[0.3] * 3)",
            "k.scm(t[:10], y[:10], s[:10], 2, [], [], max_outer_iter=2, **kw)",
            "k.scm(t, y, s, 4000, [], [], max_outer_iter=2**31, tol=0.0, rel_tol=0.0, **kw)"),
    "measurement_combine_calibrate": (
        "spec = json.dumps({'schema_version': 'korvalis_measurement_combination_v0', 'poi': 'mu', "
        "'measurements': [{'name': 'a', 'value': 1.0}, {'name': 'b', 'value': 1.4}, {'name': 'c', 'value': 0.7}], "
        "'stat_covariance': [[0.04, 0, 0], [0, 0.09, 0], [0, 0, 0.06]], 'systematics': [{'name': 's', "
        "'magnitudes': [0.1, 0.2, 0.1], 'corr': [[1, 0, 0], [0, 1, 0], [0, 0, 1]], 'error_on_error': 0.3}]})",
        "k.measurement_combine_calibrate_json(spec, n_toys=2, solver='numerical-paper')",
        "k.measurement_combine_calibrate_json(spec, n_toys=10**6, solver='numerical-paper')"),
    "measurement_combine_solver_parity_campaign": (
        "spec = json.dumps({'schema_version': 'korvalis_measurement_combination_v0', 'poi': 'mu', "
        "'measurements': [{'name': 'a', 'value': 1.0}, {'name': 'b', 'value': 1.4}, {'name': 'c', 'value': 0.7}], "
        "'stat_covariance': [[0.04, 0, 0], [0, 0.09, 0], [0, 0, 0.06]], 'systematics': [{'name': 's', "
        "'magnitudes': [0.1, 0.2, 0.1], 'corr': [[1, 0, 0], [0, 1, 0], [0, 0, 1]], 'error_on_error': 0.3}]}); "
        "study = json.dumps({'schema_version': 'korvalis_measurement_combination_scenarios_v0', "
        "'scenarios': [{'name': 'x', 'error_on_error': [{'systematic': 's', 'value': 0.5}]}]})",
        "k.measurement_combine_solver_parity_calibration_campaign_json(spec, study, n_toys=2, seeds=[1])",
        "k.measurement_combine_solver_parity_calibration_campaign_json(spec, study, n_toys=10**6, seeds=[1])"),
    # churn and fault trees: the core polls between segments, pairs, cohorts and customers,
    # and the large result lists run the signal handlers as they are filled
    "churn_compare": ("import random; r = random.Random(2); t = [r.expovariate(1.0) for _ in range(100000)]; "
                      "e = [r.random() < 0.7 for _ in t]; g = [r.randrange(50) for _ in t]",
                      "k.churn_compare(t[:200], e[:200], g[:200])",
                      "for _ in range(10**6): k.churn_compare(t, e, g)"),
    "churn_generate_data": ("",
                            "k.churn_generate_data(n_customers=100)",
                            "k.churn_generate_data(n_customers=within_cap("
                            "lambda n: k.churn_generate_data(n_customers=n), 5 * 10**6, 2 * 10**6))"),
    "churn_cohort_matrix": ("import random; r = random.Random(3); t = [r.expovariate(1.0) for _ in range(within_memory(200000, 2900, 200000 // 2))]; "
                            "e = [True] * len(t); g = list(range(len(t)))",
                            "k.churn_cohort_matrix(t[:100], e[:100], g[:100], [1.0, 2.0])",
                            "for _ in range(10**6): k.churn_cohort_matrix(t, e, g, [1.0, 2.0, 3.0])"),
    "churn_diagnostics": ("import random; r = random.Random(4); t = [r.expovariate(1.0) for _ in range(within_memory(400000, 2300, 400000 // 2))]; "
                          "e = [True] * len(t); g = list(range(len(t)))",
                          "k.churn_diagnostics(t[:100], e[:100], g[:100])",
                          "for _ in range(10**6): k.churn_diagnostics(t, e, g)"),
    # The churn models: Newton steps of the Cox and propensity fits, each a pass over the rows.
    "churn_risk_model": (CHURN_ROWS, "k.churn_risk_model(t[:200], e[:200], x[:200], names)",
                         "for _ in range(10**6): k.churn_risk_model(t, e, x, names)"),
    # 30 covariates over 10^6 customers: the propensity fit's row passes and Newton steps
    # take more than a second a call.
    "churn_uplift": (CHURN_WIDE_ROWS, "k.churn_uplift(t[:200], e[:200], tr[:200], x[:200])",
                     "for _ in range(10**6): k.churn_uplift(t, e, tr, x)"),
    "churn_uplift_survival": (CHURN_WIDE_ROWS,
                              "k.churn_uplift_survival(t[:200], e[:200], tr[:200], covariates=x[:200])",
                              "for _ in range(10**6): k.churn_uplift_survival(t, e, tr, covariates=x)"),
    "fault_tree_mc_ce_is": ("spec = {'components': [{'type': 'bernoulli', 'p': 1e-4}] * 3, 'nodes': "
                            "[{'type': 'component', 'index': i} for i in range(3)] + "
                            "[{'type': 'and', 'children': [0, 1, 2]}], 'top_event': 3}",
                            "k.fault_tree_mc_ce_is(spec, n_per_level=1000)",
                            "k.fault_tree_mc_ce_is(spec, n_per_level=within_cap("
                            "lambda n: k.fault_tree_mc_ce_is(spec, n_per_level=n), 10**7, 10**6), max_levels=10**6)"),
    # measurement combination
    "measurement_combine": (
        "import numpy as np; rng = np.random.default_rng(0); "
        "big = lambda n: json.dumps({'schema_version': 'korvalis_measurement_combination_v0', 'poi': 'mu', "
        "'measurements': [{'name': f'm{i}', 'value': float(v)} for i, v in enumerate(rng.normal(size=n))], "
        "'stat_covariance': np.eye(n).tolist(), 'systematics': [{'name': f's{j}', "
        "'magnitudes': (0.5 + rng.random(n)).tolist(), 'corr': np.eye(n).tolist(), 'error_on_error': 0.2} "
        "for j in range(3)]}); small, spec = big(20), big(1500)",
        "k.measurement_combine_json(small)",
        "k.measurement_combine_json(spec)"),
    # samplers: warm-up, sampling, and one transition that would run for minutes (a flat
    # target never turns; MAMS with 2^32 tiny steps)
    "sample_mams": ("model = k.StdNormalModel(50); "
                    "n = within_cap(lambda n: k.sample_mams(model, n_chains=4, n_samples=n), 400000)",
                    "k.sample_mams(model, n_chains=4, n_warmup=20, n_samples=20)",
                    "k.sample_mams(model, n_chains=4, n_warmup=100, n_samples=n)"),
    "sample warm-up": ("model = k.StdNormalModel(50)",
                       "k.sample(model, n_chains=4, n_warmup=20, n_samples=20)",
                       "k.sample(model, n_chains=4, n_warmup=10**8, n_samples=20)"),
    "sample_mams warm-up": ("model = k.StdNormalModel(50)",
                            "k.sample_mams(model, n_chains=4, n_warmup=20, n_samples=20)",
                            "k.sample_mams(model, n_chains=4, n_warmup=10**8, n_samples=20)"),
    "sample_walnuts warm-up": ("model = k.StdNormalModel(50)",
                               "k.sample_walnuts(model, n_chains=4, n_warmup=20, n_samples=20)",
                               "k.sample_walnuts(model, n_chains=4, n_warmup=10**8, n_samples=20)"),
    # The random start: at two million coordinates every uniform draw lies more than 1e6
    # above the potential at the start values, so all 100 screened draws are made, each a
    # pass over every coordinate (seconds before the first transition).
    "sample random start": ("model = k.StdNormalModel(within_memory(2 * 10**6, 2200, 10**6))",
                            "k.sample(k.StdNormalModel(5), n_chains=1, n_warmup=0, n_samples=1)",
                            "k.sample(model, n_chains=1, n_warmup=0, n_samples=1, max_treedepth=1)"),
    "sample_mams random start": ("model = k.StdNormalModel(within_memory(2 * 10**6, 2200, 10**6))",
                                 "k.sample_mams(k.StdNormalModel(5), n_chains=1, n_warmup=0, n_samples=1)",
                                 "k.sample_mams(model, n_chains=1, n_warmup=0, n_samples=1)"),
    "sample_walnuts random start": ("model = k.StdNormalModel(within_memory(2 * 10**6, 2200, 10**6))",
                                    "k.sample_walnuts(k.StdNormalModel(5), n_chains=1, n_warmup=0, n_samples=1)",
                                    "k.sample_walnuts(model, n_chains=1, n_warmup=0, n_samples=1, max_treedepth=1)"),
    "sample long transition": ("flat = k.GaussianMeanModel([0.0], 1e300)",
                               "k.sample(flat, n_chains=1, n_warmup=0, n_samples=1, max_treedepth=4)",
                               "k.sample(flat, n_chains=1, n_warmup=0, n_samples=1, max_treedepth=32)"),
    "sample_mams long transition": ("model = k.StdNormalModel(3)",
                                    "k.sample_mams(model, n_chains=1, n_warmup=0, n_samples=1)",
                                    "k.sample_mams(model, n_chains=1, n_warmup=0, n_samples=1, init_step_size=1e-9, "
                                    "init_l=1e9, max_leapfrog=2**32)"),
    "sample_walnuts long transition": ("flat = k.GaussianMeanModel([0.0], 1e300)",
                                       "k.sample_walnuts(flat, n_chains=1, n_warmup=0, n_samples=1, max_treedepth=4)",
                                       "k.sample_walnuts(flat, n_chains=1, n_warmup=0, n_samples=1, "
                                       "max_treedepth=32)"),
    # the rest of the long calls of the module
    "measurement_combine_calibrate_study": (
        COMBINATION, "k.measurement_combine_calibrate_study_json(spec, n_toys=2, seeds=[1])",
        "k.measurement_combine_calibrate_study_json(spec, n_toys=10**6, seeds=[1, 2])"),
    "measurement_combine_calibration_campaign": (
        COMBINATION, "k.measurement_combine_calibration_campaign_json(spec, study(1), n_toys=2, seeds=[1])",
        "k.measurement_combine_calibration_campaign_json(spec, study(1), n_toys=10**6, seeds=[1])"),
    # 1500 documents make 1124250 pairwise relations, about a second of building and writing
    # and 300 MB of text: repeated, the signal lands in the build, the writing or the text's
    # conversion. (One call grows quadratically with the documents, the memory it needs too.)
    "measurement_combine_calibration_campaign_family_matrix": (
        CAMPAIGN_CHAIN + "; import math; big = fam(math.isqrt(within_memory(1500**2, 740, 1500**2 // 2)))", "k.measurement_combine_calibration_campaign_family_matrix_json(fam(3))",
        "for _ in range(10**6): k.measurement_combine_calibration_campaign_family_matrix_json(big)"),
    "measurement_combine_calibration_campaign_portfolio": (
        CAMPAIGN_CHAIN + "; import math; big = ms(math.isqrt(within_memory(1500**2, 600, 1500**2 // 2)))", "k.measurement_combine_calibration_campaign_portfolio_json(ms(3))",
        "for _ in range(10**6): k.measurement_combine_calibration_campaign_portfolio_json(big)"),
    "measurement_combine_calibration_campaign_portfolio_stability": (
        CAMPAIGN_CHAIN + "; import math; big = ps(math.isqrt(within_memory(1500**2, 670, 1500**2 // 2)))", "k.measurement_combine_calibration_campaign_portfolio_stability_json(ps(3))",
        "for _ in range(10**6): k.measurement_combine_calibration_campaign_portfolio_stability_json(big)"),
    # Studies of 20000 scenarios, repeated: on a cancel the scenarios already finished are
    # freed before the call returns, which takes longer the more of them there are.
    "measurement_combine_scenario_study": (
        COMBINATION + "; s = study(within_memory(200000, 16500, 200000 // 2))", "k.measurement_combine_scenario_study_json(spec, study(1))",
        "k.measurement_combine_scenario_study_json(spec, s)"),
    "measurement_combine_solver_parity_scenario_study": (
        COMBINATION + "; s = study(within_memory(200000, 16500, 200000 // 2))", "k.measurement_combine_solver_parity_scenario_study_json(spec, study(1))",
        "k.measurement_combine_solver_parity_scenario_study_json(spec, s)"),
    "map_fit": (BIG_LOGISTIC + "; post = k.Posterior(model)", "k.map_fit(k.Posterior(small))",
                "for _ in range(10000): k.map_fit(post)"),
    "fit_minimum": (BIG_LOGISTIC, "k.MaximumLikelihoodEstimator().fit_minimum(small)",
                    "for _ in range(10000): k.MaximumLikelihoodEstimator().fit_minimum(model)"),
    "map_estimate": (
        "m = k.OneCompartmentOralPkModel([0.5, 1, 2, 4] * 50000, [2.0, 3.0, 2.5, 1.5] * 50000, dose=100.0); "
        "sm = k.OneCompartmentOralPkModel([0.5, 1, 2, 4], [2.0, 3.0, 2.5, 1.5], dose=100.0); "
        "pr = [(2.0, 1.0), (15.0, 5.0), (1.0, 1.0)]",
        "k.map_estimate(sm, pr)", "for _ in range(10000): k.map_estimate(m, pr)"),
    "forward_sensitivity_solve": (
        "a = [[[0.0, 1.0], [-1.0, 0.0]]]", "k.forward_sensitivity_solve(a, [1.0], [1.0, 0.0], 0.0, 1.0)",
        "k.forward_sensitivity_solve(a, [1.0], [1.0, 0.0], 0.0, 1e7, max_steps=10**12, dense_output=False)"),
    "nlme_foce": (NLME_ROWS, "k.nlme_foce(t[:10], y[:10], s[:10], 2, max_outer_iter=2, **kw)",
                  "k.nlme_foce(t, y, s, 400, max_outer_iter=10**6, tol=0.0, rel_tol=0.0, **kw)"),
    "nlme_saem": (NLME_ROWS, "k.nlme_saem(t[:10], y[:10], s[:10], 2, n_burn=2, n_iter=2, **kw)",
                  "k.nlme_saem(t, y, s, 400, n_burn=10**6, n_iter=10**6, **kw)"),
    "fault_tree_mc": (FAULT_TREE, "k.fault_tree_mc(spec, 100)", "k.fault_tree_mc(spec, 10**13)"),
    "beta_binomial_design_oc": (BB_DESIGN, "k.beta_binomial_design_operating_characteristics_json(spec(10))",
                                "k.beta_binomial_design_operating_characteristics_json(spec(10**9))"),
    # 10^5 looks: each replicate walks them for about half a second.
    "beta_binomial_design_oc many looks": (
        BB_DESIGN + "; d = json.loads(spec(10**6)); "
        "d['looks'] = [{'id': 'L%d' % i, 'n_control': i + 1, 'n_treatment': i + 1} for i in range(10**5)]; "
        "many = json.dumps(d)",
        "k.beta_binomial_design_operating_characteristics_json(spec(10))",
        "k.beta_binomial_design_operating_characteristics_json(many)"),
    # 20 looks of about 2^40 subjects per arm: one analysis of a look takes a third of a
    # second, a replicate six seconds.
    "beta_binomial_design_oc 2^40 subjects": (
        BB_DESIGN + "; d = json.loads(spec(10**9)); "
        "d['looks'] = [{'id': 'L%d' % i, 'n_control': 2**40 - 20 + i, 'n_treatment': 2**40 - 20 + i} for i in range(20)]; "
        "huge = json.dumps(d)",
        "k.beta_binomial_design_operating_characteristics_json(spec(10))",
        "k.beta_binomial_design_operating_characteristics_json(huge)"),
    "beta_binomial_design_posterior_predictive": (
        BB_DESIGN, "k.beta_binomial_design_posterior_predictive_json(spec(10), obs)",
        "k.beta_binomial_design_posterior_predictive_json(spec(10**9), obs)"),
    "beta_binomial_design_prior_sensitivity": (
        BB_SENSITIVITY, "k.beta_binomial_design_prior_sensitivity_json(spec(20), obs(20), camp(2))",
        "k.beta_binomial_design_prior_sensitivity_json(spec(2 ** 40), obs(2 ** 40), camp(1000))"),
    # time series and econometrics
    "kalman_em": (KALMAN, "k.kalman_em(model, ys[:50], max_iter=2)",
                  "k.kalman_em(model, ys, max_iter=10**6, tol=1e-300)"),
    "kalman_em 3 states": (KALMAN_3, "k.kalman_em(m, ys[:50], max_iter=2)",
                           "k.kalman_em(m, ys, max_iter=10**9, tol=1e-300)"),
    # One call ends within the test's wait: repeated, the signal lands in a filter pass or in
    # the conversion of its result, which looks for signals as it goes.
    "kalman_filter": (KALMAN_3, "k.kalman_filter(m, ys[:50])", "for _ in range(10**6): k.kalman_filter(m, ys)"),
    # One pass of 10^6 steps (about 2.4 kB of result a step; 4 x 10^5 at least, a second): the
    # signal lands while the lists are built, and the partly built lists (10^7 floats) are freed
    # after the KeyboardInterrupt, not before it.
    "kalman_filter 10**6 steps": (KALMAN_3 + "; ys = np.tile(ys, (10, 1))[:within_memory(10**6, 2432, 4 * 10**5)]",
                                  "k.kalman_filter(m, ys[:50])", "k.kalman_filter(m, ys)"),
    "kalman_smooth": (KALMAN_3, "k.kalman_smooth(m, ys[:50])", "for _ in range(10**6): k.kalman_smooth(m, ys)"),
    "kalman_forecast": (KALMAN_3, "k.kalman_forecast(m, ys[:50])",
                        "for _ in range(10**6): k.kalman_forecast(m, ys)"),
    "kalman_forecast steps": ("m = k.KalmanModel([[0.5]], [[0.1]], [[1.0]], [[0.5]], [0.0], [[1.0]]); "
                              "n = within_cap(lambda n: k.kalman_forecast(m, [[0.1]], steps=n), 3 * 10**6, 10**6)",
                              "k.kalman_forecast(m, [[0.1]], steps=10)",
                              "k.kalman_forecast(m, [[0.1]], steps=n, alpha=0.1)"),
    "garch11_fit": (SERIES, "k.garch11_fit(ys[:100])", "for _ in range(1000): k.garch11_fit(ys, max_iter=1000, tol=0.0)"),
    "egarch11_fit": (SERIES, "k.egarch11_fit(ys[:100])",
                     "for _ in range(1000): k.egarch11_fit(ys, max_iter=1000, tol=0.0)"),
    "gjr_garch11_fit": (SERIES, "k.gjr_garch11_fit(ys[:100])",
                        "for _ in range(1000): k.gjr_garch11_fit(ys, max_iter=1000, tol=0.0)"),
    # 10^7 values: the start grid and a run of a few iterations, then the pass that takes the
    # Hessian (seconds) before Newton goes on.
    "garch11_fit 10^7 values": ("import numpy as np; n = within_memory(10**7, 80, 10**7 // 4); ys = np.random.default_rng(1).standard_normal(n)",
                                "k.garch11_fit(ys[:100])", "for _ in range(1000): k.garch11_fit(ys, max_iter=4)"),
    "gjr_garch11_fit 10^7 values": ("import numpy as np; n = within_memory(10**7, 96, 10**7 // 4); ys = np.random.default_rng(1).standard_normal(n)",
                                    "k.gjr_garch11_fit(ys[:100])",
                                    "for _ in range(1000): k.gjr_garch11_fit(ys, max_iter=4)"),
    "sv_logchi2_fit": (SERIES, "k.sv_logchi2_fit(ys[:100])",
                       "for _ in range(1000): k.sv_logchi2_fit(ys, max_iter=1000, tol=0.0)"),
    # Products of a design of millions of rows, summed block by block.
    "iv_2sls": ("import numpy as np; rng = np.random.default_rng(0); n = within_memory(10**6, 1650, 10**6 // 2); xe = rng.normal(size=(n, 10)); "
                "z = rng.normal(size=(n, 10)); x = z.sum(axis=1) + rng.normal(size=n); y = x + rng.normal(size=n)",
                "k.iv_2sls(y[:100], xe[:100].ravel(), 10, x[:100], 1, z[:100].ravel(), 10)",
                "for _ in range(10**6): k.iv_2sls(y, xe.ravel(), 10, x, 1, z.ravel(), 10)"),
    # 2000 states: six matrices of 4 x 10^6 values read, and Q, R and P0 factored.
    "KalmanModel 2000 states": ("import math, numpy as np; ns = math.isqrt(within_memory(4 * 10**6, 440, 4 * 10**6 // 2)); I = np.eye(ns).tolist(); "
                                "args = [(0.9 * np.eye(ns)).tolist(), I, I, I, [0.0] * ns, I]",
                                "k.KalmanModel([[1.0]], [[0.1]], [[1.0]], [[0.5]], [0.0], [[1.0]])",
                                "for _ in range(100): k.KalmanModel(*args)"),
    "kalman_filter 400 states": (KALMAN_WIDE, "k.kalman_filter(m, ys[:2])", "k.kalman_filter(m, ys)"),
    "kalman_smooth 400 states": (KALMAN_WIDE, "k.kalman_smooth(m, ys[:2])", "k.kalman_smooth(m, ys)"),
    "kalman_forecast 400 states": (KALMAN_WIDE, "k.kalman_forecast(m, ys[:2])", "k.kalman_forecast(m, ys, steps=rows)"),
    "kalman_em 400 states": (KALMAN_WIDE, "k.kalman_em(m, ys[:3], max_iter=1)", "k.kalman_em(m, ys[:40], max_iter=100)"),
    # (2 x 10^4 steps of 400 states take about 3.5 s, 3 x 10^6 of one state about 2 s.)
    "kalman_simulate 400 states": (KALMAN_WIDE + "; n = within_cap(lambda n: k.kalman_simulate(m, t_max=n), 10**5, 20000)",
                                   "k.kalman_simulate(m, t_max=2)", "k.kalman_simulate(m, t_max=n)"),
    "kalman_simulate": ("m = k.KalmanModel([[0.5]], [[0.1]], [[1.0]], [[0.5]], [0.0], [[1.0]]); "
                        "n = within_cap(lambda n: k.kalman_simulate(m, t_max=n), 3 * 10**7, 3 * 10**6)",
                        "k.kalman_simulate(m, t_max=10)", "k.kalman_simulate(m, t_max=n)"),
    # Two-way absorption on a panel whose entities and periods connect only along a chain:
    # 10^6 rows (x 10 regressors), thousands of solver iterations per column.
    "ols_fit": ("import numpy as np; rng = np.random.default_rng(0); n = within_memory(20000, 60400, 20000 // 2); "
                "x = rng.normal(size=(n, 500)); y = rng.normal(size=n)", "k.ols_fit(x[:600], y[:600])",
                "for _ in range(1000): k.ols_fit(x, y)"),
    "panel_fe": (CHAIN_PANEL, "k.panel_fe(y[:400], x[:4000], e[:400], 10, time_ids=t[:400])",
                 "k.panel_fe(y, x, e, 10, time_ids=t)"),
    # (one study of the chain panel takes some 0.4 s since the absorption is solved directly: the
    # signal falls inside one of a run of them)
    "event_study": (CHAIN_PANEL, "k.event_study(y[:400], e[:400], t[:400], rel[:400], -1, 1, -1, e[:400])",
                    "for _ in range(1000): k.event_study(y, e, t, rel, -1, 1, -1, e)"),
    # A difference in differences of 10^7 rows: arrays read in slices, cells and sandwich
    # summed without the lock.
    "aipw_ate": ("import numpy as np; rng = np.random.default_rng(0); n = within_memory(2 * 10**7, 138, 2*10**7 // 4); y = rng.normal(size=n); "
                 "tr = rng.integers(0, 2, n); e = rng.uniform(0.2, 0.8, n)",
                 "k.aipw_ate(y[:400], tr[:400], e[:400], y[:400], y[:400])",
                 "for _ in range(10**6): k.aipw_ate(y, tr, e, y, y)"),
    # The exact bounds of 50 pairs at 10^5 levels of hidden bias: one distribution of the
    # signed-rank statistic per level and side.
    "rosenbaum_bounds": ("import numpy as np; d = list(np.random.default_rng(0).normal(0.3, 1.0, 50)); "
                         "g = [1.0 + i * 1e-6 for i in range(10**5)]",
                         "k.rosenbaum_bounds(d, [0.0] * 50, g[:10])", "k.rosenbaum_bounds(d, [0.0] * 50, g)"),
    # A regression adjustment of 3 x 10^5 units on 100 covariates: the rows are reduced block
    # by block without the lock.
    "ads_cure_adjust": ("import numpy as np; rng = np.random.default_rng(0); n = within_memory(150000, 9500, 150000 // 2); "
                        "x = rng.normal(size=(n, 100)); y = x[:, 0] + rng.normal(size=n)",
                        "k.ads_cure_adjust(y[:200], x[:200], y[200:400], x[200:400])",
                        "for _ in range(10**6): k.ads_cure_adjust(y, x, y, x)"),
    "ads_cuped_adjust": ("import numpy as np; rng = np.random.default_rng(0); n = within_memory(5 * 10**6, 460, 5 * 10**6 // 2); "
                         "x = rng.normal(size=n); y = x + rng.normal(size=n)",
                         "k.ads_cuped_adjust(y[:200], x[:200], y[200:400], x[200:400])",
                         "for _ in range(10**6): k.ads_cuped_adjust(y, x, y, x)"),
    # 10^7 studies: labels and weights without the lock, then a forest of as many rows (about
    # 580 bytes a study at the peak; 2 x 10^6 at least, two seconds).
    "meta_random": ("import numpy as np; n = within_memory(10**7, 580, 2 * 10**6); "
                    "y = np.random.default_rng(0).normal(size=n); s = np.ones(n)",
                    "k.meta_random(y[:400], s[:400])", "k.meta_random(y, s)"),
    # 6000 origins: 1.8e7 cells read, checked and summed, 3.6e7 projected cells handed back.
    "chain_ladder": ("import math, numpy as np; n = math.isqrt(within_memory(5000**2, 140, 5000**2 // 2)); f = 1 + 0.5 * np.exp(-np.arange(n) / 50.0); "
                     "tri = [(100.0 * np.cumprod(np.concatenate([[1.0], f[:n - i - 1]]))).tolist() for i in range(n)]",
                     "k.chain_ladder([[1.0, 2.0], [1.5]])", "for _ in range(100): k.chain_ladder(tri)"),
    "meta_fixed": ("import numpy as np; n = within_memory(4 * 10**6, 580, 2 * 10**6); "
                   "y = np.random.default_rng(0).normal(size=n); s = np.ones(n)",
                   "k.meta_fixed(y[:400], s[:400])", "k.meta_fixed(y, s)"),
    "did": ("import numpy as np; rng = np.random.default_rng(0); n = within_memory(10**7, 204, 10**7 // 4); y = rng.normal(size=n); "
            "tr = rng.integers(0, 2, n); po = rng.integers(0, 2, n); cl = rng.integers(0, 1000, n)",
            "k.did(y[:400], tr[:400], po[:400], cl[:400])", "for _ in range(10**6): k.did(y, tr, po, cl)"),
    # pharmacometrics
    "simulate_trial": ("trial = lambda n: k.simulate_trial(n_subjects=n, dose=100.0, obs_times=[0.5, 1.0, 2.0, 4.0, 8.0], "
                       "theta=[2.0, 20.0, 1.3], omega=[0.2] * 3, sigma=0.1); n = within_cap(trial, 10**6, 2 * 10**5)",
                       "k.simulate_trial(n_subjects=10, dose=100.0, obs_times=[1.0, 2.0], theta=[2.0, 20.0, 1.3], "
                       "omega=[0.2] * 3, sigma=0.1)",
                       "k.simulate_trial(n_subjects=n, dose=100.0, obs_times=[0.5, 1.0, 2.0, 4.0, 8.0], "
                       "theta=[2.0, 20.0, 1.3], omega=[0.2] * 3, sigma=0.1)"),
    "nlme_foce 2cpt": ("import math, random; r = random.Random(2); T = [0.5, 1, 2, 4, 8, 12, 24]; "
                  "t = T * 40; i = [s for s in range(40) for _ in T]; "
                  "y = [100 / 30 * 1.5 / (1.5 - 0.1) * (math.exp(-0.1 * x) - math.exp(-1.5 * x)) * "
                  "math.exp(r.gauss(0, 0.1)) for x in t]; "
                  "kw = dict(doses=[100.0], theta_init=[3.0, 30.0, 1.5], omega_init=[0.3] * 3)",
                  "k.nlme_foce(t, y, i, 40, max_outer_iter=2, **kw)",
                  "for _ in range(10000): k.nlme_foce(t, y, i, 40, model='2cpt_oral', doses=[100.0], "
                  "theta_init=[3.0, 30.0, 2.0, 40.0, 1.5], omega_init=[0.3] * 5, max_outer_iter=10**6)"),
    "nlme_saem long burn-in": ("t = [0.5, 1.0, 2.0, 4.0] * 6; y = [2.0, 3.0, 2.5, 1.5] * 6; "
                  "i = [s for s in range(6) for _ in range(4)]; "
                  "kw = dict(doses=[100.0], theta_init=[3.0, 30.0, 1.0], omega_init=[0.3] * 3)",
                  "k.nlme_saem(t, y, i, 6, n_burn=5, n_iter=5, **kw)",
                  "k.nlme_saem(t, y, i, 6, n_burn=10**9, n_iter=10, **kw)"),
    # ODE PK through 2 * 10^5 doses (about a second of integration), indirect responses at
    # 3 * 10^6 output times (about five), goodness of fit of 3 * 10^6 rows (about four, most
    # of it making the rows): each call repeated, so the signal lands inside one.
    "ode_pk_solve": (ODE_PK, "k.ode_pk_solve('transit_1cpt', [3, 2.0, 3.0, 20.0], [0.0], [1.0], ['iv'], [1.0])",
                     "for _ in range(10**6): k.ode_pk_solve('transit_1cpt', [3, 2.0, 3.0, 20.0], dt, am, ro, [1.0])"),
    "ode_pk_nll_py": (ODE_PK, "k.ode_pk_nll_py('transit_1cpt', [3, 2.0, 3.0, 20.0], [0.0], [1.0], ['iv'], [1.0], [1.0])",
                      "for _ in range(10**6): k.ode_pk_nll_py('transit_1cpt', [3, 2.0, 3.0, 20.0], dt, am, ro, [1.0], "
                      "[1.0])"),
    "idr_simulate": (IDR, "k.idr_simulate(*idr, [1.0])", "for _ in range(10**6): k.idr_simulate(*idr, ot)"),
    "idr_nll": (IDR, "k.idr_nll(*idr, [1.0], [1.0])", "for _ in range(10**6): k.idr_nll(*idr, ot, ov)"),
    # Calls whose time is set by their input while they hold the lock: each repeated, so the
    # signal lands inside one (reading the input, the values, the result list).
    "emax_predict": ("c = [1.0 + i % 7 for i in range(within_memory(10**7, 210, 10**7 // 2))]", "k.emax_predict(1.0, 2.0, 3.0, c[:10])",
                     "for _ in range(10**6): k.emax_predict(1.0, 2.0, 3.0, c)"),
    "ads_adstock_geometric": ("s = [1.0 + i % 3 for i in range(within_memory(2 * 10**7, 200, 2 * 10**7 // 2))]", "k.ads_adstock_geometric(s[:10], 0.5)",
                              "for _ in range(10**6): k.ads_adstock_geometric(s, 0.5)"),
    "pk_gof": ("N = within_memory(3 * 10**6, 1390, 3 * 10**6 // 2) // 10 * 10; t = [1.0 + i % 10 for i in range(N)]; y = [1.0] * N; s = [i // 10 for i in range(N)]; "
               "kw = dict(doses=[100.0] * (N // 10), theta=[2.0, 20.0, 1.3], eta=[[0.0, 0.0, 0.0]] * (N // 10))",
               "k.pk_gof([1.0], [1.0], [0], doses=[100.0], theta=[2.0, 20.0, 1.3], eta=[[0.0, 0.0, 0.0]])",
               "for _ in range(10**6): k.pk_gof(t, y, s, **kw)"),
    # Documents whose time is set by their size, read and written without the lock on a worker
    # that a cancel leaves behind (measured before: 2.5-3.7 s, 2.1-2.3 s, 3.0 s and 10-27 s
    # after the signal), each repeated so that the signal lands inside one.
    "workspace_digest": ("big = shared_workspace(within_memory(10**6, 1210, 10**6 // 2))", "k.workspace_digest(workspace(3))",
                         "for _ in range(10**6): k.workspace_digest(big)"),
    "workspace_audit": ("big = shared_workspace(within_memory(10**6, 1210, 10**6 // 2))", "k.workspace_audit(workspace(3))",
                        "for _ in range(10**6): k.workspace_audit(big)"),
    "simplemodel_uncorrelated": ("n = within_memory(5 * 10**6, 430, 5 * 10**6 // 2); s = [1.0] * n; b = [50.0] * n; u = [5.0] * n",
                                 "k.simplemodel_uncorrelated(s[:3], b[:3], u[:3])",
                                 "for _ in range(10**6): k.simplemodel_uncorrelated(s, b, u)"),
    "HistFactoryModel.from_workspace": ("big = shared_workspace(within_memory(10**6, 1210, 10**6 // 2))", "k.HistFactoryModel.from_workspace(workspace(3))",
                                        "for _ in range(10**6): k.HistFactoryModel.from_workspace(big)"),
    # A channel of 4 x 10^5 bins, 2-3 s a read: the documents, histograms and model are read
    # and built off the lock (they were read under it, answering Ctrl-C when the call ended).
    "from_histfactory": (HF_XML + "big = hf_export(within_memory(4 * 10**5, 2600, 4 * 10**5 // 2)); small = hf_export(3)", "k.from_histfactory(small)",
                         "for _ in range(10**6): k.from_histfactory(big)"),
    "histfactory_bin_edges_by_channel": (
        HF_XML + "big = hf_export(within_memory(4 * 10**5, 2600, 4 * 10**5 // 2)); small = hf_export(3)", "k.histfactory_bin_edges_by_channel(small)",
        "for _ in range(10**6): k.histfactory_bin_edges_by_channel(big)"),
    # A histogram of 10^7 bins (its file 160 MB): the read, then the three lists of the result.
    "read_root_histogram": (
        "import atexit, shutil, tempfile, numpy as np, uproot; d = tempfile.mkdtemp(); "
        "atexit.register(shutil.rmtree, d, True); path = d + '/h.root'; f = uproot.recreate(path); "
        "nh = within_memory(10**7, 210, 10**7 // 2); f['h'] = (np.ones(nh), np.linspace(0.0, 1.0, nh + 1)); f['s'] = (np.ones(3), np.arange(4.0)); f.close()",
        "k.read_root_histogram(path, 's')", "for _ in range(10**6): k.read_root_histogram(path, 'h')"),
    # Tables of 3000 measurements (a covariance of 45 MB): parsed and written without the lock.
    "measurement_combine_build_spec_json": (
        "import math; n = math.isqrt(within_memory(9 * 10**6, 280, 9 * 10**6 // 2)); names = ['m%d' % i for i in range(n)]; "
        "meas = 'name,value\\n' + ''.join('%s,1.0\\n' % m for m in names); "
        "cov = ',' + ','.join(names) + '\\n' + ''.join(m + ''.join(',0.04' if i == j else ',0.0001' "
        "for j in range(n)) + '\\n' for i, m in enumerate(names))",
        "k.measurement_combine_build_spec_json('name,value\\na,1\\n', ',a\\na,1\\n')",
        "for _ in range(10**6): k.measurement_combine_build_spec_json(meas, cov)"),
    # 3 * 10^6 lines: the parse takes about two seconds (without the lock), the result lists
    # look for signals as they are filled.
    "read_nonmem": ("head = 'ID,TIME,DV,AMT,EVID,MDV,CMT\\n'; "
                    "big = head + '\\n'.join('%d,%d,1.5,0,0,0,1' % (i // 10, i % 10) for i in range(within_memory(3 * 10**6, 650, 3 * 10**6 // 2)))",
                    "k.read_nonmem(head + '1,0,1.0,0,0,0,1')",
                    "for _ in range(10**6): k.read_nonmem(big)"),
    # SAS transport files of millions of rows: the file is read and scanned without the lock,
    # the rows looked for signals as they are made (read), read in (write, conversion), and
    # written or converted without the lock.
    "read_xpt": (XPT + "big = xpt_file(within_memory(8 * 10**6, 260, 8 * 10**6 // 2) // 10 * 10)", "k.read_xpt(xpt_file(1))",
                 "for _ in range(10**6): k.read_xpt(big)"),
    "write_xpt": (XPT + "big = [xpt_dataset(within_memory(6 * 10**6, 370, 6 * 10**6 // 2))]", "k.write_xpt(xpt_file(1), [xpt_dataset(1)])",
                  "for _ in range(10**6): k.write_xpt(out, big)"),
    # Many small datasets (a study's domains split by subject): the look for a signal counts
    # values across datasets, not rows within one. The last dataset is refused once all have
    # been read in and checked, so nothing is written.
    "write_xpt many datasets": (XPT + "many = [xpt_dataset(1)] * within_memory(6 * 10**5, 2400, 6 * 10**5 // 2) + [dict(xpt_dataset(1), data=[[1.0]])]\n"
                                "def refused(call):\n    try:\n        call()\n    except ValueError:\n        pass",
                                "k.write_xpt(xpt_file(1), [xpt_dataset(1)])",
                                "for _ in range(10**6): refused(lambda: k.write_xpt(out, many))"),
    "xpt_to_nonmem": (XPT + "big = xpt_dataset(within_memory(3 * 10**6, 780, 3 * 10**6 // 2))", "k.xpt_to_nonmem(xpt_dataset(1))",
                      "for _ in range(10**6): k.xpt_to_nonmem(big)"),
    "nlme_foce_imp": ("t = [0.5, 1.0, 2.0, 4.0] * 6; y = [2.0, 3.0, 2.5, 1.5] * 6; "
                      "i = [s for s in range(6) for _ in range(4)]; "
                      "kw = dict(doses=[100.0], theta_init=[3.0, 30.0, 1.0], omega_init=[0.3] * 3, method='imp')",
                      "k.nlme_foce(t, y, i, 6, imp_n_iter=2, **kw)",
                      "k.nlme_foce(t, y, i, 6, imp_n_iter=10**9, imp_n_samples=10**5, imp_tol=0.0, **kw)"),
    "churn_retention": (SURVIVAL_ROWS, "k.churn_retention(t[:20], e[:20], g[:20])",
                        "for _ in range(1000): k.churn_retention(t, e, g)"),
    # Its sort of the rows by time and its labels of three segments, seconds at 10^7 rows.
    "churn_retention 10^7 rows": ("import numpy as np; rng = np.random.default_rng(5); n = within_memory(10**7, 300, 10**7 // 4); "
                                  "t = rng.exponential(1.0, n); e = rng.random(n) < 0.7; g = rng.integers(0, 3, n)",
                                  "k.churn_retention(t[:20], e[:20], g[:20])",
                                  "for _ in range(1000): k.churn_retention(t, e, g)"),
    # A digest of 20000 scenarios (11 MB): read and rendered off the lock, its work phase
    # interruptible (before, the work held the lock: the rendering of a solver-parity digest
    # of 2.6 * 10^5 scenarios ran 0.53-0.63 s after the signal).
    "measurement_combine_calibration_campaign_summary_markdown": (
        COMBINATION + "; dg = json.loads(k.measurement_combine_calibration_campaign_summary_json("
        "k.measurement_combine_calibration_campaign_json(spec, study(1), n_toys=4, seeds=[1]))); "
        "one = json.dumps(dg['scenarios'][0]); small = json.dumps(dg); "
        "dg['scenarios'] = [json.loads(one.replace('\"x0\"', '\"x%d\"' % i)) for i in range(20000)]; "
        "big = json.dumps(dg)",
        "k.measurement_combine_calibration_campaign_summary_markdown(small)",
        "for _ in range(10**6): k.measurement_combine_calibration_campaign_summary_markdown(big)"),
    # A crossover of 5 * 10^6 pairs: its table and fit (measured before: 1.8-2.2 s).
    "average_be": ("n = within_memory(5 * 10**6, 590, 5 * 10**6 // 2); bt = [0.1 + (i % 7) * 0.01 for i in range(n)]; "
                   "br = [(i % 5) * 0.01 for i in range(n)]",
                   "k.average_be(bt[:8], br[:8])", "for _ in range(10**6): k.average_be(bt, br)"),
    # survival
    "kaplan_meier": ("import numpy as np; rng = np.random.default_rng(0); n = within_memory(2 * 10**6, 560, 2 * 10**6 // 2); "
                     "t = rng.exponential(1.0, n); e = rng.random(n) < 0.7",
                     "k.kaplan_meier(t[:100], e[:100])",
                     "for _ in range(10000): k.kaplan_meier(t, e)"),
    # 5 x 10^6 distinct times (10^7 peaked at 3.5 GB): the walk over them, each read through the
    # sort order, takes seconds; a build without its looks ran 1.1 s after the signal, under the
    # budget at half the size, so the size is its own floor.
    "kaplan_meier 5 x 10^6 times": ("import numpy as np; rng = np.random.default_rng(0); n = within_memory(5 * 10**6, 680, 5 * 10**6); "
                                "t = rng.uniform(1.0, 10.0, n); e = np.ones(n, dtype=bool)",
                                "k.kaplan_meier(t[:100], e[:100])", "k.kaplan_meier(t, e)"),
    "log_rank_test": ("import numpy as np; rng = np.random.default_rng(0); n = 2 * 10**6; "
                      "t = rng.exponential(1.0, n); e = rng.random(n) < 0.7; g = rng.integers(0, 1024, n)",
                      "k.log_rank_test(t[:100], e[:100], g[:100])",
                      # One test takes seconds: repeated, the signal lands inside one.
                      "for _ in range(10000): k.log_rank_test(t, e, g)"),
    # The sort of the rows, then one walk over the times.
    "cumulative_incidence": ("import numpy as np; rng = np.random.default_rng(0); n = within_memory(3 * 10**6, 270, 3 * 10**6 // 2); "
                             "t = rng.exponential(1.0, n); c = rng.integers(0, 3, n)",
                             "k.cumulative_incidence(t[:100], c[:100], 1)",
                             "for _ in range(10000): k.cumulative_incidence(t, c, 1)"),
    # Newton steps, each a pass of O(n p^2) over the risk sets (seconds at this size).
    "fine_gray_fit": ("import numpy as np; rng = np.random.default_rng(0); n, p = within_memory(200000, 8400, 200000 // 2), 20; "
                      "t = rng.exponential(1.0, n); c = rng.integers(0, 3, n); x = rng.normal(size=n * p)",
                      "k.fine_gray_fit(t[:100], c[:100], x[:100 * p], p, 1)",
                      "for _ in range(10000): k.fine_gray_fit(t, c, x, p, 1)"),
    # HistFactory: the datasets are read under the lock (it looks for signals as it goes),
    # the models made and fitted without it, the results wrapped looking for signals.
    "fit_batch": (HF, "k.fit_batch(model, [model.expected_data(model.suggested_init(), include_auxdata=False)] * 2)",
                  "k.fit_batch(model, [model.expected_data(model.suggested_init(), include_auxdata=False)] * within_memory(200000, 8600, 200000 // 2))"),
    # A nominal fit of 302 parameters (with its Hessian), then 602 refits, repeated. (At
    # 2002 parameters a refit's Newton polish factors its Hessian densely, up to a second
    # without a look at the cancel.)
    "ranking": ("mid = k.HistFactoryModel.from_workspace(workspace(300))",
                "k.ranking(k.HistFactoryModel.from_workspace(workspace(3)))", "for _ in range(10000): k.ranking(mid)"),
    "hypotest": (BIG_HF, "k.hypotest(1.0, k.HistFactoryModel.from_workspace(workspace(3)))",
                 "for _ in range(10000): k.hypotest(1.0, big)"),
    # The toys are drawn into the Python result under the lock; a Ctrl-C drops the rows so far.
    "poisson_toys": (HF + "; n = within_cap(lambda n: k.poisson_toys(model, model.suggested_init(), n_toys=n), 10**7)",
                     "k.poisson_toys(model, model.suggested_init(), n_toys=2)",
                     "k.poisson_toys(model, model.suggested_init(), n_toys=n)"),
    "upper_limit": (HF, "k.upper_limit(model)", "for _ in range(10000): k.upper_limit(model, rtol=0.0, max_iter=10**6)"),
    "upper_limit root": (HF, "k.upper_limit(model, method='root')",
                         "for _ in range(10000): k.upper_limit(model, method='root', rtol=0.0, max_iter=10**6)"),
    "upper_limits": (HF, "k.upper_limits(model, [0.5, 1.0])", "k.upper_limits(model, [i * 1e-5 for i in range(1, 10**6)])"),
    "cls_curve": (HF, "k.cls_curve(model, [0.5, 1.0])", "k.cls_curve(model, [i * 1e-5 for i in range(1, 10**6)])"),
    # One bracketed search of fits per parameter: about 20 s for the 202 of this model.
    "profile_ci_py": (HF + "; fr = k.fit(model)", "k.profile_ci_py(model, fr, param_idx=0)",
                      "k.profile_ci_py(model, fr)"),
    # A CLs figure of 2 x 10^6 points per curve, 6 to 9 s to PNG: the artifact's read, the
    # scene, the legend's placement over the data, the SVG text and its drawing all poll.
    "render_viz": (HF + "; c = k.cls_curve(model, [0.0, 1.0, 2.0]); small = json.dumps(c); n = within_memory(2 * 10**6, 960, 2 * 10**6 // 2); "
                   "c.update(mu_values=[i * 1e-5 for i in range(n)], cls_obs=[0.5] * n, cls_exp=[[0.5] * n] * 5, "
                   "points=[]); big = json.dumps(c)",
                   "k.render_viz(small, 'cls', 'png')", "k.render_viz(big, 'cls', 'png')"),
    # Figures of a million labels, 15 to 30 s to draw, most of it in measuring the labels:
    # a pie of a million slices and its legend, and the SVG of a million pulls rows.
    "render_viz pie": ("pie = lambda n: json.dumps({'schema_version': 'pie_v1', 'channels': [{'channel_name': 'SR', "
                       "'total_yield': 1.0, 'slices': [{'sample_name': 's%d' % i, 'yield_sum': 1.0 / n, "
                       "'fraction': 1.0 / n} for i in range(n)]}]}); small = pie(3); big = pie(within_memory(10**6, 3800, 10**6 // 2))",
                       "k.render_viz(small, 'pie', 'png')", "k.render_viz(big, 'pie', 'png')"),
    "render_viz pulls": ("meta = {'tool': 'korvalis', 'tool_version': '0.1', 'created_unix_ms': 1, "
                         "'parity_mode': {'threads': 1, 'stable_ordering': True}}; "
                         "pulls = lambda n: json.dumps({'schema_version': 'pulls_v1', 'meta': meta, 'entries': "
                         "[{'name': 'alpha_%d' % i, 'kind': 'nuisance', 'pull': 0.1, 'constraint': 0.9} "
                         "for i in range(n)]}); small = pulls(3); big = pulls(within_memory(10**6, 3300, 10**6 // 2))",
                         "k.render_viz(small, 'pulls')", "k.render_viz(big, 'pulls')"),
}

# Long calls that do not stop on Ctrl-C yet, by family, in the format of CASES: expected
# failures until the family's mend lands (then the entry moves to CASES). The child is given
# a few seconds to answer the signal, not the thirty of CASES.
NOT_YET_INTERRUPTIBLE = {
}

# Classes whose construction is a long call of CASES: the call of the class is that of its
# __init__.
CLASS_CALLS = {"CoxPhModel", "LmmMarginalModel", "IntervalCensoredWeibullAftModel", "KalmanModel"}

MARKDOWN_PATH = "read and rendered on the worker of entry 'measurement_combine_calibration_campaign_summary_markdown'"

# Calls that may look long (they let go of the interpreter lock, or a parameter sets an
# amount of work) but need no entry above, each with the bound on its run time.
BOUNDED = {
    "measurement_combine_json": "one solve of the document: its size bounds the run time",
    "beta_binomial_design_analyze_json": "one analysis; shapes and arm sizes are refused above 2^40, about half a "
                                         "second at that limit",
    "normal_normal_design_analyze_json": "one closed-form analysis per look",
    "rk4_linear": "refuses more than 1e8 recorded values: well under a second of steps",
    "OneCompartmentOralPkNlmeModel.__init__": "copies and checks the data: linear in its length",
    "MaximumLikelihoodEstimator.__init__": "stores the options",
    "MaximumLikelihoodEstimator.fit": "the code path of the module function fit (entry 'fit')",
    "MaximumLikelihoodEstimator.fit_batch": "the code path of the module function fit_batch",
    "MaximumLikelihoodEstimator.ranking": "the code path of the module function ranking",
    "MaximumLikelihoodEstimator.fit_toys": "the code path of the module function fit_toys (entry 'fit_toys')",
    "MaximumLikelihoodEstimator.q0_like_loss_and_grad_nominal": "one profiled fit of the model in hand",
    "MaximumLikelihoodEstimator.qmu_like_loss_and_grad_nominal": "one profiled fit of the model in hand",
    "beta_binomial_design_report_json": "the simulation path of the operating-characteristics entry",
    "normal_normal_design_posterior_predictive_json": "the simulation path of the beta-binomial entry",
    "normal_normal_design_prior_sensitivity_json": "the simulation path of the posterior predictive entry",
    "normal_normal_design_report_json": "the simulation path of the operating-characteristics entry ('design_oc')",
    "from_pyhf": "the code path of HistFactoryModel.from_workspace (entry 'HistFactoryModel.from_workspace')",
    "HistFactoryModel.from_hs3": "read and built on the worker of entry 'HistFactoryModel.from_workspace'",
    "HistFactoryModel.from_xml": "the code path of entry 'from_histfactory'",
    "workspace_prune": "read and written on a worker that a cancel leaves behind, as in entry 'workspace_digest'",
    "workspace_rename": "read and written on a worker that a cancel leaves behind, as in entry 'workspace_digest'",
    "workspace_sorted": "read and written on a worker that a cancel leaves behind, as in entry 'workspace_digest'",
    "workspace_combine": "read and written on a worker that a cancel leaves behind, as in entry 'workspace_digest'",
    "workspace_to_xml": "read and written on a worker that a cancel leaves behind, as in entry 'workspace_digest'",
    "apply_patchset": "read and written on a worker that a cancel leaves behind, as in entry 'workspace_digest'",
    "simplemodel_correlated": "the code path of entry 'simplemodel_uncorrelated'",
    "measurement_combine_build_spec_from_manifest_json": "the code path of entry 'measurement_combine_build_spec_json'",
    "_read_root_histogram_bytes": "the code path of entry 'read_root_histogram'",
    "measurement_combine_solver_parity_scenario_study_markdown": MARKDOWN_PATH,
    "measurement_combine_solver_parity_calibration_campaign_markdown": MARKDOWN_PATH,
    "measurement_combine_solver_parity_scenario_study_summary_markdown": MARKDOWN_PATH,
    "measurement_combine_solver_parity_calibration_campaign_summary_markdown": MARKDOWN_PATH,
    "measurement_combine_calibration_campaign_brief_markdown": MARKDOWN_PATH,
    "measurement_combine_calibration_campaign_family_report_markdown": MARKDOWN_PATH,
    "measurement_combine_calibration_campaign_family_matrix_markdown": MARKDOWN_PATH,
    "measurement_combine_calibration_campaign_portfolio_markdown": MARKDOWN_PATH,
    "measurement_combine_calibration_campaign_portfolio_stability_markdown": MARKDOWN_PATH,
    "sample": "entry 'sample'", "fit": "entry 'fit'",
    "ComposedGlmModel.logistic_regression": "the set-up of entry 'ComposedGlmModel.linear_regression'",
    "ComposedGlmModel.poisson_regression": "the set-up of entry 'ComposedGlmModel.linear_regression'",
}

CHILD = """
import os, sys, time
import korvalis as k
{workspace}
{setup}
{short}
print('ready', flush=True)
t0 = time.monotonic()
try:
    {long}
    print('finished', flush=True)
except KeyboardInterrupt:
    cpu = cpu_line()
    print('interrupted', time.monotonic() - t0, cpu, flush=True)
helpers = k._core._test_live_call_helpers() if hasattr(k._core, '_test_live_call_helpers') else 0
{short}
print('usable', helpers, flush=True)
"""

# Inputs that take long to write are written once for the children of the module, in a folder
# it removes at its end (KORVALIS_INTERRUPT_INPUTS; a child run by hand makes its own):
# made(name, write) is the path of `name` there, written by write(path) on its first use.
# root_tree(path, compression, baskets) writes a tree 't' of one branch 'm', a basket each;
# shared_workspace(n) is the text of workspace(n), made once (3 s at 10^6 bins).
SHARED_INPUTS = """
import atexit, os, pathlib, shutil, tempfile
def made(name, write):
    folder = os.environ.get('KORVALIS_INTERRUPT_INPUTS')
    if not folder:
        folder = os.environ['KORVALIS_INTERRUPT_INPUTS'] = tempfile.mkdtemp()
        atexit.register(shutil.rmtree, folder, True)
    path = pathlib.Path(folder, name)
    if not path.exists():
        part = path.with_name('%s.%d' % (name, os.getpid()))
        write(part)
        os.replace(part, path)
    return path
def root_tree(path, compression, baskets):
    import uproot
    with uproot.recreate(path, compression=compression) as f:
        f.mktree('t', {'m': 'f8'})
        for values in baskets:
            f['t'].extend({'m': values})
def shared_workspace(n):
    return made('workspace-%d.json' % n, lambda path: path.write_text(workspace(n))).read_text()
"""

# What every child defines before its set-up.
PRELUDE = WORKSPACE + CPU + CAP + SHARED_INPUTS


@pytest.fixture(scope="module", autouse=True)
def shared_inputs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("interrupt-inputs")
    before = os.environ.get("KORVALIS_INTERRUPT_INPUTS")
    os.environ["KORVALIS_INTERRUPT_INPUTS"] = str(folder)
    yield
    if before is None:
        os.environ.pop("KORVALIS_INTERRUPT_INPUTS")
    else:
        os.environ["KORVALIS_INTERRUPT_INPUTS"] = before
    shutil.rmtree(folder, True)


def _readline(proc, timeout):
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    assert ready, "child printed nothing within %s s" % timeout
    return proc.stdout.readline().split()


@pytest.mark.parametrize("case", sorted(CASES))
def test_sigint_stops_long_call(case):
    run_case(*CASES[case])


@pytest.mark.parametrize("case", [pytest.param(c, marks=pytest.mark.xfail(reason="does not stop on Ctrl-C yet",
                                                                          strict=False))
                                  for c in sorted(NOT_YET_INTERRUPTIBLE)])
def test_sigint_stops_long_call_not_yet(case):
    run_case(*NOT_YET_INTERRUPTIBLE[case], answer_within=3)


# Entries whose stretch after the signal grows with how far the call has come: the signal
# falls `wait` seconds into the call (its end is later than that on any machine), and the
# bound is tighter than BUDGET, as what is left there is a small part of the work done.
LATE = {
    # Ctrl-C while the step lists of 2.5 x 10^6 steps are built: the partial lists, 1.5 x 10^7,
    # are taken from the collector before they are dropped. One list after the other, that
    # walk strode through a gigabyte six times and took 0.4 s of the 1.6 s the lists take.
    "kalman_filter 2.5 x 10**6 steps of one state": (
        "import numpy as np; m = k.KalmanModel([[1.0]], [[0.1]], [[1.0]], [[0.5]], [0.0], [[1.0]]); "
        "ys = np.random.default_rng(0).standard_normal((within_memory(2500000, 960, 2 * 10**6), 1))",
        # The walk took 0.33-0.39 s of CPU after the signal, the kept order 0.13 s on an idle
        # machine and up to 0.28 s while every core ran two threads of other work: the bound
        # lies between, with room for a slower machine.
        "k.kalman_filter(m, ys[:50])", "k.kalman_filter(m, ys)", 1.2, 0.35),
    # Ctrl-C while the forest of 8 x 10^6 studies is made: the studies and the rows made so far
    # (each with its label) are freed on a thread of their own, not on the way to the
    # KeyboardInterrupt; that took 0.2-0.3 s (meta_fixed shares the path).
    "meta_random 8 x 10**6 studies": (
        "import numpy as np; n = within_memory(8 * 10**6, 580, 3 * 10**6); "
        "y = np.random.default_rng(0).normal(size=n); s = np.ones(n)",
        # Freed on the way, 0.18-0.32 s of CPU; now 0.01-0.04 s, now and then 0.13 s: too close
        # to tell apart on a loaded or slower machine, so the common bound.
        "k.meta_random(y[:400], s[:400])", "k.meta_random(y, s)", 1.2, BUDGET),
    # The entries below size their input from the 2 GB a child may hold (the bytes of a row at
    # the call's peak, measured), and keep the result (`r = ...`) so that no release of it in
    # the caller's code is timed; a call that ended before the signal meets it in the sleep.
    # Ctrl-C while the step-time and survival lists of 10^7 rows in three segments are built
    # (146 bytes a row at the peak): the lists made were released on the way, 0.6-0.95 s; now 0.1 s.
    "churn_retention 10^7 rows, its lists": (
        "import numpy as np; rng = np.random.default_rng(5); n = 2 * 10**9 // 200; t = rng.exponential(1.0, n); "
        "e = rng.random(n) < 0.7; g = rng.integers(0, 3, n)",
        "k.churn_retention(t[:20], e[:20], g[:20])", "r = k.churn_retention(t, e, g); time.sleep(60)", 2.4, BUDGET),
    # The projected rows of a triangle of n origins (69 bytes a cell of n^2 at the peak): the
    # rows made were released on the way, 0.24-0.29 s; now 0.03 s.
    "chain_ladder late in the projected rows": (
        "import math, numpy as np; n = math.isqrt(2 * 10**9 // 70); f = 1 + 0.5 * np.exp(-np.arange(n) / 50.0); "
        "tri = [(100.0 * np.cumprod(np.concatenate([[1.0], f[:n - i - 1]]))).tolist() for i in range(n)]",
        "k.chain_ladder([[1.0, 2.0], [1.5]])", "r = k.chain_ladder(tri); time.sleep(60)", 1.5, 0.15),
    # A histogram's three lists (100 bytes a bin at the peak, its file written by uproot
    # included): the edges made were released on the way, and the queue that releases them
    # took a list of 10^7 floats in one slice, 0.45-0.68 s; now 0.06 s.
    "read_root_histogram late in its lists": (
        "import atexit, shutil, tempfile, numpy as np, uproot; d = tempfile.mkdtemp(); n = 2 * 10**9 // 100; "
        "atexit.register(shutil.rmtree, d, True); path = d + '/h.root'; f = uproot.recreate(path); "
        "f['h'] = (np.ones(n), np.linspace(0.0, 1.0, n + 1)); f['s'] = (np.ones(3), np.arange(4.0)); f.close()",
        "k.read_root_histogram(path, 's')", "r = k.read_root_histogram(path, 'h'); time.sleep(60)", 1.6, 0.3),
    # A worker-firm panel, 20,000 firms and workers of four spells each (0.3 KB a row at the
    # peak, 3 x 10^6 rows): the symbolic analysis of the firms' Schur complement looked for no
    # cancel, 1.1-1.6 s; now 0.1 s.
    "panel_fe worker-firm panel": (
        "import numpy as np; rng = np.random.default_rng(3); n = 3 * 10**6; "
        "w = np.repeat(np.arange(n // 4), 4).astype(np.uint64); f = rng.integers(0, 20000, n).astype(np.uint64); "
        "x = rng.normal(size=n); y = x + rng.normal(size=n)",
        "k.panel_fe(y[:4000], x[:4000], w[:4000], 1)", "r = k.panel_fe(y, x, w, 1, time_ids=f); time.sleep(60)",
        1.0, BUDGET),
    # The 2-D product model's chains seconds into their warm-up: their passes over the events
    # ran on through the signal (4.1 s of CPU at 10^7 events, 3 s in); now 0.2-0.4 s.
    "sample 2-D unbinned model late in the warm-up": (
        UNBINNED_2D, "k.sample(few2d, n_chains=4, n_warmup=2, n_samples=2)",
        "k.sample(model2d, n_chains=4, n_warmup=1000, n_samples=1000)", 3.0, BUDGET),
    # A Cox model on a design of 50 columns, one the sum of two others (1.3 KB a row at the
    # peak, 10^6 rows): its centred copy was filled with zeros before the polled loop wrote
    # it, and the largest entries were found in one pass without a look, 0.46-0.47 s; now 0.13 s.
    "CoxPhModel on an aliased design": (
        "import numpy as np; rng = np.random.default_rng(0); n = 2 * 10**9 // 2000; x = rng.normal(size=(n, 50)); "
        "x[:, 49] = x[:, 0] + x[:, 1]; t = rng.exponential(1.0, n); e = rng.random(n) < 0.7",
        "k.CoxPhModel(t[:100], e[:100], x[:100])", "r = k.CoxPhModel(t, e, x); time.sleep(60)", 0.5, 0.3),
}


@pytest.mark.parametrize("case", sorted(LATE))
def test_sigint_late_in_long_call(case):
    setup, short, long_call, wait, budget = LATE[case]
    stretches = []
    for _ in range(2):
        stretches.append(interrupt_latency(setup, short, long_call, 30, wait=wait)[0])
        if stretches[-1] < budget:
            return
    pytest.fail("%.1f s into the call, a thread of the child ran %.3f s and %.3f s after Ctrl-C" %
                ((wait,) + tuple(stretches)))


# A call whose work runs on a worker that a cancel leaves behind answers Ctrl-C at once; the
# worker must then stop at its next look for the cancel too, not run on through its input.
# The child times one call, then interrupts the call at fractions of that time and, once the
# worker is gone, reports the CPU time the process's other threads ran after the
# KeyboardInterrupt, the most of those fractions.
ABANDONED_CHILD = """
import os, threading, time
import korvalis as k
{workspace}
{setup}
def call():
    {call}
t0 = time.monotonic()
call()
took = time.monotonic() - t0
main = str(threading.get_native_id())
def others(snap):  # the CPU of every thread but this one, those that ended included
    return snap['total'] - snap.get(main, 0.0)
worst = 0.0
for frac in (0.6, 0.75, 0.9):
    base = len(os.listdir('/proc/self/task'))
    k._core._test_sigint_after(frac * took)
    try:
        call()
        continue  # ended before the signal
    except KeyboardInterrupt:
        at = cpu_snapshot()
    end = time.monotonic() + 60
    while len(os.listdir('/proc/self/task')) > base and time.monotonic() < end:
        time.sleep(0.01)
    worst = max(worst, others(cpu_snapshot()) - others(at))
print(took, worst, flush=True)
"""

ABANDONED = {
    # The read of 10^6 bins and the model's filling (a parameter per bin), 3-8 s a call: the
    # filling, which looked for no cancel, ran on for 0.7-3.5 s of CPU after the signal, and
    # freeing its index of names 0.3-0.7 s more.
    "HistFactoryModel.from_workspace": ("big = shared_workspace(within_memory(10**6, 1210, 10**6 // 2))", "k.HistFactoryModel.from_workspace(big)"),
    # The same from an export of 4 x 10^5 bins: the reader and builder look for the cancel
    # between documents, samples, modifiers and blocks of bins.
    "from_histfactory": (HF_XML + "big = hf_export(within_memory(4 * 10**5, 2600, 4 * 10**5 // 2))", "k.from_histfactory(big)"),
}


@pytest.mark.skipif(not HAVE_PROC, reason="the CPU time of threads is read from /proc")
@pytest.mark.parametrize("case", sorted(ABANDONED))
def test_sigint_stops_the_worker_left_behind(case, hooks):
    setup, call = ABANDONED[case]
    code = ABANDONED_CHILD.format(workspace=PRELUDE, setup=setup, call=call)
    stretches = []
    for _ in range(2):
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                             timeout=600)
        assert out.returncode == 0, out.stderr
        took, worst = (float(w) for w in out.stdout.split())
        assert took > 1.0, "the call is too short to be interrupted inside its work"
        stretches.append(worst)
        if worst < BUDGET:
            return
    pytest.fail("the worker left by Ctrl-C ran on for %.3f s and %.3f s of CPU" % tuple(stretches))


def test_sigint_stops_long_call_without_a_thread_to_spare(hooks):
    # The system refuses the helper thread of the call (as under memory pressure): the work
    # runs on the thread kept in reserve (made at the short call), and Ctrl-C stops it as it
    # would on a helper of its own. It ran on the calling thread, and ran on through the signal.
    latency, _ = interrupt_latency(
        "a = [[0.0, 1.0], [-1.0, 0.0]]", "k.lsoda(a, [1.0, 0.0], 0.0, 1.0)",
        "k._core._test_refuse_helper_threads(1); k.lsoda(a, [1.0, 0.0], 0.0, 1e7, max_steps=10**12, "
        "dense_output=False)", answer_within=10)
    assert latency < BUDGET


RESERVE_TAKEN_CHILD = """
import os, sys, threading, time
import korvalis as k
{prelude}
a = [[0.0, 1.0], [-1.0, 0.0]]
k.lsoda(a, [1.0, 0.0], 0.0, 1.0)
ended = []
def other():
    try:
        k._core._test_refuse_helper_threads(1)
        k.lsoda(a, [1.0, 0.0], 0.0, 3e5, max_steps=10**12, dense_output=False)
        ended.append('finished')
    except BaseException as e:
        ended.append(type(e).__name__)
thread = threading.Thread(target=other)
thread.start()
while k._core._test_live_call_helpers() == 0 and thread.is_alive():
    time.sleep(0.01)
k._core._test_refuse_helper_threads(1)
print('ready', flush=True)
t0 = time.monotonic()
try:
    k.lsoda(a, [1.0, 0.0], 0.0, 1e7, max_steps=10**12, dense_output=False)
    print('finished', flush=True)
except KeyboardInterrupt:
    print('interrupted', time.monotonic() - t0, cpu_line(), flush=True)
thread.join()
k.lsoda(a, [1.0, 0.0], 0.0, 1.0)
print('usable', k._core._test_live_call_helpers(), ended, flush=True)
"""


def test_sigint_stops_long_call_on_its_calling_thread(hooks):
    # No thread can be made and another thread's call holds the reserve: the work runs on the
    # calling thread, whose looks for the cancel take the lock now and then and run the signal
    # handlers. It ran on through the signal to its end.
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(RESERVE_TAKEN_CHILD.format(prelude=CPU))],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert _readline(proc, 300) == ["ready"], proc.stderr.read()
        time.sleep(0.6)
        before = cpu_snapshot(proc.pid) if HAVE_PROC else None
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        words = _readline(proc, 30)
        latency = time.monotonic() - sent
        assert words and words[0] == "interrupted", (words, proc.stderr.read())
        assert float(words[1]) > 0.5
        if before:
            latency = longest_cpu(before, json.loads(words[2]))
        assert latency < BUDGET
        usable = _readline(proc, 300)
        assert usable[:2] == ["usable", "0"], (usable, proc.stderr.read())
        assert proc.wait(60) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.parametrize("setup, short, long_call", [
    # The filter's pass finds no thread of its own: it runs first, without the lock and
    # interruptible, then the lists are built. It ran under the lock through the signal.
    (KALMAN_WIDE, "k.kalman_filter(m, ys[:2])", "k._core._test_refuse_helper_threads(1); k.kalman_filter(m, ys)"),
    # Neither a thread of its own nor one for the call: the kept reserve runs the pass.
    (KALMAN_WIDE, "k.kalman_smooth(m, ys[:2])", "k._core._test_refuse_helper_threads(2); k.kalman_smooth(m, ys)"),
], ids=["kalman_filter", "kalman_smooth on the reserve"])
def test_sigint_stops_a_pass_without_a_thread_to_spare(setup, short, long_call, hooks):
    latency, _ = interrupt_latency(setup, short, long_call, answer_within=30)
    assert latency < BUDGET


def run_case(setup, short, long_call, answer_within=30):
    # A stretch over the budget is measured once more at the same moment of the call: a
    # stretch without a look for Ctrl-C is met again.
    stretches = []
    for _ in range(2):
        stretches.append(interrupt_latency(setup, short, long_call, answer_within)[0])
        if stretches[-1] < BUDGET:
            return
    pytest.fail("after Ctrl-C a thread of the child ran %.3f s and %.3f s" % tuple(stretches))


def interrupt_latency(setup, short, long_call, answer_within, wait=0.6):
    """(The most CPU time a thread of the child ran after the signal, the wall-clock time
    until KeyboardInterrupt reached the child's code). Without /proc both are the latter."""
    code = CHILD.format(workspace=PRELUDE, setup=setup, short=short, long=long_call)
    env = dict(os.environ)
    env.pop("KORVALIS_NUM_THREADS", None)
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    try:
        ready = _readline(proc, 300)
        assert ready == ["ready"], (proc.poll(), proc.stderr.read() if proc.poll() is not None else "")
        time.sleep(wait)
        before = cpu_snapshot(proc.pid) if HAVE_PROC else None
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        words = _readline(proc, answer_within)
        latency = time.monotonic() - sent
        assert words and words[0] == "interrupted", (words, proc.stderr.read())
        assert float(words[1]) > wait - 0.1  # the call had been running until the signal came
        after = json.loads(words[2])
        usable = _readline(proc, 300)
        assert usable[0] == "usable", proc.stderr.read()
        # The helper thread that ran the call is gone (the pool's threads stay).
        assert usable[1] == "0", usable
        assert proc.wait(60) == 0
        return (longest_cpu(before, after) if before else latency), latency
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


# Every entry in each phase of its call. A test build raises SIGINT itself at the start of
# the chosen phase of the next call of the function: on entry (set-up: reading arguments),
# when the work starts without the interpreter lock, and once the work has ended (result
# building; the short call, as the long one would first have to finish, or when the short
# one takes a path that holds the lock throughout, a repeated long one). The child measures
# the CPU time of its threads from the moment the signal was raised. A call that never reaches the phase (it holds the
# lock throughout) is stopped by a watchdog and reported as unmarked.
PHASE_CHILD = """
import os, signal, threading, time
import korvalis as k
{workspace}
{setup}
def long_call():
    {long}
def short_call():
    {short}
short_call()
target = {target}
def attempt(phase, call):
    # One call with the signal armed: its latency, or a word saying what else happened.
    done = threading.Event()
    threading.Thread(target=watchdog, args=(phase, done), daemon=True).start()
    k._core._test_sigint_at(target, phase)
    try:
        call()
        done.set()
        return 'finished' if k._core._test_sigint_raised_at() else 'unmarked'
    except KeyboardInterrupt:
        now = cpu_snapshot() if os.path.isdir('/proc/self/task') else None
        done.set()
        at = k._core._test_sigint_raised_at()
        if not at:
            return 'unmarked'
        return longest_cpu(cpu_seconds(k._core._test_sigint_raised_cpu()), now) if now else time.monotonic() - at
def watchdog(phase, done):
    # Ten seconds of the clock and five of CPU without reaching the phase: a machine busy
    # with other work gives the call less CPU in its ten seconds, and more time.
    cpu = time.process_time()
    if done.wait(10):
        return
    while k._core._test_sigint_raised_at() is None and time.process_time() - cpu < 5:
        if done.wait(0.5):
            return
    if k._core._test_sigint_raised_at() is None:
        os.kill(os.getpid(), signal.SIGINT)
for phase, calls in (('set-up', [long_call]), ('work', [long_call]), ('result building', {result_calls})):
    for call in calls:  # the short call, or a repeated long one whose calls end by themselves
        # A stretch without a look for the signal shows in every attempt; a machine busy
        # with other work only now and then.
        for _ in range(3):
            outcome = attempt(phase, call)
            if not isinstance(outcome, float) or outcome < {budget}:
                break
        if outcome != 'unmarked':
            break
    print(phase.replace(' ', '_'), *(('interrupted', outcome) if isinstance(outcome, float) else (outcome,)),
          flush=True)
short_call()
print('usable', k._core._test_live_call_helpers(), flush=True)
"""

PHASES = ["set-up", "work", "result_building"]

# Entries with a stretch of more than half a second that looks for no signal at the start of
# a phase (measured on a loaded machine), until their family mends it: expected failures.
PHASES_NOT_YET = {
}


def _target(long_call):
    """The function object the long call is made of (its first call of the module)."""
    m = re.search(r"k\.(MaximumLikelihoodEstimator\(\)\.|UnbinnedModel\.|ComposedGlmModel\.|HistFactoryModel\.)?"
                  r"([A-Za-z_0-9]+)\(", long_call)
    if m.group(1) in ("UnbinnedModel.", "ComposedGlmModel.", "HistFactoryModel."):
        return "k.%s%s" % (m.group(1), m.group(2))  # a static method
    if not m.group(1) and m.group(2) in CLASS_CALLS:
        return "k.%s.__init__" % m.group(2)
    return "k.MaximumLikelihoodEstimator.%s" % m.group(2) if m.group(1) else "k.%s" % m.group(2)


@pytest.mark.parametrize("case", [pytest.param(c, marks=pytest.mark.xfail(reason=PHASES_NOT_YET[c], strict=False))
                                  if c in PHASES_NOT_YET else c for c in sorted(CASES)])
def test_sigint_in_each_phase(case, hooks):
    setup, short, long_call = CASES[case]
    code = PHASE_CHILD.format(workspace=PRELUDE, setup=setup, short=short, long=long_call, budget=BUDGET,
                              target=_target(long_call),
                              result_calls="[short_call, long_call]" if long_call.startswith("for ") else "[short_call]")
    env = dict(os.environ)
    env.pop("KORVALIS_NUM_THREADS", None)
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    try:
        out, err = proc.communicate(timeout=600)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    lines = [line.split() for line in out.splitlines()]
    outcomes = {words[0]: words[1:] for words in lines if words[0] in PHASES}
    unmarked = [words[0] for words in lines if words[1:] == ["unmarked"]]
    assert not unmarked, ("the call never reached", unmarked)
    for phase in PHASES:
        assert outcomes.get(phase, [None])[0] == "interrupted", (phase, out)
        assert float(outcomes[phase][1]) < BUDGET, (phase, outcomes[phase])
    assert lines[-1] == ["usable", "0"], out


# Parameters that set an amount of work: a call that has one can run long at its limits.
WORK_PARAMETERS = {
    "n_toys", "n_samples", "n_warmup", "n_bootstrap", "n_sim", "n_iter", "n_burn", "max_iter", "max_outer_iter",
    "max_steps", "n_scenarios", "n_per_level", "max_levels", "n_customers", "n_jackknife", "imp_n_samples",
    "imp_n_iter", "t_max", "seeds", "its_max_iter", "n_chains", "n_subjects",
}


def _listed():
    names = set(BOUNDED)
    for table in (CASES, NOT_YET_INTERRUPTIBLE):
        for _, _, long_call in table.values():
            found = re.findall(
                r"k\.(?:MaximumLikelihoodEstimator\(\)\.|UnbinnedModel\.|ComposedGlmModel\.)?([A-Za-z_0-9]+)\(",
                long_call)
            names.update(found)
            names.update(re.findall(r"k\.(HistFactoryModel\.[A-Za-z_0-9]+)\(", long_call))
            names.update("%s.__init__" % name for name in found if name in CLASS_CALLS)
    return names


def test_every_long_call_is_listed():
    """A call that lets go of the interpreter lock (seen in a child: the module's interruptible
    helper thread is alive while it runs) or that has a parameter setting an amount of work has
    an entry in CASES or NOT_YET_INTERRUPTIBLE, or a stated bound in BOUNDED."""
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "hostile"))
    import hostile_engine as engine
    from hostile_draw import sound_arguments

    import korvalis._core as core
    if not hasattr(core, "_test_live_call_helpers"):
        pytest.skip("korvalis._core was built without KORVALIS_BUILD_TESTS=ON (no test hooks)")
    listed = _listed()
    server = engine.Server()
    unlisted = []
    try:
        for target in engine.targets():
            name = target.name
            # A class without a constructor is drawn through the callable that returns it,
            # which is a target of its own.
            if target.kind == "route":
                continue
            if name in listed or (target.cls and name.split(".")[-1] in listed and target.kind != "init"):
                continue
            if any(p.name in WORK_PARAMETERS for p in target.params):
                unlisted.append((name, "work parameter"))
                continue
            outcome = server.call(target, *sound_arguments(target), probe=True)
            if outcome[0] == "probe" and outcome[2]:
                unlisted.append((name, "releases the interpreter lock"))
    finally:
        server.close()
    assert not unlisted, unlisted


def test_every_input_call_is_measured():
    """A public callable that takes a sequence, an array or a document (found as the census of
    bench/interrupt_census.py finds them, from the sound arguments of the hostile harness) has
    an entry in CASES, a bound in BOUNDED, or the census's figures in its MEASURED_FAST: a new
    callable whose time grows with its input is measured before it lands."""
    here = pathlib.Path(__file__).resolve()
    sys.path[:0] = [str(here.parents[1] / "hostile"), str(here.parents[3] / "bench")]
    import interrupt_census as census

    listed = _listed()
    found = census.input_targets()
    unmeasured = [t.name for t, _, _ in found if t.name not in listed and t.name not in census.MEASURED_FAST
                  and not (t.cls and t.attr in listed and t.kind != "init")]
    assert not unmeasured, unmeasured
    assert set(census.MEASURED_FAST) <= {t.name for t, _, _ in found}, "figures of callables the census no longer finds"


# fit_batch in each of its phases. A thread of the child prints a tick every 10 ms; the ticks
# stop while the call holds the interpreter lock (reading the datasets, then wrapping the
# results) and run while the models are made and fitted without it. The signal is sent in
# the first pause, after the ticks came back, or in the second pause.
PHASES_CHILD = """
import korvalis as k
{ticker}
{workspace}
model = k.HistFactoryModel.from_workspace(workspace(1))
rows = [model.expected_data(model.suggested_init(), include_auxdata=False) for _ in range({n})]
k.fit_batch(model, rows[:2])
threading.Thread(target=tick, daemon=True).start()
say('go')
try:
    k.fit_batch(model, rows)
    say('finished')
except KeyboardInterrupt:
    say('interrupted', cpu_line())
helpers = k._core._test_live_call_helpers() if hasattr(k._core, '_test_live_call_helpers') else 0
say('usable', len(k.fit_batch(model, rows[:3])), helpers)
"""

PAUSE = 0.3  # no tick for this long: the call holds the lock
STALL = 2.0  # a ticker this late inside the fits: they have ended


@pytest.mark.parametrize("phase", ["set-up", "work", "result building"])
def test_sigint_in_each_phase_of_fit_batch(phase):
    code = textwrap.dedent(PHASES_CHILD.format(ticker=TICKER, workspace=PRELUDE, n=10**6))
    env = dict(os.environ)
    env.pop("KORVALIS_NUM_THREADS", None)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    out = Lines(proc)

    def pause(start):
        # Reads ticks until they stop for PAUSE seconds.
        while True:
            words = out.next(PAUSE)
            if words is None:
                return
            assert words == ["tick"], words
            assert time.monotonic() - start < 120, "the call never held the lock"

    try:
        assert out.next_not_tick(120) == ["go"]
        started = time.monotonic()
        pause(started)
        if phase != "set-up":
            assert out.next(30) == ["tick"], "the fits did not let go of the lock"
            if phase == "work":
                # 0.2 s into the fits. A loaded machine may leave the ticker unscheduled for a
                # while; the end of the fits shows as a pause of the lock held for the results
                # (0.7 s on two cores) and then "finished", never as a tick.
                into = time.monotonic()
                while time.monotonic() - into < 0.2:
                    assert out.next(STALL) == ["tick"], "the fits ended too soon for the test"
            else:
                pause(started)
        before = cpu_snapshot(proc.pid) if HAVE_PROC else None
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        words = out.next_not_tick(30)
        latency = time.monotonic() - sent
        assert words[0] == "interrupted", words
        stretch = longest_cpu(before, json.loads(words[1])) if before else latency
        assert stretch < BUDGET, (stretch, latency)
        assert out.next_not_tick(60) == ["usable", "3", "0"]
        assert proc.wait(60) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


# A forest of millions of rows interrupted late: its rows made so far (seven objects each)
# are freed after the KeyboardInterrupt has reached the caller, a slice at a time, not before
# it (8 x 10^6 rows took 1.2 s of CPU to free). Here the signal falls at the first look of
# the result building, after 65536 rows: counted in allocated blocks, they are still alive as
# the exception is caught and gone a moment later.
FOREST_CHILD = """
import sys, time
import numpy as np
import korvalis as k
y = np.random.default_rng(0).normal(size=300000); s = np.ones(300000)
k.meta_random(y[:10], s[:10])
base = sys.getallocatedblocks()
k._core._test_sigint_at(k.meta_random, 'result building')
try:
    k.meta_random(y, s)
    caught = None
except KeyboardInterrupt:
    caught = sys.getallocatedblocks() - base
end = time.monotonic() + 20
while sys.getallocatedblocks() - base > 10000 and time.monotonic() < end:
    sum(range(1000))
print(caught, sys.getallocatedblocks() - base)
"""


def test_interrupted_forest_is_freed_after_the_signal(hooks):
    out = subprocess.run([sys.executable, "-c", FOREST_CHILD], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    caught, left = (int(w) for w in out.stdout.split())
    assert caught > 65536 * 5, (caught, left)  # the rows made were still there
    assert left < 10000, (caught, left)        # and went over the interpreter's loop


# A call made again at once after Ctrl-C late in the forest's dicts: what the interrupted call
# left to be freed later (its rows, the dicts made so far) was still held while the new call
# built its own, and the process peaked at 1.4-1.7 times the memory of one call. The signal
# comes from outside, at fractions of one call's time; one that finds the call ended lands
# in the sleep and shows nothing.
AGAIN_CHILD = CAP + """
import subprocess, sys, time
import numpy as np
import korvalis as k
n = within_memory(15 * 10**5, 650, 5 * 10**5)
y = np.random.default_rng(0).normal(size=n); s = np.ones(n)
peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.monotonic(); r = k.meta_random(y, s); took = time.monotonic() - t0; del r
first = peak()
hit = 0
for frac in (0.6, 0.8, 0.9):
    subprocess.Popen(['sh', '-c', 'sleep %f; kill -INT %d' % (frac * took, os.getpid())])
    try:
        k.meta_random(y, s)
        time.sleep(30)
    except KeyboardInterrupt:
        hit += 1
        r = k.meta_random(y, s); del r
        break
print(hit, first, peak())
"""


def test_call_after_an_interrupt_does_not_hold_the_old_result():
    out = subprocess.run([sys.executable, "-c", AGAIN_CHILD], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    hit, first, again = (int(w) for w in out.stdout.split())
    assert hit > 0
    assert again < 1.1 * first, (first, again)
