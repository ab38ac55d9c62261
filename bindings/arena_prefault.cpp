#include "arena_prefault.hpp"

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kr::py {

namespace {

#if defined(__linux__) && defined(MADV_POPULATE_WRITE)

// The arena size of the interpreter's object allocator on 64-bit systems. Requests of any
// other size are served by the wrapped allocator directly.
constexpr std::size_t kArenaSize = std::size_t{1} << 20;

// The allocator wrapped while a guard is active (set under the interpreter lock).
PyObjectArenaAllocator g_inner{};

// Faults in the whole pages inside [p, p + size); a refusal (an older kernel) leaves them as
// they were.
void populate(void* p, std::size_t size) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + size) / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

// Faults in every page of [p, p + size) by writing back one of its bytes: each fault locks only
// the mapping it lands in, whereas the populate call holds the process's address-space lock
// for the whole range and stalls the other threads' allocations meanwhile. No byte changes.
void touch_pages(void* p, std::size_t size) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(p);
  for (std::size_t offset = 0; offset < size; offset += page) bytes[offset] = bytes[offset];
}

// Arenas mapped ahead by a helper thread, taken by the allocator hook as they are needed.
class Stock {
 public:
  explicit Stock(std::size_t n_arenas) : thread_([this, n_arenas] { fill(n_arenas); }) {}
  ~Stock() {
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
    for (void* p : ready_) g_inner.free(g_inner.ctx, p, kArenaSize);
  }
  Stock(const Stock&) = delete;
  Stock& operator=(const Stock&) = delete;

  void* take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ready_.empty()) return nullptr;
    void* p = ready_.back();
    ready_.pop_back();
    return p;
  }

 private:
  void fill(std::size_t n_arenas) {
    for (std::size_t i = 0; i < n_arenas && !stop_.load(std::memory_order_relaxed); ++i) {
      void* p = g_inner.alloc(g_inner.ctx, kArenaSize);
      if (p == nullptr) return;
      touch_pages(p, kArenaSize);
      const std::lock_guard<std::mutex> lock(mutex_);
      ready_.push_back(p);
    }
  }

  std::mutex mutex_;
  std::vector<void*> ready_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Stock* g_stock = nullptr;

void* alloc(void*, std::size_t size) {
  if (g_stock != nullptr && size == kArenaSize) {
    if (void* p = g_stock->take()) return p;
  }
  void* p = g_inner.alloc(g_inner.ctx, size);
  if (p != nullptr) populate(p, size);
  return p;
}

void release(void*, void* p, std::size_t size) { g_inner.free(g_inner.ctx, p, size); }

// True when `fn` lies in the interpreter's own binary (where its object allocator is): its
// arena allocator is then the plain mapping one.
bool interpreters_own(void* fn) {
  Dl_info own{};
  Dl_info given{};
  if (::dladdr(reinterpret_cast<void*>(&PyObject_Malloc), &own) == 0) return false;
  if (::dladdr(fn, &given) == 0) return false;
  return own.dli_fbase != nullptr && own.dli_fbase == given.dli_fbase;
}

#endif

}  // namespace

ArenaPrefault::ArenaPrefault(std::size_t expected_bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  PyObjectArenaAllocator current;
  PyObject_GetArenaAllocator(&current);
  if (current.alloc == &alloc) return;  // already inside one
  g_inner = current;
  const std::size_t n_arenas = expected_bytes / kArenaSize;
  // A helper is worth its start only for a few arenas or more.
  if (n_arenas >= 4 && interpreters_own(reinterpret_cast<void*>(current.alloc))) {
    try {
      g_stock = new Stock(n_arenas);
    } catch (const std::exception&) {
      g_stock = nullptr;  // no thread or memory to spare: every arena is faulted in when it is made
    }
  }
  PyObjectArenaAllocator wrapped{nullptr, &alloc, &release};
  PyObject_SetArenaAllocator(&wrapped);
  active_ = true;
#else
  (void)expected_bytes;
#endif
}

ArenaPrefault::~ArenaPrefault() {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  if (!active_) return;
  delete g_stock;
  g_stock = nullptr;
  PyObject_SetArenaAllocator(&g_inner);
#endif
}

}  // namespace kr::py
