#pragma once
// Faults in the pages of every small-object arena the interpreter maps while a large result is
// built, in one call per arena. A result of 10^6 lists and floats fills about a hundred 1 MiB
// arenas; left to itself the kernel takes one page fault for each of their 4 KiB pages as the
// allocator first writes to it, and those faults cost a third of the time the objects take.
// The arenas are those the interpreter would map anyway (its own allocator maps and unmaps
// them), so no memory is kept beyond the part of the last arena not yet used.
//
// The interpreter's arena allocator is wrapped while a guard lives and put back when the last
// one ends (guards may nest, also across threads that give the lock up while building);
// construct and destroy them with the interpreter lock held. Where the kernel cannot populate
// a range (an old kernel, memory not from mmap) the advice fails and nothing else changes.
// Builds without the global interpreter lock allocate through another allocator and get no
// wrapper.

#include <Python.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kr::py {

class ArenaPrefault {
 public:
#if defined(__linux__) && !defined(Py_GIL_DISABLED)
  ArenaPrefault() {
    State& s = state();
    if (s.depth++ > 0) return;
    PyObject_GetArenaAllocator(&s.wrapped);
    PyObjectArenaAllocator mine{nullptr, &ArenaPrefault::alloc, &ArenaPrefault::free};
    PyObject_SetArenaAllocator(&mine);
  }
  ~ArenaPrefault() {
    State& s = state();
    if (--s.depth == 0) PyObject_SetArenaAllocator(&s.wrapped);
  }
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

  // Guarded by the interpreter lock.
  struct State {
    int depth = 0;
    PyObjectArenaAllocator wrapped{};
  };
  static State& state() {
    static State s;
    return s;
  }

  static void* alloc(void*, size_t size) {
    const PyObjectArenaAllocator& w = state().wrapped;
    void* arena = w.alloc(w.ctx, size);
    if (arena != nullptr) (void)madvise(arena, size, kPopulateWrite);
    return arena;
  }
  static void free(void*, void* arena, size_t size) {
    const PyObjectArenaAllocator& w = state().wrapped;
    w.free(w.ctx, arena, size);
  }
#endif
};

}  // namespace kr::py
