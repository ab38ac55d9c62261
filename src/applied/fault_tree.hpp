#pragma once
// Fault trees: components with failure models, logic gates over nodes, one top event.
// Plain Monte Carlo draws every scenario from a counter-based stream (a pure function of
// seed, scenario index and stream number), so counts do not depend on how the scenarios are
// split into chunks or threads.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kr::applied {

enum class ComponentKind : std::uint8_t { Bernoulli = 0, BernoulliUncertain = 1, WeibullMission = 2 };

// Bernoulli: a = p. BernoulliUncertain: a = mu, b = sigma (logit-normal p with a shock shared
// by the scenario). WeibullMission: a = k, b = lambda, c = mission_time.
struct FaultTreeComponent {
  ComponentKind kind = ComponentKind::Bernoulli;
  double a = 0.0;
  double b = 0.0;
  double c = 0.0;
};

enum class NodeKind : std::uint8_t { And = 0, Or = 1, Voting = 2, Inhibit = 3, Component = 4 };

struct FaultTreeNode {
  NodeKind kind = NodeKind::Component;
  std::uint64_t k = 0;                  // Voting threshold
  std::vector<std::uint64_t> children;  // gates
  std::uint64_t index = 0;              // Component
};

struct FaultTreeSpec {
  std::vector<FaultTreeComponent> components;
  std::vector<FaultTreeNode> nodes;
  std::uint64_t top_event = 0;

  // The structural rules in their fixed order, then acyclicity (the nodes are evaluated in
  // dependency order, so a cycle has no value).
  Result<void> validate() const;
};

struct FaultTreeMcResult {
  std::vector<double> component_importance;
  std::uint64_t n_scenarios = 0;
  std::uint64_t n_top_failures = 0;
  double p_failure = 0.0;
  double se = 0.0;
  double ci_lower = 0.0;
  double ci_upper = 0.0;
  double wall_time_s = 0.0;
  double scenarios_per_sec = 0.0;
};

// chunk_size 0 means 10,000,000 scenarios per chunk. Polls the cancel flag.
Result<FaultTreeMcResult> fault_tree_mc_cpu(const FaultTreeSpec& spec, std::uint64_t n_scenarios, std::uint64_t seed,
                                            std::uint64_t chunk_size);

// Settings of the cross-entropy importance sampler.
struct CeIsConfig {
  std::uint64_t n_per_level = 10000;
  double elite_fraction = 0.01;
  std::uint64_t max_levels = 20;
  double q_max = 0.99;
  std::uint64_t seed = 42;
};

// The final stage's proposal: the nominal distribution (no level ran), the tuned proposal alone
// (no cut set of positive probability), the tuned proposal mixed with the minimal cut sets
// listed (at most 2048 of them) or with cut sets drawn through the tree (past that, where the
// children of every AND lie on disjoint components), or with the nominal distribution (past
// that otherwise).
enum class CeIsProposal : std::uint8_t { Nominal, Tuned, ListedCutSets, TreeCutSets, TunedWithNominal };
std::string_view ce_is_proposal_name(CeIsProposal proposal);

struct CeIsResult {
  std::vector<double> final_proposal;  // q of a Bernoulli proposal, m of a latent-normal one
  CeIsProposal proposal = CeIsProposal::Nominal;
  // (sum w)^2 / sum w^2 over the final stage's hits: the count of equally weighted hits that
  // would carry as much information (0 without a hit).
  double effective_sample_size = 0.0;
  double p_failure = 0.0;
  double se = 0.0;
  double ci_lower = 0.0;
  double ci_upper = 0.0;
  std::uint64_t n_levels = 0;
  std::uint64_t n_total_scenarios = 0;
  double coefficient_of_variation = 0.0;
  double wall_time_s = 0.0;
};

// Multilevel cross-entropy tuning of a proposal, then one importance-sampling stage. A
// nominal p that is NaN or outside [0, 1], and a NaN q_max, are refused before any draw; a
// component with p >= q_max keeps q = p. Runs on the calling thread; polls the cancel flag.
Result<CeIsResult> fault_tree_mc_ce_is(const FaultTreeSpec& spec, const CeIsConfig& config);

// Uniform number of stream k of scenario i (exposed for tests of the stream).
double fault_tree_uniform(std::uint64_t seed, std::uint64_t scenario, std::uint64_t stream);

}  // namespace kr::applied
