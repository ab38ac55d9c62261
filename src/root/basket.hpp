#pragma once
// Baskets: the key records holding a branch's serialised entries, read (and decompressed)
// through the file's basket cache.

#include <cstdint>
#include <span>
#include <vector>

#include "root/cache.hpp"
#include "root/error.hpp"

namespace kr::root {

// The object bytes of the basket whose key lies at `position`.
RootResult<std::vector<std::uint8_t>> read_basket_data(std::span<const std::uint8_t> image, std::uint64_t position);
// The same through `cache` (when given): a hit returns the cached buffer, a miss reads and
// caches it under the basket position.
RootResult<SharedBytes> read_basket_data_cached(std::span<const std::uint8_t> image, std::uint64_t position,
                                                BasketCache* cache);

}  // namespace kr::root
