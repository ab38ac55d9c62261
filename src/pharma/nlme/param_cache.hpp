#pragma once
// The per-thread cache of a prediction function's individual parameters. The estimators
// evaluate one subject's observations one after another with the same theta and eta, so each
// thread keeps its last inputs with the parameters (and whatever is derived from them) and
// answers a bitwise-equal request without the exponentials.

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kr::pharma {

// Individual parameters p_k = theta_k exp(eta_k) of the first N entries, with whatever is
// derived from them (and from the X extra numbers of the key, such as the dose).
template <std::size_t N, class Derived = std::array<double, 0>, std::size_t X = 0>
struct ParamCache {
  std::array<std::uint64_t, 2 * N + X> key;
  std::array<double, N> p;
  Derived derived;
  bool valid = false;

  // With `exponentiate` clear the first N entries are already the individual parameters
  // (eta is then ignored).
  template <class Derive>
  const ParamCache& get(std::span<const double> theta, std::span<const double> eta, Derive&& derive,
                        std::array<double, X> extra = {}, bool exponentiate = true) {
    std::array<std::uint64_t, 2 * N + X> k;
    for (std::size_t i = 0; i < N; ++i) {
      k[i] = std::bit_cast<std::uint64_t>(theta[i]);
      k[N + i] = std::bit_cast<std::uint64_t>(eta[i]);
    }
    for (std::size_t i = 0; i < X; ++i) k[2 * N + i] = std::bit_cast<std::uint64_t>(extra[i]);
    bool same = valid;
    for (std::size_t i = 0; i < k.size(); ++i) same &= k[i] == key[i];
    if (same) return *this;
    key = k;
    for (std::size_t i = 0; i < N; ++i) p[i] = exponentiate ? theta[i] * std::exp(eta[i]) : theta[i];
    if constexpr (X == 0) {
      derive(p, derived);
    } else {
      derive(p, extra, derived);
    }
    valid = true;
    return *this;
  }
};

template <std::size_t N>
const std::array<double, N>& individual(std::span<const double> theta, std::span<const double> eta) {
  thread_local ParamCache<N> cache;
  return cache.get(theta, eta, [](const auto&, auto&) {}).p;
}

}  // namespace kr::pharma
