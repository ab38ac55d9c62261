#pragma once
// Baskets: the key records holding a branch's serialised entries. A basket stored
// uncompressed is used in place, as a view of the file image; a compressed one is
// decompressed once and shared through the file's basket cache.

#include <cstdint>
#include <span>
#include <vector>

#include "root/cache.hpp"
#include "root/error.hpp"

namespace kr::root {

// The object bytes of one basket. `owned` holds the decompressed buffer (shared with the
// cache); it is null when `bytes` is a view of the file image, valid while the image is.
struct BasketBytes {
  SharedBytes owned;
  std::span<const std::uint8_t> bytes;
};

// The stored object of the basket whose key lies at `position` (a view of the image) and
// its length once decompressed; it is stored as it is when the two lengths agree.
struct StoredBasket {
  std::span<const std::uint8_t> stored;
  std::uint64_t obj_len = 0;
  bool compressed() const { return stored.size() != obj_len; }
};
RootResult<StoredBasket> locate_basket(std::span<const std::uint8_t> image, std::uint64_t position);

// The object bytes of the basket whose key lies at `position`: a view of the image when
// stored uncompressed, else the decompressed bytes through `cache` (when given): a hit
// returns the cached buffer, a miss decompresses and caches it under the basket position.
RootResult<BasketBytes> read_basket_data_cached(std::span<const std::uint8_t> image, std::uint64_t position,
                                                BasketCache* cache);

}  // namespace kr::root
