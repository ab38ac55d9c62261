// The others' answer to a move of one parameter from a minimum: Relaxation's steps against
// the closed form, the Newton step of the reduced quadratic solved densely by Eigen.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>
#include <Eigen/LU>

#include "optimize/relaxed_move.hpp"
#include "platform/cancel.hpp"

namespace {

using kr::optimize::Bound;

// f(x) = 0.5 x^T A x, with A handed over in closed form.
class Quadratic final : public kr::optimize::ObjectiveFunction {
 public:
  explicit Quadratic(Eigen::MatrixXd a) : a_(std::move(a)) {}
  kr::Result<double> eval(std::span<const double> x) const override {
    const Eigen::Map<const Eigen::VectorXd> v(x.data(), static_cast<Eigen::Index>(x.size()));
    return 0.5 * v.dot(a_ * v);
  }
  kr::Result<std::vector<double>> gradient(std::span<const double> x) const override {
    const Eigen::Map<const Eigen::VectorXd> v(x.data(), static_cast<Eigen::Index>(x.size()));
    const Eigen::VectorXd g = a_ * v;
    return std::vector<double>(g.data(), g.data() + g.size());
  }
  std::optional<std::vector<double>> exact_hessian(std::span<const double>) const override {
    return std::vector<double>(a_.data(), a_.data() + a_.size());
  }

 private:
  Eigen::MatrixXd a_;
};

}  // namespace

TEST(Relaxation, EveryMoveOfABatchIsTheNewtonStepOfTheOthers) {
  // Seven parameters, the fifth held by its box; 70 moves (three batches of right-hand
  // sides) held at each parameter in turn (the box-held one too), each with a gradient of
  // its own, and one gradient of the wrong length. The step of move k is zero on the held
  // entries and -H_RR^-1 g_R on the rest R, whatever the scales.
  constexpr std::size_t n = 7;
  Eigen::MatrixXd a(n, n);
  for (Eigen::Index r = 0; r < a.rows(); ++r)
    for (Eigen::Index c = 0; c < a.cols(); ++c) a(r, c) = 0.3 * std::cos(static_cast<double>(r + 2 * c) + 0.5 * static_cast<double>(r * c));
  a = (a * a.transpose()).eval() + Eigen::MatrixXd::Identity(n, n);
  const Quadratic objective(a);
  std::vector<Bound> bounds(n, {-5.0, 5.0});
  bounds[4] = {0.25, 0.25};
  const std::vector<double> x{0.1, -0.2, 0.3, 0.0, 0.25, -0.4, 0.5};
  const std::vector<double> scales{1.0, 4.0, 0.5, 2.0, 1.0, 0.125, 8.0};
  auto relaxation = kr::optimize::Relaxation::at(objective, x, bounds, scales);
  ASSERT_TRUE(relaxation.has_value());
  ASSERT_TRUE(relaxation->valid());
  constexpr std::size_t kMoves = 70;
  std::vector<std::vector<double>> gradients(kMoves, std::vector<double>(n));
  std::vector<std::size_t> held(kMoves);
  for (std::size_t k = 0; k < kMoves; ++k) {
    held[k] = k % n;
    for (std::size_t j = 0; j < n; ++j) gradients[k][j] = std::sin(0.7 * static_cast<double>(k) + 1.1 * static_cast<double>(j));
  }
  gradients[40].pop_back();
  auto steps = relaxation->steps(gradients, held);
  ASSERT_TRUE(steps.has_value());
  ASSERT_EQ(steps->size(), kMoves);
  for (std::size_t k = 0; k < kMoves; ++k) {
    const std::vector<double>& d = (*steps)[k];
    ASSERT_EQ(d.size(), gradients[k].size()) << k;
    if (k == 40) {
      for (double v : d) EXPECT_EQ(v, 0.0);
      continue;
    }
    std::vector<Eigen::Index> rest;
    for (std::size_t j = 0; j < n; ++j)
      if (j != held[k] && j != 4) rest.push_back(static_cast<Eigen::Index>(j));
    const auto r = static_cast<Eigen::Index>(rest.size());
    Eigen::MatrixXd h(r, r);
    Eigen::VectorXd g(r);
    for (Eigen::Index p = 0; p < r; ++p) {
      g(p) = gradients[k][static_cast<std::size_t>(rest[static_cast<std::size_t>(p)])];
      for (Eigen::Index q = 0; q < r; ++q) h(p, q) = a(rest[static_cast<std::size_t>(p)], rest[static_cast<std::size_t>(q)]);
    }
    const Eigen::VectorXd oracle = -h.lu().solve(g);
    EXPECT_EQ(d[held[k]], 0.0) << k;
    EXPECT_EQ(d[4], 0.0) << k;
    for (Eigen::Index p = 0; p < r; ++p)
      EXPECT_NEAR(d[static_cast<std::size_t>(rest[static_cast<std::size_t>(p)])], oracle(p), 1e-12) << k << " " << p;
  }
  // A cancel before a batch ends the steps with its error.
  kr::platform::cancel::request();
  EXPECT_FALSE(relaxation->steps(gradients, held).has_value());
  kr::platform::cancel::clear();
}
