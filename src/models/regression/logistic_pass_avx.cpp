// Compiled with -mavx (no fused multiply-add; see the top CMakeLists.txt): the portable
// pass's lane arithmetic on 256-bit registers, the same bits.
#include "models/regression/logistic_pass_impl.hpp"

namespace kr::models::regression::logistic_pass {

#if defined(__x86_64__) && defined(__AVX__)
// The body sits in an unnamed namespace, so this file gets its own copy, built with its own flags
// and never merged with the portable one.
void add_rows_avx(const Rows& rows, std::size_t begin, std::size_t end, double* value, double* g) {
  add_rows_body(rows, begin, end, value, g);
}
// Copies the row into all four lanes and reads lane 0 back.
RowTerms row_terms_avx(double eta, double y) noexcept { return lane0_terms(eta, y); }
void row_terms_x4_avx(const double* eta, const double* y, RowTerms* out) noexcept { lanes_terms(eta, y, out); }
void row_terms_x16_avx(const double* eta, const double* y, RowTerms* out) noexcept { lanes_terms16(eta, y, out); }
// The loss lanes start from zero on each call, so splitting a range can change the last bits of
// *value; the gradient is added panel by panel and keeps its bits.
void add_packed_avx(const Packed& d, const double* coef, std::size_t begin, std::size_t end, double* value,
                    double* g) {
  add_packed_body(d, coef, begin, end, value, g);
}
#else
// The dispatchers name these functions in every build, so they must exist without AVX too. The
// portable versions never call a dispatcher, so forwarding cannot loop.
void add_rows_avx(const Rows& rows, std::size_t begin, std::size_t end, double* value, double* g) {
  add_rows_portable(rows, begin, end, value, g);
}
RowTerms row_terms_avx(double eta, double y) noexcept { return row_terms_portable(eta, y); }
void row_terms_x4_avx(const double* eta, const double* y, RowTerms* out) noexcept {
  row_terms_x4_portable(eta, y, out);
}
void row_terms_x16_avx(const double* eta, const double* y, RowTerms* out) noexcept {
  row_terms_x16_portable(eta, y, out);
}
void add_packed_avx(const Packed& d, const double* coef, std::size_t begin, std::size_t end, double* value,
                    double* g) {
  add_packed_portable(d, coef, begin, end, value, g);
}
#endif

}  // namespace kr::models::regression::logistic_pass
