#include "models/evt/evt.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

using kr::models::evt::GevModel;
using kr::models::evt::GpdModel;

namespace {

constexpr double kMax = std::numeric_limits<double>::max();

}  // namespace

TEST(Evt, ConstructionMessages) {
  EXPECT_EQ(GevModel::make({}).error().display(), "Validation error: data must be non-empty");
  EXPECT_EQ(GevModel::make({1.0, std::nan("")}).error().message(), "data must be finite");
  EXPECT_EQ(GpdModel::make({}).error().message(), "exceedances must be non-empty");
  for (double bad : {0.0, -0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_EQ(GpdModel::make({0.5, bad}).error().message(), "exceedances must be strictly positive and finite");
}

TEST(Evt, GumbelClosedFormAndShapeSwitch) {
  const GevModel m = *GevModel::make({1, 2, 3});
  const double gumbel = 6 + std::exp(-1.0) + std::exp(-2.0) + std::exp(-3.0);
  EXPECT_NEAR(*m.nll(std::vector<double>{0, 0, 0}), gumbel, 1e-14);
  // Near 0 the nll is the Gumbel value plus xi times its shape slope there, sum of
  // z - z^2 (1 - e^-z) / 2, to O(xi^2): a shape of 1e-8 is not the Gumbel form.
  double slope = 0.0;
  for (double z : {1.0, 2.0, 3.0}) slope += z - z * z * (1.0 - std::exp(-z)) / 2.0;
  for (double xi : {9.9e-9, -4e-9, 1e-12})
    EXPECT_NEAR(*m.nll(std::vector<double>{0, 0, xi}), gumbel + xi * slope, 1e-14) << xi;
  EXPECT_NEAR((*m.grad_nll(std::vector<double>{0, 0, 1e-9}))[2], slope, 1e-7);
  // Below 2^-60 the shape component is the same difference taken around 0.
  EXPECT_EQ((*m.grad_nll(std::vector<double>{0, 0, 0}))[2], (*m.grad_nll(std::vector<double>{0, 0, 0x1p-61}))[2]);
  const double h = 1e-5;
  const double around_zero = (*m.nll(std::vector<double>{0, 0, h}) - *m.nll(std::vector<double>{0, 0, -h})) / (2 * h);
  EXPECT_EQ((*m.grad_nll(std::vector<double>{0, 0, 0}))[2], around_zero);
  EXPECT_EQ(m.nll(std::vector<double>{0, 0, 0, 0}).error().message(), "params length mismatch");
  EXPECT_EQ(GevModel::return_level(std::vector<double>{0, 0, 0, 0}, 10).error().message(),
            "params must have length 3");
}

TEST(Evt, OutsideSupport) {
  // 1 + xi (x - mu) / sigma = 0 exactly: x = 3, mu = 1, sigma = 1, xi = -0.5.
  const GevModel m = *GevModel::make({1, 3});
  EXPECT_EQ(*m.nll(std::vector<double>{1, 0, -0.5}), kMax);
  EXPECT_EQ(*m.grad_nll(std::vector<double>{1, 0, -0.5}), (std::vector<double>{0, 0, 0}));
  const GpdModel g = *GpdModel::make({0.5, 2.0});
  EXPECT_EQ(*g.nll(std::vector<double>{0, -0.5}), kMax);
  EXPECT_EQ(*g.grad_nll(std::vector<double>{0, -0.5}), (std::vector<double>{0, 0}));
  EXPECT_EQ(*g.nll(std::vector<double>{std::nan(""), 0.2}), kMax);
  // log_sigma beyond the clamp: sigma = exp(700) but the n * log_sigma term uses 800.
  const double v = *g.nll(std::vector<double>{800, 0});
  EXPECT_NEAR(v, 2 * 800 + 2.5 / std::exp(700.0), 1e-9);
}

TEST(Evt, StartValues) {
  // Constant sample: sd = 0 -> s = 1e-10 sqrt(6) / pi.
  const GevModel flat = *GevModel::make({4, 4, 4});
  const auto init = flat.parameter_init();
  EXPECT_NEAR(init[1], std::log(1e-10 * std::sqrt(6.0) / M_PI), 1e-12);
  EXPECT_NEAR(init[0], 4 - 0.5772 * 1e-10 * std::sqrt(6.0) / M_PI, 1e-15);
  EXPECT_EQ(init[2], 0.1);
  // A low outlier leaves the xi = 0.1 start outside the support: the start shape becomes 0
  // (previously the fit stopped at once at the largest double).
  std::vector<double> data(200, 10.0);
  for (int i = 0; i < 200; ++i) data[i] += 0.01 * i;
  data.push_back(-100.0);
  const GevModel outlier = *GevModel::make(data);
  const auto start = outlier.parameter_init();
  EXPECT_EQ(start[2], 0.0);
  EXPECT_LT(*outlier.nll(start), kMax);
  const GpdModel g = *GpdModel::make({1, 2, 3});
  EXPECT_EQ(g.parameter_init(), (std::vector<double>{std::log(2.0), 0.1}));
}

TEST(Evt, ClosedForms) {
  EXPECT_EQ(GevModel::return_level(std::vector<double>{0, 0, 0}, 1.0).error().message(), "return_period must be > 1");
  EXPECT_NEAR(*GevModel::return_level(std::vector<double>{0, 0, 0}, 2.0), -std::log(std::log(2.0)), 1e-15);
  // A NaN period is refused (it gave a NaN level).
  EXPECT_EQ(GevModel::return_level(std::vector<double>{0, 0, 0}, std::nan("")).error().message(),
            "return_period must be > 1");
  EXPECT_NEAR(*GpdModel::quantile(std::vector<double>{0, 0}, 0.5), std::log(2.0), 1e-15);
  for (double p : {0.0, 1.0, std::nan("")})
    EXPECT_EQ(GpdModel::quantile(std::vector<double>{0, 0}, p).error().message(), "p must be in (0, 1)");
  EXPECT_EQ(GpdModel::quantile(std::vector<double>{0}, 0.5).error().message(), "params must have length 2");
}
