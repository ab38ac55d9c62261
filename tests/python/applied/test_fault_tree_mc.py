"""Plain fault-tree Monte Carlo against closed forms and scipy integrals."""
import math
import re

import numpy as np
import pytest
from scipy import integrate, special, stats

import korvalis as kv
from conftest import run_fresh

V = "Validation error: "


def bern(p):
    return {"type": "bernoulli", "p": p}


def comp(i):
    return {"type": "component", "index": i}


def within(result, p, k=4.0):
    se = math.sqrt(p * (1 - p) / result["n_scenarios"])
    assert abs(result["p_failure"] - p) <= k * se, (result["p_failure"], p, se)


@pytest.mark.parametrize("gate,closed", [("or", lambda ps: 1 - np.prod([1 - p for p in ps])),
                                         ("and", lambda ps: np.prod(ps))])
def test_gates_match_closed_forms(gate, closed):
    ps = [0.3, 0.5, 0.6]
    spec = {"components": [bern(p) for p in ps], "nodes": [comp(0), comp(1), comp(2),
                                                           {"type": gate, "children": [0, 1, 2]}], "top_event": 3}
    r = kv.fault_tree_mc(spec, 200_000, seed=3)
    within(r, closed(ps))
    assert list(r) == ["n_scenarios", "n_top_failures", "p_failure", "se", "ci_lower", "ci_upper", "wall_time_s",
                       "scenarios_per_sec", "component_importance"]
    assert r["se"] == pytest.approx(math.sqrt(r["p_failure"] * (1 - r["p_failure"]) / 200_000))


def test_weibull_mission_and_importance():
    k, lam, t = 1.7, 5.0, 3.0
    spec = {"components": [{"type": "weibull_mission", "k": k, "lambda": lam, "mission_time": t}, bern(0.4)],
            "nodes": [comp(0), comp(1), {"type": "or", "children": [0, 1]}], "top_event": 2}
    r = kv.fault_tree_mc(spec, 200_000, seed=11)
    pw = stats.weibull_min.cdf(t, k, scale=lam)
    p_top = 1 - (1 - pw) * 0.6
    within(r, p_top)
    # P(component 0 failed | top) = pw / p_top.
    imp = r["component_importance"][0]
    assert abs(imp - pw / p_top) <= 4 * math.sqrt(imp * (1 - imp) / r["n_top_failures"])


def test_common_shock_pair_matches_quadrature():
    mu, sigma = -1.0, 1.2
    spec = {"components": [{"type": "bernoulli_uncertain", "mu": mu, "sigma": sigma}] * 2,
            "nodes": [comp(0), comp(1), {"type": "and", "children": [0, 1]}], "top_event": 2}
    r = kv.fault_tree_mc(spec, 300_000, seed=5)
    both, _ = integrate.quad(lambda z: special.expit(mu + sigma * z) ** 2 * stats.norm.pdf(z), -12, 12)
    single, _ = integrate.quad(lambda z: special.expit(mu + sigma * z) * stats.norm.pdf(z), -12, 12)
    within(r, both)
    assert both > single**2 + 0.01  # the shared shock makes joint failures more likely


def test_chunking_and_threads_give_identical_counts():
    spec = {"components": [bern(0.2), {"type": "bernoulli_uncertain", "mu": 0.0, "sigma": 1.0}, bern(0.5)],
            "nodes": [comp(0), comp(1), comp(2), {"type": "and", "children": [0, 1]},
                      {"type": "or", "children": [3, 2]}], "top_event": 4}
    counts = {tuple([kv.fault_tree_mc(spec, 9_999, seed=8, chunk_size=c)["n_top_failures"]]) for c in (0, 1, 7, 10**9)}
    assert len(counts) == 1
    code = f"""
import korvalis as kv
r = kv.fault_tree_mc({spec!r}, 50_000, seed=8, chunk_size=1000)
print(r["n_top_failures"], *r["component_importance"])
"""
    assert run_fresh(code, KORVALIS_NUM_THREADS="1") == run_fresh(code, KORVALIS_NUM_THREADS="8")


def test_zero_scenarios_are_refused():
    # No scenario estimates nothing: p_failure was 0 / 0, NaN.
    spec = {"components": [bern(0.5)], "nodes": [comp(0)], "top_event": 0}
    for chunk_size in (0, 10):
        with pytest.raises(ValueError, match="^Validation error: n_scenarios must be >= 1$"):
            kv.fault_tree_mc(spec, 0, chunk_size=chunk_size)


@pytest.mark.parametrize("spec,kwargs,message", [
    ({"nodes": [], "top_event": 0}, {}, "spec must have 'components' key"),
    ({"components": [{"p": 0.1}]}, {}, "component must have 'type'"),
    ({"components": [{"type": "bernoulli_uncertain", "mu": 0.0}]}, {}, "bernoulli_uncertain needs 'sigma'"),
    ({"components": [{"type": "weibull_mission", "k": 1.0, "lambda": 1.0}]}, {},
     "weibull_mission needs 'mission_time'"),
    ({"components": [{"type": "gamma"}]}, {}, "unknown component type: 'gamma'"),
    ({"components": []}, {}, "spec must have 'nodes' key"),
    ({"components": [], "nodes": [{"type": "xor", "children": [0]}]}, {}, "unknown node type: 'xor'"),
    ({"components": [], "nodes": [{"type": "and"}]}, {}, "gate node needs 'children'"),
    ({"components": [], "nodes": [comp(0)]}, {}, "spec must have 'top_event' key"),
    ({"components": [], "nodes": [], "top_event": 4}, {}, V + "nodes must be non-empty"),
    # Settings outside their range never (or always) failed the component, silently.
    ({"components": [bern(float("nan"))], "nodes": [comp(0)], "top_event": 0}, {},
     V + "component 0: failure probability must be in [0, 1], got NaN"),
    ({"components": [bern(0.1), bern(2.0)], "nodes": [comp(0)], "top_event": 0}, {},
     V + "component 1: failure probability must be in [0, 1], got 2"),
    ({"components": [{"type": "bernoulli_uncertain", "mu": float("nan"), "sigma": 1.0}], "nodes": [comp(0)],
      "top_event": 0}, {}, V + "component 0: bernoulli_uncertain mu and sigma must be finite"),
    ({"components": [{"type": "bernoulli_uncertain", "mu": 0.0, "sigma": float("inf")}], "nodes": [comp(0)],
      "top_event": 0}, {}, V + "component 0: bernoulli_uncertain mu and sigma must be finite"),
    *[({"components": [{"type": "weibull_mission", "k": kk, "lambda": lam, "mission_time": mt}], "nodes": [comp(0)],
        "top_event": 0}, {}, V + "component 0: weibull_mission k and lambda must be finite and > 0, mission_time "
                                 "finite and >= 0")
      for kk, lam, mt in ((float("nan"), 1.0, 1.0), (-1.0, 1.0, 1.0), (1.0, 0.0, 1.0), (1.0, 1.0, -1.0))],
    ({"components": [bern(0.1)], "nodes": [comp(0)], "top_event": 0}, {"device": "cuda"},
     "unsupported device: 'cuda' (available: cpu)"),
    ({"components": [bern(0.1)], "nodes": [{"type": "or", "children": [1]}, {"type": "and", "children": [0]}],
      "top_event": 0}, {}, V + "node 0 is part of a cycle (gates must form a tree)"),
])
def test_errors(spec, kwargs, message):
    with pytest.raises(ValueError) as info:
        kv.fault_tree_mc(spec, 10, **kwargs)
    assert str(info.value) == message


def test_type_errors():
    with pytest.raises(TypeError):
        kv.fault_tree_mc([], 10)
    with pytest.raises(TypeError):
        kv.fault_tree_mc({"components": [], "nodes": [{"type": "and", "children": "01"}], "top_event": 0}, 10)
    with pytest.raises((TypeError, OverflowError)):
        kv.fault_tree_mc({"components": [bern(0.1)], "nodes": [comp(0)], "top_event": 0}, -1)
    # an entry that is not a dict is named by its place in the fault tree (its list and index)
    for spec, where in [({"components": [bern(0.1), [0.5]], "nodes": [], "top_event": 0}, "components[1]"),
                        ({"components": [bern(0.1)], "nodes": [[1.0], [1.0, 2.0]], "top_event": 0}, "nodes[0]")]:
        with pytest.raises(TypeError, match=r"^%s must be a dict$" % re.escape(where)):
            kv.fault_tree_mc(spec, 10)
