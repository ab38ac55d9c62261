#pragma once
// Faults in the object allocator's new arenas whole while a large result is built. Millions
// of small objects fill a fresh arena (1 MiB) page by page, one page fault each; one
// madvise(MADV_POPULATE_WRITE) per arena maps all its pages in a single system call. The
// arenas are still allocated and freed by the allocator that was in place (the guard only
// wraps it), and populating changes no byte, so an arena freed after the guard is gone goes
// back the way it came. Where the system lacks the call, nothing changes. Use under the
// interpreter lock only: the allocator hook is the process's.
//
// A guard told how much object memory is coming also maps and faults in about that many
// arenas ahead, on a helper thread, while the caller fills them: mapping a fresh page costs
// about as much as making the objects on it. This is done only when the allocator in place is
// the interpreter's own (a plain mapping call, safe from any thread); arenas left over are
// handed back to it when the guard ends.

#include <cstddef>

namespace kr::py {

class ArenaPrefault {
 public:
  ArenaPrefault() : ArenaPrefault(0) {}
  explicit ArenaPrefault(std::size_t expected_bytes);
  ~ArenaPrefault();
  ArenaPrefault(const ArenaPrefault&) = delete;
  ArenaPrefault& operator=(const ArenaPrefault&) = delete;

 private:
  bool active_ = false;
};

}  // namespace kr::py
