#pragma once
// Pauses the cyclic garbage collector while a large result is built. Every container made
// counts towards the next collection, so 10^5 rows would have the collector walk the young
// rows again and again; the rows hold only numbers, text and their own lists and dicts, so
// no cycle can form. The previous state is restored on every exit.

#include <Python.h>

namespace kr::py {

class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable()) {}
  ~GcPause() {
    if (was_enabled_ != 0) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  int was_enabled_;
};

}  // namespace kr::py
