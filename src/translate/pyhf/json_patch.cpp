#include "translate/pyhf/json_patch.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kr::translate::pyhf {

namespace {

using Json = nlohmann::json;

constexpr const char* kPathInvalid = "path is invalid";
constexpr const char* kFromInvalid = "\"from\" path is invalid";
constexpr const char* kValueMismatch = "value did not match";
constexpr const char* kMoveInside = "cannot move the value inside itself";

// Deepest nesting a patched document may reach. Copies of a subtree into itself can double
// the depth with every operation; the value code (copies, comparison, writing) recurses
// once per level, so a document past this depth is refused instead of being built.
constexpr std::size_t kMaxDocumentDepth = 2048;

struct Shape {
  std::size_t depth = 0;  // nesting depth: a scalar is 0, [] and [1] are 1
  std::size_t size = 0;   // values, plus the bytes of every text and member name
};

// Depth and size of a value, without recursion.
Shape shape_of(const Json& value) {
  Shape out;
  std::vector<std::pair<const Json*, std::size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    ++out.size;
    if (node->is_string()) out.size += node->get_ref<const std::string&>().size();
    if (!node->is_structured()) continue;
    out.depth = std::max(out.depth, depth + 1);
    if (node->is_object()) {
      for (auto it = node->begin(); it != node->end(); ++it) {
        out.size += it.key().size();
        stack.emplace_back(&*it, depth + 1);
      }
    } else {
      for (const Json& child : *node) stack.emplace_back(&child, depth + 1);
    }
  }
  return out;
}

bool fits_depth(const JsonPointer& path, const Json& value) {
  return path.tokens.size() + shape_of(value).depth <= kMaxDocumentDepth;
}

// What the copies of one patch may still add. Values added or replaced come from the
// patch itself, so only "copy" grows a document beyond its input and its patch: each
// copy may bring as much as the whole input (document and patch values), never more in
// total. Copies of
// copies, which double the document with every operation, run out of it.
struct CopyBudget {
  std::size_t left = 0;
};

// An array index token: "0" or a digit string without a leading zero, below `limit`.
std::optional<std::size_t> array_index(const std::string& token, std::size_t limit) {
  if (token.empty() || token.size() > 19) return std::nullopt;
  if (token.size() > 1 && token[0] == '0') return std::nullopt;
  std::size_t index = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  if (index >= limit) return std::nullopt;
  return index;
}

// The value that tokens [0, count) lead to, or null when there is none.
Json* resolve(Json& document, const std::vector<std::string>& tokens, std::size_t count) {
  Json* node = &document;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& token = tokens[i];
    if (node->is_object()) {
      auto it = node->find(token);
      if (it == node->end()) return nullptr;
      node = &*it;
    } else if (node->is_array()) {
      auto index = array_index(token, node->size());
      if (!index) return nullptr;
      node = &(*node)[*index];
    } else {
      return nullptr;
    }
  }
  return node;
}

Json* resolve(Json& document, const JsonPointer& pointer) {
  return resolve(document, pointer.tokens, pointer.tokens.size());
}

// RFC 6902 "add": false when the location cannot take the value.
bool add_value(Json& document, const JsonPointer& path, Json value) {
  if (path.tokens.empty()) {
    document = std::move(value);
    return true;
  }
  Json* parent = resolve(document, path.tokens, path.tokens.size() - 1);
  if (parent == nullptr) return false;
  const std::string& last = path.tokens.back();
  if (parent->is_object()) {
    (*parent)[last] = std::move(value);
    return true;
  }
  if (parent->is_array()) {
    if (last == "-") {
      parent->push_back(std::move(value));
      return true;
    }
    auto index = array_index(last, parent->size() + 1);
    if (!index) return false;
    parent->insert(parent->begin() + static_cast<std::ptrdiff_t>(*index), std::move(value));
    return true;
  }
  return false;
}

// RFC 6902 "remove": the removed value, or nothing when there is no such value.
std::optional<Json> remove_value(Json& document, const JsonPointer& path) {
  if (path.tokens.empty()) return std::nullopt;  // the root has no parent to leave
  Json* parent = resolve(document, path.tokens, path.tokens.size() - 1);
  if (parent == nullptr) return std::nullopt;
  const std::string& last = path.tokens.back();
  if (parent->is_object()) {
    auto it = parent->find(last);
    if (it == parent->end()) return std::nullopt;
    Json removed = std::move(*it);
    parent->erase(it);
    return removed;
  }
  if (parent->is_array()) {
    auto index = array_index(last, parent->size());
    if (!index) return std::nullopt;
    Json removed = std::move((*parent)[*index]);
    parent->erase(parent->begin() + static_cast<std::ptrdiff_t>(*index));
    return removed;
  }
  return std::nullopt;
}

// True when `inner` lies strictly below `outer`.
bool strictly_inside(const JsonPointer& inner, const JsonPointer& outer) {
  if (inner.tokens.size() <= outer.tokens.size()) return false;
  for (std::size_t i = 0; i < outer.tokens.size(); ++i) {
    if (inner.tokens[i] != outer.tokens[i]) return false;
  }
  return true;
}

// The reason an operation failed, or nothing on success.
const char* apply_one(Json& document, const PatchOperation& op, CopyBudget& budget) {
  switch (op.op) {
    case PatchOpKind::Add:
      if (!fits_depth(op.path, op.value.get())) return kPathInvalid;
      return add_value(document, op.path, op.value.get()) ? nullptr : kPathInvalid;
    case PatchOpKind::Remove:
      return remove_value(document, op.path) ? nullptr : kPathInvalid;
    case PatchOpKind::Replace: {
      Json* target = resolve(document, op.path);
      if (target == nullptr || !fits_depth(op.path, op.value.get())) return kPathInvalid;
      *target = op.value.get();
      return nullptr;
    }
    case PatchOpKind::Move: {
      if (strictly_inside(op.path, op.from)) return kMoveInside;
      if (op.path.tokens == op.from.tokens) {
        return resolve(document, op.from) != nullptr ? nullptr : kFromInvalid;
      }
      Json* source = resolve(document, op.from);
      if (source == nullptr) return kFromInvalid;
      if (!fits_depth(op.path, *source)) return kPathInvalid;
      std::optional<Json> moved = remove_value(document, op.from);
      if (!moved) return kFromInvalid;
      return add_value(document, op.path, std::move(*moved)) ? nullptr : kPathInvalid;
    }
    case PatchOpKind::Copy: {
      Json* source = resolve(document, op.from);
      if (source == nullptr) return kFromInvalid;
      const Shape shape = shape_of(*source);
      if (op.path.tokens.size() + shape.depth > kMaxDocumentDepth || shape.size > budget.left) return kPathInvalid;
      budget.left -= shape.size;
      Json copy = *source;
      return add_value(document, op.path, std::move(copy)) ? nullptr : kPathInvalid;
    }
    case PatchOpKind::Test: {
      Json* target = resolve(document, op.path);
      if (target == nullptr) return kPathInvalid;
      return json_values_equal(*target, op.value.get()) ? nullptr : kValueMismatch;
    }
  }
  return kPathInvalid;
}

}  // namespace

std::expected<JsonPointer, std::string> parse_json_pointer(std::string_view text) {
  JsonPointer pointer;
  pointer.text = std::string(text);
  if (text.empty()) return pointer;
  if (text[0] != '/') {
    return std::unexpected(std::string(
        "json pointer failed to parse; does not start with a slash ('/') and is not empty"));
  }
  std::size_t token_start = 0;  // offset of the '/' that opens the current token
  std::string token;
  for (std::size_t i = 1; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/') {
      pointer.tokens.push_back(std::move(token));
      token.clear();
      token_start = i;
      continue;
    }
    if (text[i] == '~') {
      const char next = i + 1 < text.size() ? text[i + 1] : '\0';
      if (next != '0' && next != '1') {
        return std::unexpected(
            "json pointer failed to parse; the first token in the partial-pointer starting at offset " +
            std::to_string(token_start) + " is malformed");
      }
      token.push_back(next == '0' ? '~' : '/');
      ++i;
      continue;
    }
    token.push_back(text[i]);
  }
  return pointer;
}

bool json_values_equal(const Json& a, const Json& b) {
  using value_t = Json::value_t;
  const auto integer_class = [](const Json& v) -> int {
    // 1: non-negative integer, 2: negative integer, 0: not an integer.
    if (v.type() == value_t::number_unsigned) return 1;
    if (v.type() == value_t::number_integer) return v.get<std::int64_t>() < 0 ? 2 : 1;
    return 0;
  };
  const int ia = integer_class(a);
  const int ib = integer_class(b);
  if (ia != 0 || ib != 0) {
    if (ia != ib) return false;
    if (ia == 2) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case value_t::number_float:
      return a.get<double>() == b.get<double>();
    case value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_values_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_values_equal(*it, *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

std::optional<std::string> apply_json_patch(Json& document, const std::vector<PatchOperation>& operations) {
  std::size_t input = shape_of(document).size;
  for (const auto& op : operations) {
    if (op.op == PatchOpKind::Add || op.op == PatchOpKind::Replace) input += shape_of(op.value.get()).size;
  }
  CopyBudget budget;
  for (const auto& op : operations) {
    if (op.op == PatchOpKind::Copy) budget.left += input;
  }
  for (std::size_t i = 0; i < operations.size(); ++i) {
    if (const char* reason = apply_one(document, operations[i], budget)) {
      return "operation '/" + std::to_string(i) + "' failed at path '" + operations[i].path.text +
             "': " + reason;
    }
  }
  return std::nullopt;
}

}  // namespace kr::translate::pyhf
