#pragma once
// Tokens and syntax tree of the expression language.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kr::root::expr {

enum class TokenKind : std::uint8_t {
  Num,
  Ident,
  Plus,
  Minus,
  Star,
  Slash,
  LParen,
  RParen,
  Comma,
  Question,
  Colon,
  LBracket,
  RBracket,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  And,
  Or,
  Not,
};

// Name of a kind as messages show it ("RParen", "Colon", ...).
std::string_view token_kind_name(TokenKind kind) noexcept;

struct Token {
  TokenKind kind = TokenKind::Num;
  double number = 0.0;     // Num
  std::string_view text;   // Ident (a view into the expression text)
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// "Num(2.0)", "Ident(\"x\")", or the kind's name.
std::string token_display(const Token& token);

enum class BinaryOp : std::uint8_t { Add, Sub, Mul, Div, Eq, Ne, Lt, Le, Gt, Ge, And, Or };

enum class Function : std::uint8_t { Abs, Sqrt, Log, Log10, Exp, Sin, Cos, Pow, Atan2, Min, Max };

enum class ExprKind : std::uint8_t { Number, Branch, Neg, Not, Binary, Ternary, Call, Index, DynIndex };

// One node; children are owned by value:
//   Neg, Not: {operand}; Binary: {lhs, rhs}; Ternary: {cond, then, else};
//   Call: the arguments; Index: {base}; DynIndex: {index expression}.
struct Expr {
  ExprKind kind = ExprKind::Number;
  double value = 0.0;            // Number
  std::uint64_t index = 0;       // Branch: position in the branch list; Index: the element
  BinaryOp op = BinaryOp::Add;   // Binary
  Function function = Function::Abs;  // Call
  std::string name;              // DynIndex: the indexed branch
  std::uint64_t span_start = 0;  // Index, DynIndex: offset of "["
  std::uint64_t span_end = 0;    // Index, DynIndex: offset just past "]"
  std::uint32_t depth = 1;       // height of this subtree (bounded by the parser)
  std::vector<Expr> children;
};

}  // namespace kr::root::expr
