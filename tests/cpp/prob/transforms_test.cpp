/*
 * Checks the mapping between bounded parameters and unbounded z, first one bijector at a time and
 * then through ParameterTransform, which holds one bijector per parameter. The first test fixes
 * which class a bounds pair selects, and the next pins exact values at limits where a plain
 * formula would overflow or lose digits. A grid test then ties forward, inverse, jacobian and the
 * log-determinant functions to one another by finite differences. The last two cover vectors of
 * unequal length and the free logistic functions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include "prob/transforms.hpp"

namespace {

using namespace kr::prob;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// On a reference to a polymorphic object typeid gives the dynamic type, so this matches the exact
// class. A class derived from B would not pass, which a dynamic_cast test would let through.
template <class B>
bool is(const Bijector& b) {
  return typeid(b) == typeid(B);
}

TEST(Transforms, BijectorChosenFromBounds) {
  // Position i in this list is what t.bijector(i) answers for below, so a new pair belongs at the
  // end or the indices shift. A NaN bound counts as absent on its side: {NaN, 4} behaves like
  // {-inf, 4}.
  const std::vector<std::pair<double, double>> bounds{{-kInf, kInf}, {0.0, kInf}, {2.0, kInf}, {-kInf, 5.0},
                                                      {0.0, 1.0},    {1.0, 1.0},  {3.0, 2.0},  {kInf, kInf},
                                                      {kNaN, kNaN},  {kNaN, 4.0}, {-1.0, kNaN}, {-kInf, -kInf}};
  auto t = ParameterTransform::from_bounds_with_options(bounds, false);
  ASSERT_EQ(t.size(), bounds.size());
  EXPECT_TRUE(is<IdentityBijector>(t.bijector(0)));
  EXPECT_TRUE(is<ExpBijector>(t.bijector(1)));
  EXPECT_TRUE(is<LowerBoundedBijector>(t.bijector(2)));
  EXPECT_EQ(dynamic_cast<const LowerBoundedBijector&>(t.bijector(2)).lo(), 2.0);
  EXPECT_TRUE(is<UpperBoundedBijector>(t.bijector(3)));
  EXPECT_TRUE(is<SigmoidBijector>(t.bijector(4)));
  EXPECT_TRUE(is<IdentityBijector>(t.bijector(5)));   // fixed
  EXPECT_TRUE(is<IdentityBijector>(t.bijector(6)));   // inverted
  EXPECT_TRUE(is<IdentityBijector>(t.bijector(7)));   // (inf, inf)
  EXPECT_TRUE(is<IdentityBijector>(t.bijector(8)));   // NaN both: open both ways
  EXPECT_TRUE(is<UpperBoundedBijector>(t.bijector(9)));
  EXPECT_TRUE(is<LowerBoundedBijector>(t.bijector(10)));
  EXPECT_TRUE(is<IdentityBijector>(t.bijector(11)));
  EXPECT_FALSE(t.is_identity());

  // The soft option replaces the exponential map only for the bound at 0; the pair {2, inf} still
  // gets the shifted exponential.
  auto soft = ParameterTransform::from_bounds_with_options(bounds, true);
  EXPECT_TRUE(is<SoftplusBijector>(soft.bijector(1)));
  EXPECT_TRUE(is<LowerBoundedBijector>(soft.bijector(2)));

  // Units other than 1 scale lower-bounded parameters (lo + unit exp(z)) and those on the
  // whole line (unit z, exactly for a power of two); a unit of 1, or one on a bounded
  // parameter, changes nothing.
  const std::vector<std::pair<double, double>> in_units{{0.0, kInf}, {0.0, kInf}, {2.0, kInf}, {-kInf, kInf},
                                                        {0.0, 1.0}};
  const std::vector<double> units{1.0, 0x1p100, 0x1p100, 0x1p-50, 0x1p-50};
  auto scaled = ParameterTransform::from_bounds_with_options(in_units, false, units);
  EXPECT_TRUE(is<ExpBijector>(scaled.bijector(0)));
  EXPECT_TRUE(is<LowerBoundedBijector>(scaled.bijector(1)));
  // With lo = 0 and z = 0 the result is 0 + 2^100 * exp(0), exactly the unit.
  EXPECT_EQ(scaled.bijector(1).forward(0.0), 0x1p100);
  EXPECT_EQ(scaled.bijector(2).forward(0.0), 2.0 + 0x1p100);
  // Dividing by the unit before the log gives log(2^101 / 2^100) = log 2 with no rounding in the
  // quotient.
  EXPECT_EQ(scaled.bijector(1).inverse(0x1p101), std::log(2.0));
  EXPECT_TRUE(is<ScaledBijector>(scaled.bijector(3)));
  EXPECT_EQ(scaled.bijector(3).forward(3.0), 3.0 * 0x1p-50);
  EXPECT_EQ(scaled.bijector(3).inverse(3.0 * 0x1p-50), 3.0);
  // The map is linear, so its log-determinant is log(2^-50) = -50 log 2 whatever z is.
  EXPECT_DOUBLE_EQ(scaled.bijector(3).log_abs_det_jacobian(7.0), -50.0 * std::log(2.0));
  EXPECT_TRUE(is<SigmoidBijector>(scaled.bijector(4)));
  EXPECT_FALSE(scaled.is_identity());

  EXPECT_TRUE(ParameterTransform::from_bounds_with_options({}, false).is_identity());
  const std::vector<std::pair<double, double>> open{{-kInf, kInf}, {-kInf, kInf}};
  EXPECT_TRUE(ParameterTransform::from_bounds_with_options(open, false).is_identity());
}

TEST(Transforms, DocumentedValues) {
  SigmoidBijector s01(0.0, 1.0);
  EXPECT_EQ(s01.forward(0.0), 0.5);
  // With s = 0.5 the slope is (hi - lo) * s * (1 - s) = 1 * 0.5 * 0.5.
  EXPECT_EQ(s01.jacobian(0.0), 0.25);
  EXPECT_DOUBLE_EQ(s01.log_abs_det_jacobian(0.0), std::log(0.25));
  EXPECT_EQ(s01.grad_log_abs_det_jacobian(0.0), 0.0);
  EXPECT_EQ(s01.forward(800.0), 1.0);
  // Here logistic(800) rounds to 1, so log(s * (1 - s)) would be -inf. The finite -800 needs the
  // sum of the log-logistic values at z and -z, which is 0 + -800.
  EXPECT_EQ(s01.log_abs_det_jacobian(800.0), -800.0);
  EXPECT_EQ(s01.grad_log_abs_det_jacobian(800.0), -1.0);
  EXPECT_EQ(s01.forward(-800.0), 0.0);
  EXPECT_EQ(s01.log_abs_det_jacobian(-800.0), -800.0);
  EXPECT_EQ(s01.inverse(0.0), -kInf);
  EXPECT_EQ(s01.inverse(1.0), kInf);
  EXPECT_EQ(s01.inverse(0.5), 0.0);
  // A finite value beyond the upper bound maps to +inf like the bound itself, while NaN and an
  // infinite value give NaN.
  EXPECT_EQ(s01.inverse(2.0), kInf);
  EXPECT_TRUE(std::isnan(s01.inverse(kNaN)));
  EXPECT_TRUE(std::isnan(s01.inverse(kInf)));

  UpperBoundedBijector up(5.0);
  EXPECT_EQ(up.forward(0.0), 4.0);
  EXPECT_EQ(up.jacobian(0.0), -1.0);
  // The distance to the upper bound is floored at 1e-15, so a value on or above it still has a
  // finite z. The lower-bounded map below has no such floor: its bound gives -inf and anything
  // less gives NaN.
  EXPECT_EQ(up.inverse(5.0), std::log(1e-15));
  EXPECT_EQ(up.inverse(7.0), std::log(1e-15));

  LowerBoundedBijector lo(2.0);
  EXPECT_EQ(lo.inverse(2.0), -kInf);
  EXPECT_TRUE(std::isnan(lo.inverse(1.0)));
  ExpBijector ex;
  EXPECT_EQ(ex.inverse(0.0), -kInf);
  EXPECT_EQ(ex.forward(1.25), LowerBoundedBijector(0.0).forward(1.25));

  SoftplusBijector sp(0.0);
  EXPECT_EQ(sp.forward(0.0), std::log(2.0));
  // log(expm1(25)) lies about 1.4e-11 below 25, so exact equality holds only when a large argument
  // is returned unchanged.
  EXPECT_EQ(sp.inverse(25.0), 25.0);
  EXPECT_EQ(sp.inverse(0.0), std::log(std::expm1(1e-15)));
  // exp(800) overflows, so log(1 + exp(z)) taken literally would be inf here.
  EXPECT_EQ(sp.forward(800.0), 800.0);
  // exp(-800) underflows to 0, and taking the log of the slope itself would give -inf.
  EXPECT_TRUE(std::isfinite(sp.log_abs_det_jacobian(-800.0)));
}

// Round trips, and each derivative against central differences of the bijector's
// own forward map, over a grid of z.
TEST(Transforms, DerivativesMatchFiniteDifferences) {
  std::vector<std::unique_ptr<Bijector>> all;
  all.push_back(std::make_unique<IdentityBijector>());
  all.push_back(std::make_unique<ExpBijector>());
  all.push_back(std::make_unique<LowerBoundedBijector>(-3.0));
  all.push_back(std::make_unique<LowerBoundedBijector>(-3.0, 0x1p300));
  all.push_back(std::make_unique<LowerBoundedBijector>(0x1p-340, 0x1p-300));
  all.push_back(std::make_unique<UpperBoundedBijector>(2.5));
  all.push_back(std::make_unique<SoftplusBijector>(0.0));
  all.push_back(std::make_unique<SoftplusBijector>(1.5));
  all.push_back(std::make_unique<SigmoidBijector>(-2.0, 7.0));
  all.push_back(std::make_unique<SigmoidBijector>(-1e308, 1.5e308));  // hi - lo overflows
  for (std::size_t k = 0; k < all.size(); ++k) {
    const Bijector& b = *all[k];
    for (double z : {-6.0, -2.0, -0.3, 0.0, 0.4, 1.7, 5.0}) {
      SCOPED_TRACE(testing::Message() << "bijector " << k << " z " << z);
      const double x = b.forward(z);
      // The tolerance is relative once |z| exceeds 1 and absolute below that, so z = 0 does not
      // demand an exact result.
      EXPECT_NEAR(b.inverse(x), z, 1e-9 * std::max(1.0, std::abs(z)));
      // A central difference has a truncation error of order h^2 = 1e-10 and a rounding error near
      // 1e-16 / h = 1e-11, both well inside the 1e-7 allowed.
      const double h = 1e-5;
      const double dx = (b.forward(z + h) - b.forward(z - h)) / (2 * h);
      EXPECT_NEAR(b.jacobian(z), dx, 1e-7 * std::max(1.0, std::abs(dx)));
      EXPECT_NEAR(b.log_abs_det_jacobian(z), std::log(std::abs(b.jacobian(z))), 1e-12 * std::max(1.0, std::abs(z)));
      const double dl = (b.log_abs_det_jacobian(z + h) - b.log_abs_det_jacobian(z - h)) / (2 * h);
      EXPECT_NEAR(b.grad_log_abs_det_jacobian(z), dl, 1e-7);
    }
  }
}

TEST(Transforms, VectorOperationsTruncateToTheShorter) {
  const std::vector<std::pair<double, double>> bounds{{0.0, kInf}, {0.0, 1.0}, {-kInf, kInf}};
  auto t = ParameterTransform::from_bounds_with_options(bounds, false);
  // Four entries meet three parameters, so 99.0 has no bijector and must leave no trace in any
  // result.
  const std::vector<double> z{0.5, -1.0, 2.0, 99.0};
  const auto x = t.forward(z);
  ASSERT_EQ(x.size(), 3u);
  EXPECT_EQ(x[0], std::exp(0.5));
  EXPECT_EQ(x[1], logistic(-1.0));
  EXPECT_EQ(x[2], 2.0);
  EXPECT_EQ(t.forward(std::vector<double>{0.5}).size(), 1u);
  const auto back = t.inverse(x);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(back[i], z[i], 1e-15 * 4);
  const auto j = t.jacobian_diag(z);
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0], std::exp(0.5));
  EXPECT_EQ(j[2], 1.0);
  const auto gl = t.grad_log_abs_det_jacobian(z);
  // The exponential map has log|J| = z and hence slope 1, the sigmoid gives 1 - 2s, and the
  // identity gives 0.
  EXPECT_EQ(gl, (std::vector<double>{1.0, 1.0 - 2.0 * logistic(-1.0), 0.0}));
  EXPECT_EQ(t.log_abs_det_jacobian(z),
            -0.0 + 0.5 + t.bijector(1).log_abs_det_jacobian(-1.0) + 0.0);
  // The sum over no entries is -0.0.
  EXPECT_TRUE(std::signbit(t.log_abs_det_jacobian(std::vector<double>{})));
}

TEST(Transforms, LogisticIsOverflowFree) {
  EXPECT_EQ(logistic(0.0), 0.5);
  EXPECT_EQ(logistic(800.0), 1.0);
  EXPECT_EQ(logistic(-800.0), 0.0);
  // logistic(-800) underflows to 0, so this value cannot come from taking its log.
  EXPECT_EQ(log_logistic(-800.0), -800.0);
  EXPECT_EQ(log_logistic(800.0), -0.0);
  EXPECT_NEAR(logistic(-30.0), std::exp(-30.0) / (1 + std::exp(-30.0)), 1e-28);
  EXPECT_DOUBLE_EQ(log_logistic(-30.0), -30.0 - std::log1p(std::exp(-30.0)));
}

}  // namespace
