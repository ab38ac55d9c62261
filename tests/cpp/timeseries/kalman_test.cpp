// State-space model checks, the Kalman filter with missing components and the RTS smoother,
// against hand-computed values of the scalar random walk and closed-form Gaussian densities.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "timeseries/kalman.hpp"

namespace ts = kr::timeseries;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// Builds small state-space models, runs them through the filter and smoother entry points, and
// compares the results with hand-worked values, closed-form densities or one another. Small
// helpers turn nested brace lists into Eigen matrices and into observation series, in which a NaN
// component stands for a missing value. Filter output is the smoother's input, so both must be
// given the same model. The later tests send one series through the list, grid, array and
// last-step routes and ask for exact equality, so reordering floating-point operations in one
// route can fail them even if the result stays accurate.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The column count comes from the first row, so there must be at least one row and no later row
// may be longer. Empty matrices therefore can't be written with this helper, and the tests build
// them as MatrixXd(0, 0) or MatrixXd(0, 1).
MatrixXd mat(std::initializer_list<std::initializer_list<double>> rows) {
  MatrixXd m(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows.begin()->size()));
  Eigen::Index i = 0;
  for (const auto& row : rows) {
    Eigen::Index j = 0;
    for (double v : row) m(i, j++) = v;
    ++i;
  }
  return m;
}
VectorXd vec(std::initializer_list<double> v) {
  VectorXd out(static_cast<Eigen::Index>(v.size()));
  Eigen::Index i = 0;
  for (double x : v) out(i++) = x;
  return out;
}
// Rows go through vec one by one and may differ in length, which the wrong-length cases depend on.
std::vector<VectorXd> series(std::initializer_list<std::initializer_list<double>> rows) {
  std::vector<VectorXd> out;
  for (const auto& r : rows) out.push_back(vec(r));
  return out;
}

// Yields the bare message, without the "Validation error: " prefix that display() puts in front,
// so the expected texts in the table leave it out.
std::string error_of(const kr::Result<ts::KalmanModel>& r) { return r ? std::string("ok") : r.error().message(); }

// The arguments are phi, q, r, m0 and p0 in that order: a unit coefficient, unit noise variances,
// and a prior of mean 0 and variance 1.
ts::KalmanModel random_walk() { return *ts::KalmanModel::ar1(1.0, 1.0, 1.0, 0.0, 1.0); }

}  // namespace

TEST(KalmanModel, ConstructorChecksInOrderWithTheirTexts) {
  const MatrixXd i1 = mat({{1.0}});
  const VectorXd z1 = vec({0.0});
  struct Case {
    kr::Result<ts::KalmanModel> built;
    std::string expected;
  };
  // The arguments of create are F, Q, H, R, m0 and P0. Several cases break more than one rule, and
  // the expected text shows which check comes first: Q = {{-1, 5}, {0, 1}} is asymmetric too, yet
  // its diagonal is reported. MatrixXd(2, 2) has uninitialised entries, so those cases need the
  // shape checks to run before any check of values. In the two asymmetry refusals the tolerance is
  // 1e-10 times the diagonal entry: with 4 it is 4e-10, which lets 3e-10 through and stops 5e-10.
  const Case cases[] = {
      {ts::KalmanModel::ar1(1.5, 1, 1, 0, 1), "ok"},
      {ts::KalmanModel::ar1(0.5, 0, 1, 0, 1), "q must be finite and > 0"},
      {ts::KalmanModel::ar1(0.5, 1, 1, kNaN, 1), "m0 must be finite"},
      {ts::KalmanModel::ar1(kInf, 1, 1, 0, 1), "phi must be finite"},
      {ts::KalmanModel::ar1(0.5, 1, 0, 0, 1), "r must be finite and > 0"},
      {ts::KalmanModel::ar1(0.5, 1, 1, 0, -1), "p0 must be finite and > 0"},
      {ts::KalmanModel::create(MatrixXd(0, 0), i1, i1, i1, z1, i1), "F must be square with n_state>0"},
      {ts::KalmanModel::create(mat({{1.0, 0.0}}), i1, i1, i1, z1, i1), "F must be square with n_state>0"},
      {ts::KalmanModel::create(i1, i1, MatrixXd(0, 1), i1, z1, i1), "H must be n_obs x n_state with n_obs>0"},
      // P0's shape before m0's length, both before H and R.
      {ts::KalmanModel::create(i1, i1, MatrixXd(0, 1), MatrixXd(2, 2), vec({0, 0}), MatrixXd(2, 2)),
       "P0 must be n_state x n_state"},
      {ts::KalmanModel::create(i1, i1, MatrixXd(0, 1), i1, vec({0, 0}), i1), "m0 must have length n_state"},
      {ts::KalmanModel::create(i1, i1, i1, MatrixXd(2, 2), z1, i1), "R must be n_obs x n_obs"},
      {ts::KalmanModel::create(i1, mat({{kNaN}}), i1, i1, z1, i1), "model matrices/vectors must be finite"},
      {ts::KalmanModel::create(i1, mat({{0.0}}), i1, i1, z1, i1), "ok"},
      {ts::KalmanModel::create(i1, i1, i1, mat({{0.0}}), z1, i1), "R must have strictly positive diagonal"},
      {ts::KalmanModel::create(mat({{1, 0}, {0, 1}}), mat({{4, 0}, {3e-10, 4}}), mat({{1, 0}}), i1, vec({0, 0}),
                               mat({{1, 0}, {0, 1}})),
       "ok"},
      {ts::KalmanModel::create(mat({{1, 0}, {0, 1}}), mat({{4, 0}, {5e-10, 4}}), mat({{1, 0}}), i1, vec({0, 0}),
                               mat({{1, 0}, {0, 1}})),
       "Q must be symmetric (|a_ij - a_ji| > 4e-10)"},
      {ts::KalmanModel::create(mat({{1, 0}, {0, 1}}), mat({{1e6, 0}, {1, 1e6}}), mat({{1, 0}}), i1, vec({0, 0}),
                               mat({{1, 0}, {0, 1}})),
       "Q must be symmetric (|a_ij - a_ji| > 1e-4)"},
      {ts::KalmanModel::create(mat({{1, 0}, {0, 1}}), mat({{-1, 5}, {0, 1}}), mat({{1, 0}}), i1, vec({0, 0}),
                               mat({{1, 0}, {0, 1}})),
       "Q must have non-negative diagonal"},
      {ts::KalmanModel::create(mat({{1, 0}, {0, 1}}), mat({{1, 0}, {0, 1}}), mat({{1, 0}, {0, 1}}),
                               mat({{1, 2}, {2, 1}}), vec({0, 0}), mat({{1, 0}, {0, 1}})),
       "R must be symmetric positive definite (Cholesky failed)"},
  };
  // The index is printed on failure because many cases share the same matrices and some share the
  // same text.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(error_of(cases[i].built), cases[i].expected) << i;
}

// This Q is symmetric with a positive diagonal, so it gets past the cheaper checks, but its
// eigenvalues are 3 and -1 and the eigenvalue check has to refuse it.
TEST(KalmanModel, IndefiniteQShowsEigenvalueAndTolerance) {
  const auto built = ts::KalmanModel::create(mat({{1, 0}, {0, 1}}), mat({{1, 2}, {2, 1}}), mat({{1, 0}}), mat({{1}}),
                                             vec({0, 0}), mat({{1, 0}, {0, 1}}));
  ASSERT_FALSE(built);
  const std::string& msg = built.error().message();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // digits after the minus sign are left open because they depend on rounding.
  EXPECT_EQ(msg.rfind("Q must be symmetric positive semidefinite (min eigenvalue -", 0), 0U) << msg;
  EXPECT_NE(msg.find(" < -2e-12)"), std::string::npos) << msg;
  // The eigenvalue is -1 up to rounding.
  const auto start = msg.find("eigenvalue ") + 11;
  // The number is cut out between "eigenvalue ", which is 11 characters long, and the next space,
  // then parsed, so the test doesn't depend on how many digits are printed.
  EXPECT_NEAR(std::stod(msg.substr(start, msg.find(' ', start) - start)), -1.0, 1e-12);
}

TEST(KalmanModel, StrictCholeskyRefusesNanPivot) {
  // Comparisons with NaN are false, so a pivot test written as "refuse if <= 0" would let this
  // matrix through. The test must be one that a NaN fails.
  EXPECT_FALSE(ts::cholesky_lower(mat({{kNaN}})));
  // The second pivot is exactly 0: a semidefinite matrix is refused as well, not just an
  // indefinite one.
  EXPECT_FALSE(ts::cholesky_lower(mat({{1, 0}, {0, 0}})));
  // The pivots are 4 and 3 - 2 * 2 / 4 = 2, both positive.
  EXPECT_TRUE(ts::cholesky_lower(mat({{4, 2}, {2, 3}})));
}

TEST(KalmanFilter, RandomWalkByHand) {
  const auto res = ts::kalman_filter(random_walk(), series({{1.0}, {2.0}}));
  ASSERT_TRUE(res);
  // Step 0 starts from the prior N(0, 1) with no transition before it. Its gain is 1 / (1 + 1) =
  // 0.5, giving mean 0.5 and variance 0.5, and the prediction for step 1 adds q to reach variance
  // 1.5.
  EXPECT_NEAR(res->predicted_means[1](0), 0.5, 1e-15);
  EXPECT_NEAR(res->predicted_covs[1](0, 0), 1.5, 1e-15);
  EXPECT_NEAR(res->filtered_means[0](0), 0.5, 1e-15);
  // The innovation is 2 - 0.5 = 1.5 with variance 1.5 + 1 = 2.5, so the gain is 0.6, the mean 0.5
  // + 0.6 * 1.5 = 1.4 and the variance 0.4 * 1.5 = 0.6.
  EXPECT_NEAR(res->filtered_means[1](0), 1.4, 1e-15);
  EXPECT_NEAR(res->filtered_covs[0](0, 0), 0.5, 1e-15);
  EXPECT_NEAR(res->filtered_covs[1](0, 0), 0.6, 1e-15);
  // N(1; 0, 2) + N(2; 0.5, 2.5)
  const double ll0 = -0.5 * (std::log(2 * M_PI * 2.0) + 1.0 / 2.0);
  const double ll1 = -0.5 * (std::log(2 * M_PI * 2.5) + 1.5 * 1.5 / 2.5);
  EXPECT_NEAR(res->log_likelihood, ll0 + ll1, 1e-13);
  EXPECT_NEAR(res->log_likelihood, -3.3425960226, 1e-10);

  // With the second value missing, that step adds nothing to the log-likelihood, and its filtered
  // moments must be the predicted ones exactly, hence EXPECT_EQ.
  const auto missing = ts::kalman_filter(random_walk(), series({{1.0}, {kNaN}}));
  ASSERT_TRUE(missing);
  EXPECT_NEAR(missing->log_likelihood, ll0, 1e-14);
  EXPECT_EQ(missing->filtered_means[1], missing->predicted_means[1]);
  EXPECT_EQ(missing->filtered_covs[1], missing->predicted_covs[1]);
}

TEST(KalmanFilter, AllMissingPropagatesThePrior) {
  const auto model = *ts::KalmanModel::create(mat({{0.5, 0.1}, {0.0, 0.9}}), mat({{0.1, 0}, {0, 0.2}}),
                                              mat({{1, 0}, {0, 1}}), mat({{1, 0}, {0, 1}}), vec({2.0, -1.0}),
                                              mat({{1, 0}, {0, 1}}));
  const auto res = ts::kalman_filter(model, series({{kNaN, kNaN}, {kNaN, kNaN}, {kNaN, kNaN}}));
  ASSERT_TRUE(res);
  // Exact zero is required: a step with nothing observed may not even add the constant term of a
  // zero-dimensional density with a rounding error.
  EXPECT_EQ(res->log_likelihood, 0.0);
  // The prediction for step 0 is m0 itself, so m is advanced at the end of the loop body. It runs
  // from (2, -1) to (0.9, -0.9) after one transition; advancing it before the comparison would be
  // off by one step.
  VectorXd m = model.m0;
  for (std::size_t t = 0; t < 3; ++t) {
    EXPECT_TRUE(res->predicted_means[t].isApprox(m, 1e-15));
    EXPECT_EQ(res->filtered_means[t], res->predicted_means[t]);
    EXPECT_EQ(res->filtered_covs[t], res->predicted_covs[t]);
    m = model.f * m;
  }
}

TEST(KalmanFilter, PartlyObservedStepIsAOneDimensionalDensity) {
  // Two components, R diagonal (2, 3); only the second is observed at step 0.
  const auto model = *ts::KalmanModel::create(mat({{1, 0}, {0, 1}}), mat({{1, 0}, {0, 1}}), mat({{1, 0}, {1, 1}}),
                                              mat({{2, 0.5}, {0.5, 3}}), vec({0.5, 0.25}), mat({{1, 0.2}, {0.2, 2}}));
  const auto res = ts::kalman_filter(model, series({{kNaN, 1.0}}));
  ASSERT_TRUE(res);
  // Row (1, 1): mean 0.75, variance 1 + 2 + 2*0.2 + 3 = 6.4.
  const double s = 6.4;
  // The residual is 1 - 0.75 = 0.25. The 0.5 off the diagonal of R links the observed noise to the
  // missing one, so it drops out along with the missing row.
  EXPECT_NEAR(res->log_likelihood, -0.5 * (std::log(2 * M_PI * s) + 0.25 * 0.25 / s), 1e-14);
}

TEST(KalmanFilter, InputErrorsBeforeAnyStep) {
  const auto model = random_walk();
  struct Case {
    std::vector<VectorXd> ys;
    std::string expected;
  };
  // Rows are checked in order, length before values within a row. In the third case row 1 has both
  // faults and its length is named, ahead of the infinity in row 2; in the last case the infinity
  // in row 0 wins over the bad length of row 1.
  const Case cases[] = {
      {{}, "ys must be non-empty"},
      {series({{1.0}, {1.0}, {kInf}}), "y[2] must be finite or NaN (NaN means missing)"},
      {series({{1.0}, {1.0, kInf}, {kInf}}), "y[1] has wrong length: expected 1, got 2"},
      {series({{-kInf}, {1.0, 2.0}}), "y[0] must be finite or NaN (NaN means missing)"},
  };
  for (const auto& c : cases) {
    const auto res = ts::kalman_filter(model, c.ys);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().display(), "Validation error: " + c.expected);
    // Rows of one length read as a grid: the same refusal from both grid entry points.
    const std::size_t cols = c.ys.empty() ? 0 : static_cast<std::size_t>(c.ys[0].size());
    bool even = true;
    std::vector<double> values;
    for (const auto& y : c.ys) {
      even = even && static_cast<std::size_t>(y.size()) == cols;
      values.insert(values.end(), y.data(), y.data() + y.size());
    }
    // A grid has one column count for all rows, so the two cases with rows of unequal length have
    // no grid form and stop here.
    if (!even) continue;
    const ts::ObservationGrid grid{values, c.ys.size(), cols};
    auto arrays = ts::reserve_filter_arrays(model, grid.rows);
    const auto into = ts::kalman_filter_arrays_into(model, grid, arrays);
    ASSERT_FALSE(into);
    EXPECT_EQ(into.error().display(), "Validation error: " + c.expected);
    const auto last = ts::kalman_filter_last(model, grid);
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().display(), "Validation error: " + c.expected);
  }
  // Six ones read as 2 rows of 3 columns, where the model observes 1 component. The fault lies in
  // every row, and the message names the first.
  const std::vector<double> three(6, 1.0);
  const auto wide = ts::kalman_filter_last(model, ts::ObservationGrid{three, 2, 3});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "y[0] has wrong length: expected 1, got 3");
  const auto reduced = ts::reduce_observation(model, vec({1.0, 2.0}));
  ASSERT_FALSE(reduced);
  EXPECT_EQ(reduced.error().message(), "y has wrong length: expected 1, got 2");
}

TEST(RtsSmoother, RandomWalkByHandAndFailures) {
  const auto model = random_walk();
  const auto filtered = *ts::kalman_filter(model, series({{1.0}, {2.0}}));
  const auto res = ts::rts_smoother(model, filtered);
  ASSERT_TRUE(res);
  // The smoother gain is 0.5 / 1.5 = 1/3, so the mean is 0.5 + (1.4 - 0.5) / 3 = 0.8 and the
  // variance is 0.5 + (0.6 - 1.5) / 9 = 0.4. The last step has no future data and keeps its
  // filtered moments.
  EXPECT_NEAR(res->smoothed_means[0](0), 0.8, 1e-15);
  EXPECT_NEAR(res->smoothed_means[1](0), 1.4, 1e-15);
  EXPECT_NEAR(res->smoothed_covs[0](0, 0), 0.4, 1e-15);
  EXPECT_EQ(res->smoothed_covs[1], filtered.filtered_covs[1]);

  auto broken = filtered;
  broken.filtered_covs.pop_back();
  EXPECT_EQ(ts::rts_smoother(model, broken).error().message(), "filter result has inconsistent lengths");
  EXPECT_EQ(ts::rts_smoother(model, ts::KalmanFilterResult{}).error().message(), "filter result must be non-empty");

  // With F = 0 and Q = 0 the predicted covariance after step 0 is exactly 0. The filter still
  // runs, since the innovation variance is 0 + R = 1, but the smoother has to invert the predicted
  // covariance and can't.
  const auto dead = *ts::KalmanModel::create(mat({{0.0}}), mat({{0.0}}), mat({{1.0}}), mat({{1.0}}), vec({0.0}),
                                             mat({{1.0}}));
  const auto f2 = *ts::kalman_filter(dead, series({{1.0}, {2.0}, {3.0}}));
  const auto sm = ts::rts_smoother(dead, f2);
  ASSERT_FALSE(sm);
  EXPECT_EQ(sm.error().display(), "Computation error: RTS smoother failed: predicted covariance not SPD");
}

TEST(KalmanFilter, LastStepRoadAndTheThreeSizesAgree) {
  // Scalar, small (fixed arrays) and general (n_state 7) models: the last-step road keeps the
  // last entries of the full pass, and a 7-state model made of copies of a 1-state one has
  // seven times its log-likelihood when its observations are copied too. The series is long
  // enough for the variance recursion to settle, with gaps before and after it has.
  const auto scalar = *ts::KalmanModel::ar1(0.8, 0.5, 1.5, 0.2, 2.0);
  const auto big = *ts::KalmanModel::create(0.8 * MatrixXd::Identity(7, 7), 0.5 * MatrixXd::Identity(7, 7),
                                            MatrixXd::Identity(7, 7), 1.5 * MatrixXd::Identity(7, 7),
                                            VectorXd::Constant(7, 0.2), 2.0 * MatrixXd::Identity(7, 7));
  const auto small = *ts::KalmanModel::create(0.8 * MatrixXd::Identity(2, 2), 0.5 * MatrixXd::Identity(2, 2),
                                              MatrixXd::Identity(2, 2), 1.5 * MatrixXd::Identity(2, 2),
                                              VectorXd::Constant(2, 0.2), 2.0 * MatrixXd::Identity(2, 2));
  std::vector<VectorXd> y1, y2, y7;
  constexpr int kSteps = 200;
  for (int t = 0; t < kSteps; ++t) {
    // The early gaps fall at t = 3, 8, 13, 18 and 23, and the late ones at 150, 151 and 180, so
    // one late gap lasts two steps.
    const bool gap = (t < 25 && t % 5 == 3) || t == 150 || t == 151 || t == 180;
    const double v = gap ? kNaN : std::sin(0.7 * t) + 0.01 * t;
    y1.push_back(VectorXd::Constant(1, v));
    y2.push_back(VectorXd::Constant(2, v));
    y7.push_back(VectorXd::Constant(7, v));
  }
  const auto f1 = *ts::kalman_filter(scalar, y1);
  const auto f2 = *ts::kalman_filter(small, y2);
  const auto f7 = *ts::kalman_filter(big, y7);
  // The copies are independent because F, Q, H, R and P0 are multiples of the identity, so the
  // joint log-density is the sum of the copies' densities.
  EXPECT_NEAR(f2.log_likelihood, 2 * f1.log_likelihood, 1e-12 * std::fabs(f1.log_likelihood));
  EXPECT_NEAR(f7.log_likelihood, 7 * f1.log_likelihood, 1e-12 * std::fabs(f1.log_likelihood));
  for (std::size_t t = 0; t < kSteps; ++t) {
    EXPECT_NEAR(f7.filtered_means[t](6), f1.filtered_means[t](0), 1e-13);
    EXPECT_NEAR(f2.filtered_covs[t](1, 1), f1.filtered_covs[t](0, 0), 1e-13);
    EXPECT_NEAR(f7.predicted_covs[t](3, 3), f1.predicted_covs[t](0, 0), 1e-13);
  }
  // The scalar road on the series read in place, shifted by an offset.
  std::vector<double> plain(kSteps);
  std::vector<VectorXd> shifted;
  for (int t = 0; t < kSteps; ++t) {
    plain[t] = y1[t](0) + 0.25;
    // The offset is subtracted from the stored sum instead of reusing y1[t]: adding and then
    // subtracting 0.25 can change the last bits, and the comparison below is exact. Gaps stay NaN
    // through both operations.
    shifted.push_back(VectorXd::Constant(1, plain[t] - 0.25));
  }
  EXPECT_EQ(*ts::kalman_loglik_scalar(scalar, plain, 0.25), *ts::kalman_loglik(scalar, shifted));
  // Step 9 is not a gap, and unlike NaN an infinity is refused, with its index in the message.
  plain[9] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(ts::kalman_loglik_scalar(scalar, plain, 0.25).error().message(),
            "y[9] must be finite or NaN (NaN means missing)");
  for (const auto* pair : {&scalar, &small, &big}) {
    // The series is chosen by the model's address, so the loop must run over pointers to the named
    // models and not over copies.
    const auto& ys = pair == &scalar ? y1 : (pair == &small ? y2 : y7);
    const auto full = *ts::kalman_filter(*pair, ys);
    const auto last = ts::kalman_filter_last(*pair, ys);
    ASSERT_TRUE(last);
    // The last-step result uses the same lists as the full pass but holds one entry in each, so
    // index 0 here stands for step 199.
    ASSERT_EQ(last->filtered_means.size(), 1U);
    EXPECT_EQ(last->filtered_means[0], full.filtered_means.back());
    EXPECT_EQ(last->filtered_covs[0], full.filtered_covs.back());
    EXPECT_EQ(last->predicted_means[0], full.predicted_means.back());
    EXPECT_EQ(last->predicted_covs[0], full.predicted_covs.back());
    EXPECT_EQ(last->log_likelihood, full.log_likelihood);
    EXPECT_EQ(*ts::kalman_loglik(*pair, ys), full.log_likelihood);
  }
}

// The array road stores each run of equal covariances once; on a series whose missing
// components make the covariances change and come back (and on 1- and 6-state models),
// its filter and smoother must give the numbers of the per-step lists bit for bit.
TEST(KalmanFilter, ArraysRoadMatchesTheListsBitForBit) {
  const auto two = *ts::KalmanModel::create(mat({{0.9, 0.1}, {0.0, 0.7}}), mat({{0.3, 0.05}, {0.05, 0.2}}),
                                            mat({{1.0, 0.5}, {0.0, 1.0}}), mat({{0.5, 0.1}, {0.1, 0.4}}),
                                            vec({0.0, 0.0}), mat({{1.0, 0.0}, {0.0, 1.0}}));
  const auto one = *ts::KalmanModel::ar1(0.95, 0.1, 0.5, 0.0, 2.0);
  MatrixXd f6 = 0.5 * MatrixXd::Identity(6, 6);
  // State 5 feeds state 0 through F and enters the second observation through H, so the six states
  // don't split into separate scalar filters. There are two observations for six states.
  f6(0, 5) = 0.2;
  MatrixXd h6 = MatrixXd::Zero(2, 6);
  h6(0, 0) = h6(1, 3) = 1.0;
  h6(1, 5) = -0.5;
  const auto six = *ts::KalmanModel::create(f6, 0.2 * MatrixXd::Identity(6, 6), h6, 0.3 * MatrixXd::Identity(2, 2),
                                            VectorXd::Zero(6), MatrixXd::Identity(6, 6));
  for (const auto* model : {&two, &one, &six}) {
    std::vector<VectorXd> ys;
    for (int t = 0; t < 300; ++t) {
      VectorXd y(model->n_obs());
      for (Eigen::Index i = 0; i < y.size(); ++i) y(i) = std::sin(0.37 * t + static_cast<double>(i));
      // For the scalar model this makes every third step fully missing, while the other two models
      // still see their second component. Steps 100 to 103 are then missing for all three.
      if (t % 3 == 0) y(0) = kNaN;
      if (t >= 100 && t < 104) y.setConstant(kNaN);
      ys.push_back(y);
    }
    const auto lists = *ts::kalman_filter(*model, ys);
    const auto arrays = *ts::kalman_filter_arrays(*model, ys);
    const auto smoothed = *ts::rts_smoother(*model, lists);
    const auto smoothed_arrays = *ts::rts_smoother_arrays(*model, arrays);
    const Eigen::Index n = model->n_state();
    ASSERT_EQ(arrays.steps, ys.size());
    ASSERT_EQ(smoothed_arrays.smoothed_covs.size(), ys.size());
    EXPECT_EQ(arrays.log_likelihood, lists.log_likelihood);
    // Equal covariances kept once: far fewer stored than steps.
    EXPECT_LT(arrays.filtered_covs.distinct.size(), ys.size() * static_cast<std::size_t>(n * n) / 2);
    // The grid road, publishing its steps, stores the same arrays.
    std::vector<double> values;
    for (const auto& y : ys) values.insert(values.end(), y.data(), y.data() + y.size());
    const ts::ObservationGrid grid{values, ys.size(), static_cast<std::size_t>(model->n_obs())};
    auto from_grid = ts::reserve_filter_arrays(*model, ys.size());
    // The address is taken before the run and compared after it, so the reserved capacity must
    // hold whatever the filter appends; a reallocation would move the data and leave earlier
    // pointers dangling.
    const double* stored = from_grid.filtered_covs.distinct.data();
    std::atomic<std::size_t> done{0};
    ASSERT_TRUE(ts::kalman_filter_arrays_into(*model, grid, from_grid, &done));
    // The counter must end at the full number of steps, not at the index of the last one.
    EXPECT_EQ(done.load(), ys.size());
    EXPECT_EQ(from_grid.filtered_covs.distinct.data(), stored);  // the storage never moved
    EXPECT_EQ(from_grid.steps, arrays.steps);
    EXPECT_EQ(from_grid.log_likelihood, arrays.log_likelihood);
    EXPECT_EQ(from_grid.predicted_means, arrays.predicted_means);
    EXPECT_EQ(from_grid.filtered_means, arrays.filtered_means);
    for (const auto& [ours, theirs] : {std::pair{&from_grid.predicted_covs, &arrays.predicted_covs},
                                       std::pair{&from_grid.filtered_covs, &arrays.filtered_covs}}) {
      // Both the stored matrices and the offsets have to agree: equal values with different
      // offsets would assign covariances to the wrong steps.
      EXPECT_EQ(ours->distinct, theirs->distinct);
      EXPECT_EQ(ours->offsets, theirs->offsets);
    }
    const auto last = *ts::kalman_filter_last(*model, grid);
    EXPECT_EQ(last.filtered_covs[0], lists.filtered_covs.back());
    EXPECT_EQ(last.filtered_means[0], lists.filtered_means.back());
    EXPECT_EQ(last.log_likelihood, lists.log_likelihood);
    const auto map = [n](const double* p) { return Eigen::Map<const MatrixXd>(p, n, n); };
    // Means are stored flat with n values per step, so step t starts at t * n. The maps copy
    // nothing and are valid only while the arrays they point into live.
    const auto vmap = [n](const std::vector<double>& v, std::size_t t) {
      return Eigen::Map<const VectorXd>(v.data() + t * static_cast<std::size_t>(n), n);
    };
    for (std::size_t t = 0; t < ys.size(); ++t) {
      EXPECT_EQ(map(arrays.predicted_covs.at(t)), lists.predicted_covs[t]) << t;
      EXPECT_EQ(map(arrays.filtered_covs.at(t)), lists.filtered_covs[t]) << t;
      EXPECT_EQ(vmap(arrays.predicted_means, t), lists.predicted_means[t]) << t;
      EXPECT_EQ(vmap(arrays.filtered_means, t), lists.filtered_means[t]) << t;
      EXPECT_EQ(map(smoothed_arrays.smoothed_covs.at(t)), smoothed.smoothed_covs[t]) << t;
      EXPECT_EQ(vmap(smoothed_arrays.smoothed_means, t), smoothed.smoothed_means[t]) << t;
    }
  }
}
