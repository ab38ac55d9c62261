"""Checks HS3 model NLLs against pyhf on the pyhf twin of each document.

argv[1]: a JSON file holding a list of cases, each with
  "twin": path of a file {"workspace": pyhf workspace, "names": {pyhf name: model name}},
  "fixed": {pyhf name: value} for pyhf parameters the model does not have,
  "names": the model's parameter names, "points": parameter vectors, "nll": the model's NLLs.
pyhf runs with NormSys code 1 and HistoSys code 0. Exit code 0 when all agree, 77 when
pyhf is not installed.
"""

import json
import math
import sys

try:
    import pyhf
except ImportError:
    print("pyhf is not installed")
    sys.exit(77)

pyhf.set_backend("numpy")


def main():
    cases = json.load(open(sys.argv[1]))
    bad = 0
    for case in cases:
        twin = json.load(open(case["twin"]))
        ws = pyhf.Workspace(twin["workspace"])
        model = ws.model(modifier_settings={"normsys": {"interpcode": "code1"}, "histosys": {"interpcode": "code0"}})
        data = ws.data(model)
        index = {name: i for i, name in enumerate(case["names"])}
        used = set()
        for point, nll in zip(case["points"], case["nll"]):
            pars = []
            for name in model.config.par_names:
                key = name if name in twin["names"] or name in case["fixed"] else name.removesuffix("[0]")
                if key in case["fixed"]:
                    pars.append(case["fixed"][key])
                    continue
                target = twin["names"][key]
                used.add(target)
                pars.append(point[index[target]])
            # pyhf keeps a Poisson term for a ShapeSys bin without uncertainty (gamma held
            # at 1, tau 1, one auxiliary count), -log Poisson(1 | 1) = 1; the import keeps none.
            fixed = model.config.suggested_fixed()
            held = sum(sum(fixed[model.config.par_slice(n)]) for n, kind in model.config.modifiers if kind == "shapesys")
            expected = -float(model.logpdf(pars, data)[0]) - held
            if not math.isclose(nll, expected, rel_tol=1e-11, abs_tol=1e-9):
                print("%s: nll %r, pyhf %r at %r" % (case["twin"], nll, expected, point))
                bad += 1
        extra = set(case["names"]) - used
        if extra:
            print("%s: parameters without a pyhf twin: %s" % (case["twin"], sorted(extra)))
            bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
