#include "interrupt.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <nanobind/nanobind.h>

#include "deferred_release.hpp"
#include "platform/cancel.hpp"

namespace nb = nanobind;

namespace kr::py::detail {

namespace {
std::atomic<int> g_live_helpers{0};

#ifdef KR_PY_TEST_HOOKS
// The armed function and phase, and the phase of the armed call now running. Written under
// the interpreter lock; the work-phase mark is read on the helper thread.
std::atomic<const void*> g_armed_fn{nullptr};
std::atomic<int> g_armed_phase{0};
std::atomic<const void*> g_running_fn{nullptr};
std::atomic<int> g_running_phase{0};
std::atomic<double> g_raised_at{-1.0};
std::mutex g_cpu_mutex;
std::vector<std::pair<std::string, std::string>> g_cpu_at_raise;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stat texts of the process and of each of its threads (Linux), for the CPU time each
// thread ran after the signal.
void snapshot_cpu() noexcept {
  try {
    std::vector<std::pair<std::string, std::string>> texts;
    std::error_code ec;
    if (std::filesystem::is_directory("/proc/self/task", ec)) {
      texts.emplace_back("total", read_text("/proc/self/stat"));
      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::string text = read_text(entry.path().string() + "/stat");
        if (!text.empty()) texts.emplace_back(entry.path().filename().string(), std::move(text));
      }
    }
    const std::lock_guard<std::mutex> lock(g_cpu_mutex);
    g_cpu_at_raise = std::move(texts);
  } catch (...) {
  }
}
std::atomic<double> g_sigint_after{-1.0};

void raise_sigint() noexcept {
  snapshot_cpu();
  g_raised_at.store(std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
  std::raise(SIGINT);
}

#endif

// A helper thread for the work of one call. Throws std::system_error (or std::bad_alloc) when
// none can be made.
std::thread new_helper(std::function<void()> body) {
  return kr::platform::background::start_thread(std::move(body));
}

// One helper thread made at the first long call and kept, for the work of a call whose own
// helper cannot be made (the system refuses new threads under memory pressure): the work runs
// there while the calling thread still waits in slices and runs the signal handlers, so Ctrl-C
// still stops it. It serves one call at a time. Its state is never freed (the thread waits on
// it until the process ends), and a forked child, which has none of its parent's threads, makes
// its own.
class ReserveHelper {
 public:
  // The reserve of this process, made now if it is not there yet; nullptr when no thread could
  // be made.
  static ReserveHelper* get() noexcept {
    static std::mutex made_mutex;
    static ReserveHelper* made = nullptr;
    const std::lock_guard<std::mutex> lock(made_mutex);
    if (made != nullptr && made->pid_ == ::getpid()) return made;
    try {
      auto* reserve = new ReserveHelper();
      try {
        std::thread(&ReserveHelper::serve, reserve).detach();
      } catch (const std::system_error&) {
        delete reserve;
        return nullptr;
      }
      made = reserve;  // a parent's reserve, copied by fork, is left as it is
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    return made;
  }
  // Runs body on the reserve; false (nothing run) while it serves another call.
  bool start(std::function<void()> body) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (busy_) return false;
    busy_ = true;
    job_ = std::move(body);
    wake_.notify_one();
    return true;
  }

 private:
  ReserveHelper() : pid_(::getpid()) {}
  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return static_cast<bool>(job_); });
      std::function<void()> job = std::move(job_);
      job_ = nullptr;
      lock.unlock();
      job();  // signals the call's end itself
      job = nullptr;
      lock.lock();
      busy_ = false;
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void()> job_;
  bool busy_ = false;
  const pid_t pid_;
};
}  // namespace

// The look for a signal of a call whose work runs on its calling thread: at most every
// kInterruptPollMs it takes the interpreter lock and runs the signal handlers; a signal's error
// is kept for the call's end and the cancel requested.
struct InlineSignals {
  bool* interrupted;
  PyObject** type;
  PyObject** value;
  PyObject** traceback;
  std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now();

  static bool look(void* ctx) noexcept {
    auto* self = static_cast<InlineSignals*>(ctx);
    if (*self->interrupted) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < self->next) return false;
    self->next = now + std::chrono::milliseconds(kInterruptPollMs);
    const PyGILState_STATE held = PyGILState_Ensure();
    // An error on its way up (a callback's) is not this look's to take.
    if (PyErr_Occurred() == nullptr && PyErr_CheckSignals() != 0) {
      *self->interrupted = true;
      PyErr_Fetch(self->type, self->value, self->traceback);
      kr::platform::cancel::request();
    }
    PyGILState_Release(held);
    return *self->interrupted;
  }
};

#ifdef KR_PY_TEST_HOOKS
void refuse_helper_threads(int count) noexcept { kr::platform::background::refuse_threads(count); }

// Raises the armed signal when the running armed call reaches the start of `phase`.
void phase_started(CallPhase phase) noexcept {
  if (g_running_phase.load(std::memory_order_relaxed) != static_cast<int>(phase)) return;
  int expected = static_cast<int>(phase);
  if (g_running_phase.compare_exchange_strong(expected, 0)) raise_sigint();
}
#endif

int live_helper_threads() noexcept { return g_live_helpers.load(); }

void raise_cancelled() {
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  throw nb::python_error();
}

#ifdef KR_PY_TEST_HOOKS
void arm_sigint(const void* fn, CallPhase phase) noexcept {
  g_raised_at.store(-1.0);
  g_armed_phase.store(static_cast<int>(phase));
  g_armed_fn.store(fn);
}

double sigint_raised_at() noexcept { return g_raised_at.load(); }

std::vector<std::pair<std::string, std::string>> sigint_raised_cpu() {
  const std::lock_guard<std::mutex> lock(g_cpu_mutex);
  return g_cpu_at_raise;
}

void arm_sigint_after(double seconds) noexcept {
  g_raised_at.store(-1.0);
  g_sigint_after.store(seconds);
}

void call_entered(const void* fn) noexcept {
  if (fn == nullptr || g_armed_fn.load(std::memory_order_relaxed) != fn) return;
  g_armed_fn.store(nullptr);
  g_running_fn.store(fn);
  g_running_phase.store(g_armed_phase.load());
  phase_started(CallPhase::set_up);
}

void call_left(const void* fn) noexcept {
  if (fn != nullptr && g_running_fn.load(std::memory_order_relaxed) == fn) {
    g_running_fn.store(nullptr);
    g_running_phase.store(0);
  }
}
#endif

void run_released(void (*call)(void* ctx), void* ctx) {
  // A signal that came during the set-up under the lock ends the call before its work starts
  // (otherwise the work would run until the first slice's look).
  if (PyErr_CheckSignals() != 0) throw nb::python_error();
  // What an interrupted call left to be released over the interpreter's loop goes first: a
  // call made again at once built its result beside the old one (the C++ side's releases
  // are settled where a call sizes its work by the memory available).
  if (!DeferredRelease::drain()) throw nb::python_error();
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
#ifdef KR_PY_TEST_HOOKS
        phase_started(CallPhase::work);
#endif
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
    // The reserve is made while threads can still be made.
    ReserveHelper* const reserve = ReserveHelper::get();
    std::thread worker;
    bool on_reserve = false;
    std::atomic<bool> reserve_left{false};  // the reserve is done with this call's state
    try {
      worker = new_helper([&] {
        g_live_helpers.fetch_add(1);
        body();
        g_live_helpers.fetch_sub(1);
      });
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    if (!worker.joinable()) {
      // No thread to spare: the kept one runs the work; while another call has it, the work
      // runs here rather than not at all.
      try {
        on_reserve = reserve != nullptr && reserve->start([&] {
          g_live_helpers.fetch_add(1);
          body();
          g_live_helpers.fetch_sub(1);
          reserve_left.store(true, std::memory_order_release);
        });
      } catch (const std::bad_alloc&) {
        on_reserve = false;
      }
      if (!on_reserve) {
        // The work runs here: its own looks for the cancel take the lock now and then and run
        // the signal handlers, as the slices below would.
        InlineSignals signals{&interrupted, &type, &value, &traceback};
        const kr::platform::cancel::detail::InlineLook look{&InlineSignals::look, &signals};
        const kr::platform::cancel::detail::InlineLook* const outer = kr::platform::cancel::detail::t_inline_look;
        kr::platform::cancel::detail::t_inline_look = &look;
        body();
        kr::platform::cancel::detail::t_inline_look = outer;
      }
    }
    if (worker.joinable() || on_reserve) {
      std::unique_lock<std::mutex> lock(mutex);
      auto slice = [&] { return std::chrono::milliseconds(kInterruptPollMs); };
#ifdef KR_PY_TEST_HOOKS
      const double after = g_sigint_after.exchange(-1.0);
      const auto due = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                              std::chrono::duration<double>(after));
      bool armed = after >= 0.0;
      auto wait_slice = [&] {
        if (!armed) return slice();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        return std::max(std::chrono::milliseconds(0), std::min(left, slice()));
      };
#else
      auto wait_slice = slice;
#endif
      while (!finished.wait_for(lock, wait_slice(), [&] { return done; })) {
#ifdef KR_PY_TEST_HOOKS
        if (armed && std::chrono::steady_clock::now() >= due) {
          armed = false;
          raise_sigint();
        }
#endif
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
      if (on_reserve) {
        while (!reserve_left.load(std::memory_order_acquire)) std::this_thread::yield();
      } else {
        worker.join();
      }
    }
  }
  if (interrupted) {
    kr::platform::cancel::clear();
    PyErr_Restore(type, value, traceback);
    throw nb::python_error();
  }
  if (escaped) std::rethrow_exception(escaped);
#ifdef KR_PY_TEST_HOOKS
  phase_started(CallPhase::result);
#endif
}

}  // namespace kr::py::detail

namespace kr::py {

void check_signals_every(std::uint64_t i, std::uint64_t every) {
  if (i != 0 && (i & (every - 1)) == 0 && PyErr_CheckSignals() != 0) throw nb::python_error();
}

}  // namespace kr::py
