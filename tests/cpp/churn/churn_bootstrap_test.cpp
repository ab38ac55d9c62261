// Bootstrap hazard-ratio intervals: the percentile and BCa intervals are those of the
// bootstrap-interval functions applied to the run's own replicates, the jackknife choice
// follows its rules, and the fallbacks name their reasons.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "applied/bootstrap_ci.hpp"
#include "churn/bootstrap_hr.hpp"
#include "churn/dataset.hpp"

namespace {

namespace kc = kr::churn;

// Each inner vector of x is one customer's row, and its column order must match the names given to
// the bootstrap.
struct Data {
  std::vector<double> times;
  std::vector<bool> events;
  std::vector<std::vector<double>> x;
};

// The fixed seed makes the data repeatable for a given n. Each row holds covariate column 2
// followed by the treatment flag as a double, which the tests label "usage" and "treated".
Data generated(std::uint64_t n) {
  kc::ChurnDataConfig cfg;
  cfg.n_customers = n;
  cfg.seed = 11;
  auto ds = kc::generate_churn_dataset(cfg);
  Data d;
  d.times = ds->times;
  d.events = ds->events;
  for (std::size_t i = 0; i < d.times.size(); ++i) d.x.push_back({ds->covariates[i][2], static_cast<double>(ds->treated[i])});
  return d;
}

TEST(ChurnBootstrap, IntervalsAreThoseOfTheReplicates) {
  const Data d = generated(300);
  const std::vector<std::string> names = {"usage", "treated"};
  for (const auto method : {kc::HrCiMethod::Percentile, kc::HrCiMethod::Bca}) {
    // The numbers are 60 replicates, seed 5, confidence level 0.9 and up to 40 jackknife refits.
    auto r = kc::bootstrap_hazard_ratios_with_method(d.times, d.events, d.x, names, 60, 5, 0.9, method, 40);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->n_converged, 60U);
    ASSERT_EQ(r->replicates.size(), 60U);
    for (std::size_t k = 0; k < 2; ++k) {
      std::vector<double> hr;
      // Replicates are stored as one vector of ratios per resample, so coefficient k has to be
      // gathered across them.
      for (const auto& rep : r->replicates) hr.push_back(rep[k]);
      if (method == kc::HrCiMethod::Percentile) {
        auto pct = kr::applied::percentile_interval(hr, 0.9);
        // The same function on the same values must agree to the last bit, hence exact equality.
        EXPECT_EQ(r->hr_ci_lower[k], pct->first);
        EXPECT_EQ(r->hr_ci_upper[k], pct->second);
        // The percentile method needs no jackknife, so the 40 asked for in the call are not
        // attempted.
        EXPECT_EQ(r->n_jackknife_attempted, 0U);
      } else {
        EXPECT_EQ(r->n_jackknife_requested, 40U);
        EXPECT_EQ(r->ci_method_effective[k], kc::HrCiMethod::Bca);
        EXPECT_EQ(r->ci_diagnostics[k].n_jackknife, 40U);
        // The jackknife values again, from refits without each chosen row.
        std::vector<double> logs;
        // The BCa interval is built on log hazard ratios, so the replicates and the point estimate
        // are both logged before the comparison.
        for (const double v : hr) logs.push_back(std::log(v));
        EXPECT_TRUE(r->ci_diagnostics[k].z0.has_value());
        auto z0 = kr::applied::estimate_bias_correction_z0(logs, std::log(r->hr_point[k]));
        EXPECT_EQ(*r->ci_diagnostics[k].z0, *z0);
        // The adjusted levels are read from the run's own diagnostics, so this checks how they are
        // turned into bounds, not how the levels were derived.
        const double lo = kr::applied::quantile_linear(logs, *r->ci_diagnostics[k].alpha_low_adj);
        const double hi = kr::applied::quantile_linear(logs, *r->ci_diagnostics[k].alpha_high_adj);
        // Ordering the two quantiles first keeps lower <= upper even if the adjusted levels cross;
        // exp then returns to the ratio scale.
        EXPECT_DOUBLE_EQ(r->hr_ci_lower[k], std::exp(std::fmin(lo, hi)));
        EXPECT_DOUBLE_EQ(r->hr_ci_upper[k], std::exp(std::fmax(lo, hi)));
      }
    }
  }
}

TEST(ChurnBootstrap, JackknifeChoiceAndFallbacks) {
  // Asking for 9 of 5 rows returns every row once, in order, instead of failing.
  EXPECT_EQ(kc::select_jackknife_indices(5, 9, 1), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(kc::select_jackknife_indices(0, 3, 1).empty());
  const auto pick = kc::select_jackknife_indices(1000, 30, 77);
  ASSERT_EQ(pick.size(), 30U);
  // Strictly rising indices also prove that no row is chosen twice.
  for (std::size_t i = 1; i < pick.size(); ++i) EXPECT_LT(pick[i - 1], pick[i]);
  EXPECT_EQ(pick, kc::select_jackknife_indices(1000, 30, 77));
  EXPECT_NE(pick, kc::select_jackknife_indices(1000, 30, 78));

  // Two jackknife refits only: every coefficient falls back to the percentile interval.
  const Data d = generated(200);
  const std::vector<std::string> names = {"usage", "treated"};
  auto r = kc::bootstrap_hazard_ratios_with_method(d.times, d.events, d.x, names, 30, 3, 0.95, kc::HrCiMethod::Bca, 2);
  ASSERT_TRUE(r.has_value());
  for (const auto& dg : r->ci_diagnostics) {
    EXPECT_EQ(dg.effective_method, kc::HrCiMethod::Percentile);
    EXPECT_EQ(dg.fallback_reason, "insufficient jackknife convergence for BCa (need >=3, got 2)");
    // A fallback leaves the BCa quantities unset, so callers must test z0 before reading it.
    EXPECT_FALSE(dg.z0.has_value());
  }
  // Checks before any fit, in order.
  auto bad = kc::bootstrap_hazard_ratios_with_method(d.times, d.events, d.x, names, 1, 3, 1.0, kc::HrCiMethod::Bca, 2);
  // The level 1.0 and the count 1 are both invalid, and the level is reported first; the next call
  // repairs it so that the count error appears.
  EXPECT_EQ(bad.error().display(), "Validation error: conf_level must be in (0,1), got 1");
  bad = kc::bootstrap_hazard_ratios_with_method(d.times, d.events, d.x, names, 1, 3, 0.9, kc::HrCiMethod::Bca, 2);
  EXPECT_EQ(bad.error().display(), "Validation error: n_bootstrap must be >= 2 for CI estimation, got 1");
  bad = kc::bootstrap_hazard_ratios_with_method(d.times, d.events, d.x, names, std::uint64_t{1} << 60, 3, 0.9,
                                                kc::HrCiMethod::Bca, 2);
  // Finding the text at position 0 makes this a prefix test, which leaves the size estimate after
  // "about" unpinned. The count is 2^60, refused with an error instead of an attempted allocation.
  EXPECT_EQ(bad.error().display().rfind("Validation error: n_bootstrap = 1152921504606846976 needs about", 0), 0U);
}

}  // namespace
