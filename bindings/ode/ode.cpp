// ODE solvers from Python: rk4_linear, rk4_linear_dde, lsoda, lsoda_callback,
// forward_sensitivity_solve, forward_sensitivity_solve_callback.
//
// These functions keep the interpreter lock for the whole call; Python callables are
// called by the solver on the calling thread. A callable that raises or returns a bad
// value never stops the solve: its first failure is kept in a first-error slot, the
// evaluation contributes zeros, and the function raises the kept failure afterwards.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <nanobind/nanobind.h>

#include "callback_slot.hpp"
#include "convert.hpp"
#include "convert_linalg.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "ode/fixed/ode_solution.hpp"
#include "ode/fixed/rk4_linear.hpp"
#include "ode/adaptive/lsoda.hpp"
#include "ode/adaptive/ode_system.hpp"
#include "ode/adaptive/sensitivity.hpp"
#include "ode/dde/rk4_linear_dde.hpp"
#include "platform/cancel.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

namespace oa = kr::ode::adaptive;
using kr::ode::fixed::OdeSolution;
using oa::RowMatrix;

using SlotHandle = CallbackSlotHandle;

// ---------------------------------------------------------------------------------------
// Calling Python from the solver. Every helper returns false with a Python exception
// pending; the caller turns it into text with take_pending_error_text.

// Holds the interpreter lock for one evaluation (a nesting level when already held).
class GilHold {
 public:
  // Ensure and Release must pair up on one thread, with the state that Ensure returned. A copy of
  // this object would release the same state twice, hence the deleted copy operations.
  GilHold() : state_(PyGILState_Ensure()) {}
  ~GilHold() { PyGILState_Release(state_); }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  PyGILState_STATE state_;
};

// Builds the string from the reported size, so embedded NUL characters survive. On failure, for
// example a lone surrogate that has no UTF-8 form, it returns an empty string and leaves the
// Python exception pending. Callers that must tell this from a truly empty text have to check
// PyErr_Occurred.
std::string utf8_text(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(size));
}

// "<qualified type name>: <str(exception)>", consuming the pending exception.
std::string take_pending_error_text() {
#if PY_VERSION_HEX >= 0x030C0000
  // From Python 3.12 on, the pending exception is a single, already normalized object. The type
  // pointer taken from it is borrowed and stays valid because owned_value lives to the end of the
  // function.
  nb::object owned_value = nb::steal(PyErr_GetRaisedException());
  PyObject* value = owned_value.ptr();
  PyObject* type = value != nullptr ? reinterpret_cast<PyObject*>(Py_TYPE(value)) : nullptr;
#else
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Before 3.12 the fetched value may be a bare argument or null instead of an exception instance.
  // Normalizing makes it an instance, so that str() below gives the exception's own text.
  PyErr_NormalizeException(&type, &value, &traceback);
  nb::object owned_type = nb::steal(type), owned_value = nb::steal(value), owned_tb = nb::steal(traceback);
#endif
  std::string out = "<unknown error>";
  if (type != nullptr) {
    // `__qualname__` is preferred because it keeps the nesting of a class, as in Outer.Error.
    // tp_name is the fallback when the attribute is missing or is not a string.
    nb::object qualname = nb::steal(PyObject_GetAttrString(type, "__qualname__"));
    if (qualname.is_valid() && PyUnicode_Check(qualname.ptr())) {
      out = utf8_text(qualname.ptr());
    } else if (PyType_Check(type)) {
      out = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    }
    // A failed attribute lookup or UTF-8 conversion leaves a new exception pending. It is dropped
    // here, because PyObject_Str must not be called with an exception set.
    PyErr_Clear();
  }
  nb::object text = nb::steal(value != nullptr ? PyObject_Str(value) : nullptr);
  if (!text.is_valid() || !PyUnicode_Check(text.ptr())) {
    PyErr_Clear();
    return out + ": <exception str() failed>";
  }
  std::string body = utf8_text(text.ptr());
  // An empty body is legitimate: a bare ValueError() gives "ValueError: ". Only a pending
  // exception shows that the conversion itself failed, and then the placeholder is used so that
  // the type name still reaches the user.
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return out + ": <exception str() failed>";
  }
  return out + ": " + body;
}

// Returns an invalid object with the Python exception pending when memory runs out.
// PyList_SET_ITEM takes over the reference to `item`, so there is no decref on the normal path. A
// partly filled list can be released as it is, because its unfilled slots are null.
nb::object float_list(std::span<const double> values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) return {};
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return {};
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return nb::steal(list);
}

// Calls fn(t, list(y)) or fn(t, list(y), list(params)).
nb::object call_callback(PyObject* fn, double t, std::span<const double> y,
                         std::optional<std::span<const double>> params) {
  mark_phase(detail::CallPhase::work);
  nb::object t_obj = nb::steal(PyFloat_FromDouble(t));
  // The callable receives a new list on each call, so a callback that changes `y` in place alters
  // its own copy and not the solver's state.
  nb::object y_obj = float_list(y);
  if (!t_obj.is_valid() || !y_obj.is_valid()) return {};
  // Absent parameters and an empty parameter list are different cases. Without `params` the
  // callable gets two arguments; with an empty span it still gets a third one, an empty list. The
  // trailing nullptr ends the variadic argument list.
  if (!params) return nb::steal(PyObject_CallFunctionObjArgs(fn, t_obj.ptr(), y_obj.ptr(), nullptr));
  nb::object p_obj = float_list(*params);
  if (!p_obj.is_valid()) return {};
  return nb::steal(PyObject_CallFunctionObjArgs(fn, t_obj.ptr(), y_obj.ptr(), p_obj.ptr(), nullptr));
}

// What a callable returned, read through the module's one converter of sequences (which
// holds each item and reads the length again, as a float's conversion may run code that
// changes the list). False with the exception pending when it cannot be read; text and
// non-sequences are refused first with the callable's own text.
template <class Read>
bool read_returned(PyObject* obj, const char* what, Read&& read) {
  // str and bytes pass PySequence_Check, so they are refused by name. Otherwise bytes would be
  // read as a row of small integers, and a string would fail later with a less direct message
  // about one of its characters.
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || !PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected a sequence of %s, got %s", what, Py_TYPE(obj)->tp_name);
    return false;
  }
  // Turns the converter's C++ exceptions back into a pending Python exception, the one failure
  // convention that the evaluation functions understand. A bad_alloc must not travel further
  // either: solve_within_memory would catch it and blame the solver's dense matrices for it.
  try {
    read();
    return true;
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    // Raised as itself after the solve (as the callable's own MemoryError is): say what did not fit.
    PyErr_Format(PyExc_MemoryError, "out of memory reading the %s a callback returned", what);
  }
  return false;
}

// `out` is assigned only after the whole sequence has been converted, so a failed read leaves its
// earlier contents alone. read_f64_rows below behaves the same way.
bool read_f64_seq(PyObject* obj, std::string_view name, std::vector<double>& out) {
  return read_returned(obj, "floats", [&] { out = arg_f64_seq(obj, name); });
}

bool read_f64_rows(PyObject* obj, std::string_view name, RowMatrix& out) {
  return read_returned(obj, "rows", [&] { out = arg_f64_rows(obj, name); });
}

// What went wrong in one evaluation of a callable: nothing, a failure (raised after the
// solve), or non-finite values (passed to the solver, which cuts the step).
struct Evaluation {
  // Ok is the default, so returning an empty Evaluation means success. Failed and Interrupted make
  // record() ask for a zeroed output; NonFinite does not, because the solver has to see those
  // values.
  enum Kind { Ok, Failed, NonFinite, Interrupted } kind = Ok;
  std::string message;
  std::shared_ptr<nb::python_error> escaped;  // what stopped an interrupted one
};

// The failure of a callable whose exception is pending: an exception that is not an
// Exception (Ctrl-C's KeyboardInterrupt, SystemExit, ...) or a MemoryError (the interpreter
// is out of memory, not the callable wrong) stops the solve and is raised as itself after
// it; anything else is recorded with its text.
Evaluation failed_call(std::string prefix) {
  // An exception must be pending on entry. KeyboardInterrupt and SystemExit derive from
  // BaseException but not from Exception, so the first test finds them. MemoryError does derive
  // from Exception and needs the second test.
  if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) {
    Evaluation e{Evaluation::Interrupted, {}};
    // Constructing nb::python_error takes over the pending exception and clears the interpreter's
    // error state. The object itself is kept, so its type and traceback survive until it is raised
    // after the solve.
    e.escaped = std::make_shared<nb::python_error>();
    return e;
  }
  return {Evaluation::Failed, std::move(prefix) + take_pending_error_text()};
}

// Records an evaluation's trouble in the slot; true when the output must be zeroed.
bool record(const SlotHandle& slot, Evaluation e) {
  // Only the two kinds that leave no usable output return true. For Ok and NonFinite the output
  // already holds the callable's values, and a caller that zeroed it would hide a NaN from the
  // solver.
  if (e.kind == Evaluation::Interrupted) {
    set_escaped(slot, std::move(e.escaped));
    return true;
  }
  if (e.kind == Evaluation::Failed) {
    set_callback_error(slot, std::move(e.message));
    return true;
  }
  if (e.kind == Evaluation::NonFinite) set_non_finite(slot, std::move(e.message));
  return false;
}

// Evaluates a right-hand-side callable into dydt.
Evaluation eval_rhs_callable(PyObject* fn, double t, std::span<const double> y,
                             std::optional<std::span<const double>> params, std::span<double> dydt) {
  // Declared first so that it is destroyed last: `result` drops its Python reference on the way
  // out and needs the lock for that. The order of these locals matters on every return path.
  GilHold gil;
  std::vector<double> values;
  nb::object result = call_callback(fn, t, y, params);
  // Both halves of the test fail with a Python exception pending, which failed_call requires. The
  // short circuit keeps read_f64_seq from being handed a null result.
  if (!result.is_valid() || !read_f64_seq(result.ptr(), "rhs", values)) {
    return failed_call("rhs callback failed: ");
  }
  // Checked before anything is written, so a wrong length never leaves dydt partly filled. For 3
  // states, a callable that returns 2 numbers gives "rhs returned length 2, expected 3".
  if (values.size() != dydt.size()) {
    return {Evaluation::Failed,
            "rhs returned length " + std::to_string(values.size()) + ", expected " + std::to_string(dydt.size())};
  }
  // The values are copied before they are tested for finiteness, because a NonFinite evaluation
  // still hands its NaN or infinity on to the solver.
  for (std::size_t i = 0; i < dydt.size(); ++i) dydt[i] = values[i];
  for (const double v : values) {
    if (!std::isfinite(v)) return {Evaluation::NonFinite, "rhs returned non-finite values"};
  }
  return {};
}

// Evaluates a Jacobian callable into `out` (rows x cols checked).
Evaluation eval_jac_callable(PyObject* fn, std::string_view name, double t, std::span<const double> y,
                             std::optional<std::span<const double>> params, std::size_t rows, std::size_t cols,
                             RowMatrix& out) {
  GilHold gil;
  RowMatrix values;
  nb::object result = call_callback(fn, t, y, params);
  if (!result.is_valid() || !read_f64_rows(result.ptr(), name, values)) {
    return failed_call(std::string(name) + " callback failed: ");
  }
  // validate_mat_finite gives one text for two kinds of trouble, a wrong shape and a non-finite
  // entry, and the two are treated differently here. No text means that the matrix is good and can
  // be moved out.
  auto bad = validate_mat_finite(name, values, rows, cols);
  if (!bad) {
    out = std::move(values);
    return {};
  }
  // Works out which trouble it was. For an expected 2x2, rows of length 2 and 1 are Failed and
  // `out` stays untouched. A full 2x2 with a NaN in it is NonFinite, and its values are passed on.
  bool shaped = values.size() == rows;
  for (const auto& row : values) shaped = shaped && row.size() == cols;
  if (!shaped) return {Evaluation::Failed, std::move(*bad)};
  out = std::move(values);
  return {Evaluation::NonFinite, std::move(*bad)};
}

// ---------------------------------------------------------------------------------------
// Systems.

// dy/dt = A y, with A held row by row.
class LinearOdeSystem final : public oa::OdeSystem {
 public:
  // `a` must be square: only its row count is read, and the loop then takes n x n entries. n_ is
  // declared before a_, so it is already set when it sizes the vector. Eigen stores matrices by
  // column unless told otherwise, hence the copy by index; with n = 3 the entry (1, 2) lands at 1
  // * 3 + 2 = 5.
  explicit LinearOdeSystem(const Eigen::MatrixXd& a) : n_(static_cast<std::size_t>(a.rows())), a_(n_ * n_) {
    for (std::size_t i = 0; i < n_; ++i) {
      for (std::size_t j = 0; j < n_; ++j) a_[i * n_ + j] = a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
    }
  }
  std::uint64_t ndim() const override { return n_; }
  void rhs(double, std::span<const double> y, std::span<double> dydt) const override {
    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    // The maps view the existing buffers without copying them, so `y` and `dydt` must each hold at
    // least n_ values. noalias() lets Eigen write straight into dydt without a temporary, which is
    // right only as long as dydt does not overlap `y`.
    const auto n = static_cast<Eigen::Index>(n_);
    Eigen::Map<Eigen::VectorXd>(dydt.data(), n).noalias() =
        Eigen::Map<const RowMajor>(a_.data(), n, n) * Eigen::Map<const Eigen::VectorXd>(y.data(), n);
  }
  // The system's own matrix: exact, where differences would cost two right-hand sides (2 n^2
  // products) a column.
  void jacobian(double, std::span<const double>, oa::RowMatrix& jac) const override {
    // The rows must be given their n_ columns first, since copy_n writes through jac[i].begin()
    // and does not grow the row.
    oa::reshape_rows(jac, n_, n_);
    for (std::size_t i = 0; i < n_; ++i) std::copy_n(a_.begin() + static_cast<std::ptrdiff_t>(i * n_), n_, jac[i].begin());
  }

 private:
  std::size_t n_;
  std::vector<double> a_;
};

// Presents a Python right-hand side, and optionally a Python Jacobian, to the solver as an
// OdeSystem. The solver's interface has no channel for Python errors, so the const methods report
// trouble through the shared slot, which lsoda_callback_py inspects after the solve. The object
// holds Python references and must be destroyed with the interpreter lock held.
class PythonOdeCallbackSystem final : public oa::OdeSystem {
 public:
  PythonOdeCallbackSystem(nb::object rhs, SlotHandle slot, std::size_t n, nb::object jac)
      : rhs_(std::move(rhs)), slot_(std::move(slot)), n_(n), jac_(std::move(jac)) {}
  std::uint64_t ndim() const override { return n_; }
  void rhs(double t, std::span<const double> y, std::span<double> dydt) const override {
    // The callable sees exactly n_ states and must return as many values. When it fails, the whole
    // of dydt is set to zero, so the solver never reads what was in the buffer before.
    if (record(slot_, eval_rhs_callable(rhs_.ptr(), t, y.first(n_), std::nullopt, dydt.first(n_)))) {
      for (double& v : dydt) v = 0.0;
    }
  }
  // The solve holds the interpreter lock on this thread, so a Ctrl-C is raised only inside a
  // callback; between callbacks (the stiff method's rows, made and handed over without one)
  // the signal handlers are run here, and what they raise stops the solve as a raising
  // callback does.
  bool stop_requested() const override {
    // A solve that is already cancelled stops here, without taking the lock or running the signal
    // handlers once more.
    if (kr::platform::cancel::cancelled()) return true;
    GilHold gil;
    // Zero means that no handler raised; otherwise an exception is pending and failed_call sorts
    // it. The usual KeyboardInterrupt is kept to be raised as itself, while a handler that raises,
    // say, a ValueError is recorded as text with this prefix. Both stop the solve.
    if (PyErr_CheckSignals() == 0) return false;
    record(slot_, failed_call("signal handler failed: "));
    return true;
  }
  void jacobian(double t, std::span<const double> y, RowMatrix& jac) const override {
    // Without a Python Jacobian the base class supplies one, so `jac` stays optional for every
    // method that needs a matrix.
    if (!jac_.is_valid()) {
      OdeSystem::jacobian(t, y, jac);
      return;
    }
    if (record(slot_, eval_jac_callable(jac_.ptr(), "jac", t, y.first(n_), std::nullopt, n_, n_, jac))) {
      if (jac.size() > n_) jac.resize(n_);
      while (jac.size() < n_) jac.emplace_back(n_, 0.0);
    }
  }

 private:
  nb::object rhs_;
  SlotHandle slot_;
  std::size_t n_;
  nb::object jac_;  // invalid when absent
};

// dy/dt = (sum_k params_k A_k) y; exact Jacobians.
class LinearParamOdeSystem final : public oa::ParamOdeSystem {
 public:
  // Each matrix must be n x n. Nothing is checked here: forward_sensitivity_solve_py compares
  // every shape before it builds the system.
  LinearParamOdeSystem(std::vector<Eigen::MatrixXd> a_params, std::size_t n) : a_(std::move(a_params)), n_(n) {}
  std::uint64_t ndim() const override { return n_; }
  std::uint64_t nparams() const override { return a_.size(); }
  void rhs_param(double, std::span<const double> y, std::span<const double> params,
                 std::span<double> dydt) const override {
    // Adds up params_k * A_k * y without forming the combined matrix. With one state, A_0 = [2],
    // A_1 = [-1], params = [3, 4] and y = [5], the sum is 2*3*5 - 1*4*5 = 10. For the same input
    // jac_y gives 2*3 - 1*4 = 2, and jac_params gives the row [10, -5].
    for (std::size_t i = 0; i < n_; ++i) {
      double s = 0.0;
      for (std::size_t k = 0; k < a_.size(); ++k) {
        for (std::size_t j = 0; j < n_; ++j) s += (at(k, i, j) * params[k]) * y[j];
      }
      dydt[i] = s;
    }
  }
  void jac_y(double, std::span<const double>, std::span<const double> params, RowMatrix& jac) const override {
    oa::reshape_rows(jac, n_, n_);
    // The loop below accumulates with +=, so the entries must start from zero. The solver may hand
    // in a matrix that still holds the previous Jacobian.
    for (auto& row : jac) std::fill(row.begin(), row.end(), 0.0);
    for (std::size_t k = 0; k < a_.size(); ++k) {
      for (std::size_t i = 0; i < n_; ++i) {
        for (std::size_t j = 0; j < n_; ++j) jac[i][j] += at(k, i, j) * params[k];
      }
    }
  }
  // The right-hand side is linear in the parameters, so its derivative by params_k is just A_k y.
  // Neither the time nor the parameter values enter, which is why both arguments are unnamed.
  void jac_params(double, std::span<const double> y, std::span<const double>, RowMatrix& jac) const override {
    oa::reshape_rows(jac, n_, a_.size());
    for (std::size_t i = 0; i < n_; ++i) {
      for (std::size_t k = 0; k < a_.size(); ++k) {
        double s = 0.0;
        for (std::size_t j = 0; j < n_; ++j) s += at(k, i, j) * y[j];
        jac[i][k] = s;
      }
    }
  }

 private:
  // Eigen indexes with a signed type, so the casts are kept in this one place instead of in each
  // of the loops above.
  double at(std::size_t k, std::size_t i, std::size_t j) const {
    return a_[k](static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
  }
  std::vector<Eigen::MatrixXd> a_;
  std::size_t n_;
};

// The counterpart of PythonOdeCallbackSystem for systems with parameters: its callables also
// receive the parameter list. The two Jacobians are optional independently of each other, and a
// missing one is replaced by central differences of the right-hand side. Errors take the same path
// through the shared slot, including those raised during the differences.
class PythonParamOdeCallbackSystem final : public oa::ParamOdeSystem {
 public:
  PythonParamOdeCallbackSystem(nb::object rhs, SlotHandle slot, std::size_t n, std::size_t p, nb::object jac_y,
                               nb::object jac_params)
      : rhs_(std::move(rhs)), slot_(std::move(slot)), n_(n), p_(p), jac_y_(std::move(jac_y)),
        jac_params_(std::move(jac_params)) {}
  std::uint64_t ndim() const override { return n_; }
  std::uint64_t nparams() const override { return p_; }
  void rhs_param(double t, std::span<const double> y, std::span<const double> params,
                 std::span<double> dydt) const override {
    // `params` is whatever the caller passes, not a stored copy. The differences in jac_params
    // depend on this when they evaluate the callable at shifted parameters.
    if (record(slot_, eval_rhs_callable(rhs_.ptr(), t, y.first(n_), params, dydt.first(n_)))) {
      for (double& v : dydt) v = 0.0;
    }
  }
  void jac_y(double t, std::span<const double> y, std::span<const double> params, RowMatrix& jac) const override {
    if (jac_y_.is_valid()) {
      oa::reshape_rows(jac, n_, n_);
      record(slot_, eval_jac_callable(jac_y_.ptr(), "jac_y", t, y.first(n_), params, n_, n_, jac));
      return;
    }
    // The differences go through rhs_param and not through the callable directly, so a failure at
    // a shifted state is recorded and zeroed like any other.
    oa::central_difference_jacobian(y, n_, jac, [&](std::span<const double> x, std::span<double> f) {
      rhs_param(t, x, params, f);
    });
  }
  void jac_params(double t, std::span<const double> y, std::span<const double> params,
                  RowMatrix& jac) const override {
    oa::reshape_rows(jac, n_, p_);
    if (jac_params_.is_valid()) {
      record(slot_, eval_jac_callable(jac_params_.ptr(), "jac_params", t, y.first(n_), params, n_, p_, jac));
      return;
    }
    // A private copy is needed because `params` is read-only. Each column costs two calls of the
    // right-hand side, so 3 parameters mean 6 calls for one Jacobian.
    std::vector<double> pp(params.begin(), params.end()), fp(n_, 0.0), fm(n_, 0.0);
    for (std::size_t k = 0; k < p_; ++k) {
      if (kr::platform::cancel::cancelled()) return;  // interrupted in a call: the solve stops unused
      const double pk = params[k];
      // The step grows with the parameter but never reaches zero. A parameter of 0 is shifted by
      // 1e-8; a parameter of 3 is shifted by 4e-8 each way, so the difference is divided by 8e-8.
      const double eps = (std::abs(pk) + 1.0) * 1e-8;
      pp[k] = pk + eps;
      rhs_param(t, y, pp, fp);
      pp[k] = pk - eps;
      rhs_param(t, y, pp, fm);
      // Puts the exact value back before the next column, so that only one parameter is shifted at
      // a time. Assigning pk, instead of adding eps again, leaves no rounding residue.
      pp[k] = pk;
      for (std::size_t i = 0; i < n_; ++i) jac[i][k] = (fp[i] - fm[i]) / (2 * eps);
    }
  }

 private:
  nb::object rhs_;
  SlotHandle slot_;
  std::size_t n_;
  std::size_t p_;
  nb::object jac_y_;       // invalid when absent
  nb::object jac_params_;  // invalid when absent
};

// ---------------------------------------------------------------------------------------
// Conversions shared by the functions.

// `atol`: a number for every state, or a sequence (a NumPy array) of one per state, as
// scipy's solvers take it; the solvers check its length against the state's.
void read_atol(nb::handle atol, oa::OdeOptions& o) {
  if (auto each = arg_f64_or_seq(atol, "atol", "state", o.atol)) o.set_atol_each(std::move(*each));
}

oa::OdeOptions options_from(nb::handle rtol, nb::handle atol, nb::handle h0, nb::handle h_min, nb::handle h_max,
                            nb::handle max_steps, nb::handle dense_output) {
  // Fields that are not set below keep the defaults of OdeOptions. Conversion follows the order of
  // the Python signature, so the first bad option is the one reported. Only types are converted
  // here; whether the values make sense together is not checked in this function.
  oa::OdeOptions o{};
  o.rtol = arg_f64(rtol, "rtol");
  read_atol(atol, o);
  o.h0 = arg_f64(h0, "h0");
  o.h_min = arg_f64(h_min, "h_min");
  o.h_max = arg_f64(h_max, "h_max");
  o.max_steps = arg_u64(max_steps, "max_steps");
  o.dense_output = arg_bool(dense_output, "dense_output");
  return o;
}

nb::list rows_list(const std::vector<std::vector<double>>& rows) {
  nb::list out;
  for (const auto& row : rows) out.append(float_list(row));
  return out;
}

nb::dict solution_dict(const OdeSolution& sol) {
  nb::dict out;
  out["t"] = float_list(sol.t);
  out["y"] = rows_list(sol.y);
  return out;
}

// Takes the text by value so that it can be lowered in place. Only ASCII letters change,
// independent of the locale: "LSODA" and "Rk45" are accepted, while " rk45" with its space is
// refused. The error shows the lowered text, so "RK4" is reported as 'rk4'.
oa::OdeSolverType parse_solver(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (text == "rk45") return oa::OdeSolverType::Rk45;
  if (text == "esdirk4") return oa::OdeSolverType::Esdirk4;
  if (text == "lsoda") return oa::OdeSolverType::Lsoda;
  raise_value_error("unknown solver '" + text + "'; expected 'rk45', 'esdirk4', or 'lsoda'");
}

bool is_callable(nb::handle obj) { return PyCallable_Check(obj.ptr()) != 0; }

// An optional callable: None is absent.
nb::object optional_callable(nb::handle obj, const char* message) {
  // None becomes an invalid nb::object, and that is the state the callback systems test with
  // is_valid() to choose their fallback. A real callable gains a reference here, so it outlives
  // the argument handle.
  if (obj.is_none()) return {};
  if (!is_callable(obj)) raise_value_error(message);
  return nb::borrow(obj);
}

// ---------------------------------------------------------------------------------------
// The functions.

nb::dict rk4_linear_py(nb::handle a_obj, nb::handle y0_obj, nb::handle t0_obj, nb::handle t1_obj, nb::handle dt_obj,
                       nb::handle max_steps_obj) {
  // Every Python argument is converted before the solver starts, so the solver works on plain C++
  // data. The shapes of `a` and `y0` are not compared here, unlike in lsoda_py; an error the
  // solver returns is raised with the function's name in front.
  auto a_rows = arg_f64_rows(a_obj, "a");
  auto y0 = arg_f64_seq(y0_obj, "y0");
  const double t0 = arg_f64(t0_obj, "t0");
  const double t1 = arg_f64(t1_obj, "t1");
  const double dt = arg_f64(dt_obj, "dt");
  const std::uint64_t max_steps = arg_u64(max_steps_obj, "max_steps");
  const Eigen::MatrixXd a = dmatrix_from_nested("A", a_rows);
  auto sol = run_interruptible([&] { return kr::ode::fixed::rk4_linear(a, y0, t0, t1, dt, max_steps); });
  if (!sol) raise_core_error("rk4_linear failed: ", sol.error());
  return solution_dict(*sol);
}

nb::dict rk4_linear_dde_py(nb::handle a_obj, nb::handle b_obj, nb::handle y0_obj, nb::handle hist_obj,
                           nb::handle t0_obj, nb::handle t1_obj, nb::handle tau_obj, nb::handle dt_obj,
                           nb::handle max_steps_obj) {
  auto a_rows = arg_f64_rows(a_obj, "a");
  auto b_rows = arg_f64_rows(b_obj, "b");
  auto y0 = arg_f64_seq(y0_obj, "y0");
  auto history = arg_f64_seq(hist_obj, "y_history");
  const double t0 = arg_f64(t0_obj, "t0");
  const double t1 = arg_f64(t1_obj, "t1");
  const double tau = arg_f64(tau_obj, "tau");
  const double dt = arg_f64(dt_obj, "dt");
  const std::uint64_t max_steps = arg_u64(max_steps_obj, "max_steps");
  const Eigen::MatrixXd a = dmatrix_from_nested("A", a_rows);
  const Eigen::MatrixXd b = dmatrix_from_nested("B", b_rows);
  // `history` is a single state, used for every time before the start. With t0 = 0 and tau = 0.5,
  // the delayed term at t = 0.3 refers to t = -0.2 and comes from the history, while at t = 0.8 it
  // refers to t = 0.3, inside the computed solution.
  auto sol = run_interruptible([&] { return kr::ode::dde::rk4_linear_dde(a, b, y0, history, t0, t1, tau, dt, max_steps); });
  if (!sol) raise_core_error("rk4_linear_dde failed: ", sol.error());
  return solution_dict(*sol);
}

nb::dict lsoda_py(nb::handle a_obj, nb::handle y0_obj, nb::handle t0_obj, nb::handle t1_obj, nb::handle rtol,
                  nb::handle atol, nb::handle h0, nb::handle h_min, nb::handle h_max, nb::handle max_steps,
                  nb::handle dense_output) {
  auto a_rows = arg_f64_rows(a_obj, "a");
  auto y0 = arg_f64_seq(y0_obj, "y0");
  const double t0 = arg_f64(t0_obj, "t0");
  const double t1 = arg_f64(t1_obj, "t1");
  const oa::OdeOptions options = options_from(rtol, atol, h0, h_min, h_max, max_steps, dense_output);
  const Eigen::MatrixXd a = dmatrix_from_nested("A", a_rows);
  // This test and the next must come before the system is built. LinearOdeSystem sizes itself by
  // the row count alone, so a 3x2 matrix would be read past its last column, and its rhs() maps n
  // raw values of the state without checking the length.
  if (a.rows() != a.cols()) raise_value_error("A must be square");
  if (y0.size() != static_cast<std::size_t>(a.rows())) {
    raise_value_error("y0 length (" + std::to_string(y0.size()) + ") must match system dimension (" +
                      std::to_string(a.rows()) + ")");
  }
  const LinearOdeSystem system(a);
  auto sol = run_interruptible([&] { return oa::lsoda(system, y0, t0, t1, options); });
  if (!sol) raise_core_error("lsoda failed: ", sol.error());
  return solution_dict(*sol);
}

// The implicit methods keep dense n×n matrices (Jacobian, iteration matrix; n×p more for
// sensitivities), made before the first call of the right-hand side: a state too long for
// them ends in a MemoryError that names y0 and its length.
template <class Solve>
auto solve_within_memory(const char* fn, std::size_t n, Solve&& solve) {
  // Only a bad_alloc that leaves the solve itself arrives here; a callable's own MemoryError has
  // been caught during the evaluation and waits in the slot. As a scale, one dense matrix for
  // 200,000 states needs 200,000 * 200,000 * 8 bytes, or 320 GB, although y0 itself takes just 1.6
  // MB.
  try {
    return solve();
  } catch (const std::bad_alloc&) {
    raise_python(PyExc_MemoryError, std::string(fn) + " failed: out of memory for the dense matrices of a system " +
                                        "of " + std::to_string(n) + " states (the length of y0)");
  }
}

nb::dict lsoda_callback_py(nb::handle rhs_obj, nb::handle y0_obj, nb::handle t0_obj, nb::handle t1_obj,
                           nb::handle jac_obj, nb::handle rtol, nb::handle atol, nb::handle h0, nb::handle h_min,
                           nb::handle h_max, nb::handle max_steps, nb::handle dense_output) {
  auto y0 = arg_f64_seq(y0_obj, "y0");
  const double t0 = arg_f64(t0_obj, "t0");
  const double t1 = arg_f64(t1_obj, "t1");
  const oa::OdeOptions options = options_from(rtol, atol, h0, h_min, h_max, max_steps, dense_output);
  // The solve starts only after all arguments have passed, so a bad option or a `jac` that cannot
  // be called is reported before any user code runs as a callback.
  if (y0.empty()) raise_value_error("y0 must not be empty");
  if (!is_callable(rhs_obj)) raise_value_error("rhs must be callable");
  nb::object jac = optional_callable(jac_obj, "jac must be callable");

  // Shared between this function and the system. The system lives only inside the lambda, so the
  // slot must outlast it for the recorded failure to be read afterwards.
  auto slot = std::make_shared<CallbackErrorSlot>();
  kr::Result<OdeSolution> sol = solve_within_memory("lsoda_callback", y0.size(), [&] {
    // `jac` is moved into the system, so the lambda can run only once. The system borrows `y0` and
    // the options from nobody: those go to the solver separately, by way of the enclosing
    // function's locals.
    const PythonOdeCallbackSystem system(nb::borrow(rhs_obj), slot, y0.size(), std::move(jac));
    return oa::lsoda(system, y0, t0, t1, options);
  });
  // The order of these three checks matters. An interrupt is raised as itself before anything
  // else. Then comes the callable's own failure, which is the cause when zeroed or non-finite
  // values have made the solver give up. The solver's error is reported only when neither applies.
  raise_if_interrupted(slot);
  if (auto failure = take_callback_failure(slot, !sol)) raise_value_error("lsoda callback error: " + *failure);
  if (!sol) raise_core_error("lsoda failed: ", sol.error());
  return solution_dict(*sol);
}

// `sens` has one more level of nesting than `y`: each element of sol.sens is a matrix and becomes
// a list of rows. The order of the elements is passed on unchanged.
nb::dict sensitivity_dict(const oa::OdeSensitivitySolution& sol) {
  nb::dict out;
  out["t"] = float_list(sol.t);
  out["y"] = rows_list(sol.y);
  nb::list sens;
  for (const auto& s : sol.sens) sens.append(rows_list(s));
  out["sens"] = sens;
  return out;
}

nb::dict forward_sensitivity_solve_py(nb::handle a_obj, nb::handle params_obj, nb::handle y0_obj, nb::handle t0_obj,
                                      nb::handle t1_obj, nb::handle solver_obj, nb::handle rtol, nb::handle atol,
                                      nb::handle h0, nb::handle h_min, nb::handle h_max, nb::handle max_steps,
                                      nb::handle dense_output) {
  auto matrices = arg_f64_matrices(a_obj, "a_params");
  auto params = arg_f64_seq(params_obj, "params");
  auto y0 = arg_f64_seq(y0_obj, "y0");
  const double t0 = arg_f64(t0_obj, "t0");
  const double t1 = arg_f64(t1_obj, "t1");
  const std::string solver_text = arg_str(solver_obj, "solver");
  const oa::OdeOptions options = options_from(rtol, atol, h0, h_min, h_max, max_steps, dense_output);

  // Must come first, because the shape checks below read a_params[0] to learn the state dimension.
  if (matrices.empty()) raise_value_error("a_params must not be empty");
  if (params.size() != matrices.size()) {
    raise_value_error("params length (" + std::to_string(params.size()) + ") must equal number of A_p matrices (" +
                      std::to_string(matrices.size()) + ")");
  }
  std::vector<Eigen::MatrixXd> a_params;
  a_params.reserve(matrices.size());
  for (std::size_t k = 0; k < matrices.size(); ++k) {
    // The index goes into the name so that a conversion error points at one matrix of the list,
    // for example "a_params[1]".
    a_params.push_back(dmatrix_from_nested("a_params[" + std::to_string(k) + "]", matrices[k]));
  }
  // The first matrix fixes the dimension and the others must agree with it. With n = 2, a second
  // matrix of 2x3 raises "a_params[1] must be 2x2, got 2x3". These checks are what
  // LinearParamOdeSystem relies on when it indexes without bounds of its own.
  const Eigen::Index n = a_params[0].rows();
  if (a_params[0].cols() != n) raise_value_error("a_params[0] must be square");
  for (std::size_t k = 0; k < a_params.size(); ++k) {
    const auto& m = a_params[k];
    if (m.rows() != n || m.cols() != n) {
      raise_value_error("a_params[" + std::to_string(k) + "] must be " + std::to_string(n) + "x" + std::to_string(n) +
                        ", got " + std::to_string(m.rows()) + "x" + std::to_string(m.cols()));
    }
  }
  if (y0.size() != static_cast<std::size_t>(n)) {
    raise_value_error("y0 length (" + std::to_string(y0.size()) + ") must match state dimension (" +
                      std::to_string(n) + ")");
  }
  const oa::OdeSolverType solver = parse_solver(solver_text);
  // The matrices are moved into the system, so a_params must not be used after this line. `n` was
  // copied out earlier and stays valid.
  const LinearParamOdeSystem system(std::move(a_params), static_cast<std::size_t>(n));
  auto sol = run_interruptible([&] { return oa::forward_sensitivity_solve(system, params, y0, t0, t1, options, solver); });
  if (!sol) raise_core_error("forward_sensitivity_solve failed: ", sol.error());
  return sensitivity_dict(*sol);
}

nb::dict forward_sensitivity_solve_callback_py(nb::handle rhs_obj, nb::handle params_obj, nb::handle y0_obj,
                                               nb::handle t0_obj, nb::handle t1_obj, nb::handle jac_y_obj,
                                               nb::handle jac_params_obj, nb::handle solver_obj, nb::handle rtol,
                                               nb::handle atol, nb::handle h0, nb::handle h_min, nb::handle h_max,
                                               nb::handle max_steps, nb::handle dense_output) {
  // An empty `params` is not refused here, in contrast to the matrix version: the callable then
  // receives an empty list as its third argument, and the difference loop over the parameters has
  // nothing to do.
  auto params = arg_f64_seq(params_obj, "params");
  auto y0 = arg_f64_seq(y0_obj, "y0");
  const double t0 = arg_f64(t0_obj, "t0");
  const double t1 = arg_f64(t1_obj, "t1");
  const std::string solver_text = arg_str(solver_obj, "solver");
  const oa::OdeOptions options = options_from(rtol, atol, h0, h_min, h_max, max_steps, dense_output);

  if (y0.empty()) raise_value_error("y0 must not be empty");
  if (!is_callable(rhs_obj)) raise_value_error("rhs must be callable");
  nb::object jac_y = optional_callable(jac_y_obj, "jac_y must be callable");
  nb::object jac_params = optional_callable(jac_params_obj, "jac_params must be callable");
  const oa::OdeSolverType solver = parse_solver(solver_text);

  // Both Jacobians and the right-hand side share this one slot, so the failure kept is the first
  // one across all three callables.
  auto slot = std::make_shared<CallbackErrorSlot>();
  kr::Result<oa::OdeSensitivitySolution> sol = solve_within_memory("forward_sensitivity_solve_callback", y0.size(), [&] {
    const PythonParamOdeCallbackSystem system(nb::borrow(rhs_obj), slot, y0.size(), params.size(), std::move(jac_y),
                                              std::move(jac_params));
    return oa::forward_sensitivity_solve(system, params, y0, t0, t1, options, solver);
  });
  // Same order as in lsoda_callback_py: the interrupt first, then the callable's failure, then the
  // solver's own error, so that the message names the cause and not its consequence.
  raise_if_interrupted(slot);
  if (auto failure = take_callback_failure(slot, !sol)) {
    raise_value_error("forward_sensitivity_solve callback error: " + *failure);
  }
  if (!sol) raise_core_error("forward_sensitivity_solve failed: ", sol.error());
  return sensitivity_dict(*sol);
}

// The default of h_max, meaning no upper bound on the step. Python has no literal for infinity, so
// the signatures below show it as `...`.
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// The texts in nb::sig are written by hand and repeat the defaults given to param(). Nothing ties
// the two together, so a changed default has to be edited in both places, or the displayed
// signature will differ from the behaviour.
void register_ode(nb::module_& m) {
  m.def("rk4_linear", &rk4_linear_py, param("a"), param("y0"), param("t0"), param("t1"), param("dt"), nb::kw_only(),
        param("max_steps") = 100000,
        nb::sig("def rk4_linear(a, y0, t0, t1, dt, *, max_steps=100000)"),
        "Fixed-step RK4 integration for a linear ODE system `dy/dt = A y`.\n\n"
        "Returns a dict: {\"t\": [...], \"y\": [[...], ...]}.");
  m.def("rk4_linear_dde", &rk4_linear_dde_py, param("a"), param("b"), param("y0"), param("y_history"), param("t0"),
        param("t1"), param("tau"), param("dt"), nb::kw_only(), param("max_steps") = 100000,
        nb::sig("def rk4_linear_dde(a, b, y0, y_history, t0, t1, tau, dt, *, max_steps=100000)"),
        "Fixed-step RK4 integration for a linear fixed-delay DDE system:\n\n"
        "`dy/dt = A y(t) + B y(t - tau)`, with constant pre-history `y(t<=t0)=y_history`.\n\n"
        "Returns a dict: {\"t\": [...], \"y\": [[...], ...]}.");
  m.def("lsoda", &lsoda_py, param("a"), param("y0"), param("t0"), param("t1"), nb::kw_only(), param("rtol") = 1e-6,
        param("atol") = 1e-9, param("h0") = 0.0, param("h_min") = 1e-14, param("h_max") = kInf,
        param("max_steps") = 100000, param("dense_output") = true,
        nb::sig("def lsoda(a, y0, t0, t1, *, rtol=1e-6, atol=1e-9, h0=0.0, h_min=1e-14, h_max=..., "
                "max_steps=100000, dense_output=True)"),
        "LSODA-style adaptive integration for linear systems `dy/dt = A y`.\n\n"
        "`atol` is one absolute tolerance for every state or a sequence of one per state.");
  // In the docstring the literal is broken right after `\x82`. A hex escape takes in every hex
  // digit that follows, so an `f` in the same literal would become part of the escape.
  m.def("lsoda_callback", &lsoda_callback_py, param("rhs"), param("y0"), param("t0"), param("t1"), nb::kw_only(),
        param("jac") = nb::none(), param("rtol") = 1e-6, param("atol") = 1e-9, param("h0") = 0.0,
        param("h_min") = 1e-14, param("h_max") = kInf, param("max_steps") = 100000, param("dense_output") = true,
        nb::sig("def lsoda_callback(rhs, y0, t0, t1, *, jac=None, rtol=1e-6, atol=1e-9, h0=0.0, h_min=1e-14, "
                "h_max=..., max_steps=100000, dense_output=True)"),
        "LSODA-style adaptive integration using Python callbacks.\n\n"
        "`rhs(t, y) -> list[float]` is required.\n"
        "Optional `jac(t, y) -> list[list[float]]` supplies `\xe2\x88\x82" "f/\xe2\x88\x82" "y`.\n"
        "`atol` is one absolute tolerance for every state or a sequence of one per state (as scipy's "
        "solvers take it): states that live far below the others need their own.");
  m.def("forward_sensitivity_solve", &forward_sensitivity_solve_py, param("a_params"), param("params"), param("y0"),
        param("t0"), param("t1"), nb::kw_only(), param("solver") = "lsoda", param("rtol") = 1e-6,
        param("atol") = 1e-9, param("h0") = 0.0, param("h_min") = 1e-14, param("h_max") = kInf,
        param("max_steps") = 100000, param("dense_output") = true,
        nb::sig("def forward_sensitivity_solve(a_params, params, y0, t0, t1, *, solver=\"lsoda\", rtol=1e-6, "
                "atol=1e-9, h0=0.0, h_min=1e-14, h_max=..., max_steps=100000, dense_output=True)"),
        "Forward sensitivity solve for linear parametric systems:\n"
        "`dy/dt = (sum_p params[p] * A_p) y`.\n\n"
        "`atol` is one absolute tolerance for every state or a sequence of one per state; a state's "
        "tolerance also holds for its sensitivities.");
  // Both Jacobians default to None, which optional_callable turns into an absent callable, so a
  // user can supply either one, both or neither. The solver name goes through parse_solver like
  // any user text, default included.
  m.def("forward_sensitivity_solve_callback", &forward_sensitivity_solve_callback_py, param("rhs"), param("params"),
        param("y0"), param("t0"), param("t1"), nb::kw_only(), param("jac_y") = nb::none(),
        param("jac_params") = nb::none(), param("solver") = "lsoda", param("rtol") = 1e-6, param("atol") = 1e-9,
        param("h0") = 0.0, param("h_min") = 1e-14, param("h_max") = kInf, param("max_steps") = 100000,
        param("dense_output") = true,
        nb::sig("def forward_sensitivity_solve_callback(rhs, params, y0, t0, t1, *, jac_y=None, jac_params=None, "
                "solver=\"lsoda\", rtol=1e-6, atol=1e-9, h0=0.0, h_min=1e-14, h_max=..., max_steps=100000, "
                "dense_output=True)"),
        "Forward sensitivity solve using Python callbacks.\n\n"
        "Required callback:\n"
        "- `rhs(t, y, params) -> list[float]`\n\n"
        "Optional Jacobian callbacks:\n"
        "- `jac_y(t, y, params) -> list[list[float]]`\n"
        "- `jac_params(t, y, params) -> list[list[float]]`\n\n"
        "`atol` is one absolute tolerance for every state or a sequence of one per state; a state's "
        "tolerance also holds for its sensitivities.");
}

}  // namespace kr::py
