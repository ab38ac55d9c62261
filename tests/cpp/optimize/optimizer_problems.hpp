/*
 * Pairs closed-form test functions with hand-written gradients and wraps them as an objective that
 * records how it is called. make_objective adapts a value and gradient function pair to the
 * Result-returning callables FunctionObjective stores. Each call then updates the wrapper's
 * counters before it is forwarded, so a failing call is counted too.
 */
#pragma once
// Small test objectives for the bounded minimiser, shared by its tests.

#include <cmath>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "optimize/objective.hpp"

namespace kr::test::optimizer {

// An objective from two callables, counting its calls and remembering its points.
class FunctionObjective final : public kr::optimize::ObjectiveFunction {
 public:
  using Value = std::function<kr::Result<double>(std::span<const double>)>;
  using Gradient = std::function<kr::Result<std::vector<double>>(std::span<const double>)>;

  FunctionObjective(Value value, Gradient gradient) : value_(std::move(value)), gradient_(std::move(gradient)) {}

  kr::Result<double> eval(std::span<const double> x) const override {
    ++n_eval;
    // The span only views the caller's buffer, so the point is copied to stay valid after the
    // call.
    evals.emplace_back(x.begin(), x.end());
    return value_(x);
  }
  kr::Result<std::vector<double>> gradient(std::span<const double> x) const override {
    ++n_grad;
    // An empty gradient callable selects the base class's gradient; calling it would throw
    // std::bad_function_call. The request is counted either way.
    if (!gradient_) return ObjectiveFunction::gradient(x);
    return gradient_(x);
  }

  // Mutable because the overrides are const; the updates take no lock, so concurrent calls on one
  // instance would race.
  mutable std::uint64_t n_eval = 0;
  mutable std::uint64_t n_grad = 0;
  mutable std::vector<std::vector<double>> evals;

 private:
  Value value_;
  Gradient gradient_;
};

inline double rosenbrock(std::span<const double> x) {
  double s = 0.0;
  // Writing i + 1 < size keeps an empty span from wrapping the unsigned size; fewer than two
  // entries give 0.
  for (std::size_t i = 0; i + 1 < x.size(); ++i) {
    const double a = x[i + 1] - x[i] * x[i];
    const double b = 1.0 - x[i];
    s += 100.0 * a * a + b * b;
  }
  return s;
}

inline std::vector<double> rosenbrock_grad(std::span<const double> x) {
  std::vector<double> g(x.size(), 0.0);
  for (std::size_t i = 0; i + 1 < x.size(); ++i) {
    const double a = x[i + 1] - x[i] * x[i];
    // Inner entries collect from two terms, hence +=. At (-1.2, 1), a = -0.44 and the gradient is
    // (-215.6, -88).
    g[i] += -400.0 * x[i] * a - 2.0 * (1.0 - x[i]);
    g[i + 1] += 200.0 * a;
  }
  return g;
}

// Reads exactly two entries. All three residuals vanish at (3, 0.5), the minimum with value 0.
inline double beale(std::span<const double> p) {
  const double x = p[0], y = p[1];
  const double t1 = 1.5 - x + x * y;
  const double t2 = 2.25 - x + x * y * y;
  const double t3 = 2.625 - x + x * y * y * y;
  return t1 * t1 + t2 * t2 + t3 * t3;
}

inline std::vector<double> beale_grad(std::span<const double> p) {
  const double x = p[0], y = p[1];
  const double t1 = 1.5 - x + x * y;
  const double t2 = 2.25 - x + x * y * y;
  const double t3 = 2.625 - x + x * y * y * y;
  return {2.0 * t1 * (y - 1.0) + 2.0 * t2 * (y * y - 1.0) + 2.0 * t3 * (y * y * y - 1.0),
          2.0 * t1 * x + 2.0 * t2 * 2.0 * x * y + 2.0 * t3 * 3.0 * x * y * y};
}

// 0.5 (x - c)^T A (x - c) with a coupled positive-definite A (4 x 4).
inline constexpr double kQuadA[4][4] = {
    {4.0, 1.0, 0.5, 0.0}, {1.0, 3.0, 0.2, 0.3}, {0.5, 0.2, 2.0, 0.4}, {0.0, 0.3, 0.4, 1.0}};
inline constexpr double kQuadC[4] = {2.0, -3.0, 0.5, 5.0};

// A (x - c) is the gradient only while kQuadA stays symmetric. x needs at least four entries.
inline std::vector<double> quadratic_grad(std::span<const double> x) {
  std::vector<double> g(4, 0.0);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) g[i] += kQuadA[i][j] * (x[j] - kQuadC[j]);
  return g;
}

// One unit from kQuadC along the first axis gives 0.5 * 4 = 2.
inline double quadratic(std::span<const double> x) {
  double s = 0.0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) s += 0.5 * (x[i] - kQuadC[i]) * kQuadA[i][j] * (x[j] - kQuadC[j]);
  return s;
}

inline FunctionObjective make_objective(double (*f)(std::span<const double>),
                                        std::vector<double> (*g)(std::span<const double>)) {
  // The lambda around g makes a non-empty callable, so objectives built here never use the
  // base-class gradient.
  return FunctionObjective([f](std::span<const double> x) -> kr::Result<double> { return f(x); },
                           [g](std::span<const double> x) -> kr::Result<std::vector<double>> { return g(x); });
}

}  // namespace kr::test::optimizer
