// Random-effect transforms and time-varying covariates: closed-form values, the checks' texts,
// and the identities with the plain prediction functions.

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pharma/nlme/model_kinds.hpp"
#include "pharma/nlme/time_varying.hpp"
#include "pharma/nlme/transforms.hpp"
#include "platform/cancel.hpp"

namespace {

namespace ph = kr::pharma;
using ph::CovariateInterpolation;
using ph::RandomEffectTransform;
using ph::TimeVaryingCovariateSpec;
using ph::Vector;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Works for results of different value types; an empty string stands for success, which the case
// tables below use to mark accepted input.
template <class R>
std::string message_of(const R& r) {
  return r ? std::string() : r.error().message();
}

TEST(NlmeTransforms, IndividualValues) {
  const auto unit = RandomEffectTransform::logit_normal(0.0, 1.0);
  // With eta 0 the population value comes back: logit(0.5) + 0 = 0, which maps to 0.5.
  EXPECT_EQ(ph::transformed_value(unit, 0.5, 0.0), 0.5);
  EXPECT_EQ(ph::transformed_value(unit, 0.5, 2.0), 0.8807970779778823);   // 1 / (1 + e^-2)
  EXPECT_EQ(ph::transformed_value(unit, 0.5, -2.0), 0.11920292202211755);
  // Far tails stay strictly inside and never overflow.
  EXPECT_GT(ph::transformed_value(unit, 0.5, -700.0), 0.0);
  EXPECT_EQ(ph::transformed_value(unit, 0.5, -1e6), 0.0);  // underflow, never NaN
  // 1 / (1 + e^-30) is about 1 - 9.4e-14, a gap that a double can still hold, so the result must
  // not round to 1.
  EXPECT_LT(ph::transformed_value(unit, 0.5, 30.0), 1.0);
  // A population value at the upper bound is clamped: 10 (1 - 1e-12).
  const auto ten = RandomEffectTransform::logit_normal(0.0, 10.0);
  EXPECT_EQ(ph::transformed_value(ten, 10.0, 0.0), 9.999999999989999);
  // A population value beyond the bound is pulled inside before eta is added, so even a further
  // push of 3 stays below 10.
  EXPECT_LT(ph::transformed_value(ten, 12.0, 3.0), 10.0);
  // Clamping must not turn a NaN into a bound, or a broken estimate would look like a valid one.
  EXPECT_TRUE(std::isnan(ph::transformed_value(ten, kNan, 0.0)));
  EXPECT_EQ(ph::transformed_value(RandomEffectTransform::log_normal(), 2.0, 0.5), 2.0 * std::exp(0.5));
}

TEST(NlmeTransforms, RecentringKeepsIndividualValuesAndBounds) {
  const auto tr = RandomEffectTransform::logit_normal(0.0, 1.0);
  for (double theta : {0.05, 0.5, 0.93}) {
    for (double m : {-1.5, -0.2, 0.3, 2.0}) {
      // Recentring adds m on the logit scale. For theta = 0.5 and m = 2 the new value is about
      // 0.8808, and an individual with eta 0 now has eta -2, which leads back to 0.5.
      const double moved = ph::recentred_theta(tr, theta, m);
      EXPECT_GT(moved, 0.0);
      EXPECT_LT(moved, 1.0);
      for (double eta : {-0.4, 0.0, 0.7}) {
        EXPECT_NEAR(ph::transformed_value(tr, moved, eta - m), ph::transformed_value(tr, theta, eta), 1e-14);
      }
    }
  }
  // A huge mean shift stays strictly inside the bounds (theta exp(m) would leave them).
  EXPECT_LT(ph::recentred_theta(tr, 0.9, 60.0), 1.0);
  // At the other end, 1 - 0.9 shrunk by exp(-60) is far below the spacing of doubles near 1, so
  // the strict upper bound above holds only through clamping.
  EXPECT_GT(ph::recentred_theta(tr, 0.1, -60.0), 0.0);
  // Log-normal: theta exp(m), bit for bit.
  EXPECT_EQ(ph::recentred_theta(RandomEffectTransform::log_normal(), 3.0, 0.25), 3.0 * std::exp(0.25));
  // The optimiser's coordinate round-trips.
  EXPECT_NEAR(ph::from_free_coordinate(tr, ph::free_coordinate(tr, 0.3)), 0.3, 1e-15);
  // Values outside are moved to just inside the bound, 1 - 1e-12, while the next line shows an
  // interior value returned bit for bit.
  EXPECT_EQ(ph::bounded_theta(tr, 1.5), 0.999999999999);
  EXPECT_EQ(ph::bounded_theta(tr, 0.25), 0.25);
}

TEST(NlmeTransforms, ValidationMessages) {
  const auto logit = [](double l, double u) { return RandomEffectTransform::logit_normal(l, u); };
  // A default-constructed transform is log-normal; the concentration test below relies on this
  // when it fills a whole vector with defaults.
  const RandomEffectTransform log_normal;
  struct Case {
    RandomEffectTransform tr;
    double theta;
    std::string message;
  };
  // The order of the checks shows in the table. Theta must be positive even where the bounds would
  // allow -1, and the bounds (1, 1) are refused before theta = 1 is compared with them. Both ends
  // are exclusive, so theta = 2 fails for (1, 2). The smallest positive double, 5e-324, still
  // counts as > 0, but -0.0 does not.
  const std::vector<Case> cases = {
      {log_normal, 0.0, "theta_pop must be finite and > 0"},
      {log_normal, -0.0, "theta_pop must be finite and > 0"},
      {log_normal, kInf, "theta_pop must be finite and > 0"},
      {log_normal, kNan, "theta_pop must be finite and > 0"},
      {log_normal, 5e-324, ""},
      {logit(-5.0, 5.0), -1.0, "theta_pop must be finite and > 0"},
      {logit(1.0, 1.0), 1.0, "LogitNormal requires finite bounds with lower < upper"},
      {logit(0.0, kInf), 1.0, "LogitNormal requires finite bounds with lower < upper"},
      {logit(kNan, 2.0), 1.0, "LogitNormal requires finite bounds with lower < upper"},
      {logit(1.0, 2.0), 2.0, "theta_pop=2 must satisfy lower < theta_pop < upper for LogitNormal"},
      {logit(1.0, 2.0), 0.5, "theta_pop=0.5 must satisfy lower < theta_pop < upper for LogitNormal"},
      {logit(0.0, 1.0), 0.25, ""},
  };
  for (const Case& c : cases) {
    const auto r = ph::validate_random_effect_transform(c.tr, c.theta);
    EXPECT_EQ(message_of(r), c.message) << c.theta;
    if (!r) {
      EXPECT_EQ(r.error().kind(), kr::core::ErrorKind::Validation);
    }
  }
}

TEST(NlmeTransforms, LogNormalConcentrationsAreThePlainOnes) {
  const std::vector<std::pair<ph::ModelKind, Vector>> kinds = {
      {ph::ModelKind::OneCptIv, {4.0, 30.0}},
      {ph::ModelKind::OneCptOral, {3.0, 35.0, 1.4}},
      {ph::ModelKind::TwoCptIv, {5.0, 20.0, 8.0, 60.0}},
      {ph::ModelKind::TwoCptOral, {5.0, 20.0, 8.0, 60.0, 1.1}},
      {ph::ModelKind::ThreeCptIv, {5.0, 20.0, 8.0, 60.0, 2.0, 150.0}},
      {ph::ModelKind::ThreeCptOral, {5.0, 20.0, 8.0, 60.0, 2.0, 150.0, 1.1}},
  };
  for (const auto& [kind, theta] : kinds) {
    const std::size_t n = theta.size();
    const ph::ConcFn plain = ph::model_kind_conc_fn(kind, 0.8);
    const ph::ConcFn tr = ph::transformed_conc_fn(kind, 0.8, std::vector<RandomEffectTransform>(n));
    Vector eta(n);
    // The effects differ by position (-0.2, -0.1, 0, ...), so exchanging two parameters would
    // change the result.
    for (std::size_t k = 0; k < n; ++k) eta[k] = 0.1 * static_cast<double>(k) - 0.2;
    // Exact equality is intended: the transformed path has to do the same arithmetic as the plain
    // one, not merely come close.
    for (double t : {0.0, 0.5, 3.0, 24.0}) EXPECT_EQ(tr(theta, eta, 100.0, t), plain(theta, eta, 100.0, t));
  }
  // A logit-normal CL in (0, 1) enters the concentration through its transformed value.
  std::vector<RandomEffectTransform> trs(2);
  // Only CL gets bounds; the second entry stays log-normal, so V = 10 exp(0) = 10.
  trs[0] = RandomEffectTransform::logit_normal(0.0, 1.0);
  const ph::ConcFn fn = ph::transformed_conc_fn(ph::ModelKind::OneCptIv, 1.0, trs);
  const double cl = 1.0 / (1.0 + std::exp(-2.0));
  // CL is about 0.8808, which gives 10 exp(-0.26424), about 7.68. A log-normal CL would be 0.5 e^2
  // = 3.69, outside the bounds.
  EXPECT_DOUBLE_EQ(fn(Vector{0.5, 10.0}, Vector{2.0, 0.0}, 100.0, 3.0), 10.0 * std::exp(-cl / 10.0 * 3.0));
}

TEST(NlmeModelKinds, BatchPredictionsAreTheSingleOnes) {
  // The estimators take a subject's predictions through the batch form; it must give the
  // single-time function's bits, also where a kernel switches branch (ka = CL/V).
  const std::vector<std::pair<ph::ModelKind, Vector>> kinds = {
      {ph::ModelKind::OneCptIv, {4.0, 30.0}},
      {ph::ModelKind::OneCptOral, {3.0, 35.0, 1.4}},
      {ph::ModelKind::OneCptOral, {3.0, 30.0, 0.1}},
      {ph::ModelKind::TwoCptIv, {5.0, 20.0, 8.0, 60.0}},
      {ph::ModelKind::TwoCptOral, {5.0, 20.0, 8.0, 60.0, 1.1}},
      {ph::ModelKind::ThreeCptIv, {5.0, 20.0, 8.0, 60.0, 2.0, 150.0}},
      {ph::ModelKind::ThreeCptOral, {5.0, 20.0, 8.0, 60.0, 2.0, 150.0, 1.1}},
  };
  std::vector<ph::Observation> obs;
  // Only the times matter, since the single-time function never receives the observed value; 0.0
  // just fills the field.
  for (double t : {0.0, 1e-9, 0.25, 0.5, 1.0, 3.0, 12.0, 24.0, 200.0}) obs.push_back({t, 0.0});
  for (const auto& [kind, theta] : kinds) {
    const std::size_t n = theta.size();
    const ph::ConcFn fn = ph::model_kind_conc_fn(kind, 0.8);
    // target() yields a pointer only if the function object holds exactly a ThreadSafeConc and
    // null otherwise. Wrapping the prediction function in a lambda would therefore fail the
    // assertion below before anything is dereferenced.
    const auto* plain = fn.target<ph::ThreadSafeConc>();
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(plain->batch, nullptr);
    // Scale 0 leaves the parameters as listed, so the third entry meets ka = CL / V = 0.1 exactly.
    // The other scales separate the rates, and -3 also reverses the signs of the effects.
    for (const double scale : {0.0, 1.0, -3.0}) {
      Vector eta(n);
      for (std::size_t k = 0; k < n; ++k) eta[k] = scale * (0.1 * static_cast<double>(k) - 0.2);
      // Starting from NaN exposes a slot the batch call fails to write, because NaN compares
      // unequal to everything.
      std::vector<double> out(obs.size(), kNan);
      // The batch form takes the 0.8 as an argument, while fn already carries it, so both must be
      // given the same number. The output needs room for one value per observation.
      plain->batch(theta, eta, 250.0, 0.8, obs.data(), obs.size(), out.data());
      for (std::size_t m = 0; m < obs.size(); ++m) {
        EXPECT_EQ(out[m], fn(theta, eta, 250.0, obs[m].t)) << ph::model_kind_name(kind) << " t=" << obs[m].t;
      }
    }
  }
}

TEST(NlmeSaem, CancelStopsARunOnThePool) {
  // 200 subjects put every iteration on the pool (when it has several threads); with 10^9
  // burn-in iterations only a cancel request ends the run, with the cancelled error.
  const Vector theta{5.0, 20.0, 8.0, 60.0, 1.2};
  const ph::ConcFn fn = ph::model_kind_conc_fn(ph::ModelKind::TwoCptOral, 1.0);
  Vector times, y, doses(200, 500.0);
  std::vector<std::size_t> idx;
  for (std::size_t i = 0; i < 200; ++i) {
    for (double t : {0.5, 1.0, 2.0, 4.0, 8.0, 24.0}) {
      times.push_back(t);
      // Noise-free data: all five effects of a subject share one value between 0 and 0.06, chosen
      // by i % 7.
      y.push_back(fn(theta, Vector(5, 0.01 * static_cast<double>(i % 7)), 500.0, t));
      idx.push_back(i);
    }
  }
  const ph::PopulationData data{times, y, idx, 200, doses};
  ph::SaemEstimator est;
  est.n_burn = 1000000000;
  est.covariance_step = false;
  auto omega = ph::OmegaMatrix::from_diagonal(Vector(5, 0.3));
  // This must come before the thread starts. A failed ASSERT returns from the test, and destroying
  // a std::thread that was not joined ends the whole process.
  ASSERT_TRUE(omega);
  // The fit blocks the test's own thread, so the request has to come from a second one, 50 ms
  // later.
  std::thread canceller([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kr::platform::cancel::request();
  });
  const auto r = ph::saem_fit_kind_correlated(est, ph::ModelKind::TwoCptOral, data, 1.0,
                                              kr::models::pk::ErrorModel::additive(0.1), theta, *omega);
  // Join before clearing: if the fit returned early, a request still to come would otherwise set
  // the flag after clear() and cancel later work in the same process.
  canceller.join();
  kr::platform::cancel::clear();
  ASSERT_FALSE(r);
  EXPECT_TRUE(kr::platform::cancel::is_cancelled_error(r.error()));
}

// Builds a power covariate on parameter 0, which is CL in these models, with one trajectory per
// subject. The factor on the parameter is (value / reference)^exponent.
TimeVaryingCovariateSpec weight(std::vector<ph::CovariateTrajectory> trajectories, CovariateInterpolation how,
                                double exponent = 1.0, double reference = 70.0) {
  TimeVaryingCovariateSpec c;
  c.param_idx = 0;
  c.trajectories = std::move(trajectories);
  c.reference = reference;
  c.relationship = ph::CovariateRelationship::power(exponent);
  c.interpolation = how;
  return c;
}

TEST(NlmeTimeVarying, InterpolationValues) {
  using enum CovariateInterpolation;
  const ph::CovariateTrajectory three = {{0, 70}, {24, 80}, {48, 90}};
  // Two points at t = 10 make a jump from 2 to 3.
  const ph::CovariateTrajectory tied = {{0, 1}, {10, 2}, {10, 3}, {20, 4}};
  struct Case {
    const ph::CovariateTrajectory* points;
    CovariateInterpolation how;
    double t, value;
  };
  const ph::CovariateTrajectory none, one = {{5, 42}};
  // Locf keeps the earlier value at an inner point (t = 24 gives 70) but takes the last value from
  // the final point on (t = 48 gives 90); times before the first point get the first value. Linear
  // at 36 is halfway between 80 and 90. At the tie the first value, 2, holds, and at 15 the line
  // runs from 3 to 4. A NaN time gives the last value and an empty trajectory gives 0.
  const std::vector<Case> cases = {
      {&three, Locf, 24.0, 70.0},  {&three, Locf, 48.0, 90.0},   {&three, Locf, -5.0, 70.0},
      {&three, Locf, 30.0, 80.0},  {&three, Linear, 36.0, 85.0}, {&three, Linear, 100.0, 90.0},
      {&three, Linear, kNan, 90.0}, {&tied, Linear, 10.0, 2.0},  {&tied, Linear, 15.0, 3.5},
      {&none, Linear, 3.0, 0.0},   {&one, Locf, 100.0, 42.0},
  };
  for (const Case& c : cases) EXPECT_EQ(ph::covariate_value_at(*c.points, c.how, c.t), c.value) << c.t;

  // CL = 5 with weight (0, 70), (24, 80), reference 70, exponent 1.
  const std::vector<ph::CovariateTrajectory> traj = {{{0, 70}, {24, 80}}};
  const Vector theta = {5.0, 30.0, 1.2};
  const auto locf = std::vector{weight(traj, Locf)};
  const auto linear = std::vector{weight(traj, Linear)};
  // At 12 the weight is still 70, so the factor is exactly 1 and CL keeps its bits.
  EXPECT_EQ(ph::apply_all_time_varying_covariates(theta, locf, 0, 12.0)[0], 5.0);
  // 5 (80/70)^1 is 5.7142857142857135 in doubles; 5 * 80 / 70 would round to ...714.
  EXPECT_EQ(ph::apply_all_time_varying_covariates(theta, locf, 0, 24.0)[0], 5.0 * (80.0 / 70.0));
  EXPECT_DOUBLE_EQ(ph::apply_all_time_varying_covariates(theta, locf, 0, 30.0)[0], 5.714285714285714);
  // The interpolated weight at 12 is 75, so CL = 5 x 75 / 70.
  EXPECT_EQ(ph::apply_all_time_varying_covariates(theta, linear, 0, 12.0)[0], 5.357142857142857);
  // Reference 0 disables the effect; two effects on one parameter multiply.
  EXPECT_EQ(ph::apply_all_time_varying_covariates(theta, std::vector{weight(traj, Locf, 1.0, 0.0)}, 0, 30.0), theta);
  // The exponents add up to 1 + 2 = 3, so the product of both factors is (80/70)^3 and CL is about
  // 7.46.
  const auto both = std::vector{weight(traj, Locf), weight(traj, Locf, 2.0)};
  EXPECT_DOUBLE_EQ(ph::apply_all_time_varying_covariates(theta, both, 0, 30.0)[0], 5.0 * std::pow(80.0 / 70.0, 3));
}

TEST(NlmeTimeVarying, ValidationMessages) {
  using enum CovariateInterpolation;
  const std::vector<ph::CovariateTrajectory> good = {{{0, 70}}, {{0, 60}, {5, 61}}};
  // Puts an unchanged covariate first and the altered one second, hence the index [1] in the
  // messages. weight() takes its trajectories by value, so a change in one case cannot leak into
  // another.
  auto with = [&](auto change) {
    auto c = weight(good, Locf);
    change(c);
    return std::vector{weight(good, Linear), c};
  };
  struct Case {
    std::vector<TimeVaryingCovariateSpec> covs;
    std::string message;
  };
  // Index 3 is the first one out of range for three parameters. Equal neighbouring times pass as
  // sorted, which the tied points in the interpolation test need, and reference 0 passes because
  // it switches the effect off. An empty list of covariates is valid.
  std::vector<Case> cases = {
      {with([](auto& c) { c.param_idx = 3; }),
       "time-varying covariate[1] param_idx 3 out of range for model with 3 parameters"},
      {with([](auto& c) { c.trajectories.pop_back(); }), "time-varying covariate[1] trajectories length 1 != n_subjects 2"},
      {with([](auto& c) { c.reference = kInf; }), "time-varying covariate[1] reference must be finite"},
      {with([](auto& c) { c.trajectories[1].clear(); }),
       "time-varying covariate[1] subject 1 trajectory must not be empty"},
      {with([](auto& c) { c.trajectories[1][1].first = kNan; }),
       "time-varying covariate[1] subject 1 point 1 must be finite"},
      {with([](auto& c) { c.trajectories[0] = {{0, 70}, {24, 71}, {12, 72}}; }),
       "time-varying covariate[1] subject 0 trajectory must be sorted by time"},
      {with([](auto& c) { c.trajectories[0] = {{0, 70}, {0, 71}}; }), ""},
      // (x / reference)^exponent has no meaning for a reference or value that is not > 0.
      {with([](auto& c) { c.reference = 0.0; }), ""},
      {with([](auto& c) { c.reference = -70.0; }),
       "time-varying covariate[1] reference must be finite and >= 0 for a power relationship, got -70"},
      {with([](auto& c) { c.trajectories[1][1].second = -61.0; }),
       "time-varying covariate[1] subject 1 point 1 value must be finite and > 0 for a power relationship, got -61"},
      {with([](auto& c) { c.relationship.exponent = kNan; }), "time-varying covariate[1] exponent must be finite"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    const auto r = ph::validate_time_varying_covariates(c.covs, 2);
    EXPECT_EQ(message_of(r), c.message);
  }
  // Relationships without a formula are refused by name, after the layout checks.
  auto exp_cov = with([](auto& c) { c.relationship.kind = ph::CovariateRelationshipKind::Exponential; });
  const auto r = ph::validate_time_varying_covariates(exp_cov, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kr::core::ErrorKind::NotImplemented);
  EXPECT_EQ(r.error().message(), "time-varying covariate[1] (param_idx 0): the exponential relationship has no "
                                 "formula; only power covariates are applied");
  // With both problems present the index error wins, so a wrong layout is reported before the
  // unsupported relationship.
  exp_cov[1].param_idx = 7;
  EXPECT_EQ(message_of(ph::validate_time_varying_covariates(exp_cov, 2)),
            "time-varying covariate[1] param_idx 7 out of range for model with 3 parameters");
}

TEST(NlmeTimeVarying, PredictionFunction) {
  const Vector doses = {100.0, 250.0, 40.0};
  const ph::ConcFn plain = ph::model_kind_conc_fn(ph::ModelKind::OneCptOral, 0.7);
  // In the returned function the dose argument carries the subject number, and the real dose is
  // looked up in doses: 1.0 selects 250.
  const ph::ConcFn tv = ph::time_varying_conc_fn({}, doses, 0.7);
  const Vector theta = {3.0, 35.0, 1.4}, eta = {0.1, -0.2, 0.05};
  for (double t : {0.0, 1.0, 7.5}) {
    EXPECT_EQ(tv(theta, eta, 1.0, t), plain(theta, eta, 250.0, t));
    // The subject number is converted back by a saturating cast.
    EXPECT_EQ(tv(theta, eta, 1.9, t), plain(theta, eta, 250.0, t));
    // Negative and NaN numbers end up at subject 0 with dose 100, and a huge one at the last
    // subject with dose 40, so the lookup stays within the three doses.
    EXPECT_EQ(tv(theta, eta, -3.0, t), plain(theta, eta, 100.0, t));
    EXPECT_EQ(tv(theta, eta, kNan, t), plain(theta, eta, 100.0, t));
    EXPECT_EQ(tv(theta, eta, 1e300, t), plain(theta, eta, 40.0, t));
  }
  // The parameters that hold at t: CL doubles from t = 10 on.
  const std::vector<ph::CovariateTrajectory> traj = {{{0, 1}}, {{0, 1}, {10, 2}}, {{0, 1}}};
  const ph::ConcFn cov = ph::time_varying_conc_fn({weight(traj, CovariateInterpolation::Locf, 1.0, 1.0)}, doses, 0.7);
  EXPECT_EQ(cov(theta, eta, 1.0, 5.0), plain(theta, eta, 250.0, 5.0));
  // The prediction uses the parameters in force at t for the whole time since the dose: at t = 12
  // it equals a plain curve with CL = 3 x 2 = 6 from the start, not one pieced together at t = 10.
  EXPECT_EQ(cov(theta, eta, 1.0, 12.0), plain(Vector{6.0, 35.0, 1.4}, eta, 250.0, 12.0));
}

}  // namespace
