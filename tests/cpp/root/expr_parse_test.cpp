// Expression text level: tokens, grammar, branch names and every error with its position.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "root/expr/compiled_expr.hpp"
#include "root/expr/parser.hpp"

namespace {

using kr::root::expr::CompiledExpr;
using kr::root::expr::program_text;

// Success is turned into the marker "<compiled>", so a text that should fail but compiles shows up
// as an ordinary string mismatch, and error() is read only on a failed result.
std::string compile_error(const std::string& text) {
  auto c = CompiledExpr::compile(text);
  if (c) return "<compiled>";
  return c.error().message();
}

// The "error: " prefix lets one table mix both outcomes: a row can expect a program listing or, as
// for "a <= b != 0", a rejection.
std::string code_of(const std::string& text) {
  auto c = CompiledExpr::compile(text);
  if (!c) return "error: " + c.error().message();
  return program_text(c->bytecode);
}

struct ErrorCase {
  std::string text;
  // Compared for equality, so a change to the wording or to the position breaks the row.
  std::string message;  // framed
};

TEST(ExprParse, ErrorTable) {
  // An unclosed "(" or "[" at end of input is reported at the opening bracket ("(a" gives col 1),
  // while a wrong token in its place is reported at that token ("(a b" gives col 4). A call
  // differs: "max(a, b" points at the end of input, col 9.
  const std::vector<ErrorCase> cases = {
      {"", "line 1, col 1: expected expression, got end of input"},
      {"   \t ", "line 1, col 6: expected expression, got end of input"},
      {"a < b < c", "line 1, col 7: unexpected token after expression: Lt"},
      {"a 2", "line 1, col 3: unexpected token after expression: Num(2.0)"},
      {"a 0.5", "line 1, col 3: unexpected token after expression: Num(0.5)"},
      {"a b", "line 1, col 3: unexpected token after expression: Ident(\"b\")"},
      {"a = 1", "line 1, col 3: unexpected character: '='"},
      {"a & b", "line 1, col 3: unexpected character: '&'"},
      {"a | b", "line 1, col 3: unexpected character: '|'"},
      {"a ^ 2", "line 1, col 3: unexpected character: '^'"},
      {"\"a\"", "line 1, col 1: unexpected character: '\"'"},
      {"a;", "line 1, col 2: unexpected character: ';'"},
      {"a\x0b", "line 1, col 2: unexpected character: '\x0b'"},
      {"x ** 2", "line 1, col 4: expected number, identifier, or '(', got Star"},
      {"a + + b %", "line 1, col 9: unexpected character: '%'"},
      {"+a", "line 1, col 1: expected number, identifier, or '(', got Plus"},
      {"(a", "line 1, col 1: expected ')'"},
      {"(a b", "line 1, col 4: expected ')', got Ident(\"b\")"},
      {"max(a, b", "line 1, col 9: expected RParen, got end of input"},
      {"max(a b)", "line 1, col 7: expected RParen, got Ident(\"b\")"},
      {"a ? b", "line 1, col 6: expected Colon, got end of input"},
      {"a ? b , c", "line 1, col 7: expected Colon, got Comma"},
      {"max(a,)", "line 1, col 7: expected number, identifier, or '(', got RParen"},
      {"foo(x)", "line 1, col 1: unknown function: 'foo'"},
      {"1 + ns::foo(x)", "line 1, col 5: unknown function: 'ns::foo'"},
      {"a:b", "line 1, col 2: unexpected token after expression: Colon"},
      {"1.5e", "line 1, col 1: invalid number: '1.5e'"},
      {"x + 1.2.3", "line 1, col 5: invalid number: '1.2.3'"},
      {".", "line 1, col 1: invalid number: '.'"},
      {"1e+", "line 1, col 1: invalid number: '1e+'"},
      {"a\n\xc3\xa9", "line 2, col 1: expression must be ASCII (non-ASCII input is not supported yet)"},
      {"(a +\xff", "line 1, col 5: expression must be ASCII (non-ASCII input is not supported yet)"},
      {"a\r\n+ * b", "line 2, col 3: expected number, identifier, or '(', got Star"},
      {"a\r + *", "line 1, col 6: expected number, identifier, or '(', got Star"},
      {"3[x]", "line 1, col 2: dynamic indexing is only supported on branch names (e.g. jet_pt[njet-1])"},
      {"abs(x)[i]", "line 1, col 7: dynamic indexing is only supported on branch names (e.g. jet_pt[njet-1])"},
      {"a[i", "line 1, col 2: expected ']'"},
      {"a[i)", "line 1, col 4: expected ']', got RParen"},
      {"a[]", "line 1, col 3: expected number, identifier, or '(', got RBracket"},
      {"sqrt(x)[0]", "line 1, col 8: indexing is only supported on branch names (e.g. jet_pt[0])"},
      {"(1+2)[0]", "line 1, col 6: indexing is only supported on branch names (e.g. jet_pt[0])"},
      {"a +\n  2[0]", "line 2, col 4: indexing is only supported on branch names (e.g. jet_pt[0])"},
      {"a ?", "line 1, col 4: expected expression, got end of input"},
      {"-", "line 1, col 2: expected expression, got end of input"},
      {")", "line 1, col 1: expected number, identifier, or '(', got RParen"},
      // The tokeniser runs over the whole text before the grammar.
      {") %", "line 1, col 3: unexpected character: '%'"},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run lists all the
  // broken rows; the streamed text tells which row it was.
  for (const ErrorCase& c : cases) EXPECT_EQ(compile_error(c.text), c.message) << "text: " << c.text;
}

TEST(ExprParse, ErrorDisplayCarriesTheKindPrefix) {
  auto c = CompiledExpr::compile("a = 1");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "expression error: line 1, col 3: unexpected character: '='");
}

// The number after Load is the branch's position in order of first use. The number after Or and
// And counts the instructions of the right operand: in "a || b && c", Or 3 spans "Load 1; And 1;
// Load 2" and And 1 spans "Load 2". Select has no such count, since both of its branches are
// evaluated before it.
TEST(ExprParse, PrecedenceAndAssociativity) {
  // Some rows pin down leniency: "sqrt()" compiles to a bare Sqrt because argument counts are not
  // checked, function names match in any case and with any scope in front ("a::b::Sqrt"), and
  // "and" and "not" are plain branch names. Constants are not folded, so "1 + 2" keeps its Add.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // "-" binds tighter than "*"; "*" tighter than "+"; left-associative chains.
      {"-a*b", "Load 0; Neg; Load 1; Mul"},
      {"a-b-c", "Load 0; Load 1; Sub; Load 2; Sub"},
      {"a/b*c", "Load 0; Load 1; Div; Load 2; Mul"},
      {"a+b*c", "Load 0; Load 1; Load 2; Mul; Add"},
      {"a || b && c", "Load 0; Or 3; Load 1; And 1; Load 2"},
      {"a && b == c", "Load 0; And 3; Load 1; Load 2; Eq"},
      {"a ? b : c ? d : e", "Load 0; Load 1; Load 2; Load 3; Load 4; Select; Select"},
      {"a ? b ? c : d : e", "Load 0; Load 1; Load 2; Load 3; Select; Load 4; Select"},
      {"!!a", "Load 0; Not; Not"},
      {"--a", "Load 0; Neg; Neg"},
      {"!a == b", "Load 0; Not; Load 1; Eq"},
      {"a <= b != 0", "error: line 1, col 8: unexpected token after expression: Ne"},
      {"1 + 2", "Const 1.0; Const 2.0; Add"},
      {"2 * 3", "Const 2.0; Const 3.0; Mul"},
      {"(a)", "Load 0"},
      {"sqrt()", "Sqrt"},
      {"max(a, b, c)", "Load 0; Load 1; Load 2; Max"},
      {"SQRT(x) + Log10(x) + a::b::Sqrt(x)", "Load 0; Sqrt; Load 0; Log10; Add; Load 0; Sqrt; Add"},
      {"POWER(x, 2) + fabs(x) + ATan2(y, x)",
       "Load 0; Const 2.0; Pow; Load 0; Abs; Add; Load 1; Load 0; Atan2; Add"},
      {"exp(x) * sin(x) * cos(x) * log(x) * min(x, y)",
       "Load 0; Exp; Load 0; Sin; Mul; Load 0; Cos; Mul; Load 0; Log; Mul; Load 0; Load 1; Min; Mul"},
      {"and || not", "Load 0; Or 1; Load 1"},
      {".5 + 5. + 1e-3 + 2.5E+10", "Const 0.5; Const 5.0; Add; Const 0.001; Add; Const 25000000000.0; Add"},
      {"1e999 + 1e-999", "Const inf; Const 0.0; Add"},
      {"-2", "Const 2.0; Neg"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(code_of(text), code) << "text: " << text;
}

TEST(ExprParse, BranchNamesInOrderOfFirstUse) {
  auto c = CompiledExpr::compile("b + a + b*a + Muon.pt + event::weight + x_1");
  ASSERT_TRUE(c);
  // The repeated "b*a" adds nothing, and dots, "::" and underscores stay part of one name. The
  // order matters because Load operands index this list, so columns must be supplied in the same
  // order.
  EXPECT_EQ(c->branch_names, (std::vector<std::string>{"b", "a", "Muon.pt", "event::weight", "x_1"}));
  auto d = CompiledExpr::compile("a + a");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->branch_names, (std::vector<std::string>{"a"}));
  // Names are case-sensitive.
  auto e = CompiledExpr::compile("A + a");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->branch_names.size(), 2u);
}

// An index is static when the brackets hold a bare, whole, finite number literal, so "1.0" gives
// element 1. Anything else becomes a DynIndex, even "(0)", where the parentheses alone make the
// difference.
TEST(ExprParse, StaticAndDynamicIndexes) {
  using kr::root::expr::ExprKind;
  std::vector<std::string> names;
  auto idx = kr::root::expr::parse_expression("jet_pt[1.0]", names);
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->kind, ExprKind::Index);
  EXPECT_EQ(idx->index, 1u);
  // Spans are zero-based offsets with an exclusive end, unlike the columns in messages. In
  // "jet_pt[1.0]" the "[" is at offset 6 and the "]" at 10, so the index part spans 6 to 11.
  EXPECT_EQ(idx->span_start, 6u);
  EXPECT_EQ(idx->span_end, 11u);
  // 1e400 overflows to infinity and so goes the dynamic way, whereas the finite 1e30 below stays
  // static and is clamped to the largest 64-bit value.
  for (const char* dyn : {"jet_pt[1.5]", "jet_pt[-1]", "jet_pt[(0)]", "jet_pt[njet-1]", "jet_pt[1e400]"}) {
    names.clear();
    auto t = kr::root::expr::parse_expression(dyn, names);
    ASSERT_TRUE(t) << dyn;
    EXPECT_EQ(t->kind, ExprKind::DynIndex) << dyn;
    EXPECT_EQ(t->name, "jet_pt");
  }
  names.clear();
  auto big = kr::root::expr::parse_expression("a[1e30]", names);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->kind, ExprKind::Index);
  EXPECT_EQ(big->index, 18446744073709551615ull);  // saturated
}

// Each shape grows the nesting by a different grammar route, and must end in the depth error
// instead of exhausting the call stack. Only part of the message is matched, so the position where
// the limit strikes may move.
TEST(ExprParse, HostileTextsFailCleanly) {
  const std::string deep_parens = std::string(100000, '(') + "a" + std::string(100000, ')');
  EXPECT_NE(compile_error(deep_parens).find("nested too deeply"), std::string::npos);
  EXPECT_NE(compile_error(std::string(100000, '-') + "a").find("nested too deeply"), std::string::npos);
  EXPECT_NE(compile_error(std::string(100000, '!') + "a").find("nested too deeply"), std::string::npos);
  std::string calls;
  for (int i = 0; i < 50000; ++i) calls += "abs(";
  calls += "x" + std::string(50000, ')');
  EXPECT_NE(compile_error(calls).find("nested too deeply"), std::string::npos);
  std::string index = "a";
  // The brackets are never closed, so the depth limit has to be hit on the way in, before a
  // missing "]" could be reported.
  for (int i = 0; i < 50000; ++i) index += "[b";
  EXPECT_NE(compile_error(index).find("nested too deeply"), std::string::npos);
  std::string ternary = "a";
  // Each conditional sits in the else branch of the one before it, so the nesting leans to the
  // right.
  for (int i = 0; i < 50000; ++i) ternary += " ? a : a";
  EXPECT_NE(compile_error(ternary).find("nested too deeply"), std::string::npos);
  // Long left-leaning chains make tall trees: limited as well.
  std::string chain = "a";
  for (int i = 0; i < 200000; ++i) chain += "+a";
  EXPECT_NE(compile_error(chain).find("nested too deeply"), std::string::npos);
  std::string statics = "a";
  for (int i = 0; i < 5000; ++i) statics += "[0]";
  EXPECT_NE(compile_error(statics).find("nested too deeply"), std::string::npos);
  // Moderate sizes compile.
  std::string ok_chain = "a";
  // Together with the failing cases above, this brackets the limits: 1000 chained additions must
  // pass, while 5000 chained indexes must not.
  for (int i = 0; i < 1000; ++i) ok_chain += "+a";
  EXPECT_EQ(compile_error(ok_chain), "<compiled>");
  EXPECT_EQ(compile_error(std::string(60, '(') + "a" + std::string(60, ')')), "<compiled>");
  // Huge literals and very long names are values, not failures.
  EXPECT_EQ(compile_error(std::string(5000, '9')), "<compiled>");
  // The exponent has 400 digits, so it cannot be held in an integer type; the literal must still
  // be read as a value.
  EXPECT_EQ(compile_error("1e" + std::string(400, '9')), "<compiled>");
  EXPECT_EQ(compile_error("0." + std::string(5000, '0') + "1"), "<compiled>");
  EXPECT_EQ(compile_error(std::string(1 << 20, 'x')), "<compiled>");
  std::string wide_call = "max(a";
  for (int i = 0; i < 100000; ++i) wide_call += ",a";
  wide_call += ")";
  // 100001 arguments lie side by side under one call, so the tree is wide but not deep and the
  // depth limit does not apply.
  EXPECT_EQ(compile_error(wide_call), "<compiled>");
}

}  // namespace
