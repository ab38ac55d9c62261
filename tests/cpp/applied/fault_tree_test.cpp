#include "applied/fault_tree.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "compute/simd.hpp"

namespace ap = kr::applied;

namespace {

ap::FaultTreeNode component(std::uint64_t i) { return {ap::NodeKind::Component, 0, {}, i}; }
ap::FaultTreeNode gate(ap::NodeKind kind, std::vector<std::uint64_t> children, std::uint64_t k = 0) {
  return {kind, k, std::move(children), 0};
}

// (A AND B) OR (2-of-3 voting over C, D, E), with an uncertain component and a Weibull one.
ap::FaultTreeSpec mixed_tree() {
  ap::FaultTreeSpec s;
  s.components = {{ap::ComponentKind::Bernoulli, 0.3},
                  {ap::ComponentKind::BernoulliUncertain, -1.0, 0.8},
                  {ap::ComponentKind::WeibullMission, 1.5, 10.0, 4.0},
                  {ap::ComponentKind::Bernoulli, 0.2},
                  {ap::ComponentKind::Bernoulli, 0.25}};
  for (std::uint64_t i = 0; i < 5; ++i) s.nodes.push_back(component(i));
  s.nodes.push_back(gate(ap::NodeKind::And, {0, 1}));
  s.nodes.push_back(gate(ap::NodeKind::Voting, {2, 3, 4}, 2));
  s.nodes.push_back(gate(ap::NodeKind::Or, {5, 6}));
  s.top_event = 7;
  return s;
}

}  // namespace

TEST(FaultTree, CountsDoNotDependOnChunkingOrKernels) {
  const ap::FaultTreeSpec s = mixed_tree();
  const auto ref = *ap::fault_tree_mc_cpu(s, 20'011, 5, 0);
  for (const bool scalar : {false, true}) {
    kr::compute::force_scalar_kernels(scalar);  // the AVX2 steps, where present, or the scalar loops
    for (std::uint64_t chunk : {0ULL, 1ULL, 7ULL, 1000ULL, 1ULL << 40}) {
      const auto r = *ap::fault_tree_mc_cpu(s, 20'011, 5, chunk);
      EXPECT_EQ(r.n_top_failures, ref.n_top_failures) << chunk << " " << scalar;
      EXPECT_EQ(r.component_importance, ref.component_importance) << chunk << " " << scalar;
      EXPECT_EQ(r.n_scenarios, 20'011u);
    }
  }
  kr::compute::force_scalar_kernels(false);
}

TEST(FaultTree, GateOrderDoesNotMatter) {
  // The same tree with every gate placed before its children gives the same counts.
  ap::FaultTreeSpec s = mixed_tree();
  ap::FaultTreeSpec flipped;
  flipped.components = s.components;
  flipped.nodes = {gate(ap::NodeKind::Or, {1, 2}), gate(ap::NodeKind::And, {3, 4}),
                   gate(ap::NodeKind::Voting, {5, 6, 7}, 2), component(0), component(1), component(2),
                   component(3), component(4)};
  flipped.top_event = 0;
  EXPECT_EQ(ap::fault_tree_mc_cpu(flipped, 5000, 9, 3)->n_top_failures,
            ap::fault_tree_mc_cpu(s, 5000, 9, 0)->n_top_failures);
}

TEST(FaultTree, ValidationRules) {
  ap::FaultTreeSpec s;
  s.top_event = 3;
  EXPECT_EQ(s.validate().error().message(), "nodes must be non-empty");
  s.components = {{ap::ComponentKind::Bernoulli, 0.5}};
  s.nodes = {component(0)};
  EXPECT_EQ(s.validate().error().message(), "top_event 3 out of range (n_nodes=1)");
  s.top_event = 0;
  s.nodes = {component(2)};
  EXPECT_EQ(s.validate().error().message(), "node 0 references component 2 but only 1 components");
  s.nodes = {component(0), gate(ap::NodeKind::Or, {})};
  EXPECT_EQ(s.validate().error().message(), "node 1 is a gate with no children");
  s.nodes = {component(0), gate(ap::NodeKind::Or, {0, 5})};
  EXPECT_EQ(s.validate().error().message(), "node 1 references child 5 but only 2 nodes");
  s.nodes = {component(0), gate(ap::NodeKind::Inhibit, {0})};
  EXPECT_EQ(s.validate().error().message(), "node 1 is Inhibit gate but has 1 children (must be exactly 2)");
  s.nodes = {component(0), gate(ap::NodeKind::Voting, {0}, 0)};
  EXPECT_EQ(s.validate().error().message(), "node 1 is Voting(k=0) but has 1 children (k must be 1..=n)");
  s.nodes = {gate(ap::NodeKind::Or, {1}), gate(ap::NodeKind::And, {0, 2}), component(0)};
  const auto cyc = ap::fault_tree_mc_cpu(s, 10, 1, 0);
  ASSERT_FALSE(cyc);
  EXPECT_EQ(cyc.error().kind(), kr::ErrorKind::Validation);
  EXPECT_EQ(cyc.error().message(), "node 0 is part of a cycle (gates must form a tree)");
}

TEST(FaultTree, EdgeCounts) {
  ap::FaultTreeSpec s;
  s.components = {{ap::ComponentKind::Bernoulli, 1.0}, {ap::ComponentKind::Bernoulli, 0.0}};
  s.nodes = {component(0), component(1)};
  s.top_event = 0;
  auto all = *ap::fault_tree_mc_cpu(s, 1000, 1, 0);
  EXPECT_EQ(all.p_failure, 1.0);
  EXPECT_EQ(all.ci_lower, 1.0);
  EXPECT_EQ(all.component_importance, (std::vector<double>{1.0, 0.0}));
  s.top_event = 1;
  auto none = *ap::fault_tree_mc_cpu(s, 1000, 1, 0);
  EXPECT_EQ(none.p_failure, 0.0);
  EXPECT_EQ(none.ci_upper, 0.0);
  // No scenario estimates nothing (0 / 0): refused.
  auto empty = ap::fault_tree_mc_cpu(s, 0, 1, 0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "n_scenarios must be >= 1");
  // The stream is a pure function of (seed, scenario, stream) with 53-bit uniforms in [0, 1).
  const double u = ap::fault_tree_uniform(42, 7, 3);
  EXPECT_EQ(u, ap::fault_tree_uniform(42, 7, 3));
  EXPECT_NE(u, ap::fault_tree_uniform(43, 7, 3));
  EXPECT_GE(u, 0.0);
  EXPECT_LT(u, 1.0);
}

namespace {

// Counts of drawing every component of every scenario from the stream and evaluating every
// gate (children must precede their gates in `s.nodes`).
std::pair<std::uint64_t, std::vector<std::uint64_t>> eager_counts(const ap::FaultTreeSpec& s, std::uint64_t seed,
                                                                  std::uint64_t n) {
  std::uint64_t failures = 0;
  std::vector<std::uint64_t> counts(s.components.size(), 0);
  for (std::uint64_t i = 0; i < n; ++i) {
    const double z = std::sqrt(-2.0 * std::log(std::fmax(ap::fault_tree_uniform(seed, i, 0), 1e-300))) *
                     std::cos(6.283185307179586 * ap::fault_tree_uniform(seed, i, 1));
    std::vector<bool> f(s.components.size());
    for (std::size_t j = 0; j < f.size(); ++j) {
      const ap::FaultTreeComponent& c = s.components[j];
      const double u = ap::fault_tree_uniform(seed, i, j + 2);
      if (c.kind == ap::ComponentKind::Bernoulli) f[j] = u < c.a;
      if (c.kind == ap::ComponentKind::BernoulliUncertain) f[j] = u < 1.0 / (1.0 + std::exp(-(c.a + c.b * z)));
      if (c.kind == ap::ComponentKind::WeibullMission) f[j] = c.b * std::pow(-std::log(u), 1.0 / c.a) <= c.c;
    }
    std::vector<bool> v(s.nodes.size());
    for (std::size_t k = 0; k < s.nodes.size(); ++k) {
      const ap::FaultTreeNode& nd = s.nodes[k];
      std::uint64_t hits = 0;
      for (std::uint64_t ch : nd.children) hits += v[ch];
      switch (nd.kind) {
        case ap::NodeKind::Component: v[k] = f[nd.index]; break;
        case ap::NodeKind::And: case ap::NodeKind::Inhibit: v[k] = hits == nd.children.size(); break;
        case ap::NodeKind::Or: v[k] = hits > 0; break;
        case ap::NodeKind::Voting: v[k] = hits >= nd.k; break;
      }
    }
    if (v[s.top_event]) {
      ++failures;
      for (std::size_t j = 0; j < f.size(); ++j) counts[j] += f[j];
    }
  }
  return {failures, counts};
}

}  // namespace

// The Monte Carlo evaluates lazily (a component is drawn only when a gate needs it, gates stop
// at the first deciding child, shared nodes are evaluated once; deep trees take an explicit
// stack). Its counts must equal those of drawing and evaluating everything.
TEST(FaultTree, LazyEvaluationEqualsDrawingEverything) {
  ap::FaultTreeSpec dag = mixed_tree();
  dag.components.push_back({ap::ComponentKind::Bernoulli, 0.0});  // never fails
  dag.components.push_back({ap::ComponentKind::Bernoulli, 1.0});  // always fails
  dag.components.push_back({ap::ComponentKind::Bernoulli, 0.1});  // not under the top event
  for (std::uint64_t i = 5; i < 8; ++i) dag.nodes.push_back(component(i));  // nodes 8, 9, 10
  // Node 7 (the old top) is shared by an inhibit gate and a voting gate.
  dag.nodes.push_back(gate(ap::NodeKind::Inhibit, {7, 9}));          // 11
  dag.nodes.push_back(gate(ap::NodeKind::Voting, {5, 6, 7, 8}, 3));  // 12
  dag.nodes.push_back(gate(ap::NodeKind::Or, {12, 11}));             // 13
  dag.nodes.push_back(gate(ap::NodeKind::And, {13, 7}));             // 14
  dag.top_event = 14;
  // A chain 600 gates deep, alternating OR and AND over the previous gate and a component.
  ap::FaultTreeSpec deep;
  for (int i = 0; i < 600; ++i) deep.components.push_back({ap::ComponentKind::Bernoulli, i % 2 ? 0.97 : 0.4});
  for (std::uint64_t i = 0; i < 600; ++i) deep.nodes.push_back(component(i));
  deep.nodes.push_back(gate(ap::NodeKind::Or, {0, 1}));
  for (std::uint64_t i = 2; i < 600; ++i)
    deep.nodes.push_back(gate(i % 2 ? ap::NodeKind::And : ap::NodeKind::Or, {deep.nodes.size() - 1, i}));
  deep.top_event = deep.nodes.size() - 1;
  // Rare failures: most gates are settled by their first child, so later children are drawn
  // on a few scenarios of each block only; component 1 is also read directly by the top gate.
  ap::FaultTreeSpec rare;
  rare.components = {{ap::ComponentKind::Bernoulli, 0.1}, {ap::ComponentKind::Bernoulli, 0.2},
                     {ap::ComponentKind::Bernoulli, 0.05}, {ap::ComponentKind::Bernoulli, 0.3},
                     {ap::ComponentKind::Bernoulli, 0.02}};
  for (std::uint64_t i = 0; i < 5; ++i) rare.nodes.push_back(component(i));
  rare.nodes.push_back(gate(ap::NodeKind::And, {0, 1}));     // 5
  rare.nodes.push_back(gate(ap::NodeKind::And, {2, 3}));     // 6
  rare.nodes.push_back(gate(ap::NodeKind::Or, {5, 6, 4}));   // 7
  rare.nodes.push_back(gate(ap::NodeKind::Or, {7, 1}));      // 8
  rare.nodes.push_back(gate(ap::NodeKind::And, {8, 8, 7}));  // 9
  rare.top_event = 9;
  for (const ap::FaultTreeSpec* s : {&dag, &deep, &rare}) {
    const std::uint64_t seed = 77, n = 20'000;
    const auto [failures, counts] = eager_counts(*s, seed, n);
    const auto r = *ap::fault_tree_mc_cpu(*s, n, seed, 0);
    EXPECT_EQ(r.n_top_failures, failures);
    ASSERT_GT(failures, 100u);
    ASSERT_LT(failures, n - 100);
    for (std::size_t j = 0; j < counts.size(); ++j)
      ASSERT_DOUBLE_EQ(r.component_importance[j], static_cast<double>(counts[j]) / static_cast<double>(failures)) << j;
  }
}
