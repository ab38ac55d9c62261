#pragma once
// Pauses the cyclic garbage collector while a large result is built. Every container made
// counts towards the next collection, so 10^5 rows would have the collector walk the young
// rows again and again; the rows hold only numbers, text and their own lists and dicts, so
// no cycle can form.
//
// The collector's state belongs to the whole interpreter, so the pause holds it only while
// this thread holds the interpreter lock: a stretch that gives the lock up runs inside a
// GcPause::Lent, which puts back the state the pause found first and pauses again once the
// lock is back. Should another thread have disabled the collector meanwhile, the state is
// theirs: the pause ends there and leaves it as they set it. On every exit the collector is
// left in the state the pause found (or the one another thread set).

#include <Python.h>

namespace kr::py {

class GcPause {
 public:
  GcPause() : paused_(PyGC_Disable() != 0) {}
  ~GcPause() {
    if (paused_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

  // Construct with the interpreter lock held, before giving it up; destroy once it is back.
  class Lent {
   public:
    explicit Lent(GcPause* pause) : pause_(pause != nullptr && pause->paused_ ? pause : nullptr) {
      if (pause_ != nullptr) PyGC_Enable();
    }
    ~Lent() {
      // Disabled meanwhile: another thread's choice, kept.
      if (pause_ != nullptr) pause_->paused_ = PyGC_Disable() != 0;
    }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;

   private:
    GcPause* pause_;
  };

 private:
  bool paused_;  // the collector was enabled when found, and this pause disabled it
};

}  // namespace kr::py
