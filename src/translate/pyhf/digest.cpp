#include "translate/pyhf/digest.hpp"

#include <openssl/sha.h>

#include "translate/pyhf/workspace_ops.hpp"

namespace kr::translate::pyhf {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string digest(const Workspace& workspace) {
  return sha256_hex(sorted(workspace).to_compact_json());
}

}  // namespace kr::translate::pyhf
