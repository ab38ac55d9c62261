"""Ctrl-C stops every long call: a child interpreter runs the call, the test sends it SIGINT,
and the child must raise KeyboardInterrupt within half a second, leave no thread of its own
running, and go on working."""
import json
import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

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

# Each case: (setup, a short call of the same kind, the long call). The long calls run for
# minutes when nobody stops them.
CASES = {
    "sample": ("model = k.StdNormalModel(50)",
               "k.sample(model, n_chains=4, n_warmup=20, n_samples=20)",
               "k.sample(model, n_chains=4, n_warmup=1000, n_samples=400000)"),
    "sample_walnuts": ("model = k.StdNormalModel(50)",
                       "k.sample_walnuts(model, n_chains=4, n_warmup=20, n_samples=20)",
                       "k.sample_walnuts(model, n_chains=4, n_warmup=1000, n_samples=400000)"),
    "fit_toys": ("model = k.HistFactoryModel.from_workspace(workspace())",
                 "k.fit_toys(model, [1.0] * model.dim(), n_toys=4)",
                 "k.fit_toys(model, [1.0] * model.dim(), n_toys=100000)"),
    "hypotest_toys": ("model = k.HistFactoryModel.from_workspace(workspace())",
                      "k.hypotest_toys(1.0, model, n_toys=4)",
                      "k.hypotest_toys(1.0, model, n_toys=100000)"),
    "profile_scan": ("model = k.HistFactoryModel.from_workspace(workspace())",
                     "k.profile_scan(model, [0.5, 1.0])",
                     "k.profile_scan(model, [i * 1e-5 for i in range(200000)])"),
    "fit": ("import numpy as np; rng = np.random.default_rng(0); X = rng.normal(size=(150000, 40)); "
            "y = (rng.random(150000) < 1 / (1 + np.exp(-X @ rng.normal(scale=0.5, size=40)))).astype(int); "
            "model = k.LogisticRegressionModel(X.tolist(), y.tolist())",
            "k.fit(k.LogisticRegressionModel(X[:100].tolist(), y[:100].tolist()))",
            # One fit may end within the test's wait on a fast machine: repeated, the signal
            # still lands inside a fit almost always, and the time between fits is Python's.
            "for _ in range(10000): k.fit(model)"),
    "churn_bootstrap_hr": ("d = k.churn_generate_data(n_customers=3000, seed=1)",
                           "k.churn_bootstrap_hr(d['times'], d['events'], d['covariates'], list('abcd'), n_bootstrap=4)",
                           "k.churn_bootstrap_hr(d['times'], d['events'], d['covariates'], list('abcd'), "
                           "n_bootstrap=200000)"),
    "gray_test": ("import random; r = random.Random(5); t = [r.expovariate(1.0) for _ in range(3000)]; "
                  "c = [r.randrange(3) for _ in t]; g = [r.randrange(500) for _ in t]",
                  "k.gray_test(t[:50], c[:50], [x % 2 for x in g[:50]], 1)",
                  "k.gray_test(t, c, g, 1)"),
    "bootstrap_nlme": ("t = [0.5, 1.0, 2.0, 4.0] * 6; y = [2.0, 3.0, 2.5, 1.5] * 6; "
                       "i = [s for s in range(6) for _ in range(4)]",
                       "k.bootstrap_nlme(t, y, i, 6, doses=[100.0], theta=[3.0, 30.0, 1.0], omega=[0.3] * 3, "
                       "n_bootstrap=2, n_burn=5, n_iter=5)",
                       "k.bootstrap_nlme(t, y, i, 6, doses=[100.0], theta=[3.0, 30.0, 1.0], omega=[0.3] * 3, "
                       "n_bootstrap=10**6, n_burn=200, n_iter=100)"),
    "rk4_linear_dde": ("",
                       "k.rk4_linear_dde([[-0.1]], [[0.05]], [1.0], [1.0], 0.0, 1.0, 0.5, 0.01)",
                       "k.rk4_linear_dde([[-0.1]], [[0.05]], [1.0], [1.0], 0.0, 4e4, 1.0, 1e-3, max_steps=10**8)"),
    # Python callbacks run with the lock held: Ctrl-C raises inside the callable, and the
    # solve must stop there instead of running on with the interrupt recorded.
    "lsoda_callback": ("f = lambda t, y: [y[1], -y[0]]",
                       "k.lsoda_callback(f, [1.0, 0.0], 0.0, 1.0)",
                       "k.lsoda_callback(f, [1.0, 0.0], 0.0, 1e8, max_steps=10**12, dense_output=False)"),
    "forward_sensitivity_solve_callback": (
        "f = lambda t, y, p: [y[1], -p[0] * y[0]]",
        "k.forward_sensitivity_solve_callback(f, [1.0], [1.0, 0.0], 0.0, 1.0)",
        "k.forward_sensitivity_solve_callback(f, [1.0], [1.0, 0.0], 0.0, 1e8, max_steps=10**12, dense_output=False)"),
    "lsoda": ("a = [[0.0, 1.0], [-1.0, 0.0]]",
              "k.lsoda(a, [1.0, 0.0], 0.0, 1.0)",
              "k.lsoda(a, [1.0, 0.0], 0.0, 1e7, max_steps=10**12, dense_output=False)"),
    "design_oc": ("spec = lambda n: json.dumps({'schema_version': 'korvalis_normal_normal_design_v0', "
                  "'design_id': 'd', 'control_prior': [0, 1], 'treatment_prior': [0, 1], 'likelihood': [1, 1], "
                  "'looks': [['a', 10, 10], ['b', 20, 20]], 'decision_rules': [[1.0, 0], [0.0, 0]], "
                  "'analysis': [0.9], 'simulation': [n, 1, [['s', 0, 0]]]})",
                  "k.normal_normal_design_operating_characteristics_json(spec(10))",
                  "k.normal_normal_design_operating_characteristics_json(spec(10**12))"),
    "pk_npde": ("kw = dict(doses=[100.0], theta=[2.0, 20.0, 1.3], omega_matrix=[[0.04], [0, 0.04], [0, 0, 0.04]])",
                "k.pk_npde([1.0], [1.0], [0], 1, n_sim=10, **kw)",
                "k.pk_npde([1.0] * 1000, [1.0] * 1000, [0] * 1000, 1, n_sim=10**8, **kw)"),
    "pk_vpc": ("kw = dict(doses=[100.0], theta=[2.0, 20.0, 1.3], omega_matrix=[[0.04], [0, 0.04], [0, 0, 0.04]])",
               "k.pk_vpc([1.0], [1.0], [0], 1, n_sim=10, **kw)",
               "k.pk_vpc([1.0] * 1000, [1.0] * 1000, [0] * 1000, 1, n_sim=10**9, **kw)"),
    "scm": ("t = [0.5, 1.0, 2.0, 4.0, 8.0] * 200; s = [i // 5 for i in range(1000)]; y = [1.0 + i % 3 for i in range(1000)]; "
            "kw = dict(dose=100.0, theta_init=[2.0, 20.0, 1.3], omega_init=[0.3] * 3)",
            "k.scm(t[:10], y[:10], s[:10], 2, [], [], max_outer_iter=2, **kw)",
            "k.scm(t, y, s, 200, [], [], max_outer_iter=2**31, tol=-1.0, **kw)"),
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
    # survival
    "log_rank_test": ("import numpy as np; rng = np.random.default_rng(0); n = 2 * 10**6; "
                      "t = rng.exponential(1.0, n); e = rng.random(n) < 0.7; g = rng.integers(0, 1024, n)",
                      "k.log_rank_test(t[:100], e[:100], g[:100])",
                      # One test takes seconds: repeated, the signal lands inside one.
                      "for _ in range(10000): k.log_rank_test(t, e, g)"),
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
    print('interrupted', time.monotonic() - t0, flush=True)
helpers = k._core._test_live_call_helpers() if hasattr(k._core, '_test_live_call_helpers') else 0
{short}
print('usable', helpers, flush=True)
"""


def _readline(proc, timeout):
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    assert ready, "child printed nothing within %s s" % timeout
    return proc.stdout.readline().split()


@pytest.mark.parametrize("case", sorted(CASES))
def test_sigint_stops_long_call(case):
    setup, short, long_call = CASES[case]
    code = CHILD.format(workspace=WORKSPACE, setup=setup, short=short, long=long_call)
    env = dict(os.environ)
    env.pop("KORVALIS_NUM_THREADS", None)
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert _readline(proc, 120) == ["ready"], proc.stderr.read()
        time.sleep(0.6)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        words = _readline(proc, 30)
        latency = time.monotonic() - sent
        assert words and words[0] == "interrupted", (words, proc.stderr.read())
        assert float(words[1]) > 0.5  # the call had been running until the signal came
        assert latency < 0.5, latency
        usable = _readline(proc, 60)
        assert usable[0] == "usable", proc.stderr.read()
        # The helper thread that ran the call is gone (the pool's threads stay).
        assert usable[1] == "0", usable
        assert proc.wait(60) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
