#pragma once
// Tokeniser and recursive-descent parser of the expression language.
//
// Precedence, loosest first: conditional "?:" (right-associative), "||", "&&",
// one comparison, "+ -", "* /", prefix "- !", postfix "[...]". Errors carry the
// position frame of expr_err.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "root/expr/ast.hpp"
#include "root/expr/expr_error.hpp"

namespace kr::root::expr {

// Hostile texts end with an error instead of exhausting the stack: at most this
// many nested groups, calls, indexes, conditionals and prefix operators ...
inline constexpr std::uint32_t kMaxNesting = 256;
// ... and syntax trees at most this high (long operator chains nest to the left).
inline constexpr std::uint32_t kMaxTreeDepth = 1024;

// Character check and tokenising: every token of the text, or the first error.
ExprResult<std::vector<Token>> tokenize(std::string_view text);

class Parser {
 public:
  Parser(std::string_view source, std::vector<Token> tokens);

  ExprResult<Expr> parse_ternary();
  ExprResult<Expr> parse_and();
  ExprResult<Expr> parse_cmp();
  ExprResult<Expr> parse_add();
  ExprResult<Expr> parse_mul();
  ExprResult<Expr> parse_unary();
  ExprResult<Expr> parse_postfix();

  // The next token, advancing; nullptr at the end (pos stays).
  const Token* advance();
  ExprResult<void> expect(TokenKind kind);

  std::vector<std::string> branch_names;
  std::string_view source;
  std::vector<Token> tokens;
  std::size_t pos = 0;

 private:
  const Token* peek() const { return pos < tokens.size() ? &tokens[pos] : nullptr; }
  RootError error_at(std::uint64_t offset, std::string_view message) const;
  ExprResult<void> enter(std::uint64_t offset);
  ExprResult<Expr> node(ExprKind kind, std::vector<Expr> children, std::uint64_t offset);
  ExprResult<Expr> binary(BinaryOp op, Expr lhs, Expr rhs, std::uint64_t offset);
  template <class OpOf>
  ExprResult<Expr> left_assoc(ExprResult<Expr> (Parser::*next)(), OpOf op_of);
  ExprResult<Expr> parse_primary();
  std::uint64_t branch_index(std::string_view name);

  std::uint32_t nesting_ = 0;
  std::unordered_map<std::string_view, std::uint64_t> name_index_;  // keys view the source
};

// Parses a whole text: tokens, grammar and the check that nothing is left over.
// The branch names collected are returned through `branch_names`.
ExprResult<Expr> parse_expression(std::string_view text, std::vector<std::string>& branch_names);

}  // namespace kr::root::expr
