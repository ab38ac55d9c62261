/*
 * Turns workspaces and JSON documents into a fixed text and hashes bytes to lower-case
 * hexadecimal. There are two separate texts: digest() hashes the compact form of the sorted
 * workspace, while python_canonical_json() writes a document with Python's spacing and number
 * forms, for a caller to pass to named_digest_hex(). The two differ in whitespace at least, so
 * their digests are not interchangeable. Both hash functions finish in hex_of(), and no state is
 * kept between calls.
 */
#include "translate/pyhf/digest.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "platform/number_text.hpp"
#include "translate/json/writer.hpp"
#include "translate/pyhf/workspace_ops.hpp"

namespace kr::translate::pyhf {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string hex_of(const unsigned char* bytes, std::size_t size) {
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    // High four bits first: the byte 0xaf becomes "af".
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

template <class Int>
void append_integer(std::string& out, Int value) {
  // The longest 64-bit values take 20 characters, so the conversion cannot run out of room and its
  // error code is not looked at.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_scalar(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: append_integer(out, v.get<std::int64_t>()); break;
    // Kept apart from the signed case so that values above the int64 maximum are written
    // unchanged.
    case nlohmann::json::value_t::number_unsigned: append_integer(out, v.get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_float: kr::platform::append_python_json_number(out, v.get<double>()); break;
    case nlohmann::json::value_t::string: json::append_escaped(out, v.get_ref<const std::string&>()); break;
    default: out += "null"; break;  // binary and discarded values are never read from text
  }
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex_of(digest, sizeof digest);
}

std::string digest(const Workspace& workspace) {
  return sha256_hex(sorted(workspace).to_compact_json());
}

}  // namespace kr::translate::pyhf

namespace kr::translate::pyhf {

std::string python_canonical_json(const json::Value& value) {
  // Written with a stack of open containers rather than by recursion: documents may nest
  // as deep as the reader lets them.
  struct Open {
    // Points into the caller's document, which has to stay unchanged while the text is written.
    const nlohmann::json* node;
    nlohmann::json::const_iterator next;
    bool first = true;
  };
  std::string out;
  std::vector<Open> stack;
  // Writes a scalar whole, but for a container only the opening bracket; the loop below writes its
  // items and closes it. Keys need no sorting here, since nlohmann::json iterates objects in key
  // order.
  const auto enter = [&](const nlohmann::json& v) {
    if (v.is_object()) {
      out += '{';
      stack.push_back(Open{&v, v.cbegin()});
    } else if (v.is_array()) {
      out += '[';
      stack.push_back(Open{&v, v.cbegin()});
    } else {
      append_scalar(out, v);
    }
  };
  enter(value.get());
  while (!stack.empty()) {
    Open& top = stack.back();
    // An empty container arrives here at once, giving "{}" or "[]".
    if (top.next == top.node->cend()) {
      out += top.node->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!top.first) out += ", ";
    top.first = false;
    // Advanced before entering the item, so that the container resumes after it once a nested one
    // is closed. With members b = [1,2] and a = null the text is {"a": null, "b": [1, 2]}.
    const auto item = top.next++;
    if (top.node->is_object()) {
      json::append_escaped(out, item.key());
      out += ": ";
    }
    enter(*item);  // may grow the stack: `top` is not used after this
  }
  return out;
}

std::optional<std::string> named_digest_hex(std::string_view algorithm, std::string_view bytes) {
  // Names match exactly, so "SHA256" gives nothing.
  const EVP_MD* md = algorithm == "sha256" ? EVP_sha256() : algorithm == "md5" ? EVP_md5() : nullptr;
  if (md == nullptr) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // `size` receives the real length, 32 bytes for sha256 and 16 for md5. A failed hash returns the
  // same empty result as an unknown name.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, md, nullptr) != 1) return std::nullopt;
  return hex_of(digest, size);
}

}  // namespace kr::translate::pyhf
