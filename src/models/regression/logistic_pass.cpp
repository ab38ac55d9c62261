#include "models/regression/logistic_pass.hpp"

#include "compute/simd.hpp"
#include "models/regression/logistic_pass_impl.hpp"

namespace kr::models::regression::logistic_pass {

RowTerms row_terms_portable(double eta, double y) noexcept { return lane0_terms(eta, y); }

RowTerms row_terms(double eta, double y) noexcept {
  return kr::compute::cpu_has_avx() ? row_terms_avx(eta, y) : row_terms_portable(eta, y);
}

void add_rows_portable(const Rows& rows, std::size_t begin, std::size_t end, double* value, double* g) {
  add_rows_body(rows, begin, end, value, g);
}

void add_rows(const Rows& rows, std::size_t begin, std::size_t end, double* value, double* g) {
  if (kr::compute::cpu_has_avx()) {
    add_rows_avx(rows, begin, end, value, g);
  } else {
    add_rows_portable(rows, begin, end, value, g);
  }
}

}  // namespace kr::models::regression::logistic_pass
