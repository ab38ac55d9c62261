// Randomly generated expressions over random columns: the column path, the row
// paths (fused and jump forms, whole program and one row at a time) and numpy
// evaluating the same formulas must agree to the bit (NaN counted as one value).

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "compute/simd.hpp"
#include "root/expr/compiled_expr.hpp"
#include "support/test_paths.hpp"

namespace {

using namespace kr::root::expr;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The numpy script below has this count written out in reshape(4, n), so the two must change
// together.
constexpr int kBranches = 4;

// Comparing bits tells 0.0 from -0.0, which == would treat as equal. NaNs need the separate test
// because their sign and payload may differ between paths.
bool same(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Seventeen significant digits are enough to read back the same double, so the expression parser
// and Python start from identical constants.
std::string number_text(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// One generated formula: expression text, the same formula for numpy, and the
// precedence level of its outermost operator (0 conditional ... 7 primary).
struct Gen {
  std::string text;
  std::string py;
  // The levels between are 1 for ||, 2 for &&, 3 for comparisons, 4 for + and -, 5 for * and /,
  // and 6 for unary operators.
  int level = 7;
};

class Generator {
 public:
  Generator(std::uint64_t seed, bool exact_arity, bool dynamic)
      : rng_(seed), exact_arity_(exact_arity), dynamic_(dynamic) {}

  // Each recursive step passes a smaller depth and depth 0 yields a leaf, so generation ends. One
  // time in five a leaf is taken early, which makes the trees uneven.
  Gen expression(int depth) {
    if (depth <= 0 || pick(5) == 0) return leaf(depth);
    // Values 8 to 11 fall to the default, so a third of the inner nodes are function calls.
    switch (pick(12)) {
      case 0: {
        Gen a = wrap(expression(depth - 1), 6);
        if (pick(2)) return {"-" + a.text, "(-(" + a.py + "))", 6};
        return {"!" + a.text, "F(" + a.py + " == 0)", 6};
      }
      case 1:
      case 2: {
        static const char* ops[] = {"+", "-", "*", "/"};
        const int k = pick(4);
        const int lvl = k < 2 ? 4 : 5;
        Gen a = wrap(expression(depth - 1), lvl);
        // The right operand needs one level more because chains group to the left: a - (b - c)
        // must keep its parentheses, while (a - b) - c may drop them. With floating point the
        // grouping can change the result.
        Gen b = wrap(expression(depth - 1), lvl + 1);
        return {a.text + " " + ops[k] + " " + b.text, "(" + a.py + " " + ops[k] + " " + b.py + ")", lvl};
      }
      case 3:
      case 4: {
        static const char* ops[] = {"==", "!=", "<", "<=", ">", ">="};
        const int k = pick(6);
        // Both sides must be at level 4 or higher because the grammar rejects chained comparisons
        // such as "a < b < c".
        Gen a = wrap(expression(depth - 1), 4);
        Gen b = wrap(expression(depth - 1), 4);
        std::string py;
        // Equality means a difference below EPS, so 1e-300 == 0 yields 1. For two equal infinities
        // the difference is NaN, and both == and != yield 0.
        if (k == 0) py = "F(np.abs(" + a.py + " - " + b.py + ") < EPS)";
        else if (k == 1) py = "F(np.abs(" + a.py + " - " + b.py + ") >= EPS)";
        else py = "F(" + a.py + " " + ops[k] + " " + b.py + ")";
        return {a.text + " " + ops[k] + " " + b.text, py, 3};
      }
      case 5: {
        Gen a = wrap(expression(depth - 1), 2);
        Gen b = wrap(expression(depth - 1), 3);
        // A NaN operand counts as true, since NaN != 0 holds. numpy evaluates both sides, which
        // gives the same value because formulas have no side effects.
        return {a.text + " && " + b.text, "F((" + a.py + " != 0) & (" + b.py + " != 0))", 2};
      }
      case 6: {
        Gen a = wrap(expression(depth - 1), 1);
        Gen b = wrap(expression(depth - 1), 2);
        return {a.text + " || " + b.text, "F((" + a.py + " != 0) | (" + b.py + " != 0))", 1};
      }
      case 7: {
        Gen c = wrap(expression(depth - 1), 1);
        // Need 0 lets a nested conditional stand in either branch without parentheses, while the
        // condition itself needs them.
        Gen t = wrap(expression(depth - 1), 0);
        Gen e = wrap(expression(depth - 1), 0);
        return {c.text + " ? " + t.text + " : " + e.text,
                "np.where(" + c.py + " != 0, " + t.py + ", " + e.py + ")", 0};
      }
      default: return call(depth);
    }
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  // One time in ten parentheses are added where none are needed, to exercise redundant grouping.
  // The numpy text needs none, as each piece is already self-contained.
  Gen wrap(Gen g, int need) {
    if (g.level < need || pick(10) == 0) return {"(" + g.text + ")", g.py, 7};
    return g;
  }

  Gen leaf(int depth) {
    // The depth test keeps the index expression from recursing below zero.
    if (dynamic_ && depth > 0 && pick(4) == 0) {
      Gen k = expression(depth - 1);
      // The inner parentheses force a dynamic index even when the generated index is a plain
      // number.
      return {"J[(" + k.text + ")]", "DYN(" + k.py + ")", 7};
    }
    if (pick(3) == 0) {
      static const double nums[] = {0, 1, 2, 0.5, 3, 1e308, 1e-300, 0.1, 7, 1e16};
      const double v = nums[pick(10)];
      // Dividing plain Python floats by zero raises an exception; np.float64 yields infinity or
      // NaN as C++ does.
      return {number_text(v), "np.float64(" + number_text(v) + ")", 7};
    }
    const int i = pick(kBranches);
    return {"x" + std::to_string(i), "X[" + std::to_string(i) + "]", 7};
  }

  Gen call(int depth) {
    struct Fn {
      const char* name;
      int arity;
      const char* py;
    };
    static const Fn fns[] = {{"abs", 1, "np.abs"},   {"sqrt", 1, "np.sqrt"}, {"log", 1, "LOG"},
                             {"log10", 1, "LOG10"},  {"exp", 1, "EXP"},      {"sin", 1, "SIN"},
                             {"cos", 1, "COS"},      {"pow", 2, "POW"},      {"atan2", 2, "ATAN2"},
                             {"min", 2, "MIN"},      {"max", 2, "MAX"},      {"FABS", 1, "np.abs"},
                             {"TMath::Power", 2, "POW"}};
    const Fn& f = fns[pick(13)];
    int arity = f.arity;
    // In loose mode a quarter of the calls get 0 to 3 arguments whatever the function takes. Their
    // numpy text may then not be callable, so the numpy test uses exact arity.
    if (!exact_arity_ && pick(4) == 0) arity = pick(4);
    std::string text = std::string(f.name) + "(";
    std::string py = std::string(f.py) + "(";
    for (int i = 0; i < arity; ++i) {
      Gen a = expression(depth - 1);
      text += (i ? ", " : "") + a.text;
      py += (i ? ", " : "") + a.py;
    }
    return {text + ")", py + ")", 7};
  }

  std::mt19937_64 rng_;
  bool exact_arity_;
  bool dynamic_;
};

struct Data {
  std::size_t n = 0;
  std::vector<std::vector<double>> x;
  std::vector<double> jag_values;
  // Holds n + 1 entries: entry i owns the values from jag_offsets[i] up to, but not including,
  // jag_offsets[i + 1], and equal offsets mean an empty entry.
  std::vector<std::uint64_t> jag_offsets;
};

Data make_data(std::uint64_t seed, std::size_t n) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 3.0);
  const double specials[] = {0.0, -0.0, kNaN, kInf, -kInf, 1e308, -1e308, 1e-310, 1.0, -1.0, 2.0, 0.5};
  Data d;
  d.n = n;
  d.x.assign(kBranches, std::vector<double>(n));
  for (int c = 0; c < kBranches; ++c) {
    for (std::size_t i = 0; i < n; ++i) {
      // Out of ten, four values are normal, two are whole numbers from -3 to 3, two are specials,
      // and two copy an earlier column. Column 0 has none to copy, so it gets a normal value
      // scaled by 2^-20 to 2^19 instead.
      const int kind = static_cast<int>(rng() % 10);
      double v;
      if (kind < 4) v = normal(rng);
      else if (kind < 6) v = static_cast<double>(static_cast<int>(rng() % 7) - 3);
      else if (kind < 8) v = specials[rng() % 12];
      else if (c > 0) v = d.x[rng() % c][i];  // ties and equal values across columns
      else v = std::ldexp(normal(rng), static_cast<int>(rng() % 40) - 20);
      d.x[c][i] = v;
    }
  }
  d.jag_offsets.push_back(0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t count = rng() % 5;
    for (std::size_t k = 0; k < count; ++k) d.jag_values.push_back(normal(rng));
    d.jag_offsets.push_back(d.jag_values.size());
  }
  return d;
}

// Loaded columns in the program's branch order.
std::vector<Column> columns_for(const CompiledExpr& c, const Data& d) {
  std::vector<Column> cols;
  // The digits after the "x" are the column number, so "x2" picks d.x[2]. This works only for the
  // generator's own branch names.
  for (const std::string& name : c.branch_names) cols.push_back(d.x[std::stoi(name.substr(1))]);
  return cols;
}

void column_and_row_paths_agree(const Data& d, int count) {
  // Calls with a wrong number of arguments take operands from outside the call;
  // the fused forms run the right operand of "&&" / "||" on a stack of its own and
  // the jump forms do not, so only formulas of exact arity must agree with jumps.
  Generator exact(11, /*exact_arity=*/true, /*dynamic=*/false);
  Generator loose(13, /*exact_arity=*/false, /*dynamic=*/false);
  int checked = 0;
  // Even rounds use exact arity and odd rounds loose. As the depth cycles with period 6, exact
  // formulas get depths 1, 3 and 5 and loose ones 2, 4 and 6.
  for (int t = 0; t < count; ++t) {
    const bool is_exact = t % 2 == 0;
    const Gen g = (is_exact ? exact : loose).expression(1 + t % 6);
    auto c = CompiledExpr::compile(g.text);
    ASSERT_TRUE(c) << g.text << ": " << c.error().message();
    ASSERT_FALSE(c->needs_rowwise());
    const std::vector<Column> cols = columns_for(*c, d);
    // A formula of constants alone has no column to take a length from, so it is skipped and not
    // counted.
    if (cols.empty()) continue;
    ++checked;
    kr::compute::force_scalar_kernels(false);
    auto vec = c->eval_bulk(cols);
    kr::compute::force_scalar_kernels(true);
    auto plain = c->eval_bulk(cols);
    // The switch outlasts the call, so it is put back before the ASSERT below, which could leave
    // the function early.
    kr::compute::force_scalar_kernels(false);
    ASSERT_TRUE(vec && plain);
    const std::vector<double> row = eval_bytecode_bulk_rowwise(c->bytecode, cols, {}, d.n);
    std::vector<Instr> jumps;
    std::vector<std::string> jagged;
    // Compiles the same tree a second time, now with jumps that skip operands, to compare against
    // the fused program.
    compile_bytecode(c->expr, jumps, jagged, /*short_circuit=*/true);
    const std::vector<double> jumped = eval_bytecode_bulk_rowwise(jumps, cols, {}, d.n);
    std::vector<double> one(cols.size());
    for (std::size_t i = 0; i < d.n; ++i) {
      for (std::size_t k = 0; k < cols.size(); ++k) one[k] = cols[k][i];
      const double single = eval_bytecode_row(c->bytecode, one);
      const double want = row[i];
      // The row result is the reference for the others; the jump result counts only for exact
      // arity.
      if (!same((*vec)[i], want) || !same((*plain)[i], want) || (is_exact && !same(jumped[i], want)) || !same(single, want)) {
        FAIL() << g.text << " entry " << i << ": column " << (*vec)[i] << ", plain loops " << (*plain)[i]
               << ", row " << want << ", jumps " << jumped[i] << ", one row " << single;
      }
    }
  }
  // Guards against a test that passes by skipping: with 1500 rounds, more than 1000 formulas must
  // have been compared.
  EXPECT_GT(checked, count * 2 / 3);
}

// 403 is odd, so loops that handle an even number of values at a time are left with a remainder to
// process.
TEST(ExprRandom, ColumnAndRowPathsAgree) { column_and_row_paths_agree(make_data(7, 403), 1500); }

// Columns longer than the interpreter's evaluation block.
TEST(ExprRandom, ColumnAndRowPathsAgreeOnLongColumns) { column_and_row_paths_agree(make_data(8, 20011), 80); }

TEST(ExprRandom, AgreesWithNumpy) {
  const Data d = make_data(3, 517);
  std::vector<Gen> exprs;
  Generator plain(5, /*exact_arity=*/true, /*dynamic=*/false);
  for (int t = 0; t < 300; ++t) exprs.push_back(plain.expression(1 + t % 5));
  Generator dyn(9, /*exact_arity=*/true, /*dynamic=*/true);
  for (int t = 0; t < 150; ++t) exprs.push_back(dyn.expression(2 + t % 4));

  const auto dir = kr::test::scratch_dir("expr_random_numpy");
  {
    // The streams live in a block of their own so that they are flushed and closed before Python
    // opens the files.
    std::ofstream x(dir / "x.bin", std::ios::binary);
    // Columns are written one after another, which is the layout reshape(4, n) expects: row c of X
    // is column c.
    for (const auto& col : d.x) x.write(reinterpret_cast<const char*>(col.data()), col.size() * sizeof(double));
    std::ofstream jv(dir / "jv.bin", std::ios::binary);
    jv.write(reinterpret_cast<const char*>(d.jag_values.data()), d.jag_values.size() * sizeof(double));
    std::ofstream jo(dir / "jo.bin", std::ios::binary);
    jo.write(reinterpret_cast<const char*>(d.jag_offsets.data()), d.jag_offsets.size() * sizeof(std::uint64_t));
    std::ofstream ex(dir / "exprs.txt");
    for (const Gen& g : exprs) ex << g.py << "\n";
  }
  // The elementary functions come from the C math library because numpy's own versions may round
  // the last bit differently. DYN truncates the index, so 2.7 reads element 2, and yields 0 for a
  // negative, non-finite or too large index. MIN and MAX return the other operand when one is NaN.
  const std::string script = R"PY(
import ctypes, ctypes.util, sys
import numpy as np
d = sys.argv[1] if len(sys.argv) > 1 else DIR
n = N
X = np.fromfile(d + "/x.bin", dtype=np.float64).reshape(4, n)
vals = np.fromfile(d + "/jv.bin", dtype=np.float64)
off = np.fromfile(d + "/jo.bin", dtype=np.uint64)
EPS = 2.0 ** -52
libm = ctypes.CDLL(ctypes.util.find_library("m"))
def libm_fn(name, nargs):
    f = getattr(libm, name)
    f.restype = ctypes.c_double
    f.argtypes = [ctypes.c_double] * nargs
    u = np.frompyfunc(f, nargs, 1)
    return lambda *a: np.asarray(u(*a), dtype=np.float64)
LOG, LOG10, EXP, SIN, COS = (libm_fn(k, 1) for k in ("log", "log10", "exp", "sin", "cos"))
POW, ATAN2 = libm_fn("pow", 2), libm_fn("atan2", 2)
def F(m):
    return np.where(m, 1.0, 0.0)
def MIN(a, b):
    return np.where(np.isnan(a), b, np.where(b < a, b, a))
def MAX(a, b):
    return np.where(np.isnan(a), b, np.where(b > a, b, a))
starts = off[:-1].astype(np.int64)
counts = (off[1:] - off[:-1]).astype(np.int64)
def DYN(k):
    k = np.broadcast_to(np.asarray(k, dtype=np.float64), (n,))
    ok = np.isfinite(k) & (k >= 0)
    ki = np.trunc(np.where(ok, np.minimum(k, 2.0 ** 62), 0.0)).astype(np.int64)
    sel = ok & (ki < counts)
    out = np.zeros(n)
    out[sel] = vals[(starts + ki)[sel]]
    return out
res = []
with np.errstate(all="ignore"):
    for line in open(d + "/exprs.txt"):
        r = eval(line)
        res.append(np.broadcast_to(np.asarray(r, dtype=np.float64), (n,)))
np.asarray(res, dtype=np.float64).tofile(d + "/out.bin")
)PY";
  std::string code = script;
  code.replace(code.find("DIR"), 3, "r'" + dir.string() + "'");
  // Only the first match is replaced, and just its one letter, so "n = N" becomes "n = 517" and
  // the line break stays.
  code.replace(code.find("N\n"), 1, std::to_string(d.n));
  // An output file left from an earlier run would otherwise be read as this run's result.
  std::filesystem::remove(dir / "out.bin");
  ASSERT_EQ(kr::test::run_python(code), 0) << "numpy oracle failed";
  std::vector<double> oracle(exprs.size() * d.n);
  {
    std::ifstream in(dir / "out.bin", std::ios::binary);
    in.read(reinterpret_cast<char*>(oracle.data()), oracle.size() * sizeof(double));
    // A read that ends early sets the stream's fail state, so a truncated file is caught here
    // instead of leaving zeros in the oracle.
    ASSERT_TRUE(in) << "short oracle output";
  }
  // "J" is the one jagged name the generator emits, so a single view serves all the formulas.
  const std::vector<JaggedView> jag = {{d.jag_values, d.jag_offsets}};
  int dynamic = 0;
  for (std::size_t t = 0; t < exprs.size(); ++t) {
    auto c = CompiledExpr::compile(exprs[t].text);
    ASSERT_TRUE(c) << exprs[t].text << ": " << c.error().message();
    std::vector<Column> cols = columns_for(*c, d);
    std::vector<double> got;
    if (cols.empty() && c->jagged_names.empty()) {
      // Constant formula: one value, repeated for every entry as a caller would.
      auto r = c->eval_bulk({});
      ASSERT_TRUE(r && r->size() == 1);
      got.assign(d.n, (*r)[0]);
    } else {
      auto r = c->eval_bulk_with_jagged(cols, c->jagged_names.empty() ? std::span<const JaggedView>{}
                                                                      : std::span<const JaggedView>(jag));
      ASSERT_TRUE(r) << exprs[t].text << ": " << r.error().message();
      got = *r;
    }
    dynamic += c->needs_rowwise() ? 1 : 0;
    ASSERT_EQ(got.size(), d.n) << exprs[t].text;
    for (std::size_t i = 0; i < d.n; ++i) {
      // The script writes one row of n values per formula in file order, so entry i of formula t
      // is at t * n + i.
      const double want = oracle[t * d.n + i];
      ASSERT_TRUE(same(got[i], want)) << exprs[t].text << "\nnumpy: " << exprs[t].py << "\nentry " << i
                                      << ": got " << got[i] << ", numpy " << want;
    }
  }
  // Makes sure that enough of the 150 formulas from the second generator really contained a
  // dynamic index.
  EXPECT_GT(dynamic, 50);
}

}  // namespace
