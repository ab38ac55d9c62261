#pragma once
// The argument conversion kit of korvalis._core.
//
// Every binding declares its Python parameters as objects (with `param`, so that None
// reaches the converter) and converts them here. A value of the wrong Python type raises
// TypeError "argument '<name>': <reason>"; an integer out of its parameter's range (a
// negative count, one too large) raises OverflowError "argument '<name>': [item i: ]<the
// interpreter's text>"; other conversion errors of the interpreter (a UnicodeEncodeError
// for a lone surrogate, the exception raised by a number-like object) pass unchanged.
//
// Vectors arrive in one of two ways: `extract_f64_vec` (parameter vectors and observations:
// float64 buffers of any stride are copied in one call, anything else is read as a
// sequence) and the `arg_*_seq` converters (sequences only, item by item).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "deferred_release.hpp"
#include "interrupt.hpp"

namespace kr::py {

namespace nb = nanobind;

// A named parameter that also accepts None, so that the kit (not the dispatcher) judges it.
inline auto param(const char* name) { return nb::arg(name).none(); }

// The short name of obj's type, as the TypeError texts show it ("str", "HistFactoryModel").
std::string py_type_name(nb::handle obj);

// TypeError "argument '<arg>': <reason>".
[[noreturn]] void raise_arg_type_error(std::string_view arg, std::string_view reason);

// Scalars. `arg` names the parameter in TypeError texts.
std::string arg_str(nb::handle obj, std::string_view arg);           // str only, read as UTF-8
// A file path: a str, or an os.PathLike whose __fspath__ gives a str (a pathlib.Path), read
// as os.fspath reads it. Bytes, and a PathLike that gives bytes, are refused like any other
// type: TypeError "argument '<name>': expected str or os.PathLike, got <type>".
std::string arg_path(nb::handle obj, std::string_view arg);
bool arg_bool(nb::handle obj, std::string_view arg);                 // bool or numpy.bool_
std::uint64_t arg_u64(nb::handle obj, std::string_view arg);         // integer-index protocol
std::uint32_t arg_u32(nb::handle obj, std::string_view arg);
std::int64_t arg_i64(nb::handle obj, std::string_view arg);          // integer-index protocol
double arg_f64(nb::handle obj, std::string_view arg);                // float(), __float__, __index__
// None gives an empty optional; anything else converts as above.
std::optional<std::string> arg_opt_str(nb::handle obj, std::string_view arg);
std::optional<bool> arg_opt_bool(nb::handle obj, std::string_view arg);
std::optional<std::uint64_t> arg_opt_u64(nb::handle obj, std::string_view arg);
std::optional<std::uint32_t> arg_opt_u32(nb::handle obj, std::string_view arg);
std::optional<double> arg_opt_f64(nb::handle obj, std::string_view arg);

// A number or a sequence of numbers (a tolerance for all items or one for each): a number
// (a zero-dimensional array included) goes to `scalar` and gives no vector; a sequence or a
// one-dimensional float64 buffer gives its items, which callers that need one per item must
// find non-empty: an empty one raises ValueError "<arg> must be a number or one number per
// <item>, got an empty sequence".
std::optional<std::vector<double>> arg_f64_or_seq(nb::handle obj, std::string_view arg, std::string_view item,
                                                  double& scalar);

// Sequences (a str is refused, so text is never read as characters).
std::vector<double> arg_f64_seq(nb::handle obj, std::string_view arg);
std::vector<std::optional<double>> arg_opt_f64_seq(nb::handle obj, std::string_view arg);
std::vector<std::string> arg_str_seq(nb::handle obj, std::string_view arg);
// Booleans: each item a bool or a NumPy boolean (an int is refused); a one-dimensional
// buffer of C bools (a NumPy bool array) is read in one pass.
std::vector<bool> arg_bool_seq(nb::handle obj, std::string_view arg);
// Event flags as the peers take them: booleans, or numbers equal to 0 or 1 (integers, and
// floats such as a float32 column read from a Parquet file); another number raises
// ValueError "<arg> must be booleans or 0/1, got <value> at index <i>".
std::vector<bool> arg_event_seq(nb::handle obj, std::string_view arg);
// Integers read through the integer-index protocol (a float is refused); a negative or
// too large value raises OverflowError. Bytes: a value outside 0..255 raises
// OverflowError "out of range integral type conversion attempted"; with `raw_bytes`, a
// bytes or bytearray object is taken byte by byte.
std::vector<std::uint64_t> arg_u64_seq(nb::handle obj, std::string_view arg);
std::vector<std::uint32_t> arg_u32_seq(nb::handle obj, std::string_view arg);
std::vector<std::int64_t> arg_i64_seq(nb::handle obj, std::string_view arg);
std::vector<std::uint8_t> arg_u8_seq(nb::handle obj, std::string_view arg, bool raw_bytes = false);
// A matrix or a list of observation rows given as a sequence of rows.
std::vector<std::vector<double>> arg_f64_rows(nb::handle obj, std::string_view arg);
std::vector<std::vector<std::optional<double>>> arg_opt_f64_rows(nb::handle obj,
                                                                 std::string_view arg);
// A sequence of 2-tuples of numbers, e.g. (center, width) pairs; a list in place of a
// tuple is refused.
std::vector<std::pair<double, double>> arg_f64_pairs(nb::handle obj, std::string_view arg);
// A sequence of 2-tuples (number, count): the first item read as a float, the second
// through the integer-index protocol as an unsigned 64-bit integer; a list in place of a
// tuple is refused.
std::vector<std::pair<double, std::uint64_t>> arg_f64_u64_pairs(nb::handle obj, std::string_view arg);
// A list of matrices, each a sequence of rows.
std::vector<std::vector<std::vector<double>>> arg_f64_matrices(nb::handle obj, std::string_view arg);

// A float vector from a float64 buffer (native byte order, 8-byte aligned; zero or one
// dimension; copied in logical C order, so strided and reversed views work) or otherwise
// from a sequence of numbers. A float64 buffer of two or more dimensions raises ValueError
// "<arg> buffer must be 1D (or scalar), got ndim > 1".
std::vector<double> extract_f64_vec(nb::handle obj, std::string_view arg = "params");

// A new list of Python floats (made in one allocation of the list).
nb::object py_float_list(std::span<const double> values);

// A new list of n items, item(i) giving each as a new reference (nullptr with a Python
// error set); the signal handlers run every `check_every` items (a power of two), so that
// Ctrl-C also stops the building of a result of millions of items.
template <class Item>
nb::list checked_list(std::size_t n, Item&& item, std::uint64_t check_every = 65536) {
  nb::object out = nb::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!out.is_valid()) throw nb::python_error();
  for (std::size_t i = 0; i < n; ++i) {
    try {
      check_signals_every(i, check_every);
      PyObject* v = item(i);
      if (v == nullptr) throw nb::python_error();
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), v);
    } catch (...) {
      // The list ends at the items made: its release then reads no more than those (a list of
      // 10^7 empty slots took a pass over their 80 MB, never touched until then).
      // Its items made so far (tens of millions of floats at a late Ctrl-C) are released over
      // the interpreter's loop, not on the way to the exception.
      Py_SET_SIZE(reinterpret_cast<PyVarObject*>(out.ptr()), static_cast<Py_ssize_t>(i));
      DeferredRelease::push(out.release().ptr());
      throw;
    }
  }
  return nb::borrow<nb::list>(out);
}

// A parameter vector read for one call: a native float64, C-contiguous one-dimensional
// buffer is read in place (the view is held until the reader goes); anything else takes
// the road of extract_f64_vec (of arg_f64_seq when `sequence_only`), errors included.
// The caller keeps the interpreter lock (or the argument alive) while it reads values().
class F64Params {
 public:
  explicit F64Params(nb::handle obj, std::string_view arg = "params", bool sequence_only = false);
  ~F64Params();
  F64Params(const F64Params&) = delete;
  F64Params& operator=(const F64Params&) = delete;
  std::span<const double> values() const noexcept { return values_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
  std::vector<double> copy_;
  std::span<const double> values_;
};

// A two-dimensional float64 buffer (native byte order, aligned items, any strides: C or
// Fortran order, a slice, a transposed view) held open for reading until the reader goes;
// taken() is false for anything else, which the caller then reads as a sequence of rows.
// Element (i, j) at data()[i * row_stride() + j * col_stride()]. Read under the
// interpreter lock.
class F64MatrixBuffer {
 public:
  explicit F64MatrixBuffer(nb::handle obj);
  ~F64MatrixBuffer();
  F64MatrixBuffer(const F64MatrixBuffer&) = delete;
  F64MatrixBuffer& operator=(const F64MatrixBuffer&) = delete;
  bool taken() const noexcept { return held_; }
  const double* data() const noexcept { return static_cast<const double*>(view_.buf); }
  std::uint64_t rows() const noexcept { return rows_; }
  std::uint64_t cols() const noexcept { return cols_; }
  std::int64_t row_stride() const noexcept { return row_stride_; }
  std::int64_t col_stride() const noexcept { return col_stride_; }
  // Hands the open buffer to a shared owner, which releases it (taking the interpreter
  // lock) when its last copy goes; data() stays valid for that long. Null when not taken.
  std::shared_ptr<const void> share();

 private:
  Py_buffer view_{};
  bool held_ = false;
  std::uint64_t rows_ = 0;
  std::uint64_t cols_ = 0;
  std::int64_t row_stride_ = 0;
  std::int64_t col_stride_ = 0;
};

// ValueError "expected <name> length = model.dim() = <n>, got <m>" or
// "<name> must contain only finite values"; the length is checked first.
void validate_f64_vec(std::string_view name, const std::vector<double>& values,
                      std::uint64_t expected_len);

// A matrix returned by a Python callback: the first problem as a message, or nothing.
std::optional<std::string> validate_mat_finite(std::string_view name,
                                               const std::vector<std::vector<double>>& rows,
                                               std::uint64_t expected_rows,
                                               std::uint64_t expected_cols);

// "<prefix>[<index>]", the name of one element of a list argument, e.g. "y[3]".
std::string element_name(std::string_view prefix, std::uint64_t index);

}  // namespace kr::py
