#pragma once
// Borrow tracking for Python objects of classes with mutating methods. Readers take a
// shared borrow, mutators an exclusive one; a conflicting request raises RuntimeError
// "Already mutably borrowed" (shared request meeting an exclusive borrow) or "Already
// borrowed" (exclusive request meeting any borrow). The counter is atomic because a
// long call keeps its shared borrow while the interpreter lock is released.

#include <atomic>
#include <cstdint>

#include "errors.hpp"

namespace kr::py {

class BorrowFlag {
 public:
  // Shared borrows held (> 0), none (0) or one exclusive borrow (-1).
  std::atomic<std::int64_t> state{0};
};

class SharedBorrow {
 public:
  explicit SharedBorrow(const BorrowFlag& flag) : flag_(const_cast<BorrowFlag&>(flag)) {
    std::int64_t cur = flag_.state.load(std::memory_order_acquire);
    do {
      if (cur < 0) raise_python(PyExc_RuntimeError, "Already mutably borrowed");
    } while (!flag_.state.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel));
  }
  ~SharedBorrow() { flag_.state.fetch_sub(1, std::memory_order_acq_rel); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
    std::int64_t expected = 0;
    if (!flag_.state.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) {
      raise_python(PyExc_RuntimeError, "Already borrowed");
    }
  }
  ~ExclusiveBorrow() { flag_.state.store(0, std::memory_order_release); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

}  // namespace kr::py
