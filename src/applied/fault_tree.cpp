#include "applied/fault_tree.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "applied/fault_tree_lanes.hpp"
#include "core/saturating.hpp"
#include "core/try.hpp"
#include "compute/simd.hpp"
#include "platform/cancel.hpp"
#include "platform/chacha_rng.hpp"
#include "platform/memory.hpp"
#include "platform/number_text.hpp"
#include "platform/variates.hpp"
#include "platform/pool.hpp"

namespace kr::applied {

namespace {

using kr::core::saturating_u64;
using lanes::kG;
using lanes::kM1;
using lanes::kM2;
using lanes::kScenarioMul;
using lanes::kSecondKey;
constexpr std::uint64_t kDefaultChunk = 10'000'000;
constexpr std::uint64_t kPollEvery = 1u << 16;
// The cross-entropy levels draw a few hundred ns per scenario: they look for a cancel more often.
constexpr std::uint64_t kSamplePollEvery = 1u << 12;
constexpr std::uint64_t kMaxRecursion = 200;
constexpr double kTwoPi = 6.283185307179586;
// Below this effective count of hits the final stage's error is widened (see there).
constexpr double kMinEffectiveHits = 100.0;

std::uint64_t premix(std::uint64_t z) {
  z ^= z >> 30;
  z *= kM1;
  z ^= z >> 27;
  z *= kM2;
  return z;
}

std::uint64_t mix(std::uint64_t z) {
  z = premix(z);
  return z ^ (z >> 31);
}

std::uint64_t scenario_key(std::uint64_t seed, std::uint64_t i) {
  const std::uint64_t w = (i * kScenarioMul) ^ seed;
  std::uint64_t s = premix(w + kG) ^ premix((w ^ kSecondKey) + kG);
  return s ^ (s >> 31);
}

double stream_uniform(std::uint64_t key, std::uint64_t k) {
  return static_cast<double>(mix(((k * kG) ^ key) + kG) >> 11) * 0x1.0p-53;
}

double logistic(double l) {
  if (l >= 0.0) return 1.0 / (1.0 + std::exp(-l));
  const double e = std::exp(l);
  return e / (1.0 + e);
}

// The tree in evaluation form: the nodes reachable from the top event in dependency order.
struct Plan {
  std::vector<std::uint64_t> order;
  bool needs_shock = false;
};

Plan make_plan(const FaultTreeSpec& spec) {
  Plan plan;
  for (const FaultTreeComponent& c : spec.components)
    if (c.kind == ComponentKind::BernoulliUncertain) plan.needs_shock = true;
  // Iterative post-order from the top event (acyclicity was checked by validate).
  std::vector<std::uint8_t> seen(spec.nodes.size(), 0);
  std::vector<std::pair<std::uint64_t, std::size_t>> stack{{spec.top_event, 0}};
  seen[spec.top_event] = 1;
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    const auto& children = spec.nodes[node].children;
    if (spec.nodes[node].kind != NodeKind::Component && next < children.size()) {
      const std::uint64_t child = children[next++];
      if (!seen[child]) {
        seen[child] = 1;
        stack.emplace_back(child, 0);
      }
      continue;
    }
    plan.order.push_back(node);
    stack.pop_back();
  }
  return plan;
}

// Node values in dependency order; returns the top event's value.
bool evaluate_nodes(const FaultTreeSpec& spec, const Plan& plan, const std::vector<std::uint8_t>& failed,
                    std::vector<std::uint8_t>& value) {
  for (std::uint64_t id : plan.order) {
    const FaultTreeNode& node = spec.nodes[id];
    bool v = false;
    switch (node.kind) {
      case NodeKind::And:
      case NodeKind::Inhibit:
        v = std::all_of(node.children.begin(), node.children.end(), [&](std::uint64_t ch) { return value[ch]; });
        break;
      case NodeKind::Or:
        v = std::any_of(node.children.begin(), node.children.end(), [&](std::uint64_t ch) { return value[ch]; });
        break;
      case NodeKind::Voting: {
        std::uint64_t n = 0;
        for (std::uint64_t ch : node.children) n += value[ch];
        v = n >= node.k;
        break;
      }
      case NodeKind::Component: v = failed[node.index] != 0; break;
    }
    value[id] = v ? 1 : 0;
  }
  return value[spec.top_event] != 0;
}

// How close a scenario came to the top event, in [0, 1] (1 when it occurred).
double top_score(const FaultTreeSpec& spec, const Plan& plan, const std::vector<std::uint8_t>& failed,
                 std::vector<double>& score) {
  for (std::uint64_t id : plan.order) {
    const FaultTreeNode& node = spec.nodes[id];
    double v = 0.0;
    switch (node.kind) {
      case NodeKind::And:
      case NodeKind::Inhibit: {
        double sum = -0.0;
        for (std::uint64_t ch : node.children) sum += score[ch];
        v = sum / static_cast<double>(node.children.size());
        break;
      }
      case NodeKind::Or:
        for (std::uint64_t ch : node.children) v = std::fmax(v, score[ch]);
        break;
      case NodeKind::Voting: {
        double sum = 0.0;
        for (std::uint64_t ch : node.children) sum += score[ch];
        v = std::fmin(sum / static_cast<double>(node.k), 1.0);
        break;
      }
      case NodeKind::Component: v = failed[node.index] ? 1.0 : 0.0; break;
    }
    score[id] = v;
  }
  return score[spec.top_event];
}

struct Accumulator {
  std::vector<std::uint64_t> counts;
  std::uint64_t n_top_failures = 0;
  std::uint64_t n_scenarios = 0;
};

// What both evaluators below need to know of a tree, worked out once per run: the integer
// threshold of each Bernoulli component, the gates reached from more than one parent (they
// remember their value per scenario) and whether the tree is deeper than kMaxRecursion.
struct TreeFacts {
  std::vector<std::uint64_t> threshold;
  std::vector<std::uint8_t> shared;
  bool deep = false;
};

TreeFacts tree_facts(const FaultTreeSpec& spec) {
  const std::size_t nc = spec.components.size();
  const std::size_t nn = spec.nodes.size();
  TreeFacts facts;
  facts.threshold.assign(nc, 0);
  for (std::size_t j = 0; j < nc; ++j) {
    // u = m 2^-53 < p exactly when m < ceil(p 2^53): the comparison stays in integers.
    const double x = spec.components[j].a * 0x1.0p53;
    if (!(x > 0.0)) {
      facts.threshold[j] = 0;
    } else if (x >= 0x1.0p53) {
      facts.threshold[j] = std::uint64_t{1} << 53;
    } else {
      facts.threshold[j] = static_cast<std::uint64_t>(std::ceil(x));
    }
  }
  facts.shared.assign(nn, 0);
  std::vector<std::uint32_t> parents(nn, 0);
  const Plan plan = make_plan(spec);
  std::vector<std::uint64_t> depth(nn, 1);
  for (std::uint64_t v : plan.order) {
    for (std::uint64_t ch : spec.nodes[v].children) {
      if (++parents[ch] > 1) facts.shared[ch] = 1;
      depth[v] = std::max(depth[v], depth[ch] + 1);
    }
  }
  facts.deep = depth[spec.top_event] > kMaxRecursion;
  return facts;
}

// The scenario's common standard normal number (streams 0 and 1, Box-Muller).
double scenario_shock(std::uint64_t key) {
  const double u0 = stream_uniform(key, 0);
  const double u1 = stream_uniform(key, 1);
  return std::sqrt(-2.0 * std::log(std::fmax(u0, 1e-300))) * std::cos(kTwoPi * u1);
}

// Whether component j fails in the scenario of `key`. A Bernoulli draw compares the 53-bit
// integer with the component's threshold (u < p); `shock` gives the scenario's common
// normal number and is called only by an uncertain component.
template <class Shock>
bool component_fails(const FaultTreeComponent& c, std::uint64_t key, std::size_t j, std::uint64_t threshold,
                     Shock&& shock) {
  if (c.kind == ComponentKind::Bernoulli)
    return (mix(((static_cast<std::uint64_t>(j + 2) * kG) ^ key) + kG) >> 11) < threshold;
  const double u = stream_uniform(key, j + 2);
  if (c.kind == ComponentKind::BernoulliUncertain) return u < logistic(c.a + c.b * shock());
  return c.b * std::pow(-std::log(u), 1.0 / c.a) <= c.c;
}

// One task's evaluator of plain Monte Carlo scenarios in blocks of 64, one bit per scenario
// (bit l of a word is scenario first + l). Every number of a scenario is a pure function of
// (seed, scenario, stream), so a component is drawn only on the scenarios where a gate asks
// for it, and a gate passes on to its next child only the scenarios still open (AND those
// where every child so far occurred, OR those where none did, voting those where the count
// is neither reached nor out of reach): the top event and the per-component flags are the
// same as with every component drawn up front. Values are remembered per block with the
// scenarios they are known for, so components and shared gates are evaluated once.
class BlockScenarios {
 public:
  static constexpr std::uint64_t kLanes = 64;

  BlockScenarios(const FaultTreeSpec& spec, const TreeFacts& facts, std::uint64_t seed)
      : spec_(spec), facts_(facts), seed_(seed), wide_(compute::vector_kernels_active()) {
    comp_.assign(spec.components.size(), Known{});
    node_.assign(spec.nodes.size(), Known{});
  }

  // The top event of scenarios [first, first + count), count in 1..64, as a word; the
  // component words stay readable through component() until the next call.
  std::uint64_t top(std::uint64_t first, std::uint64_t count) {
    ++stamp_;
    if (wide_ && count == kLanes) {
      lanes::scenario_keys_avx2(seed_, first, key_);
    } else {
      for (std::uint64_t l = 0; l < count; ++l) key_[l] = scenario_key(seed_, first + l);
    }
    shock_known_ = 0;
    const std::uint64_t valid = count == kLanes ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    return node(spec_.top_event, valid) & valid;
  }

  // Component j's failed flags, valid on the scenarios of `need`.
  std::uint64_t component(std::size_t j, std::uint64_t need) {
    Known& k = comp_[j];
    if (k.stamp != stamp_) k = Known{stamp_, 0, 0};
    const std::uint64_t missing = need & ~k.known;
    if (missing == 0) return k.value;
    const FaultTreeComponent& c = spec_.components[j];
    const std::uint64_t threshold = facts_.threshold[j];
    std::uint64_t bits = 0;
    if (c.kind == ComponentKind::Bernoulli && bit_count(missing) > (wide_ ? kWideDenseFrom : kDenseFrom)) {
      // Most scenarios wanted: draw all 64 without branches (keys past the block's end are
      // those of earlier blocks, and their bits are dropped).
      const std::uint64_t salt = static_cast<std::uint64_t>(j + 2) * kG;
      if (wide_) {
        bits = lanes::bernoulli_word_avx2(key_, salt, threshold);
      } else {
        for (std::uint64_t l = 0; l < kLanes; ++l)
          bits |= static_cast<std::uint64_t>((mix((salt ^ key_[l]) + kG) >> 11) < threshold) << l;
      }
      bits &= missing;
    } else {
      for (std::uint64_t m = missing; m != 0; m &= m - 1) {
        const int l = std::countr_zero(m);
        if (component_fails(c, key_[l], j, threshold, [&] { return shock(l); })) bits |= std::uint64_t{1} << l;
      }
    }
    k.value |= bits;
    k.known |= missing;
    return k.value;
  }

 private:
  // Scenarios with at most this many wanted lanes are drawn one by one (the AVX2 word is
  // worth its cost from fewer).
  static constexpr int kDenseFrom = 20;
  static constexpr int kWideDenseFrom = 8;

  // The number of set bits (the baseline instruction set has no popcnt, and the library
  // call costs more than these steps).
  static int bit_count(std::uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ULL;
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
  }

  struct Known {
    std::uint64_t stamp = 0;
    std::uint64_t known = 0;  // scenarios whose value is in `value`
    std::uint64_t value = 0;
  };

  double shock(int l) {
    const std::uint64_t bit = std::uint64_t{1} << l;
    if (!(shock_known_ & bit)) {
      z_[l] = scenario_shock(key_[l]);
      shock_known_ |= bit;
    }
    return z_[l];
  }

  // Node `id`'s value, valid on the scenarios of `need` (others undefined).
  std::uint64_t node(std::uint64_t id, std::uint64_t need) {
    const FaultTreeNode& g = spec_.nodes[id];
    if (g.kind == NodeKind::Component) return component(g.index, need);
    if (!facts_.shared[id]) return gate(g, need);
    Known& k = node_[id];
    if (k.stamp != stamp_) k = Known{stamp_, 0, 0};
    const std::uint64_t missing = need & ~k.known;
    if (missing != 0) {
      k.value |= gate(g, missing) & missing;
      k.known |= missing;
    }
    return k.value;
  }

  std::uint64_t gate(const FaultTreeNode& g, std::uint64_t need) {
    switch (g.kind) {
      case NodeKind::And:
      case NodeKind::Inhibit: {
        std::uint64_t open = need;  // every child so far occurred
        for (std::uint64_t ch : g.children) {
          if (open == 0) break;
          open &= node(ch, open);
        }
        return open;
      }
      case NodeKind::Or: {
        std::uint64_t open = need;  // no child so far occurred
        for (std::uint64_t ch : g.children) {
          if (open == 0) break;
          open &= ~node(ch, open);
        }
        return need & ~open;
      }
      case NodeKind::Voting: {
        std::uint64_t hits[kLanes] = {};
        std::uint64_t open = need;
        std::uint64_t reached = 0;
        const std::uint64_t n = g.children.size();
        for (std::uint64_t i = 0; i < n && open != 0; ++i) {
          const std::uint64_t v = node(g.children[i], open);
          for (std::uint64_t m = open; m != 0; m &= m - 1) {
            const int l = std::countr_zero(m);
            const std::uint64_t bit = std::uint64_t{1} << l;
            hits[l] += (v & bit) ? 1 : 0;
            if (hits[l] >= g.k) {
              reached |= bit;
              open &= ~bit;
            } else if (hits[l] + (n - i - 1) < g.k) {
              open &= ~bit;
            }
          }
        }
        return reached;
      }
      case NodeKind::Component:
        break;
    }
    return 0;
  }

  const FaultTreeSpec& spec_;
  const TreeFacts& facts_;
  std::uint64_t seed_;
  bool wide_;  // the AVX2 steps
  std::uint64_t stamp_ = 0;
  std::uint64_t key_[kLanes] = {};
  double z_[kLanes] = {};
  std::uint64_t shock_known_ = 0;
  std::vector<Known> comp_;
  std::vector<Known> node_;
};

// The evaluator of trees deeper than kMaxRecursion, one scenario at a time with an explicit
// stack (the same lazy rules as BlockScenarios).
class DeepScenarios {
 public:
  DeepScenarios(const FaultTreeSpec& spec, const TreeFacts& facts, std::uint64_t seed)
      : spec_(spec), facts_(facts), seed_(seed) {
    const std::size_t nc = spec.components.size();
    const std::size_t nn = spec.nodes.size();
    comp_stamp_.assign(nc, 0);
    comp_value_.assign(nc, 0);
    node_stamp_.assign(nn, 0);
    node_value_.assign(nn, 0);
    stack_.reserve(nn);
  }

  // Whether the top event occurs in scenario i; the component flags stay readable through
  // component() until the next call.
  bool top(std::uint64_t i) {
    key_ = scenario_key(seed_, i);
    ++stamp_;
    have_shock_ = false;
    return node(spec_.top_event);
  }

  bool component(std::size_t j) {
    if (comp_stamp_[j] == stamp_) return comp_value_[j] != 0;
    const bool f = component_fails(spec_.components[j], key_, j, facts_.threshold[j], [&] {
      if (!have_shock_) {
        z_ = scenario_shock(key_);
        have_shock_ = true;
      }
      return z_;
    });
    comp_stamp_[j] = stamp_;
    comp_value_[j] = f ? 1 : 0;
    return f;
  }

 private:
  struct Frame {
    std::uint64_t node;
    std::uint64_t next;  // next child to look at
    std::uint64_t hits;  // failed children so far (voting)
  };

  // A gate's value once `child_value` of its next child is known, or nothing while open.
  static std::optional<bool> settle(const FaultTreeNode& g, Frame& f, bool child_value) {
    const std::uint64_t n = g.children.size();
    switch (g.kind) {
      case NodeKind::And:
      case NodeKind::Inhibit:
        if (!child_value) return false;
        return f.next == n ? std::optional<bool>(true) : std::nullopt;
      case NodeKind::Or:
        if (child_value) return true;
        return f.next == n ? std::optional<bool>(false) : std::nullopt;
      case NodeKind::Voting:
        f.hits += child_value ? 1 : 0;
        if (f.hits >= g.k) return true;
        if (f.hits + (n - f.next) < g.k) return false;
        return std::nullopt;
      case NodeKind::Component:
        break;
    }
    return child_value;
  }

  bool node(std::uint64_t id) {
    const auto known = [&](std::uint64_t v) { return node_stamp_[v] == stamp_; };
    if (spec_.nodes[id].kind == NodeKind::Component) return component(spec_.nodes[id].index);
    stack_.clear();
    stack_.push_back({id, 0, 0});
    bool result = false;
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      const FaultTreeNode& g = spec_.nodes[f.node];
      std::optional<bool> done;
      while (!done) {
        const std::uint64_t child = g.children[f.next];
        const FaultTreeNode& c = spec_.nodes[child];
        bool v = false;
        if (c.kind == NodeKind::Component) {
          v = component(c.index);
        } else if (known(child)) {
          v = node_value_[child] != 0;
        } else {
          break;  // descend
        }
        ++f.next;
        done = settle(g, f, v);
      }
      if (!done) {
        stack_.push_back({g.children[f.next], 0, 0});
        continue;
      }
      node_stamp_[f.node] = stamp_;
      node_value_[f.node] = *done ? 1 : 0;
      result = *done;
      stack_.pop_back();
    }
    return result;
  }

  const FaultTreeSpec& spec_;
  const TreeFacts& facts_;
  std::uint64_t seed_;
  std::uint64_t key_ = 0;
  std::uint64_t stamp_ = 0;
  bool have_shock_ = false;
  double z_ = 0.0;
  std::vector<std::uint64_t> comp_stamp_;
  std::vector<std::uint8_t> comp_value_;
  std::vector<std::uint64_t> node_stamp_;
  std::vector<std::uint8_t> node_value_;
  std::vector<Frame> stack_;
};

// Draws scenarios [first, first + count) into `acc`.
Result<void> run_range(BlockScenarios& eval, std::size_t nc, std::uint64_t first, std::uint64_t count,
                       Accumulator& acc) {
  constexpr std::uint64_t kLanes = BlockScenarios::kLanes;
  for (std::uint64_t s = 0; s < count; s += kLanes) {
    if (s % kPollEvery == 0 && s != 0 && platform::cancel::cancelled())
      return fail(platform::cancel::cancelled_error());
    const std::uint64_t top = eval.top(first + s, std::min(kLanes, count - s));
    if (top == 0) continue;
    acc.n_top_failures += static_cast<std::uint64_t>(std::popcount(top));
    for (std::size_t j = 0; j < nc; ++j)
      acc.counts[j] += static_cast<std::uint64_t>(std::popcount(eval.component(j, top) & top));
  }
  acc.n_scenarios += count;
  return {};
}

Result<void> run_range(DeepScenarios& eval, std::size_t nc, std::uint64_t first, std::uint64_t count,
                       Accumulator& acc) {
  for (std::uint64_t s = 0; s < count; ++s) {
    if ((s & (kPollEvery - 1)) == kPollEvery - 1 && platform::cancel::cancelled())
      return fail(platform::cancel::cancelled_error());
    if (eval.top(first + s)) {
      ++acc.n_top_failures;
      for (std::size_t j = 0; j < nc; ++j) acc.counts[j] += eval.component(j) ? 1 : 0;
    }
  }
  acc.n_scenarios += count;
  return {};
}

struct Proposal {
  bool latent = false;
  double q = 0.0, p = 0.0;                      // Bernoulli
  double m = 0.0, s = 1.0, mu = 0.0, sigma = 0.0;  // latent normal
};

// One scenario of stage l: fills the flags and latent values; returns the log weight.
double sample_ce_is_scenario(const std::vector<Proposal>& props, platform::ChaCha12Rng& rng,
                             std::vector<std::uint8_t>& failed, std::vector<double>& latent) {
  double log_w = 0.0;
  for (std::size_t j = 0; j < props.size(); ++j) {
    const Proposal& pr = props[j];
    if (!pr.latent) {
      const double u = rng.uniform01();
      const bool f = u < pr.q;
      failed[j] = f;
      latent[j] = 0.0;
      log_w += f ? std::log(pr.p / pr.q) : std::log((1.0 - pr.p) / (1.0 - pr.q));
    } else {
      const double e = platform::standard_normal(rng);
      const double z = pr.m + pr.s * e;
      const double u = rng.uniform01();
      failed[j] = u < logistic(pr.mu + pr.sigma * z);
      latent[j] = z;
      const double t = (z - pr.m) / pr.s;
      log_w += -z * z / 2.0 + t * t / 2.0 + std::log(pr.s);
    }
  }
  return log_w;
}

// The minimal cut sets of the tree (sorted component indices, supersets removed), built from
// the leaves up; none when a node would hold more than kMaxCutSets of them (a wide voting gate
// or a deep product of ORs), where the final stage keeps the tuned proposal alone.
constexpr std::size_t kMaxCutSets = 2048;
using CutSet = std::vector<std::uint32_t>;

void keep_minimal(std::vector<CutSet>& sets) {
  std::sort(sets.begin(), sets.end(), [](const CutSet& a, const CutSet& b) {
    return a.size() < b.size() || (a.size() == b.size() && a < b);
  });
  sets.erase(std::unique(sets.begin(), sets.end()), sets.end());
  std::vector<CutSet> kept;
  for (CutSet& s : sets) {
    const bool covered = std::any_of(kept.begin(), kept.end(), [&](const CutSet& k) {
      return std::includes(s.begin(), s.end(), k.begin(), k.end());
    });
    if (!covered) kept.push_back(std::move(s));
  }
  sets = std::move(kept);
}

// Every union of a set of `a` with a set of `b`; false where there would be too many.
bool product_of(const std::vector<CutSet>& a, const std::vector<CutSet>& b, std::vector<CutSet>& out) {
  if (a.size() * b.size() > 4 * kMaxCutSets) return false;
  out.clear();
  for (const CutSet& x : a)
    for (const CutSet& y : b) {
      CutSet u;
      std::set_union(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(u));
      out.push_back(std::move(u));
    }
  keep_minimal(out);
  return out.size() <= kMaxCutSets;
}

Result<std::optional<std::vector<CutSet>>> minimal_cut_sets(const FaultTreeSpec& spec, const Plan& plan) {
  std::vector<std::vector<CutSet>> of(spec.nodes.size());
  for (std::uint64_t id : plan.order) {
    if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    const FaultTreeNode& node = spec.nodes[id];
    std::vector<CutSet>& out = of[id];
    switch (node.kind) {
      case NodeKind::Component: out = {CutSet{static_cast<std::uint32_t>(node.index)}}; break;
      case NodeKind::Or:
        for (std::uint64_t ch : node.children) out.insert(out.end(), of[ch].begin(), of[ch].end());
        keep_minimal(out);
        if (out.size() > kMaxCutSets) return std::optional<std::vector<CutSet>>();
        break;
      case NodeKind::And:
      case NodeKind::Inhibit: {
        out = {CutSet{}};
        std::vector<CutSet> next;
        for (std::uint64_t ch : node.children) {
          if (!product_of(out, of[ch], next)) return std::optional<std::vector<CutSet>>();
          out.swap(next);
        }
        break;
      }
      case NodeKind::Voting: {
        // at[c]: the cut sets of "at least c of the children seen so far".
        const std::size_t m = node.children.size();
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(node.k, m + 1));
        std::vector<std::vector<CutSet>> at(k + 1);
        at[0] = {CutSet{}};
        std::vector<CutSet> next;
        for (std::uint64_t ch : node.children)
          for (std::size_t c = k; c >= 1; --c) {
            if (at[c - 1].empty()) continue;
            if (!product_of(at[c - 1], of[ch], next)) return std::optional<std::vector<CutSet>>();
            at[c].insert(at[c].end(), next.begin(), next.end());
            keep_minimal(at[c]);
            if (at[c].size() > kMaxCutSets) return std::optional<std::vector<CutSet>>();
          }
        out = k <= m ? std::move(at[k]) : std::vector<CutSet>{};
        break;
      }
    }
  }
  return std::optional<std::vector<CutSet>>(std::move(of[spec.top_event]));
}

// log(e^a + e^b), -inf for two zeros.
double log_add(double a, double b) {
  if (a == -std::numeric_limits<double>::infinity()) return b;
  if (b == -std::numeric_limits<double>::infinity()) return a;
  const double hi = std::fmax(a, b);
  return hi + std::log1p(std::exp(std::fmin(a, b) - hi));
}

// The tuned proposal's density over the nominal one at a scenario, in logs, apart for the
// Bernoulli components (log_rb) and the latent ones (log_rl); false for a scenario the nominal
// model never draws (its weight is 0).
bool tuned_over_nominal(const std::vector<Proposal>& props, const std::vector<std::uint8_t>& failed,
                        const std::vector<double>& latent, double& log_rb, double& log_rl) {
  log_rb = 0.0;
  log_rl = 0.0;
  for (std::size_t j = 0; j < props.size(); ++j) {
    const Proposal& pr = props[j];
    if (!pr.latent) {
      if (failed[j] && pr.p == 0.0) return false;
      if (!failed[j] && pr.p == 1.0) return false;
      if (pr.q != pr.p) log_rb += failed[j] ? std::log(pr.q / pr.p) : std::log((1.0 - pr.q) / (1.0 - pr.p));
    } else {
      const double z = latent[j];
      const double t = (z - pr.m) / pr.s;
      log_rl += z * z / 2.0 - t * t / 2.0 - std::log(pr.s);
    }
  }
  return true;
}

// The final stage's proposal: with probability `lambda` the tuned proposal, else one cut set C
// drawn with probability P_C / S (P_C the nominal probability that its Bernoulli members fail, S
// the sum over the cut sets), its Bernoulli members failed and the other components nominal
// (latent ones from the tuned proposal). The tuned proposal alone collapses onto one cut set of
// several disjoint rare ones (three AND pairs of 1e-4 gave 1.0e-8 +- 1.4e-11 for 3.0e-8): the
// mixture reaches every cut set in proportion to its probability, and its weights stay bounded,
// 1 / w = r_L (lambda r_B + (1 - lambda) N / S), with r_B and r_L the tuned proposal's density
// ratios of the Bernoulli and latent components and N the count of cut sets that failed. All of
// it is kept in logs: a cut set of two components at 1e-200 has P_C = 1e-400.
//
// The cut sets are listed (the minimal ones) where the tree has at most kMaxCutSets of them.
// Past that, a tree whose ANDs have children on disjoint components draws them through the tree
// instead: an OR hands the draw to one child in proportion to the children's masses (the sums of
// P_C below them), an AND to every child. The sets so made are the tree's products of its ORs
// (every minimal cut set among them); as the children of an AND share no component, P_C of a
// product is the product of its parts, and S and N follow the same recursion as the draw (an OR
// sums, an AND multiplies), so nothing is listed at any count of cut sets.
struct CutSetMixture {
  std::vector<CutSet> sets;        // listed: Bernoulli members only, each with P_C > 0
  std::vector<double> cumulative;  // listed: P_1 + ... + P_k, over S
  bool through_tree = false;
  std::vector<double> log_mass;  // through the tree: per node, the log of the sum of P_C below it
  double log_total = 0.0;        // log S
  double lambda = 0.2;
};

// The share of the nominal distribution beside the tuned proposal where neither form of the
// cut-set mixture applies (past kMaxCutSets, a voting gate or an AND whose children share a
// component): the weights
// are then at most 1 / kNominalShare, so the estimate stays unbiased with a bounded variance.
constexpr double kNominalShare = 0.2;

std::optional<CutSetMixture> cut_set_mixture(const std::vector<Proposal>& props, std::vector<CutSet> sets) {
  CutSetMixture mix;
  std::vector<double> log_pk;
  double log_total = -std::numeric_limits<double>::infinity();
  for (CutSet& s : sets) {
    CutSet members;
    double lp = 0.0;
    for (std::uint32_t j : s)
      if (!props[j].latent) {
        members.push_back(j);
        lp += std::log(props[j].p);
      }
    if (!(lp > -std::numeric_limits<double>::infinity())) continue;
    log_total = log_add(log_total, lp);
    mix.sets.push_back(std::move(members));
    log_pk.push_back(lp);
  }
  if (mix.sets.empty() || !std::isfinite(log_total)) return std::nullopt;
  mix.log_total = log_total;
  double running = 0.0;
  for (double lp : log_pk) mix.cumulative.push_back(running += std::exp(lp - log_total));
  mix.cumulative.back() = 1.0;
  return mix;
}

// Whether the cut sets can be drawn through the tree: gates AND, OR and INHIBIT only, and the
// children of each AND (and INHIBIT) on disjoint components, so that they fail independently
// (a gate or component shared by the branches of an OR is no hindrance). The components below
// each node are gathered from the leaves up, within a budget of entries (past it, no).
bool drawable_through_tree(const FaultTreeSpec& spec, const Plan& plan) {
  constexpr std::size_t kBudget = std::size_t{1} << 24;
  std::vector<std::vector<std::uint32_t>> below(spec.nodes.size());
  std::size_t held = 0;
  std::vector<std::uint32_t> merged;
  for (std::uint64_t id : plan.order) {
    const FaultTreeNode& node = spec.nodes[id];
    if (node.kind == NodeKind::Voting) return false;
    if (node.kind == NodeKind::Component) {
      below[id] = {static_cast<std::uint32_t>(node.index)};
      ++held;
      continue;
    }
    std::size_t parts = 0;
    std::vector<std::uint32_t>& out = below[id];
    for (std::uint64_t ch : node.children) {
      merged.clear();
      std::set_union(out.begin(), out.end(), below[ch].begin(), below[ch].end(), std::back_inserter(merged));
      out.swap(merged);
      parts += below[ch].size();
    }
    if (node.kind != NodeKind::Or && parts != out.size()) return false;
    held += out.size();
    if (held > kBudget) return false;
  }
  return true;
}

std::optional<CutSetMixture> tree_cut_set_mixture(const FaultTreeSpec& spec, const Plan& plan,
                                                  const std::vector<Proposal>& props) {
  CutSetMixture mix;
  mix.through_tree = true;
  mix.log_mass.assign(spec.nodes.size(), 0.0);
  for (std::uint64_t id : plan.order) {
    const FaultTreeNode& node = spec.nodes[id];
    double& lm = mix.log_mass[id];
    switch (node.kind) {
      case NodeKind::Component: {
        const Proposal& pr = props[node.index];
        lm = pr.latent ? 0.0 : std::log(pr.p);
        break;
      }
      case NodeKind::Or:
        lm = -std::numeric_limits<double>::infinity();
        for (std::uint64_t ch : node.children) lm = log_add(lm, mix.log_mass[ch]);
        break;
      case NodeKind::And:
      case NodeKind::Inhibit:
        lm = 0.0;
        for (std::uint64_t ch : node.children) lm += mix.log_mass[ch];
        break;
      case NodeKind::Voting: return std::nullopt;
    }
  }
  mix.log_total = mix.log_mass[spec.top_event];
  if (!std::isfinite(mix.log_total)) return std::nullopt;
  return mix;
}

// Scratch of the final stage's draws.
struct MixtureScratch {
  std::vector<std::uint64_t> stack;
  std::vector<double> log_count;  // per node
};

// Forces the Bernoulli members of one cut set drawn through the tree.
void force_tree_cut_set(const FaultTreeSpec& spec, const std::vector<Proposal>& props, const CutSetMixture& mix,
                        platform::ChaCha12Rng& rng, std::vector<std::uint8_t>& failed, MixtureScratch& scratch) {
  scratch.stack.assign(1, spec.top_event);
  while (!scratch.stack.empty()) {
    const std::uint64_t id = scratch.stack.back();
    scratch.stack.pop_back();
    const FaultTreeNode& node = spec.nodes[id];
    switch (node.kind) {
      case NodeKind::Component:
        if (!props[node.index].latent) failed[node.index] = 1;
        break;
      case NodeKind::Or: {
        double u = rng.uniform01();
        std::uint64_t pick = node.children.back();
        for (std::uint64_t ch : node.children) {
          const double share = std::exp(mix.log_mass[ch] - mix.log_mass[id]);
          if (u < share) {
            pick = ch;
            break;
          }
          u -= share;
        }
        // (rounding can leave u above the last share: the last child with any mass takes it)
        if (!(mix.log_mass[pick] > -std::numeric_limits<double>::infinity()))
          for (auto it = node.children.rbegin(); it != node.children.rend(); ++it)
            if (mix.log_mass[*it] > -std::numeric_limits<double>::infinity()) {
              pick = *it;
              break;
            }
        scratch.stack.push_back(pick);
        break;
      }
      case NodeKind::And:
      case NodeKind::Inhibit:
      case NodeKind::Voting:
        scratch.stack.insert(scratch.stack.end(), node.children.begin(), node.children.end());
        break;
    }
  }
}

// log N: the count of the mixture's cut sets that failed in the scenario.
double log_failed_cut_sets(const FaultTreeSpec& spec, const Plan& plan, const std::vector<Proposal>& props,
                           const CutSetMixture& mix, const std::vector<std::uint8_t>& failed, MixtureScratch& scratch) {
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  if (!mix.through_tree) {
    std::size_t hit = 0;
    for (const CutSet& s : mix.sets)
      hit += std::all_of(s.begin(), s.end(), [&](std::uint32_t j) { return failed[j] != 0; }) ? 1 : 0;
    return hit == 0 ? kNone : std::log(static_cast<double>(hit));
  }
  scratch.log_count.resize(spec.nodes.size());
  for (std::uint64_t id : plan.order) {
    const FaultTreeNode& node = spec.nodes[id];
    double& lc = scratch.log_count[id];
    switch (node.kind) {
      case NodeKind::Component: lc = props[node.index].latent || failed[node.index] ? 0.0 : kNone; break;
      case NodeKind::Or:
        lc = kNone;
        for (std::uint64_t ch : node.children) lc = log_add(lc, scratch.log_count[ch]);
        break;
      case NodeKind::And:
      case NodeKind::Inhibit:
      case NodeKind::Voting:
        lc = 0.0;
        for (std::uint64_t ch : node.children) lc += scratch.log_count[ch];
        break;
    }
  }
  return scratch.log_count[spec.top_event];
}

// One scenario from the mixture; returns its log weight log(f / g) (-inf for a weight of 0).
double sample_mixture_scenario(const FaultTreeSpec& spec, const Plan& plan, const std::vector<Proposal>& props,
                               const CutSetMixture& mix, platform::ChaCha12Rng& rng, std::vector<std::uint8_t>& failed,
                               std::vector<double>& latent, MixtureScratch& scratch) {
  const std::size_t nc = props.size();
  if (rng.uniform01() < mix.lambda) {
    sample_ce_is_scenario(props, rng, failed, latent);
  } else {
    const CutSet* forced = nullptr;
    if (!mix.through_tree) {
      const double u = rng.uniform01();
      const std::size_t k = static_cast<std::size_t>(
          std::upper_bound(mix.cumulative.begin(), mix.cumulative.end(), u) - mix.cumulative.begin());
      forced = &mix.sets[std::min(k, mix.sets.size() - 1)];
    }
    for (std::size_t j = 0; j < nc; ++j) {
      const Proposal& pr = props[j];
      if (!pr.latent) {
        failed[j] = rng.uniform01() < pr.p;
        latent[j] = 0.0;
      } else {
        const double z = pr.m + pr.s * platform::standard_normal(rng);
        failed[j] = rng.uniform01() < logistic(pr.mu + pr.sigma * z);
        latent[j] = z;
      }
    }
    if (forced) {
      for (std::uint32_t j : *forced) failed[j] = 1;
    } else {
      force_tree_cut_set(spec, props, mix, rng, failed, scratch);
    }
  }
  double log_rb = 0.0, log_rl = 0.0;
  if (!tuned_over_nominal(props, failed, latent, log_rb, log_rl)) return -std::numeric_limits<double>::infinity();
  const double log_n = log_failed_cut_sets(spec, plan, props, mix, failed, scratch);
  return -(log_rl + log_add(std::log(mix.lambda) + log_rb, std::log1p(-mix.lambda) + log_n - mix.log_total));
}

// One scenario from the nominal distribution (share kNominalShare) mixed with the tuned
// proposal; returns its log weight.
double sample_defensive_scenario(const std::vector<Proposal>& props, const std::vector<Proposal>& nominal,
                                 platform::ChaCha12Rng& rng, std::vector<std::uint8_t>& failed,
                                 std::vector<double>& latent) {
  sample_ce_is_scenario(rng.uniform01() < kNominalShare ? nominal : props, rng, failed, latent);
  double log_rb = 0.0, log_rl = 0.0;
  if (!tuned_over_nominal(props, failed, latent, log_rb, log_rl)) return -std::numeric_limits<double>::infinity();
  return -log_add(std::log(kNominalShare), std::log1p(-kNominalShare) + log_rb + log_rl);
}

std::uint64_t stage_seed(std::uint64_t seed, std::uint64_t stage, std::uint64_t i) {
  return (seed + stage * 1'000'000'000ULL) * 2'654'435'761ULL + i;
}

}  // namespace

namespace {

// The indices i in [0, n) with take(i), the first k of them in the order of a stable sort by
// decreasing key, in that order: a selection in linear time and a sort of the k kept, instead
// of a sort of every scenario (seconds at 10^8 scenarios). The candidates are cut back to the
// first k whenever they pass 2k + kCutEvery; the first k of all are among the first k of every
// prefix, so the cuts change nothing, and the scan can look for a cancel as it goes.
template <class Take>
Result<std::vector<std::uint64_t>> first_by_key(std::uint64_t n, std::size_t k, const double* key, Take take) {
  // Decreasing key, ties by increasing index: the stable order, as a strict total order.
  const auto before = [&](std::uint64_t a, std::uint64_t b) { return key[a] > key[b] || (key[a] == key[b] && a < b); };
  constexpr std::size_t kCutEvery = std::size_t{1} << 16;
  const auto cut = [&](std::vector<std::uint64_t>& ids) {
    if (k >= ids.size()) return;
    std::nth_element(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(k), ids.end(), before);
    ids.resize(k);
  };
  std::vector<std::uint64_t> ids;
  for (std::uint64_t i = 0; i < n; ++i) {
    if ((i & (kSamplePollEvery - 1)) == kSamplePollEvery - 1 && platform::cancel::cancelled())
      return fail(platform::cancel::cancelled_error());
    if (!take(i)) continue;
    ids.push_back(i);
    if (ids.size() >= 2 * k + kCutEvery) cut(ids);
  }
  cut(ids);
  std::sort(ids.begin(), ids.end(), before);
  return ids;
}

}  // namespace

std::string_view ce_is_proposal_name(CeIsProposal proposal) {
  switch (proposal) {
    case CeIsProposal::Nominal: return "nominal";
    case CeIsProposal::Tuned: return "tuned";
    case CeIsProposal::ListedCutSets: return "tuned_with_cut_sets";
    case CeIsProposal::TreeCutSets: return "tuned_with_tree_cut_sets";
    case CeIsProposal::TunedWithNominal: return "tuned_with_nominal";
  }
  return "";
}

Result<CeIsResult> fault_tree_mc_ce_is(const FaultTreeSpec& spec, const CeIsConfig& config) {
  if (auto ok = spec.validate(); !ok) return fail(ok.error());
  const std::size_t nc = spec.components.size();
  std::vector<Proposal> props(nc);
  for (std::size_t j = 0; j < nc; ++j) {
    const FaultTreeComponent& c = spec.components[j];
    Proposal& pr = props[j];
    switch (c.kind) {
      case ComponentKind::Bernoulli: pr.p = c.a; break;
      case ComponentKind::WeibullMission: pr.p = 1.0 - std::exp(-std::pow(c.c / c.b, c.a)); break;
      case ComponentKind::BernoulliUncertain:
        pr.latent = true;
        pr.mu = c.a;
        pr.sigma = c.b;
        break;
    }
    if (!pr.latent && !(pr.p >= 0.0 && pr.p <= 1.0))
      return fail(Error::validation("component " + std::to_string(j) + ": failure probability must be in [0, 1], got " +
                                    platform::plain_float(pr.p)));
    pr.q = pr.p;
  }
  if (std::isnan(config.q_max)) return fail(Error::validation("q_max must not be NaN"));
  // A proposal probability of 1 fails its component in every scenario: the weights of the
  // scenarios it makes are all equal, so the sample error is 0 whatever the estimate's error.
  if (!(config.q_max > 0.0 && config.q_max < 1.0)) {
    return fail(Error::validation("q_max must be in (0, 1), got " + platform::plain_float(config.q_max)));
  }
  // NaN or 0 was read as one elite scenario a level, whatever the level's size.
  if (!(config.elite_fraction > 0.0 && config.elite_fraction <= 1.0)) {
    return fail(Error::validation("elite_fraction must be in (0, 1], got " +
                                  platform::plain_float(config.elite_fraction)));
  }
  const std::uint64_t n = config.n_per_level;
  // No scenario estimates nothing (0 / 0).
  if (n == 0) return fail(Error::validation("n_per_level must be >= 1"));
  // One level keeps a record per scenario; refuse sizes the machine cannot hold.
  const double level_bytes = static_cast<double>(n) * (9.0 * static_cast<double>(nc) + 48.0);
  const double available = static_cast<double>(platform::available_memory_bytes());
  if (level_bytes > available)
    return fail(Error::validation("n_per_level " + std::to_string(n) + " needs " + platform::plain_float(level_bytes) +
                                  " bytes per level, more than the " + platform::plain_float(available) +
                                  " bytes available"));
  const auto start = std::chrono::steady_clock::now();
  const Plan plan = make_plan(spec);
  const std::uint64_t n_elite =
      std::max<std::uint64_t>(1, saturating_u64(std::ceil(static_cast<double>(n) * config.elite_fraction)));
  constexpr double kAlpha = 0.7;
  const double keep = 1.0 - kAlpha;
  const std::size_t n_nodes = spec.nodes.size();

  // A level's records, written in full by its sampling loop: left uninitialised, so their pages
  // are first touched there, where the loop looks for a cancel, and kept for the next level. The
  // weights are kept as logs: a hit of two components at 1e-200 weighs 1e-400.
  const auto log_w = std::make_unique_for_overwrite<double[]>(n);
  const auto top = std::make_unique_for_overwrite<std::uint8_t[]>(n);
  const auto score = std::make_unique_for_overwrite<double[]>(n);
  const auto flags = std::make_unique_for_overwrite<std::uint8_t[]>(n * nc);
  const auto latents = std::make_unique_for_overwrite<double[]>(n * nc);
  std::uint64_t levels = 0;
  for (std::uint64_t l = 1; l <= config.max_levels; ++l) {
    levels = l;
    std::vector<std::uint8_t> failed(nc, 0), value(n_nodes, 0);
    std::vector<double> lat(nc, 0.0), node_score(n_nodes, 0.0);
    std::uint64_t hits = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      if ((i & (kSamplePollEvery - 1)) == kSamplePollEvery - 1 && platform::cancel::cancelled())
        return fail(platform::cancel::cancelled_error());
      auto rng = platform::ChaCha12Rng::seed_from_u64(stage_seed(config.seed, l, i));
      log_w[i] = sample_ce_is_scenario(props, rng, failed, lat);
      top[i] = evaluate_nodes(spec, plan, failed, value);
      score[i] = top_score(spec, plan, failed, node_score);
      std::copy(failed.begin(), failed.end(), flags.get() + i * nc);
      std::copy(lat.begin(), lat.end(), latents.get() + i * nc);
      hits += top[i];
    }
    std::vector<std::uint64_t> elite;
    bool final_level = false;
    if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    if (hits >= n_elite) {
      KR_TRY_ASSIGN(hit, first_by_key(n, n_elite, log_w.get(), [&](std::uint64_t i) { return top[i] != 0; }));
      elite = std::move(hit);
      final_level = true;
    } else {
      KR_TRY_ASSIGN(order, first_by_key(n, std::min(n, n_elite), score.get(), [](std::uint64_t) { return true; }));
      for (std::uint64_t i : order)
        if (score[i] > 0.0) elite.push_back(i);
      if (elite.empty()) break;
    }
    if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    // The elite's weights relative to the largest of them (the updates use only their ratios).
    double top_log_w = -std::numeric_limits<double>::infinity();
    for (std::uint64_t i : elite) top_log_w = std::fmax(top_log_w, log_w[i]);
    if (!(top_log_w > -std::numeric_limits<double>::infinity())) break;
    const auto w = [&](std::uint64_t i) { return std::exp(log_w[i] - top_log_w); };
    double total = -0.0;
    for (std::uint64_t i : elite) total += w(i);
    bool converged = true;
    for (std::size_t j = 0; j < nc; ++j) {
      Proposal& pr = props[j];
      if (!pr.latent) {
        if (pr.p >= config.q_max) continue;  // nothing to tune: q stays p, weight 1
        double hit_w = 0.0;
        for (std::uint64_t i : elite)
          if (flags[i * nc + j]) hit_w += w(i);
        const double q_hat = hit_w / total;
        const auto clamp = [&](double x) { return std::fmin(std::fmax(x, pr.p), config.q_max); };
        const double q_new = clamp(kAlpha * clamp(q_hat) + keep * pr.q);
        if (std::fabs(q_new - pr.q) > 1e-6) converged = false;
        pr.q = q_new;
      } else {
        double sw = 0.0, swz = 0.0;
        for (std::uint64_t i : elite) {
          const double z = latents[i * nc + j];
          sw += w(i) * z;
          swz += w(i) * z * z;
        }
        const double mean = sw / total;
        const double var = swz / total - mean * mean;
        const double sd = std::fmax(std::sqrt(std::fmax(var, 0.0)), 0.1);
        const double m_new = kAlpha * mean + keep * pr.m;
        const double s_new = std::fmax(kAlpha * sd + keep * pr.s, 0.1);
        if (std::fabs(m_new - pr.m) > 1e-6 || std::fabs(s_new - pr.s) > 1e-6) converged = false;
        pr.m = m_new;
        pr.s = s_new;
      }
    }
    if (final_level && converged) break;
  }

  // Final stage: from the tuned proposal mixed with the cut sets (listed, or drawn through the
  // tree past kMaxCutSets), else with the nominal distribution; where no level ran, the tuned
  // proposal is the nominal one and the stage plain Monte Carlo.
  std::optional<CutSetMixture> mixture;
  CeIsProposal ran = levels > 0 ? CeIsProposal::Tuned : CeIsProposal::Nominal;
  std::vector<Proposal> nominal;
  if (levels > 0) {
    KR_TRY_ASSIGN(sets, minimal_cut_sets(spec, plan));
    if (sets) {
      mixture = cut_set_mixture(props, std::move(*sets));
      if (mixture) ran = CeIsProposal::ListedCutSets;
    } else if (drawable_through_tree(spec, plan)) {
      mixture = tree_cut_set_mixture(spec, plan, props);
      if (mixture) ran = CeIsProposal::TreeCutSets;
    } else {
      ran = CeIsProposal::TunedWithNominal;
      nominal = props;
      for (Proposal& pr : nominal) {
        pr.q = pr.p;
        pr.m = 0.0;
        pr.s = 1.0;
      }
    }
  }
  std::vector<std::uint8_t> failed(nc, 0), value(n_nodes, 0);
  std::vector<double> lat(nc, 0.0);
  MixtureScratch scratch;
  // The hits' weights summed relative to the largest so far, exp(log_w - lead) and its square.
  double lead = -std::numeric_limits<double>::infinity(), s1 = 0.0, s2 = 0.0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if ((i & (kSamplePollEvery - 1)) == kSamplePollEvery - 1 && platform::cancel::cancelled())
      return fail(platform::cancel::cancelled_error());
    auto rng = platform::ChaCha12Rng::seed_from_u64(stage_seed(config.seed, levels + 1, i));
    const double lw = mixture ? sample_mixture_scenario(spec, plan, props, *mixture, rng, failed, lat, scratch)
                      : ran == CeIsProposal::TunedWithNominal
                          ? sample_defensive_scenario(props, nominal, rng, failed, lat)
                          : sample_ce_is_scenario(props, rng, failed, lat);
    if (!evaluate_nodes(spec, plan, failed, value) || !(lw > -std::numeric_limits<double>::infinity())) continue;
    if (lw > lead) {
      const double shrink = std::exp(lead - lw);
      s1 *= shrink;
      s2 *= shrink * shrink;
      lead = lw;
    }
    const double e = std::exp(lw - lead);
    s1 += e;
    s2 += e * e;
  }
  const double nd = static_cast<double>(n);
  CeIsResult r;
  r.proposal = ran;
  const double scale = s1 > 0.0 ? std::exp(lead) : 0.0;
  r.p_failure = scale * (s1 / nd);
  r.se = scale * std::sqrt(std::fmax((s2 / nd - (s1 / nd) * (s1 / nd)) / nd, 0.0));
  // The weights' effective count of hits, (sum w)^2 / sum w^2: where a few weights carry the
  // estimate its sample error is itself unreliable, and the error is taken no smaller than that
  // of ess hits counted plainly, p / sqrt(ess).
  if (s2 > 0.0) {
    r.effective_sample_size = s1 * s1 / s2;
    if (r.effective_sample_size < kMinEffectiveHits)
      r.se = std::fmax(r.se, r.p_failure / std::sqrt(r.effective_sample_size));
  }
  r.ci_lower = std::fmax(r.p_failure - 1.96 * r.se, 0.0);
  // A probability's interval ends at 1, as the plain sampler's does (NaN stays NaN).
  const double upper = r.p_failure + 1.96 * r.se;
  r.ci_upper = upper > 1.0 ? 1.0 : upper;
  r.coefficient_of_variation = r.p_failure > 0.0 ? r.se / r.p_failure : std::numeric_limits<double>::infinity();
  r.n_levels = levels;
  r.n_total_scenarios = (levels + 1) * n;
  for (const Proposal& pr : props) r.final_proposal.push_back(pr.latent ? pr.m : pr.q);
  r.wall_time_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

double fault_tree_uniform(std::uint64_t seed, std::uint64_t scenario, std::uint64_t stream) {
  return stream_uniform(scenario_key(seed, scenario), stream);
}

Result<void> FaultTreeSpec::validate() const {
  const std::size_t n = nodes.size();
  if (n == 0) return fail(Error::validation("nodes must be non-empty"));
  if (top_event >= n)
    return fail(Error::validation("top_event " + std::to_string(top_event) + " out of range (n_nodes=" +
                                  std::to_string(n) + ")"));
  // A NaN or out-of-range setting would never (or always) fail its component, silently.
  for (std::size_t j = 0; j < components.size(); ++j) {
    const FaultTreeComponent& c = components[j];
    const std::string at = "component " + std::to_string(j);
    switch (c.kind) {
      case ComponentKind::Bernoulli:
        if (!(c.a >= 0.0 && c.a <= 1.0))
          return fail(Error::validation(at + ": failure probability must be in [0, 1], got " + platform::plain_float(c.a)));
        break;
      case ComponentKind::BernoulliUncertain:
        if (!(std::isfinite(c.a) && std::isfinite(c.b)))
          return fail(Error::validation(at + ": bernoulli_uncertain mu and sigma must be finite"));
        break;
      case ComponentKind::WeibullMission:
        if (!(std::isfinite(c.a) && c.a > 0.0 && std::isfinite(c.b) && c.b > 0.0 && std::isfinite(c.c) && c.c >= 0.0))
          return fail(Error::validation(at + ": weibull_mission k and lambda must be finite and > 0, mission_time "
                                             "finite and >= 0"));
        break;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const FaultTreeNode& node = nodes[i];
    const std::string at = "node " + std::to_string(i);
    if (node.kind == NodeKind::Component) {
      if (node.index >= components.size())
        return fail(Error::validation(at + " references component " + std::to_string(node.index) + " but only " +
                                      std::to_string(components.size()) + " components"));
      continue;
    }
    if (node.children.empty()) return fail(Error::validation(at + " is a gate with no children"));
    for (std::uint64_t child : node.children)
      if (child >= n)
        return fail(Error::validation(at + " references child " + std::to_string(child) + " but only " +
                                      std::to_string(n) + " nodes"));
    if (node.kind == NodeKind::Inhibit && node.children.size() != 2)
      return fail(Error::validation(at + " is Inhibit gate but has " + std::to_string(node.children.size()) +
                                    " children (must be exactly 2)"));
    if (node.kind == NodeKind::Voting && (node.k == 0 || node.k > node.children.size()))
      return fail(Error::validation(at + " is Voting(k=" + std::to_string(node.k) + ") but has " +
                                    std::to_string(node.children.size()) + " children (k must be 1..=n)"));
  }
  // Cycles: colour 1 while a node is on the path, 2 once finished.
  std::vector<std::uint8_t> colour(n, 0);
  for (std::size_t root = 0; root < n; ++root) {
    if (colour[root]) continue;
    std::vector<std::pair<std::size_t, std::size_t>> stack{{root, 0}};
    colour[root] = 1;
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      const FaultTreeNode& nd = nodes[node];
      if (nd.kind != NodeKind::Component && next < nd.children.size()) {
        const std::uint64_t child = nd.children[next++];
        if (colour[child] == 1)
          return fail(Error::validation("node " + std::to_string(child) + " is part of a cycle (gates must form a tree)"));
        if (colour[child] == 0) {
          colour[child] = 1;
          stack.emplace_back(child, 0);
        }
        continue;
      }
      colour[node] = 2;
      stack.pop_back();
    }
  }
  return {};
}

Result<FaultTreeMcResult> fault_tree_mc_cpu(const FaultTreeSpec& spec, std::uint64_t n_scenarios, std::uint64_t seed,
                                            std::uint64_t chunk_size) {
  if (auto ok = spec.validate(); !ok) return fail(ok.error());
  // No scenario estimates nothing (0 / 0).
  if (n_scenarios == 0) return fail(Error::validation("n_scenarios must be >= 1"));
  const auto start = std::chrono::steady_clock::now();
  const std::size_t nc = spec.components.size();
  const TreeFacts facts = tree_facts(spec);
  const std::uint64_t chunk = chunk_size == 0 ? kDefaultChunk : chunk_size;
  // Every number depends only on (seed, scenario, stream), so any split gives the same
  // counts: the tasks take equal slices of the scenario range (a few per thread, at least
  // 2^16 scenarios each), cut further at chunk boundaries.
  const std::uint64_t n_tasks = std::min<std::uint64_t>(
      n_scenarios / kPollEvery + (n_scenarios % kPollEvery != 0 ? 1 : 0), 4 * platform::current_num_threads());
  auto partial = platform::parallel_map(n_tasks, [&](std::size_t t) -> Result<Accumulator> {
    Accumulator acc{std::vector<std::uint64_t>(nc, 0), 0, 0};
    std::optional<BlockScenarios> block;
    std::optional<DeepScenarios> deep;
    if (facts.deep) {
      deep.emplace(spec, facts, seed);
    } else {
      block.emplace(spec, facts, seed);
    }
    const auto bound = [&](std::uint64_t k) {
      return static_cast<std::uint64_t>((static_cast<unsigned __int128>(n_scenarios) * k) / n_tasks);
    };
    std::uint64_t first = bound(t);
    const std::uint64_t last = bound(t + 1);
    while (first < last) {
      if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
      const std::uint64_t chunk_end = (first / chunk) * chunk + std::min(chunk, n_scenarios - (first / chunk) * chunk);
      const std::uint64_t count = std::min(last, chunk_end) - first;
      if (auto ok = deep ? run_range(*deep, nc, first, count, acc) : run_range(*block, nc, first, count, acc); !ok)
        return fail(ok.error());
      first += count;
    }
    return acc;
  });
  if (!partial) return fail(partial.error());
  Accumulator total{std::vector<std::uint64_t>(nc, 0), 0, 0};
  for (const Accumulator& a : *partial) {
    for (std::size_t j = 0; j < nc; ++j) total.counts[j] += a.counts[j];
    total.n_top_failures += a.n_top_failures;
    total.n_scenarios += a.n_scenarios;
  }
  const auto end = std::chrono::steady_clock::now();

  FaultTreeMcResult r;
  r.n_scenarios = total.n_scenarios;
  r.n_top_failures = total.n_top_failures;
  r.wall_time_s = std::chrono::duration<double>(end - start).count();
  const double n = static_cast<double>(total.n_scenarios);
  const double f = static_cast<double>(total.n_top_failures);
  r.p_failure = f / n;
  r.se = std::sqrt(r.p_failure * (1.0 - r.p_failure) / n);
  r.ci_lower = std::fmax(r.p_failure - 1.96 * r.se, 0.0);
  r.ci_upper = std::fmin(r.p_failure + 1.96 * r.se, 1.0);
  r.scenarios_per_sec = n / r.wall_time_s;
  r.component_importance.assign(nc, 0.0);
  if (total.n_top_failures > 0)
    for (std::size_t j = 0; j < nc; ++j) r.component_importance[j] = static_cast<double>(total.counts[j]) / f;
  return r;
}

}  // namespace kr::applied
