#pragma once
// The test binary's own operator new: it counts the allocations of a thread on demand,
// and makes every allocation of chosen threads fail, as when the memory is exhausted.

#include <cstddef>
#include <thread>

namespace kr::test::allocation {

// While `counting` is set on a thread, its allocations add to `count` (both per thread).
extern thread_local bool counting;
extern thread_local std::size_t count;

// Up to kStarvedSlots threads whose every allocation throws std::bad_alloc; a slot holding
// the default id starves nothing.
inline constexpr int kStarvedSlots = 2;
void starve(int slot, std::thread::id thread) noexcept;
void feed_all() noexcept;

}  // namespace kr::test::allocation
