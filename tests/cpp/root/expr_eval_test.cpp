// Evaluation: entry points, the row interpreters, the column interpreter and its kernels.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "compute/simd.hpp"
#include "platform/cancel.hpp"
#include "root/expr/column_kernels.hpp"
#include "root/expr/column_source.hpp"
#include "root/expr/compiled_expr.hpp"

namespace {

using namespace kr::root::expr;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Vec = std::vector<double>;

// Same bits, with every NaN counted as one value.
bool same(double a, double b) {
  // NaN results may differ in sign or payload between vector code and the math library, so they
  // are matched before the bits are compared.
  if (std::isnan(a) && std::isnan(b)) return true;
  // Comparing bits separates 0.0 from -0.0, which == would treat as equal.
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

::testing::AssertionResult same_values(const Vec& got, const Vec& want) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "length " << got.size() << " vs " << want.size();
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!same(got[i], want[i]))
      return ::testing::AssertionFailure() << "entry " << i << ": " << got[i] << " vs " << want[i];
  }
  return ::testing::AssertionSuccess();
}

// A text that does not compile is recorded as a failure and yields an empty program, so the caller
// can carry on without checking.
CompiledExpr compiled(const std::string& text) {
  auto c = CompiledExpr::compile(text);
  EXPECT_TRUE(c) << text << ": " << (c ? "" : c.error().message());
  return c ? std::move(*c) : CompiledExpr{};
}

// cols is taken by value so that the vectors behind the views live until the evaluation returns.
Vec eval(const std::string& text, std::vector<Vec> cols, std::vector<JaggedView> jagged = {}) {
  const CompiledExpr c = compiled(text);
  std::vector<Column> views(cols.begin(), cols.end());
  auto r = c.eval_bulk_with_jagged(views, jagged);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
  return r ? *r : Vec{};
}

// Runs `f` once with the AVX kernels (where the processor has them) and once with plain loops.
template <class F>
void both_kernel_paths(F f) {
  // The switch is global, so the last call puts the default back for the tests that follow. A
  // failed ASSERT inside f returns from f only, so that reset still runs.
  kr::compute::force_scalar_kernels(false);
  f();
  kr::compute::force_scalar_kernels(true);
  f();
  kr::compute::force_scalar_kernels(false);
}

TEST(ExprEval, SingleEvaluationWithoutColumns) {
  // With no columns at all the program runs once and gives a single value.
  EXPECT_TRUE(same_values(eval("1 + 2", {}), {3.0}));
  // A missing operand reads as NaN, which sqrt passes on.
  EXPECT_TRUE(same_values(eval("sqrt()", {}), {kNaN}));
  EXPECT_TRUE(same_values(eval("max(1, 2, 3)", {}), {3.0}));
  EXPECT_TRUE(same_values(eval("pow(2)", {}), {kNaN}));
  // Functions take their operands from the top of the stack, so sqrt sees the last argument, 4.
  EXPECT_TRUE(same_values(eval("sqrt(1, 4)", {}), {2.0}));
  // The missing second operand is NaN, and min prefers the operand that is a number.
  EXPECT_TRUE(same_values(eval("min(3)", {}), {3.0}));
  EXPECT_TRUE(same_values(eval("1/0 + (0 < 1) * 2", {}), {kInf}));
}

TEST(ExprEval, DynamicIndexIntoJaggedColumns) {
  // Entry 0 holds 10, 20, 30; entry 1 holds nothing; entry 2 holds 5.
  const Vec values = {10, 20, 30, 5};
  // Entry e owns values[offsets[e]] up to but not including values[offsets[e + 1]], so three
  // entries need four offsets and equal neighbours mean an empty entry.
  const std::vector<std::uint64_t> offsets = {0, 3, 3, 4};
  const std::vector<JaggedView> jag = {{values, offsets}};
  const Vec zeros(3, 0.0);
  struct Case {
    Vec njet;
    Vec want;
  };
  // The index is njet - 1, cut toward zero: 2.7 gives 1.7, then 1, then the value 20. An index
  // that is negative, not finite or past the end of its own entry gives 0, not NaN.
  const std::vector<Case> cases = {
      {{2, 1, 1}, {20, 0, 5}},
      {{0, 0, 0}, {0, 0, 0}},        // index -1 is negative
      {{5, 5, 5}, {0, 0, 0}},        // past the end
      {{2.7, 1, 1.99}, {20, 0, 5}},  // truncated
      {{kNaN, kInf, -kInf}, {0, 0, 0}},
      {{1e300, 1.0 - 0.0, 1}, {0, 0, 5}},
  };
  for (const Case& c : cases) EXPECT_TRUE(same_values(eval("jet_pt[njet-1]", {c.njet}, jag), c.want));
  // -0 counts as index 0.
  EXPECT_TRUE(same_values(eval("jet_pt[-0*njet]", {{1, 1, 1}}, jag), {10, 0, 5}));
  // Without jagged data every dynamic load is NaN.
  EXPECT_TRUE(same_values(eval("jet_pt[njet-1]", {{2, 1, 1}}), {kNaN, kNaN, kNaN}));
  // Only jagged columns: the entry count comes from their offsets.
  EXPECT_TRUE(same_values(eval("jet_pt[1+1]", {}, jag), {30, 0, 0}));
  // Short-circuit: entries with njet = 0 skip the right operand.
  EXPECT_TRUE(same_values(eval("njet > 0 && jet_pt[0+0] > 15", {{1, 0, 1}}, jag), {0, 0, 0}));
  // The entries hold 10, nothing and 5. Only 10 exceeds 9, and the middle entry is already false
  // on the left.
  EXPECT_TRUE(same_values(eval("njet > 0 && jet_pt[0+0] > 9", {{1, 0, 1}}, jag), {1, 0, 0}));
  // Entry 0 fails both sides as 10 is not below 9, entry 1 is true on the left, and entry 2 is
  // true because 5 < 9.
  EXPECT_TRUE(same_values(eval("njet == 0 || jet_pt[0*njet] < 9", {{1, 0, 1}}, jag), {0, 1, 1}));
  // A comparison with NaN is false, so the last entry takes the -1 branch. The middle entry does
  // index, but finds nothing there and gives 0.
  EXPECT_TRUE(same_values(eval("a > 0 ? jet_pt[i] : -1", {{1, 1, kNaN}, {1, 0, 0}}, jag), {20, 0, -1}));
  EXPECT_TRUE(same_values(eval("a > 0 ? jet_pt[i] : -1", {{-1, 0, 1}, {1, 0, 0}}, jag), {-1, -1, 5}));
  // A jagged column that a program without dynamic index does not need is ignored.
  EXPECT_TRUE(same_values(eval("a * 2", {{1, 2, 3}}, jag), {2, 4, 6}));
  // Once a jagged column is supplied, a constant program without scalar columns gives an empty
  // result, not the single value it gives with no columns.
  EXPECT_TRUE(same_values(eval("1 + 1", {}, jag), {}));
}

TEST(ExprEval, IeeeValuesNeverFail) {
  both_kernel_paths([] {
    EXPECT_TRUE(same_values(eval("x / 0", {{1, -2, 0}}), {kInf, -kInf, kNaN}));
    EXPECT_TRUE(same_values(eval("x == x", {{1.5, kNaN, kInf, -kInf}}), {1, 0, 0, 0}));
    // Equality here follows the difference of the operands. NaN - NaN and inf - inf are both NaN,
    // which fails the == test and the != test alike, so both operators give 0 for such entries.
    EXPECT_TRUE(same_values(eval("x != x", {{1.5, kNaN, kInf, -kInf}}), {0, 0, 0, 0}));
    // The tolerance is strict: a gap of 1e-16 counts as equal, while a gap of exactly one machine
    // epsilon, 2.22e-16, does not.
    EXPECT_TRUE(same_values(eval("x == y", {{0.0, 1.0, 1.0}, {1e-16, 1.0 + 2.220446049250313e-16, 1.0}}), {1, 0, 1}));
    EXPECT_TRUE(same_values(eval("log(x) + sqrt(x)", {{0, -1, 1}}), {-kInf, kNaN, 1.0}));
    // min returns the other operand when one is NaN, and NaN only when both are.
    EXPECT_TRUE(same_values(eval("min(x, y)", {{kNaN, 1, kNaN, 3}, {2, kNaN, kNaN, 1}}), {2, 1, kNaN, 1}));
    EXPECT_TRUE(same_values(eval("max(x, 0)", {{kNaN, -1, 2}}), {0, 0, 2}));
    EXPECT_TRUE(same_values(eval("min(x)", {{kNaN, -1, 2}}), {kNaN, -1, 2}));
    // Only the top two operands take part, so the 9s in x have no effect: max(1, 2) = 2 and max(5,
    // 3) = 5.
    EXPECT_TRUE(same_values(eval("max(x, y, z)", {{9, 9}, {1, 5}, {2, 3}}), {2, 5}));
    EXPECT_TRUE(same_values(eval("sqrt(x)", {{1, 4}}), {1, 2}));
    // The one argument given serves as the exponent and the missing base is NaN.
    EXPECT_TRUE(same_values(eval("pow(x)", {{1, 4}}), {kNaN, kNaN}));
  });
}

// A column that exists but has no entries sets the entry count to 0, so even a constant program
// gives an empty result.
TEST(ExprEval, ScalarColumnsOfLengthZero) {
  EXPECT_TRUE(same_values(eval("jet_pt[n]", {Vec{}}, {{Vec{}, std::vector<std::uint64_t>{0}}}), {}));
  EXPECT_TRUE(same_values(eval("a + 1", {Vec{}}), {}));
  EXPECT_TRUE(same_values(eval("2 * 3 + 1", {Vec{}}), {}));
}

TEST(ExprEval, BrokenPreconditionsAreReportedNotRead) {
  const CompiledExpr c = compiled("a + b");
  const Vec a = {1, 2, 3}, shorter = {1, 2};
  {
    std::vector<Column> cols = {a};
    auto r = c.eval_bulk(cols);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "expected 2 scalar columns, got 1");
  }
  {
    std::vector<Column> cols = {a, shorter};
    auto r = c.eval_bulk(cols);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "scalar column 1 has 2 entries, column 0 has 3");
  }
  const CompiledExpr d = compiled("x[n]");
  const Vec values = {1, 2};
  // Three ways for offsets to disagree with the data: past ends at 3 with only 2 values,
  // decreasing steps back from 2 to 1, and few describes one entry where n has two.
  const std::vector<std::uint64_t> past = {0, 1, 3}, decreasing = {0, 2, 1}, few = {0, 1};
  const Vec n = {0, 0};
  std::vector<Column> cols = {n};
  for (const auto* offs : {&past, &decreasing, &few}) {
    std::vector<JaggedView> jag = {{values, *offs}};
    auto r = d.eval_bulk_with_jagged(cols, jag);
    EXPECT_FALSE(r);
  }
  // The sums keep both indices dynamic. Written as x[1], the name would become a scalar branch and
  // the jagged checks would not be reached.
  const CompiledExpr e = compiled("x[0+1] + y[1+0]");
  std::vector<JaggedView> disagree = {{values, std::vector<std::uint64_t>{0, 1, 2}}, {values, few}};
  auto r = e.eval_bulk_with_jagged({}, disagree);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "jagged column 1 has 1 entries, jagged column 0 has 2");
}

TEST(ExprEval, ColumnInterpreterEdgeCases) {
  both_kernel_paths([] {
    const Vec x = {0, 2, kNaN, 0};
    const Vec y = {5, 0, 7, 1};
    const std::vector<Column> cols = {x, y};
    // Programs are built by hand here to reach stack states and instructions that compiled text
    // may not produce. The lambda calls the column interpreter directly on the four entries of x
    // and y.
    auto run = [&](std::vector<Instr> p) {
      auto r = eval_bytecode_bulk_vectorized(p, cols);
      EXPECT_TRUE(r);
      return r ? *r : Vec{};
    };
    using O = Opcode;
    EXPECT_TRUE(same_values(*eval_bytecode_bulk_vectorized({}, {}), {}));
    EXPECT_TRUE(same_values(*eval_bytecode_bulk_vectorized(std::vector<Instr>{Instr::constant(1)},
                                                            std::vector<Column>{Column{}}),
                            {}));
    // A program that leaves nothing on the stack gives NaN for each entry, so the length still
    // matches the columns.
    EXPECT_TRUE(same_values(run({}), {kNaN, kNaN, kNaN, kNaN}));
    EXPECT_TRUE(same_values(run({Instr::with(O::Load, 1)}), y));
    // 2 * 3 + 1 is computed without touching a column and then spread over the four entries.
    EXPECT_TRUE(same_values(run({Instr::constant(2), Instr::constant(3), Instr::with(O::Mul), Instr::constant(1),
                                 Instr::with(O::Add)}),
                            {7, 7, 7, 7}));
    EXPECT_TRUE(same_values(run({Instr::with(O::Sqrt)}), {kNaN, kNaN, kNaN, kNaN}));
    const double p = std::pow(kNaN, 5.0);
    // The column y = {5, 0, 7, 1} is the exponent and the absent base is NaN. pow(NaN, 0) is 1 by
    // the C standard, so the second entry is not NaN.
    EXPECT_TRUE(same_values(run({Instr::with(O::Load, 1), Instr::with(O::Pow)}),
                            {std::pow(kNaN, 5.0), std::pow(kNaN, 0.0), p, std::pow(kNaN, 1.0)}));
    // Values below the top are ignored: three operands before Max.
    EXPECT_TRUE(same_values(run({Instr::constant(100), Instr::with(O::Load, 0), Instr::with(O::Load, 1),
                                 Instr::with(O::Max)}),
                            {5, 2, 7, 1}));
    // x && y and x || y with the fused forms.
    EXPECT_TRUE(same_values(run({Instr::with(O::Load, 0), Instr::with(O::And, 1), Instr::with(O::Load, 1)}),
                            {0, 0, 1, 0}));
    // NaN and other nonzero values count as true. Entries 0 and 3 have x = 0 and are decided by y,
    // which is 5 and 1 there.
    EXPECT_TRUE(same_values(run({Instr::with(O::Load, 0), Instr::with(O::Or, 1), Instr::with(O::Load, 1)}),
                            {1, 1, 1, 1}));
    // A left operand that decides every entry: the right operand (here an
    // instruction only the row path may run) is never evaluated.
    EXPECT_TRUE(same_values(run({Instr::with(O::Load, 0), Instr::with(O::Load, 0), Instr::with(O::Ne),
                                 Instr::with(O::And, 1), Instr::with(O::Jump, 0)}),
                            {0, 0, 0, 0}));
    // A constant NaN on the left is true and settles the Or for all entries, so the Jump behind it
    // is never reached. Run by itself, that Jump gives the error checked further down.
    EXPECT_TRUE(same_values(run({Instr::constant(kNaN), Instr::with(O::Or, 1), Instr::with(O::Jump, 0)}),
                            {1, 1, 1, 1}));
    // A scalar condition with column branches still gives a column.
    EXPECT_TRUE(same_values(run({Instr::constant(1), Instr::with(O::Load, 0), Instr::with(O::Load, 1),
                                 Instr::with(O::Select)}),
                            x));
    // NaN equals nothing, and the scalar result still comes out with one value per entry.
    EXPECT_TRUE(same_values(run({Instr::constant(kNaN), Instr::with(O::Load, 0), Instr::with(O::Eq)}),
                            {0, 0, 0, 0}));
    // Control flow belongs to the row interpreters. The column interpreter answers it with an
    // error value, so a wrongly routed program does not end the process.
    auto bad = eval_bytecode_bulk_vectorized(std::vector<Instr>{Instr::with(O::Jump, 0)}, cols);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "internal error: entered unreachable code: control flow / DynLoad handled by row-wise path");
    // Inputs are never written.
    EXPECT_TRUE(same_values(x, {0, 2, kNaN, 0}));
    // x and y are passed as views, so an in-place kernel working on a loaded column would show up
    // as a changed input here.
    EXPECT_TRUE(same_values(y, {5, 0, 7, 1}));
  });
}

TEST(ExprEval, LongColumnsWithUniformStretches) {
  // Stretches where the left operand of "&&" / "||" decides every entry, none, or some.
  const std::size_t n = 50000;
  Vec x(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The first 10000 entries are 1, which settles an Or and leaves an And open; the next 20000
    // are 0, which does the opposite; the remainder cycles through 0, 1, 2 and mixes both cases
    // within a block.
    x[i] = i < 10000 ? 1.0 : i < 30000 ? 0.0 : static_cast<double>(i % 3);
    y[i] = static_cast<double>(i % 5) - 2.0;
  }
  const std::vector<Column> cols = {x, y};
  for (const char* text : {"x && y > 0", "x || y", "x ? y : -y", "x * 2 + y", "!x || (y && x)"}) {
    const CompiledExpr c = compiled(text);
    both_kernel_paths([&] {
      auto col = c.eval_bulk(cols);
      ASSERT_TRUE(col);
      // The row interpreter handles one entry at a time and serves as the reference, so both
      // kernel paths must agree with it bit for bit.
      EXPECT_TRUE(same_values(*col, eval_bytecode_bulk_rowwise(c.bytecode, cols, {}, n))) << text;
    });
  }
}

TEST(ExprEval, CancelRequestEndsBulkEvaluation) {
  // Column blocks and the entry-by-entry run both stop on a cancel request with
  // Cancelled, never with a shorter column; cleared, the same call gives every value.
  const std::size_t n = 200000;
  Vec x(n), njet(n, 1.0), values(n, 7.0);
  std::vector<std::uint64_t> offsets(n + 1);
  // With offsets[i] = i each entry holds exactly one value, and njet = 1 selects it as index 0.
  for (std::size_t i = 0; i <= n; ++i) offsets[i] = i;
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<double>(i % 9);
  const std::vector<JaggedView> jag = {{values, offsets}};
  // Clears the process-wide flag even when a failed ASSERT leaves the test in the middle, while a
  // request is pending.
  struct ClearOnExit {
    ~ClearOnExit() { kr::platform::cancel::clear(); }
  } clear_on_exit;
  for (const char* text : {"x * 2 + 1", "jet_pt[njet-1] + x"}) {
    SCOPED_TRACE(text);
    const CompiledExpr c = compiled(text);
    // Columns must be passed in the order of branch_names, and the two programs name different
    // branches, so the names decide which vector goes where.
    const Vec& first = c.branch_names[0] == "x" ? x : njet;
    std::vector<Column> cols = {first};
    if (c.branch_names.size() > 1) cols.push_back(c.branch_names[1] == "x" ? x : njet);
    const std::span<const JaggedView> jagged = c.jagged_names.empty() ? std::span<const JaggedView>() : jag;
    kr::platform::cancel::request();
    auto stopped = c.eval_bulk_with_jagged(cols, jagged);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), kr::root::RootErrorKind::Cancelled);
    // The request stays set until cleared, and without this line the second evaluation would stop
    // as well.
    kr::platform::cancel::clear();
    auto whole = c.eval_bulk_with_jagged(cols, jagged);
    ASSERT_TRUE(whole) << whole.error().display();
    ASSERT_EQ(whole->size(), n);
    // 199999 % 9 is 1, so the last entry is 2 * 1 + 1 = 3 for the first program and 7 + 1 = 8 for
    // the second.
    EXPECT_EQ((*whole)[n - 1], text[0] == 'x' ? 2.0 * x[n - 1] + 1 : 7.0 + x[n - 1]);
  }
}

TEST(ExprEval, LongProgramsRunInShorterBlocks) {
  // A long call keeps thousands of columns on the stack at once.
  const std::size_t n = 12000;
  Vec x(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = static_cast<double>(i % 11) - 5.0;
    y[i] = static_cast<double>(i % 13) * 0.25;
  }
  // The call gets 1101 arguments, all on the stack before Max runs. At full length they would take
  // 1101 * 12000 * 8 bytes, about 106 MB, so the block length has to shrink with the depth of the
  // program.
  std::string wide = "max(y";
  for (int i = 0; i < 1100; ++i) wide += ", x * " + std::to_string(i % 7) + " - y";
  wide += ")";
  const CompiledExpr c = compiled(wide);
  const std::vector<Column> cols = {x, y};
  auto col = c.eval_bulk(cols);
  ASSERT_TRUE(col);
  EXPECT_TRUE(same_values(*col, eval_bytecode_bulk_rowwise(c.bytecode, cols, {}, n)));
}

TEST(ExprEval, RowOnSelectedEntries) {
  const Vec x = {1, 2, 3, 4, 5};
  const Vec y = {10, 20, 30, 40, 50};
  const std::vector<Column> cols = {x, y};
  // The result has one value per listed row, in list order: 2 + 20 = 22 and 5 + 50 = 55.
  const std::vector<std::size_t> rows = {1, 4};
  const std::vector<Instr> p = {Instr::with(Opcode::Load, 0), Instr::with(Opcode::Load, 1),
                                Instr::with(Opcode::Add)};
  auto r = eval_on_rows(p, cols, rows);
  ASSERT_TRUE(r);
  EXPECT_TRUE(same_values(*r, {22, 55}));
}

// ---- kernels ---------------------------------------------------------------

double scalar_formula(KernelOp op, double a, double b) {
  // When the operands tie, or r is NaN, both comparisons are false and l is returned. Swapping the
  // operands therefore changes the sign of the result for 0.0 against -0.0, which is why RMin and
  // RMax are separate operations.
  auto mn = [](double l, double r) { return std::isnan(l) ? r : (r < l ? r : l); };
  auto mx = [](double l, double r) { return std::isnan(l) ? r : (r > l ? r : l); };
  switch (op) {
    case KernelOp::Add: return a + b;
    case KernelOp::Sub: return a - b;
    case KernelOp::Mul: return a * b;
    case KernelOp::Div: return a / b;
    case KernelOp::Min: return mn(a, b);
    case KernelOp::Max: return mx(a, b);
    // The R forms swap the operands: a is the value being overwritten and b the other one, so RSub
    // stores b - a.
    case KernelOp::RSub: return b - a;
    case KernelOp::RDiv: return b / a;
    case KernelOp::RMin: return mn(b, a);
    case KernelOp::RMax: return mx(b, a);
  }
  // Reached only for a value that is none of the enumerators above.
  return 0;
}

TEST(ExprKernels, EveryLengthMatchesTheScalarFormula) {
  // Mixes signed zeros, NaN, infinities, a subnormal number and one near the overflow limit, since
  // these are where vector instructions and plain C++ comparisons tend to differ.
  const Vec pool = {1.5, -2, 0.0, -0.0, kNaN, kInf, -kInf, 3, 3, 1e-310, -7.25, 0.0, 2, -0.0, kNaN, 4, 1e308};
  const KernelOp all[] = {KernelOp::Add,  KernelOp::Sub,  KernelOp::Mul, KernelOp::Div,  KernelOp::Min,
                          KernelOp::Max,  KernelOp::RSub, KernelOp::RDiv, KernelOp::RMin, KernelOp::RMax};
  both_kernel_paths([&] {
    // An AVX register holds four doubles, so the lengths cover no elements, less than one
    // register, exact multiples, and multiples with a remainder that needs separate handling.
    for (std::size_t n : {0, 1, 3, 4, 5, 7, 8, 16, 17}) {
      Vec d0(pool.begin(), pool.begin() + n), s(n);
      // The stride of 5 pairs each element with a different position of the pool. At i = 2, for
      // example, it picks index 13 and sets 0.0 against -0.0.
      for (std::size_t i = 0; i < n; ++i) s[i] = pool[(i * 5 + 3) % pool.size()];
      for (KernelOp op : all) {
        // The kernels overwrite their first argument, so each operation starts from a fresh copy
        // and d0 keeps the original operands for the formula.
        Vec d = d0;
        apply_col(op, d, s);
        for (std::size_t i = 0; i < n; ++i)
          EXPECT_TRUE(same(d[i], scalar_formula(op, d0[i], s[i]))) << static_cast<int>(op) << " n=" << n << " i=" << i;
        for (double x : {0.0, -0.0, kNaN, 2.5, kInf}) {
          Vec e = d0;
          apply_scalar(op, e, x);
          for (std::size_t i = 0; i < n; ++i)
            EXPECT_TRUE(same(e[i], scalar_formula(op, d0[i], x))) << static_cast<int>(op) << " x=" << x;
        }
      }
    }
  });
}

TEST(ExprKernels, DocumentedValues) {
#if defined(KR_EXPR_HAVE_AVX_KERNELS)
  // The kernels may be compiled in on a processor that cannot run them, so the check is made at
  // run time before any of them is called directly.
  if (!avx_kernels_active()) GTEST_SKIP() << "processor without AVX";
  using namespace simd_x86;
  // The four lanes hold NaN on the right, on the left, on both sides and on neither.
  Vec d = {1, kNaN, kNaN, 4}, s = {kNaN, 2, kNaN, 3};
  min_inplace_avx(d, s);
  EXPECT_TRUE(same_values(d, {1, 2, kNaN, 3}));
  d = {1, kNaN, kNaN, 4};
  max_inplace_avx(d, s);
  EXPECT_TRUE(same_values(d, {1, 2, kNaN, 4}));
  // Five elements fill one register and leave one over, so a single call covers the vector part
  // and the remainder.
  d = {1, kNaN, 3, -1, 0};
  min_scalar_inplace_avx(d, kNaN);
  EXPECT_TRUE(same_values(d, {1, kNaN, 3, -1, 0}));
  // d still holds the previous result, because a NaN scalar leaves min unchanged. Against 0 its
  // NaN becomes 0, and so do 1 and 3.
  min_scalar_inplace_avx(d, 0);
  EXPECT_TRUE(same_values(d, {0, 0, 0, -1, 0}));
  d = {1, -1, 0, 2, -3};
  div_scalar_inplace_avx(d, 0);
  EXPECT_TRUE(same_values(d, {kInf, -kInf, kNaN, kInf, -kInf}));
  d = {2, 4, 0.5, 8, 10};
  rdiv_scalar_inplace_avx(d, 1);
  EXPECT_TRUE(same_values(d, {0.5, 0.25, 2, 0.125, 0.1}));
  d = {1, 2};
  s = {10, 20};
  // Stores s - d, so 10 - 1 = 9; the plain subtraction below stores d - s and gives -9.
  rsub_col_inplace_avx(d, s);
  EXPECT_TRUE(same_values(d, {9, 18}));
  d = {1, 2};
  sub_inplace_avx(d, s);
  EXPECT_TRUE(same_values(d, {-9, -18}));
#else
  GTEST_SKIP() << "no AVX kernels on this architecture";
#endif
}

}  // namespace

namespace {

// A tree stand-in: scalar and jagged branches held in memory.
class MemorySource : public kr::root::expr::ColumnSource {
 public:
  std::map<std::string, Vec> scalars;
  std::map<std::string, kr::root::JaggedCol> jagged;
  // Logs each request in order, jagged ones with a prefix, so a test can check what was fetched as
  // well as the result.
  std::vector<std::string> asked;

  kr::root::RootResult<Vec> scalar_column(const std::string& name) override {
    // The name is logged before the lookup, so a request that fails is recorded too.
    asked.push_back(name);
    auto it = scalars.find(name);
    if (it == scalars.end()) return kr::root::root_fail(kr::root::RootError::branch_not_found(name));
    return it->second;
  }
  kr::root::RootResult<kr::root::JaggedCol> jagged_column(const std::string& name) override {
    asked.push_back("jagged " + name);
    auto it = jagged.find(name);
    if (it == jagged.end()) return kr::root::root_fail(kr::root::RootError::branch_not_found(name));
    return it->second;
  }
};

TEST(ExprSource, FetchesTheProgramsColumnsInOrder) {
  MemorySource src;
  // The key jet_pt[0] is an ordinary scalar branch here, because the compiler folds a literal
  // index into the name.
  src.scalars = {{"njet", {2, 0, 1}}, {"w", {0.5, 1, 2}}, {"jet_pt[0]", {10, 0, 5}}};
  src.jagged = {{"jet_pt", {{10, 20, 30, 5}, {0, 3, 3, 4}}}};
  auto c = CompiledExpr::compile("w * jet_pt[njet-1] + jet_pt[0]");
  ASSERT_TRUE(c);
  auto r = kr::root::expr::evaluate(*c, src);
  ASSERT_TRUE(r) << r.error().display();
  // Entry 0 is 0.5 * 20 + 10 = 20. Entry 1 has njet = 0, so index -1 gives 0. Entry 2 is 2 * 5 + 5
  // = 15.
  EXPECT_TRUE(same_values(*r, {20, 0, 15}));
  // Scalar branches are fetched first in branch_names order, then the jagged ones.
  EXPECT_EQ(src.asked, (std::vector<std::string>{"w", "njet", "jet_pt[0]", "jagged jet_pt"}));

  auto d = CompiledExpr::compile("w > 0.7 && jet_pt[0] > 1");
  ASSERT_TRUE(d);
  auto s = kr::root::expr::evaluate(*d, src);
  ASSERT_TRUE(s);
  EXPECT_TRUE(same_values(*s, {0, 0, 1}));

  auto e = CompiledExpr::compile("2 * 3");
  ASSERT_TRUE(e);
  auto t = kr::root::expr::evaluate(*e, src);
  ASSERT_TRUE(t);
  // The program names no branches, so it is evaluated once and the source is not needed.
  EXPECT_TRUE(same_values(*t, {6}));

  // Compiling does not consult a source, so an unknown branch shows up only when evaluate asks for
  // it, and the source's error comes back unchanged.
  auto f = CompiledExpr::compile("w + missing");
  ASSERT_TRUE(f);
  auto u = kr::root::expr::evaluate(*f, src);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().display(), "branch not found: missing");
}

}  // namespace
