// Expression evaluation throughput on 10^7 rows: the column-at-a-time path (AVX
// kernels and plain loops) against the entry-by-entry path on the same programs.
// Run through bench/expr_eval.sh, which also times numpy on the same formulas.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "compute/simd.hpp"
#include "root/expr/column_kernels.hpp"
#include "root/expr/compiled_expr.hpp"

using namespace kr::root::expr;

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
  std::mt19937_64 rng(1);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<std::vector<double>> cols(6, std::vector<double>(n));
  const char* names[] = {"x", "y", "z", "w", "pt", "eta"};
  // Column 4 is pt: non-negative, with a scale of 40, so that cuts such as pt > 30 split the rows.
  // The others are centred on zero with a standard deviation of 2. One generator fills the columns
  // in turn, so changing n also changes the values of every column after the first.
  for (std::size_t c = 0; c < 6; ++c)
    for (double& v : cols[c]) v = c == 4 ? 40.0 * std::abs(normal(rng)) : normal(rng) * 2.0;
  std::vector<const char*> exprs = {
      "((x + y) * z - 1) / w",
      "pt > 30 && abs(eta) < 2.4",
      "(pt > 20 ? 1.1 : 0.9) * max(x, 0) + min(y, z)",
      "sqrt(x*x + y*y) * exp(-0.5 * eta * eta)",
  };
  // A formula given in EXPR replaces the whole list. It may use only the six names above, since
  // the search below adds no view for another name.
  if (const char* only = std::getenv("EXPR")) exprs = {only};
  std::printf("rows %zu, AVX kernels %s\n", n, kr::root::expr::avx_kernels_active() ? "on" : "off");
  std::printf("%-46s %10s %10s %10s %8s\n", "expression", "row ms", "column ms", "plain ms", "speedup");
  for (const char* text : exprs) {
    auto c = CompiledExpr::compile(text);
    if (!c) return 1;
    // Views follow the order of branch_names, not that of cols: for branches pt, eta they are
    // cols[4], cols[5].
    std::vector<Column> views;
    for (const std::string& b : c->branch_names)
      for (std::size_t k = 0; k < 6; ++k)
        if (b == names[k]) views.push_back(cols[k]);
    auto time = [&](auto&& f) {
      double best = 1e300;
      for (int rep = 0; rep < 3; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
      return best;
    };
    double sink = 0;
    // One element of each result goes into sink, which the last printf tests, so the evaluations
    // have a visible use.
    const double row_ms = time([&] { sink += eval_bytecode_bulk_rowwise(c->bytecode, views, {}, n)[n / 2]; });
    const double col_ms = time([&] { sink += (*c->eval_bulk(views))[n / 2]; });
    // The switch outlives the call, so it is set back before the next expression; otherwise that
    // one's column time would be measured without the AVX kernels too.
    kr::compute::force_scalar_kernels(true);
    const double plain_ms = time([&] { sink += (*c->eval_bulk(views))[n / 2]; });
    kr::compute::force_scalar_kernels(false);
    std::printf("%-46s %10.1f %10.1f %10.1f %7.1fx%s\n", text, row_ms, col_ms, plain_ms, row_ms / col_ms,
                sink == 12345.0 ? " " : "");
  }
  return 0;
}
