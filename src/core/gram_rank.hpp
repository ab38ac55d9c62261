#pragma once
// Whether a Gram matrix X'X holds the columns of X as independent: the test that the normal
// equations of a least-squares fit have one solution.

#include <cstddef>
#include <span>

namespace kr::core {

// False when a column of X is zero or a combination of the others up to the rounding of X'X.
// The test runs on X'X scaled to a unit diagonal (each column of X divided by its norm, so the
// columns' units do not count): a pivot of its diagonally pivoted LDL' factorisation is
// 1 - R^2 of one column on those before it, and one at the Gram matrix's rounding over n_rows
// rows means that no digit of that column is its own. gram is k x k, row-major. A Gram matrix
// with an entry that is not finite (products that left the doubles) is not judged here: true.
bool gram_has_full_rank(std::span<const double> gram, std::size_t k, std::size_t n_rows);

}  // namespace kr::core
