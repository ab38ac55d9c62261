#pragma once
// Argument helpers shared by the population functions (diagnostics and NLME fits).

#include <cstdint>
#include <vector>

#include "pharma/nlme/omega.hpp"

namespace kr::py {

// Subject counts are held in memory one entry each; a count beyond 2^32 - 1, or one whose
// per-subject records would not fit in the memory available, is refused with ValueError
// before anything is allocated for it.
void check_subject_count(std::uint64_t n_subjects);

// Omega from its rows as given for `arg`: only the lower triangle is read, so row i must hold
// at least i + 1 values ("<arg> row i has m values, expected at least i + 1"), each finite
// ("<arg>[i][j] must be finite, got v"); then the core's positive-definiteness test. Each
// failure is a ValueError.
kr::pharma::OmegaMatrix omega_from_rows(const std::vector<std::vector<double>>& rows, const char* arg);

// One dose repeated for every subject, or the list as given (its length is the core's check).
std::vector<double> broadcast_doses(std::vector<double> doses, std::uint64_t n_subjects);

}  // namespace kr::py
