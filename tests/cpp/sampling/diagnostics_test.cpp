// Convergence diagnostics: rank normalisation, split R-hat and ESS on worked values, the
// run diagnostics (rank R-hat, bulk and tail ESS, rates, E-BFMI), the result records and the
// quality gates. ArviZ comparisons on random draws live in tests/python/sampling/test_diagnostics.py.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/internal_fault.hpp"
#include "platform/cancel.hpp"
#include "sampling/chain/chain.hpp"
#include "sampling/diagnostics/convergence.hpp"
#include "sampling/diagnostics/diagnostics.hpp"

namespace {

using kr::sampling::chain::Chain;
using kr::sampling::chain::SamplerResult;
using kr::sampling::diagnostics::compute_diagnostics;
using kr::sampling::diagnostics::DiagnosticsResult;
using kr::sampling::diagnostics::ess_bulk;
using kr::sampling::diagnostics::QualityGates;
using kr::sampling::diagnostics::quality_summary;
using kr::sampling::diagnostics::r_hat;
using kr::sampling::diagnostics::rank_normalize;
using Chains = std::vector<std::vector<double>>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

void expect_near_chains(const Chains& got, const Chains& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t c = 0; c < got.size(); ++c) {
    ASSERT_EQ(got[c].size(), want[c].size()) << c;
    for (std::size_t i = 0; i < got[c].size(); ++i) EXPECT_NEAR(got[c][i], want[c][i], tol) << c << "," << i;
  }
}

TEST(RankNormalize, BlomScoresOfPooledAverageRanks) {
  // Phi^-1((r - 3/8) / (S + 1/4)) with r 4, 1, 2.5, 2.5 (scipy's norm.ppf as oracle).
  expect_near_chains(rank_normalize({{3, 1, 2, 2}}), {{1.0491314, -1.0491314, 0.0, 0.0}}, 1e-7);
  EXPECT_EQ(rank_normalize({{5.0}}), (Chains{{0.0}}));
  EXPECT_TRUE(rank_normalize({}).empty());
  EXPECT_EQ(rank_normalize({{}, {}}), (Chains{{}, {}}));
  EXPECT_EQ(rank_normalize({{2, 2}, {2}}), (Chains{{0, 0}, {0}}));
  const auto signed_zeros = rank_normalize({{-0.0, 0.0}});
  EXPECT_EQ(signed_zeros[0][0], signed_zeros[0][1]);
  // NaN stays NaN and takes no rank.
  const auto with_nan = rank_normalize({{kNaN, 1.0, kNaN}});
  EXPECT_TRUE(std::isnan(with_nan[0][0]) && std::isnan(with_nan[0][2]));
  EXPECT_FALSE(std::isnan(with_nan[0][1]));
}

// Hundreds of pooled draws with many ties, both zeros, subnormals and values near the ends
// of the range: the scores rise strictly with the value and are equal exactly for equal
// values (what ranks by value mean), whatever order the draws come in.
TEST(RankNormalize, ScoresFollowTheValuesOfManyTiedDraws) {
  const std::vector<double> table{-1e300, -2.5, -1.0, -4e-310, -0.0, 0.0, 4e-310, 0.5, 1.0, 1.0, 2.5, 1e300};
  Chains draws(3);
  for (std::size_t i = 0; i < 600; ++i) draws[i % 3].push_back(table[(i * 37 + i / 7) % table.size()]);
  draws[1].push_back(0.75);  // one untied value among the ties
  const Chains z = rank_normalize(draws);
  std::vector<std::pair<double, double>> pairs;
  for (std::size_t c = 0; c < draws.size(); ++c) {
    for (std::size_t i = 0; i < draws[c].size(); ++i) pairs.emplace_back(draws[c][i], z[c][i]);
  }
  for (const auto& [x, zx] : pairs) {
    for (const auto& [y, zy] : pairs) {
      if (x < y) {
        ASSERT_LT(zx, zy) << x << " " << y;
      } else if (x == y) {
        ASSERT_EQ(zx, zy) << x;
      }
    }
  }
}

TEST(SplitRhat, WorkedValues) {
  // Halves 1 2 | 2 3 | 3 4 | 4 5: B = 2 var(1.5, 2.5, 3.5, 4.5) = 10/3, W = 1/2.
  EXPECT_NEAR(r_hat(Chains{{1, 2, 3, 4}, {2, 3, 4, 5}}), std::sqrt(23.0 / 6.0), 1e-15);
  // An odd length drops the middle draw (ArviZ's split).
  EXPECT_EQ(r_hat(Chains{{1, 2, 9, 3, 4}, {2, 3, -7, 4, 5}}), r_hat(Chains{{1, 2, 3, 4}, {2, 3, 4, 5}}));
  EXPECT_TRUE(std::isnan(r_hat(Chains{})));
  EXPECT_TRUE(std::isnan(r_hat(Chains{{1, 2, 3, 4}})));  // one chain
  EXPECT_TRUE(std::isnan(r_hat(Chains{{1, 2, 3, 4}, {1, 2, 3}})));
  EXPECT_TRUE(std::isnan(r_hat(Chains{{2, 2, 2, 2}, {2, 2, 2, 2}})));
  EXPECT_TRUE(std::isnan(r_hat(Chains{{1, kNaN, 3, 4}, {1, 2, 3, 4}})));
}

TEST(Ess, WorkedValuesOfArviz) {
  // ArviZ 0.23: _ess_mean of 1..8 is 7.224719895935548; of the alternating pair of chains
  // 48.16479930623699 (negative lag-1 autocorrelation: more than the 32 draws); constant
  // draws give the number of draws.
  EXPECT_NEAR(ess_bulk(Chains{{1, 2, 3, 4, 5, 6, 7, 8}}), 7.224719895935548, 1e-12);
  Chains alternating{{}, {}};
  for (int i = 0; i < 16; ++i) {
    alternating[0].push_back(i % 2 == 0 ? 1.0 : -1.0);
    alternating[1].push_back(i % 2 == 0 ? -1.0 : 1.0);
  }
  EXPECT_NEAR(ess_bulk(alternating), 48.16479930623699, 1e-9);
  EXPECT_EQ(ess_bulk(Chains{{3, 3, 3, 3, 3, 3, 3, 3}}), 8.0);
  EXPECT_TRUE(std::isnan(ess_bulk(Chains{{1, 2, 3}})));
  EXPECT_TRUE(std::isnan(ess_bulk(Chains{})));
  EXPECT_TRUE(std::isnan(ess_bulk(Chains{{1, 2, 3, 4, 5, 6, 7, kNaN}})));
}

TEST(Diagnostics, StatisticsStopAtACancel) {
  // A cancelled call drops its statistics: each pass over the draws stops and gives NaN rather
  // than running to its end (on a large run one parameter's statistics take a tenth of a second
  // of CPU, on every worker of the pool). Cleared, the same draws give finite values again.
  Chains chains(4);
  for (std::size_t c = 0; c < chains.size(); ++c) {
    for (int i = 0; i < 5000; ++i) chains[c].push_back(std::sin(0.37 * i + 1.3 * static_cast<double>(c)) + 1e-3 * i);
  }
  namespace cancel = kr::platform::cancel;
  namespace diag = kr::sampling::diagnostics;
  auto all_nan = [](const Chains& rows) {
    for (const auto& r : rows) {
      for (const double x : r) {
        if (!std::isnan(x)) return false;
      }
    }
    return true;
  };
  cancel::request();
  const double bulk = ess_bulk(chains);
  const double tail = diag::ess_tail(chains);
  const double rank = diag::r_hat_rank(chains);
  const diag::ParameterStatistics stats = diag::parameter_statistics(chains);
  const bool scores_nan = all_nan(rank_normalize(chains));
  cancel::clear();
  EXPECT_TRUE(std::isnan(bulk));
  EXPECT_TRUE(std::isnan(tail));
  EXPECT_TRUE(std::isnan(rank));
  EXPECT_TRUE(std::isnan(stats.r_hat) && std::isnan(stats.ess_bulk) && std::isnan(stats.ess_tail));
  EXPECT_TRUE(scores_nan);
  const diag::ParameterStatistics again = diag::parameter_statistics(chains);
  EXPECT_TRUE(std::isfinite(again.r_hat) && std::isfinite(again.ess_bulk) && std::isfinite(again.ess_tail));
  EXPECT_TRUE(std::isfinite(ess_bulk(chains)));
}

Chain chain_with(std::vector<std::vector<double>> draws, std::vector<double> energy, std::vector<bool> diverging,
                 std::vector<std::uint64_t> depth, std::uint64_t max_depth) {
  Chain c;
  c.draws_constrained = std::move(draws);
  c.energy = std::move(energy);
  c.diverging = std::move(diverging);
  c.tree_depth = std::move(depth);
  c.max_treedepth = max_depth;
  return c;
}

TEST(SamplerResultRecords, ParamDrawsShapesAndFault) {
  SamplerResult r;
  EXPECT_TRUE(r.param_draws(3).empty());
  r.param_names = {"a", "b"};
  r.chains.push_back(chain_with({{1, 10}, {2, 20}, {3, 30}}, {}, {}, {}, 10));
  r.chains.push_back(chain_with({}, {}, {}, {}, 10));
  r.chains.push_back(chain_with({{4, 40}, {5, 50}, {6, 60}, {7, 70}, {8, 80}}, {}, {}, {}, 10));
  EXPECT_EQ(r.param_draws(1), (Chains{{10, 20, 30}, {}, {40, 50, 60, 70, 80}}));
  EXPECT_THROW((void)r.param_draws(2), kr::core::InternalFault);
}

TEST(Diagnostics, RatesEbfmiAndTheRunStatistics) {
  SamplerResult r;
  r.param_names = {"x"};
  r.chains.push_back(chain_with({{4}, {1}, {3}, {2}}, {0, 1, 0, 1}, {false, true, false, false}, {3, 10, 9, 11}, 10));
  r.chains.push_back(chain_with({{5}, {0}, {7}, {2}}, {}, {}, {}, 10));
  const DiagnosticsResult d = compute_diagnostics(r);
  const Chains x{{4, 1, 3, 2}, {5, 0, 7, 2}};
  EXPECT_EQ(d.r_hat[0], kr::sampling::diagnostics::r_hat_rank(x));
  EXPECT_EQ(d.ess_bulk[0], kr::sampling::diagnostics::ess_bulk_rank(x));
  EXPECT_EQ(d.ess_tail[0], kr::sampling::diagnostics::ess_tail(x));
  // Rates over the recorded statistics (the second chain has none).
  EXPECT_EQ(d.divergence_rate, 0.25);
  EXPECT_EQ(d.max_treedepth_rate, 0.5);  // depths 10 and 11 reach the limit 10
  ASSERT_EQ(d.ebfmi.size(), 2u);
  EXPECT_NEAR(d.ebfmi[0], 3.0, 1e-15);

  // E-BFMI: 0, 1, 2, 3 gives 0.6; three energies or four equal ones NaN.
  EXPECT_NEAR(kr::sampling::diagnostics::ebfmi({0, 1, 2, 3}), 0.6, 1e-15);
  EXPECT_TRUE(std::isnan(kr::sampling::diagnostics::ebfmi({0, 1, 2})));
  EXPECT_TRUE(std::isnan(kr::sampling::diagnostics::ebfmi({2, 2, 2, 2})));
}

TEST(Diagnostics, EmptyAndShortResults) {
  SamplerResult none;
  none.param_names = {"a", "b"};
  const DiagnosticsResult d = compute_diagnostics(none);
  ASSERT_EQ(d.r_hat.size(), 2u);
  EXPECT_TRUE(std::isnan(d.r_hat[0]) && std::isnan(d.r_hat[1]));
  EXPECT_TRUE(std::isnan(d.ess_tail[0]) && std::isnan(d.ess_tail[1]));
  EXPECT_TRUE(std::isnan(d.ess_bulk[0]) && std::isnan(d.ess_bulk[1]));
  EXPECT_EQ(d.divergence_rate, 0.0);
  EXPECT_EQ(d.max_treedepth_rate, 0.0);
  EXPECT_TRUE(d.ebfmi.empty());

  // One of four chains holds 3 draws: every statistic NaN (ArviZ needs 4 draws a chain).
  SamplerResult shortish;
  shortish.param_names = {"x"};
  for (int c = 0; c < 4; ++c) {
    std::vector<std::vector<double>> draws;
    for (int i = 0; i < (c == 2 ? 3 : 12); ++i) draws.push_back({std::sin(c * 10.0 + i)});
    shortish.chains.push_back(chain_with(draws, {}, {}, {}, kMaxU64));
  }
  const DiagnosticsResult ds = compute_diagnostics(shortish);
  EXPECT_TRUE(std::isnan(ds.r_hat[0]));
  EXPECT_TRUE(std::isnan(ds.ess_bulk[0]));
  EXPECT_TRUE(std::isnan(ds.ess_tail[0]));

  // A NaN draw makes every statistic of its parameter NaN, as in ArviZ.
  SamplerResult with_nan;
  with_nan.param_names = {"x"};
  for (int c = 0; c < 2; ++c) {
    std::vector<std::vector<double>> draws;
    for (int i = 0; i < 40; ++i) draws.push_back({i == 5 + c ? kNaN : std::cos(c * 3.0 + i)});
    with_nan.chains.push_back(chain_with(draws, {}, {}, {}, kMaxU64));
  }
  const DiagnosticsResult dnan = compute_diagnostics(with_nan);
  EXPECT_TRUE(std::isnan(dnan.r_hat[0]));
  EXPECT_TRUE(std::isnan(dnan.ess_bulk[0]) && std::isnan(dnan.ess_tail[0]));

  // No parameter names: rates and E-BFMI are still formed; a sampler without trees never
  // reaches its limit.
  SamplerResult no_names;
  no_names.chains.push_back(chain_with({}, {0, 1, 2, 3}, {true, true, true, true}, {0, 0, 0, 0}, kMaxU64));
  const DiagnosticsResult dn = compute_diagnostics(no_names);
  EXPECT_TRUE(dn.r_hat.empty());
  EXPECT_EQ(dn.divergence_rate, 1.0);
  EXPECT_EQ(dn.max_treedepth_rate, 0.0);
  EXPECT_NEAR(dn.ebfmi[0], 0.6, 1e-15);
}

// The rank-sum p-value of the mostly rejected transitions: two chains of 100 draws, one
// parameter rising through both (values 0..199), one constant. Transitions 0, 1, 3 and 5 of
// the first chain are accepted below 1/10; 0 and 1 are one run, so the draws 0, 3 and 5
// count: mid-ranks 0.5, 3.5, 5.5 of 200, z = (mean - 1/2) sqrt(36) = -2.905, two-sided
// p 0.0036725 (scipy.stats.norm.sf), times the two parameters; the constant one has z = 0.
TEST(Diagnostics, GatheredRejections) {
  auto run = [](std::vector<std::size_t> low) {
    SamplerResult r;
    r.param_names = {"a", "b"};
    for (int c = 0; c < 2; ++c) {
      std::vector<std::vector<double>> draws;
      for (int k = 0; k < 100; ++k) draws.push_back({static_cast<double>(100 * c + k), 5.0});
      Chain chain = chain_with(draws, std::vector<double>(100, 0.0), std::vector<bool>(100, false),
                               std::vector<std::uint64_t>(100, 0), kMaxU64);
      chain.accept_prob.assign(100, 0.99);
      if (c == 0) {
        for (const std::size_t k : low) chain.accept_prob[k] = k == 5 ? kNaN : 0.05;
      }
      chain.energy_error_target = 1.0;
      chain.energy_error_variance = 1.0;
      r.chains.push_back(std::move(chain));
    }
    return compute_diagnostics(r).low_accept_concentration;
  };
  EXPECT_NEAR(run({0, 1, 3, 5}), 0.007345062004366347, 1e-12);
  EXPECT_EQ(run({0, 1}), 1.0);  // one run of rejections says nothing
  EXPECT_EQ(run({}), 1.0);
  // A chain without an energy-error target (NUTS) has no such statistic.
  SamplerResult nuts;
  nuts.param_names = {"a"};
  nuts.chains.push_back(chain_with({{1}, {2}, {3}, {4}}, {0, 1, 0, 1}, {false, false, false, false}, {1, 1, 1, 1}, 10));
  EXPECT_TRUE(std::isnan(compute_diagnostics(nuts).low_accept_concentration));
}

// Chains that agree on every parameter and not on their log density: the unconstrained R-hat
// of a sampler tuned to its energy errors reads the potential too (ArviZ's rank R-hat of the
// two energy series, 0..99 and 100..199).
TEST(Diagnostics, UnconstrainedRhatReadsThePotential) {
  SamplerResult r;
  r.param_names = {"a"};
  for (int c = 0; c < 2; ++c) {
    std::vector<double> energy;
    std::vector<std::vector<double>> draws;
    for (int k = 0; k < 100; ++k) {
      energy.push_back(100.0 * c + k);
      draws.push_back({std::sin(k + 0.5 * c)});
    }
    Chain chain = chain_with(draws, energy, std::vector<bool>(100, false), std::vector<std::uint64_t>(100, 0), kMaxU64);
    chain.draws_unconstrained = chain.draws_constrained;
    chain.accept_prob.assign(100, 1.0);
    chain.energy_error_target = 1.0;
    r.chains.push_back(std::move(chain));
  }
  EXPECT_NEAR(compute_diagnostics(r).max_r_hat_unconstrained, 3.0706692994423306, 1e-9);
}

TEST(QualityGates, Table) {
  struct Case {
    const char* what;
    DiagnosticsResult d;
    std::uint64_t chains;
    std::uint64_t draws;
    QualityGates gates;
    std::string status;
    std::vector<std::string> warnings;
    std::vector<std::string> failures;
  };
  const DiagnosticsResult clean{{1.01, 1.0}, {800, 900}, {850, 800}, 0.0, 0.0, {0.8, 0.9, 1.0, 0.85}};
  auto with = [&](auto&& edit) {
    DiagnosticsResult d = clean;
    edit(d);
    return d;
  };
  const QualityGates standard = QualityGates::standard();
  const QualityGates mams = QualityGates::mams();
  std::vector<Case> cases{
      {"clean", clean, 4, 1000, standard, "ok", {}, {}},
      {"no r_hat", with([](auto& d) { d.r_hat = {}; }), 4, 1000, standard, "fail", {}, {"r_hat_missing", "r_hat_not_finite"}},
      {"r_hat all NaN", with([](auto& d) { d.r_hat = {kNaN, kNaN}; }), 4, 1000, standard, "fail", {},
       {"r_hat_missing", "r_hat_not_finite"}},
      {"no ess_bulk", with([](auto& d) { d.ess_bulk = {}; }), 4, 1000, standard, "fail", {},
       {"ess_bulk_missing", "ess_bulk_not_finite"}},
      {"no ebfmi", with([](auto& d) { d.ebfmi = {kNaN}; }), 4, 1000, standard, "fail", {"ebfmi_not_finite"},
       {"ebfmi_missing"}},
      {"NaN beside finite r_hat", with([](auto& d) { d.r_hat = {1.01, kNaN, 1.03}; }), 4, 1000, standard, "ok", {}, {}},
      {"NaN divergence rate", with([](auto& d) { d.divergence_rate = kNaN; }), 4, 1000, standard, "fail", {},
       {"divergence_rate_not_finite"}},
      {"infinite divergence rate", with([](auto& d) { d.divergence_rate = kInf; }), 4, 1000, standard, "fail", {},
       {"divergence_rate_not_finite", "divergence_rate_high"}},
      {"divergence exactly 0.2 warns", with([](auto& d) { d.divergence_rate = 0.2; }), 4, 1000, standard, "warn",
       {"divergence_rate_high"}, {}},
      {"divergence exactly 0.05 passes", with([](auto& d) { d.divergence_rate = 0.05; }), 4, 1000, standard, "ok", {}, {}},
      {"treedepth fails", with([](auto& d) { d.max_treedepth_rate = 0.21; }), 4, 1000, standard, "fail", {},
       {"max_treedepth_rate_high"}},
      {"r_hat exactly 1.5 warns", with([](auto& d) { d.r_hat = {1.5}; }), 4, 1000, standard, "warn", {"r_hat_high"}, {}},
      {"r_hat exactly 1.2 passes", with([](auto& d) { d.r_hat = {1.2}; }), 4, 1000, standard, "ok", {}, {}},
      {"ess exactly 40 warns", with([](auto& d) { d.ess_bulk = {40}; }), 4, 1000, standard, "warn", {"ess_bulk_low"}, {}},
      {"ess exactly 200 passes", with([](auto& d) { d.ess_tail = {200}; }), 4, 1000, standard, "ok", {}, {}},
      {"ess tail fails", with([](auto& d) { d.ess_tail = {39}; }), 4, 1000, standard, "fail", {}, {"ess_tail_low"}},
      {"ebfmi exactly 0.2 warns", with([](auto& d) { d.ebfmi = {0.2}; }), 4, 1000, standard, "warn", {"ebfmi_low"}, {}},
      {"ebfmi exactly 0.3 passes", with([](auto& d) { d.ebfmi = {0.3}; }), 4, 1000, standard, "ok", {}, {}},
      {"ebfmi 0.1 fails", with([](auto& d) { d.ebfmi = {0.1}; }), 4, 1000, standard, "fail", {}, {"ebfmi_low"}},
      {"mams ebfmi 0.02 warns", with([](auto& d) { d.ebfmi = {0.02}; }), 4, 1000, mams, "warn", {"ebfmi_low"}, {}},
      {"mams ebfmi 0 only warns", with([](auto& d) { d.ebfmi = {0.0}; }), 4, 1000, mams, "warn", {"ebfmi_low"}, {}},
      // 100 draws per chain of bulk and tail ESS, R-hat 1.01 (Vehtari et al. 2021); rejections
      // gathered at the 0.1 % level. The standard gates read none of these.
      {"mams ess 399 of 4 chains warns", with([](auto& d) { d.ess_bulk = {399}; }), 4, 1000, mams, "warn",
       {"ess_bulk_low"}, {}},
      {"mams ess 400 of 4 chains passes", with([](auto& d) { d.ess_tail = {400}; }), 4, 1000, mams, "ok", {}, {}},
      {"mams ess per chain above the fraction", with([](auto& d) { d.ess_tail = {790}; }), 8, 100, mams, "warn",
       {"ess_tail_low"}, {}},
      {"mams fraction above the ess per chain", with([](auto& d) { d.ess_tail = {450}; }), 2, 5000, mams, "warn",
       {"ess_tail_low"}, {}},
      {"mams ess 39 still fails", with([](auto& d) { d.ess_tail = {39}; }), 4, 1000, mams, "fail", {}, {"ess_tail_low"}},
      {"standard ess 300 passes", with([](auto& d) { d.ess_bulk = {300}; }), 4, 1000, standard, "ok", {}, {}},
      {"mams unconstrained r_hat 1.011 warns", with([](auto& d) { d.max_r_hat_unconstrained = 1.011; }), 4, 1000, mams,
       "warn", {"r_hat_unconstrained_high"}, {}},
      {"mams unconstrained r_hat 1.01 passes", with([](auto& d) { d.max_r_hat_unconstrained = 1.01; }), 4, 1000, mams,
       "ok", {}, {}},
      {"mams unconstrained r_hat 1.6 fails", with([](auto& d) { d.max_r_hat_unconstrained = 1.6; }), 4, 1000, mams,
       "fail", {}, {"r_hat_unconstrained_high"}},
      {"mams gathered rejections warn", with([](auto& d) { d.low_accept_concentration = 9e-4; }), 4, 1000, mams, "warn",
       {"low_accept_concentrated"}, {}},
      {"mams rejections at 0.001 pass", with([](auto& d) { d.low_accept_concentration = 1e-3; }), 4, 1000, mams, "ok",
       {}, {}},
      {"standard reads no rejections", with([](auto& d) {
         d.low_accept_concentration = 0.0;
         d.max_r_hat_unconstrained = 2.0;
       }),
       4, 1000, standard, "ok", {}, {}},
      {"one chain is a short run", with([](auto& d) { d.r_hat = {3.0}; d.ebfmi = {0.01}; }), 1, 1000, standard, "warn",
       {"gates_disabled_short_run"}, {}},
      {"49 draws is a short run", with([](auto& d) { d.divergence_rate = 0.3; }), 4, 49, standard, "fail",
       {"gates_disabled_short_run"}, {"divergence_rate_high"}},
      {"two chains of 50 are enabled", with([](auto& d) { d.ess_bulk = {0.5}; }), 2, 50, standard, "fail", {},
       {"ess_bulk_low"}},
      {"mixed", with([](auto& d) {
         d.divergence_rate = 0.3;
         d.r_hat = {1.3};
         d.ess_bulk = {120};
       }),
       4, 1000, standard, "fail", {"r_hat_high", "ess_bulk_low"}, {"divergence_rate_high"}},
  };
  QualityGates zero = standard;
  zero.min_chains = 0;
  zero.min_draws_per_chain = 0;
  cases.push_back({"enabled with no draws: ESS checks skipped", with([](auto& d) {
                     d.ess_bulk = {0.0};
                     d.r_hat = {1.6};
                   }),
                   0, 0, zero, "fail", {}, {"r_hat_high"}});
  for (const Case& c : cases) {
    const auto s = quality_summary(c.d, c.chains, c.draws, c.gates);
    EXPECT_EQ(kr::sampling::diagnostics::status_text(s.status), c.status) << c.what;
    EXPECT_EQ(s.warnings, c.warnings) << c.what;
    EXPECT_EQ(s.failures, c.failures) << c.what;
  }
  const auto clean_summary = quality_summary(clean, 4, 1000, standard);
  EXPECT_TRUE(clean_summary.enabled);
  EXPECT_EQ(clean_summary.total_draws, 4000u);
  EXPECT_EQ(clean_summary.max_r_hat, 1.01);
  EXPECT_EQ(clean_summary.min_ess_bulk, 800.0);
  EXPECT_EQ(clean_summary.min_ess_tail, 800.0);
  EXPECT_EQ(clean_summary.min_ebfmi, 0.8);
  const auto missing = quality_summary(with([](auto& d) { d.r_hat = {}; }), 4, 1000, standard);
  EXPECT_EQ(missing.max_r_hat, -kInf);
  EXPECT_EQ(quality_summary(clean, kMaxU64, 3, standard).total_draws, kMaxU64);
}

}  // namespace
