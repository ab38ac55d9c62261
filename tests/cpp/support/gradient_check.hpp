#pragma once
// One gradient check for every model of the contract:
//
//   EXPECT_TRUE(kr::test::gradient_check(model, x));   // at one point
//   EXPECT_TRUE(kr::test::expect_ad(model));            // every path at the shared points
//
// At x it compares grad_nll with central differences of nll, checks that
// nll_grad_prepared (on the model's prepared state) gives the same value and
// gradient, and that failures agree: a failing nll makes nll_grad_prepared fail
// with the same error, a failing grad_nll (with nll succeeding) likewise.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <sstream>
#include <vector>

#include "ad/tape.hpp"
#include "core/model.hpp"

namespace kr::test {

struct GradientCheckOptions {
  double step = 1e-6;      // central-difference step, times max(1, |x_i|)
  double rtol = 1e-6;      // |fd - g| <= atol + rtol * max(|fd|, |g|)
  double atol = 1e-7;
  double prepared_rtol = 1e-12;  // prepared value and gradient vs nll / grad_nll
  double tape_rtol = 1e-12;      // tape gradient vs grad_nll, relative to the largest entry
  // At a kink (an interpolation switching branch, a floor) the gradient is one side's
  // derivative: with this set, a forward or backward difference that agrees within
  // one_sided_rtol also passes.
  bool one_sided_at_kinks = false;
  // Adds the rounding noise of a difference of two values of size |nll|,
  // 64 eps |nll| / h, to atol (for large nll values).
  bool rounding_noise = false;
  double one_sided_rtol = 1e-3;  // a one-sided difference is off by about h f''/2
};

namespace detail {
inline bool close(double a, double b, double rtol, double atol) {
  if (a == b) return true;  // also equal infinities
  return std::abs(a - b) <= atol + rtol * std::max(std::abs(a), std::abs(b));
}
}  // namespace detail

template <kr::LogDensityModel M>
::testing::AssertionResult gradient_check(const M& model, std::span<const double> x,
                                          const GradientCheckOptions& opt = {}) {
  auto value = model.nll(x);
  auto grad = model.grad_nll(x);
  auto state = kr::core::prepare_state(model);
  auto pair = kr::core::nll_grad_prepared(model, state, x);
  // A model that also writes its gradient in place must give the fused form's numbers and
  // errors exactly.
  if constexpr (kr::core::HasNllGradInto<M>) {
    std::vector<double> into(x.size(), 0.0);
    auto v = model.nll_grad_into(state, x, into);
    if (v.has_value() != pair.has_value())
      return ::testing::AssertionFailure() << "nll_grad_into and nll_grad_prepared disagree on failing";
    if (!v && v.error() != pair.error())
      return ::testing::AssertionFailure() << "nll_grad_into error " << v.error().debug()
                                           << " differs from nll_grad_prepared error " << pair.error().debug();
    if (v && (*v != pair->first || into != pair->second))
      return ::testing::AssertionFailure() << "nll_grad_into differs from nll_grad_prepared";
  }

  if (!value) {
    if (pair) return ::testing::AssertionFailure() << "nll failed (" << value.error().display()
                                                   << ") but nll_grad_prepared succeeded";
    if (pair.error() != value.error())
      return ::testing::AssertionFailure() << "nll error " << value.error().debug()
                                           << " differs from nll_grad_prepared error " << pair.error().debug();
    return ::testing::AssertionSuccess();
  }
  if (!grad) {
    if (pair) return ::testing::AssertionFailure() << "grad_nll failed (" << grad.error().display()
                                                   << ") but nll_grad_prepared succeeded";
    if (pair.error() != grad.error())
      return ::testing::AssertionFailure() << "grad_nll error " << grad.error().debug()
                                           << " differs from nll_grad_prepared error " << pair.error().debug();
    return ::testing::AssertionSuccess();
  }
  if (!pair)
    return ::testing::AssertionFailure() << "nll and grad_nll succeeded but nll_grad_prepared failed: "
                                         << pair.error().display();
  std::ostringstream bad;
  bad.precision(17);
  const std::size_t n = x.size();
  if (grad->size() != n) bad << "grad_nll has " << grad->size() << " entries for " << n << " parameters\n";
  if (!detail::close(pair->first, *value, opt.prepared_rtol, 0.0))
    bad << "prepared value " << pair->first << " vs nll " << *value << "\n";
  if (pair->second.size() != grad->size()) {
    bad << "prepared gradient has " << pair->second.size() << " entries, grad_nll " << grad->size() << "\n";
  } else {
    for (std::size_t i = 0; i < grad->size(); ++i)
      if (!detail::close(pair->second[i], (*grad)[i], opt.prepared_rtol, 0.0))
        bad << "prepared gradient[" << i << "] " << pair->second[i] << " vs grad_nll " << (*grad)[i] << "\n";
  }
  std::vector<double> xp(x.begin(), x.end());
  for (std::size_t i = 0; i < std::min(n, grad->size()); ++i) {
    const double h = opt.step * std::max(1.0, std::abs(x[i]));
    xp[i] = x[i] + h;
    auto fp = model.nll(xp);
    xp[i] = x[i] - h;
    auto fm = model.nll(xp);
    xp[i] = x[i];
    if (!fp || !fm) {
      bad << "nll failed at x[" << i << "] +- " << h << "\n";
      continue;
    }
    const double fd = (*fp - *fm) / (2.0 * h);
    const double atol =
        opt.atol + (opt.rounding_noise ? 64.0 * std::numeric_limits<double>::epsilon() * std::abs(*value) / h : 0.0);
    if (detail::close(fd, (*grad)[i], opt.rtol, atol)) continue;
    if (opt.one_sided_at_kinks && (detail::close((*fp - *value) / h, (*grad)[i], opt.one_sided_rtol, atol) ||
                                   detail::close((*value - *fm) / h, (*grad)[i], opt.one_sided_rtol, atol)))
      continue;
    bad << "grad[" << i << "] = " << (*grad)[i] << ", central difference " << fd << "\n";
  }
  const std::string text = bad.str();
  if (!text.empty()) return ::testing::AssertionFailure() << text;
  return ::testing::AssertionSuccess();
}

template <kr::LogDensityModel M>
::testing::AssertionResult gradient_check(const M& model, const std::vector<double>& x,
                                          const GradientCheckOptions& opt = {}) {
  return gradient_check(model, std::span<const double>(x), opt);
}

// The shared points of a model: its start values; for each parameter with finite
// bounds, the start with that parameter 1% of the width inside each bound; for each
// parameter that starts at 0 with -1 and 1 inside its bounds (an interpolation
// parameter), the start with it at -1 and at 1, where the interpolations change
// branch.
template <kr::LogDensityModel M>
std::vector<std::vector<double>> ad_points(const M& model) {
  const std::vector<double> start = model.parameter_init();
  const auto bounds = model.parameter_bounds();
  std::vector<std::vector<double>> points{start};
  auto with = [&](std::size_t i, double v) {
    auto x = start;
    x[i] = v;
    points.push_back(std::move(x));
  };
  for (std::size_t i = 0; i < start.size() && i < bounds.size(); ++i) {
    const auto [lo, hi] = bounds[i];
    if (std::isfinite(lo) && std::isfinite(hi) && hi > lo) {
      with(i, lo + 0.01 * (hi - lo));
      with(i, hi - 0.01 * (hi - lo));
    }
    if (start[i] == 0.0 && lo < -1.0 && hi > 1.0) {
      with(i, -1.0);
      with(i, 1.0);
    }
  }
  return points;
}

// Every evaluation path of `model` at every shared point (or at `points` when given):
// gradient_check (nll, grad_nll, nll_grad_prepared against central differences, or a
// one-sided difference at a kink), and
// where the model has them the prepared nll and its scratch-reusing form (equal to
// nll up to prepared_rtol, to each other exactly) and the tape gradient (equal to
// grad_nll up to tape_rtol of the largest entry; a reused tape gives it bit for bit).
// expect_ad's tolerances: a point beside a floor or bound has a large nll, whose
// central differences carry ~1e-7 of rounding noise.
inline GradientCheckOptions ad_options() {
  GradientCheckOptions opt;
  opt.atol = 1e-6;
  opt.rounding_noise = true;
  return opt;
}

template <kr::LogDensityModel M>
::testing::AssertionResult expect_ad(const M& model, GradientCheckOptions opt = ad_options(),
                                     std::vector<std::vector<double>> points = {}) {
  if (points.empty()) points = ad_points(model);
  opt.one_sided_at_kinks = true;  // the shared points sit on the kinks on purpose
  for (const auto& x : points) {
    std::ostringstream at;
    at.precision(17);
    at << " at x = [";
    for (std::size_t i = 0; i < x.size(); ++i) at << (i ? ", " : "") << x[i];
    at << "]";
    if (auto r = gradient_check(model, x, opt); !r) return r << at.str();
    auto value = model.nll(x);
    if (!value) continue;  // failures were compared by gradient_check
    if constexpr (requires { model.prepare().nll(std::span<const double>(x)); }) {
      const auto prepared = model.prepare();
      auto p = prepared.nll(x);
      if (!p || !detail::close(*p, *value, opt.prepared_rtol, 0.0))
        return ::testing::AssertionFailure() << "prepared nll differs from nll" << at.str();
      if constexpr (requires { typename M::Scratch; }) {
        auto scratch = M::Scratch::for_model(model);
        auto reused = prepared.nll_reuse(x, scratch);
        auto again = prepared.nll_reuse(x, scratch);
        if (!reused || !again || *reused != *p || *again != *p)
          return ::testing::AssertionFailure() << "reused prepared nll differs from the prepared nll" << at.str();
      }
    }
    if constexpr (requires { model.gradient_reverse(std::span<const double>(x)); }) {
      auto grad = model.grad_nll(x);
      auto tape = model.gradient_reverse(x);
      if (!grad || !tape || grad->size() != tape->size())
        return ::testing::AssertionFailure() << "tape gradient unavailable or of another length" << at.str();
      double scale = 0.0;
      for (double v : *tape) scale = std::max(scale, std::abs(v));
      for (std::size_t i = 0; i < tape->size(); ++i)
        if (!(std::abs((*grad)[i] - (*tape)[i]) <= opt.tape_rtol * scale))
          return ::testing::AssertionFailure() << "grad_nll[" << i << "] " << (*grad)[i] << " vs tape " << (*tape)[i]
                                               << at.str();
      if constexpr (requires(ad::Tape& t) { model.gradient_reverse_reuse(std::span<const double>(x), t); }) {
        ad::Tape t;
        auto first = model.gradient_reverse_reuse(x, t);
        auto second = model.gradient_reverse_reuse(x, t);
        if (!first || !second || *first != *tape || *second != *tape)
          return ::testing::AssertionFailure() << "reused tape gradient differs from the tape gradient" << at.str();
      }
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kr::test
