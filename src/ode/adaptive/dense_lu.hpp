#pragma once
// LU factorisation with partial pivoting of a square column-major matrix (the layout of
// SUNDIALS' dense matrices), in blocks of columns that look for a cancel as they go.
//
// Every entry receives the same operations in the same order as in SUNDIALS' own unblocked
// column LU (SUNDlsMat_denseGETRF, its solve SUNDlsMat_denseGETRS): the same pivots, the
// multipliers a(i,k) * (1 / a(k,k)), an update a(i,j) -= a(k,j) * a(i,k) skipped when a(k,j)
// is zero. So the factors and solutions are the same bits; only the order in which entries
// are visited changes, so that a block of columns is read from cache instead of memory.
// (Eigen's blocked LU would change the bits of every stiff solve, and has no place to look
// for a cancel within one factorisation.)

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kr::ode::adaptive {

// What DenseLu::factor returns when `stop` asked it to end.
inline constexpr std::int64_t kDenseLuCancelled = -1;

// The factorisation of n x n matrices, with its work space.
class DenseLu {
 public:
  // Room for matrices of n columns; throws std::bad_alloc when memory is short.
  explicit DenseLu(std::size_t n);

  // Factors `a` (column j at a + j * n) in place: P A = L U, the unit lower factor's
  // multipliers below the diagonal, U on and above it; pivots[k] is the row swapped with row
  // k at step k. Returns 0; k + 1 when the pivot of step k is zero (the matrix is singular,
  // `a` is left part-way); kDenseLuCancelled when `stop` returned true (it is asked about
  // every millisecond of work; `a` is left part-way).
  std::int64_t factor(double* a, std::int64_t* pivots, const std::function<bool()>& stop);

  // Solves A x = b in place (b becomes x) with the factors of factor(). False, with b
  // part-way, when `stop` returned true (asked as in the factorisation).
  bool solve(const double* a, const std::int64_t* pivots, double* b, const std::function<bool()>& stop) const;

 private:
  std::size_t n_;
  std::vector<std::uint8_t> steps_;      // for each column right of a block: its steps with a non-zero multiplier
  std::vector<std::uint8_t> counts_;     // how many
  std::vector<std::uint32_t> columns_;   // the columns with at least one
  std::vector<double> packed_;           // each panel's rows of a block's multipliers, contiguous
};

}  // namespace kr::ode::adaptive
