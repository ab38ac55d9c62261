#include "interrupt.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <nanobind/nanobind.h>

#include "platform/cancel.hpp"

namespace nb = nanobind;

namespace kr::py::detail {

namespace {
std::atomic<int> g_live_helpers{0};
}  // namespace

int live_helper_threads() noexcept { return g_live_helpers.load(); }

void run_released(void (*call)(void* ctx), void* ctx) {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::exception_ptr escaped;
  bool interrupted = false;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  {
    nb::gil_scoped_release release;
    auto body = [&] {
      try {
        call(ctx);
      } catch (...) {
        escaped = std::current_exception();
      }
      {
        const std::lock_guard<std::mutex> lock(mutex);
        done = true;
      }
      finished.notify_one();
    };
    std::thread worker;
    try {
      worker = std::thread([&] {
        g_live_helpers.fetch_add(1);
        body();
        g_live_helpers.fetch_sub(1);
      });
    } catch (const std::system_error&) {
      // No thread to spare: the work runs here, uninterruptible, rather than not at all.
      body();
    }
    if (worker.joinable()) {
      std::unique_lock<std::mutex> lock(mutex);
      while (!finished.wait_for(lock, std::chrono::milliseconds(kInterruptPollMs), [&] { return done; })) {
        if (interrupted) continue;
        lock.unlock();
        {
          nb::gil_scoped_acquire acquire;
          if (PyErr_CheckSignals() != 0) {
            interrupted = true;
            PyErr_Fetch(&type, &value, &traceback);
            kr::platform::cancel::request();
          }
        }
        lock.lock();
      }
      lock.unlock();
      worker.join();
    }
  }
  if (interrupted) {
    kr::platform::cancel::clear();
    PyErr_Restore(type, value, traceback);
    throw nb::python_error();
  }
  if (escaped) std::rethrow_exception(escaped);
}

}  // namespace kr::py::detail

namespace kr::py {

void check_signals_every(std::uint64_t i, std::uint64_t every) {
  if (i != 0 && (i & (every - 1)) == 0 && PyErr_CheckSignals() != 0) throw nb::python_error();
}

}  // namespace kr::py
