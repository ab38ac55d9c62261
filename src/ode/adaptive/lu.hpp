#pragma once
// Dense LU factorisation with partial pivoting for the implicit stages, and the Jacobian
// infinity norm that measures stiffness.

#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "ode/adaptive/ode_system.hpp"

namespace kr::ode::adaptive {

// Pivots below this magnitude make the matrix singular.
inline constexpr double kPivotThreshold = 1e-30;

// Factors the row-major n x n matrix in place (P A = L U, unit L below the diagonal) and
// writes the row permutation. Fails when a pivot is below kPivotThreshold.
kr::Result<void> lu_factor(std::span<double> matrix, std::span<std::uint64_t> perm, std::size_t n);

// Solves A x = b with the factors of lu_factor; b becomes x.
void lu_solve(std::span<const double> matrix, std::span<const std::uint64_t> perm, std::span<double> b,
              std::size_t n);
// The same with caller-owned work space of n entries (no allocation).
void lu_solve(std::span<const double> matrix, std::span<const std::uint64_t> perm, std::span<double> b,
              std::size_t n, std::span<double> scratch);

// Largest absolute row sum of the system's Jacobian at (t, y); rows whose sum is NaN are
// skipped, so the result is never NaN.
double jacobian_infinity_norm(const OdeSystem& system, double t, std::span<const double> y);

}  // namespace kr::ode::adaptive
