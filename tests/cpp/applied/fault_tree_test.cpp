#include "applied/fault_tree.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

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

TEST(FaultTree, CountsDoNotDependOnChunking) {
  const ap::FaultTreeSpec s = mixed_tree();
  const auto ref = *ap::fault_tree_mc_cpu(s, 20'011, 5, 0);
  for (std::uint64_t chunk : {1ULL, 7ULL, 1000ULL, 1ULL << 40}) {
    const auto r = *ap::fault_tree_mc_cpu(s, 20'011, 5, chunk);
    EXPECT_EQ(r.n_top_failures, ref.n_top_failures) << chunk;
    EXPECT_EQ(r.component_importance, ref.component_importance) << chunk;
    EXPECT_EQ(r.n_scenarios, 20'011u);
  }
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
  auto empty = *ap::fault_tree_mc_cpu(s, 0, 1, 0);
  EXPECT_TRUE(std::isnan(empty.p_failure));
  EXPECT_EQ(empty.ci_lower, 0.0);
  EXPECT_EQ(empty.ci_upper, 1.0);
  // The stream is a pure function of (seed, scenario, stream) with 53-bit uniforms in [0, 1).
  const double u = ap::fault_tree_uniform(42, 7, 3);
  EXPECT_EQ(u, ap::fault_tree_uniform(42, 7, 3));
  EXPECT_NE(u, ap::fault_tree_uniform(43, 7, 3));
  EXPECT_GE(u, 0.0);
  EXPECT_LT(u, 1.0);
}
