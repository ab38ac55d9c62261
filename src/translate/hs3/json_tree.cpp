/*
 * Parses JSON text in one forward pass into a flat, pre-order vector of nodes, and turns byte
 * offsets into lines and columns. A stack of open container indices replaces recursion: value()
 * reads a scalar or opens a container, then first_member() or after_value() carries on in the
 * innermost one. Nodes refer to each other by index, since the vector moves as it grows. The first
 * fault stores its message and offset and unwinds through false returns, leaving a partly built
 * tree behind.
 */
#include "translate/hs3/json_tree.hpp"

#include <charconv>
#include <limits>

namespace kr::translate::hs3::json_tree {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes a code point in one to four bytes: the lead byte carries the top bits, each later byte
// six more. U+00E9 becomes C3 A9, from 0xC0 | 3 and 0x80 | 0x29.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Serves a single run: pos_, stack_ and just_opened_ start fresh with the object and run() does
// not reset them.
class Parser {
 public:
  Parser(std::string_view text, Tree& tree, SyntaxError& err) : t_(text), tree_(tree), err_(err) {}

  bool run() {
    tree_.nodes.clear();
    if (!value()) return false;
    // A top-level scalar leaves the stack empty, so the loop is skipped. Otherwise just_opened_
    // tells whether a first element may follow (first_member) or a comma or closing bracket must
    // (after_value).
    while (!stack_.empty()) {
      if (!(just_opened_ ? first_member() : after_value())) return false;
    }
    skip_ws();
    if (pos_ < t_.size()) return fail("trailing characters", pos_ + 1);
    return true;
  }

 private:
  // Callers that have not yet stepped over the byte at fault pass pos_ + 1, the others pos_.
  bool fail(const char* message, std::size_t point) {
    err_.message = message;
    err_.point = point;
    return false;
  }
  bool eof_fail(const char* message) { return fail(message, t_.size()); }

  void skip_ws() {
    while (pos_ < t_.size() && is_ws(t_[pos_])) ++pos_;
  }

  // Appends a node and links it to the innermost open container. In an object the key must already
  // be in `members`, as the value goes to the last one. A container is pushed on the stack only
  // after this call, or it would become its own parent; the top-level value thus gets depth 0.
  std::uint32_t new_node(Type type) {
    const auto idx = static_cast<std::uint32_t>(tree_.nodes.size());
    Node& n = tree_.nodes.emplace_back();
    n.type = type;
    n.begin = pos_;
    n.depth = static_cast<std::uint32_t>(stack_.size());
    if (!stack_.empty()) {
      Node& parent = tree_.nodes[stack_.back()];
      if (parent.type == Type::Array) {
        parent.items.push_back(idx);
      } else {
        parent.members.back().value = idx;
      }
    }
    return idx;
  }

  void finish_scalar(std::uint32_t idx) {
    tree_.nodes[idx].end = pos_;
    tree_.nodes[idx].subtree_end = idx + 1;
  }

  void close_container() {
    const std::uint32_t idx = stack_.back();
    stack_.pop_back();
    ++pos_;
    tree_.nodes[idx].end = pos_;
    // In pre-order, each node added since idx lies inside it. For [1,[2]] the nodes are outer, 1,
    // inner, 2 with subtree_end 4, 2, 4, 4, so a jump to subtree_end skips a whole value.
    tree_.nodes[idx].subtree_end = static_cast<std::uint32_t>(tree_.nodes.size());
  }

  // Reads one value starting at the current place; containers are left open on the stack.
  bool value() {
    skip_ws();
    if (pos_ >= t_.size()) return eof_fail("EOF while parsing a value");
    const char c = t_[pos_];
    switch (c) {
      case '{':
      case '[': {
        const auto idx = new_node(c == '{' ? Type::Object : Type::Array);
        stack_.push_back(idx);
        ++pos_;
        just_opened_ = true;
        return true;
      }
      case '"': {
        const auto idx = new_node(Type::String);
        std::string s;
        if (!string(s)) return false;
        tree_.nodes[idx].str = std::move(s);
        finish_scalar(idx);
        return true;
      }
      case 't':
      case 'f':
      case 'n': {
        const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        const auto idx = new_node(c == 'n' ? Type::Null : Type::Bool);
        // Matches letter by letter so that the fault points at the first wrong byte. What follows
        // the word is not looked at here: in `truex` the x fails in the next step.
        for (char w : word) {
          if (pos_ >= t_.size()) return eof_fail("EOF while parsing a value");
          if (t_[pos_] != w) return fail("expected ident", pos_ + 1);
          ++pos_;
        }
        tree_.nodes[idx].boolean = c == 't';
        finish_scalar(idx);
        return true;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return fail("expected value", pos_ + 1);
    }
  }

  // Just inside the opening bracket of the innermost container.
  bool first_member() {
    just_opened_ = false;
    const bool is_object = tree_.nodes[stack_.back()].type == Type::Object;
    skip_ws();
    if (pos_ >= t_.size()) return eof_fail(is_object ? "EOF while parsing an object" : "EOF while parsing a list");
    if (t_[pos_] == (is_object ? '}' : ']')) {
      close_container();
      return true;
    }
    if (!is_object) return value();
    if (t_[pos_] != '"') return fail("key must be a string", pos_ + 1);
    return member();
  }

  // At the opening quote of a key.
  bool member() {
    std::string key;
    if (!string(key)) return false;
    // The value index 0 is a placeholder, which new_node overwrites when value() creates the node.
    tree_.nodes[stack_.back()].members.push_back(Member{std::move(key), pos_, 0});
    skip_ws();
    if (pos_ >= t_.size()) return eof_fail("EOF while parsing an object");
    if (t_[pos_] != ':') return fail("expected `:`", pos_ + 1);
    ++pos_;
    return value();
  }

  // After a complete value inside the innermost open container.
  bool after_value() {
    // `top` may be used only before value() or member(), which can grow the node vector and leave
    // the reference dangling.
    const Node& top = tree_.nodes[stack_.back()];
    skip_ws();
    if (top.type == Type::Array) {
      if (pos_ >= t_.size()) return eof_fail("EOF while parsing a list");
      if (t_[pos_] == ']') {
        close_container();
        return true;
      }
      if (t_[pos_] != ',') return fail("expected `,` or `]`", pos_ + 1);
      ++pos_;
      skip_ws();
      if (pos_ >= t_.size()) return eof_fail("EOF while parsing a value");
      // Tested apart so that a bracket after a comma is reported as a trailing comma and not as a
      // missing value.
      if (t_[pos_] == ']') return fail("trailing comma", pos_ + 1);
      return value();
    }
    if (pos_ >= t_.size()) return eof_fail("EOF while parsing an object");
    if (t_[pos_] == '}') {
      close_container();
      return true;
    }
    if (t_[pos_] != ',') return fail("expected `,` or `}`", pos_ + 1);
    ++pos_;
    skip_ws();
    if (pos_ >= t_.size()) return eof_fail("EOF while parsing a value");
    if (t_[pos_] == '}') return fail("trailing comma", pos_ + 1);
    if (t_[pos_] != '"') return fail("key must be a string", pos_ + 1);
    return member();
  }

  // Reads four hex digits into `cp`. It steps past a byte before judging it, so the fault's point
  // needs no + 1.
  bool hex4(std::uint32_t& cp) {
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= t_.size()) return eof_fail("EOF while parsing a string");
      const int h = hex_value(t_[pos_]);
      ++pos_;
      if (h < 0) return fail("invalid escape", pos_);
      cp = cp * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }

  // At the opening quote; leaves the place just past the closing quote.
  bool string(std::string& out) {
    ++pos_;
    while (true) {
      if (pos_ >= t_.size()) return eof_fail("EOF while parsing a string");
      const char c = t_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      // The cast matters where char is signed: a byte from 0x80 up would be negative and pass for
      // a control character. Such bytes are copied as they stand.
      if (static_cast<unsigned char>(c) < 0x20) {
        return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_ + 1);
      }
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= t_.size()) return eof_fail("EOF while parsing a string");
      const char e = t_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A value in DC00..DFFF can only be the second half of a pair, so it may not come first.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape", pos_);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= t_.size() && pos_ < t_.size() + 1) {
              if (pos_ >= t_.size()) return eof_fail("EOF while parsing a string");
            }
            if (pos_ + 1 >= t_.size() || t_[pos_] != '\\' || t_[pos_ + 1] != 'u') {
              if (pos_ >= t_.size()) return eof_fail("EOF while parsing a string");
              return fail("unexpected end of hex escape", pos_ + 1);
            }
            pos_ += 2;
            std::uint32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape", pos_);
            // Joins the pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape", pos_);
      }
    }
  }

  bool number() {
    const std::size_t start = pos_;
    // Created before the scan so that `begin` is the first byte, sign included; the type is
    // settled once the literal is known.
    const auto idx = new_node(Type::Float);
    bool negative = false;
    if (t_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    auto digit = [&](std::size_t p) { return p < t_.size() && t_[p] >= '0' && t_[p] <= '9'; };
    if (pos_ >= t_.size()) return eof_fail("EOF while parsing a value");
    if (!digit(pos_)) return fail("invalid number", pos_ + 1);
    if (t_[pos_] == '0') {
      ++pos_;
      // A leading 0 must stand alone: 0, 0.5 and 0e1 pass, 01 does not.
      if (digit(pos_)) return fail("invalid number", pos_ + 1);
    } else {
      while (digit(pos_)) ++pos_;
    }
    bool integral = true;
    if (pos_ < t_.size() && t_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (pos_ >= t_.size()) return eof_fail("EOF while parsing a value");
      if (!digit(pos_)) return fail("invalid number", pos_ + 1);
      while (digit(pos_)) ++pos_;
    }
    if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < t_.size() && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
      if (pos_ >= t_.size()) return eof_fail("EOF while parsing a value");
      if (!digit(pos_)) return fail("invalid number", pos_ + 1);
      while (digit(pos_)) ++pos_;
    }
    const std::string_view lit = t_.substr(start, pos_ - start);
    Node& n = tree_.nodes[idx];
    // An integer keeps its kind when it fits 64 bits. One too large, such as 18446744073709551616,
    // falls through to double, and so does -0, because an integer cannot hold the sign of zero.
    if (integral) {
      if (!negative) {
        std::uint64_t u = 0;
        auto r = std::from_chars(lit.data(), lit.data() + lit.size(), u);
        if (r.ec == std::errc()) {
          n.type = Type::Unsigned;
          n.u = u;
          finish_scalar(idx);
          return true;
        }
      } else if (lit != "-0") {
        std::int64_t i = 0;
        auto r = std::from_chars(lit.data(), lit.data() + lit.size(), i);
        if (r.ec == std::errc()) {
          n.type = Type::Signed;
          n.i = i;
          finish_scalar(idx);
          return true;
        }
      }
    }
    double f = 0.0;
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), f);
    // from_chars reports overflow and underflow alike and leaves f untouched, so the magnitude
    // decides: 1e400 is a fault, 1e-400 becomes a zero with the literal's sign.
    if (r.ec == std::errc::result_out_of_range) {
      if (decimal_magnitude(lit) > 0) return fail("number out of range", pos_);
      f = negative ? -0.0 : 0.0;
    }
    n.type = Type::Float;
    n.f = f;
    finish_scalar(idx);
    return true;
  }

  // Rough decimal exponent of a literal whose conversion left the double range: positive
  // for overflow, not positive for underflow.
  static long decimal_magnitude(std::string_view lit) {
    long lead = 0;  // position of the first non-zero digit relative to the decimal point
    bool seen_point = false, seen_digit = false;
    long int_digits = 0, zeros_after_point = 0;
    std::size_t k = 0;
    if (k < lit.size() && lit[k] == '-') ++k;
    for (; k < lit.size() && lit[k] != 'e' && lit[k] != 'E'; ++k) {
      const char c = lit[k];
      if (c == '.') {
        seen_point = true;
        continue;
      }
      if (!seen_digit && c == '0') {
        if (seen_point) ++zeros_after_point;
        continue;
      }
      if (!seen_digit) seen_digit = true;
      if (!seen_point) ++int_digits;
    }
    long exp = 0;
    if (k < lit.size()) {
      ++k;
      bool neg = false;
      if (k < lit.size() && (lit[k] == '+' || lit[k] == '-')) neg = lit[k++] == '-';
      for (; k < lit.size(); ++k) {
        // The guard keeps the exponent below 10^9 however many digits it has, so it cannot
        // overflow a long.
        if (exp < 100000000) exp = exp * 10 + (lit[k] - '0');
      }
      if (neg) exp = -exp;
    }
    // Digits before the point count upward, zeros after it downward: 1e400 gives 1 + 400 = 401,
    // and 0.001e-400 gives -2 - 400 = -402. The caller uses only the sign.
    lead = int_digits > 0 ? int_digits : -zeros_after_point;
    return lead + exp;
  }

  std::string_view t_;
  Tree& tree_;
  SyntaxError& err_;
  std::size_t pos_ = 0;
  std::vector<std::uint32_t> stack_;
  bool just_opened_ = false;
};

}  // namespace

bool parse(std::string_view text, Tree& out, SyntaxError& err) { return Parser(text, out, err).run(); }

void line_column(std::string_view text, std::size_t point, std::uint64_t& line, std::uint64_t& column) {
  if (point > text.size()) point = text.size();
  line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < point; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  column = point - line_start;
}

}  // namespace kr::translate::hs3::json_tree
