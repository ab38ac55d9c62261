// Population fits with per-subject dosing histories and with occasion-level random effects:
// the subject index carried in the dose slot, the regimen prediction functions against the
// single-dose prediction functions of the plain kinds (superposed by hand), the occasion of an
// observation, the IOV record checks and its enlarged Omega, and the IOV prediction against
// the one-compartment oral closed form.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pharma/nlme/model_kinds.hpp"
#include "pharma/nlme/occasions.hpp"
#include "pharma/nlme/regimen_fits.hpp"

namespace {

namespace ph = kr::pharma;
namespace pk = kr::models::pk;
using ph::ModelKind;
using ph::Vector;

pk::DosingRegimen regimen(std::vector<pk::DosingEvent> events) { return *pk::DosingRegimen::from_events(events); }

TEST(NlmeRegimen, SubjectFromSlotSaturates) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  const struct {
    double slot;
    std::uint64_t index;
  } cases[] = {{0.0, 0},      {-0.0, 0},         {3.0, 3},          {3.99, 3},         {-1.0, 0},
               {-inf, 0},     {std::nan(""), 0}, {0x1p63, 1ull << 63}, {0x1p64, top}, {1e300, top},
               {inf, top},    {0x1p64 - 2048.0, top - 2047}};
  for (const auto& c : cases) EXPECT_EQ(ph::subject_from_slot(c.slot), c.index) << c.slot;
  EXPECT_EQ(ph::subject_slots(3), (Vector{0.0, 1.0, 2.0}));
}

// Doses at 0 and 12 (and for the oral kinds an oral dose at 5): the regimen prediction is the
// sum of the plain kind's single-dose predictions at the shifted times.
TEST(NlmeRegimen, PredictionIsTheSuperposedSingleDosePrediction) {
  const struct {
    ModelKind kind;
    Vector theta;
  } kinds[] = {
      {ModelKind::OneCptIv, {2.0, 20.0}},
      {ModelKind::OneCptOral, {2.0, 20.0, 1.3}},
      {ModelKind::TwoCptIv, {2.0, 20.0, 3.0, 45.0}},
      {ModelKind::TwoCptOral, {2.0, 20.0, 3.0, 45.0, 1.3}},
      {ModelKind::ThreeCptIv, {2.0, 20.0, 3.0, 45.0, 0.7, 90.0}},
      {ModelKind::ThreeCptOral, {2.0, 20.0, 3.0, 45.0, 0.7, 90.0, 1.3}},
  };
  const double f = 0.6;
  for (const auto& k : kinds) {
    const bool oral = ph::model_kind_is_oral(k.kind);
    const auto route = oral ? pk::DoseRoute::oral(f) : pk::DoseRoute::iv_bolus();
    // Subject 1 carries the doses; subject 0 is a decoy whose dose must not leak in.
    const std::vector<pk::DosingRegimen> regimens = {regimen({{0.0, 999.0, route}}),
                                                     regimen({{12.0, 50.0, route}, {0.0, 100.0, route}})};
    const ph::ConcFn fn = ph::regimen_conc_fn(k.kind, regimens);
    const ph::ConcFn single = ph::model_kind_conc_fn(k.kind, f);
    Vector eta(k.theta.size());
    for (std::size_t j = 0; j < eta.size(); ++j) eta[j] = 0.1 * (static_cast<double>(j) - 1.5);
    for (double t : {0.5, 6.0, 12.0, 13.0, 30.0}) {
      double expected = single(k.theta, eta, 100.0, t);
      if (t >= 12.0) expected += single(k.theta, eta, 50.0, t - 12.0);
      EXPECT_NEAR(fn(k.theta, eta, 1.0, t), expected, 1e-10 * expected)
          << ph::model_kind_name(k.kind) << " t=" << t;
    }
    // Before the first dose: nothing; a slot beyond the list: NaN, never a read past it.
    EXPECT_EQ(fn(k.theta, eta, 1.0, -0.5), 0.0);
    EXPECT_TRUE(std::isnan(fn(k.theta, eta, 2.0, 1.0)));
  }
}

TEST(NlmeRegimen, RoutesOfTheIvKinds) {
  const Vector eta2(2, 0.0), eta4(4, 0.0), eta6(6, 0.0);
  // 1cpt_iv absorbs an oral dose at rate 1 per time unit: with CL / V = 1 the limit form.
  const std::vector<pk::DosingRegimen> oral = {regimen({{1.0, 100.0, pk::DoseRoute::oral(0.5)}})};
  const ph::ConcFn one = ph::regimen_conc_fn(ModelKind::OneCptIv, oral);
  for (double t : {1.0, 1.5, 4.0}) {
    const double dt = t - 1.0;
    EXPECT_NEAR(one(Vector{10.0, 10.0}, eta2, 0.0, t), 0.5 * 100.0 / 10.0 * dt * std::exp(-dt), 1e-12);
  }
  // The two- and three-compartment IV kinds leave oral doses out.
  EXPECT_EQ(ph::regimen_conc_fn(ModelKind::TwoCptIv, oral)(Vector{2, 20, 3, 45}, eta4, 0.0, 5.0), 0.0);
  EXPECT_EQ(ph::regimen_conc_fn(ModelKind::ThreeCptIv, oral)(Vector{2, 20, 3, 45, 1, 90}, eta6, 0.0, 5.0), 0.0);
  // A dose at the observation time: a bolus counts in full, an oral dose or an infusion not yet.
  const std::vector<pk::DosingRegimen> at = {regimen({{2.0, 100.0, pk::DoseRoute::iv_bolus()}}),
                                             regimen({{2.0, 100.0, pk::DoseRoute::oral(1.0)}}),
                                             regimen({{2.0, 100.0, pk::DoseRoute::infusion(1.0)}})};
  const ph::ConcFn fn = ph::regimen_conc_fn(ModelKind::OneCptOral, at);
  EXPECT_DOUBLE_EQ(fn(Vector{2.0, 20.0, 1.3}, Vector(3, 0.0), 0.0, 2.0), 5.0);
  EXPECT_EQ(fn(Vector{2.0, 20.0, 1.3}, Vector(3, 0.0), 1.0, 2.0), 0.0);
  EXPECT_EQ(fn(Vector{2.0, 20.0, 1.3}, Vector(3, 0.0), 2.0, 2.0), 0.0);
}

TEST(NlmeOccasions, OccasionOfAnObservation) {
  const Vector starts = {0.0, 24.0, 48.0};
  const struct {
    double t;
    std::size_t occasion;
  } cases[] = {{-1.0, 0}, {0.0, 0}, {10.0, 0}, {23.9, 0}, {24.0, 1}, {30.0, 1}, {48.0, 2}, {100.0, 2},
               {std::nan(""), 0}};
  for (const auto& c : cases) EXPECT_EQ(ph::occasion_of(starts, c.t), c.occasion) << c.t;
  // Equal start times: the last of them counts; a single start: always occasion 0.
  EXPECT_EQ(ph::occasion_of({0.0, 24.0, 24.0}, 24.0), 2u);
  EXPECT_EQ(ph::occasion_of({5.0}, 100.0), 0u);
}

std::string iov_message(const ph::IovSpec& iov, std::size_t n_subjects) {
  const auto r = ph::validate_iov_spec(iov, n_subjects);
  return r ? std::string() : r.error().message();
}

TEST(NlmeOccasions, RecordChecksInOrder) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  const std::vector<Vector> two = {{0.0, 24.0}, {0.0}};
  const struct {
    ph::IovSpec iov;
    const char* message;
  } cases[] = {
      {{{}, two, {}}, "IOV param_indices must not be empty"},
      {{{0}, two, {0.2, 0.2}}, "IOV omega_iov_init length 2 must equal param_indices length 1"},
      {{{0}, {{0.0}}, {0.2}}, "IOV occasion_start_times length 1 != n_subjects 2"},
      {{{0, 3}, two, {0.2, 0.2}}, "IOV param_indices[1]=3 out of range for model with 3 parameters"},
      {{{0, 2}, two, {0.2, 0.0}}, "IOV omega_iov_init[1] must be finite and > 0"},
      {{{0}, two, {-0.0}}, "IOV omega_iov_init[0] must be finite and > 0"},
      {{{0}, two, {nan}}, "IOV omega_iov_init[0] must be finite and > 0"},
      {{{0}, two, {inf}}, "IOV omega_iov_init[0] must be finite and > 0"},
      {{{0}, {{}, {0.0}}, {0.2}}, "IOV occasion_start_times[0] must contain at least one occasion start time"},
      {{{0}, {{0.0}, {0.0, inf}}, {0.2}}, "IOV occasion_start_times[1][1] must be finite"},
      {{{0}, {{0.0, 24.0, 12.0}, {0.0}}, {0.2}}, "IOV occasion_start_times[0] must be sorted ascending"},
      // Accepted: a subnormal SD, equal start times, a repeated parameter index.
      {{{0, 0}, {{0.0, 24.0, 24.0}, {0.0}}, {4.9e-324, 0.1}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(iov_message(c.iov, 2), c.message);
}

TEST(NlmeOccasions, EnlargedOmegaAndPrediction) {
  // Two subjects with 2 and 3 occasions, effects on CL and Ka: 3 + 2 x 3 = 9 random effects.
  const ph::IovSpec iov{{0, 2}, {{0.0, 24.0}, {0.0, 24.0, 48.0}}, {0.15, 0.25}};
  ASSERT_EQ(ph::iov_occasion_count(iov), 3u);
  const auto omega = ph::build_iov_omega(*ph::OmegaMatrix::from_diagonal({0.3, 0.2, 0.4}), iov);
  ASSERT_TRUE(omega.has_value());
  EXPECT_EQ(omega->sds(), (Vector{0.3, 0.2, 0.4, 0.15, 0.25, 0.15, 0.25, 0.15, 0.25}));
  EXPECT_EQ(ph::build_iov_omega(*ph::OmegaMatrix::from_diagonal({0.3, 0.3}), iov).error().message(),
            "omega_init must have 3 elements");
  // A correlated between-subject block is kept as given, the occasion effects independent of it.
  const ph::Matrix iiv = {{0.09, 0.03, -0.02}, {0.03, 0.04, 0.01}, {-0.02, 0.01, 0.16}};
  const auto correlated = ph::build_iov_omega(*ph::OmegaMatrix::from_covariance(iiv), iov);
  ASSERT_TRUE(correlated.has_value());
  const ph::Matrix whole = correlated->to_matrix();
  ASSERT_EQ(whole.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    for (std::size_t j = 0; j < 9; ++j) {
      const double expected = i < 3 && j < 3 ? iiv[i][j] : i == j ? std::pow(i % 2 == 1 ? 0.15 : 0.25, 2) : 0.0;
      EXPECT_NEAR(whole[i][j], expected, 1e-15) << i << "," << j;
    }
  }

  const Vector doses = {100.0, 200.0};
  const double f = 0.8;
  const ph::ConcFn fn = ph::iov_conc_fn(iov, doses, f);
  const Vector theta = {2.0, 20.0, 1.5};
  // eta: CL, V, Ka; occasion 0 (CL, Ka); occasion 1 (CL, Ka); occasion 2 (CL, Ka).
  const Vector eta = {0.1, -0.2, 0.05, 0.3, -0.1, -0.25, 0.2, 0.4, -0.3};
  auto closed = [&](std::size_t s, double kcl, double kka, double t) {
    const double cl = theta[0] * std::exp(eta[0] + kcl), v = theta[1] * std::exp(eta[1]);
    const double ka = theta[2] * std::exp(eta[2] + kka), ke = cl / v;
    return doses[s] * f * ka / (v * (ka - ke)) * (std::exp(-ke * t) - std::exp(-ka * t));
  };
  EXPECT_NEAR(fn(theta, eta, 1.0, 10.0), closed(1, 0.3, -0.1, 10.0), 1e-12);
  EXPECT_NEAR(fn(theta, eta, 1.0, 30.0), closed(1, -0.25, 0.2, 30.0), 1e-12);
  EXPECT_NEAR(fn(theta, eta, 1.0, 60.0), closed(1, 0.4, -0.3, 60.0), 1e-12);
  // Subject 0 has two occasions: the third block never reaches its predictions.
  EXPECT_NEAR(fn(theta, eta, 0.0, 60.0), closed(0, -0.25, 0.2, 60.0), 1e-12);
  EXPECT_TRUE(std::isnan(fn(theta, eta, 2.0, 1.0)));
  // Ka equal to CL / V: the limit D F Ka t e^(-k t) / V.
  const Vector equal = {2.0, 20.0, 0.1};
  const Vector zero(9, 0.0);
  EXPECT_NEAR(fn(equal, zero, 0.0, 5.0), 100.0 * f * 0.1 * 5.0 * std::exp(-0.5) / 20.0, 1e-12);
}

}  // namespace
