#pragma once
// The mass matrix M of the Hamiltonian samplers on the unconstrained space, stored as its
// inverse: a diagonal, or the lower Cholesky factor L of M^-1 = L L^T kept row by row
// (entry (r, c) at r * dim + c, zeros above the diagonal). M itself is never formed and
// nothing is inverted: momentum draws solve L^T p = z, products multiply.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/chacha_rng.hpp"

namespace kr::sampling::hmc {

struct Metric {
  enum class Kind : std::uint8_t { Diagonal = 0, Dense = 1 };

  Kind kind = Kind::Diagonal;
  std::vector<double> inv_mass_diag;  // Diagonal: the diagonal of M^-1
  std::uint64_t dim = 0;              // Dense: the dimension
  std::vector<double> inv_mass_chol;  // Dense: L row by row, dim * dim entries

  static Metric diagonal(std::vector<double> inv_mass_diag);
  static Metric unit_diagonal(std::size_t n);
  // `chol` holds dim * dim entries row by row; entries above the diagonal are not read
  // by the draw and the products, and must be zero for inv_mass_matrix.
  static Metric dense(std::uint64_t dim, std::vector<double> chol);
  static Metric dense_identity(std::size_t n);

  bool is_dense() const noexcept { return kind == Kind::Dense; }
  // The number of coordinates: the diagonal's length, or dim.
  std::size_t dimension() const noexcept;

  // p ~ Normal(0, M): n standard normal variates in index order, then p_i = z_i / sqrt(d_i)
  // (unit scale where d_i is not positive), or the back substitution L^T p = z (the raw
  // variate where a pivot is not finite or below 1e-14 in magnitude).
  std::vector<double> sample_momentum(kr::platform::ChaCha12Rng& rng) const;
  // The same draw written into `out` (dimension() entries, the caller sizes it); a
  // diagonal metric allocates nothing.
  void sample_momentum_into(kr::platform::ChaCha12Rng& rng, std::span<double> out) const;
  // M^-1 v: min(|v|, n) entries for a diagonal; dim entries for a dense metric (v must
  // hold at least dim entries; the rest is ignored).
  std::vector<double> mul_inv_mass(std::span<const double> v) const;
  // The dense product of mul_inv_mass written into `out`, with `scratch` as working space
  // (each, and v, at least dim entries): the same numbers, nothing allocated.
  void mul_inv_mass_dense_into(std::span<const double> v, std::span<double> out, std::span<double> scratch) const;
  // L L^T row by row for a dense metric, exactly symmetric; none for a diagonal one.
  std::optional<std::vector<double>> inv_mass_matrix() const;
  // The diagonal of M: 1 / d_i (1.0 where d_i is not positive), or for a dense metric
  // the diagonal of (L L^T)^-1 by two triangular solves per coordinate, floored at 1e-12.
  std::vector<double> mass_diag() const;
};

// 0.5 * sum_i t_i in index order: t_i = (d_i p_i) p_i for a diagonal metric, p_i (M^-1 p)_i
// for a dense one, over the shorter of the two lists, summed from -0.0.
double kinetic_energy(const Metric& metric, std::span<const double> p);

// sum_i term(i) for i = 0 .. n-1 (term called in that order) in four running totals, term i
// going to total i mod 4, each total from 0.0 in index order, the four combined as
// (s0 + s1) + (s2 + s3). Plain IEEE additions: the same bits on every processor, with a
// chain of n / 4 dependent additions instead of n.
template <class Term>
double four_lane_sum(std::size_t n, Term&& term) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += term(i);
    s1 += term(i + 1);
    s2 += term(i + 2);
    s3 += term(i + 3);
  }
  if (i < n) s0 += term(i);
  if (i + 1 < n) s1 += term(i + 1);
  if (i + 2 < n) s2 += term(i + 2);
  return (s0 + s1) + (s2 + s3);
}

// The kinetic energy as the No-U-Turn transition sums it: for a diagonal metric 0.5 times
// the four-lane sum of (d_i p_i) p_i over the shorter of the two lists; for a dense metric
// kinetic_energy.
double kinetic_energy_lanes(const Metric& metric, std::span<const double> p);

}  // namespace kr::sampling::hmc
