#pragma once
// Faults in the object allocator's new arenas whole while a large result is built. Millions
// of small objects fill a fresh arena (1 MiB) page by page, one page fault each; one
// madvise(MADV_POPULATE_WRITE) per arena maps all its pages in a single system call. The
// arenas are still allocated and freed by the allocator that was in place (the guard only
// wraps it), and populating changes no byte, so an arena freed after the guard is gone goes
// back the way it came. Where the system lacks the call, nothing changes. Use under the
// interpreter lock only: the allocator hook is the process's.

#include <Python.h>

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kr::py {

class ArenaPrefault {
 public:
  ArenaPrefault() {
    PyObjectArenaAllocator current;
    PyObject_GetArenaAllocator(&current);
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    if (current.alloc == &alloc) return;  // already inside one
    inner() = current;
    PyObjectArenaAllocator wrapped{nullptr, &alloc, &release};
    PyObject_SetArenaAllocator(&wrapped);
    active_ = true;
#endif
  }
  ~ArenaPrefault() {
    if (active_) PyObject_SetArenaAllocator(&inner());
  }
  ArenaPrefault(const ArenaPrefault&) = delete;
  ArenaPrefault& operator=(const ArenaPrefault&) = delete;

 private:
  // The allocator wrapped while a guard is active (set under the interpreter lock).
  static PyObjectArenaAllocator& inner() {
    static PyObjectArenaAllocator a{};
    return a;
  }

  static void* alloc(void*, std::size_t size) {
    const PyObjectArenaAllocator& a = inner();
    void* p = a.alloc(a.ctx, size);
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    if (p != nullptr) {
      // Whole pages inside the arena only; a refusal (an older kernel) leaves it as it was.
      static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
      const auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
      const auto end = (reinterpret_cast<std::uintptr_t>(p) + size) / page * page;
      if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    }
#endif
    return p;
  }

  static void release(void*, void* p, std::size_t size) {
    const PyObjectArenaAllocator& a = inner();
    a.free(a.ctx, p, size);
  }

  bool active_ = false;
};

}  // namespace kr::py
