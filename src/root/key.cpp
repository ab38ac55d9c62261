#include "root/key.hpp"
#include "root/try.hpp"

#include <algorithm>

namespace kr::root {

RootResult<Key> Key::read(RBuffer& r) {
  Key k;
  KR_TRY_ASSIGN(nbytes, r.read_u32());
  KR_TRY_ASSIGN(version, r.read_u16());
  KR_TRY_ASSIGN(obj_len, r.read_u32());
  KR_TRY_ASSIGN(datime, r.read_u32());
  KR_TRY_ASSIGN(key_len, r.read_u16());
  KR_TRY_ASSIGN(cycle, r.read_u16());
  k.nbytes = nbytes;
  k.version = version;
  k.obj_len = obj_len;
  k.datime = datime;
  k.key_len = key_len;
  k.cycle = cycle;
  if (version > 1000) {
    KR_TRY_ASSIGN(seek_key, r.read_u64());
    KR_TRY_ASSIGN(seek_pdir, r.read_u64());
    k.seek_key = seek_key;
    k.seek_pdir = seek_pdir;
  } else {
    KR_TRY_ASSIGN(seek_key, r.read_u32());
    KR_TRY_ASSIGN(seek_pdir, r.read_u32());
    k.seek_key = seek_key;
    k.seek_pdir = seek_pdir;
  }
  KR_TRY_ASSIGN(class_name, r.read_string());
  KR_TRY_ASSIGN(name, r.read_string());
  KR_TRY_ASSIGN(title, r.read_string());
  k.class_name = std::move(class_name);
  k.name = std::move(name);
  k.title = std::move(title);
  return k;
}

RootResult<std::vector<Key>> Directory::read_key_list(std::span<const std::uint8_t> image, std::uint64_t position) {
  RBuffer r(image, std::min<std::uint64_t>(position, image.size()));
  KR_TRY(Key::read(r));
  KR_TRY_ASSIGN(count, r.read_u32());
  std::vector<Key> keys;
  // A key header takes at least 26 bytes; never reserve beyond what the image can hold.
  keys.reserve(std::min<std::uint64_t>(count, r.remaining() / 26));
  for (std::uint32_t i = 0; i < count; ++i) {
    auto k = Key::read(r);
    KR_TRY(k);
    keys.push_back(std::move(*k));
  }
  return keys;
}

RootResult<std::vector<Key>> Directory::read_from_payload(std::span<const std::uint8_t> payload,
                                                          std::span<const std::uint8_t> image) {
  RBuffer r(payload);
  KR_TRY_ASSIGN(version, r.read_u16());
  KR_TRY(r.skip(4));          // fDatimeC
  KR_TRY(r.skip(4));          // fDatimeM
  KR_TRY(r.read_u32());       // fNbytesKeys
  KR_TRY(r.read_u32());       // fNbytesName
  std::uint64_t seek_keys;
  if (version > 1000) {
    if (auto s = r.skip(16); !s) {
      // Name the seek field that did not fit.
      RBuffer f(payload, 18);
      KR_TRY(f.read_u64());
      KR_TRY(f.read_u64());
    }
    KR_TRY_ASSIGN(sk, r.read_u64());
    seek_keys = sk;
  } else {
    if (auto s = r.skip(8); !s) {
      RBuffer f(payload, 18);
      KR_TRY(f.read_u32());
      KR_TRY(f.read_u32());
    }
    KR_TRY_ASSIGN(sk, r.read_u32());
    seek_keys = sk;
  }
  return read_key_list(image, seek_keys);
}

const Key* resolve_key(const std::vector<Key>& keys, std::string_view name) {
  const Key* best = nullptr;
  for (const Key& k : keys) {
    if (k.name != name) continue;
    if (best == nullptr || k.cycle >= best->cycle) best = &k;
  }
  return best;
}

}  // namespace kr::root
