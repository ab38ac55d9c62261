#pragma once
// The simulations of the NPDE four at a time in vector lanes: the random effects, the
// individual parameters theta_k e^(eta_k), the one-compartment curves, the residual and the
// count of simulated values at or below the observation. Every lane is computed on its own
// with plain IEEE operations (no fused multiply-add), so the build for the baseline
// instruction set and the AVX2 build give the same bits, and a simulation's value does not
// depend on which other simulations share its vector. The exponentials are polynomial
// kernels within about an ulp of the library's (checked by the tests).
// Only C-level types here: the AVX2 build includes the body with its own flags.

#include <cstddef>
#include <cstdint>

namespace kr::pharma::npde_lanes {

// The concentration of the multi-compartment kinds from the individual parameters, one
// simulation at a time (kind, p, dose, bioavailability, t).
using ConcFn = double (*)(std::uint8_t kind, const double* p, double dose, double f, double t);

// The simulations of one observation. `kind` and `error_kind` hold the values of
// PkModelKind and ErrorKind; `chol` the m x m lower Cholesky factor row by row, m the
// kind's parameter count (entries above the diagonal unread); `exp_factor` is expm1(a^2),
// used by the Exponential kind.
struct Run {
  std::uint8_t kind = 0;
  const double* chol = nullptr;
  const double* theta = nullptr;
  double dose = 0.0;
  double f = 1.0;
  double t = 0.0;
  double y = 0.0;
  std::uint8_t error_kind = 0;
  double a = 0.0;
  double b = 0.0;
  double exp_factor = 0.0;
  ConcFn conc = nullptr;
};

// The number of the n simulations whose value ipred + sd(ipred) e is <= r.y (a NaN never
// counts). `z` holds m + 1 standard normals per simulation in draw order: z_0 .. z_(m-1)
// for the random effects (eta = L z), then e.
std::uint64_t count_at_or_below(const Run& r, const double* z, std::size_t n) noexcept;
std::uint64_t count_at_or_below_portable(const Run& r, const double* z, std::size_t n) noexcept;
std::uint64_t count_at_or_below_avx2(const Run& r, const double* z, std::size_t n) noexcept;

// The simulated values themselves (for the tests).
void simulated_values_portable(const Run& r, const double* z, std::size_t n, double* out) noexcept;
void simulated_values_avx2(const Run& r, const double* z, std::size_t n, double* out) noexcept;

// The lanes' exponential and expm1 of n values (tests compare them with the library's).
void exp_values(const double* x, double* out, std::size_t n) noexcept;
void expm1_values(const double* x, double* out, std::size_t n) noexcept;

}  // namespace kr::pharma::npde_lanes
