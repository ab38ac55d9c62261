// State-space models and volatility fits from Python: the class KalmanModel and
// kalman_filter, kalman_smooth, kalman_em, kalman_forecast, kalman_simulate, garch11_fit,
// gjr_garch11_fit, egarch11_fit, sv_logchi2_fit.
//
// The model object is read in place (it has no method that changes it) and every other input
// is copied first. kalman_em and the volatility fits run without the interpreter lock and stop
// on Ctrl-C; the filter and smoother on long series run on a helper thread while the calling
// thread turns the steps done into lists, polling for Ctrl-C (and giving the lock up while it
// waits for the pass).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <nanobind/nanobind.h>

#include "convert.hpp"
#include "deferred_release.hpp"
#include "convert_linalg.hpp"
#include "errors.hpp"
#include "gc_pause.hpp"
#include "interrupt.hpp"
#include "platform/background.hpp"
#include "platform/cancel.hpp"
#include "registry.hpp"
#include "timeseries/em.hpp"
#include "timeseries/forecast.hpp"
#include "timeseries/kalman.hpp"
#include "timeseries/simulate.hpp"
#include "timeseries/volatility.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

namespace ts = kr::timeseries;
using Eigen::MatrixXd;
using Eigen::VectorXd;

struct PyKalmanModel {
  ts::KalmanModel model;
};

const ts::KalmanModel& arg_kalman_model(nb::handle obj) {
  if (!nb::isinstance<PyKalmanModel>(obj)) raise_arg_type_error("model", "expected KalmanModel, got " + py_type_name(obj));
  return nb::cast<const PyKalmanModel&>(obj).model;
}

// The observation rows as extracted: a two-dimensional float64 buffer (a NumPy array) is
// copied in one pass, a list of equally long lists of finite floats and None is read into the
// same row-major grid (None as NaN, as the row road would give them); anything else is read
// as a sequence of rows of floats or None.
struct RawSeries {
  enum class Road { buffer, lists, rows };
  Road road = Road::rows;
  std::vector<std::vector<std::optional<double>>> rows;
  std::vector<double> grid;  // row-major, on the buffer and list roads
  std::size_t grid_rows = 0;
  std::size_t grid_cols = 0;
};

// The grid of a list of equally long non-empty lists of finite floats and None; false (and
// nothing kept) at the first item or row of any other kind or length, which the row road then
// reads and judges.
bool read_float_lists(nb::handle ys, RawSeries& raw) {
  if (!PyList_CheckExact(ys.ptr())) return false;
  const Py_ssize_t n = PyList_GET_SIZE(ys.ptr());
  Py_ssize_t k = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* row = PyList_GET_ITEM(ys.ptr(), i);
    if (!PyList_CheckExact(row) || PyList_GET_SIZE(row) == 0) return false;
    if (i == 0) {
      k = PyList_GET_SIZE(row);
      raw.grid.reserve(static_cast<std::size_t>(n) * static_cast<std::size_t>(k));
    }
    if (PyList_GET_SIZE(row) != k) return false;
    for (Py_ssize_t j = 0; j < k; ++j) {
      PyObject* item = PyList_GET_ITEM(row, j);
      double v = std::numeric_limits<double>::quiet_NaN();
      if (item != Py_None) {
        if (!PyFloat_CheckExact(item)) return false;
        v = PyFloat_AS_DOUBLE(item);
        if (!std::isfinite(v)) return false;
      }
      raw.grid.push_back(v);
    }
  }
  raw.grid_rows = static_cast<std::size_t>(n);
  raw.grid_cols = static_cast<std::size_t>(k);
  return true;
}

bool native_f64(const char* format) {
  if (format == nullptr) return false;
  const std::string_view f(format);
  return f == "d" || f == "@d" || f == "=d" || (std::endian::native == std::endian::little && f == "<d");
}

RawSeries arg_raw_series(nb::handle ys) {
  RawSeries raw;
  Py_buffer view;
  if (PyObject_GetBuffer(ys.ptr(), &view, PyBUF_FULL_RO) == 0) {
    const bool taken = view.ndim == 2 && view.itemsize == 8 && native_f64(view.format);
    if (taken) {
      raw.road = RawSeries::Road::buffer;
      raw.grid_rows = static_cast<std::size_t>(view.shape[0]);
      raw.grid_cols = static_cast<std::size_t>(view.shape[1]);
      raw.grid.resize(raw.grid_rows * raw.grid_cols);
      const auto* base = static_cast<const char*>(view.buf);
      const bool dense = PyBuffer_IsContiguous(&view, 'C') != 0;
      if (dense && !raw.grid.empty()) {
        std::memcpy(raw.grid.data(), base, raw.grid.size() * sizeof(double));
      } else {
        for (std::size_t r = 0; r < raw.grid_rows; ++r)
          for (std::size_t c = 0; c < raw.grid_cols; ++c)
            std::memcpy(&raw.grid[r * raw.grid_cols + c],
                        base + static_cast<Py_ssize_t>(r) * view.strides[0] +
                            static_cast<Py_ssize_t>(c) * view.strides[1],
                        sizeof(double));
      }
    }
    PyBuffer_Release(&view);
    if (taken) return raw;
  } else {
    PyErr_Clear();
  }
  if (read_float_lists(ys, raw)) {
    raw.road = RawSeries::Road::lists;
    return raw;
  }
  raw.grid.clear();
  raw.rows = arg_opt_f64_rows(ys, "ys");
  return raw;
}

// The buffer road's rows judged in order, with the texts of dvector_from_opt_vec.
void check_buffer_rows(const RawSeries& raw) {
  for (std::size_t i = 0; i < raw.grid_rows; ++i) {
    if (raw.grid_cols == 0) raise_value_error(element_name("y", i) + " must be non-empty");
    for (std::size_t j = 0; j < raw.grid_cols; ++j)
      if (!std::isfinite(raw.grid[i * raw.grid_cols + j]))
        raise_value_error(element_name("y", i) + " must contain only finite values or None");
  }
}

// Each row converted to an observation vector named y[i], in order, with the texts of
// dvector_from_opt_vec; a row takes its name only when it fails.
std::vector<VectorXd> series_from_raw(RawSeries&& raw) {
  std::vector<VectorXd> out;
  if (raw.road != RawSeries::Road::rows) {
    if (raw.road == RawSeries::Road::buffer) check_buffer_rows(raw);
    out.reserve(raw.grid_rows);
    const auto k = static_cast<Eigen::Index>(raw.grid_cols);
    for (std::size_t i = 0; i < raw.grid_rows; ++i) out.emplace_back(Eigen::Map<const VectorXd>(&raw.grid[i * raw.grid_cols], k));
    return out;
  }
  const auto& rows = raw.rows;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const bool clean = !row.empty() && std::all_of(row.begin(), row.end(), [](const std::optional<double>& v) {
      return !v || std::isfinite(*v);
    });
    if (!clean) {
      out.push_back(dvector_from_opt_vec(element_name("y", i), row));  // raises the row's error
      continue;
    }
    VectorXd y(static_cast<Eigen::Index>(row.size()));
    for (std::size_t j = 0; j < row.size(); ++j)
      y(static_cast<Eigen::Index>(j)) = row[j] ? *row[j] : std::numeric_limits<double>::quiet_NaN();
    out.push_back(std::move(y));
  }
  return out;
}

// The observations as one row-major grid; rows of unequal lengths (which the filter refuses)
// are kept as vectors for its checks to judge.
struct Series {
  std::vector<double> values;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::optional<std::vector<VectorXd>> ragged;

  ts::ObservationGrid grid() const { return {values, rows, cols}; }
};

Series series_grid(RawSeries&& raw) {
  Series out;
  if (raw.road == RawSeries::Road::rows) {
    auto vectors = series_from_raw(std::move(raw));
    const bool even = std::all_of(vectors.begin(), vectors.end(), [&](const VectorXd& y) { return y.size() == vectors[0].size(); });
    if (!even) {
      out.rows = vectors.size();
      out.ragged = std::move(vectors);
      return out;
    }
    out.rows = vectors.size();
    out.cols = vectors.empty() ? 0 : static_cast<std::size_t>(vectors[0].size());
    out.values.reserve(out.rows * out.cols);
    for (const VectorXd& y : vectors) out.values.insert(out.values.end(), y.data(), y.data() + y.size());
    return out;
  }
  if (raw.road == RawSeries::Road::buffer) check_buffer_rows(raw);
  out.rows = raw.grid_rows;
  out.cols = raw.grid_cols;
  out.values = std::move(raw.grid);
  return out;
}

Series arg_series(nb::handle ys) { return series_grid(arg_raw_series(ys)); }

// Refuses a series whose rows differ in length (one of them is not n_obs long), with the
// filter's error.
void refuse_ragged(const ts::KalmanModel& model, const Series& ys, std::string_view phrase) {
  if (!ys.ragged) return;
  if (auto c = ts::check_observations(model, *ys.ragged); !c) raise_core_error(phrase, c.error());
  raise_value_error("ys rows differ in length");
}

template <class T>
T take(kr::Result<T> r, std::string_view phrase) {
  if (!r) raise_core_error(phrase, r.error());
  return std::move(*r);
}

nb::object vector_to_list(const VectorXd& v) {
  return py_float_list(std::span<const double>(v.data(), static_cast<std::size_t>(v.size())));
}
nb::object doubles_to_list(const std::vector<double>& v) { return py_float_list(v); }

// Items converted between two looks at pending signals (Ctrl-C) while a long result is built.
constexpr std::size_t kSignalCheckItems = 8192;
// Floats made between two looks for a signal while matrices or vectors of a step list are
// built (a step of 600 states makes 360,000 of them per covariance).
constexpr std::size_t kSignalCheckFloats = 65536;
// Passes of at least this much work (series_work) run without the interpreter lock (below it
// the helper thread would cost more than it frees).
constexpr std::size_t kReleaseSteps = 16384;

// The work of a pass over `steps` steps, in steps of a model of up to 4 states and observed
// components: a step costs about (size / 4)^3 of those, size the larger of the two (a series of
// 400 steps of 600 states took 12 s under the lock).
std::size_t series_work(const ts::KalmanModel& model, std::size_t steps) {
  const auto size = static_cast<std::size_t>(std::max<Eigen::Index>(model.n_state(), model.n_obs()));
  const std::size_t side = std::max<std::size_t>(size / 4, 1);
  const std::size_t per_step = side > 2000 ? kReleaseSteps : side * side * side;
  return per_step >= kReleaseSteps || steps >= kReleaseSteps / per_step ? kReleaseSteps : steps * per_step;
}

// work() with the lock released (and Ctrl-C honoured) for a pass of `work_steps` (series_work)
// from kReleaseSteps on, else on the calling thread as is.
template <class F>
auto run_for_series(std::size_t work_steps, F&& work) {
  if (work_steps >= kReleaseSteps) return run_interruptible(std::forward<F>(work));
  return work();
}

// Refuses a filter or smoother result of `steps` steps that memory could not hold, before
// the pass runs: the states' means and covariances, predicted (or smoothed) and filtered.
void check_filter_result_fits(const ts::KalmanModel& model, std::size_t steps, std::string_view phrase) {
  const auto n = static_cast<std::uint64_t>(model.n_state());
  if (auto fits = ts::check_result_fits("len(ys)", steps, 2 * (n + n * n), 4 + 2 * n); !fits)
    raise_core_error(phrase, fits.error());
}

// A list of the items made by `make`, sized once (10^5 appends would regrow it again and again).
template <class T, class Make>
nb::object list_of(const std::vector<T>& items, Make make) {
  nb::object out = nb::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!out.is_valid()) throw nb::python_error();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i % kSignalCheckItems == kSignalCheckItems - 1 && PyErr_CheckSignals() != 0) throw nb::python_error();
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), make(items[i]).release().ptr());
  }
  return out;
}
nb::object vectors_to_list(const std::vector<VectorXd>& vs) { return list_of(vs, vector_to_list); }

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// A list of `count` items still to be set, hidden from the collector (and from
// gc.get_objects()) until complete_list: the lock may be given up while it is filled.
nb::object new_partial_list(std::size_t count) {
  nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list.is_valid()) throw nb::python_error();
  PyObject_GC_UnTrack(list.ptr());
  return list;
}
nb::object complete_list(nb::object list) {
  PyObject_GC_Track(list.ptr());
  return list;
}
// Takes the lists nested in the item at `i` of `list` down to `depth` levels from the collector
// (1: the item; 2: the item and its items). The floats at the bottom are not read: touching each
// of them cost as much as the collection this spares.
void untrack_nested_item(PyObject* list, Py_ssize_t i, int depth) {
  PyObject* item = PyList_GET_ITEM(list, i);
  if (item == nullptr || !PyList_CheckExact(item)) return;
  PyObject_GC_UnTrack(item);
  if (depth > 1) {
    for (Py_ssize_t j = 0, n = PyList_GET_SIZE(item); j < n; ++j) untrack_nested_item(item, j, depth - 1);
  }
}

// A list still being filled, and how deep its lists nest (1: lists of floats; 2: lists of row
// lists).
struct PartialList {
  nb::object* list;
  int depth;
};

// Lists left partial together by an early exit (Ctrl-C while they were filled): their millions
// of floats are freed over the interpreter's loop after the exception has gone on, not before
// it. The lists in them were made while the collector was paused and are young: left tracked,
// the first collection after the pause walked all of them and held the KeyboardInterrupt up for
// a second at 10^6 steps. Only these lists hold them (they were never handed out), so no cycle
// can form. They are taken from the collector item by item across all of them, in the order they
// were made: that walks memory in the order it was allocated (the lists of one step lie side by
// side), where a walk of one list after the other strode through all of it once per list.
void drop_partial_lists(std::span<const PartialList> lists) {
  Py_ssize_t n = 0;
  for (const PartialList& p : lists)
    if (p.list->is_valid()) n = std::max(n, PyList_GET_SIZE(p.list->ptr()));
  constexpr Py_ssize_t kAhead = 8;  // items whose lists are fetched ahead of the walk
  for (Py_ssize_t i = 0; i < n; ++i) {
    for (const PartialList& p : lists) {
      if (!p.list->is_valid()) continue;
      PyObject* list = p.list->ptr();
      const Py_ssize_t size = PyList_GET_SIZE(list);
      if (i + kAhead < size) {
        if (PyObject* ahead = PyList_GET_ITEM(list, i + kAhead)) __builtin_prefetch(ahead, 1);
      }
      if (i < size) untrack_nested_item(list, i, p.depth);
    }
  }
  for (const PartialList& p : lists)
    if (p.list->is_valid()) DeferredRelease::push(p.list->release().ptr());
}
void drop_partial_list(nb::object& list, int depth) {
  const PartialList one{&list, depth};
  drop_partial_lists(std::span<const PartialList>(&one, 1));
}

// A list of `count` matrices, each a list of row lists, filled one matrix at a time (in any
// order). Floats are immutable, so equal numbers may share one object: a matrix equal bit for
// bit to one of the last few distinct matrices (the covariances of a filter in its steady state
// repeat, and with missing entries cycle through a few values) takes that matrix's floats, and
// an entry below the diagonal equal to its mirror takes the mirror's. Only the row lists are
// new for every matrix.
class MatrixListFill {
 public:
  explicit MatrixListFill(std::size_t count) : list_(new_partial_list(count)) {}
  ~MatrixListFill() { drop_partial_list(list_, 2); }  // matrices of row lists
  PartialList partial() { return {&list_, 2}; }
  MatrixListFill(const MatrixListFill&) = delete;
  MatrixListFill& operator=(const MatrixListFill&) = delete;
  // Item i from the column-major rows x cols numbers at `a`, which stay alive and unchanged
  // while this object lives (a kept matrix is compared with later ones).
  void put(std::size_t i, const double* a, Eigen::Index rows, Eigen::Index cols) {
    const auto size = static_cast<std::size_t>(rows * cols);
    made_ += size;
    if (made_ >= kSignalCheckFloats) {
      made_ = 0;
      if (PyErr_CheckSignals() != 0) throw nb::python_error();
    }
    const Seen* seen = nullptr;
    for (const Seen& s : recent_) {
      // The same storage (a matrix kept once for a run of steps) needs no comparison.
      if (s.data != nullptr && s.rows == rows && s.cols == cols &&
          (s.data == a || std::memcmp(s.data, a, sizeof(double) * size) == 0)) {
        seen = &s;
        break;
      }
    }
    Seen* fresh = nullptr;
    if (seen == nullptr) {
      fresh = &recent_[next_];
      next_ = (next_ + 1) % kRecent;
      *fresh = Seen{a, rows, cols, std::vector<PyObject*>(size, nullptr)};
    }
    PyObject* outer = PyList_New(rows);
    if (outer == nullptr) throw nb::python_error();
    PyList_SET_ITEM(list_.ptr(), static_cast<Py_ssize_t>(i), outer);
    for (Eigen::Index r = 0; r < rows; ++r) {
      PyObject* row = PyList_New(cols);
      if (row == nullptr) throw nb::python_error();
      PyList_SET_ITEM(outer, r, row);
      for (Eigen::Index c = 0; c < cols; ++c) {
        const auto slot = static_cast<std::size_t>(c * rows + r);
        PyObject* item;
        if (seen != nullptr) {
          item = seen->floats[slot];
          Py_INCREF(item);
        } else if (c < r && r < cols && same_bits(a[slot], a[static_cast<std::size_t>(r * rows + c)])) {
          item = fresh->floats[static_cast<std::size_t>(r * rows + c)];  // the mirror (c, r), made in row c
          Py_INCREF(item);
          fresh->floats[slot] = item;
        } else {
          item = PyFloat_FromDouble(a[slot]);
          if (item == nullptr) throw nb::python_error();
          fresh->floats[slot] = item;
        }
        PyList_SET_ITEM(row, c, item);
      }
    }
  }
  // The list, once every item is put.
  nb::object take() { return complete_list(std::move(list_)); }

 private:
  // The floats of a recent distinct matrix, column-major; owned through the list.
  struct Seen {
    const double* data = nullptr;
    Eigen::Index rows = 0, cols = 0;
    std::vector<PyObject*> floats;
  };
  static constexpr std::size_t kRecent = 4;
  nb::object list_;
  std::array<Seen, kRecent> recent_;
  std::size_t next_ = 0;
  std::size_t made_ = 0;
};

nb::object matrices_to_list(const std::vector<MatrixXd>& ms) {
  MatrixListFill fill(ms.size());
  for (std::size_t i = 0; i < ms.size(); ++i) fill.put(i, ms[i].data(), ms[i].rows(), ms[i].cols());
  return fill.take();
}

// A list of `count` vectors of n floats, the vector of item i at data + i n; filled one item
// at a time.
class VectorListFill {
 public:
  VectorListFill(std::size_t count, const double* data, std::size_t n)
      : list_(new_partial_list(count)), data_(data), n_(n) {}
  ~VectorListFill() { drop_partial_list(list_, 1); }  // lists of floats
  PartialList partial() { return {&list_, 1}; }
  VectorListFill(const VectorListFill&) = delete;
  VectorListFill& operator=(const VectorListFill&) = delete;
  void put(std::size_t i) {
    made_ += n_ + 1;
    if (made_ >= kSignalCheckFloats) {
      made_ = 0;
      if (PyErr_CheckSignals() != 0) throw nb::python_error();
    }
    PyList_SET_ITEM(list_.ptr(), static_cast<Py_ssize_t>(i),
                    py_float_list(std::span<const double>(data_ + i * n_, n_)).release().ptr());
  }
  nb::object take() { return complete_list(std::move(list_)); }

 private:
  nb::object list_;
  const double* data_;
  std::size_t n_;
  std::size_t made_ = 0;
};

// A pass run on a helper thread while this thread, holding the interpreter lock, turns the
// steps the pass has published into Python lists (the pass is several times faster than the
// lists, so it stays ahead). The lock is given up while this thread waits. A pass of less work
// than kReleaseSteps (series_work) runs here first; one of more work that finds no thread to
// spare runs first too, without the lock and interruptible (run_interruptible: Ctrl-C raises
// here once the pass has stopped). On an early exit (an exception here, Ctrl-C included) the
// pass is cancelled and joined before the exception goes on; no thread is left running.
class BackgroundPass {
 public:
  template <class F>
  BackgroundPass(std::size_t work_steps, F work, GcPause* gc = nullptr) : work_(std::move(work)), gc_(gc) {
    if (work_steps < kReleaseSteps) {
      run();
      return;
    }
    try {
      thread_ = kr::platform::background::start_thread([this] { run(); });
      return;
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    const GcPause::Lent lent(gc_);
    run_interruptible([this] { run(); });
  }
  ~BackgroundPass() {
    if (!thread_.joinable()) return;
    const bool stop = !finished_.load(std::memory_order_acquire);
    if (stop) kr::platform::cancel::request();
    {
      const GcPause::Lent lent(gc_);
      nb::gil_scoped_release release;
      thread_.join();
    }
    if (stop) kr::platform::cancel::clear();
  }
  BackgroundPass(const BackgroundPass&) = delete;
  BackgroundPass& operator=(const BackgroundPass&) = delete;

  // Waits until ready() or the pass has ended; true when ready() holds.
  template <class Ready>
  bool wait_for(Ready ready) {
    // The pass is usually a few microseconds ahead or behind: spin (yielding the processor)
    // for up to a millisecond before giving the lock up.
    const auto spin_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    for (std::size_t spins = 0;; ++spins) {
      if (ready()) return true;
      if (finished_.load(std::memory_order_acquire)) return ready();
      if (spins % 64 == 63 && std::chrono::steady_clock::now() > spin_until) break;
      std::this_thread::yield();
    }
    for (;;) {
      {
        const GcPause::Lent lent(gc_);
        nb::gil_scoped_release release;
        for (int i = 0; i < 100 && !ready() && !finished_.load(std::memory_order_acquire); ++i)
          std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      if (ready()) return true;
      if (finished_.load(std::memory_order_acquire)) return ready();
      if (PyErr_CheckSignals() != 0) throw nb::python_error();
    }
  }
  // Waits for the pass to end and joins it; rethrows an exception that escaped it.
  void finish() {
    wait_for([] { return false; });
    if (thread_.joinable()) {
      const GcPause::Lent lent(gc_);
      nb::gil_scoped_release release;
      thread_.join();
    }
    if (escaped_) std::rethrow_exception(escaped_);
  }

 private:
  void run() {
    try {
      work_();
    } catch (...) {
      escaped_ = std::current_exception();
    }
    finished_.store(true, std::memory_order_release);
  }

  std::function<void()> work_;
  GcPause* gc_;  // the pause of the collector to lend while the lock is given up
  std::exception_ptr escaped_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// The filter's arrays for `steps` steps and pointers into them, taken before the pass fills
// them (their storage never moves), with the count of steps published.
struct FilterRun {
  ts::KalmanFilterArrays arrays;
  std::atomic<std::size_t> steps_done{0};
  kr::Result<void> status{};

  FilterRun(const ts::KalmanModel& model, std::size_t steps) : arrays(ts::reserve_filter_arrays(model, steps)) {}
  // Left by an exception (Ctrl-C while the lists were built): the arrays, hundreds of
  // megabytes for a long series, are freed on a thread of their own.
  ~FilterRun() {
    if (std::uncaught_exceptions() > unwinding_) kr::platform::background::release(std::move(arrays));
  }
  FilterRun(const FilterRun&) = delete;
  FilterRun& operator=(const FilterRun&) = delete;

 private:
  int unwinding_ = std::uncaught_exceptions();
};

// The step lists of one mean array and one covariance list of a filter run, filled as the
// pass publishes steps.
struct StepListsFill {
  VectorListFill means;
  MatrixListFill covs;
  const double* distinct;
  const std::size_t* offsets;
  Eigen::Index n;

  StepListsFill(std::size_t steps, const std::vector<double>& m, const ts::StepMatrices& c)
      : means(steps, m.data(), static_cast<std::size_t>(c.n)),
        covs(steps),
        distinct(c.distinct.data()),
        offsets(c.offsets.data()),
        n(static_cast<Eigen::Index>(c.n)) {}
  void put(std::size_t t) {
    means.put(t);
    covs.put(t, distinct + offsets[t], n, n);
  }
};

// A signal that came after the last look while the lists were filled: raised here, where the
// lists are still dropped as partial ones, and not by the interpreter as the call returns, where
// the whole result was freed at once (0.8 s at 2.5 * 10^6 steps of one state).
void check_signals_before_return() {
  if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

// On an early exit, drops the step lists of `fills` together (drop_partial_lists), before
// each would drop its own; declared after the fills.
template <std::size_t K>
class DropStepListsTogether {
 public:
  explicit DropStepListsTogether(std::array<StepListsFill*, K> fills) {
    for (std::size_t i = 0; i < K; ++i) {
      lists_[2 * i] = fills[i]->means.partial();
      lists_[2 * i + 1] = fills[i]->covs.partial();
    }
  }
  ~DropStepListsTogether() { drop_partial_lists(lists_); }  // nothing left once taken
  DropStepListsTogether(const DropStepListsTogether&) = delete;
  DropStepListsTogether& operator=(const DropStepListsTogether&) = delete;

 private:
  std::array<PartialList, 2 * K> lists_{};
};

// Fills every list in `fills` for steps 0..steps-1 as `run` publishes them; false when the
// pass ended early (an error, in run.status).
template <std::size_t K>
bool fill_as_published(BackgroundPass& pass, FilterRun& run, std::size_t steps, std::array<StepListsFill*, K> fills) {
  std::size_t ready = 0;
  for (std::size_t t = 0; t < steps; ++t) {
    if (t == ready) {
      const bool more = pass.wait_for([&] { return (ready = run.steps_done.load(std::memory_order_acquire)) > t; });
      if (!more) return false;
    }
    for (StepListsFill* f : fills) f->put(t);
  }
  return true;
}

nb::object wrap_model(ts::KalmanModel model) { return nb::cast(PyKalmanModel{std::move(model)}); }

nb::dict kalman_filter_py(nb::handle model_obj, nb::handle ys_obj) {
  const ts::KalmanModel& model = arg_kalman_model(model_obj);
  const Series ys = arg_series(ys_obj);
  check_filter_result_fits(model, ys.rows, "kalman_filter failed: ");
  refuse_ragged(model, ys, "kalman_filter failed: ");
  const std::size_t steps = ys.rows;
  FilterRun run(model, steps);
  GcPause pause;
  StepListsFill predicted(steps, run.arrays.predicted_means, run.arrays.predicted_covs);
  StepListsFill filtered(steps, run.arrays.filtered_means, run.arrays.filtered_covs);
  const DropStepListsTogether<2> drop({&predicted, &filtered});
  // The pass and the lists run side by side: the work starts here, the result building ends it.
  mark_phase(detail::CallPhase::work);
  BackgroundPass pass(
      series_work(model, steps),
      [&] { run.status = ts::kalman_filter_arrays_into(model, ys.grid(), run.arrays, &run.steps_done); }, &pause);
  const bool complete = fill_as_published<2>(pass, run, steps, {&predicted, &filtered});
  pass.finish();
  mark_phase(detail::CallPhase::result);
  if (!run.status) raise_core_error("kalman_filter failed: ", run.status.error());
  if (!complete) raise_value_error("kalman_filter failed: the pass ended early");
  check_signals_before_return();
  nb::dict d;
  d["log_likelihood"] = run.arrays.log_likelihood;
  d["predicted_means"] = predicted.means.take();
  d["predicted_covs"] = predicted.covs.take();
  d["filtered_means"] = filtered.means.take();
  d["filtered_covs"] = filtered.covs.take();
  return d;
}

nb::dict kalman_smooth_py(nb::handle model_obj, nb::handle ys_obj) {
  const ts::KalmanModel& model = arg_kalman_model(model_obj);
  const Series ys = arg_series(ys_obj);
  check_filter_result_fits(model, ys.rows, "kalman_filter failed: ");
  refuse_ragged(model, ys, "kalman_filter failed: ");
  const std::size_t steps = ys.rows;
  FilterRun run(model, steps);
  std::optional<kr::Result<ts::KalmanSmootherArrays>> smoothed;
  GcPause pause;
  StepListsFill filtered(steps, run.arrays.filtered_means, run.arrays.filtered_covs);
  const DropStepListsTogether<1> drop({&filtered});
  // The smoother runs on as this thread turns the filtered steps into lists.
  mark_phase(detail::CallPhase::work);
  BackgroundPass pass(series_work(model, steps), [&] {
    run.status = ts::kalman_filter_arrays_into(model, ys.grid(), run.arrays, &run.steps_done);
    if (run.status) smoothed.emplace(ts::rts_smoother_arrays(model, run.arrays));
  }, &pause);
  const bool complete = fill_as_published<1>(pass, run, steps, {&filtered});
  pass.finish();
  mark_phase(detail::CallPhase::result);
  if (!run.status) raise_core_error("kalman_filter failed: ", run.status.error());
  if (!complete || !smoothed) raise_value_error("kalman_filter failed: the pass ended early");
  const auto s = take(std::move(*smoothed), "rts_smoother failed: ");
  StepListsFill smooth(steps, s.smoothed_means, s.smoothed_covs);
  const DropStepListsTogether<2> drop_both({&filtered, &smooth});
  for (std::size_t t = 0; t < steps; ++t) smooth.put(t);
  check_signals_before_return();
  nb::dict d;
  d["log_likelihood"] = run.arrays.log_likelihood;
  d["filtered_means"] = filtered.means.take();
  d["filtered_covs"] = filtered.covs.take();
  d["smoothed_means"] = smooth.means.take();
  d["smoothed_covs"] = smooth.covs.take();
  return d;
}

nb::dict kalman_em_py(nb::handle model_obj, nb::handle ys_obj, nb::handle max_iter, nb::handle tol, nb::handle eq,
                      nb::handle er, nb::handle ef, nb::handle eh, nb::handle min_diag) {
  const ts::KalmanModel& model = arg_kalman_model(model_obj);
  RawSeries rows = arg_raw_series(ys_obj);
  ts::KalmanEmConfig config;
  config.max_iter = arg_u64(max_iter, "max_iter");
  config.tol = arg_f64(tol, "tol");
  config.estimate_q = arg_bool(eq, "estimate_q");
  config.estimate_r = arg_bool(er, "estimate_r");
  config.estimate_f = arg_bool(ef, "estimate_f");
  config.estimate_h = arg_bool(eh, "estimate_h");
  config.min_diag = arg_f64(min_diag, "min_diag");
  const auto ys = series_from_raw(std::move(rows));
  auto res = take(run_interruptible([&] { return ts::kalman_em(model, ys, config); }), "kalman_em failed: ");
  nb::dict d;
  d["converged"] = res.converged;
  d["n_iter"] = res.n_iter;
  d["loglik_trace"] = doubles_to_list(res.loglik_trace);
  d["f"] = dmatrix_to_nested(res.model.f);
  d["h"] = dmatrix_to_nested(res.model.h);
  d["q"] = dmatrix_to_nested(res.model.q);
  d["r"] = dmatrix_to_nested(res.model.r);
  d["model"] = wrap_model(std::move(res.model));
  return d;
}

nb::dict kalman_forecast_py(nb::handle model_obj, nb::handle ys_obj, nb::handle steps_obj, nb::handle alpha_obj) {
  const ts::KalmanModel& model = arg_kalman_model(model_obj);
  RawSeries rows = arg_raw_series(ys_obj);
  const std::uint64_t steps = arg_u64(steps_obj, "steps");
  const std::optional<double> alpha = arg_opt_f64(alpha_obj, "alpha");
  const Series ys = series_grid(std::move(rows));
  refuse_ragged(model, ys, "kalman_filter failed: ");
  // A forecast starts from the last filtered state; the earlier steps are not kept.
  const auto filtered = take(run_for_series(series_work(model, ys.rows), [&] { return ts::kalman_filter_last(model, ys.grid()); }),
                             "kalman_filter failed: ");
  // Millions of steps take seconds: made, with their intervals, without the lock.
  const auto fc = take(run_interruptible([&] { return ts::kalman_forecast(model, filtered, steps); }),
                       "kalman_forecast failed: ");
  std::optional<ts::KalmanForecastIntervals> intervals;
  if (alpha) {
    intervals = take(run_interruptible([&] { return ts::kalman_forecast_intervals(fc, *alpha); }),
                     "kalman_forecast_intervals failed: ");
  }
  nb::dict d;
  d["state_means"] = vectors_to_list(fc.state_means);
  d["state_covs"] = matrices_to_list(fc.state_covs);
  d["obs_means"] = vectors_to_list(fc.obs_means);
  d["obs_covs"] = matrices_to_list(fc.obs_covs);
  if (intervals) {
    d["alpha"] = *alpha;
    d["z"] = intervals->z;
    d["obs_lower"] = vectors_to_list(intervals->obs_lower);
    d["obs_upper"] = vectors_to_list(intervals->obs_upper);
  }
  return d;
}

nb::dict kalman_simulate_py(nb::handle model_obj, nb::handle t_max_obj, nb::handle seed_obj, nb::handle init_obj,
                            nb::handle x0_obj) {
  const ts::KalmanModel& model = arg_kalman_model(model_obj);
  const std::uint64_t t_max = arg_u64(t_max_obj, "t_max");
  const std::uint64_t seed = arg_u64(seed_obj, "seed");
  const std::string init = arg_str(init_obj, "init");
  std::optional<std::vector<double>> x0_values;
  if (!x0_obj.is_none()) x0_values = arg_f64_seq(x0_obj, "x0");
  std::optional<VectorXd> x0;
  if (x0_values) {
    x0 = dvector_from_vec("x0", *x0_values);
  } else if (init == "mean") {
    x0 = model.m0;
  } else if (init != "sample") {
    raise_value_error("init must be one of {'sample','mean'} (or pass x0=...)");
  }
  const auto res = take(run_interruptible([&] { return ts::kalman_simulate_with_x0(model, t_max, seed, x0); }),
                        "kalman_simulate failed: ");
  const GcPause pause;
  nb::dict d;
  d["xs"] = vectors_to_list(res.xs);
  d["ys"] = vectors_to_list(res.ys);
  return d;
}

// The common tail of the volatility result dicts.
void put_optimization(nb::dict& d, const kr::optimize::OptimizationResult& opt) {
  d["converged"] = opt.converged;
  d["n_iter"] = opt.n_iter;
  d["n_fev"] = opt.n_fev;
  d["n_gev"] = opt.n_gev;
  d["fval"] = opt.nll;
  d["message"] = nb::str(opt.message.data(), opt.message.size());
}

nb::object sigma_list(const std::vector<double>& variance) {
  std::vector<double> sigma(variance.size());
  for (std::size_t i = 0; i < variance.size(); ++i) sigma[i] = variance[i] > 0.0 ? std::sqrt(variance[i]) : 0.0;
  return py_float_list(sigma);
}

nb::dict garch_family_dict(const ts::VolatilityFit& fit, std::initializer_list<const char*> names) {
  nb::dict params;
  std::size_t i = 0;
  for (const char* name : names) params[name] = fit.params[i++];
  nb::dict d;
  d["params"] = params;
  d["log_likelihood"] = fit.log_likelihood;
  d["conditional_variance"] = doubles_to_list(fit.conditional_variance);
  d["conditional_sigma"] = sigma_list(fit.conditional_variance);
  put_optimization(d, fit.optimization);
  return d;
}

template <class Config>
Config settings_from(nb::handle max_iter, nb::handle tol) {
  Config c;
  c.max_iter = arg_u64(max_iter, "max_iter");
  c.tol = arg_f64(tol, "tol");
  c.m = 0;
  c.smooth_bounds = false;
  return c;
}

nb::dict garch11_fit_py(nb::handle ys_obj, nb::handle max_iter, nb::handle tol, nb::handle abm, nb::handle min_var) {
  const auto ys = arg_f64_seq(ys_obj, "ys");
  auto config = settings_from<ts::Garch11Config>(max_iter, tol);
  config.alpha_beta_max = arg_f64(abm, "alpha_beta_max");
  config.min_var = arg_f64(min_var, "min_var");
  const auto fit = take(run_interruptible([&] { return ts::garch11_fit(ys, config); }), "garch11_fit failed: ");
  return garch_family_dict(fit, {"mu", "omega", "alpha", "beta"});
}

nb::dict gjr_garch11_fit_py(nb::handle ys_obj, nb::handle max_iter, nb::handle tol, nb::handle pmax,
                            nb::handle min_var) {
  const auto ys = arg_f64_seq(ys_obj, "ys");
  auto config = settings_from<ts::GjrGarch11Config>(max_iter, tol);
  config.persistence_max = arg_f64(pmax, "persistence_max");
  config.min_var = arg_f64(min_var, "min_var");
  const auto fit = take(run_interruptible([&] { return ts::gjr_garch11_fit(ys, config); }), "gjr_garch11_fit failed: ");
  return garch_family_dict(fit, {"mu", "omega", "alpha", "gamma", "beta"});
}

nb::dict egarch11_fit_py(nb::handle ys_obj, nb::handle max_iter, nb::handle tol) {
  const auto ys = arg_f64_seq(ys_obj, "ys");
  const auto config = settings_from<ts::Egarch11Config>(max_iter, tol);
  const auto fit = take(run_interruptible([&] { return ts::egarch11_fit(ys, config); }), "egarch11_fit failed: ");
  return garch_family_dict(fit, {"mu", "omega", "alpha", "gamma", "beta"});
}

nb::dict sv_logchi2_fit_py(nb::handle ys_obj, nb::handle max_iter, nb::handle tol, nb::handle log_eps) {
  const auto ys = arg_f64_seq(ys_obj, "ys");
  auto config = settings_from<ts::SvLogChi2Config>(max_iter, tol);
  config.log_eps = arg_f64(log_eps, "log_eps");
  const auto fit = take(run_interruptible([&] { return ts::sv_logchi2_fit(ys, config); }), "sv_logchi2_fit failed: ");
  nb::dict params;
  params["mu"] = fit.mu;
  params["phi"] = fit.phi;
  params["sigma"] = fit.sigma;
  nb::dict d;
  d["params"] = params;
  d["log_likelihood"] = fit.log_likelihood;
  d["smoothed_h"] = doubles_to_list(fit.smoothed_h);
  d["smoothed_sigma"] = doubles_to_list(fit.smoothed_sigma);
  put_optimization(d, fit.optimization);
  return d;
}

}  // namespace

void register_timeseries(nb::module_& m) {
  register_class<PyKalmanModel>(m, "KalmanModel", [](nb::module_& mod) {
    nb::class_<PyKalmanModel> cls(mod, "KalmanModel",
                                  "Python wrapper for `kr_inference::timeseries::kalman::KalmanModel`.",
                                  nb::is_final());
    cls.def(
        "__init__",
        [](PyKalmanModel* self, nb::handle f, nb::handle q, nb::handle h, nb::handle r, nb::handle m0, nb::handle p0) {
          auto f_rows = arg_f64_rows(f, "f");
          auto q_rows = arg_f64_rows(q, "q");
          auto h_rows = arg_f64_rows(h, "h");
          auto r_rows = arg_f64_rows(r, "r");
          auto m0_values = arg_f64_seq(m0, "m0");
          auto p0_rows = arg_f64_rows(p0, "p0");
          MatrixXd fm = dmatrix_from_nested("F", f_rows);
          MatrixXd qm = dmatrix_from_nested("Q", q_rows);
          MatrixXd hm = dmatrix_from_nested("H", h_rows);
          MatrixXd rm = dmatrix_from_nested("R", r_rows);
          VectorXd m0v = dvector_from_vec("m0", m0_values);
          MatrixXd p0m = dmatrix_from_nested("P0", p0_rows);
          // The checks of Q, R and P0 factor n x n matrices (2000 states: about a second) without
          // the lock.
          auto model = run_interruptible([&] {
            return ts::KalmanModel::create(std::move(fm), std::move(qm), std::move(hm), std::move(rm), std::move(m0v),
                                           std::move(p0m));
          });
          new (self) PyKalmanModel{take(std::move(model), "Failed to build KalmanModel: ")};
        },
        param("f"), param("q"), param("h"), param("r"), param("m0"), param("p0"),
        nb::sig("def __init__(self, f, q, h, r, m0, p0) -> None"));
    cls.def("n_state", [](const PyKalmanModel& s) { return static_cast<std::uint64_t>(s.model.n_state()); },
            nb::sig("def n_state(self) -> int"));
    cls.def("n_obs", [](const PyKalmanModel& s) { return static_cast<std::uint64_t>(s.model.n_obs()); },
            nb::sig("def n_obs(self) -> int"));
  });

  m.def("kalman_filter", &kalman_filter_py, param("model"), param("ys"), nb::sig("def kalman_filter(model, ys)"));
  m.def("kalman_smooth", &kalman_smooth_py, param("model"), param("ys"), nb::sig("def kalman_smooth(model, ys)"));
  m.def("kalman_em", &kalman_em_py, param("model"), param("ys"), nb::kw_only(), param("max_iter") = 50,
        param("tol") = 1e-6, param("estimate_q") = true, param("estimate_r") = true, param("estimate_f") = false,
        param("estimate_h") = false, param("min_diag") = 1e-12,
        nb::sig("def kalman_em(model, ys, *, max_iter=50, tol=1e-6, estimate_q=True, estimate_r=True, "
                "estimate_f=False, estimate_h=False, min_diag=1e-12)"));
  m.def("kalman_forecast", &kalman_forecast_py, param("model"), param("ys"), nb::kw_only(), param("steps") = 1,
        param("alpha") = nb::none(), nb::sig("def kalman_forecast(model, ys, *, steps=1, alpha=None)"));
  m.def("kalman_simulate", &kalman_simulate_py, param("model"), nb::kw_only(), param("t_max"), param("seed") = 42,
        param("init") = "sample", param("x0") = nb::none(),
        nb::sig("def kalman_simulate(model, *, t_max, seed=42, init='sample', x0=None)"));
  m.def("garch11_fit", &garch11_fit_py, param("ys"), nb::kw_only(), param("max_iter") = 1000, param("tol") = 1e-6,
        param("alpha_beta_max") = 0.999, param("min_var") = 1e-18,
        nb::sig("def garch11_fit(ys, *, max_iter=1000, tol=1e-6, alpha_beta_max=0.999, min_var=1e-18)"));
  m.def("egarch11_fit", &egarch11_fit_py, param("ys"), nb::kw_only(), param("max_iter") = 1000, param("tol") = 1e-6,
        nb::sig("def egarch11_fit(ys, *, max_iter=1000, tol=1e-6)"));
  m.def("gjr_garch11_fit", &gjr_garch11_fit_py, param("ys"), nb::kw_only(), param("max_iter") = 1000,
        param("tol") = 1e-6, param("persistence_max") = 0.999, param("min_var") = 1e-18,
        nb::sig("def gjr_garch11_fit(ys, *, max_iter=1000, tol=1e-6, persistence_max=0.999, min_var=1e-18)"));
  m.def("sv_logchi2_fit", &sv_logchi2_fit_py, param("ys"), nb::kw_only(), param("max_iter") = 1000,
        param("tol") = 1e-6, param("log_eps") = 1e-12,
        nb::sig("def sv_logchi2_fit(ys, *, max_iter=1000, tol=1e-6, log_eps=1e-12)"));
}

}  // namespace kr::py
