#pragma once
// One gradient check for every model of the contract:
//
//   EXPECT_TRUE(kr::test::gradient_check(model, x));
//
// At x it compares grad_nll with central differences of nll, checks that
// nll_grad_prepared (on the model's prepared state) gives the same value and
// gradient, and that failures agree: a failing nll makes nll_grad_prepared fail
// with the same error, a failing grad_nll (with nll succeeding) likewise.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <sstream>
#include <vector>

#include "core/model.hpp"

namespace kr::test {

struct GradientCheckOptions {
  double step = 1e-6;      // central-difference step, times max(1, |x_i|)
  double rtol = 1e-6;      // |fd - g| <= atol + rtol * max(|fd|, |g|)
  double atol = 1e-7;
  double prepared_rtol = 1e-12;  // prepared value and gradient vs nll / grad_nll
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
    if (!detail::close(fd, (*grad)[i], opt.rtol, opt.atol))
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

}  // namespace kr::test
