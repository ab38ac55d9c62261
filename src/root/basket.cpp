/*
 * Turns a basket's position in the file image into its object bytes: the key there is read and
 * bounds-checked, then the bytes after its header are viewed in place or decompressed.
 */
#include "root/basket.hpp"

#include <memory>

#include "root/decompress.hpp"
#include "root/key.hpp"
#include "root/rbuffer.hpp"
#include "root/try.hpp"

namespace kr::root {

RootResult<StoredBasket> locate_basket(std::span<const std::uint8_t> image, std::uint64_t p) {
  const std::uint64_t L = image.size();
  if (p >= L) return root_fail(RootError::buffer_underflow(p, 1, 0));
  RBuffer r(image, p);
  auto key = Key::read(r);
  KR_TRY(key);
  // Compared with L - p, which cannot wrap since p < L, because p + nbytes could overflow.
  if (key->nbytes > L - p) return root_fail(RootError::buffer_underflow(p, key->nbytes, L - p));
  if (key->nbytes < key->key_len) {
    return root_fail(RootError::deserialization("basket at " + std::to_string(p) + " has fNbytes " +
                                                std::to_string(key->nbytes) + " smaller than its header length " +
                                                std::to_string(key->key_len)));
  }
  // With nbytes 100 and key_len 60, this views the 40 bytes from p + 60; an obj_len of 90 then
  // marks them compressed.
  return StoredBasket{image.subspan(p + key->key_len, key->nbytes - key->key_len), key->obj_len};
}

RootResult<BasketBytes> read_basket_data_cached(std::span<const std::uint8_t> image, std::uint64_t p,
                                                BasketCache* cache) {
  if (cache != nullptr) {
    // A hit skips reading the key.
    if (SharedBytes hit = cache->get(p)) return BasketBytes{hit, *hit};
  }
  auto located = locate_basket(image, p);
  KR_TRY(located);
  if (!located->compressed()) return BasketBytes{nullptr, located->stored};
  auto bytes = decompress(located->stored, located->obj_len);
  KR_TRY(bytes);
  // The vector is moved from here, so the view below must come from shared.
  SharedBytes shared = cache != nullptr ? cache->insert(p, std::move(*bytes))
                                        : std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
  return BasketBytes{shared, *shared};
}

}  // namespace kr::root
