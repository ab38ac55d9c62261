#pragma once
// Objects whose release is spread over the interpreter's own loop, a slice of them per
// pending call: an interrupted result holds up to tens of millions of floats, and releasing
// them at once would hold up the KeyboardInterrupt for a second or more. A slice works for
// at most 2 ms and the next one waits 8 ms, so the interpreter keeps most of its time
// meanwhile. A list or dict that only the queue holds gives its items to the queue before it
// goes, so each slice stays small. Called with the interpreter lock held.

#include <exception>
#include <initializer_list>
#include <vector>

#include <nanobind/nanobind.h>

namespace kr::py {

class DeferredRelease {
 public:
  // Takes over the reference (nullptr is nothing).
  static void push(PyObject* object);
  // Releases what is queued now, with a look for a signal between slices: false when one
  // came (the error is set, and what is left stays queued). A call about to build a result
  // takes the queue over, so that an interrupted result is not held beside a new one.
  static bool drain();
};

// Guards the objects of a result being built: when the scope ends on an exception (Ctrl-C
// while the result was built), each object still held goes to DeferredRelease instead of
// being released on the way to the exception.
class DeferOnUnwind {
 public:
  DeferOnUnwind(std::initializer_list<nanobind::object*> objects)
      : objects_(objects), unwinding_at_(std::uncaught_exceptions()) {}
  DeferOnUnwind(const DeferOnUnwind&) = delete;
  DeferOnUnwind& operator=(const DeferOnUnwind&) = delete;
  ~DeferOnUnwind() {
    if (std::uncaught_exceptions() <= unwinding_at_) return;
    for (nanobind::object* o : objects_)
      if (o->is_valid()) DeferredRelease::push(o->release().ptr());
  }

 private:
  std::vector<nanobind::object*> objects_;
  int unwinding_at_;
};

}  // namespace kr::py
