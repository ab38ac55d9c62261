"""Peers on the documents written by bench/unbinned_spec_read.cpp: PyYAML's libyaml
loader (CSafeLoader, which builds Python objects but types nothing by our rules) and, on
the JSON form of the same records, the standard json module."""
import json
import sys
import time

import yaml


def best(fn, repeats=3):
    out = 1e300
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        out = min(out, time.perf_counter() - t0)
    return out


folder = sys.argv[1] if len(sys.argv) > 1 else "."
for name in ("centres", "records"):
    with open(f"{folder}/unbinned_{name}.yaml") as f:
        text = f.read()
    loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
    doc = yaml.load(text, Loader=loader)
    as_json = json.dumps(doc)
    t_yaml = best(lambda: yaml.load(text, Loader=loader), 1)
    t_json = best(lambda: json.loads(as_json))
    print(f"peers    {name:8s} PyYAML {loader.__name__} {t_yaml:.3f} s, json.loads {t_json:.3f} s")
