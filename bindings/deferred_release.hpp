#pragma once
// Objects whose release is spread over the interpreter's own loop, a slice of them per
// pending call: an interrupted result holds up to tens of millions of floats, and releasing
// them at once would hold up the KeyboardInterrupt for a second or more. A slice works for
// at most 2 ms and the next one waits 8 ms, so the interpreter keeps most of its time
// meanwhile. A list or dict that only the queue holds gives its items to the queue before it
// goes, so each slice stays small. Called with the interpreter lock held.

#include <Python.h>

namespace kr::py {

class DeferredRelease {
 public:
  // Takes over the reference (nullptr is nothing).
  static void push(PyObject* object);
};

}  // namespace kr::py
