// libFuzzer harness for the expression language: any text must compile or fail
// with a positioned message, and a compiled program must evaluate on small
// columns without fault, the column path agreeing with the row path.
//
// Build and run by hand (needs clang with libFuzzer): bash fuzz/expr_fuzz.sh [seconds]

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <vector>

#include "compute/simd.hpp"
#include "root/expr/compiled_expr.hpp"

namespace {

using namespace kr::root::expr;

constexpr std::size_t kEntries = 9;

const std::vector<double>& column(std::size_t i) {
  static const std::vector<std::vector<double>> cols = [] {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double pool[] = {0.0, -0.0, 1.0, -1.0, 2.5, nan, inf, -inf, 3.0, 1e308, 1e-310, 7.0, 0.5};
    std::vector<std::vector<double>> out(5, std::vector<double>(kEntries));
    for (std::size_t c = 0; c < out.size(); ++c)
      for (std::size_t e = 0; e < kEntries; ++e) out[c][e] = pool[(c * 7 + e * 3) % 13];
    return out;
  }();
  return cols[i % cols.size()];
}

bool same(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto compiled = CompiledExpr::compile(text);
  if (!compiled) {
    const std::string& m = compiled.error().message();
    if (m.rfind("line ", 0) != 0) std::abort();  // every compile error carries its position
    return 0;
  }
  std::vector<Column> cols;
  for (std::size_t i = 0; i < compiled->branch_names.size(); ++i) cols.push_back(column(i));
  static const std::vector<double> values = {4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  static const std::vector<std::uint64_t> offsets = {0, 0, 1, 3, 3, 6, 6, 7, 10, 10};
  std::vector<JaggedView> jag(compiled->jagged_names.size(), JaggedView{values, offsets});
  auto result = compiled->eval_bulk_with_jagged(cols, jag);
  if (!result) std::abort();  // preconditions hold here, so evaluation must succeed
  const std::size_t want = (cols.empty() && jag.empty()) ? 1 : (cols.empty() && !compiled->needs_rowwise() ? 0 : kEntries);
  if (result->size() != want) std::abort();
  if (!compiled->needs_rowwise() && !cols.empty()) {
    const std::vector<double> row = eval_bytecode_bulk_rowwise(compiled->bytecode, cols, {}, kEntries);
    kr::compute::force_scalar_kernels(true);
    auto plain = compiled->eval_bulk(cols);
    kr::compute::force_scalar_kernels(false);
    if (!plain) std::abort();
    for (std::size_t e = 0; e < kEntries; ++e) {
      if (!same((*result)[e], row[e]) || !same((*plain)[e], row[e])) std::abort();
    }
  }
  return 0;
}
