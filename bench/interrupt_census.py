"""Ctrl-C census: every public callable that takes a sequence, an array or a document, called
with that input grown until one call runs for seconds, and interrupted at random moments.

A call is drawn as the hostile harness draws its sound arguments (tests/python/hostile). Its
sequences (lists, tuples, arrays: their rows), and the numeric arrays and lists of records
inside its JSON documents and dicts (each copy of a record with its texts marked), and the
files its paths name (a grown copy of the folder, the data its files hold grown), are tiled
by a factor that grows until one call takes GROWN_CPU seconds of CPU, or the input holds
MAX_ITEMS items, or the grown input is refused (then the last size that was taken stands;
a factor of 1: nothing in the input grows, or its first growth is refused). The grown call
then runs in a loop in a child interpreter, which is sent SIGINT at a random moment of a
call, --signals times; printed per callable: the factor reached, the CPU time of one call,
and the most CPU time one thread of the child ran after each signal (the figure
tests/python/core/test_interrupt.py bounds: a machine's load stretches the clock, not the
CPU time).

    python bench/interrupt_census.py [--signals 3] [--budget 0.5] [--list] [-k SUBSTRING ...]

A callable whose calls stay short at every size it takes goes into MEASURED_FAST below with
its figures; one over the budget is mended and gets an entry of the interrupt table. The
test `test_every_input_call_is_measured` keeps every callable taking such input in one of the
two (or in the table's list of bounded calls). Exits 1 when a callable answered over the budget.
"""
import argparse
import base64
import json
import os
import pathlib
import pickle
import random
import select
import signal
import subprocess
import sys
import textwrap
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
HOSTILE = ROOT / "tests" / "python" / "hostile"
sys.path[:0] = [str(HOSTILE), str(ROOT / "tests" / "python")]

GROWN_CPU = 2.0      # seconds of CPU one grown call should take
MAX_ITEMS = 1 << 24  # items of the grown input at most

# Callables taking a sequence, an array or a document that the census measured answering
# within the budget at the largest size it reached (seconds of CPU of one call there, its
# factor, the worst CPU time after three signals; a load average of 35 to 80 on 15 cores). A new callable of that
# kind needs a line here (after a run of this census) or an entry of the interrupt table.
MEASURED_FAST = {
    "measurement_combine_solver_parity_scenario_study_reports_json":
        "0.249 s a call at 262144 times its size, 0.09 s at most after SIGINT",
    "measurement_combine_solver_parity_calibration_campaign_reports_json":
        "0.256 s a call at 262144 times its size, 0.15 s at most after SIGINT",
    "measurement_combine_solver_parity_scenario_study_summary_json":
        "0.024 s a call at 4096 times its size, 0.00 s at most after SIGINT",
    "measurement_combine_solver_parity_calibration_campaign_summary_json":
        "0.016 s a call at 4096 times its size, 0.01 s at most after SIGINT",
    "measurement_combine_calibration_campaign_summary_json":
        "0.078 s a call at 4096 times its size, 0.03 s at most after SIGINT",
    "measurement_combine_calibration_campaign_brief_json":
        "0.040 s a call at 4096 times its size, 0.01 s at most after SIGINT",
    "measurement_combine_calibration_campaign_family_report_json":
        "0.051 s a call at 4096 times its size, 0.02 s at most after SIGINT",
    "from_histfactory":
        "4.832 s a call at 196608 times its size, 0.11 s at most after SIGINT",
    "histfactory_bin_edges_by_channel":
        "0.066 s a call at 262144 times its size, 0.05 s at most after SIGINT",
    "emax_nll":
        "0.049 s a call at 262144 times its size, 0.02 s at most after SIGINT",
    "sigmoid_emax_predict":
        "0.079 s a call at 262144 times its size, 0.01 s at most after SIGINT",
    "sigmoid_emax_nll":
        "0.077 s a call at 262144 times its size, 0.03 s at most after SIGINT",
    "churn_ingest":
        "1.840 s a call at 1048576 times its size, 0.34 s at most after SIGINT",
    "from_arrow_ipc":
        "0.000 s a call at 16777216 times its size, 0.00 s at most after SIGINT",
    "from_parquet":
        "0.030 s a call at 262144 times its size, 0.03 s at most after SIGINT",
    "from_parquet_with_modifiers":
        "0.037 s a call at 262144 times its size, 0.02 s at most after SIGINT",
    "HistFactoryModel.from_xml":
        "2.708 s a call at 147456 times its size, 0.10 s at most after SIGINT",
    "HistFactoryModel.with_observed_main":
        "0.000 s a call at its size (nothing in it grows), 0.00 s at most after SIGINT",
    "HistFactoryModel.set_sample_nominal":
        "0.000 s a call at its size (nothing in it grows), 0.00 s at most after SIGINT",
    "BetaBinomialModel.fit_from_counts":
        "0.092 s a call at 262144 times its size, 0.07 s at most after SIGINT",
    "DelayCorrectionModel.fit_from_lag_buckets":
        "0.000 s a call at its size (nothing in it grows), 0.00 s at most after SIGINT",
    "GaussianMeanModel.__init__":
        "0.048 s a call at 262144 times its size, 0.01 s at most after SIGINT",
    "LinearRegressionModel.__init__":
        "2.506 s a call at 524288 times its size, 0.07 s at most after SIGINT",
    "LogisticRegressionModel.__init__":
        "2.710 s a call at 524288 times its size, 0.20 s at most after SIGINT",
    "OrderedLogitModel.__init__":
        "2.380 s a call at 524288 times its size, 0.10 s at most after SIGINT",
    "OrderedProbitModel.__init__":
        "2.732 s a call at 524288 times its size, 0.10 s at most after SIGINT",
    "PoissonRegressionModel.__init__":
        "2.282 s a call at 524288 times its size, 0.13 s at most after SIGINT",
    "NegativeBinomialRegressionModel.__init__":
        "2.234 s a call at 524288 times its size, 0.14 s at most after SIGINT",
    "GammaRegressionModel.__init__":
        "2.308 s a call at 524288 times its size, 0.30 s at most after SIGINT",
    "TweedieRegressionModel.__init__":
        "2.398 s a call at 524288 times its size, 0.09 s at most after SIGINT",
    "GevModel.__init__":
        "0.062 s a call at 262144 times its size, 0.02 s at most after SIGINT",
    "GevModel.return_level":
        "0.000 s a call at its size (nothing in it grows), 0.00 s at most after SIGINT",
    "GpdModel.__init__":
        "0.051 s a call at 262144 times its size, 0.01 s at most after SIGINT",
    "GpdModel.quantile":
        "0.000 s a call at its size (nothing in it grows), 0.00 s at most after SIGINT",
    "EightSchoolsModel.__init__":
        "0.033 s a call at 262144 times its size, 0.02 s at most after SIGINT",
    "mack_chain_ladder":
        "0.000 s a call at its size (nothing in it grows), 0.00 s at most after SIGINT",
    "ExponentialSurvivalModel.__init__":
        "0.092 s a call at 262144 times its size, 0.02 s at most after SIGINT",
    "WeibullSurvivalModel.__init__":
        "0.112 s a call at 262144 times its size, 0.02 s at most after SIGINT",
    "LogNormalAftModel.__init__":
        "0.117 s a call at 262144 times its size, 0.04 s at most after SIGINT",
    "IntervalCensoredWeibullModel.__init__":
        "0.579 s a call at 262144 times its size, 0.21 s at most after SIGINT",
    "IntervalCensoredExponentialModel.__init__":
        "0.614 s a call at 262144 times its size, 0.10 s at most after SIGINT",
    "IntervalCensoredLogNormalModel.__init__":
        "1.138 s a call at 524288 times its size, 0.06 s at most after SIGINT",
    "OneCompartmentOralPkModel.__init__":
        "0.100 s a call at 262144 times its size, 0.03 s at most after SIGINT",
    "TwoCompartmentIvPkModel.__init__":
        "0.098 s a call at 262144 times its size, 0.02 s at most after SIGINT",
    "TwoCompartmentOralPkModel.__init__":
        "0.098 s a call at 262144 times its size, 0.01 s at most after SIGINT",
    "ThreeCompartmentIvPkModel.__init__":
        "0.099 s a call at 262144 times its size, 0.04 s at most after SIGINT",
    "ThreeCompartmentOralPkModel.__init__":
        "0.101 s a call at 262144 times its size, 0.00 s at most after SIGINT",
    "beta_binomial_design_report_markdown":
        "0.000 s a call at its size (nothing in it grows), 0.00 s at most after SIGINT",
    "normal_normal_design_report_markdown":
        "0.000 s a call at its size (nothing in it grows), 0.01 s at most after SIGINT",
}


def takes_input(value):
    """Whether a sound argument is a sequence, an array or a document."""
    if isinstance(value, (list, tuple, dict, bytes, bytearray)):
        return True
    if isinstance(value, str):
        return value[:1] in "{[" or value.endswith((".json", ".yaml", ".yml", ".xml", ".root", ".parquet",
                                                    ".arrow", ".xpt", ".csv"))
    return type(value).__module__ == "numpy"


def input_targets():
    """(target, args, kwargs) of every public callable with an argument of that kind."""
    import hostile_engine as engine
    from hostile_draw import sound_arguments

    out = []
    for target in engine.targets():
        if target.name.startswith("_") or target.kind in ("property", "route"):
            continue
        args, kwargs = sound_arguments(target)
        if any(takes_input(v) for v in list(args) + list(kwargs.values())):
            out.append((target, args, kwargs))
    return out


# How an input grows (run in the child, and by the tests of the census).
GROW = r'''
import json, os
import numpy as np

def grow(value, f):
    # Sequences tiled f times (rows of a table, items of a list); numeric arrays inside
    # documents tiled; a path: its file grown (below); everything else as it is.
    if isinstance(value, np.ndarray):
        return np.concatenate([value] * f) if value.ndim else value
    if isinstance(value, (list, tuple)):
        return list(value) * f
    if isinstance(value, dict):
        return {k: inner(v, f) for k, v in value.items()}
    if isinstance(value, str) and value[:1] in '{[':
        try:
            return json.dumps(inner(json.loads(value), f))
        except ValueError:
            return value
    if isinstance(value, str) and f > 1 and value.endswith(FILE_SUFFIXES) and os.path.isfile(value):
        return grown_file(value, f)
    return value

# A path grows its file, not its text: the folder it lies in is copied (its regular files and
# folders), and in the copy the data the file holds or names grow f times: the documents as
# above, the rows of tables (the lists in a Parquet table's list columns, where it has any),
# the bins of every histogram of the ROOT files (a HistFactory export names them). The copy's
# path to the same file is given, so that the paths a document names resolve as before.
FILE_SUFFIXES = ('.json', '.yaml', '.yml', '.xml', '.root', '.parquet', '.csv')
grown_files = {}

def grown_file(path, f):
    import atexit, shutil, stat, tempfile
    if (path, f) in grown_files:
        return grown_files[path, f]
    src = os.path.dirname(os.path.abspath(path))
    dst = tempfile.mkdtemp(prefix='korvalis-census-')
    atexit.register(shutil.rmtree, dst, True)
    def skipped(folder, names):  # fifos, links and devices are left out
        return [n for n in names if not (stat.S_ISREG(os.lstat(os.path.join(folder, n)).st_mode)
                                         or stat.S_ISDIR(os.lstat(os.path.join(folder, n)).st_mode))]
    shutil.copytree(src, dst, ignore=skipped, dirs_exist_ok=True)
    for folder, _, names in os.walk(dst):
        for n in names:
            grow_file_in_place(os.path.join(folder, n), f)
    grown_files[path, f] = out = os.path.join(dst, os.path.relpath(os.path.abspath(path), src))
    return out

def grow_file_in_place(path, f):
    if path.endswith('.json'):
        try:
            with open(path) as fh:
                doc = json.load(fh)
        except ValueError:
            return
        with open(path, 'w') as fh:
            json.dump(inner(doc, f), fh)
    elif path.endswith('.csv'):
        with open(path) as fh:
            lines = fh.read().splitlines(True)
        if len(lines) > 1:
            with open(path, 'w') as fh:
                fh.writelines(lines[:1] + lines[1:] * f)
    elif path.endswith('.parquet'):
        import pyarrow as pa, pyarrow.parquet as pq
        table = pq.read_table(path)
        lists = [i for i, t in enumerate(table.schema.types) if pa.types.is_list(t)]
        if lists:
            for i in lists:
                column = [None if v is None else v * f for v in table.column(i).to_pylist()]
                table = table.set_column(i, table.schema.field(i), pa.array(column, table.schema.types[i]))
        else:
            table = pa.concat_tables([table] * f)
        pq.write_table(table, path)
    elif path.endswith('.root'):
        import uproot
        with uproot.open(path) as fh:
            hists = {key.split(';')[0]: fh[key].to_numpy()[0] for key, cls in fh.classnames().items()
                     if cls.startswith('TH1')}
        if hists:
            with uproot.recreate(path) as fh:
                for key, values in hists.items():
                    tiled = np.tile(values, f)
                    fh[key] = (tiled, np.arange(tiled.size + 1, dtype=float))

def inner(doc, f):
    if isinstance(doc, dict):
        return {k: inner(v, f) for k, v in doc.items()}
    if isinstance(doc, list):
        if doc and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in doc):
            return doc * f
        if doc and all(isinstance(v, dict) for v in doc):
            # Records: copy j of each has its texts (names, ids) marked j, so that they stay
            # distinct; a document whose references then fail is refused at that size.
            return [renamed(v, j) for j in range(f) for v in doc]
        return [inner(v, f) for v in doc]
    return doc

def renamed(doc, j):
    if j == 0:
        return doc
    if isinstance(doc, dict):
        return {k: renamed(v, j) for k, v in doc.items()}
    if isinstance(doc, list):
        return [renamed(v, j) for v in doc]
    return '%s~%d' % (doc, j) if isinstance(doc, str) else doc
'''


CHILD = r'''
import json, os, sys, time
sys.path[:0] = %(paths)r
import numpy as np
import hostile_engine as engine
import hostile_values
import korvalis._core as core
%(cpu)s
import base64, pickle
name, kind, route_kind, args, kwargs, grown_cpu, max_items = pickle.loads(base64.b64decode(%(request)r))

%(grow)s
def items(value):
    # About how many items a value holds (a long list estimated from its first 64).
    if isinstance(value, np.ndarray):
        return value.size
    if isinstance(value, (list, tuple)):
        head = value[:64]
        return max(len(value), sum(items(v) for v in head) * len(value) // max(len(head), 1))
    if isinstance(value, dict):
        return sum(items(v) for v in value.values())
    if isinstance(value, str) and value.endswith(FILE_SUFFIXES) and os.path.isfile(value):
        # A path: the bytes of the folder it lies in (which the grown file names).
        folder = os.path.dirname(os.path.abspath(value))
        return sum(os.path.getsize(os.path.join(d, n)) for d, _, names in os.walk(folder) for n in names
                   if os.path.isfile(os.path.join(d, n))) // 8
    if isinstance(value, str):
        return len(value) // 8
    return 1

args = engine._build(args, hostile_values.RECIPES)
kwargs = engine._build(kwargs, hostile_values.RECIPES)
cls = name.partition('.')[0]
if kind == 'route':
    fn = engine._route(core, cls, engine._resolve(core, engine.ROUTES[cls], route_kind, hostile_values.RECIPES),
                       [None])
else:
    fn = engine._resolve(core, name, kind, hostile_values.RECIPES)

def unchanged(grown, given):
    try:
        return bool(grown == given)
    except ValueError:  # arrays inside compare element by element
        return False

def timed(a, k):
    t = time.process_time()
    fn(*a, **k)
    return time.process_time() - t

try:
    best = (1, timed(args, kwargs))
except Exception as e:
    print('refused', json.dumps(str(e)[:120]), flush=True)
    sys.exit(0)
# The factor grows by the ratio of the CPU time wanted to that of the last call (2 to 64).
f = 1
while best[1] < grown_cpu:
    f *= int(min(64, max(2, grown_cpu / max(best[1], 1e-6))))
    a = [grow(v, f) for v in args]
    k = {n: grow(v, f) for n, v in kwargs.items()}
    if best[0] == 1 and unchanged(a, list(args)) and unchanged(k, kwargs):
        break  # nothing in it grows
    if items(a) + items(k) > max_items:
        break
    try:
        best = (f, timed(a, k))
    except Exception as e:
        break
f = best[0]
a = [grow(v, f) for v in args]
k = {n: grow(v, f) for n, v in kwargs.items()}
print('grown', f, best[1], flush=True)
while True:
    line = sys.stdin.readline()
    if not line:
        break
    print('ready', flush=True)
    try:
        while True:
            fn(*a, **k)
    except KeyboardInterrupt:
        print('interrupted', cpu_line(), flush=True)
'''


def _line(proc, timeout):
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    return proc.stdout.readline().strip().split(None, 1) if ready else None


def measure(target, args, kwargs, signals, rng):
    """(factor, CPU s of one grown call, [CPU s after each signal]) or (None, why, [])."""
    from conftest import CPU
    exec(CPU, globals())
    request = (target.name, target.kind, target.route.kind if target.route is not None else None, args, kwargs,
               GROWN_CPU, MAX_ITEMS)
    code = CHILD % {"paths": [str(HOSTILE), str(ROOT / "tests" / "python")], "cpu": CPU, "grow": GROW,
                    "request": base64.b64encode(pickle.dumps(request)).decode()}
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    env.pop("KORVALIS_NUM_THREADS", None)
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            cwd=str(HOSTILE))
    try:
        words = _line(proc, 600)
        if not words or words[0] != "grown":
            if words and len(words) > 1:
                return None, words[1].strip(), []
            proc.kill()
            err = proc.stderr.read().strip().splitlines()
            return None, "no answer" + (": " + err[-1] if err else ""), []
        factor, one = words[1].split()
        one = float(one)
        latencies = []
        for _ in range(signals):
            proc.stdin.write("go\n")
            proc.stdin.flush()
            if _line(proc, 120) != ["ready"]:
                break
            time.sleep(rng.uniform(0.1, max(0.2, one)))
            before = cpu_snapshot(proc.pid)  # noqa: F821 -- from CPU
            proc.send_signal(signal.SIGINT)
            words = _line(proc, 120)
            if not words or words[0] != "interrupted":
                latencies.append(float("inf"))
                break
            latencies.append(longest_cpu(before, json.loads(words[1])))  # noqa: F821
        return int(factor), one, latencies
    finally:
        proc.kill()
        proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--signals", type=int, default=3)
    ap.add_argument("--budget", type=float, default=0.5)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--list", action="store_true", help="only list the callables the census measures")
    ap.add_argument("-k", action="append", default=[], help="only callables whose name holds this text")
    opts = ap.parse_args()
    rng = random.Random(opts.seed)
    found = [t for t in input_targets() if not opts.k or any(k in t[0].name for k in opts.k)]
    if opts.list:
        for target, _, _ in found:
            print(target.name)
        return 0
    print("load average %.1f on %d cores; %d callables" % (os.getloadavg()[0], os.cpu_count(), len(found)))
    print("%-58s %8s %8s %s" % ("callable", "factor", "call s", "cpu s after each SIGINT"), flush=True)
    over = []
    for target, args, kwargs in found:
        factor, one, latencies = measure(target, args, kwargs, opts.signals, rng)
        if factor is None:
            print("%-58s  not measured: %s" % (target.name, one[:60]), flush=True)
            continue
        worst = max(latencies, default=0.0)
        print("%-58s %8d %8.3f %s%s" % (target.name, factor, one, " ".join("%.3f" % v for v in latencies),
                                        "  OVER" if worst > opts.budget else ""), flush=True)
        if worst > opts.budget:
            over.append(target.name)
    print("%d callables over %.2f s of CPU after SIGINT: %s" % (len(over), opts.budget, " ".join(over)))
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
