#pragma once
// Faults in the pages of every small-object arena the interpreter maps while a large result is
// built, in one call per arena. A result of 10^6 lists and floats fills about a hundred 1 MiB
// arenas; left to itself the kernel takes one page fault for each of their 4 KiB pages as the
// allocator first writes to it, and those faults cost a third of the time the objects take.
// The arenas are those the interpreter would map anyway (its own allocator maps and unmaps
// them), so no memory is kept beyond the part of the last arena not yet used.
//
// The interpreter's arena allocator is wrapped while the guard lives and put back on every
// exit; construct it with the interpreter lock held, around code that holds it throughout.
// Where the kernel cannot populate a range (an old kernel, memory not from mmap) the advice
// fails and nothing else changes. Builds without the global interpreter lock allocate through
// another allocator and get no wrapper.

#include <Python.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kr::py {

class ArenaPrefault {
 public:
#if defined(__linux__) && !defined(Py_GIL_DISABLED)
  ArenaPrefault() {
    PyObject_GetArenaAllocator(&wrapped_);
    PyObjectArenaAllocator mine{this, &ArenaPrefault::alloc, &ArenaPrefault::free};
    PyObject_SetArenaAllocator(&mine);
  }
  ~ArenaPrefault() { PyObject_SetArenaAllocator(&wrapped_); }
#else
  ArenaPrefault() = default;
#endif
  ArenaPrefault(const ArenaPrefault&) = delete;
  ArenaPrefault& operator=(const ArenaPrefault&) = delete;

 private:
#if defined(__linux__) && !defined(Py_GIL_DISABLED)
#ifdef MADV_POPULATE_WRITE
  static constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
  static constexpr int kPopulateWrite = 23;  // Linux 5.14's number; older kernels refuse it with EINVAL
#endif

  static void* alloc(void* ctx, size_t size) {
    const auto* self = static_cast<const ArenaPrefault*>(ctx);
    void* arena = self->wrapped_.alloc(self->wrapped_.ctx, size);
    if (arena != nullptr) (void)madvise(arena, size, kPopulateWrite);
    return arena;
  }
  static void free(void* ctx, void* arena, size_t size) {
    const auto* self = static_cast<const ArenaPrefault*>(ctx);
    self->wrapped_.free(self->wrapped_.ctx, arena, size);
  }

  PyObjectArenaAllocator wrapped_{};
#endif
};

}  // namespace kr::py
