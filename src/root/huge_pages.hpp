#pragma once
// Asking the kernel for huge pages for a large buffer before its memory is first
// touched: filling hundreds of megabytes of fresh memory page by page (a fault, and the
// address-space lock, per 4 KiB) costs more than decoding into it.

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kr::root {

// Advises huge pages for the whole 2 MiB pages inside [p, p + bytes); nothing where the
// advice does not exist.
inline void advise_huge_pages([[maybe_unused]] const void* p, [[maybe_unused]] std::uint64_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  if (bytes < kHuge) return;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (start + bytes) & ~(kHuge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace kr::root
