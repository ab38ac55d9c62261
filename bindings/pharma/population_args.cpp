#include "pharma/population_args.hpp"

#include <cmath>
#include <string>

#include "errors.hpp"
#include "platform/memory.hpp"
#include "platform/number_text.hpp"

namespace kr::py {

namespace {
constexpr std::uint64_t kMaxSubjects = 4294967295u;
}  // namespace

void check_subject_count(std::uint64_t n_subjects) {
  if (n_subjects > kMaxSubjects) {
    raise_value_error("n_subjects " + std::to_string(n_subjects) + " exceeds " + std::to_string(kMaxSubjects));
  }
  // A fit keeps a few hundred bytes per subject (empty subjects included): a count whose
  // records could not fit in memory is refused with its size, not met by the allocator.
  constexpr double kBytesPerSubject = 256.0;
  const double need = static_cast<double>(n_subjects) * kBytesPerSubject;
  const double available = static_cast<double>(kr::platform::available_memory_bytes());
  if (need > available) {
    raise_value_error("n_subjects = " + std::to_string(n_subjects) + " needs about " +
                      kr::platform::plain_float(need) + " bytes, more than the " +
                      kr::platform::plain_float(available) + " bytes of memory available");
  }
}

kr::pharma::OmegaMatrix omega_from_rows(const std::vector<std::vector<double>>& rows, const char* arg) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() < i + 1) {
      raise_value_error(std::string(arg) + " row " + std::to_string(i) + " has " + std::to_string(rows[i].size()) +
                        " values, expected at least " + std::to_string(i + 1));
    }
    // A row is of the lower triangle (i + 1 values) or of the full matrix (one per row); any
    // other length read some of its values and dropped the rest.
    if (rows[i].size() != i + 1 && rows[i].size() != rows.size()) {
      raise_value_error(std::string(arg) + " row " + std::to_string(i) + " has " + std::to_string(rows[i].size()) +
                        " values, expected " + std::to_string(i + 1) + " (a lower triangle) or " +
                        std::to_string(rows.size()) + " (a full matrix)");
    }
    for (std::size_t j = 0; j <= i; ++j) {
      if (!std::isfinite(rows[i][j])) {
        raise_value_error(std::string(arg) + "[" + std::to_string(i) + "][" + std::to_string(j) +
                          "] must be finite, got " + kr::platform::plain_float(rows[i][j]));
      }
    }
  }
  // Only the lower triangle is read; an upper triangle left at 0 is that triangle's form. A full
  // matrix whose upper triangle holds other values than the lower one is no covariance: reading
  // its lower triangle would fit a matrix the caller did not write.
  auto entry = [&](std::size_t i, std::size_t j) {
    return std::string(arg) + "[" + std::to_string(i) + "][" + std::to_string(j) + "]";
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = i + 1; j < rows[i].size() && j < rows.size(); ++j) {
      const double upper = rows[i][j];
      const double lower = rows[j][i];
      const double scale = std::sqrt(std::fabs(rows[i][i] * rows[j][j]));
      if (upper != 0.0 && !(std::fabs(upper - lower) <= 1e-10 * std::fmax(scale, std::fmax(std::fabs(upper), std::fabs(lower))))) {
        raise_value_error(std::string(arg) + " must be symmetric: " + entry(i, j) + " = " +
                          kr::platform::plain_float(upper) + " but " + entry(j, i) + " = " +
                          kr::platform::plain_float(lower));
      }
    }
  }
  return unwrap_or_raise(kr::pharma::OmegaMatrix::from_covariance(rows));
}

std::vector<double> broadcast_doses(std::vector<double> doses, std::uint64_t n_subjects) {
  if (doses.size() != 1) return doses;
  check_subject_count(n_subjects);
  return std::vector<double>(static_cast<std::size_t>(n_subjects), doses[0]);
}

}  // namespace kr::py
