#pragma once
// How failures leave the binding layer.
//
// Bad input raises ValueError/TypeError with the fixed texts of each function. A C++
// exception that escapes a binding unexpectedly is an internal fault: it reaches Python
// as the fault exception below, which derives from BaseException (so `except Exception`
// does not swallow it) and is deliberately not an attribute of the module.

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nanobind/nanobind.h>

#include "core/error.hpp"

namespace kr::py {

// The internal-fault exception type, created once per process.
PyObject* internal_fault_type();

// Registers the translator that maps escaping C++ exceptions to MemoryError
// (std::bad_alloc) or to the internal-fault exception (anything else).
void install_fault_translator();

// Makes every internal fault raised by a function, method, constructor or property of `m`
// (and of the classes it holds) name that function: "internal fault in <qualname>: <what>".
// Call it once the module is complete; objects already handled (a second import reusing the
// classes) are left as they are.
void name_internal_faults(nanobind::module_& m);
// Whether faults of the function object `fn` are named (for tests).
bool names_internal_faults(nanobind::handle fn);

// Raise a Python exception of `type` with a UTF-8 message (invalid bytes are replaced,
// embedded NULs are kept). Never returns.
[[noreturn]] void raise_python(PyObject* type, std::string_view message);
[[noreturn]] void raise_value_error(std::string_view message);
[[noreturn]] void raise_type_error(std::string_view message);
// ValueError `message` whose __cause__ is a ValueError of causes[0], whose own __cause__ is
// one of causes[1], and so on (outermost first).
[[noreturn]] void raise_value_error_with_causes(std::string_view message, std::span<const std::string> causes);

// Issues a RuntimeWarning with `message` (UTF-8); raises when the warning filters turn it
// into an error.
void warn_runtime(const std::string& message);

// ValueError made of the operation's phrase and the core error's display text,
// e.g. raise_core_error("Fit failed: ", err) -> "Fit failed: Validation error: ...".
[[noreturn]] void raise_core_error(std::string_view phrase, const kr::Error& error);

// Refuses, before any work, a call whose result of `count` items (the length of the
// argument `arg`) at about `bytes_each` bytes each (its C++ record and Python objects)
// does not fit in the memory available: raise_core_error(phrase, "<arg> has <count>
// points: the result needs about <b> bytes, more than the <a> bytes of memory available").
void check_result_fits(std::uint64_t count, std::uint64_t bytes_each, std::string_view arg, std::string_view phrase);

// The value of `r`, or raise_core_error(phrase, its error).
template <class T>
T unwrap_or_raise(kr::Result<T> r, std::string_view phrase = "") {
  if (!r) raise_core_error(phrase, r.error());
  return std::move(*r);
}

}  // namespace kr::py
