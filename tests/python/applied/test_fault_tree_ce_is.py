"""Cross-entropy importance sampling of rare fault-tree events against closed forms."""
import math

import pytest
from scipy import stats

import korvalis as kv

V = "Validation error: "


def bern(p):
    return {"type": "bernoulli", "p": p}


def comp(i):
    return {"type": "component", "index": i}


def test_and_of_five_rare_components():
    spec = {"components": [bern(0.01)] * 5, "nodes": [comp(i) for i in range(5)]
            + [{"type": "and", "children": [0, 1, 2, 3, 4]}], "top_event": 5}
    r = kv.fault_tree_mc_ce_is(spec, n_per_level=20_000, seed=7)
    assert abs(r["p_failure"] - 1e-10) <= 3 * r["se"]
    assert r["se"] < 0.2e-10
    assert list(r) == ["p_failure", "se", "ci_lower", "ci_upper", "n_levels", "n_total_scenarios", "final_proposal",
                       "coefficient_of_variation", "proposal", "effective_sample_size", "wall_time_s"]
    assert r["proposal"] == "tuned_with_cut_sets" and r["effective_sample_size"] > 100
    assert r["n_total_scenarios"] == (r["n_levels"] + 1) * 20_000
    assert all(0.01 <= q <= 0.99 for q in r["final_proposal"])


def test_k_of_n_voting_as_or_of_ands_matches_binomial_tail():
    # 3-of-5 as an OR over the ten AND triples (the Python reader builds AND/OR gates only).
    import itertools
    p = 0.02
    nodes = [comp(i) for i in range(5)]
    triples = list(itertools.combinations(range(5), 3))
    nodes += [{"type": "and", "children": list(t)} for t in triples]
    nodes.append({"type": "or", "children": list(range(5, 5 + len(triples)))})
    spec = {"components": [bern(p)] * 5, "nodes": nodes, "top_event": len(nodes) - 1}
    r = kv.fault_tree_mc_ce_is(spec, n_per_level=20_000, seed=3)
    exact = stats.binom.sf(2, 5, p)
    assert abs(r["p_failure"] - exact) <= 3 * r["se"], (r, exact)


def test_disjoint_rare_cut_sets_are_all_reached():
    # Three AND pairs of Bernoulli(1e-4) under an OR: 1 - (1 - 1e-8)^3. The tuned proposal alone
    # collapsed onto one pair and gave 1.0e-8 +- 1.4e-11 (seed 2), an interval that missed the
    # value in 8 of 10 seeds.
    spec = {"components": [bern(1e-4)] * 6, "nodes": [comp(i) for i in range(6)]
            + [{"type": "and", "children": [2 * k, 2 * k + 1]} for k in range(3)]
            + [{"type": "or", "children": [6, 7, 8]}], "top_event": 9}
    exact = 1.0 - (1.0 - 1e-8) ** 3
    runs = [kv.fault_tree_mc_ce_is(spec, seed=seed) for seed in range(10)]
    # A 95 % interval misses about one seed in twenty; none is off by four of its errors.
    assert sum(not r["ci_lower"] <= exact <= r["ci_upper"] for r in runs) <= 2
    for r in runs:
        assert abs(r["p_failure"] - exact) < 4 * r["se"] < 0.05 * exact, r


def test_degenerate_settings():
    spec = {"components": [bern(0.3), bern(0.4)], "nodes": [comp(0), comp(1), {"type": "or", "children": [0, 1]}],
            "top_event": 2}
    plain = kv.fault_tree_mc_ce_is(spec, n_per_level=5000, max_levels=0)
    assert plain["n_levels"] == 0 and plain["n_total_scenarios"] == 5000 and plain["proposal"] == "nominal"
    assert abs(plain["p_failure"] - 0.58) <= 4 * math.sqrt(0.58 * 0.42 / 5000)
    # A probability near 1: the normal interval p + 1.96 se ended above 1 (1.00039 here).
    sure = {"components": [bern(0.999)], "nodes": [comp(0)], "top_event": 0}
    near_one = kv.fault_tree_mc_ce_is(sure, n_per_level=1000, max_levels=0, seed=0)
    assert near_one["p_failure"] == 0.997 and near_one["ci_upper"] == 1.0
    # No scenario estimates nothing: a refusal, not p_failure = 0 / 0.
    with pytest.raises(ValueError, match="^Validation error: n_per_level must be >= 1$"):
        kv.fault_tree_mc_ce_is(spec, n_per_level=0)
    # Same seed, same result.
    a = kv.fault_tree_mc_ce_is(spec, n_per_level=2000, seed=5)
    b = kv.fault_tree_mc_ce_is(spec, n_per_level=2000, seed=5)
    a.pop("wall_time_s"), b.pop("wall_time_s")
    assert a == b


def redundant_subsystems():
    # Two subsystems under an OR, each an AND of 4 trains, each train an OR of 6 components of
    # 1e-3: 2 x 6^4 = 2592 minimal cut sets, more than the sampler lists.
    components, nodes = [], []

    def component():
        components.append(bern(1e-3))
        nodes.append(comp(len(components) - 1))
        return len(nodes) - 1

    def gate(kind, children):
        nodes.append({"type": kind, "children": children})
        return len(nodes) - 1

    subsystems = [gate("and", [gate("or", [component() for _ in range(6)]) for _ in range(4)]) for _ in range(2)]
    top = gate("or", subsystems)
    # Independent components: the probability by the structure, train, subsystem, top.
    train = -math.expm1(6 * math.log1p(-1e-3))
    subsystem = train ** 4
    return {"components": components, "nodes": nodes, "top_event": top}, -math.expm1(2 * math.log1p(-subsystem))


def test_cut_sets_past_the_listing_limit_are_all_reached():
    # Past the listing limit the final stage fell back to the tuned proposal alone, which
    # collapses onto one subsystem: 1.355e-9 +- 9.5e-11 for 2.566e-9, missed by 19 of 20 seeds.
    spec, exact = redundant_subsystems()
    assert exact == pytest.approx(2.5662112435e-9, rel=1e-9)
    runs = [kv.fault_tree_mc_ce_is(spec, seed=seed) for seed in range(10)]
    assert sum(not r["ci_lower"] <= exact <= r["ci_upper"] for r in runs) <= 2, runs
    for r in runs:
        assert r["proposal"] == "tuned_with_tree_cut_sets"
        assert abs(r["p_failure"] - exact) < 4 * r["se"] < 0.1 * exact, r
        assert r["effective_sample_size"] > 1000, r


def test_cut_sets_past_the_listing_limit_through_a_shared_train():
    # Two subsystems sharing their first train (one gate node under both ANDs): S1 = T1 T2 T3 T4,
    # S2 = T1 T5 T6 T7, 2592 minimal cut sets. The branches of the top OR share a gate, the
    # children of each AND none: P = t (2 t^3 - t^6) with t a train's probability.
    components, nodes = [], []

    def train():
        first = len(nodes)
        for _ in range(6):
            components.append(bern(1e-3))
            nodes.append(comp(len(components) - 1))
        nodes.append({"type": "or", "children": list(range(first, first + 6))})
        return len(nodes) - 1

    trains = [train() for _ in range(7)]
    nodes.append({"type": "and", "children": trains[:4]})
    nodes.append({"type": "and", "children": [trains[0]] + trains[4:]})
    nodes.append({"type": "or", "children": [len(nodes) - 2, len(nodes) - 1]})
    spec = {"components": components, "nodes": nodes, "top_event": len(nodes) - 1}
    t = -math.expm1(6 * math.log1p(-1e-3))
    exact = t * (2 * t ** 3 - t ** 6)
    runs = [kv.fault_tree_mc_ce_is(spec, seed=seed) for seed in range(10)]
    assert sum(not r["ci_lower"] <= exact <= r["ci_upper"] for r in runs) <= 2, runs
    for r in runs:
        assert r["proposal"] == "tuned_with_tree_cut_sets"
        assert abs(r["p_failure"] - exact) < 4 * r["se"] < 0.1 * exact, r


@pytest.mark.parametrize("p", [1e-100, 1e-150])
def test_weights_below_the_square_root_of_the_smallest_double(p):
    # An AND of two components of p: the hits weigh about p^2, whose squares underflowed when the
    # weights were summed as they are (1e-100: 9.93e-201 with se 0, an interval without 1e-200).
    spec = {"components": [bern(p)] * 2, "nodes": [comp(0), comp(1), {"type": "and", "children": [0, 1]}],
            "top_event": 2}
    exact = p * p
    runs = [kv.fault_tree_mc_ce_is(spec, seed=seed) for seed in range(5)]
    assert sum(not r["ci_lower"] <= exact <= r["ci_upper"] for r in runs) <= 1, runs
    for r in runs:
        assert 0.0 < r["se"] < 0.02 * exact and abs(r["p_failure"] - exact) < 4 * r["se"], r


def test_probability_above_q_max_keeps_nominal_proposal():
    spec = {"components": [bern(0.995), bern(0.001)], "nodes": [comp(0), comp(1), {"type": "and", "children": [0, 1]}],
            "top_event": 2}
    r = kv.fault_tree_mc_ce_is(spec, n_per_level=10_000, seed=2)
    assert r["final_proposal"][0] == 0.995
    assert abs(r["p_failure"] - 0.995 * 0.001) <= 4 * r["se"]


@pytest.mark.parametrize("spec,kwargs,message", [
    ({"components": [bern(math.nan)], "nodes": [comp(0)], "top_event": 0}, {},
     V + "component 0: failure probability must be in [0, 1], got NaN"),
    ({"components": [bern(0.1), bern(1.5)], "nodes": [comp(0)], "top_event": 0}, {},
     V + "component 1: failure probability must be in [0, 1], got 1.5"),
    ({"components": [bern(0.1)], "nodes": [comp(0)], "top_event": 0}, {"q_max": math.nan}, V + "q_max must not be NaN"),
    # a proposal of 1 fails its component in every scenario: se 0 and an interval without the
    # exact probability
    ({"components": [bern(0.1)], "nodes": [comp(0)], "top_event": 0}, {"q_max": 1.0}, V + "q_max must be in (0, 1), got 1"),
    ({"components": [bern(0.1)], "nodes": [comp(0)], "top_event": 0}, {"q_max": 2.0}, V + "q_max must be in (0, 1), got 2"),
    ({"components": [bern(0.1)], "nodes": [comp(0)], "top_event": 0}, {"q_max": 0.0}, V + "q_max must be in (0, 1), got 0"),
    ({"components": [bern(0.1)], "nodes": [comp(0)], "top_event": 0}, {"elite_fraction": math.nan},
     V + "elite_fraction must be in (0, 1], got NaN"),
    ({"components": [bern(0.1)], "nodes": [comp(0)], "top_event": 0}, {"elite_fraction": 0.0},
     V + "elite_fraction must be in (0, 1], got 0"),
    ({"components": [bern(0.1)], "nodes": [comp(0)], "top_event": 0}, {"elite_fraction": 1.5},
     V + "elite_fraction must be in (0, 1], got 1.5"),
    ({"components": [{"type": "weibull_mission", "k": 1, "lambda": 1, "mission_time": 1}], "nodes": [comp(0)],
      "top_event": 0}, {}, "CE-IS only supports 'bernoulli' components, got: 'weibull_mission'"),
    ({"components": [bern(0.1)], "nodes": [{"type": "or", "children": [1]}, {"type": "and", "children": [0]}],
      "top_event": 0}, {}, V + "node 0 is part of a cycle (gates must form a tree)"),
])
def test_errors(spec, kwargs, message):
    with pytest.raises(ValueError) as info:
        kv.fault_tree_mc_ce_is(spec, **kwargs)
    assert str(info.value) == message


def test_huge_level_is_refused_not_allocated():
    spec = {"components": [bern(0.1)], "nodes": [comp(0)], "top_event": 0}
    with pytest.raises(ValueError, match=r"^Validation error: n_per_level 1125899906842624 needs .* bytes per level"):
        kv.fault_tree_mc_ce_is(spec, n_per_level=2**50)
