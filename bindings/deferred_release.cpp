#include "deferred_release.hpp"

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

 private:
  static constexpr std::size_t kCheckEvery = 1024;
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
  // Moves the items of a container only the queue holds into the queue.
  static void spread(PyObject* object) {
    if (Py_REFCNT(object) != 1) return;
    std::vector<PyObject*>& q = queue();
    if (PyList_CheckExact(object)) {
      const Py_ssize_t n = PyList_GET_SIZE(object);
      q.reserve(q.size() + static_cast<std::size_t>(n));
      for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyObject* item = PyList_GET_ITEM(object, i)) q.push_back(Py_NewRef(item));
      }
    } else if (PyDict_CheckExact(object)) {
      Py_ssize_t pos = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      while (PyDict_Next(object, &pos, &key, &value)) q.push_back(Py_NewRef(value));
    }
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
      PyObject* object = q.back();
      q.pop_back();
      try {
        spread(object);
      } catch (const std::bad_alloc&) {
        // No room to spread it: it goes at once.
      }
      Py_DECREF(object);
    }
    next_slice() = std::chrono::steady_clock::now() + kSlicePause;
    schedule();
    return 0;
  }
};

}  // namespace

void DeferredRelease::push(PyObject* object) { Queue::push(object); }

}  // namespace kr::py
