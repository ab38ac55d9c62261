#pragma once
// Bent flat valleys for the walks along them and for the fits that search them, shared by
// their tests.

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "optimize/objective.hpp"

namespace kr::test::valley {

// f(x, y, z) = (eps / 2) (x - 1)^2 + (k / 2) (y - x^2)^2 + (z - 2)^2 / 2: the floor y = x^2
// bends, and along it the value falls by eps (x - 1) per unit of x, so that scaled to a unit
// diagonal the Hessian's smallest eigenvalue is about eps / (4 k x^2).
class BentValley final : public kr::optimize::ObjectiveFunction {
 public:
  BentValley(double eps, double k) : eps_(eps), k_(k) {}

  kr::Result<double> eval(std::span<const double> p) const override {
    const double r = p[1] - p[0] * p[0];
    return 0.5 * eps_ * (p[0] - 1.0) * (p[0] - 1.0) + 0.5 * k_ * r * r + 0.5 * (p[2] - 2.0) * (p[2] - 2.0);
  }
  kr::Result<std::vector<double>> gradient(std::span<const double> p) const override {
    const double r = p[1] - p[0] * p[0];
    return std::vector<double>{eps_ * (p[0] - 1.0) - 2.0 * k_ * r * p[0], k_ * r, p[2] - 2.0};
  }
  std::optional<std::vector<double>> exact_hessian(std::span<const double> p) const override {
    const double r = p[1] - p[0] * p[0];
    const double hxx = eps_ + k_ * (4.0 * p[0] * p[0] - 2.0 * r);
    const double hxy = -2.0 * k_ * p[0];
    return std::vector<double>{hxx, hxy, 0.0, hxy, k_, 0.0, 0.0, 0.0, 1.0};
  }

 private:
  double eps_;
  double k_;
};


// BentValley with a wall across its floor, w = height exp(-20 (x - 2.2)): above x = 2.5 the
// floor falls towards x = 1 as before, below x = 2 it rises (at height 1) by far more than
// the search takes for the same valley. From x = 4 the profile's Newton step (three units of
// x) lands behind the wall.
class WalledValley final : public kr::optimize::ObjectiveFunction {
 public:
  WalledValley(const BentValley& f, double height) : f_(f), height_(height) {}
  kr::Result<double> eval(std::span<const double> p) const override { return *f_.eval(p) + wall(p[0]); }
  kr::Result<std::vector<double>> gradient(std::span<const double> p) const override {
    std::vector<double> g = *f_.gradient(p);
    g[0] -= 20.0 * wall(p[0]);
    return g;
  }
  std::optional<std::vector<double>> exact_hessian(std::span<const double> p) const override {
    ++hessians;
    std::vector<double> h = *f_.exact_hessian(p);
    h[0] += 400.0 * wall(p[0]);
    return h;
  }
  mutable int hessians = 0;

 private:
  double wall(double x) const { return height_ * std::exp(-20.0 * (x - 2.2)); }
  const BentValley& f_;
  double height_;
};


// Another objective with its values, gradients and closed-form Hessians counted.
class Tally final : public kr::optimize::ObjectiveFunction {
 public:
  explicit Tally(const kr::optimize::ObjectiveFunction& f) : f_(f) {}
  kr::Result<double> eval(std::span<const double> p) const override {
    ++values;
    return f_.eval(p);
  }
  kr::Result<std::vector<double>> gradient(std::span<const double> p) const override {
    ++gradients;
    return f_.gradient(p);
  }
  std::optional<std::vector<double>> exact_hessian(std::span<const double> p) const override {
    ++hessians;
    return f_.exact_hessian(p);
  }
  mutable std::uint64_t values = 0;
  mutable std::uint64_t gradients = 0;
  mutable std::uint64_t hessians = 0;

 private:
  const kr::optimize::ObjectiveFunction& f_;
};

}  // namespace kr::test::valley
