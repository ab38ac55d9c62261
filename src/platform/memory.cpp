#include "platform/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/background.hpp"

namespace kr::platform {

std::uint64_t physical_memory_bytes() noexcept {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::uint64_t>::max();
  const auto p = static_cast<std::uint64_t>(pages);
  const auto s = static_cast<std::uint64_t>(page_size);
  if (p > std::numeric_limits<std::uint64_t>::max() / s) return std::numeric_limits<std::uint64_t>::max();
  return p * s;
}

namespace {

// What an address-space limit of the process (RLIMIT_AS) leaves beyond what it has mapped
// already; the largest 64-bit value when there is no limit or the mapped size is unknown.
std::uint64_t address_space_left() noexcept {
  constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  rlimit lim{};
  if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kNone;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return kNone;
  unsigned long long pages = 0;
  const bool read = std::fscanf(f, "%llu", &pages) == 1;
  std::fclose(f);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (!read || page_size <= 0) return kNone;
  const auto mapped = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  const auto limit = static_cast<std::uint64_t>(lim.rlim_cur);
  return limit > mapped ? limit - mapped : 0;
}

std::uint64_t system_available_bytes() noexcept {
  std::FILE* f = std::fopen("/proc/meminfo", "r");
  if (f == nullptr) return physical_memory_bytes();
  char line[256];
  std::uint64_t kib = 0;
  bool found = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long v = 0;
    if (std::strncmp(line, "MemAvailable:", 13) == 0 && std::sscanf(line + 13, "%llu", &v) == 1) {
      kib = v;
      found = true;
      break;
    }
  }
  std::fclose(f);
  if (!found || kib > std::numeric_limits<std::uint64_t>::max() / 1024) return physical_memory_bytes();
  return kib * 1024;
}

}  // namespace

std::uint64_t available_memory_bytes() noexcept {
  // What a cancelled call handed over to be freed later is freed now: the caller is about to
  // size its work by what is left.
  background::settle();
  const std::uint64_t system = system_available_bytes();
  const std::uint64_t left = address_space_left();
  return system < left ? system : left;
}

void release_free_memory() noexcept {
#if defined(__GLIBC__)
  // Counting what the arenas hold free is a walk of their free lists; giving it back is a
  // system call per free stretch, worth it only where much is held.
  constexpr std::size_t kWorthReleasing = std::size_t{32} << 20;
  if (mallinfo2().fordblks >= kWorthReleasing) malloc_trim(0);
#endif
}

}  // namespace kr::platform
