#include "support/allocation_hooks.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace kr::test::allocation {

thread_local bool counting = false;
thread_local std::size_t count = 0;

namespace {
std::atomic<std::thread::id> g_starved[kStarvedSlots]{};

bool starved() noexcept {
  const auto self = std::this_thread::get_id();
  for (const auto& s : g_starved) {
    if (s.load() == self) return true;
  }
  return false;
}
}  // namespace

void starve(int slot, std::thread::id thread) noexcept { g_starved[slot].store(thread); }

void feed_all() noexcept {
  for (auto& s : g_starved) s.store(std::thread::id{});
}

}  // namespace kr::test::allocation

void* operator new(std::size_t n) {
  namespace a = kr::test::allocation;
  if (a::starved()) throw std::bad_alloc();
  if (a::counting) ++a::count;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
