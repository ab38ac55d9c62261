#include "errors.hpp"

#include "platform/cancel.hpp"

#include <exception>
#include <new>
#include <string>

namespace nb = nanobind;

namespace kr::py {

namespace {

PyObject* make_text(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

void set_fault(std::string_view what) {
  std::string message = "internal fault: ";
  message += what;
  PyObject* text = make_text(message);
  if (text == nullptr) return;  // the decoding error stays pending
  PyObject* type = internal_fault_type();
  PyErr_SetObject(type != nullptr ? type : PyExc_SystemError, text);
  Py_DECREF(text);
}

void translate_fault(const std::exception_ptr& p, void*) {
  try {
    std::rethrow_exception(p);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_fault(e.what());
  } catch (...) {
    set_fault("unknown C++ exception");
  }
}

}  // namespace

PyObject* internal_fault_type() {
  // Built once and kept for the life of the process (a second import reuses it).
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "korvalis.PanicException",
      "An internal fault of korvalis (a bug, not bad input). Please report it.",
      PyExc_BaseException, nullptr);
  return type;
}

void install_fault_translator() {
  if (internal_fault_type() == nullptr) {
    if (PyErr_Occurred() == nullptr) PyErr_SetString(PyExc_ImportError, "cannot create the fault exception type");
    throw nb::python_error();
  }
  static bool installed = false;
  if (installed) return;
  nb::register_exception_translator(&translate_fault);
  installed = true;
}

void raise_python(PyObject* type, std::string_view message) {
  // Every path leaves an exception pending before throwing: nanobind aborts on a
  // python_error without one.
  PyObject* text = make_text(message);
  if (text != nullptr) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  throw nb::python_error();
}

void raise_value_error(std::string_view message) { raise_python(PyExc_ValueError, message); }

void raise_value_error_with_causes(std::string_view message, std::span<const std::string> causes) {
  // Built from the innermost cause outwards; each exception owns the one it was caused by.
  PyObject* cause = nullptr;
  auto link = [&](std::string_view text) {
    PyObject* args = make_text(text);
    PyObject* exc = args != nullptr ? PyObject_CallOneArg(PyExc_ValueError, args) : nullptr;
    Py_XDECREF(args);
    if (exc == nullptr) {
      Py_XDECREF(cause);
      throw nb::python_error();  // the failed call left its exception pending
    }
    if (cause != nullptr) PyException_SetCause(exc, cause);  // steals the reference
    cause = exc;
  };
  for (auto it = causes.rbegin(); it != causes.rend(); ++it) link(*it);
  link(message);
  PyErr_SetObject(PyExc_ValueError, cause);
  Py_DECREF(cause);
  throw nb::python_error();
}

void raise_type_error(std::string_view message) { raise_python(PyExc_TypeError, message); }

void raise_core_error(std::string_view phrase, const kr::Error& error) {
  // Work stopped by a cancel request (Ctrl-C in another long call of this process) ends
  // as the interrupt it is, not as a failure of the operation.
  if (kr::platform::cancel::is_cancelled_error(error)) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw nb::python_error();
  }
  std::string message(phrase);
  message += error.display();
  raise_value_error(message);
}

}  // namespace kr::py
