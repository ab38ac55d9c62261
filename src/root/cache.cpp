/*
 * Keeps recency as a doubly linked list whose links are keys into the map, so no scan is needed. A
 * hit moves to the tail; an insert evicts from the head until the payload fits. The Inner helpers
 * take no lock, so their callers hold mutex_.
 */
#include "root/cache.hpp"

namespace kr::root {

// The entry stays in the map with its size still counted; the caller must then push it back or
// erase it.
void BasketCache::Inner::detach(std::uint64_t key) {
  auto it = map.find(key);
  if (it == map.end()) return;
  CacheEntry& e = it->second;
  if (e.prev) {
    map[*e.prev].next = e.next;
  } else {
    head = e.next;
  }
  if (e.next) {
    map[*e.next].prev = e.prev;
  } else {
    tail = e.prev;
  }
  e.prev.reset();
  e.next.reset();
}

void BasketCache::Inner::push_back(std::uint64_t key) {
  // Relinking the tail would make it its own neighbour.
  if (tail == key) return;
  auto it = map.find(key);
  if (it == map.end()) return;
  if (tail) {
    map[*tail].next = key;
    it->second.prev = tail;
    it->second.next.reset();
  } else {
    it->second.prev.reset();
    it->second.next.reset();
    head = key;
  }
  tail = key;
}

void BasketCache::Inner::remove(std::uint64_t key) {
  auto it = map.find(key);
  if (it == map.end()) return;
  detach(key);
  const std::uint64_t size = it->second.size;
  current_bytes = current_bytes >= size ? current_bytes - size : 0;
  map.erase(it);
}

SharedBytes BasketCache::get(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  auto it = inner_.map.find(key);
  if (it == inner_.map.end()) return nullptr;
  if (inner_.tail != key) {
    inner_.detach(key);
    inner_.push_back(key);
  }
  return it->second.data;
}

SharedBytes BasketCache::insert(std::uint64_t key, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  const std::uint64_t n = bytes.size();
  if (n > inner_.max_bytes) return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  // Drops an old payload under this key first: emplace would not replace it. With a budget of 100
  // and entries of 40 then 50, inserting 30 evicts the 40 and leaves 80.
  inner_.remove(key);
  while (inner_.current_bytes + n > inner_.max_bytes && inner_.head) inner_.remove(*inner_.head);
  auto data = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  inner_.map.emplace(key, CacheEntry{std::nullopt, std::nullopt, data, n});
  inner_.push_back(key);
  inner_.current_bytes += n;
  return data;
}

std::uint64_t BasketCache::current_bytes() const {
  std::lock_guard lock(mutex_);
  return inner_.current_bytes;
}

std::size_t BasketCache::len() const {
  std::lock_guard lock(mutex_);
  return inner_.map.size();
}

std::vector<std::uint64_t> BasketCache::keys_lru_order() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> out;
  for (auto k = inner_.head; k; k = inner_.map.at(*k).next) out.push_back(*k);
  return out;
}

}  // namespace kr::root
