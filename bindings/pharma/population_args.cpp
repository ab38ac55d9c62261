#include "pharma/population_args.hpp"

#include <string>

#include "errors.hpp"

namespace kr::py {

namespace {
constexpr std::uint64_t kMaxSubjects = 4294967295u;
}  // namespace

void check_subject_count(std::uint64_t n_subjects) {
  if (n_subjects > kMaxSubjects) {
    raise_value_error("n_subjects " + std::to_string(n_subjects) + " exceeds " + std::to_string(kMaxSubjects));
  }
}

std::vector<double> broadcast_doses(std::vector<double> doses, std::uint64_t n_subjects) {
  if (doses.size() != 1) return doses;
  check_subject_count(n_subjects);
  return std::vector<double>(static_cast<std::size_t>(n_subjects), doses[0]);
}

}  // namespace kr::py
