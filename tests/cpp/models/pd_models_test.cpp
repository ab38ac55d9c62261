// Pharmacodynamic models: the profile lookup at and between its points, the construction
// checks in their order, the response equations of the four indirect-response types
// against their closed-form steady states, and the simulation under a constant profile
// against the exponential approach to that state.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "models/pd/pd.hpp"

namespace pd = kr::models::pd;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
std::string error_of(const kr::Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

}  // namespace

TEST(PdModels, ProfileLookup) {
  const std::vector<std::pair<double, double>> pairs = {{1.0, 4.0}, {2.0, 8.0}, {2.0, 2.0}, {4.0, 0.0}};
  const auto link = pd::PkPdLink::from_pairs(pairs);
  const std::vector<std::pair<double, double>> table = {
      {0.0, 4.0}, {1.0, 4.0}, {1.5, 6.0}, {2.0, 8.0}, {3.0, 1.0}, {4.0, 0.0}, {9.0, 0.0}};
  for (const auto& [t, c] : table) EXPECT_DOUBLE_EQ(link.concentration(t), c) << t;
  EXPECT_EQ(pd::PkPdLink{}.concentration(1.0), 0.0);
}

TEST(PdModels, ConstructionChecksInOrder) {
  using T = pd::IdrType;
  EXPECT_EQ(error_of(pd::EmaxModel::create(0, 1, 0.0)), "EC50 must be finite and > 0");
  EXPECT_TRUE(pd::EmaxModel::create(kNaN, kNaN, 1e-310));
  EXPECT_EQ(error_of(pd::SigmoidEmaxModel::create(0, 1, -1.0, 0.0)), "EC50 must be finite and > 0");
  EXPECT_EQ(error_of(pd::SigmoidEmaxModel::create(0, 1, 1.0, kNaN)), "gamma must be finite and > 0");
  EXPECT_EQ(error_of(pd::IndirectResponseModel::create(T::InhibitLoss, 0, 0, 2, 0)), "kin must be finite and > 0");
  EXPECT_EQ(error_of(pd::IndirectResponseModel::create(T::InhibitLoss, 1, 0, 2, 0)), "kout must be finite and > 0");
  EXPECT_EQ(error_of(pd::IndirectResponseModel::create(T::InhibitLoss, 1, 1, 2, 0)), "C50 must be finite and > 0");
  EXPECT_EQ(error_of(pd::IndirectResponseModel::create(T::InhibitLoss, 1, 1, 0, 1)),
            "max_effect must be finite and > 0");
  EXPECT_EQ(error_of(pd::IndirectResponseModel::create(T::InhibitProduction, 1, 1, 1.5, 1)),
            "Imax must be in (0, 1] for inhibition models");
  EXPECT_TRUE(pd::IndirectResponseModel::create(T::InhibitProduction, 1, 1, 1.0, 1));
  EXPECT_TRUE(pd::IndirectResponseModel::create(T::StimulateLoss, 1, 1, 1.5, 1));
}

TEST(PdModels, ConstantProfileApproachesTheTypesSteadyState) {
  // C = c50, so D = max_effect / 2; each type is then linear in R with a known steady state.
  const double kin = 6.0, kout = 0.5, emax = 0.8, c50 = 2.0, d = emax / 2;
  const struct {
    pd::IdrType type;
    double rate;  // first-order rate of the approach
    double steady;
  } cases[] = {
      {pd::IdrType::InhibitProduction, kout, kin * (1 - d) / kout},
      {pd::IdrType::InhibitLoss, kout * (1 - d), kin / (kout * (1 - d))},
      {pd::IdrType::StimulateProduction, kout, kin * (1 + d) / kout},
      {pd::IdrType::StimulateLoss, kout * (1 + d), kin / (kout * (1 + d))},
  };
  const std::vector<std::pair<double, double>> profile = {{0.0, c50}, {50.0, c50}};
  const std::vector<double> out = {0.0, 1.0, 3.0, 10.0};
  for (const auto& c : cases) {
    auto model = pd::IndirectResponseModel::create(c.type, kin, kout, emax, c50);
    ASSERT_TRUE(model);
    auto r = model->simulate(profile, out);
    ASSERT_TRUE(r) << error_of(r);
    const double r0 = kin / kout;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double want = c.steady + (r0 - c.steady) * std::exp(-c.rate * out[i]);
      EXPECT_NEAR((*r)[i], want, 1e-5 * want) << static_cast<int>(c.type) << " t=" << out[i];
    }
  }
}
