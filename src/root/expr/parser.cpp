/*
 * Turns expression text into a tree in two passes: the text is first cut into tokens, then a
 * recursive descent parser consumes them with one method per precedence level. Control runs from
 * the ternary level down through or, and, comparison, sum, product, unary and postfix to
 * primaries, which re-enter the ternary level for parentheses and arguments. The levels share the
 * token cursor, the nesting counter and the table of branch names. The first error ends the parse
 * and travels up as the result. Tokens hold views into the text, so it must outlive them.
 */
#include "root/expr/parser.hpp"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <locale.h>

#include "core/try.hpp"
#include "platform/number_text.hpp"

namespace kr::root::expr {

// These names end up in error text such as "expected RParen, got Comma". The switch has no
// default, so a compiler can warn when a new kind is not handled; the empty string covers values
// outside the enum.
std::string_view token_kind_name(TokenKind kind) noexcept {
  switch (kind) {
    case TokenKind::Num: return "Num";
    case TokenKind::Ident: return "Ident";
    case TokenKind::Plus: return "Plus";
    case TokenKind::Minus: return "Minus";
    case TokenKind::Star: return "Star";
    case TokenKind::Slash: return "Slash";
    case TokenKind::LParen: return "LParen";
    case TokenKind::RParen: return "RParen";
    case TokenKind::Comma: return "Comma";
    case TokenKind::Question: return "Question";
    case TokenKind::Colon: return "Colon";
    case TokenKind::LBracket: return "LBracket";
    case TokenKind::RBracket: return "RBracket";
    case TokenKind::Eq: return "Eq";
    case TokenKind::Ne: return "Ne";
    case TokenKind::Lt: return "Lt";
    case TokenKind::Le: return "Le";
    case TokenKind::Gt: return "Gt";
    case TokenKind::Ge: return "Ge";
    case TokenKind::And: return "And";
    case TokenKind::Or: return "Or";
    case TokenKind::Not: return "Not";
  }
  return "";
}

std::string token_display(const Token& token) {
  switch (token.kind) {
    case TokenKind::Num: return "Num(" + kr::platform::debug_float(token.number) + ")";
    case TokenKind::Ident: {
      std::string s = "Ident(\"";
      s.append(token.text);
      s += "\")";
      return s;
    }
    default: return std::string(token_kind_name(token.kind));
  }
}

namespace {

// Plain ASCII tests, independent of the process locale. Vertical tab is not in the list, so it is
// rejected as an unexpected character.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Correctly rounded decimal conversion of a whole run; out-of-range values become
// an infinity or zero as the nearest double would be.
bool parse_number(std::string_view run, double& out) {
  const char* first = run.data();
  const char* last = run.data() + run.size();
  // The whole run must be consumed: "1.2.3" stops at the second dot and is refused, and "2e" stops
  // before the e.
  auto [ptr, ec] = std::from_chars(first, last, out, std::chars_format::general);
  if (ec == std::errc() && ptr == last) return true;
  // from_chars leaves out unchanged when the value is out of range, so only that case goes on to
  // strtod_l, which yields infinity for "1e999" and zero for "1e-999".
  if (ec != std::errc::result_out_of_range || ptr != last) return false;
  // Created once and kept for the life of the process. The explicit "C" locale keeps the decimal
  // point a dot whatever locale the program has set.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr)) return false;
  // strtod_l needs a terminating NUL, which a view into the middle of the source does not have.
  const std::string copy(run);
  char* end = nullptr;
  out = strtod_l(copy.c_str(), &end, c_locale);
  return end == copy.c_str() + copy.size();
}

}  // namespace

ExprResult<std::vector<Token>> tokenize(std::string_view text) {
  // This check covers the whole text before any token is made, so a non-ASCII byte is reported
  // even when an earlier character is also invalid.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80)
      return std::unexpected(expr_err(text, i, "expression must be ASCII (non-ASCII input is not supported yet)"));
  }
  std::vector<Token> tokens;
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Records a token of len bytes at i and moves i past it; the token's end is exclusive.
  auto push = [&](TokenKind kind, std::size_t len) {
    Token t;
    t.kind = kind;
    t.start = i;
    t.end = i + len;
    tokens.push_back(t);
    i += len;
  };
  while (i < n) {
    const char c = text[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    // Pairs are tried before single characters, otherwise "<=" would become Lt followed by a stray
    // "=". A lone "&", "|" or "=" matches nothing below and ends in the unexpected character
    // error.
    if (i + 1 < n) {
      const char d = text[i + 1];
      TokenKind two{};
      bool found = true;
      if (c == '&' && d == '&') two = TokenKind::And;
      else if (c == '|' && d == '|') two = TokenKind::Or;
      else if (c == '=' && d == '=') two = TokenKind::Eq;
      else if (c == '!' && d == '=') two = TokenKind::Ne;
      else if (c == '<' && d == '=') two = TokenKind::Le;
      else if (c == '>' && d == '=') two = TokenKind::Ge;
      else found = false;
      if (found) {
        push(two, 2);
        continue;
      }
    }
    switch (c) {
      case '!': push(TokenKind::Not, 1); continue;
      case '(': push(TokenKind::LParen, 1); continue;
      case ')': push(TokenKind::RParen, 1); continue;
      case '*': push(TokenKind::Star, 1); continue;
      case '+': push(TokenKind::Plus, 1); continue;
      case ',': push(TokenKind::Comma, 1); continue;
      case '-': push(TokenKind::Minus, 1); continue;
      case '/': push(TokenKind::Slash, 1); continue;
      case ':': push(TokenKind::Colon, 1); continue;
      case '<': push(TokenKind::Lt, 1); continue;
      case '>': push(TokenKind::Gt, 1); continue;
      case '?': push(TokenKind::Question, 1); continue;
      case '[': push(TokenKind::LBracket, 1); continue;
      case ']': push(TokenKind::RBracket, 1); continue;
      default: break;
    }
    // Takes the longest run that could be a number and leaves the verdict to parse_number. A sign
    // belongs to the run only right after e or E, so "1e-5" is one token while "1-5" is three. A
    // leading minus is never part of a number; the parser handles it as an operator.
    if (is_digit(c) || c == '.') {
      std::size_t j = i;
      while (j < n) {
        const char e = text[j];
        if (is_digit(e) || e == '.' || e == 'e' || e == 'E') {
          ++j;
        } else if ((e == '+' || e == '-') && j > i && (text[j - 1] == 'e' || text[j - 1] == 'E')) {
          ++j;
        } else {
          break;
        }
      }
      const std::string_view run = text.substr(i, j - i);
      double value = 0.0;
      if (!parse_number(run, value)) {
        std::string msg = "invalid number: '";
        msg.append(run);
        msg += "'";
        return std::unexpected(expr_err(text, i, msg));
      }
      Token t;
      t.kind = TokenKind::Num;
      t.number = value;
      t.start = i;
      t.end = j;
      tokens.push_back(t);
      i = j;
      continue;
    }
    if (is_letter(c) || c == '_') {
      std::size_t j = i;
      while (j < n) {
        const char e = text[j];
        if (is_letter(e) || is_digit(e) || e == '.' || e == '_') {
          ++j;
        } else if (e == ':' && j + 1 < n && text[j + 1] == ':') {
          j += 2;
        } else {
          break;
        }
      }
      Token t;
      t.kind = TokenKind::Ident;
      t.text = text.substr(i, j - i);
      t.start = i;
      t.end = j;
      tokens.push_back(t);
      i = j;
      continue;
    }
    std::string msg = "unexpected character: '";
    msg += c;
    msg += "'";
    return std::unexpected(expr_err(text, i, msg));
  }
  return tokens;
}

Parser::Parser(std::string_view src, std::vector<Token> toks) : source(src), tokens(std::move(toks)) {}

RootError Parser::error_at(std::uint64_t offset, std::string_view message) const {
  return expr_err(source, offset, message);
}

// Returns the current token and steps past it, or null at the end without moving. The pointer
// refers into tokens, so it stays valid only while that vector is not resized; the parse methods
// rely on this when they keep a token across further calls.
const Token* Parser::advance() {
  if (pos >= tokens.size()) return nullptr;
  return &tokens[pos++];
}

// The token is consumed even when it is the wrong kind, so this suits only places where a mismatch
// ends the parse. Running out of input is reported at the end of the source.
ExprResult<void> Parser::expect(TokenKind kind) {
  const Token* t = advance();
  std::string msg = "expected ";
  msg.append(token_kind_name(kind));
  if (t == nullptr) {
    msg += ", got end of input";
    return std::unexpected(error_at(source.size(), msg));
  }
  if (t->kind != kind) {
    msg += ", got " + token_display(*t);
    return std::unexpected(error_at(t->start, msg));
  }
  return {};
}

namespace {

// Counts one level of nesting for the lifetime of the guard.
struct NestingGuard {
  std::uint32_t& counter;
  explicit NestingGuard(std::uint32_t& c) : counter(c) { ++counter; }
  ~NestingGuard() { --counter; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

std::string too_deep(std::uint32_t limit) {
  return "expression nested too deeply (more than " + std::to_string(limit) + " levels)";
}

bool resolve_function(std::string_view name, Function& out) {
  // Any qualifier up to the last "::" is dropped and the rest is matched without regard to case,
  // so "ns::Pow" and "POW" both resolve to Function::Pow.
  const std::size_t q = name.rfind("::");
  std::string base(q == std::string_view::npos ? name : name.substr(q + 2));
  for (char& c : base) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Entry {
    const char* name;
    Function f;
  };
  static constexpr Entry kTable[] = {
      {"abs", Function::Abs},     {"fabs", Function::Abs}, {"sqrt", Function::Sqrt},
      {"log", Function::Log},     {"log10", Function::Log10}, {"exp", Function::Exp},
      {"sin", Function::Sin},     {"cos", Function::Cos},  {"pow", Function::Pow},
      {"power", Function::Pow},   {"atan2", Function::Atan2}, {"min", Function::Min},
      {"max", Function::Max},
  };
  for (const Entry& e : kTable) {
    if (base == e.name) {
      out = e.f;
      return true;
    }
  }
  return false;
}

}  // namespace

// Expects the caller's NestingGuard to exist already, so the count includes the level being
// entered: kMaxNesting levels pass and the next one fails.
ExprResult<void> Parser::enter(std::uint64_t offset) {
  if (nesting_ > kMaxNesting) return std::unexpected(error_at(offset, too_deep(kMaxNesting)));
  return {};
}

// Tree depth is limited apart from nesting because a long chain such as a+b+c+d deepens the tree
// by one per operator while the parser's recursion stays flat. Without this limit, code that walks
// the tree recursively, including its destruction, could run out of stack.
ExprResult<Expr> Parser::node(ExprKind kind, std::vector<Expr> children, std::uint64_t offset) {
  Expr e;
  e.kind = kind;
  std::uint32_t depth = 0;
  for (const Expr& c : children) depth = std::max(depth, c.depth);
  e.depth = depth + 1;
  if (e.depth > kMaxTreeDepth) return std::unexpected(error_at(offset, too_deep(kMaxTreeDepth)));
  e.children = std::move(children);
  return e;
}

// Gives each distinct name a number in order of first appearance: "a+b*a" gives a = 0, b = 1, then
// 0 again. The map and branch_names must grow together, since the number is also the position in
// the vector.
std::uint64_t Parser::branch_index(std::string_view name) {
  auto [it, added] = name_index_.try_emplace(name, branch_names.size());
  if (added) branch_names.emplace_back(name);
  return it->second;
}

ExprResult<Expr> Parser::binary(BinaryOp op, Expr lhs, Expr rhs, std::uint64_t offset) {
  // The operands are moved in one by one; a braced list would copy both subtrees.
  std::vector<Expr> kids;
  kids.reserve(2);
  kids.push_back(std::move(lhs));
  kids.push_back(std::move(rhs));
  auto n = node(ExprKind::Binary, std::move(kids), offset);
  if (n) n->op = op;
  return n;
}

// One left-associative level: operands from `next`, operators picked by `op_of` from the
// token kind (nullopt ends the level).
template <class OpOf>
ExprResult<Expr> Parser::left_assoc(ExprResult<Expr> (Parser::*next)(), OpOf op_of) {
  auto lhs = (this->*next)();
  if (!lhs) return lhs;
  // acc holds everything parsed so far and becomes the left child of each new node: a-b-c goes
  // from a to (a-b) to ((a-b)-c).
  Expr acc = std::move(*lhs);
  while (const Token* t = peek()) {
    const std::optional<BinaryOp> op = op_of(t->kind);
    if (!op) break;
    const std::uint64_t at = t->start;
    advance();
    auto rhs = (this->*next)();
    if (!rhs) return rhs;
    auto n = binary(*op, std::move(acc), std::move(*rhs), at);
    if (!n) return n;
    acc = std::move(*n);
  }
  return acc;
}

ExprResult<Expr> Parser::parse_ternary() {
  // Each pass through here counts as one level and so do parentheses, so "((a))" reaches a count
  // of 5: three ternary levels and two parentheses.
  NestingGuard guard(nesting_);
  const std::uint64_t here = peek() ? peek()->start : source.size();
  KR_TRY(enter(here));
  // Or is the loosest binary operator and is folded here directly, with parse_and supplying its
  // operands. Without a following "?" the result is returned as it is, so every plain expression
  // also passes through this method.
  auto lhs = left_assoc(&Parser::parse_and, [](TokenKind k) -> std::optional<BinaryOp> {
    if (k == TokenKind::Or) return BinaryOp::Or;
    return std::nullopt;
  });
  if (!lhs) return lhs;
  Expr cond = std::move(*lhs);
  const Token* q = peek();
  if (q == nullptr || q->kind != TokenKind::Question) return cond;
  const std::uint64_t at = q->start;
  advance();
  auto then_branch = parse_ternary();
  if (!then_branch) return then_branch;
  KR_TRY(expect(TokenKind::Colon));
  // The else part is a full ternary again, which makes the operator group to the right: a ? b : c
  // ? d : e reads as a ? b : (c ? d : e).
  auto else_branch = parse_ternary();
  if (!else_branch) return else_branch;
  std::vector<Expr> kids;
  kids.reserve(3);
  kids.push_back(std::move(cond));
  kids.push_back(std::move(*then_branch));
  kids.push_back(std::move(*else_branch));
  return node(ExprKind::Ternary, std::move(kids), at);
}

ExprResult<Expr> Parser::parse_and() {
  return left_assoc(&Parser::parse_cmp, [](TokenKind k) -> std::optional<BinaryOp> {
    if (k == TokenKind::And) return BinaryOp::And;
    return std::nullopt;
  });
}

// Comparisons do not chain: at most one operator at this level.
ExprResult<Expr> Parser::parse_cmp() {
  auto lhs = parse_add();
  if (!lhs) return lhs;
  const Token* t = peek();
  if (t == nullptr) return lhs;
  BinaryOp op{};
  switch (t->kind) {
    case TokenKind::Eq: op = BinaryOp::Eq; break;
    case TokenKind::Ne: op = BinaryOp::Ne; break;
    case TokenKind::Lt: op = BinaryOp::Lt; break;
    case TokenKind::Le: op = BinaryOp::Le; break;
    case TokenKind::Gt: op = BinaryOp::Gt; break;
    case TokenKind::Ge: op = BinaryOp::Ge; break;
    // With no comparison here the operand passes through unchanged. In "a<b<c" the second "<" is
    // left unread, and the caller then reports it as unexpected.
    default: return lhs;
  }
  const std::uint64_t at = t->start;
  advance();
  auto rhs = parse_add();
  if (!rhs) return rhs;
  return binary(op, std::move(*lhs), std::move(*rhs), at);
}

ExprResult<Expr> Parser::parse_add() {
  return left_assoc(&Parser::parse_mul, [](TokenKind k) -> std::optional<BinaryOp> {
    if (k == TokenKind::Plus) return BinaryOp::Add;
    if (k == TokenKind::Minus) return BinaryOp::Sub;
    return std::nullopt;
  });
}

ExprResult<Expr> Parser::parse_mul() {
  return left_assoc(&Parser::parse_unary, [](TokenKind k) -> std::optional<BinaryOp> {
    if (k == TokenKind::Star) return BinaryOp::Mul;
    if (k == TokenKind::Slash) return BinaryOp::Div;
    return std::nullopt;
  });
}

// Prefix operators nest to the right and bind tighter than binary ones but looser than indexing:
// -x[0] negates the element, and !a==b compares !a with b.
ExprResult<Expr> Parser::parse_unary() {
  const Token* t = peek();
  if (t != nullptr && (t->kind == TokenKind::Minus || t->kind == TokenKind::Not)) {
    const ExprKind kind = t->kind == TokenKind::Minus ? ExprKind::Neg : ExprKind::Not;
    const std::uint64_t at = t->start;
    advance();
    // A chain like "---x" recurses here without going through parse_ternary, so it needs its own
    // count to bound the recursion.
    NestingGuard guard(nesting_);
    KR_TRY(enter(at));
    auto operand = parse_unary();
    if (!operand) return operand;
    std::vector<Expr> kids;
    kids.push_back(std::move(*operand));
    return node(kind, std::move(kids), at);
  }
  return parse_postfix();
}

ExprResult<Expr> Parser::parse_postfix() {
  auto prim = parse_primary();
  if (!prim) return prim;
  Expr cur = std::move(*prim);
  while (const Token* t = peek()) {
    if (t->kind != TokenKind::LBracket) break;
    const std::uint64_t s = t->start;
    advance();
    const Token* num = peek();
    // Looks two tokens ahead for a literal followed directly by "]". Only a whole, non-negative
    // value becomes a fixed Index, so x[2.0] is index 2. Others, such as x[1.5], x[-1] or x[1+1],
    // are parsed as a dynamic index.
    if (num != nullptr && num->kind == TokenKind::Num && pos + 1 < tokens.size() &&
        tokens[pos + 1].kind == TokenKind::RBracket) {
      const double v = num->number;
      if (v >= 0.0 && v - std::trunc(v) == 0.0) {
        const std::uint64_t end = tokens[pos + 1].end;
        pos += 2;
        std::vector<Expr> kids;
        kids.push_back(std::move(cur));
        auto n = node(ExprKind::Index, std::move(kids), s);
        if (!n) return n;
        // Values from 2^64 up do not fit the integer type and the cast would be undefined, so they
        // are capped at the maximum.
        n->index = v >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                : static_cast<std::uint64_t>(v);
        n->span_start = s;
        n->span_end = end;
        cur = std::move(*n);
        continue;
      }
    }
    // The dynamic form stores a branch name instead of a child for its base. x[n][0] is therefore
    // accepted, as a fixed index over a DynIndex node, but x[0][n] is not.
    if (cur.kind != ExprKind::Branch) {
      return std::unexpected(
          error_at(s, "dynamic indexing is only supported on branch names (e.g. jet_pt[njet-1])"));
    }
    // Copied before the index is parsed, because parse_ternary may add names to branch_names and
    // reallocate it, leaving a reference dangling.
    std::string name = branch_names[cur.index];
    auto index = parse_ternary();
    if (!index) return index;
    const Token* close = advance();
    if (close == nullptr) return std::unexpected(error_at(s, "expected ']'"));
    if (close->kind != TokenKind::RBracket)
      return std::unexpected(error_at(close->start, "expected ']', got " + token_display(*close)));
    std::vector<Expr> kids;
    kids.push_back(std::move(*index));
    auto n = node(ExprKind::DynIndex, std::move(kids), s);
    if (!n) return n;
    n->name = std::move(name);
    // The span covers the brackets only, with an exclusive end: in "x[n]" it is 1 to 4.
    n->span_start = s;
    n->span_end = close->end;
    cur = std::move(*n);
  }
  return cur;
}

ExprResult<Expr> Parser::parse_primary() {
  const Token* t = advance();
  if (t == nullptr) return std::unexpected(error_at(source.size(), "expected expression, got end of input"));
  switch (t->kind) {
    case TokenKind::Num: {
      Expr e;
      e.kind = ExprKind::Number;
      e.value = t->number;
      return e;
    }
    case TokenKind::Ident: {
      const Token* next = peek();
      // Only a following "(" makes a name a function, so a bare "sqrt" is a branch called sqrt.
      if (next == nullptr || next->kind != TokenKind::LParen) {
        Expr e;
        e.kind = ExprKind::Branch;
        e.index = branch_index(t->text);
        return e;
      }
      const Token ident = *t;
      advance();  // "("
      Function f{};
      if (!resolve_function(ident.text, f)) {
        std::string msg = "unknown function: '";
        msg.append(ident.text);
        msg += "'";
        return std::unexpected(error_at(ident.start, msg));
      }
      NestingGuard guard(nesting_);
      KR_TRY(enter(ident.start));
      std::vector<Expr> args;
      const Token* p = peek();
      // The loop is skipped only for "()". At the end of input it is entered so that parse_ternary
      // reports the missing expression, and a trailing comma fails the same way because an
      // argument must follow it.
      if (p == nullptr || p->kind != TokenKind::RParen) {
        for (;;) {
          auto arg = parse_ternary();
          if (!arg) return arg;
          args.push_back(std::move(*arg));
          const Token* c = peek();
          if (c == nullptr || c->kind != TokenKind::Comma) break;
          advance();
        }
      }
      KR_TRY(expect(TokenKind::RParen));
      auto n = node(ExprKind::Call, std::move(args), ident.start);
      if (n) n->function = f;
      return n;
    }
    case TokenKind::LParen: {
      const std::uint64_t open = t->start;
      NestingGuard guard(nesting_);
      KR_TRY(enter(open));
      auto inner = parse_ternary();
      if (!inner) return inner;
      const Token* c = peek();
      // A parenthesis never closed is reported where it was opened, which helps more than the end
      // of the text. The pair adds no node of its own; grouping shows only in the shape of the
      // tree.
      if (c == nullptr) return std::unexpected(error_at(open, "expected ')'"));
      if (c->kind != TokenKind::RParen)
        return std::unexpected(error_at(c->start, "expected ')', got " + token_display(*c)));
      advance();
      return inner;
    }
    default:
      return std::unexpected(error_at(t->start, "expected number, identifier, or '(', got " + token_display(*t)));
  }
}

ExprResult<Expr> parse_expression(std::string_view text, std::vector<std::string>& branch_names) {
  auto tokens = tokenize(text);
  KR_TRY(tokens);
  Parser parser(text, std::move(*tokens));
  auto tree = parser.parse_ternary();
  if (!tree) return tree;
  // The grammar stops at the first token it cannot use, so leftovers such as the second name in "a
  // b" must be rejected here.
  if (parser.pos < parser.tokens.size()) {
    const Token& left = parser.tokens[parser.pos];
    return std::unexpected(
        expr_err(text, left.start, "unexpected token after expression: " + token_display(left)));
  }
  // Assigned only on success, so after an error the caller's list is unchanged. Branch nodes index
  // into this list, so it must be kept with the tree.
  branch_names = std::move(parser.branch_names);
  return tree;
}

}  // namespace kr::root::expr
