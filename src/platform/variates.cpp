// Variates on the ChaCha12 streams: normal and exponential by the ziggurat method
// (G. Marsaglia and W. W. Tsang, "The ziggurat method for generating random
// variables", J. Stat. Softw. 5(8), 2000), Poisson by products of uniforms for small means and by
// J. H. Ahrens and U. Dieter's method PD ("Computer generation of Poisson deviates
// from modified normal distributions", ACM Trans. Math. Softw. 8 (1982) 163-179).

#include "platform/variates.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace kr::platform {
namespace {

#include "platform/ziggurat_tables.inc"

constexpr double kEpsilon = 0x1p-52;

// Uniform in the open interval (0, 1) from the top 52 bits: the mantissa of a double
// in [1, 2) minus (1 - 2^-53).
double open01(ChaCha12Rng& rng) noexcept {
  const std::uint64_t bits = (rng.next_u64() >> 12) | (std::uint64_t{1023} << 52);
  return std::bit_cast<double>(bits) - (1.0 - kEpsilon / 2.0);
}

// One ziggurat draw. Box index from the low 8 bits of a 64-bit word, the position in
// the box from its top 52 bits ([-1, 1) when symmetric, (0, 1) otherwise).
template <bool Symmetric, class Pdf, class Tail>
double ziggurat(ChaCha12Rng& rng, const double* x_tab, const double* f_tab, Pdf pdf, Tail tail) noexcept {
  for (;;) {
    const std::uint64_t bits = rng.next_u64();
    const std::size_t i = static_cast<std::size_t>(bits & 0xff);
    double u;
    if constexpr (Symmetric) {
      u = std::bit_cast<double>((bits >> 12) | (std::uint64_t{1024} << 52)) - 3.0;
    } else {
      u = std::bit_cast<double>((bits >> 12) | (std::uint64_t{1023} << 52)) - (1.0 - kEpsilon / 2.0);
    }
    const double x = u * x_tab[i];
    const double test_x = Symmetric ? std::fabs(x) : x;
    if (test_x < x_tab[i + 1]) return x;
    if (i == 0) return tail(u);
    if (f_tab[i + 1] + (f_tab[i] - f_tab[i + 1]) * rng.uniform01() < pdf(x)) return x;
  }
}

}  // namespace

double standard_normal(ChaCha12Rng& rng) noexcept {
  auto pdf = [](double x) { return std::exp(-x * x / 2.0); };
  auto tail = [&rng](double u) {
    double x = 1.0;
    double y = 0.0;
    while (-2.0 * y < x * x) {
      const double x_ = open01(rng);
      const double y_ = open01(rng);
      x = std::log(x_) / kZigNormR;
      y = std::log(y_);
    }
    return u < 0.0 ? x - kZigNormR : kZigNormR - x;
  };
  return ziggurat<true>(rng, kZigNormX, kZigNormF, pdf, tail);
}

double standard_exponential(ChaCha12Rng& rng) noexcept {
  auto pdf = [](double x) { return std::exp(-x); };
  auto tail = [&rng](double) { return kZigExpR - std::log(rng.uniform01()); };
  return ziggurat<false>(rng, kZigExpX, kZigExpF, pdf, tail);
}

namespace {

double poisson_knuth(ChaCha12Rng& rng, double lambda) noexcept {
  const double limit = std::exp(-lambda);
  double count = 0.0;
  double p = rng.uniform01();
  while (p > limit) {
    p *= rng.uniform01();
    count += 1.0;
  }
  return count;
}

// Ahrens, J. H. and Dieter, U. (1982), "Computer generation of Poisson deviates from
// modified normal distributions", ACM TOMS 8(2), algorithm PD, for mu >= 10.
double poisson_pd(ChaCha12Rng& rng, double mu) noexcept {
  const double s = std::sqrt(mu);
  const double d = 6.0 * mu * mu;
  const double big_l = std::floor(mu - 1.1484);
  // Step P constants.
  const double omega = 1.0 / (std::sqrt(2.0 * std::numbers::pi) * s);
  const double b1 = 1.0 / (24.0 * mu);
  const double b2 = 0.3 * b1 * b1;
  const double c3 = b1 * b2 / 7.0;
  const double c2 = b2 - 15.0 * c3;
  const double c1 = b1 - 6.0 * b2 + 45.0 * c3;
  const double c0 = 1.0 - b1 + 3.0 * b2 - 15.0 * c3;
  const double c = 0.1069 / mu;

  struct Fx {
    double px, py, fx, fy;
  };
  // Procedure F: px, py (log and factor of the Poisson probability of k) and fx, fy
  // (the same for the modified normal density).
  auto procedure_f = [&](double k) {
    static constexpr double kFact[10] = {1.0, 1.0, 2.0, 6.0, 24.0, 120.0, 720.0, 5040.0, 40320.0, 362880.0};
    // Coefficients of the series for ln(1 + v) - v (Table 1 of the paper).
    static constexpr double kA[10] = {-0.5000000002, 0.3333333343, -0.2499998565, 0.1999997049,
                                      -0.1666848753, 0.1428833286, -0.1241963125, 0.1101687109,
                                      -0.1142650302, 0.1055093006};
    Fx r{};
    if (k < 10.0) {
      r.px = -mu;
      r.py = std::pow(mu, k) / kFact[static_cast<int>(k)];
    } else {
      double delta = 1.0 / (12.0 * k);
      delta = delta - 4.8 * delta * delta * delta;
      const double v = (mu - k) / k;
      if (std::fabs(v) <= 0.25) {
        double poly = 0.0;
        for (int i = 9; i >= 0; --i) poly = poly * v + kA[i];
        r.px = k * v * v * poly - delta;
      } else {
        r.px = k * std::log(1.0 + v) - (mu - k) - delta;
      }
      r.py = 1.0 / std::sqrt(2.0 * std::numbers::pi) / std::sqrt(k);
    }
    const double x = (k - mu + 0.5) / s;
    const double x2 = x * x;
    r.fx = -0.5 * x2;
    r.fy = omega * (((c3 * x2 + c2) * x2 + c1) * x2 + c0);
    return r;
  };

  // Step N: a normal sample, accepted at once when it falls where the Poisson density
  // certainly dominates (step I), or by the squeeze and the comparison (steps S, P, Q).
  const double g = mu + s * standard_normal(rng);
  if (g >= 0.0) {
    const double k = std::floor(g);
    if (k >= big_l) return k;
    const double u = rng.uniform01();
    const double diff = mu - k;
    if (d * u >= diff * diff * diff) return k;
    const Fx f = procedure_f(k);
    if (f.fy * (1.0 - u) <= f.py * std::exp(f.px - f.fx)) return k;
  }
  // Steps E and H: double exponential rejection.
  for (;;) {
    const double e = standard_exponential(rng);
    const double u = 2.0 * rng.uniform01() - 1.0;
    const double t = 1.8 + std::copysign(e, u);
    if (t > -0.6744) {
      const double k = std::floor(mu + s * t);
      const Fx f = procedure_f(k);
      if (c * std::fabs(u) <= f.py * std::exp(f.px + e) - f.fy * std::exp(f.fx + e)) return k;
    }
  }
}

}  // namespace

double poisson(ChaCha12Rng& rng, double lambda) noexcept {
  if (!(lambda > 0.0) || !std::isfinite(lambda)) return 0.0;
  if (lambda < 12.0) return poisson_knuth(rng, lambda);
  return poisson_pd(rng, lambda);
}

}  // namespace kr::platform
