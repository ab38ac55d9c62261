// Step-size trial and search, the warm-up window schedule, dual averaging, and the metric
// estimated at the end of each slow window.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "sampling/adapt/step_size.hpp"
#include "sampling/adapt/windowed.hpp"
#include "sampling/hmc/integrator.hpp"
#include "sampling/hmc/metric.hpp"
#include "sampling/posterior/posterior.hpp"
#include "platform/chacha_rng.hpp"
#include "support/posterior_over.hpp"

namespace {

using kr::Error;
using kr::Result;
using kr::sampling::adapt::find_reasonable_step_size;
using kr::sampling::adapt::MetricKind;
using kr::sampling::adapt::search_step_size;
using kr::sampling::adapt::StepSizeTrial;
using kr::sampling::adapt::WindowedAdaptation;
using kr::sampling::hmc::HmcState;
using kr::sampling::hmc::LeapfrogIntegrator;
using kr::sampling::hmc::Metric;
using kr::sampling::posterior::Posterior;
using kr::platform::ChaCha12Rng;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A one-dimensional model on the whole line with the potential U(x) = u(x).
struct Fn1 {
  std::function<Result<double>(double)> u;
  std::function<double(double)> du;
  std::vector<double> parameter_init() const { return {0.0}; }
  std::vector<std::string> parameter_names() const { return {"x"}; }
  kr::Bounds parameter_bounds() const { return {{-kInf, kInf}}; }
  std::uint64_t dim() const { return 1; }
  Result<double> nll(std::span<const double> x) const { return u(x[0]); }
  Result<std::vector<double>> grad_nll(std::span<const double> x) const { return std::vector<double>{du(x[0])}; }
};

using PosteriorOf = kr::test::PosteriorOver<Fn1>;

Fn1 standard_normal() {
  return {[](double x) -> Result<double> { return 0.5 * x * x; }, [](double x) { return x; }};
}

HmcState state_at(const Posterior& post, double q, double p) {
  HmcState s = *LeapfrogIntegrator(Metric::unit_diagonal(1), post, 1.0).init_state({q});
  s.p = {p};
  return s;
}

TEST(StepSizeTrial, AcceptanceAndItsUnusableCases) {
  // From q = 0 one step of size 1 with p = 1 and a flat gradient lands at q = 1 with the
  // same momentum, so H0 - H1 = U(0) - U(1): potentials that jump there set the energy change.
  struct Case {
    const char* what;
    Fn1 model;
    double p;
    double eps;
    std::optional<double> want;
  };
  const Error boom = Error::computation("boom");
  std::vector<Case> cases;
  cases.push_back({"eps 0 comes back exactly", standard_normal(), 0.8, 0.0, 1.0});
  cases.push_back({"energy falls", {[](double x) -> Result<double> { return x > 0.0 ? -1.0 : 0.0; },
                                    [](double) { return 0.0; }},
                   1.0, 1.0, 1.0});
  cases.push_back({"end outside the support", {[](double x) -> Result<double> {
                                                  if (x > 0.5) return kr::fail(Error::validation("x must contain only finite values"));
                                                  return 0.0;
                                                },
                                                [](double) { return 0.0; }},
                   1.0, 1.0, 0.0});
  cases.push_back({"model error", {[boom](double x) -> Result<double> {
                                     if (x > 0.5) return kr::fail(boom);
                                     return 0.0;
                                   },
                                   [](double) { return 0.0; }},
                   1.0, 1.0, std::nullopt});
  cases.push_back({"energy fall beyond exp's range", {[](double x) -> Result<double> { return x > 0.0 ? -2000.0 : 0.0; },
                                                      [](double) { return 0.0; }},
                   1.0, 1.0, std::nullopt});
  cases.push_back({"energy rise beyond exp's range", {[](double x) -> Result<double> { return x > 0.0 ? 2000.0 : 0.0; },
                                                      [](double) { return 0.0; }},
                   1.0, 1.0, 0.0});
  for (Case& c : cases) {
    PosteriorOf s(std::move(c.model));
    const Metric metric = Metric::unit_diagonal(1);
    const HmcState start = state_at(*s.post, 0.0, c.p);
    const double h0 = kr::sampling::hmc::hamiltonian(metric, start);
    const StepSizeTrial trial(*s.post, metric, start, h0);
    const auto a = trial(c.eps);
    ASSERT_EQ(a.has_value(), c.want.has_value()) << c.what;
    if (a) {
      EXPECT_EQ(*a, *c.want) << c.what;
    }
    // The start is untouched: a second call gives the same answer.
    EXPECT_EQ(trial(c.eps), a) << c.what;
  }
  // An infinite start energy makes every trial unusable.
  PosteriorOf s(standard_normal());
  const Metric metric = Metric::dense_identity(1);
  const HmcState start = state_at(*s.post, 0.0, 1.0);
  EXPECT_FALSE(StepSizeTrial(*s.post, metric, start, kInf)(0.1));
  const auto dense = StepSizeTrial(*s.post, metric, start, kr::sampling::hmc::hamiltonian(metric, start))(0.3);
  ASSERT_TRUE(dense);
  EXPECT_GE(*dense, 0.0);
  EXPECT_LE(*dense, 1.0);
}

TEST(StepSizeSearch, HalvingAndDoublingTable) {
  using Table = std::map<double, std::optional<double>>;
  struct Case {
    const char* what;
    Table acceptance;                      // by step size; missing step sizes use `rest`
    std::optional<double> rest;
    double want;
    std::vector<double> tried_prefix;      // the first trials, in order
  };
  const std::optional<double> none;
  const Case cases[] = {
      {"halving stops before the crossing", {{1.0, 0.3}, {0.5, 0.45}, {0.25, 0.8}}, none, 0.5, {1.0, 0.5, 0.25}},
      {"doubling stops before the crossing", {{1.0, 0.9}, {2.0, 0.6}, {4.0, 0.2}}, none, 2.0, {1.0, 2.0, 4.0}},
      {"no adoption", {{1.0, 0.2}, {0.5, 0.7}}, none, 1.0, {1.0, 0.5}},
      {"exactly 0.5 at the start halves", {{1.0, 0.5}, {0.5, 0.51}}, none, 1.0, {1.0, 0.5}},
      {"exactly 0.5 inside a loop is adopted", {{1.0, 0.9}, {2.0, 0.5}, {4.0, 0.4}}, none, 2.0, {1.0, 2.0, 4.0}},
      {"unusable inside a loop", {{1.0, 0.7}, {2.0, 0.6}, {4.0, none}}, none, 2.0, {1.0, 2.0, 4.0}},
      {"fallback to 0.01", {{1.0, none}, {0.01, 0.7}, {0.02, 0.6}, {0.04, 0.1}}, none, 0.02, {1.0, 0.01, 0.02, 0.04}},
      {"all three first trials unusable", {}, none, 0.001, {1.0, 0.01, 0.001}},
      {"doubling to the range's end", {}, 0.9, 512.0, {1.0, 2.0, 4.0}},
      {"halving below the result range", {}, 0.1, 1e-8, {1.0, 0.5, 0.25}},
  };
  for (const Case& c : cases) {
    std::vector<double> tried;
    const double got = search_step_size([&](double eps) -> std::optional<double> {
      tried.push_back(eps);
      const auto it = c.acceptance.find(eps);
      return it != c.acceptance.end() ? it->second : c.rest;
    });
    EXPECT_EQ(got, c.want) << c.what;
    ASSERT_GE(tried.size(), c.tried_prefix.size()) << c.what;
    for (std::size_t i = 0; i < c.tried_prefix.size(); ++i) EXPECT_EQ(tried[i], c.tried_prefix[i]) << c.what;
    if (std::string(c.what) == "doubling to the range's end") {
      EXPECT_EQ(tried.size(), 10u);   // 1, 2, ..., 512
    }
    if (std::string(c.what) == "halving below the result range") {
      EXPECT_EQ(tried.size(), 34u);  // 1 .. 2^-33
    }
  }
}

TEST(StepSizeSearch, OnAPosterior) {
  PosteriorOf s(standard_normal());
  const Metric metric = Metric::unit_diagonal(1);
  const ChaCha12Rng start = ChaCha12Rng::seed_from_u64(5);
  // A start state that cannot be built: 0.01 and no draw.
  ChaCha12Rng rng = start;
  EXPECT_EQ(find_reasonable_step_size(*s.post, std::vector<double>{1.0, 2.0}, metric, rng), 0.01);
  ChaCha12Rng untouched = start;
  EXPECT_EQ(rng.next_u64(), untouched.next_u64());
  // A start at a point outside the support: every trial unusable.
  ChaCha12Rng rng2 = start;
  EXPECT_EQ(find_reasonable_step_size(*s.post, std::vector<double>{kNaN}, metric, rng2), 0.001);
  // A real search is reproducible and moves the generator by one momentum draw.
  ChaCha12Rng a = start;
  ChaCha12Rng b = start;
  const double ea = find_reasonable_step_size(*s.post, std::vector<double>{0.3}, metric, a);
  const double eb = find_reasonable_step_size(*s.post, std::vector<double>{0.3}, metric, b);
  EXPECT_EQ(ea, eb);
  EXPECT_GE(ea, 1e-8);
  EXPECT_LE(ea, 1000.0);
  ChaCha12Rng one = start;
  (void)metric.sample_momentum(one);
  EXPECT_EQ(a.next_u64(), one.next_u64());
}

// ---------------------------------------------------------------------------------------
// Windowed adaptation

TEST(WarmupWindows, ScheduleTable) {
  const std::map<std::uint64_t, std::vector<std::uint64_t>> table{
      {0, {0}},
      {49, {49}},
      {50, {10, 30, 10}},
      {100, {20, 60, 20}},
      {150, {30, 25, 65, 30}},
      {200, {40, 25, 95, 40}},
      {500, {75, 25, 50, 300, 50}},
      {1000, {75, 25, 50, 100, 200, 500, 50}},
      {2000, {75, 25, 50, 100, 200, 400, 1100, 50}},
      {3500, {75, 25, 50, 100, 200, 400, 800, 1800, 50}},
  };
  for (const auto& [n, lengths] : table) {
    const auto w = kr::sampling::adapt::warmup_windows(n);
    std::vector<std::uint64_t> got;
    std::uint64_t at = 0;
    for (const auto& [a, b] : w) {
      EXPECT_EQ(a, at) << n;
      got.push_back(b - a);
      at = b;
    }
    EXPECT_EQ(at, n);
    EXPECT_EQ(got, lengths) << n;
  }
}

TEST(WarmupWindows, CountsAtTheTopOfTheRange) {
  // The widths double from 25 until three of them pass the end of the slow phase: about 60
  // windows at the largest count, tiling [0, n) as at small counts.
  for (const std::uint64_t n : {std::uint64_t{1} << 62, ~std::uint64_t{0} - 1, ~std::uint64_t{0}}) {
    const auto w = kr::sampling::adapt::warmup_windows(n);
    ASSERT_LT(w.size(), 70u) << n;
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
      EXPECT_EQ(w[i].first, at) << n;
      EXPECT_LT(w[i].first, w[i].second) << n;
      if (i >= 2 && i + 2 < w.size()) EXPECT_EQ(w[i].second - w[i].first, 2 * (w[i - 1].second - w[i - 1].first));
      at = w[i].second;
    }
    EXPECT_EQ(at, n);
    EXPECT_EQ(w.front().second, 75u);
    EXPECT_EQ(w.back().second - w.back().first, 50u);
  }
}

std::vector<std::uint64_t> metric_updates(std::uint64_t n_warmup, std::size_t dim) {
  WindowedAdaptation adapt(dim, n_warmup, MetricKind::Diagonal, 0.8, 0.1);
  std::vector<std::uint64_t> out;
  std::vector<double> x(dim);
  for (std::uint64_t i = 0; i < n_warmup; ++i) {
    for (std::size_t k = 0; k < dim; ++k) x[k] = std::sin(static_cast<double>(i * (k + 1)));
    if (adapt.update(i, x, 0.7)) out.push_back(i);
  }
  EXPECT_FALSE(adapt.update(n_warmup, x, 0.7));  // after the last window: step size only
  return out;
}

TEST(WindowedAdaptation, MetricUpdatesAtSlowWindowEnds) {
  EXPECT_TRUE(metric_updates(49, 2).empty());
  EXPECT_EQ(metric_updates(50, 2), (std::vector<std::uint64_t>{39}));
  EXPECT_EQ(metric_updates(1000, 2), (std::vector<std::uint64_t>{99, 149, 249, 449, 949}));
}

TEST(WindowedAdaptation, DualAveragingWorkedValues) {
  WindowedAdaptation a(1, 100, MetricKind::Diagonal, 0.8, 1.0);
  EXPECT_EQ(a.current_step_size(), 1.0);
  EXPECT_EQ(a.final_step_size(), 1.0);
  // t = 1: h_bar = (0.8 - 0.3) / 11, log eps = ln 10 - 20 h_bar, and the average equals it.
  a.update(0, std::vector<double>{0.0}, 0.3);
  EXPECT_NEAR(a.current_step_size(), std::exp(std::log(10.0) - 20.0 * 0.5 / 11.0), 1e-12);
  EXPECT_NEAR(a.current_step_size(), 4.0289, 1e-4);
  EXPECT_EQ(a.final_step_size(), a.current_step_size());
  // t = 2: h_bar = (0.8 - 0.9) / 12 + (11 / 12) (0.5 / 11); eta = 2^-0.75.
  a.update(1, std::vector<double>{0.0}, 0.9);
  const double h2 = -0.1 / 12.0 + (11.0 / 12.0) * (0.5 / 11.0);
  const double log2 = std::log(10.0) - (std::sqrt(2.0) / 0.05) * h2;
  const double eta = std::pow(2.0, -0.75);
  EXPECT_NEAR(std::log(a.current_step_size()), log2, 1e-12);
  EXPECT_NEAR(std::log(a.final_step_size()), eta * log2 + (1.0 - eta) * (std::log(10.0) - 20.0 * 0.5 / 11.0), 1e-12);
  // A restart from 0.2 with an acceptance on target gives 10 times that step size.
  a.restart_step_size(0.2);
  EXPECT_NEAR(a.current_step_size(), 0.2, 1e-15);
  a.update(2, std::vector<double>{0.0}, 0.8);
  EXPECT_NEAR(a.current_step_size(), 2.0, 1e-14);
  EXPECT_EQ(a.final_step_size(), a.current_step_size());
}

// A warm-up of 1000 iterations on an acceptance curve whose mean is 1 - c eps^2, each statistic
// drawn around it (uniform factor in [0.5, 1.5] on the rejection, as a tree's statistic scatters),
// restarted at the slow windows' ends as the samplers do; returns the adaptation.
WindowedAdaptation adapt_on_curve(const std::function<double(double, double)>& accept, std::uint64_t seed) {
  WindowedAdaptation a(1, 1000, MetricKind::Diagonal, 0.8, 0.3);
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(seed);
  for (std::uint64_t i = 0; i < 1000; ++i) {
    const double stat = accept(a.current_step_size(), rng.uniform01());
    if (a.update(i, std::vector<double>{rng.uniform01()}, stat)) a.restart_step_size(a.current_step_size());
  }
  return a;
}

TEST(WindowedAdaptation, CalibratedStepSizeMeetsTheTargetOnASmoothCurve) {
  // Mean acceptance 1 - 0.2 eps^2: the target 0.8 is met at eps = 1 exactly, and the
  // calibrated step size, read from the terminal window, meets it (never below the averaged
  // iterate, at most 1.5 times it).
  const auto smooth = [](double eps, double u) { return std::fmax(0.0, 1.0 - 0.2 * eps * eps * (0.5 + u)); };
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    const WindowedAdaptation a = adapt_on_curve(smooth, seed);
    const double averaged = a.final_step_size();
    const double calibrated = a.calibrated_final_step_size();
    EXPECT_GE(calibrated, averaged) << seed;
    EXPECT_LE(calibrated, 1.5 * averaged) << seed;
    EXPECT_NEAR(1.0 - 0.2 * calibrated * calibrated, 0.8, 0.02) << seed;
  }
  // A curve with transitions rejected outright near the step size (a divergent region) keeps
  // the averaged step size.
  const auto steep = [&](double eps, double u) { return u < 0.05 ? 0.0 : smooth(eps, u); };
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    const WindowedAdaptation a = adapt_on_curve(steep, seed);
    EXPECT_EQ(a.calibrated_final_step_size(), a.final_step_size()) << seed;
  }
  // No terminal window (fewer than 50 iterations): the averaged step size.
  WindowedAdaptation short_run(1, 40, MetricKind::Diagonal, 0.8, 0.3);
  for (std::uint64_t i = 0; i < 40; ++i) short_run.update(i, std::vector<double>{0.0}, 0.7);
  EXPECT_EQ(short_run.calibrated_final_step_size(), short_run.final_step_size());
}

TEST(WindowedAdaptation, DiagonalEstimateIsRegularised) {
  // n_warmup 50: the slow window [10, 40) holds 30 positions.
  WindowedAdaptation a(2, 50, MetricKind::Diagonal, 0.8, 0.1);
  std::vector<double> second;
  bool updated = false;
  for (std::uint64_t i = 0; i < 40; ++i) {
    const double x1 = static_cast<double>(i % 7) - 3.0;
    if (i >= 10) second.push_back(x1);
    updated = a.update(i, std::vector<double>{2.5, x1}, 0.8);
  }
  ASSERT_TRUE(updated);
  double mean = 0.0;
  for (const double v : second) mean += v;
  mean /= 30.0;
  double ss = 0.0;
  for (const double v : second) ss += (v - mean) * (v - mean);
  const double w = 30.0 / 35.0;
  const double b = (1.0 - w) * 0.001;
  ASSERT_FALSE(a.metric.is_dense());
  EXPECT_NEAR(a.metric.inv_mass_diag[0], 1e-10 * w + b, 1e-18);  // constant coordinate
  EXPECT_NEAR(a.metric.inv_mass_diag[1], (ss / 29.0) * w + b, 1e-12);
}

TEST(WindowedAdaptation, DenseEstimateIsTheRowByRowFactorOfTheRegularisedCovariance) {
  // dim 20, n_warmup 150: [30, 55) holds 25 < 40 positions (diagonal), [55, 120) holds 65.
  const std::size_t d = 20;
  WindowedAdaptation a(d, 150, MetricKind::Dense, 0.8, 0.1);
  ASSERT_TRUE(a.has_covariance());
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(9);
  std::vector<std::vector<double>> window;
  for (std::uint64_t i = 0; i < 120; ++i) {
    std::vector<double> x(d);
    double prev = 0.0;
    for (std::size_t k = 0; k < d; ++k) {
      x[k] = 0.6 * prev + (rng.uniform01() - 0.5) * static_cast<double>(k + 1);  // correlated, scaled
      prev = x[k];
    }
    if (i >= 55) window.push_back(x);
    const bool updated = a.update(i, x, 0.8);
    if (i == 54) {
      ASSERT_TRUE(updated);
      EXPECT_FALSE(a.metric.is_dense());
    }
    if (i == 119) {
      ASSERT_TRUE(updated);
    }
  }
  ASSERT_TRUE(a.metric.is_dense());
  ASSERT_EQ(a.metric.dim, d);
  // The expected regularised covariance, computed directly.
  const double n = static_cast<double>(window.size());
  std::vector<double> mean(d, 0.0);
  for (const auto& x : window)
    for (std::size_t k = 0; k < d; ++k) mean[k] += x[k] / n;
  const double w = n / (n + 5.0);
  const double b = (1.0 - w) * 0.001;
  const auto& l = a.metric.inv_mass_chol;
  for (std::size_t r = 0; r < d; ++r) {
    for (std::size_t c = 0; c < d; ++c) {
      if (c > r) {
        EXPECT_EQ(l[r * d + c], 0.0) << r << "," << c;  // zeros above the diagonal
      }
      double cov = 0.0;
      for (const auto& x : window) cov += (x[r] - mean[r]) * (x[c] - mean[c]);
      cov = cov / (n - 1.0) * w + (r == c ? b : 0.0);
      double llt = 0.0;
      for (std::size_t k = 0; k < d; ++k) llt += l[r * d + k] * l[c * d + k];
      EXPECT_NEAR(llt, cov, 1e-9 * (1.0 + std::abs(cov))) << r << "," << c;
    }
  }
}

TEST(WindowedAdaptation, AutoKindAndFailedFactorisation) {
  EXPECT_TRUE(WindowedAdaptation(32, 100, MetricKind::Auto, 0.8, 0.1).has_covariance());
  EXPECT_FALSE(WindowedAdaptation(33, 100, MetricKind::Auto, 0.8, 0.1).has_covariance());
  EXPECT_FALSE(WindowedAdaptation(3, 100, MetricKind::Diagonal, 0.8, 0.1).has_covariance());
  // A NaN position makes the covariance NaN: the factorisation must fail (a NaN pivot is
  // not positive) and the diagonal estimate stays.
  WindowedAdaptation a(2, 50, MetricKind::Dense, 0.8, 0.1);
  bool updated = false;
  for (std::uint64_t i = 0; i < 40; ++i) {
    const double x0 = i == 20 ? kNaN : std::sin(static_cast<double>(i));
    updated = a.update(i, std::vector<double>{x0, std::cos(static_cast<double>(i))}, 0.8);
  }
  ASSERT_TRUE(updated);
  EXPECT_FALSE(a.metric.is_dense());
  EXPECT_FALSE(kr::sampling::adapt::strict_cholesky(std::vector<double>{1.0, 0.0, 0.0, kNaN}, 2));
  EXPECT_FALSE(kr::sampling::adapt::strict_cholesky(std::vector<double>{1.0, 2.0, 2.0, 1.0}, 2));
  EXPECT_EQ(*kr::sampling::adapt::strict_cholesky(std::vector<double>{4.0, 99.0, 2.0, 10.0}, 2),
            (std::vector<double>{2.0, 0.0, 1.0, 3.0}));
}


// Positions of a correlated, badly scaled walk in d coordinates.
std::vector<std::vector<double>> walk(std::size_t d, std::uint64_t n, std::uint64_t seed) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(seed);
  std::vector<std::vector<double>> out;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::vector<double> x(d);
    double prev = 0.0;
    for (std::size_t k = 0; k < d; ++k) {
      x[k] = 0.6 * prev + (rng.uniform01() - 0.5) * static_cast<double>(k + 1);
      prev = x[k];
    }
    out.push_back(std::move(x));
  }
  return out;
}

// Sample covariance (n - 1) of rows [from, to) of xs, entry (r, c).
double sample_cov(const std::vector<std::vector<double>>& xs, std::size_t from, std::size_t to, std::size_t r,
                  std::size_t c) {
  const double n = static_cast<double>(to - from);
  double mr = 0.0;
  double mc = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    mr += xs[i][r] / n;
    mc += xs[i][c] / n;
  }
  double s = 0.0;
  for (std::size_t i = from; i < to; ++i) s += (xs[i][r] - mr) * (xs[i][c] - mc);
  return s / (n - 1.0);
}

TEST(WindowedAdaptation, AnchoredEstimatesCountThePriorAsPositions) {
  // Diagonal: n_warmup 50, the window [10, 40) holds 30 positions; the prior's variances
  // count as 25 more: (30 S + 25 P) / 55, no shrinkage toward 0.001.
  const auto xs = walk(2, 40, 4);
  WindowedAdaptation diag(2, 50, MetricKind::Diagonal, 0.8, 0.1);
  diag.anchor_to(Metric::diagonal({4.0, 0.5}), 25.0);
  ASSERT_TRUE(diag.anchored());
  bool updated = false;
  for (std::uint64_t i = 0; i < 40; ++i) updated = diag.update(i, xs[i], 0.8);
  ASSERT_TRUE(updated);
  ASSERT_FALSE(diag.metric.is_dense());
  EXPECT_NEAR(diag.metric.inv_mass_diag[0], (30.0 * sample_cov(xs, 10, 40, 0, 0) + 25.0 * 4.0) / 55.0, 1e-12);
  EXPECT_NEAR(diag.metric.inv_mass_diag[1], (30.0 * sample_cov(xs, 10, 40, 1, 1) + 25.0 * 0.5) / 55.0, 1e-12);

  // Dense, dim 20, n_warmup 150: the first slow window [30, 55) holds 25 < 2 dim positions,
  // which alone would give a diagonal estimate; anchored to a dense prior it is dense at once:
  // L L^T = (25 C + 25 P) / 50, the prior P = F F^T of a banded factor F.
  const std::size_t d = 20;
  std::vector<double> f(d * d, 0.0);
  for (std::size_t r = 0; r < d; ++r) {
    f[r * d + r] = 1.0 + 0.1 * static_cast<double>(r);
    if (r > 0) f[r * d + r - 1] = 0.4;
  }
  const Metric prior = Metric::dense(d, f);
  const std::vector<double> p = *prior.inv_mass_matrix();
  const auto ys = walk(d, 55, 9);
  WindowedAdaptation dense(d, 150, MetricKind::Dense, 0.8, 0.1);
  dense.anchor_to(prior, 25.0);
  for (std::uint64_t i = 0; i < 55; ++i) updated = dense.update(i, ys[i], 0.8);
  ASSERT_TRUE(updated);
  ASSERT_TRUE(dense.metric.is_dense());
  const std::vector<double> got = *dense.metric.inv_mass_matrix();
  for (std::size_t r = 0; r < d; ++r) {
    for (std::size_t c = 0; c < d; ++c) {
      const double want = (25.0 * sample_cov(ys, 30, 55, r, c) + 25.0 * p[r * d + c]) / 50.0;
      EXPECT_NEAR(got[r * d + c], want, 1e-9 * (1.0 + std::abs(want))) << r << "," << c;
    }
  }
}

TEST(WindowedAdaptation, UnusableAnchorsLeaveTheEstimatesAlone) {
  // A weight that is not finite and > 0, or a prior of another dimension: the estimates are
  // those of an adaptation without a prior, bit for bit.
  const auto xs = walk(3, 150, 11);
  const auto run = [&](const std::function<void(WindowedAdaptation&)>& set) {
    WindowedAdaptation a(3, 150, MetricKind::Dense, 0.8, 0.1);
    set(a);
    std::vector<std::vector<double>> metrics;
    for (std::uint64_t i = 0; i < 150; ++i) {
      if (a.update(i, xs[i], 0.7)) metrics.push_back(*a.metric.inv_mass_matrix());
    }
    EXPECT_FALSE(a.anchored());
    return metrics;
  };
  const auto plain = run([](WindowedAdaptation&) {});
  ASSERT_EQ(plain.size(), 2u);
  const Metric good = Metric::diagonal({1.0, 2.0, 3.0});
  for (const double w : {0.0, -1.0, kNaN, std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(run([&](WindowedAdaptation& a) { a.anchor_to(good, w); }), plain) << w;
  }
  EXPECT_EQ(run([](WindowedAdaptation& a) { a.anchor_to(Metric::diagonal({1.0, 2.0}), 25.0); }), plain);
}

}  // namespace
