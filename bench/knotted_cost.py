"""The cost of the searches across pieces on binned models, best of 3 in one process: fit,
hypotest(1) and upper_limit on the 265-parameter pyhf model of the interrupt trials (HistoSys
templates on one side of the nominal in part: variations that turn back); fit, hypotest(1)
and upper_limit (once each) on the 317-parameter knotted HS3 model of
tests/python/hep/test_knotted_large.py (seed 1), where the conditional fits of the tests
dominate; and fit on a 5,000-parameter HS3 model with ROOT's knotted codes
(bench/large_models.py's channels with systematics of their own).

    python bench/knotted_cost.py [--skip-knotted] [--skip-large]

Run it with the interpreter of each build to compare (the module is imported as installed;
PYTHONPATH may point at another build's package folder)."""
import argparse, ast, json, os, pathlib, sys, time

os.environ.setdefault("KORVALIS_NUM_THREADS", "1")
import korvalis as k  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import large_models  # noqa: E402


def interrupt_workspace():
    """The 265-parameter model of tests/python/hep/binned_sigint_child.py (its `workspace`)."""
    path = HERE.parent / "tests" / "python" / "hep" / "binned_sigint_child.py"
    tree = ast.parse(path.read_text())
    scope = {}
    exec("import json, random", scope)
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and node.name == "workspace":
            exec(compile(ast.Module(body=[node], type_ignores=[]), str(path), "exec"), scope)
    return scope["workspace"]()


def best_of(call, repeat=3):
    times, out = [], None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = call()
        times.append(time.perf_counter() - t0)
    return min(times), out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--skip-knotted", action="store_true")
    ap.add_argument("--skip-large", action="store_true")
    args = ap.parse_args()
    print("module %s" % k.__file__)
    model = k.HistFactoryModel.from_workspace(interrupt_workspace())
    assert len(model.parameter_names()) == 265
    k.fit(model)  # the pool and the caches every later call reuses
    t, f = best_of(lambda: k.fit(model))
    print("265 fit          %.3f s  nll %.6f converged %s" % (t, f.nll, f.converged))
    t, h = best_of(lambda: k.hypotest(1.0, model))
    print("265 hypotest     %.3f s  CLs %.6f" % (t, h))
    t, u = best_of(lambda: k.upper_limit(model))
    print("265 upper_limit  %.3f s  %s" % (t, u))
    if not args.skip_knotted:
        sys.path.insert(0, str(HERE.parent / "tests" / "python" / "hep"))
        from test_knotted_large import knotted  # noqa: E402

        knot = k.HistFactoryModel.from_hs3(json.dumps(knotted(1)))
        assert len(knot.parameter_names()) == 317
        t, f = best_of(lambda: k.fit(knot), repeat=1)
        print("317 fit          %.3f s  nll %.6f converged %s" % (t, f.nll, f.converged))
        t, h = best_of(lambda: k.hypotest(1.0, knot), repeat=1)
        print("317 hypotest     %.3f s  CLs %.9f" % (t, h))
        t, u = best_of(lambda: k.upper_limit(knot), repeat=1)
        print("317 upper_limit  %.3f s  %s" % (t, u))
    if args.skip_large:
        return
    ws = large_models.generate_channels(238, 10, 20, seed=4)
    large = k.HistFactoryModel.from_hs3(json.dumps(large_models.to_hs3(ws)))
    assert len(large.parameter_names()) == 5000
    t, f = best_of(lambda: k.fit(large))
    print("5k fit           %.3f s  nll %.6f converged %s" % (t, f.nll, f.converged))


if __name__ == "__main__":
    main()
