#include "errors.hpp"

#include "interrupt.hpp"
#include "platform/cancel.hpp"
#include "platform/memory.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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

// --- Naming the function an internal fault escaped from ---------------------------------
//
// nanobind's exception translators see only the exception, so the name is added one level
// up: every nanobind function object of the module is called through its vectorcall entry
// point (the pointer at Py_TYPE(f)->tp_vectorcall_offset; bound methods and constructors
// read the same pointer), and that pointer is swapped for a trampoline that calls the
// original and, only on a failure with the fault exception pending, puts the function's
// qualified name into the fault's text. The success path costs one indirect call.

using Vectorcall = PyObject* (*)(PyObject*, PyObject* const*, std::size_t, PyObject*);

// nanobind picks one of a handful of entry points per function (by its argument shape);
// each distinct one gets its own trampoline instance.
constexpr std::size_t kMaxEntryPoints = 12;
std::array<Vectorcall, kMaxEntryPoints> g_original{};
std::size_t g_n_original = 0;

// Qualified name of every wrapped object; read only when a fault is being named.
std::unordered_map<PyObject*, PyObject*>& fault_names() {
  static auto* names = new std::unordered_map<PyObject*, PyObject*>();  // lives for the process
  return *names;
}

constexpr std::string_view kFaultPrefix = "internal fault: ";

// Rewrites the pending fault "internal fault: <what>" as "internal fault in <name>: <what>".
// A fault already named (raised by a nested call of another function) keeps its name.
void name_pending_fault(PyObject* self) {
  PyObject* type = internal_fault_type();
  if (type == nullptr || PyErr_ExceptionMatches(type) == 0) return;
  auto it = fault_names().find(self);
  if (it == fault_names().end()) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* value = PyErr_GetRaisedException();
#else
  PyObject *etype = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&etype, &value, &traceback);
  PyErr_NormalizeException(&etype, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
#endif
  if (value != nullptr) {
    PyObject* args = PyObject_GetAttrString(value, "args");
    PyObject* text = (args != nullptr && PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 1)
                         ? PyTuple_GET_ITEM(args, 0)
                         : nullptr;
    Py_ssize_t size = 0;
    const char* utf8 = (text != nullptr && PyUnicode_Check(text)) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
    if (utf8 != nullptr && static_cast<std::size_t>(size) >= kFaultPrefix.size() &&
        std::memcmp(utf8, kFaultPrefix.data(), kFaultPrefix.size()) == 0) {
      PyObject* named = PyUnicode_FromFormat("internal fault in %U: %s", it->second, utf8 + kFaultPrefix.size());
      PyObject* new_args = named != nullptr ? PyTuple_Pack(1, named) : nullptr;
      if (new_args != nullptr) PyObject_SetAttrString(value, "args", new_args);
      Py_XDECREF(new_args);
      Py_XDECREF(named);
    }
    Py_XDECREF(args);
    // Whatever went wrong above, the fault itself is what the caller sees.
    PyErr_Clear();
  }
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(value);
#else
  PyErr_Restore(etype, value, traceback);
#endif
}

template <std::size_t K>
PyObject* named_entry(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
#ifdef KR_PY_TEST_HOOKS
  detail::call_entered(self);
#endif
  PyObject* result = g_original[K](self, args, nargsf, kwnames);
#ifdef KR_PY_TEST_HOOKS
  detail::call_left(self);
#endif
  if (result == nullptr) [[unlikely]]
    name_pending_fault(self);
  return result;
}

template <std::size_t... K>
constexpr std::array<Vectorcall, sizeof...(K)> make_trampolines(std::index_sequence<K...>) {
  return {&named_entry<K>...};
}
constexpr std::array<Vectorcall, kMaxEntryPoints> kTrampolines =
    make_trampolines(std::make_index_sequence<kMaxEntryPoints>{});

bool is_trampoline(Vectorcall f) {
  for (Vectorcall t : kTrampolines)
    if (t == f) return true;
  return false;
}

bool is_nanobind_function(PyObject* obj) {
  const char* name = Py_TYPE(obj)->tp_name;
  return std::strcmp(name, "nanobind.nb_func") == 0 || std::strcmp(name, "nanobind.nb_method") == 0;
}

void wrap_function(PyObject* fn, const std::string& qualname) {
  const Py_ssize_t offset = Py_TYPE(fn)->tp_vectorcall_offset;
  if (offset <= 0) return;
  auto* slot = reinterpret_cast<Vectorcall*>(reinterpret_cast<char*>(fn) + offset);
  const Vectorcall original = *slot;
  if (original == nullptr || is_trampoline(original)) return;
  std::size_t k = 0;
  while (k < g_n_original && g_original[k] != original) ++k;
  if (k == g_n_original) {
    if (k == kMaxEntryPoints) return;  // an entry point nanobind never had: left unnamed
    g_original[k] = original;
    ++g_n_original;
  }
  PyObject* name = PyUnicode_DecodeUTF8(qualname.data(), static_cast<Py_ssize_t>(qualname.size()), "replace");
  if (name == nullptr) throw nb::python_error();
  auto [it, inserted] = fault_names().try_emplace(fn, name);
  if (!inserted) {
    Py_DECREF(it->second);
    it->second = name;
  }
  *slot = kTrampolines[k];
}

std::string utf8_of(nb::handle text) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (utf8 == nullptr) throw nb::python_error();
  return {utf8, static_cast<std::size_t>(size)};
}

class FaultNamer {
 public:
  void visit(nb::handle value, const std::string& qualname) {
    PyObject* obj = value.ptr();
    if (is_nanobind_function(obj)) {
      wrap_function(obj, qualname);
    } else if (PyType_Check(obj)) {
      visit_class(obj, qualname);
    } else if (PyObject_TypeCheck(obj, &PyProperty_Type)) {
      for (const char* accessor : {"fget", "fset", "fdel"}) {
        nb::object part = nb::getattr(value, accessor, nb::none());
        if (!part.is_none()) visit(part, qualname);
      }
    } else if (PyObject_TypeCheck(obj, &PyStaticMethod_Type) || PyObject_TypeCheck(obj, &PyClassMethod_Type)) {
      nb::object inner = nb::getattr(value, "__func__", nb::none());
      if (!inner.is_none()) visit(inner, qualname);
    } else if (nb::hasattr(value, "fget") && is_nanobind_function(nb::getattr(value, "fget").ptr())) {
      // nanobind's static properties are their own property type.
      visit(nb::getattr(value, "fget"), qualname);
      nb::object setter = nb::getattr(value, "fset", nb::none());
      if (!setter.is_none()) visit(setter, qualname);
    }
  }

 private:
  void visit_class(PyObject* type, const std::string& qualname) {
    if (!nb::type_check(nb::handle(type)) || !seen_.insert(type).second) return;  // only our own classes, once
    nb::dict members = nb::borrow<nb::dict>(reinterpret_cast<PyTypeObject*>(type)->tp_dict);
    for (auto [key, member] : members) {
      if (!PyUnicode_Check(key.ptr())) continue;
      visit(member, qualname + "." + utf8_of(key));
    }
  }

  std::unordered_set<PyObject*> seen_;
};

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

void warn_runtime(const std::string& message) {
  if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) throw nanobind::python_error();
}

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

void check_result_fits(std::uint64_t count, std::uint64_t bytes_each, std::string_view arg, std::string_view phrase) {
  const unsigned __int128 wide = static_cast<unsigned __int128>(count) * bytes_each;
  const std::uint64_t bytes = wide > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(wide);
  const std::uint64_t available = kr::platform::available_memory_bytes();
  if (bytes <= available) return;
  raise_core_error(phrase, kr::Error::validation(std::string(arg) + " has " + std::to_string(count) +
                                                 " points: the result needs about " + std::to_string(bytes) +
                                                 " bytes, more than the " + std::to_string(available) +
                                                 " bytes of memory available"));
}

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

bool names_internal_faults(nb::handle fn) {
  PyObject* obj = fn.ptr();
  if (!is_nanobind_function(obj)) return false;
  const Py_ssize_t offset = Py_TYPE(obj)->tp_vectorcall_offset;
  return offset > 0 && is_trampoline(*reinterpret_cast<Vectorcall*>(reinterpret_cast<char*>(obj) + offset)) &&
         fault_names().count(obj) != 0;
}

void name_internal_faults(nb::module_& m) {
  FaultNamer namer;
  nb::dict members = nb::borrow<nb::dict>(PyModule_GetDict(m.ptr()));
  for (auto [key, member] : members) {
    if (!PyUnicode_Check(key.ptr())) continue;
    namer.visit(member, utf8_of(key));
  }
}

}  // namespace kr::py
