#pragma once
// TKey headers and TDirectory key lists.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "root/error.hpp"
#include "root/rbuffer.hpp"

namespace kr::root {

struct Key {
  std::uint32_t nbytes = 0;    // whole key record: header plus stored payload
  std::uint16_t version = 0;
  std::uint32_t obj_len = 0;   // payload length when uncompressed
  std::uint32_t datime = 0;
  std::uint16_t key_len = 0;   // header length
  std::uint16_t cycle = 0;
  std::uint64_t seek_key = 0;  // position of this key record in the file
  std::uint64_t seek_pdir = 0;
  std::string class_name;
  std::string name;
  std::string title;

  // Reads one header at the reader's position and leaves the reader after fTitle. The
  // seek pair is 8 + 8 bytes when the key's own version is above 1000, else 4 + 4: ROOT
  // chooses the width key by key, so a file over 2 GiB holds keys of both forms.
  static RootResult<Key> read(RBuffer& reader);
};

struct Directory {
  // The keys of the list at `position` of the image, in file order.
  static RootResult<std::vector<Key>> read_key_list(std::span<const std::uint8_t> image, std::uint64_t position);
  // Reads the TDirectory record at the start of `payload` and returns the key list it names.
  static RootResult<std::vector<Key>> read_from_payload(std::span<const std::uint8_t> payload,
                                                        std::span<const std::uint8_t> image);
};

// The key called `name` with the highest cycle (the later one among equal cycles), or null.
const Key* resolve_key(const std::vector<Key>& keys, std::string_view name);

}  // namespace kr::root
