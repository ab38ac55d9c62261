/*
 * Checks the covariate-adjustment code from the bottom up: sample statistics, then the guarded
 * regression solver, then the CUPED and CURE adjustments with their agreement rules between arms.
 * Numeric expectations come from small data sets with closed-form answers. The agreement tests
 * change the same pair of arms step by step, so each expected message depends on the edits made
 * before it and the statements cannot be reordered freely.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "applied/variance_reduction.hpp"

namespace ap = kr::applied;

namespace {

// Sets the pre-treatment flag, so tests built on this helper reach the checks and arithmetic that
// come after it.
ap::ArmData arm(std::vector<double> y, std::vector<double> x) {
  ap::ArmData a;
  a.outcomes = std::move(y);
  a.covariates = std::move(x);
  a.pre_treatment_only = true;
  return a;
}

// A success becomes "<ok>", so a call that should have failed shows up as a plain text mismatch.
// The display text carries the "Validation error: " prefix that message() leaves out.
template <class T>
std::string message_of(const kr::Result<T>& r) {
  return r ? std::string("<ok>") : r.error().display();
}

}  // namespace

TEST(VarianceReduction, SampleStatisticsClosedForms) {
  const std::vector<double> x{1.0, 2.0, 4.0};
  const std::vector<double> y{2.0, 2.0, 5.0};
  EXPECT_DOUBLE_EQ(*ap::mean(x), 7.0 / 3.0);
  // sum (x - 7/3)(y - 3) / 2 = ((-4/3)(-1) + (-1/3)(-1) + (5/3)(2)) / 2 = 5/2.
  EXPECT_DOUBLE_EQ(*ap::sample_covariance(x, y, 7.0 / 3.0, 3.0), 2.5);
  // The deviations from 3 are -1, -1 and 2, so the variance is 6 / (3 - 1) = 3.
  EXPECT_DOUBLE_EQ(*ap::sample_variance(y, 3.0), 3.0);
  EXPECT_EQ(message_of(ap::sample_covariance(x, std::vector<double>{1.0}, 0.0, 0.0)),
            "Validation error: covariance length mismatch: 3 vs 1");
  // One observation would make the n - 1 divisor zero, hence the refusal.
  EXPECT_EQ(message_of(ap::sample_covariance(std::vector<double>{1.0}, std::vector<double>{1.0}, 0.0, 0.0)),
            "Validation error: covariance requires at least two observations");
  EXPECT_EQ(message_of(ap::mean({})), "Validation error: mean requires non-empty input");
  EXPECT_EQ(message_of(ap::sample_variance(std::vector<double>{1.0}, 1.0)),
            "Validation error: variance requires at least two observations");
  EXPECT_EQ(message_of(ap::column_means({}, 2)), "Validation error: covariate matrix must contain at least one row");
}

TEST(VarianceReduction, SolverSvdAndRidgePaths) {
  // Centred design with orthogonal columns: theta_j = x_j . y / |x_j|^2.
  const std::vector<double> x{1, 1, -1, 1, 1, -1, -1, -1};  // rows (1,1), (-1,1), (1,-1), (-1,-1)
  // The first column gives (3 - 1 - 1 + 3) / 4 = 1 and the second (3 + 1 + 1 + 3) / 4 = 2.
  const std::vector<double> y{3.0, 1.0, -1.0, -3.0};
  auto s = *ap::solve_regression_with_guardrails(x, 4, 2, y);
  EXPECT_EQ(s.solver, ap::RegressionSolver::Svd);
  EXPECT_EQ(s.regression_rank, 2u);
  EXPECT_NEAR(s.theta[0], 1.0, 1e-15);
  EXPECT_NEAR(s.theta[1], 2.0, 1e-15);
  // Both columns have length 2 and are orthogonal, so the singular values are equal and their
  // ratio is 1.
  EXPECT_DOUBLE_EQ(*s.condition_number, 1.0);
  EXPECT_FALSE(s.ridge_lambda);

  // Two equal columns c: X^T X = |c|^2 [[1,1],[1,1]], sigma_max^2 = 2 |c|^2, and the ridge
  // solution splits the coefficient evenly: theta_j = c.y / (2 |c|^2 + lambda).
  const std::vector<double> dup{1, 1, -1, -1, 2, 2, -2, -2};
  // Here c = (1, -1, 2, -2), so |c|^2 = 10 and sigma_max^2 = 20.
  const std::vector<double> yd{1.0, -2.0, 3.0, -2.0};
  s = *ap::solve_regression_with_guardrails(dup, 4, 2, yd);
  EXPECT_EQ(s.solver, ap::RegressionSolver::Ridge);
  EXPECT_EQ(s.regression_rank, 1u);
  // The penalty scales with the design: 1e-8 times sigma_max^2, not a fixed constant.
  const double lambda = 20.0 * 1e-8;
  EXPECT_DOUBLE_EQ(*s.ridge_lambda, lambda);
  // This sums to 1 + 2 + 6 + 4 = 13, so both coefficients come out near 0.65.
  const double cy = 1.0 * 1 + (-1.0) * -2 + 2.0 * 3 + (-2.0) * -2;
  EXPECT_NEAR(s.theta[0], cy / (20.0 + lambda), 1e-14);
  EXPECT_NEAR(s.theta[1], cy / (20.0 + lambda), 1e-14);

  // An ill-conditioned but full-rank design also takes the ridge road (condition > 1e8).
  const std::vector<double> ill{1, 1, -1, -1 + 1e-10, 1, 1 + 1e-10, -1, -1};
  // The columns differ by 1e-10 in two rows, which puts the smallest singular value near 1e-10
  // against a largest near 2.8, a condition number of about 2.8e10.
  s = *ap::solve_regression_with_guardrails(ill, 4, 2, yd);
  EXPECT_EQ(s.solver, ap::RegressionSolver::Ridge);
  EXPECT_GT(*s.condition_number, 1e8);

  // An all-zero design has sigma_max = 0, so even the scaled ridge penalty would vanish; the
  // solver reports an error instead.
  EXPECT_EQ(message_of(ap::solve_regression_with_guardrails(std::vector<double>(6, 0.0), 3, 2, yd)),
            "Validation error: pre-treatment covariates have zero pooled variance");
}

TEST(VarianceReduction, CupedClosedForm) {
  // theta = cov(y, x) / var(x) over the pooled data; each arm moves by theta times its gap.
  const auto r = *ap::cuped_adjust(arm({1.0, 3.0, 2.0}, {0.0, 2.0, 1.0}), arm({5.0, 4.0, 6.0, 9.0}, {2.0, 1.0, 3.0, 4.0}));
  const std::vector<double> y{1, 3, 2, 5, 4, 6, 9}, x{0, 2, 1, 2, 1, 3, 4};
  const double my = *ap::mean(y), mx = *ap::mean(x);
  // Over the pooled rows this is (142 / 7) / (76 / 7), about 1.868.
  const double theta = *ap::sample_covariance(y, x, my, mx) / *ap::sample_variance(x, mx);
  EXPECT_NEAR(r.theta, theta, 1e-14);
  // The control covariate mean 1 lies below the pooled 13 / 7, so this arm moves up from 2 to
  // about 3.60, while the variant moves down from 6 to about 4.80.
  EXPECT_NEAR(r.cure.adjusted_mean_control, 2.0 - theta * (1.0 - mx), 1e-14);
  EXPECT_NEAR(r.cure.adjusted_mean_variant, 6.0 - theta * (2.5 - mx), 1e-14);
  EXPECT_EQ(r.cure.method, ap::AdjustmentMethod::Cuped);
  // Neither arm names its covariate, so there is no name to report.
  EXPECT_TRUE(r.cure.selected_covariates.empty());
}

TEST(VarianceReduction, CupedArmsMustAgree) {
  auto c = arm({1.0, 3.0, 2.0}, {0.0, 2.0, 1.0});
  auto v = arm({5.0, 4.0, 6.0}, {2.0, 1.0, 3.0});
  c.covariate_name = "a";
  v.covariate_name = "b";
  EXPECT_EQ(message_of(ap::cuped_adjust(c, v)), "Validation error: control/variant covariate names must match for CUPED");
  // With the variant's name gone, a name on one arm alone is accepted and the next check is
  // reached. The two provenance records differ only in the source dataset, which is enough to be
  // refused.
  v.covariate_name.reset();
  c.covariate_provenance = ap::CovariateProvenance{"a", ap::CovariateTiming::PreTreatment, "s1"};
  v.covariate_provenance = ap::CovariateProvenance{"a", ap::CovariateTiming::PreTreatment, std::nullopt};
  EXPECT_EQ(message_of(ap::cuped_adjust(c, v)),
            "Validation error: control/variant covariate provenance must match for CUPED");
  // Only the control still has provenance, so there is nothing to disagree with; its name is now
  // compared with the selected covariate "a".
  v.covariate_provenance.reset();
  c.covariate_provenance->name = "z";
  EXPECT_EQ(message_of(ap::cuped_adjust(c, v)),
            "Validation error: covariate provenance name 'z' must match selected covariate 'a'");
  c.covariate_provenance->name = "a";
  const auto r = *ap::cuped_adjust(c, v);  // the one arm's provenance is taken
  ASSERT_EQ(r.cure.covariate_provenance.size(), 1u);
  EXPECT_EQ(r.cure.covariate_provenance[0].source_dataset, "s1");
  EXPECT_TRUE(r.cure.provenance_validated);
}

TEST(VarianceReduction, CureArmsMustAgree) {
  // Covariates are stored as one row per observation, here three rows of two columns, and the
  // names label the columns.
  ap::MultiCovariateArmData c{{1.0, 2.0, 4.0}, {{1.0, 0.0}, {2.0, 1.0}, {4.0, 3.0}}, {"a", "b"}, {}, true};
  ap::MultiCovariateArmData v{{3.0, 1.0, 2.0}, {{0.0, 2.0}, {1.0, 5.0}, {3.0, 3.0}}, {"a", "c"}, {}, true};
  EXPECT_EQ(message_of(ap::cure_adjust(c, v)), "Validation error: control/variant selected covariates must match for CURE");
  // Clearing one arm's names avoids the mismatch above, so the count check is reached: one name
  // for two columns.
  v.covariate_names = {};
  c.covariate_names = {"a"};
  EXPECT_EQ(message_of(ap::cure_adjust(c, v)),
            "Validation error: selected_covariates length (1) must match covariate columns (2)");
  c.covariate_names = {"a", "b"};
  v.covariate_provenance = {{"a", ap::CovariateTiming::PreTreatment, {}}, {"x", ap::CovariateTiming::PreTreatment, {}}};
  EXPECT_EQ(message_of(ap::cure_adjust(c, v)), "Validation error: covariate_provenance names must match selected_covariates");
  // The control's names are now valid but its second timing is unknown. The disagreement between
  // the arms is reported before that timing is.
  c.covariate_provenance = {{"a", ap::CovariateTiming::PreTreatment, {}}, {"b", ap::CovariateTiming::Unknown, {}}};
  EXPECT_EQ(message_of(ap::cure_adjust(c, v)), "Validation error: control/variant covariate provenance must match for CURE");
  // Once the arms are identical, the unknown timing at index 1 is the remaining fault to report.
  v.covariate_provenance = c.covariate_provenance;
  EXPECT_EQ(message_of(ap::cure_adjust(c, v)),
            "Validation error: covariate_provenance[1] has unknown timing; CUPED/CURE require explicit pre-treatment "
            "covariates");
  // The unknown timing is still in place, so this message also shows that the flag is tested
  // before the provenance timing.
  v.pre_treatment_only = false;
  EXPECT_EQ(message_of(ap::cure_adjust(c, v)), "Validation error: CUPED/CURE covariates must be pre-treatment only");
}

TEST(VarianceReduction, TimingKeywordsRoundTrip) {
  for (auto t : {ap::CovariateTiming::PreTreatment, ap::CovariateTiming::Unknown, ap::CovariateTiming::PostTreatment,
                 ap::CovariateTiming::Mixed})
    EXPECT_EQ(ap::covariate_timing_from_keyword(ap::covariate_timing_keyword(t)), t);
  // Keywords match exactly: neither a capital letter nor a trailing space is tolerated.
  EXPECT_FALSE(ap::covariate_timing_from_keyword("Mixed"));
  EXPECT_FALSE(ap::covariate_timing_from_keyword("mixed "));
}
