#pragma once
// A model made of two functions (the nll and its gradient) for the sampler tests, and the
// independent normals most of them sample.

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/model.hpp"

namespace kr::test {

struct FnModel {
  std::uint64_t n = 1;
  std::function<kr::Result<double>(std::span<const double>)> f;
  std::function<kr::Result<std::vector<double>>(std::span<const double>)> g;
  kr::core::Bounds bounds;  // empty: every parameter on the whole line
  std::vector<double> init;  // empty: init_value for every parameter
  double init_value = 0.0;
  mutable int calls = 0;  // nll evaluations

  std::vector<double> parameter_init() const { return init.empty() ? std::vector<double>(n, init_value) : init; }
  std::vector<std::string> parameter_names() const { return std::vector<std::string>(n, "x"); }
  kr::core::Bounds parameter_bounds() const {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    return bounds.empty() ? kr::core::Bounds(n, {-kInf, kInf}) : bounds;
  }
  std::uint64_t dim() const { return n; }
  kr::Result<double> nll(std::span<const double> x) const {
    ++calls;
    return f(x);
  }
  kr::Result<std::vector<double>> grad_nll(std::span<const double> x) const { return g(x); }
};

// nll = sum_i (x_i - mu_i)^2 / (2 s_i^2): independent normals N(mu_i, s_i^2).
inline FnModel independent_normals(std::vector<double> mu, std::vector<double> s, double init_value = 0.0) {
  FnModel m;
  m.n = s.size();
  m.init_value = init_value;
  m.f = [mu, s](std::span<const double> x) -> kr::Result<double> {
    double v = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) v += 0.5 * (x[i] - mu[i]) * (x[i] - mu[i]) / (s[i] * s[i]);
    return v;
  };
  m.g = [mu, s](std::span<const double> x) -> kr::Result<std::vector<double>> {
    std::vector<double> g(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) g[i] = (x[i] - mu[i]) / (s[i] * s[i]);
    return g;
  };
  return m;
}

}  // namespace kr::test
