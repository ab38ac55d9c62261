#include "deferred_release.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <new>
#include <vector>

namespace kr::py {

namespace {

class Queue {
 public:
  // Takes over the reference.
  static void push(PyObject* object) {
    if (object == nullptr) return;
    try {
      queue().push_back(object);
    } catch (const std::bad_alloc&) {
      Py_DECREF(object);
      return;
    }
    schedule();
  }

  // Releases every queued object now, on this thread, looking for a signal every kCheckEvery
  // objects; false when one came (what is left stays queued).
  static bool drain() {
    std::vector<PyObject*>& q = queue();
    for (std::size_t done = 1; !q.empty(); ++done) {
      release_last();
      if (done % kCheckEvery == 0 && PyErr_CheckSignals() != 0) return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t kCheckEvery = 1024;
  static constexpr Py_ssize_t kSpreadItems = 16384;
  static constexpr std::chrono::microseconds kSliceTime{2000};
  static constexpr std::chrono::microseconds kSlicePause{8000};

  static std::vector<PyObject*>& queue() {
    static std::vector<PyObject*> objects;
    return objects;
  }
  static bool& scheduled() {
    static bool flag = false;
    return flag;
  }
  static void schedule() {
    if (!scheduled() && !queue().empty()) scheduled() = Py_AddPendingCall(&slice, nullptr) == 0;
  }
  // Moves the items of a container only the queue holds into the queue. A list gives at most
  // kSpreadItems of its last items at a time and stays queued below them while it has more (a
  // list of 3 x 10^7 floats given at once took 0.4 s in one slice). Returns whether the
  // container may go now.
  static bool spread(PyObject* object) {
    if (Py_REFCNT(object) != 1) return true;
    std::vector<PyObject*>& q = queue();
    if (PyList_CheckExact(object)) {
      const Py_ssize_t n = PyList_GET_SIZE(object);
      const Py_ssize_t take = std::min(n, kSpreadItems);
      q.reserve(q.size() + static_cast<std::size_t>(take) + 1);
      const bool whole = take == n;
      if (!whole) q.push_back(object);
      // The list's references move to the queue: it ends before them.
      for (Py_ssize_t i = n - take; i < n; ++i) {
        if (PyObject* item = PyList_GET_ITEM(object, i)) q.push_back(item);
      }
      Py_SET_SIZE(reinterpret_cast<PyVarObject*>(object), n - take);
      return whole;
    }
    if (PyDict_CheckExact(object)) {
      Py_ssize_t pos = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      while (PyDict_Next(object, &pos, &key, &value)) q.push_back(Py_NewRef(value));
    }
    return true;
  }
  // Releases the last object queued (a container it alone holds gives its items first).
  static void release_last() {
    std::vector<PyObject*>& q = queue();
    PyObject* object = q.back();
    q.pop_back();
    bool whole = true;
    try {
      whole = spread(object);
    } catch (const std::bad_alloc&) {
      // No room to spread it: it goes at once.
    }
    if (whole) Py_DECREF(object);
  }
  static std::chrono::steady_clock::time_point& next_slice() {
    static std::chrono::steady_clock::time_point at{};
    return at;
  }
  static int slice(void*) {
    scheduled() = false;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_slice()) {
      schedule();
      return 0;
    }
    const auto end = now + kSliceTime;
    std::vector<PyObject*>& q = queue();
    for (std::size_t done = 1; !q.empty(); ++done) {
      if (done % kCheckEvery == 0 && std::chrono::steady_clock::now() >= end) break;
      release_last();
    }
    next_slice() = std::chrono::steady_clock::now() + kSlicePause;
    schedule();
    return 0;
  }
};

}  // namespace

void DeferredRelease::push(PyObject* object) { Queue::push(object); }

bool DeferredRelease::drain() { return Queue::drain(); }

}  // namespace kr::py
