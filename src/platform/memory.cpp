#include "platform/memory.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>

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

std::uint64_t available_memory_bytes() noexcept {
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

}  // namespace kr::platform
