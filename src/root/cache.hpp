#pragma once
// Least-recently-used cache of decompressed basket payloads, keyed by the basket's file
// position, under a fixed byte budget. One per open file; every operation takes the
// cache's lock for its whole duration. Handed-out buffers stay valid after eviction.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kr::root {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::uint64_t kBasketCacheBudget = 268435456;

class BasketCache {
 public:
  explicit BasketCache(std::uint64_t max_bytes = kBasketCacheBudget) { inner_.max_bytes = max_bytes; }
  BasketCache(const BasketCache&) = delete;
  BasketCache& operator=(const BasketCache&) = delete;

  // The cached payload (which becomes the most recently used), or nothing on a miss.
  SharedBytes get(std::uint64_t key);
  // Caches `bytes` when they fit the budget (evicting least recently used entries) and
  // returns a shared buffer holding them either way.
  SharedBytes insert(std::uint64_t key, std::vector<std::uint8_t> bytes);

  // Bookkeeping views for tests.
  std::uint64_t current_bytes() const;
  std::uint64_t max_bytes() const { return inner_.max_bytes; }
  std::size_t len() const;
  // Keys from least to most recently used.
  std::vector<std::uint64_t> keys_lru_order() const;

 private:
  struct CacheEntry {
    std::optional<std::uint64_t> prev;  // less recently used neighbour
    std::optional<std::uint64_t> next;  // more recently used neighbour
    SharedBytes data;
    std::uint64_t size = 0;
  };
  struct Inner {
    std::optional<std::uint64_t> head;  // least recently used
    std::optional<std::uint64_t> tail;  // most recently used
    std::unordered_map<std::uint64_t, CacheEntry> map;
    std::uint64_t current_bytes = 0;
    std::uint64_t max_bytes = 0;
    void detach(std::uint64_t key);
    void push_back(std::uint64_t key);
    void remove(std::uint64_t key);
  };

  mutable std::mutex mutex_;
  Inner inner_;
};

}  // namespace kr::root
