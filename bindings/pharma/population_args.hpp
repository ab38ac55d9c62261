#pragma once
// Argument helpers shared by the population functions (diagnostics and NLME fits).

#include <cstdint>
#include <vector>

namespace kr::py {

// Subject counts are held in memory one entry each; a count beyond 2^32 - 1 is refused
// with ValueError before anything is allocated for it.
void check_subject_count(std::uint64_t n_subjects);

// One dose repeated for every subject, or the list as given (its length is the core's check).
std::vector<double> broadcast_doses(std::vector<double> doses, std::uint64_t n_subjects);

}  // namespace kr::py
