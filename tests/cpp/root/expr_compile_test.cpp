// Expression compilation: indexing rewrite, pruning, the two code forms.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "root/expr/compiled_expr.hpp"

namespace {

using kr::root::expr::CompiledExpr;
using kr::root::expr::program_text;
using Names = std::vector<std::string>;

// One source text with its expected listing. The number after Load indexes branches and the number
// after DynLoad indexes jagged, so the order of both lists is part of the expectation.
struct Case {
  std::string text;
  std::string code;
  Names branches;
  Names jagged;
};

TEST(ExprCompile, Programs) {
  // A literal index becomes part of the branch name, while a computed one such as [1+1] is not
  // folded and stays a DynLoad. Plain names are numbered before indexed ones, so jet_pt[0] + njet
  // loads 1 first. And and Or carry the length of their right operand; jump targets are absolute
  // positions. In x[i] && y, JumpIfFalse 7 reaches Const 0.0, Jump 8 leaves the program, and the
  // double Not turns y into 0 or 1.
  const std::vector<Case> cases = {
      {"jet_pt[0] + njet", "Load 1; Load 0; Add", {"njet", "jet_pt[0]"}, {}},
      {"jet_pt[njet-1]", "Load 0; Const 1.0; Sub; DynLoad 0", {"njet"}, {"jet_pt"}},
      {"a && b", "Load 0; And 1; Load 1", {"a", "b"}, {}},
      {"a || b", "Load 0; Or 1; Load 1", {"a", "b"}, {}},
      {"a ? 1 : 2", "Load 0; Const 1.0; Const 2.0; Select", {"a"}, {}},
      {"a > 0 ? jet_pt[i] : 0",
       "Load 0; Const 0.0; Gt; JumpIfFalse 7; Load 1; DynLoad 0; Jump 8; Const 0.0",
       {"a", "i"},
       {"jet_pt"}},
      {"x[i] && y", "Load 0; DynLoad 0; JumpIfFalse 7; Load 1; Not; Not; Jump 8; Const 0.0", {"i", "y"}, {"x"}},
      {"x[i] || y", "Load 0; DynLoad 0; JumpIfFalse 5; Const 1.0; Jump 8; Load 1; Not; Not", {"i", "y"}, {"x"}},
      {"b[1] + a[0]", "Load 0; Load 1; Add", {"b[1]", "a[0]"}, {}},
      {"a[0][1]", "Load 0", {"a[0][1]"}, {}},
      {"jet_pt[1.0]", "Load 0", {"jet_pt[1]"}, {}},
      {"(a)[0]", "Load 0", {"a[0]"}, {}},
      {"a + a[0]", "Load 0; Load 1; Add", {"a", "a[0]"}, {}},
      {"jet_pt[i] + jet_pt[j]", "Load 0; DynLoad 0; Load 1; DynLoad 0; Add", {"i", "j"}, {"jet_pt"}},
      {"a[b[i]]", "Load 0; DynLoad 0; DynLoad 1", {"i"}, {"b", "a"}},
      {"jet_pt[1+1]", "Const 1.0; Const 1.0; Add; DynLoad 0", {}, {"jet_pt"}},
      {"2 * 3", "Const 2.0; Const 3.0; Mul", {}, {}},
      {"1 + 2", "Const 1.0; Const 2.0; Add", {}, {}},
  };
  for (const Case& c : cases) {
    auto r = CompiledExpr::compile(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(program_text(r->bytecode), c.code) << c.text;
    EXPECT_EQ(r->branch_names, c.branches) << c.text;
    EXPECT_EQ(r->jagged_names, c.jagged) << c.text;
    // One dynamic index anywhere sends the whole program down the row-by-row path.
    EXPECT_EQ(r->needs_rowwise(), !c.jagged.empty()) << c.text;
  }
}

TEST(ExprCompile, OpcodeNumbersAreStable) {
  using kr::root::expr::Opcode;
  auto r = CompiledExpr::compile(
      "a+b-c*d/e == f != g < h <= i > j >= k ? abs(l) : sqrt(log(log10(exp(sin(cos(pow(atan2(min(m,n), max(o,p)), q)))))))");
  ASSERT_FALSE(r);  // chained comparisons are refused
  auto s = CompiledExpr::compile("abs(sqrt(log(log10(exp(sin(cos(pow(atan2(min(a,b), max(a,b)), a))))))))");
  ASSERT_TRUE(s);
  std::vector<int> ops;
  for (const auto& in : s->bytecode) ops.push_back(static_cast<int>(in.op));
  // Operands come before their operator: two loads then 23 for min, two loads then 24 for max, 22
  // for atan2, one load and 21 for pow, then the one-argument calls from the innermost, 20, out to
  // 14.
  EXPECT_EQ(ops, (std::vector<int>{1, 1, 23, 1, 1, 24, 22, 1, 21, 20, 19, 18, 17, 16, 15, 14}));
  auto t = CompiledExpr::compile("-a + !b - c * d / e");
  ASSERT_TRUE(t);
  ops.clear();
  for (const auto& in : t->bytecode) ops.push_back(static_cast<int>(in.op));
  // The product and quotient (6, 7) are finished before the final subtraction (5), which shows
  // precedence and left-to-right grouping.
  EXPECT_EQ(ops, (std::vector<int>{1, 2, 1, 3, 4, 1, 1, 6, 1, 7, 5}));
  for (auto [text, code] : std::vector<std::pair<const char*, int>>{
           {"a==b", 8}, {"a!=b", 9}, {"a<b", 10}, {"a<=b", 11}, {"a>b", 12}, {"a>=b", 13}}) {
    auto u = CompiledExpr::compile(text);
    ASSERT_TRUE(u);
    // The operator follows both loads, so it is the last instruction.
    EXPECT_EQ(static_cast<int>(u->bytecode.back().op), code) << text;
  }
}

}  // namespace
