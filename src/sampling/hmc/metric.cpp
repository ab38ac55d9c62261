/*
 * Draws momenta, applies M^-1 and sums kinetic energies for a mass matrix held as its inverse,
 * branching on the metric's kind. The factories only fill in the fields of their kind; the dense
 * operations test the factor's size when they run. Dense work goes through L alone, by products or
 * triangular solves. kinetic_energy takes its dense M^-1 p from mul_inv_mass, which supplies the
 * buffers for mul_inv_mass_dense_into.
 */
#include "sampling/hmc/metric.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/internal_fault.hpp"
#include "platform/variates.hpp"

namespace kr::sampling::hmc {

namespace {

constexpr const char* kWhere = "kr_inference::hmc::Metric";

// A pivot the triangular solves divide by: finite and at least 1e-14 in magnitude.
bool usable_pivot(double h) noexcept { return std::isfinite(h) && std::abs(h) >= 1e-14; }

// The fields are public and dense() stores what it is given, so each dense operation calls this
// before indexing the factor at r * dim + c.
void check_dense(const Metric& m) {
  KR_ASSERT(m.inv_mass_chol.size() == m.dim * m.dim, kWhere,
            "dense factor holds " + std::to_string(m.inv_mass_chol.size()) + " values for dimension " +
                std::to_string(m.dim));
}

}  // namespace

Metric Metric::diagonal(std::vector<double> inv_mass_diag) {
  Metric m;
  m.kind = Kind::Diagonal;
  m.inv_mass_diag = std::move(inv_mass_diag);
  return m;
}

Metric Metric::unit_diagonal(std::size_t n) { return diagonal(std::vector<double>(n, 1.0)); }

Metric Metric::dense(std::uint64_t dim, std::vector<double> chol) {
  Metric m;
  m.kind = Kind::Dense;
  m.dim = dim;
  m.inv_mass_chol = std::move(chol);
  return m;
}

Metric Metric::dense_identity(std::size_t n) {
  std::vector<double> l(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) l[i * n + i] = 1.0;
  return dense(n, std::move(l));
}

std::size_t Metric::dimension() const noexcept {
  return is_dense() ? static_cast<std::size_t>(dim) : inv_mass_diag.size();
}

std::vector<double> Metric::sample_momentum(kr::platform::ChaCha12Rng& rng) const {
  std::vector<double> p(dimension());
  sample_momentum_into(rng, p);
  return p;
}

void Metric::sample_momentum_into(kr::platform::ChaCha12Rng& rng, std::span<double> p) const {
  // Equality, not just enough room: one variate is drawn per entry of p, so a longer span would
  // read past the diagonal and advance the generator too far.
  KR_ASSERT(p.size() == dimension(), kWhere,
            "momentum of " + std::to_string(p.size()) + " entries for dimension " + std::to_string(dimension()));
  if (!is_dense()) {
    for (std::size_t i = 0; i < p.size(); ++i) {
      const double z = kr::platform::standard_normal(rng);
      const double d = inv_mass_diag[i];
      // d = 4 gives p = z / 2, of variance 1/4, the entry of M. The variate is drawn before d is
      // tested, so a coordinate that is not positive still uses its share of the random stream.
      p[i] = d > 0.0 ? z * std::sqrt(1.0 / d) : z;
    }
    return;
  }
  check_dense(*this);
  const auto n = static_cast<std::size_t>(dim);
  std::vector<double> z(n);
  for (double& v : z) v = kr::platform::standard_normal(rng);
  // Solved from the last entry up, since p[e] needs the later ones; L^T's entry (e, k) is read as
  // L's (k, e). Then p = L^-T z has covariance (L L^T)^-1 = M. With L rows (2, 0), (1, 1) and z =
  // (3, 1): p[1] = 1, p[0] = (3 - 1) / 2 = 1.
  for (std::size_t e = n; e-- > 0;) {
    double s = z[e];
    for (std::size_t k = e + 1; k < n; ++k) s = s - inv_mass_chol[k * n + e] * p[k];
    const double h = inv_mass_chol[e * n + e];
    // The fallback is z[e], not s, so the coupling to the later entries is dropped too.
    p[e] = usable_pivot(h) ? s / h : z[e];
  }
}

std::vector<double> Metric::mul_inv_mass(std::span<const double> v) const {
  if (!is_dense()) {
    const std::size_t n = std::min(v.size(), inv_mass_diag.size());
    std::vector<double> r(n);
    for (std::size_t i = 0; i < n; ++i) r[i] = inv_mass_diag[i] * v[i];
    return r;
  }
  const auto n = static_cast<std::size_t>(dim);
  std::vector<double> w(n);
  std::vector<double> r(n);
  mul_inv_mass_dense_into(v, r, w);
  return r;
}

void Metric::mul_inv_mass_dense_into(std::span<const double> v, std::span<double> out,
                                     std::span<double> scratch) const {
  check_dense(*this);
  const auto n = static_cast<std::size_t>(dim);
  KR_ASSERT(v.size() >= n && out.size() >= n && scratch.size() >= n, kWhere,
            "vector of " + std::to_string(std::min({v.size(), out.size(), scratch.size()})) +
                " entries for dimension " + std::to_string(n));
  const std::vector<double>& l = inv_mass_chol;
  double* w = scratch.data();
  // First w = L^T v, then out = L w. With L rows (2, 0), (1, 1) and v = (1, 1): w = (3, 1), out =
  // (6, 4). The second pass reads w[0..c] after writing out[0..c-1], so out and scratch must not
  // overlap.
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::size_t j = i; j < n; ++j) s += l[j * n + i] * v[j];
    w[i] = s;
  }
  for (std::size_t c = 0; c < n; ++c) {
    double s = 0.0;
    for (std::size_t j = 0; j <= c; ++j) s += l[c * n + j] * w[j];
    out[c] = s;
  }
}

std::optional<std::vector<double>> Metric::inv_mass_matrix() const {
  if (!is_dense()) return std::nullopt;
  check_dense(*this);
  const auto n = static_cast<std::size_t>(dim);
  const std::vector<double>& l = inv_mass_chol;
  std::vector<double> out(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    // One triangle is summed and mirrored, so symmetry does not depend on rounding.
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < n; ++k) s += l[i * n + k] * l[j * n + k];
      out[i * n + j] = s;
      out[j * n + i] = s;
    }
  }
  return out;
}

std::vector<double> Metric::mass_diag() const {
  if (!is_dense()) {
    std::vector<double> out(inv_mass_diag.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double d = inv_mass_diag[i];
      out[i] = d > 0.0 ? 1.0 / d : 1.0;
    }
    return out;
  }
  check_dense(*this);
  const auto n = static_cast<std::size_t>(dim);
  const std::vector<double>& l = inv_mass_chol;
  std::vector<double> out(n);
  // Solves L y = e_k, then L^T x = y; x is column k of M, of which only x[k] is kept. With L rows
  // (2, 0), (1, 1) and k = 0: y = (0.5, -0.5), x = (0.5, -0.5), so the entry is 0.5. The work
  // grows as the cube of n.
  for (std::size_t k = 0; k < n; ++k) {
    std::vector<double> y(n, 0.0);
    std::vector<double> x(n, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
      double a = j == k ? 1.0 : 0.0;
      for (std::size_t i = 0; i < j; ++i) a = a - l[j * n + i] * y[i];
      const double h = l[j * n + j];
      y[j] = usable_pivot(h) ? a / h : 0.0;
    }
    for (std::size_t g = n; g-- > 0;) {
      double a = y[g];
      for (std::size_t m = g + 1; m < n; ++m) a = a - l[m * n + g] * x[m];
      const double h = l[g * n + g];
      x[g] = usable_pivot(h) ? a / h : 0.0;
    }
    // The comparison is false for NaN, which therefore becomes the floor as well.
    out[k] = x[k] > 1e-12 ? x[k] : 1e-12;
  }
  return out;
}

double kinetic_energy(const Metric& metric, std::span<const double> p) {
  // Minus zero leaves every addend unchanged, even -0.0; an empty sum comes out as -0.0.
  double s = -0.0;
  if (!metric.is_dense()) {
    const std::size_t n = std::min(p.size(), metric.inv_mass_diag.size());
    for (std::size_t i = 0; i < n; ++i) s += (metric.inv_mass_diag[i] * p[i]) * p[i];
  } else {
    const std::vector<double> v = metric.mul_inv_mass(p);
    const std::size_t n = std::min(p.size(), v.size());
    for (std::size_t i = 0; i < n; ++i) s += p[i] * v[i];
  }
  return 0.5 * s;
}

// Grouping the terms differently can change the last bits against kinetic_energy.
// LeapfrogIntegrator::step_with_kinetic repeats this grouping and the product order (d p) p
// inline, so the two must change together.
double kinetic_energy_lanes(const Metric& metric, std::span<const double> p) {
  if (metric.is_dense()) return kinetic_energy(metric, p);
  const std::size_t n = std::min(p.size(), metric.inv_mass_diag.size());
  const double* d = metric.inv_mass_diag.data();
  return 0.5 * four_lane_sum(n, [&](std::size_t i) { return (d[i] * p[i]) * p[i]; });
}

}  // namespace kr::sampling::hmc
