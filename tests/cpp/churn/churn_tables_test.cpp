// Churn tables and corrections against hand-worked values: the life table of three
// customers, the Benjamini-Hochberg step-up on 0.01, 0.04, 0.03, restricted means of step
// curves, and the ingestion's row rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "churn/dataset.hpp"
#include "churn/retention.hpp"
#include "churn/uplift.hpp"

namespace {

namespace kc = kr::churn;

// The bounds are period ends, with the first period starting at 0. The event at 3 falls in the
// first period, and the customers censored at 8 and 15 fall in the second and third, so the
// numbers at risk run 3, 2, 1, 0.
TEST(ChurnLifeTable, ThreeCustomersOverTwoPeriods) {
  const std::vector<double> t = {3.0, 8.0, 15.0};
  const std::vector<bool> e = {true, false, false};
  const std::vector<std::int64_t> g = {0, 0, 0};
  const std::vector<double> b = {6.0, 12.0, 20.0, 30.0};
  auto m = kc::cohort_retention_matrix(t, e, g, b);
  ASSERT_TRUE(m.has_value());
  const kc::CohortMatrixRow& row = m->overall;
  // The label -1 marks the row that pools every cohort; real cohorts keep their own labels.
  EXPECT_EQ(row.cohort, -1);
  ASSERT_EQ(row.periods.size(), 4U);
  EXPECT_EQ(row.periods[0].n_at_risk, 3U);
  EXPECT_EQ(row.periods[0].n_events, 1U);
  EXPECT_DOUBLE_EQ(row.periods[0].retention_rate, 1.0 - 1.0 / 3.0);
  EXPECT_EQ(row.periods[1].n_at_risk, 2U);
  EXPECT_EQ(row.periods[1].n_censored, 1U);
  // A customer lost to censoring is not a churn event, so the rate stays exactly 1 and the
  // cumulative value stays at 2/3.
  EXPECT_EQ(row.periods[1].retention_rate, 1.0);
  EXPECT_DOUBLE_EQ(row.periods[1].cumulative_retention, 2.0 / 3.0);
  EXPECT_EQ(row.periods[2].n_at_risk, 1U);
  EXPECT_EQ(row.periods[2].n_censored, 1U);
  // Nobody at risk after 20: NaN rate, the cumulative value carried over.
  EXPECT_EQ(row.periods[3].n_at_risk, 0U);
  EXPECT_TRUE(std::isnan(row.periods[3].retention_rate));
  EXPECT_DOUBLE_EQ(row.periods[3].cumulative_retention, 2.0 / 3.0);
  // All three customers share label 0, so there is a single cohort row, built from the same
  // customers as the overall one.
  ASSERT_EQ(m->cohorts.size(), 1U);
  EXPECT_EQ(m->cohorts[0].cohort, 0);
  EXPECT_EQ(m->cohorts[0].periods[0].n_events, 1U);
}

TEST(ChurnCorrection, BenjaminiHochbergAndBonferroniOnThreePairs) {
  const std::vector<double> p = {0.01, 0.04, 0.03};
  // Sorted, the values 0.01, 0.03, 0.04 scale by 3/1, 3/2, 3/3 to 0.03, 0.045, 0.04. The running
  // minimum from the largest down lowers 0.045 to 0.04, and the results return in input order.
  const auto bh = kc::adjust_p_values(p, kc::CorrectionMethod::BenjaminiHochberg);
  EXPECT_NEAR(bh[0], 0.03, 1e-15);
  EXPECT_NEAR(bh[1], 0.04, 1e-15);
  EXPECT_NEAR(bh[2], 0.04, 1e-15);
  const auto bf = kc::adjust_p_values(p, kc::CorrectionMethod::Bonferroni);
  EXPECT_NEAR(bf[0], 0.03, 1e-15);
  EXPECT_NEAR(bf[1], 0.12, 1e-15);
  EXPECT_NEAR(bf[2], 0.09, 1e-15);
  // The product 3 does not apply here: two tests give 0.7 * 2 = 1.4, which is capped at 1.
  const std::vector<double> big = {0.6, 0.7};
  EXPECT_EQ(kc::adjust_p_values(big, kc::CorrectionMethod::Bonferroni)[1], 1.0);
}

TEST(ChurnRmst, AreaUnderStepCurves) {
  kr::models::survival::KaplanMeierPoint step;
  step.time = 2.0;
  step.survival = 0.5;
  const std::vector<kr::models::survival::KaplanMeierPoint> one = {step};
  // Survival is 1 up to time 2 and 0.5 from there to 4, so the area is 2 + 1 = 3.
  EXPECT_EQ(kc::compute_rmst(one, 4.0), 3.0);
  EXPECT_EQ(kc::compute_rmst(one, 2.0), 2.0);  // a drop at the horizon changes nothing
  // With no steps the curve stays at 1, so the area equals the horizon.
  EXPECT_EQ(kc::compute_rmst({}, 5.0), 5.0);
  EXPECT_EQ(kc::compute_rmst(one, -1.0), 0.0);
}

TEST(ChurnIngest, RowRulesAndWarnings) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Zero of either sign, the negative, NaN and infinite times are five dropped rows; the tiny
  // positive 1e-300 is kept.
  const std::vector<double> t = {1.0, 0.0, -0.0, -1.5, nan, inf, 1e-300, 12.0, 12.5, 2.0, 3.0};
  const std::vector<bool> e(t.size(), true);
  std::vector<std::uint8_t> tr(t.size(), 0);
  // A treated value other than 0 or 1 drops its row although the time is valid, which makes the
  // sixth.
  tr[9] = 2;
  tr[10] = 1;
  auto r = kc::ingest_churn_arrays(t, e, std::nullopt, tr, {}, {}, 12.0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->n_dropped, 6U);
  const std::vector<double> kept = {1.0, 1e-300, 12.0, 12.0, 3.0};
  EXPECT_EQ(r->dataset.times, kept);
  // The event at exactly 12.0 counts, but the one at 12.5 lies past the horizon: its time is cut
  // to 12 and its event becomes a censoring.
  const std::vector<bool> kept_events = {true, true, true, false, true};
  EXPECT_EQ(r->dataset.events, kept_events);
  std::vector<std::uint64_t> ids;
  for (const auto& c : r->dataset.customers) ids.push_back(c.customer_id);
  // Ids are positions in the input arrays, so the gaps left by dropped rows remain and results can
  // be traced back.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{0, 6, 7, 8, 10}));
  ASSERT_EQ(r->warnings.size(), 1U);
  EXPECT_EQ(r->warnings[0], "6 rows dropped (invalid time, NaN covariate, or bad treated value)");

  // 100 rows with 4 events: 96.0% censoring; 5 events (95.0%) give no warning.
  std::vector<double> t100(100, 1.0);
  std::vector<bool> e100(100, false);
  for (int i = 0; i < 4; ++i) e100[i] = true;
  auto w = kc::ingest_churn_arrays(t100, e100, std::nullopt, std::nullopt, {}, {}, std::nullopt);
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(w->warnings.size(), 1U);
  EXPECT_EQ(w->warnings[0], "very high censoring rate (96.0%) \u2014 only 4 events in 100 observations");
  e100[4] = true;
  EXPECT_TRUE(kc::ingest_churn_arrays(t100, e100, std::nullopt, std::nullopt, {}, {}, std::nullopt)->warnings.empty());
}

TEST(ChurnGenerate, SameSeedSameDataAndTreatmentOnlyMovesTreatedRows) {
  kc::ChurnDataConfig cfg;
  cfg.n_customers = 500;
  auto a = kc::generate_churn_dataset(cfg);
  auto b = kc::generate_churn_dataset(cfg);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->times, b->times);
  // Only the treated share changes between the two data sets; the seed and the other settings stay
  // the same.
  cfg.treatment_fraction = 0.6;
  auto c = kc::generate_churn_dataset(cfg);
  ASSERT_TRUE(c);
  for (std::size_t i = 0; i < a->times.size(); ++i) {
    EXPECT_EQ(a->customers[i].usage_score, c->customers[i].usage_score);
    // A row with the same treatment in both runs must keep its time exactly, which would fail if
    // assigning treatment shifted the random draws of other quantities.
    if (a->treated[i] == c->treated[i]) EXPECT_EQ(a->times[i], c->times[i]);
    EXPECT_LE(a->times[i], cfg.max_time);
    // Times are capped at max_time, and a row that reaches the cap is censored, not churned.
    EXPECT_EQ(a->events[i], a->times[i] < cfg.max_time);
    // The first two columns act as exclusive indicators: a row may have one of them at 1, or
    // neither, but not both.
    EXPECT_FALSE(a->covariates[i][0] == 1.0 && a->covariates[i][1] == 1.0);
  }
  cfg.n_customers = std::uint64_t{1} << 60;
  auto huge = kc::generate_churn_dataset(cfg);
  ASSERT_FALSE(huge.has_value());
  // Only the start of the message is compared, since the size that follows is an estimate.
  EXPECT_EQ(huge.error().display().rfind("Validation error: n_customers = 1152921504606846976 needs about", 0), 0U);
}

}  // namespace
