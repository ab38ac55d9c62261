// PK models of the contract: the residual error terms against their textbook normal
// densities, the construction and evaluation checks in their order, gradients of all
// six models against central differences for every error kind and LLOQ policy, and the
// population model's joint density.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "models/pk/concentrations.hpp"
#include "models/pk/error_model.hpp"
#include "models/pk/models.hpp"
#include "models/pk/population.hpp"
#include "support/gradient_check.hpp"

namespace pk = kr::models::pk;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Turns any Result into one string, so success and failure go through the same EXPECT_EQ: a value
// becomes "<ok>", an error its display text. A check that wrongly passes then shows up as "<ok>"
// against the expected message.
template <class T>
std::string error_of(const kr::Result<T>& r) {
  return r ? std::string("<ok>") : r.error().display();
}

// validate() returns a Result as well, so the error models are checked by the same string
// comparison as the create() and nll() calls below.
std::string validate(const pk::ErrorModel& em) { return error_of(em.validate()); }

// One instance per error kind. The derivative and gradient tests loop over this list, so a kind
// added here is covered by both without further changes.
const std::vector<pk::ErrorModel> kErrorModels{pk::ErrorModel::additive(0.4), pk::ErrorModel::proportional(0.15),
                                               pk::ErrorModel::combined(0.2, 0.1), pk::ErrorModel::exponential(0.2),
                                               pk::ErrorModel::power(0.3, 0.7)};
const pk::LloqPolicy kPolicies[] = {pk::LloqPolicy::Ignore, pk::LloqPolicy::ReplaceHalf, pk::LloqPolicy::Censored};

// A sampling schedule with two observations below the LLOQ of 0.5.
const std::vector<double> kTimes{0.25, 0.5, 1.0, 2.0, 4.0, 8.0, 12.0, 24.0, 48.0};
// The two values below 0.5 have to stay last: NllSumsTheTermsAtTheClosedForm drops them by cutting
// two entries from the end. The values are all positive because the exponential kind answers y = 0
// with a constant penalty, and the times start after 0 because an oral prediction of 0 gives NaN
// under proportional error.
const std::vector<double> kY{1.9, 3.1, 4.2, 4.0, 3.1, 1.9, 1.2, 0.3, 0.05};

}  // namespace

TEST(PkErrorModel, ValidationMessagesInOrder) {
  EXPECT_EQ(validate(pk::ErrorModel::additive(0.0)), "Validation error: sigma must be finite and > 0");
  EXPECT_EQ(validate(pk::ErrorModel::proportional(-1.0)), "Validation error: sigma_prop must be finite and > 0");
  // Both sigmas are bad here and the additive one is reported, which fixes the order. The next
  // case repairs it, so that the proportional one surfaces.
  EXPECT_EQ(validate(pk::ErrorModel::combined(0.0, kNaN)), "Validation error: sigma_add must be finite and > 0");
  EXPECT_EQ(validate(pk::ErrorModel::combined(0.5, kNaN)), "Validation error: sigma_prop must be finite and > 0");
  EXPECT_EQ(validate(pk::ErrorModel::exponential(kInf)), "Validation error: sigma_exp must be finite and > 0");
  EXPECT_EQ(validate(pk::ErrorModel::power(kNaN, kInf)), "Validation error: sigma_power must be finite and > 0");
  EXPECT_EQ(validate(pk::ErrorModel::power(0.1, kInf)), "Validation error: power exponent must be finite");
  // The exponent only has to be finite; negative and zero values are accepted, unlike the sigmas.
  EXPECT_EQ(validate(pk::ErrorModel::power(0.1, -2.0)), "<ok>");
  EXPECT_EQ(validate(pk::ErrorModel::power(0.1, 0.0)), "<ok>");
}

TEST(PkErrorModel, TermsAreNormalDensitiesWithoutTheConstant) {
  const double f = 3.0, y = 2.4, half_ln_2pi = 0.5 * std::log(2 * M_PI);
  // Adds the constant 0.5 ln(2 pi) and takes it away again, which leaves 0.5 z^2 + ln sd, the form
  // observation_nll returns. For x = 2.4, mu = 3, sd = 0.4: z = -1.5, so 1.125 - 0.916 = 0.209.
  // The cancellation costs a few rounding errors, hence tolerances of 1e-14 and not equality.
  auto normal_nll = [&](double x, double mu, double sd) {
    return -(-0.5 * std::pow((x - mu) / sd, 2) - std::log(sd) - half_ln_2pi) - half_ln_2pi;
  };
  const std::optional<double> none;
  const auto p = pk::LloqPolicy::Censored;
  EXPECT_NEAR(pk::observation_nll(f, y, pk::ErrorModel::additive(0.4), none, p), normal_nll(y, f, 0.4), 1e-14);
  // The sd scales with the prediction and not with the observation: 0.15 * 3.0 = 0.45.
  EXPECT_NEAR(pk::observation_nll(f, y, pk::ErrorModel::proportional(0.15), none, p), normal_nll(y, f, 0.45), 1e-14);
  // The two parts add as variances: 0.2^2 = 0.04 and (0.1 * 3)^2 = 0.09, giving an sd of about
  // 0.361, not 0.5.
  EXPECT_NEAR(pk::observation_nll(f, y, pk::ErrorModel::combined(0.2, 0.1), none, p),
              normal_nll(y, f, std::sqrt(0.04 + 0.09)), 1e-14);
  EXPECT_NEAR(pk::observation_nll(f, y, pk::ErrorModel::power(0.3, 0.7), none, p),
              normal_nll(y, f, 0.3 * std::pow(f, 0.7)), 1e-14);
  // log-normal: normal of ln y around ln f, plus the Jacobian ln y.
  EXPECT_NEAR(pk::observation_nll(f, y, pk::ErrorModel::exponential(0.2), none, p),
              normal_nll(std::log(y), std::log(f), 0.2) + std::log(y), 1e-14);

  const pk::ErrorModel add = pk::ErrorModel::additive(0.4);
  // Below the LLOQ (strictly): ignored, replaced by lloq / 2, or censored at Phi(z).
  EXPECT_EQ(pk::observation_nll(f, 0.1, add, 0.5, pk::LloqPolicy::Ignore), 0.0);
  // The observed 0.1 is replaced by 0.5 / 2 = 0.25 and then treated as an ordinary observation.
  EXPECT_NEAR(pk::observation_nll(f, 0.1, add, 0.5, pk::LloqPolicy::ReplaceHalf), normal_nll(0.25, f, 0.4), 1e-13);
  // With the prediction at the LLOQ, z = 0 and Phi(z) = 0.5, so the term is ln 2. The recorded
  // value 0.1 does not enter a censored term.
  EXPECT_NEAR(pk::observation_nll(0.5, 0.1, add, 0.5, pk::LloqPolicy::Censored), std::log(2.0), 1e-15);
  // z = (0.5 - 0.9) / 0.4 = -1, so the term is -ln Phi(-1), about 1.84. The erfc form is Phi
  // written out independently.
  EXPECT_NEAR(pk::observation_nll(0.9, 0.1, add, 0.5, pk::LloqPolicy::Censored),
              -std::log(0.5 * std::erfc(1.0 / std::sqrt(2.0))), 1e-14);
  // At the LLOQ exactly: an ordinary observation under every policy.
  for (auto policy : kPolicies)
    EXPECT_EQ(pk::observation_nll(f, 0.5, add, 0.5, policy), pk::observation_nll(f, 0.5, add, std::nullopt, policy));
  // Far above the LLOQ the probability is floored at 1e-300; the derivative stays finite.
  EXPECT_EQ(pk::observation_nll(1e3, 0.1, add, 0.5, pk::LloqPolicy::Censored), 690.7755278982137);
  // z is about -2499 here, where both the normal density and Phi underflow to 0. Their plain ratio
  // would be 0 / 0, so this guards the gradient in the far tail.
  EXPECT_TRUE(std::isfinite(pk::observation_nll_grad(1e3, 0.1, add, 0.5, pk::LloqPolicy::Censored)));
  // Exponential at y = 0: the constant penalty.
  EXPECT_EQ(pk::observation_nll(f, 0.0, pk::ErrorModel::exponential(0.2), none, p), 1e12);
  // The penalty does not depend on f, so its derivative is exactly 0.
  EXPECT_EQ(pk::observation_nll_grad(f, 0.0, pk::ErrorModel::exponential(0.2), none, p), 0.0);
  // Power at f = 0: variance floored, residual not.
  const double sd0 = 0.3 * std::pow(1e-30, 0.7);
  // The expected sd uses 1e-30 in place of the prediction 0, which gives ln sd0 of about -49.6
  // where an unfloored variance would give ln 0.
  EXPECT_NEAR(pk::observation_nll(0.0, 1e-29, pk::ErrorModel::power(0.3, 0.7), none, p),
              std::log(sd0) + 0.5 * std::pow(1e-29 / sd0, 2), 1e-9);
  // Proportional at f = 0 (oral model at t = 0): variance 0, NaN term, as documented.
  EXPECT_TRUE(std::isnan(pk::observation_nll(0.0, 0.0, pk::ErrorModel::proportional(0.1), none, p)));
}

TEST(PkErrorModel, DerivativesMatchCentralDifferences) {
  for (const auto& em : kErrorModels) {
    for (auto policy : kPolicies) {
      // The low value goes through the policy's own branch, the high one through the ordinary term
      // under each policy, so both sides of the LLOQ are differentiated.
      for (double y : {0.1, 2.4}) {        // below / above the LLOQ 0.5
        for (double f : {0.3, 0.8, 3.0}) {
          // The step is relative to f, which keeps f - h positive for the kinds that take a
          // logarithm or a power of the prediction.
          const double h = 1e-6 * f;
          const double fd = (pk::observation_nll(f + h, y, em, 0.5, policy) -
                             pk::observation_nll(f - h, y, em, 0.5, policy)) / (2 * h);
          const double g = pk::observation_nll_grad(f, y, em, 0.5, policy);
          // The tolerance is relative for slopes above 1 and absolute below: a slope of 50 may be
          // off by 5e-5, a slope of 0, as for ignored observations, by 1e-6.
          EXPECT_NEAR(g, fd, 1e-6 * std::max(1.0, std::abs(fd)))
              << "kind " << int(em.kind) << " policy " << int(policy) << " y " << y << " f " << f;
        }
      }
    }
  }
}

// Several cases break two rules at once, and the message shows which check runs first. Together
// they pin this order: times empty, lengths, time values, y, then the error model before the LLOQ.
TEST(PkModels, ConstructionChecksInOrder) {
  const auto add = pk::ErrorModel::additive(0.1);
  const auto none = std::nullopt;
  const auto pol = pk::LloqPolicy::Censored;
  auto iv = [&](std::vector<double> t, std::vector<double> y, double dose, pk::ErrorModel em,
                std::optional<double> lloq) {
    return error_of(pk::TwoCompartmentIvPkModel::create(std::move(t), std::move(y), dose, em, lloq, pol));
  };
  auto oral = [&](std::vector<double> t, std::vector<double> y, double dose, double f, pk::ErrorModel em,
                  std::optional<double> lloq) {
    return error_of(pk::ThreeCompartmentOralPkModel::create(std::move(t), std::move(y), dose, f, em, lloq, pol));
  };
  // The lengths 0 and 1 differ too, yet the empty schedule is reported.
  EXPECT_EQ(iv({}, {1.0}, 100, add, none), "Validation error: times must be non-empty");
  EXPECT_EQ(iv({1, 2, 3}, {1, 2}, 100, add, none), "Validation error: times/y length mismatch: 3 vs 2");
  // Negative zero passes because -0.0 >= 0 holds in IEEE arithmetic; the next case shows that the
  // smallest step below zero does not.
  EXPECT_EQ(iv({-0.0}, {1}, 100, add, none), "<ok>");
  EXPECT_EQ(iv({-1e-300}, {-1}, 100, add, none), "Validation error: times must be finite and >= 0");
  EXPECT_EQ(iv({kNaN}, {1}, 100, add, none), "Validation error: times must be finite and >= 0");
  EXPECT_EQ(iv({1}, {kInf}, 100, add, none), "Validation error: y must be finite and >= 0");
  EXPECT_EQ(iv({1}, {1}, 0.0, add, none), "Validation error: dose must be finite and > 0");
  EXPECT_EQ(oral({1}, {1}, 100, kNaN, add, none), "Validation error: bioavailability must be finite and > 0");
  // A bioavailability above 1 is accepted; only finite and positive is required.
  EXPECT_EQ(oral({1}, {1}, 100, 1.5, add, none), "<ok>");
  // The LLOQ of -1 is invalid as well, but the error model is validated first. The next case has a
  // valid error model and reaches the LLOQ check.
  EXPECT_EQ(oral({1}, {1}, 100, 1.0, pk::ErrorModel::combined(0.0, 0.1), -1.0),
            "Validation error: sigma_add must be finite and > 0");
  EXPECT_EQ(oral({1}, {1}, 100, 1.0, add, -1.0), "Validation error: lloq must be finite and >= 0");
  EXPECT_EQ(oral({1}, {1}, 100, 1.0, add, kNaN), "Validation error: lloq must be finite and >= 0");
}

TEST(PkModels, ParameterChecksAndSurface) {
  auto m = pk::ThreeCompartmentOralPkModel::create(kTimes, kY, 100, 1.0, pk::ErrorModel::additive(0.3), std::nullopt,
                                                   pk::LloqPolicy::Censored);
  ASSERT_TRUE(m);
  // The three-compartment order puts each exchange rate before its volume (v2 at index 3, v3 at
  // index 5), while the two-compartment models take v2 before q. Vectors can't be carried over
  // between the two.
  EXPECT_EQ(error_of(m->nll(std::vector<double>{1, 10, 0.5, 20, 0.3, 30})),
            "Validation error: expected 7 parameters, got 6");
  EXPECT_EQ(error_of(m->grad_nll(std::vector<double>{1, 10, 0, 20, 0.3, 30, 1.5})),
            "Validation error: params must be finite and > 0");
  // nll() checks only the length and that values are finite and positive. The bounds returned by
  // parameter_bounds() are not enforced there: 0.001 lies under the 0.01 of index 2 and still
  // evaluates.
  EXPECT_TRUE(m->nll(std::vector<double>{1, 10, 0.001, 20, 0.3, 30, 1.5}).has_value());  // below its bound
  EXPECT_EQ(m->dim(), 7u);
  const auto b = m->parameter_bounds();
  EXPECT_EQ(b[2].first, 0.01);
  EXPECT_EQ(b[4].first, 0.01);
  EXPECT_EQ(b[0].first, 1e-12);
  EXPECT_EQ(b[6].second, kInf);

  auto iv = pk::TwoCompartmentIvPkModel::create({0.0, 1.0}, {10, 8}, 100, pk::ErrorModel::additive(0.3),
                                                std::nullopt, pk::LloqPolicy::Censored);
  // Names and start values share one order, which is also the order nll() and predict() read.
  EXPECT_EQ(iv->parameter_names(), (std::vector<std::string>{"cl", "v1", "v2", "q"}));
  EXPECT_EQ(iv->parameter_init(), (std::vector<double>{1.0, 10.0, 20.0, 0.5}));
  // At time 0 the whole dose is in the central volume: 100 / 10 = 10. The two exponential
  // coefficients sum to 1 only up to rounding, so the comparison allows a few units in the last
  // place.
  EXPECT_DOUBLE_EQ(iv->predict(std::vector<double>{1, 10, 20, 0.5})[0], 10.0);  // A + B = 1
}

TEST(PkModels, AVanishingPeripheralCompartmentIsARidgeWithRestarts) {
  // A peripheral volume below 1e-5 of the central one holds at most that share of the drug:
  // the likelihood is that of one compartment fewer and the compartment's exchange rate is
  // free. The note names the volume with its own rate, a restart goes back to the table.
  auto iv = *pk::TwoCompartmentIvPkModel::create(kTimes, kY, 100, pk::ErrorModel::additive(0.3), std::nullopt,
                                                 pk::LloqPolicy::Censored);
  // 7.9e-6 / 11.5 = 6.9e-7, below the 1e-5 limit.
  EXPECT_EQ(iv.flat_note(std::vector<double>{4.3, 11.5, 7.9e-6, 17.0}),
            "stopped on a ridge: the peripheral volume v2 is 6.9e-7 of v1, so that q is not identified and the "
            "likelihood is that of one compartment fewer");
  EXPECT_EQ(iv.plateau_restarts(std::vector<double>{4.3, 11.5, 7.9e-6, 17.0}),
            (std::vector<std::vector<double>>{iv.parameter_init()}));
  // Points without a ridge, including malformed ones, yield an empty note and not an error. The
  // first lies just over the limit: 1.2e-4 / 11.5 = 1.04e-5.
  for (const std::vector<double>& p : {std::vector<double>{4.3, 11.5, 1.2e-4, 17.0},  // 1.04e-5 of v1
                                       std::vector<double>{4.3, 11.5, 7.9e-6},         // not a point of the model
                                       std::vector<double>{4.3, 11.5, 0.0, 17.0}}) {
    EXPECT_EQ(iv.flat_note(p), "");
  }
  // Restarts follow the note: no ridge, no new start vector.
  EXPECT_TRUE(iv.plateau_restarts(std::vector<double>{4.3, 11.5, 1.2e-4, 17.0}).empty());
  // The other end: a peripheral volume that gives back nothing within the observations.
  EXPECT_EQ(iv.flat_note(std::vector<double>{4.3, 11.5, 1e15, 17.0}),
            "stopped on a ridge: the peripheral volume v2 gives back q / v2 = 1.7e-14 of its amount per unit of time, "
            "nothing within the observations, so that v2 is not identified and the likelihood is that of one "
            "compartment fewer");
  // Here q / v2 = 1.7e-3 per unit of time, so over the 48 units observed about 8 % flows back.
  // That is visible in the data, and no note is given.
  EXPECT_EQ(iv.flat_note(std::vector<double>{4.3, 11.5, 1e4, 17.0}), "");
  auto three = *pk::ThreeCompartmentOralPkModel::create(kTimes, kY, 100, 1.0, pk::ErrorModel::additive(0.3),
                                                        std::nullopt, pk::LloqPolicy::Censored);
  // 1e-5 / 10 = 1.0e-6. The note has to pair v3 with q3; the cases after it check the same for v2
  // and q2.
  EXPECT_EQ(three.flat_note(std::vector<double>{1, 10, 0.5, 20, 0.3, 1e-5, 1.5}),
            "stopped on a ridge: the peripheral volume v3 is 1.0e-6 of v1, so that q3 is not identified and the "
            "likelihood is that of one compartment fewer");
  // The first 64 characters end right after "so", which leaves the name of the exchange rate to
  // the next check.
  EXPECT_EQ(three.flat_note(std::vector<double>{1, 10, 0.5, 2e-5, 0.3, 30, 1.5}).substr(0, 64),
            "stopped on a ridge: the peripheral volume v2 is 2.0e-6 of v1, so");
  EXPECT_NE(three.flat_note(std::vector<double>{1, 10, 0.5, 2e-5, 0.3, 30, 1.5}).find("that q2 is"), std::string::npos);
  // Where every prediction also vanishes beside the data (1e-10 against 4.2), the plateau
  // is named: no compartment's ridge is the cause there.
  const std::vector<double> both{1.0, 1e12, 1e5, 0.5};
  // The volume ratio 1e5 / 1e12 = 1e-7 would meet the ridge condition too, so this fixes the
  // precedence: the plateau is tested before the ridge.
  EXPECT_EQ(iv.flat_note(both),
            "stopped on a plateau: every prediction vanishes beside the data and the likelihood is flat there");
  EXPECT_EQ(iv.plateau_restarts(both), (std::vector<std::vector<double>>{iv.parameter_init()}));
}

TEST(PkModels, NllSumsTheTermsAtTheClosedForm) {
  const auto em = pk::ErrorModel::combined(0.2, 0.1);
  auto m = pk::TwoCompartmentOralPkModel::create(kTimes, kY, 320, 0.8, em, 0.5, pk::LloqPolicy::Censored);
  const std::vector<double> p{2.1, 14.0, 40.0, 3.3, 1.2};
  double want = 0.0;
  // Sums in observation order, one term per time. Mind the argument order: conc_oral_2cpt takes
  // the time third, before the parameters, whereas conc_oral_1cpt takes it last.
  for (std::size_t i = 0; i < kTimes.size(); ++i)
    want += pk::observation_nll(pk::conc_oral_2cpt(320, 0.8, kTimes[i], 2.1, 14.0, 40.0, 3.3, 1.2), kY[i], em, 0.5,
                                pk::LloqPolicy::Censored);
  EXPECT_DOUBLE_EQ(*m->nll(p), want);
  // Ignored observations below the LLOQ change neither value nor gradient.
  auto all = pk::TwoCompartmentOralPkModel::create(kTimes, kY, 320, 0.8, em, 0.5, pk::LloqPolicy::Ignore);
  // Drops the samples at 24 and 48, the two below the LLOQ.
  auto kept = pk::TwoCompartmentOralPkModel::create(std::vector<double>(kTimes.begin(), kTimes.end() - 2),
                                                    std::vector<double>(kY.begin(), kY.end() - 2), 320, 0.8, em, 0.5,
                                                    pk::LloqPolicy::Ignore);
  // Equality is exact on purpose: an ignored observation has to contribute 0 to the sum and to the
  // gradient, not merely something small.
  EXPECT_EQ(*all->nll(p), *kept->nll(p));
  EXPECT_EQ(*all->grad_nll(p), *kept->grad_nll(p));
}

TEST(PkModels, GradientsOfEveryModelErrorKindAndPolicy) {
  kr::test::GradientCheckOptions opt;
  opt.rtol = 2e-6;
  opt.atol = 1e-6;
  for (const auto& em : kErrorModels) {
    for (auto policy : kPolicies) {
      // Names the combination in a failure message; without it, a failure among the fifteen
      // combinations could not be told apart.
      SCOPED_TRACE("kind " + std::to_string(int(em.kind)) + " policy " + std::to_string(int(policy)));
      auto m1 = *pk::OneCompartmentOralPkModel::create(kTimes, kY, 320, 0.8, em, 0.5, policy);
      auto m2 = *pk::TwoCompartmentIvPkModel::create(kTimes, kY, 320, em, 0.5, policy);
      auto m3 = *pk::TwoCompartmentOralPkModel::create(kTimes, kY, 320, 0.8, em, 0.5, policy);
      auto m4 = *pk::ThreeCompartmentIvPkModel::create(kTimes, kY, 320, em, 0.5, policy);
      auto m5 = *pk::ThreeCompartmentOralPkModel::create(kTimes, kY, 320, 0.8, em, 0.5, policy);
      // The points describe similar kinetics in each model's own order: m2 and m3 read v2 = 90
      // before q = 7, while m4 and m5 have 7 before 90. Oral models end with the absorption rate,
      // which the IV models lack.
      EXPECT_TRUE(kr::test::gradient_check(m1, std::vector<double>{6.0, 60.0, 1.3}, opt));
      EXPECT_TRUE(kr::test::gradient_check(m2, std::vector<double>{5.0, 40.0, 90.0, 7.0}, opt));
      EXPECT_TRUE(kr::test::gradient_check(m3, std::vector<double>{5.0, 40.0, 90.0, 7.0, 1.4}, opt));
      EXPECT_TRUE(kr::test::gradient_check(m4, std::vector<double>{5.0, 40.0, 7.0, 90.0, 1.5, 250.0}, opt));
      EXPECT_TRUE(kr::test::gradient_check(m5, std::vector<double>{5.0, 40.0, 7.0, 90.0, 1.5, 250.0, 1.4}, opt));
      EXPECT_TRUE(kr::test::expect_ad(m2));
      EXPECT_TRUE(kr::test::expect_ad(m5));
    }
  }
}

TEST(PkPopulation, SurfaceChecksAndJointDensity) {
  const auto add = pk::ErrorModel::additive(0.3);
  auto err = [&](std::vector<double> t, std::vector<double> y, std::vector<std::uint64_t> s, std::uint64_t n) {
    return error_of(pk::OneCompartmentOralPkNlmeModel::create(std::move(t), std::move(y), std::move(s), n, 100, 1.0,
                                                              add, std::nullopt, pk::LloqPolicy::Censored));
  };
  EXPECT_EQ(err({}, {}, {}, 0), "Validation error: times must be non-empty");
  EXPECT_EQ(err({1, 2, 3}, {1, 2, 3}, {0, 1}, 2), "Validation error: times/y/subject_idx length mismatch: 3, 3, 2");
  EXPECT_EQ(err({1}, {1}, {0}, 0), "Validation error: n_subjects must be > 0");
  // Subject indices count from zero, so index 2 is out of range for two subjects.
  EXPECT_EQ(err({1}, {1}, {2}, 2), "Validation error: subject_idx must be in [0, n_subjects)");
  // The subject index is valid here, so the cap on the count is the only rule broken.
  EXPECT_EQ(err({1}, {1}, {0}, std::uint64_t{1} << 62), "Validation error: n_subjects must be <= 1000000");
  EXPECT_EQ(err({1}, {-1}, {0}, 1), "Validation error: y must be finite and >= 0");
  EXPECT_EQ(error_of(pk::OneCompartmentOralPkNlmeModel::create({1}, {1}, {0}, 1, 100, 1.5, add, std::nullopt,
                                                               pk::LloqPolicy::Censored)),
            "<ok>");

  auto m = pk::OneCompartmentOralPkNlmeModel::create({0.5, 1, 4, 0.5, 2, 8}, {2.1, 3.0, 2.2, 1.5, 2.6, 1.0},
                                                     {0, 0, 0, 1, 1, 1}, 2, 100, 0.9, add, 0.5,
                                                     pk::LloqPolicy::Censored);
  ASSERT_TRUE(m);
  // Three population values, three omegas and three etas for each of two subjects: 3 + 3 + 3 * 2 =
  // 12.
  EXPECT_EQ(m->dim(), 12u);
  // Etas are grouped by parameter and then by subject, not the other way round. The eta of
  // parameter e for subject i sits at 6 + 2e + i, which the index arithmetic below relies on.
  EXPECT_EQ(m->parameter_names(),
            (std::vector<std::string>{"cl_pop", "v_pop", "ka_pop", "omega_cl", "omega_v", "omega_ka", "eta_cl[0]",
                                      "eta_cl[1]", "eta_v[0]", "eta_v[1]", "eta_ka[0]", "eta_ka[1]"}));
  EXPECT_EQ(error_of(m->nll(std::vector<double>(11, 1.0))), "Validation error: expected 12 parameters, got 11");
  auto bad = m->parameter_init();
  // Index 4 is omega_v. An omega divides its etas and enters a logarithm, so 0 is refused. The
  // etas are free of this rule: x below holds negative ones.
  bad[4] = 0.0;
  EXPECT_EQ(error_of(m->grad_nll(bad)), "Validation error: population/omega params must be finite and > 0");

  // The joint density: the data terms at the individual parameters plus the normal terms.
  const std::vector<double> x{3.0, 30.0, 1.1, 0.3, 0.25, 0.4, 0.2, -0.1, 0.05, -0.3, 0.1, 0.4};
  const double times[6] = {0.5, 1, 4, 0.5, 2, 8}, y[6] = {2.1, 3.0, 2.2, 1.5, 2.6, 1.0};
  double want = 0.0;
  for (int j = 0; j < 6; ++j) {
    // Observations come in blocks of three, so j / 3 reproduces the subject_idx passed to
    // create().
    const int s = j / 3;
    // Individual parameters are log-normal around the population value: for subject 0, cl = 3.0 *
    // exp(0.2) = 3.66. The exponential keeps them positive for either sign of eta.
    const double cl = 3.0 * std::exp(x[6 + s]), v = 30.0 * std::exp(x[8 + s]), ka = 1.1 * std::exp(x[10 + s]);
    want += pk::observation_nll(pk::conc_oral_1cpt(100, 0.9, cl, v, ka, times[j]), y[j], add, 0.5,
                                pk::LloqPolicy::Censored);
  }
  // One normal term per eta, again without the constant. For eta_cl[0] = 0.2 and omega_cl = 0.3 it
  // is 0.5 * (0.2 / 0.3)^2 + ln 0.3 = 0.222 - 1.204 = -0.98.
  for (int e = 0; e < 3; ++e)
    for (int i = 0; i < 2; ++i) want += 0.5 * std::pow(x[6 + 2 * e + i] / x[3 + e], 2) + std::log(x[3 + e]);
  EXPECT_NEAR(*m->nll(x), want, 1e-12 * std::abs(want));
  EXPECT_TRUE(kr::test::gradient_check(*m, x));
  EXPECT_TRUE(kr::test::expect_ad(*m));
  // Random-effect term at the start vector is 3 N ln 0.2 (plus the data terms).
  auto start = m->parameter_init();
  double data = 0.0;
  // The plain values 1, 10 and 1 serve both subjects because the etas start at 0, where exp(eta) =
  // 1.
  for (int j = 0; j < 6; ++j)
    data += pk::observation_nll(pk::conc_oral_1cpt(100, 0.9, 1.0, 10.0, 1.0, times[j]), y[j], add, 0.5,
                                pk::LloqPolicy::Censored);
  // With etas of 0 the quadratic parts vanish and only ln omega remains, once per eta: 6 * ln 0.2
  // = -9.66.
  EXPECT_NEAR(*m->nll(start) - data, 6 * std::log(0.2), 1e-12);
}
