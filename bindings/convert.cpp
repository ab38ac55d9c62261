/*
 * Converts Python arguments into C++ numbers, strings, paths, vectors and nested rows, and turns a
 * failed conversion into a Python exception that in most cases names the argument. Several of the
 * numeric and boolean sequence converters first try to read a matching buffer in bulk; when that
 * road is not taken they walk the object item by item. A context string such as "row 2: " is
 * passed down the nested converters and extended at each level, so an error points to its place.
 * The two buffer classes near the end keep a view open so float64 data can be read without a copy.
 * Callers must hold the interpreter lock; only the slice helper lets it go for a while.
 */
#include "convert.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "errors.hpp"
#include "platform/number_text.hpp"

namespace kr::py {

namespace {

// Never reserve more than this many elements from a length hint: an object may report
// any length, and the vector still grows to the real size.
constexpr Py_ssize_t kMaxReserveHint = Py_ssize_t{1} << 20;
// Check for Ctrl-C every this many items of a long sequence.
constexpr std::uint64_t kSignalCheckInterval = std::uint64_t{1} << 20;

// Keeps only what follows the last dot of the type's name, so "numpy.ndarray" gives "ndarray" and
// "int", which has no dot, stays whole.
std::string type_name(PyObject* obj) {
  const char* full = Py_TYPE(obj)->tp_name;
  const char* dot = std::strrchr(full, '.');
  return dot != nullptr ? std::string(dot + 1) : std::string(full);
}

std::string index_text(std::uint64_t i) { return std::to_string(i); }

// Used while an error message is being built, so it must not leave a second exception behind: a
// failing str() or a text UTF-8 cannot hold is cleared and replaced by the fixed wording.
std::string pending_text(PyObject* value) {
  if (value == nullptr) return "conversion failed";
  PyObject* s = PyObject_Str(value);
  if (s == nullptr) {
    PyErr_Clear();
    return "conversion failed";
  }
  Py_ssize_t n = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s, &n);
  std::string out = data != nullptr ? std::string(data, static_cast<std::size_t>(n)) : "conversion failed";
  if (data == nullptr) PyErr_Clear();
  Py_DECREF(s);
  return out;
}

// The interpreter has an exception pending. A TypeError becomes the kit's TypeError naming
// the argument (with `context` before the interpreter's reason); anything else passes
// unchanged.
[[noreturn]] void rethrow_pending(std::string_view arg, std::string_view context) {
  if (PyErr_Occurred() == nullptr) {
    // Nothing was pending after all: report it rather than leaving a bare failure.
    raise_python(PyExc_SystemError, "conversion failed without an exception");
  }
  nb::python_error pending;  // takes the exception off the interpreter
  // The exception is already off the interpreter here, so calling str() on its value is allowed
  // and the new TypeError does not collide with the old one. A KeyboardInterrupt or an error from
  // a user's __float__ takes the last line instead and keeps its type and traceback.
  if (pending.matches(PyExc_TypeError)) {
    std::string reason(context);
    reason += pending_text(pending.value().ptr());
    raise_arg_type_error(arg, reason);
  }
  throw std::move(pending);
}

// OverflowError "argument '<arg>': <context><text>": an integer out of the range of its
// parameter, named. `text` is the interpreter's pending OverflowError when there is one
// (any other pending exception passes unchanged), else `text` itself.
[[noreturn]] void raise_overflow(std::string_view arg, std::string_view context, std::string_view text = {}) {
  std::string message = "argument '" + std::string(arg) + "': " + std::string(context);
  // Two kinds of caller meet here. After a failed PyLong_As... call the interpreter's own reason
  // is used; after a range check made in C++ nothing is pending and the caller's text is used.
  if (PyErr_Occurred() != nullptr) {
    nb::python_error pending;
    if (!pending.matches(PyExc_OverflowError)) throw std::move(pending);
    message += pending_text(pending.value().ptr());
  } else {
    message += text;
  }
  raise_python(PyExc_OverflowError, message);
}

// Cheap slot check first, then isinstance against collections.abc.Sequence for classes that were
// only registered there. The isinstance call can run Python code and fail, which is why r may be
// negative.
bool is_sequence(PyObject* obj, std::string_view arg) {
  if (PySequence_Check(obj)) return true;
  // Registered sequence types that do not fill the sequence slots. Looked up once, under
  // the interpreter lock (no function-static guard, which could deadlock against it).
  static PyObject* sequence_abc = nullptr;
  if (sequence_abc == nullptr) {
    nb::object abc = nb::module_::import_("collections.abc").attr("Sequence");
    // The reference is released from its owner and kept for the rest of the process, so the static
    // pointer stays valid between calls.
    sequence_abc = abc.release().ptr();
  }
  int r = PyObject_IsInstance(obj, sequence_abc);
  if (r < 0) rethrow_pending(arg, "");
  return r == 1;
}

// Walks a Python sequence item by item. `on_size(hint)` is called once with a bounded
// length hint, `on_item(item, index)` for each item in order (it may throw).
template <class OnSize, class OnItem>
void walk_sequence(PyObject* obj, std::string_view arg, std::string_view context, OnSize&& on_size,
                   OnItem&& on_item) {
  // A str passes the sequence check and would yield one-character strings, giving a confusing
  // error about item 0; refusing it here names the real problem.
  if (PyUnicode_Check(obj)) {
    std::string reason(context);
    reason += "expected a sequence, got str";
    raise_arg_type_error(arg, reason);
  }
  if (!is_sequence(obj, arg)) {
    std::string reason(context);
    reason += "expected a sequence, got ";
    reason += type_name(obj);
    raise_arg_type_error(arg, reason);
  }
  // The length is only a hint. An object whose __len__ fails can still be iterated, so the error
  // is dropped and the vector grows from nothing.
  Py_ssize_t hint = PySequence_Size(obj);
  if (hint < 0) {
    PyErr_Clear();
    hint = 0;
  }
  on_size(static_cast<std::size_t>(hint < kMaxReserveHint ? hint : kMaxReserveHint));
  // Exact types only: a subclass of list or tuple may override __iter__, and its items must then
  // come from the iterator below.
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    // The items in place, as the built-in iterators give them: the length is read again
    // before each item, since a conversion may run code that changes a list.
    // Each item is held by a plain reference for its conversion (the checked references of
    // the binding library cost more than the conversion of a float).
    struct Held {
      PyObject* item;
      ~Held() { Py_DECREF(item); }
    };
    const bool list = PyList_CheckExact(obj);
    for (std::uint64_t i = 0;; ++i) {
      const auto at = static_cast<Py_ssize_t>(i);
      if (at >= (list ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj))) break;
      const Held held{Py_NewRef(list ? PyList_GET_ITEM(obj, at) : PyTuple_GET_ITEM(obj, at))};
      if (i != 0 && i % kSignalCheckInterval == 0 && PyErr_CheckSignals() != 0) throw nb::python_error();
      on_item(held.item, i);
    }
    return;
  }
  nb::object iter = nb::steal(PyObject_GetIter(obj));
  if (!iter.is_valid()) rethrow_pending(arg, context);
  for (std::uint64_t i = 0;; ++i) {
    nb::object item = nb::steal(PyIter_Next(iter.ptr()));
    // PyIter_Next returns null both at the end and on failure; only a pending exception tells the
    // two apart. Without this check a generator that raised halfway would pass as a shorter
    // sequence.
    if (!item.is_valid()) {
      if (PyErr_Occurred()) rethrow_pending(arg, context);
      break;
    }
    if (i != 0 && i % kSignalCheckInterval == 0 && PyErr_CheckSignals() != 0) throw nb::python_error();
    on_item(item.ptr(), i);
  }
}

// Extends the place named in an error: context "row 2: " with i = 5 gives "row 2: item 5: ". It
// builds a string, so the callers in hot loops call it only once an item has failed.
std::string item_context(std::string_view context, std::uint64_t i) {
  std::string out(context);
  out += "item ";
  out += index_text(i);
  out += ": ";
  return out;
}

// An exact float is read directly, with no error check since that read cannot fail. For other
// objects -1.0 is both the failure mark and a legal value, so PyErr_Occurred decides; the item -1
// converts normally.
double item_f64(PyObject* item, std::string_view arg, std::string_view context, std::uint64_t i) {
  if (PyFloat_CheckExact(item)) return PyFloat_AS_DOUBLE(item);
  double v = PyFloat_AsDouble(item);
  if (v == -1.0 && PyErr_Occurred()) rethrow_pending(arg, item_context(context, i));
  return v;
}

// NotTaken means the caller may still try the item walk, with the output vector untouched.
// TooManyDims is returned only when the reader was not limited to one dimension, so that the
// caller can report the shape itself.
enum class BufferRoad { NotTaken, Taken, TooManyDims };

// Releases a buffer view on every path.
struct BufferView {
  Py_buffer view{};
  bool held = false;
  ~BufferView() {
    if (held) PyBuffer_Release(&view);
  }
};

// A read-only view of any layout; false (and no pending error) when obj exports none.
bool open_buffer(PyObject* obj, BufferView& b) {
  if (PyObject_GetBuffer(obj, &b.view, PyBUF_FULL_RO) != 0) {
    PyErr_Clear();
    return false;
  }
  b.held = true;
  return true;
}

// The view's bytes in C order; false (and no pending error) when they cannot be copied.
bool buffer_bytes(const BufferView& b, std::vector<unsigned char>& bytes) {
  // len is the item count times the item size, without the gaps of a strided layout, so it is the
  // size of the packed copy. An empty view skips the call, as an empty vector may have no data
  // pointer.
  bytes.resize(static_cast<std::size_t>(b.view.len));
  if (!bytes.empty() && PyBuffer_ToContiguous(bytes.data(), &b.view, b.view.len, 'C') != 0) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// Accepts "d" alone or with a byte order mark that matches this machine: "@d", "=d" and, on a
// little-endian one, "<d". A big-endian array seen from a little-endian machine has the format
// ">d" and is refused, because its bytes cannot be used as doubles directly.
bool native_f64_format(const char* format) {
  if (format == nullptr) return false;  // no format means unsigned bytes
  if (std::strcmp(format, "d") == 0) return true;
  if (std::strlen(format) != 2 || format[1] != 'd') return false;
  const char mark = format[0];
  if (mark == '@' || mark == '=') return true;
  if (std::endian::native == std::endian::little) return mark == '<';
  return mark == '>' || mark == '!';
}

// Runs step(lo, hi) over [0, count). Long copies go in slices without the interpreter lock
// (the open view keeps the memory in place), with a look for Ctrl-C after each slice; step
// returns false to stop early, and so does this.
template <class Step>
bool in_released_slices(std::size_t count, Step&& step) {
  constexpr std::size_t kSlice = std::size_t{1} << 21;
  // A count up to kSlice, 2097152 items, runs in one step with the lock held. A count of 5000000
  // runs as [0, 2097152), [2097152, 4194304) and [4194304, 5000000).
  if (count <= kSlice) return step(std::size_t{0}, count);
  for (std::size_t lo = 0; lo < count; lo += kSlice) {
    bool ok = true;
    {
      // While this object lives, step must not touch Python objects or raise Python errors. The
      // inner block ends before PyErr_CheckSignals, which needs the lock back.
      nb::gil_scoped_release unlocked;
      ok = step(lo, std::min(count, lo + kSlice));
    }
    if (!ok) return false;
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
  }
  return true;
}

// The buffer road: a native, aligned float64 buffer copied in C order. With `one_dim_only`
// a buffer of another dimension is simply not taken.
BufferRoad read_f64_buffer(PyObject* obj, std::vector<double>& out, bool one_dim_only) {
  BufferView b;
  if (!open_buffer(obj, b)) return BufferRoad::NotTaken;
  // Type and alignment are checked before the dimension, so a two-dimensional float32 array comes
  // back as NotTaken and not as TooManyDims. The alignment test matters because the memory is read
  // through a double pointer below.
  if (b.view.itemsize != 8 || !native_f64_format(b.view.format) ||
      reinterpret_cast<std::uintptr_t>(b.view.buf) % 8 != 0) {
    return BufferRoad::NotTaken;
  }
  if (one_dim_only && b.view.ndim != 1) return BufferRoad::NotTaken;
  // A zero-dimensional buffer passes when one_dim_only is false: its len is 8, so count is 1 and
  // the result is a vector with one value.
  if (b.view.ndim >= 2) return BufferRoad::TooManyDims;
  const auto bytes = static_cast<std::size_t>(b.view.len);
  const std::size_t count = bytes / 8;
  if (bytes % 8 != 0) {
    const std::string n = index_text(count);
    raise_python(PyExc_BufferError,
                 "slice to copy to (of length " + n + ") does not match buffer length of " + n);
  }
  if (PyBuffer_IsContiguous(&b.view, 'C') != 0) {
    out.clear();
    // Reserving up front means the inserts never reallocate, and appending avoids filling the
    // vector with zeros first. The step always returns true, so the result of the slice helper
    // carries nothing here.
    out.reserve(count);
    const double* src = static_cast<const double*>(b.view.buf);
    in_released_slices(count, [&](std::size_t lo, std::size_t hi) {
      out.insert(out.end(), src + lo, src + hi);
      return true;
    });
    return BufferRoad::Taken;
  }
  // A strided view, such as every second item of an array, has gaps, so PyBuffer_ToContiguous
  // gathers the items into the packed vector.
  out.resize(count);
  if (count != 0 && PyBuffer_ToContiguous(out.data(), &b.view, b.view.len, 'C') != 0) {
    throw nb::python_error();
  }
  return BufferRoad::Taken;
}

// Widens the `count` items of type In at `base` (`stride` bytes apart) into out; false, with
// out cleared, at the first value that does not fit Out.
template <class In, class Out>
bool widen_items(const char* base, Py_ssize_t stride, std::size_t count, std::vector<Out>& out) {
  // Reading through an In pointer is only valid when the items are packed and aligned; other
  // layouts take the memcpy loop below.
  if (stride == static_cast<Py_ssize_t>(sizeof(In)) && reinterpret_cast<std::uintptr_t>(base) % alignof(In) == 0) {
    const In* src = reinterpret_cast<const In*>(base);
    out.clear();
    out.reserve(count);
    const bool fits = in_released_slices(count, [&](std::size_t lo, std::size_t hi) {
      bool ok = true;
      // Each slice is checked in full before it is written, with no early exit, which keeps both
      // loops simple enough to vectorise. For example int64 items 3 and -1 read into uint64 make
      // ok false, out is cleared, and the caller's item walk then raises the error that names item
      // 1.
      for (std::size_t i = lo; i < hi; ++i) ok &= std::in_range<Out>(src[i]);
      if (!ok) return false;
      out.resize(hi);
      for (std::size_t i = lo; i < hi; ++i) out[i] = static_cast<Out>(src[i]);
      return true;
    });
    if (!fits) out.clear();
    return fits;
  }
  out.resize(count);
  Out* dst = out.data();
  for (std::size_t i = 0; i < count; ++i) {
    In v;
    // memcpy because an item may lie at an unaligned address, as a field inside a packed record
    // does. The offset is computed as a signed number, so a reversed view with a negative stride
    // walks backwards from base correctly.
    std::memcpy(&v, base + static_cast<Py_ssize_t>(i) * stride, sizeof(In));
    if (!std::in_range<Out>(v)) return out.clear(), false;
    dst[i] = static_cast<Out>(v);
  }
  return true;
}

// The integer buffer road: a native one-dimensional buffer of a C integer type, read in
// place (any stride) and widened in one pass. Nothing is taken when the format is another or
// when a value does not fit `Out`; the items are then read one by one, with the
// interpreter's own errors.
template <class Out>
bool read_int_buffer(PyObject* obj, std::vector<Out>& out) {
  BufferView b;
  if (!open_buffer(obj, b)) return false;
  const char* f = b.view.format;
  if (b.view.ndim != 1 || f == nullptr) return false;
  // Skips one byte order mark that agrees with this machine. What is left must be a single letter;
  // testing f[0] first keeps the read of f[1] inside the string when the format is empty.
  if (f[0] == '@' || f[0] == '=' || (f[0] == '<' && std::endian::native == std::endian::little)) ++f;
  if (f[0] == '\0' || f[1] != '\0') return false;
  bool is_signed = false;
  switch (f[0]) {
    case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
      is_signed = true;
      break;
    case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N':
      break;
    default:
      return false;
  }
  // The letter gives only the signedness; the width comes from itemsize. That matters because 'l'
  // is 8 bytes on some platforms and 4 on others, and "=l" is 4 bytes everywhere.
  const auto size = static_cast<std::size_t>(b.view.itemsize);
  if (size != 1 && size != 2 && size != 4 && size != 8) return false;
  const auto count = static_cast<std::size_t>(b.view.shape[0]);
  // Indirect (suboffset) layouts go through a contiguous copy.
  std::vector<unsigned char> bytes;
  const char* base = static_cast<const char*>(b.view.buf);
  Py_ssize_t stride = b.view.strides != nullptr ? b.view.strides[0] : static_cast<Py_ssize_t>(size);
  // With suboffsets the address of an item is found through a pointer stored in the buffer, so
  // base plus stride is not enough. The packed copy lives in bytes, which must outlive the
  // widen_items call.
  if (b.view.suboffsets != nullptr) {
    if (!buffer_bytes(b, bytes)) return false;
    base = reinterpret_cast<const char*>(bytes.data());
    stride = static_cast<Py_ssize_t>(size);
  }
  switch (size) {
    case 1: return is_signed ? widen_items<std::int8_t>(base, stride, count, out)
                             : widen_items<std::uint8_t>(base, stride, count, out);
    case 2: return is_signed ? widen_items<std::int16_t>(base, stride, count, out)
                             : widen_items<std::uint16_t>(base, stride, count, out);
    case 4: return is_signed ? widen_items<std::int32_t>(base, stride, count, out)
                             : widen_items<std::uint32_t>(base, stride, count, out);
    default: return is_signed ? widen_items<std::int64_t>(base, stride, count, out)
                              : widen_items<std::uint64_t>(base, stride, count, out);
  }
}

// The boolean buffer road: a one-dimensional buffer of C bools (a NumPy bool array), whose
// items the sequence road would read as the same values.
bool read_bool_buffer(PyObject* obj, std::vector<bool>& out) {
  BufferView b;
  if (!open_buffer(obj, b)) return false;
  const char* f = b.view.format;
  if (b.view.ndim != 1 || b.view.itemsize != 1 || f == nullptr) return false;
  // The items are one byte wide, so their byte order has no meaning and each mark can be skipped,
  // including the one foreign to this machine.
  if (f[0] == '@' || f[0] == '=' || f[0] == '<' || f[0] == '>' || f[0] == '!') ++f;
  if (std::strcmp(f, "?") != 0) return false;
  std::vector<unsigned char> bytes;
  if (!buffer_bytes(b, bytes)) return false;
  out.assign(bytes.size(), false);
  // A nonzero byte counts as true, so a stray 2 in the memory gives true as well.
  for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = bytes[i] != 0;
  return true;
}

// With one_dim_only set, a float64 buffer of another dimension is left to the item walk instead of
// being reported for its shape. The vector is still empty when the walk starts, since NotTaken
// leaves it untouched.
std::vector<double> f64_sequence(PyObject* obj, std::string_view arg, std::string_view context) {
  std::vector<double> out;
  if (read_f64_buffer(obj, out, /*one_dim_only=*/true) == BufferRoad::Taken) return out;
  walk_sequence(
      obj, arg, context, [&](std::size_t hint) { out.reserve(hint); },
      [&](PyObject* item, std::uint64_t i) { out.push_back(item_f64(item, arg, context, i)); });
  return out;
}

// None becomes an empty optional, and no other item does; a NaN stays a value. There is no buffer
// road here, so even a float64 array is walked item by item.
std::vector<std::optional<double>> opt_f64_sequence(PyObject* obj, std::string_view arg,
                                                    std::string_view context) {
  std::vector<std::optional<double>> out;
  walk_sequence(
      obj, arg, context, [&](std::size_t hint) { out.reserve(hint); },
      [&](PyObject* item, std::uint64_t i) {
        if (item == Py_None) {
          out.emplace_back(std::nullopt);
        } else {
          out.emplace_back(item_f64(item, arg, context, i));
        }
      });
  return out;
}

std::vector<std::vector<double>> f64_rows(PyObject* obj, std::string_view arg, std::string_view context) {
  std::vector<std::vector<double>> rows;
  // Many short rows: the signal handlers run every kSignalCheckInterval values, not rows; a
  // row costs about as much as 16 values on its own (its sequence and its vector).
  std::uint64_t values = 0;
  walk_sequence(
      obj, arg, context, [&](std::size_t hint) { rows.reserve(hint); },
      [&](PyObject* row, std::uint64_t r) {
        // The row's place is added to the context before the row is read, so a bad value can be
        // reported as "item 1: row 0: item 4: ".
        rows.push_back(f64_sequence(row, arg, std::string(context) + "row " + index_text(r) + ": "));
        // Rows of 48 values count as 64 each, so the signal check runs every 16384 rows.
        values += rows.back().size() + 16;
        if (values >= kSignalCheckInterval) {
          values = 0;
          if (PyErr_CheckSignals() != 0) throw nb::python_error();
        }
      });
  return rows;
}

// A str as UTF-8. Text UTF-8 cannot hold (a lone surrogate) raises UnicodeEncodeError, its
// reason naming the argument and `context`.
std::string text_of(PyObject* obj, std::string_view arg, std::string_view context = {}) {
  Py_ssize_t n = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &n);
  if (data != nullptr) return std::string(data, static_cast<std::size_t>(n));
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
  // Takes the UnicodeEncodeError off the interpreter so that its parts can be read with calls that
  // may fail on their own. The original stays in pending as the fallback for the end of the
  // function.
  nb::python_error pending;
  PyObject* value = pending.value().ptr();
  Py_ssize_t start = 0;
  Py_ssize_t end = 0;
  std::string reason = "cannot be encoded";
  if (PyObject* r = PyUnicodeEncodeError_GetReason(value); r != nullptr) {
    reason = pending_text(r);
    Py_DECREF(r);
  }
  // If either position cannot be read, both fall back to the range 0 to 1, so the new exception
  // still gets a usable pair.
  if (PyUnicodeEncodeError_GetStart(value, &start) != 0 || PyUnicodeEncodeError_GetEnd(value, &end) != 0) {
    PyErr_Clear();
    start = 0;
    end = 1;
  }
  reason += " in argument '" + std::string(arg) + "'";
  // Cuts the trailing colon and space from the context: "item 3: " becomes "item 3" and the reason
  // ends in " (item 3)".
  if (!context.empty()) reason += " (" + std::string(context.substr(0, context.find_last_not_of(": ") + 1)) + ")";
  PyObject* named = PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnns", "utf-8", obj, start, end, reason.c_str());
  if (named != nullptr) {
    PyErr_SetObject(PyExc_UnicodeEncodeError, named);
    Py_DECREF(named);
    throw nb::python_error();
  }
  // Building the renamed exception failed and left its own error; restoring the original replaces
  // it, so the caller sees the real encoding problem.
  pending.restore();
  throw nb::python_error();
}

// Compares type names, so NumPy need not be imported for arguments that have nothing to do with
// it. Both spellings of its boolean type are accepted.
bool is_numpy_bool(PyObject* obj) {
  const char* name = Py_TYPE(obj)->tp_name;
  return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

}  // namespace

std::string py_type_name(nb::handle obj) { return type_name(obj.ptr()); }

void raise_arg_type_error(std::string_view arg, std::string_view reason) {
  std::string message = "argument '";
  message += arg;
  message += "': ";
  message += reason;
  raise_type_error(message);
}

// For example prefix "x" and index 3 give "x[3]".
std::string element_name(std::string_view prefix, std::uint64_t index) {
  std::string out(prefix);
  out += '[';
  out += index_text(index);
  out += ']';
  return out;
}

std::string arg_str(nb::handle obj, std::string_view arg) {
  if (!PyUnicode_Check(obj.ptr())) raise_arg_type_error(arg, "expected str, got " + type_name(obj.ptr()));
  return text_of(obj.ptr(), arg);
}

std::string arg_path(nb::handle obj, std::string_view arg) {
  PyObject* o = obj.ptr();
  if (PyUnicode_Check(o)) return text_of(o, arg);
  constexpr const char* kExpected = "expected str or os.PathLike, got ";
  // os.fspath's road for anything with __fspath__ (bytes have none and stay refused); an
  // exception raised by __fspath__ passes unchanged.
  if (PyBytes_Check(o) || !PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__fspath__")) {
    raise_arg_type_error(arg, kExpected + type_name(o));
  }
  nb::object path = nb::steal(PyOS_FSPath(o));
  if (!path.is_valid()) throw nb::python_error();
  // PyOS_FSPath also accepts an __fspath__ that returns bytes; here that result is refused, and
  // the message names both the object's type and the type it returned.
  if (!PyUnicode_Check(path.ptr())) {
    raise_arg_type_error(arg, kExpected + type_name(o) + " whose __fspath__ gave " + type_name(path.ptr()));
  }
  return text_of(path.ptr(), arg);
}

// Stricter than Python truth: 0, 1 and None are refused with a TypeError, and only a real bool or
// a NumPy boolean passes.
bool arg_bool(nb::handle obj, std::string_view arg) {
  PyObject* o = obj.ptr();
  if (PyBool_Check(o)) return o == Py_True;
  if (is_numpy_bool(o)) {
    int r = PyObject_IsTrue(o);
    if (r < 0) throw nb::python_error();
    return r == 1;
  }
  raise_arg_type_error(arg, "expected bool, got " + type_name(o));
}

std::uint64_t arg_u64(nb::handle obj, std::string_view arg) {
  // PyNumber_Index takes integers and objects with __index__ but refuses floats, so 3.0 raises a
  // TypeError instead of being cut to 3. A bool is an int in Python, so True gives 1.
  nb::object index = nb::steal(PyNumber_Index(obj.ptr()));
  if (!index.is_valid()) rethrow_pending(arg, "");
  unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
  // The failure mark is also the largest legal value, 18446744073709551615, so PyErr_Occurred must
  // confirm it. A negative int or one of 2^64 and above ends in the named OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_overflow(arg, "");
  return static_cast<std::uint64_t>(v);
}

std::int64_t arg_i64(nb::handle obj, std::string_view arg) {
  nb::object index = nb::steal(PyNumber_Index(obj.ptr()));
  if (!index.is_valid()) rethrow_pending(arg, "");
  const long long v = PyLong_AsLongLong(index.ptr());
  if (v == -1 && PyErr_Occurred()) raise_overflow(arg, "");
  return static_cast<std::int64_t>(v);
}

std::uint32_t arg_u32(nb::handle obj, std::string_view arg) {
  const std::uint64_t v = arg_u64(obj, arg);
  // 4294967296 passes the 64-bit read and is stopped here. No exception is pending at this point,
  // so raise_overflow uses the text given.
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    raise_overflow(arg, "", "Python int too large to convert to an unsigned 32-bit integer");
  }
  return static_cast<std::uint32_t>(v);
}

double arg_f64(nb::handle obj, std::string_view arg) {
  double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) rethrow_pending(arg, "");
  return v;
}

// None gives an empty optional; other objects go through the strict converter and raise its
// errors. The four optional converters after this one follow the same rule.
std::optional<std::string> arg_opt_str(nb::handle obj, std::string_view arg) {
  if (obj.is_none()) return std::nullopt;
  return arg_str(obj, arg);
}

std::optional<bool> arg_opt_bool(nb::handle obj, std::string_view arg) {
  if (obj.is_none()) return std::nullopt;
  return arg_bool(obj, arg);
}

std::optional<std::uint64_t> arg_opt_u64(nb::handle obj, std::string_view arg) {
  if (obj.is_none()) return std::nullopt;
  return arg_u64(obj, arg);
}

std::optional<std::uint32_t> arg_opt_u32(nb::handle obj, std::string_view arg) {
  if (obj.is_none()) return std::nullopt;
  return arg_u32(obj, arg);
}

std::optional<double> arg_opt_f64(nb::handle obj, std::string_view arg) {
  if (obj.is_none()) return std::nullopt;
  return arg_f64(obj, arg);
}

// An empty optional means one number was given and scalar holds it; otherwise the vector is
// returned and scalar is left as it was.
std::optional<std::vector<double>> arg_f64_or_seq(nb::handle obj, std::string_view arg, std::string_view item,
                                                  double& scalar) {
  PyObject* o = obj.ptr();
  bool zero_dim = false;
  // A zero-dimensional NumPy array fills the sequence slots although it cannot be iterated, so
  // ndim is asked first and such an array is read as a number.
  if (nb::hasattr(obj, "ndim")) {
    nb::object ndim = nb::getattr(obj, "ndim");
    zero_dim = PyLong_Check(ndim.ptr()) && PyLong_AsLong(ndim.ptr()) == 0;
  }
  // str and bytes are sequences too, but they are sent to arg_f64, which refuses them with a
  // TypeError saying that a number was expected.
  if (zero_dim || !PySequence_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o)) {
    scalar = arg_f64(obj, arg);
    return std::nullopt;
  }
  std::vector<double> out = extract_f64_vec(obj, arg);
  if (out.empty()) {
    raise_value_error(std::string(arg) + " must be a number or one number per " + std::string(item) +
                      ", got an empty sequence");
  }
  return out;
}

std::vector<double> arg_f64_seq(nb::handle obj, std::string_view arg) {
  return f64_sequence(obj.ptr(), arg, "");
}

std::vector<std::optional<double>> arg_opt_f64_seq(nb::handle obj, std::string_view arg) {
  return opt_f64_sequence(obj.ptr(), arg, "");
}

std::vector<std::string> arg_str_seq(nb::handle obj, std::string_view arg) {
  std::vector<std::string> out;
  walk_sequence(
      obj.ptr(), arg, "", [&](std::size_t hint) { out.reserve(hint); },
      [&](PyObject* item, std::uint64_t i) {
        if (!PyUnicode_Check(item)) {
          raise_arg_type_error(arg, item_context("", i) + "expected str, got " + type_name(item));
        }
        out.push_back(text_of(item, arg, item_context("", i)));
      });
  return out;
}

std::vector<std::uint8_t> arg_u8_seq(nb::handle obj, std::string_view arg, bool raw_bytes) {
  std::vector<std::uint8_t> out;
  PyObject* o = obj.ptr();
  // With raw_bytes the contents are copied in one step and each byte is one value. Without it,
  // bytes and bytearray skip the integer buffer road and are walked as sequences of ints.
  if (raw_bytes && (PyBytes_Check(o) || PyByteArray_Check(o))) {
    const char* data = PyBytes_Check(o) ? PyBytes_AS_STRING(o) : PyByteArray_AS_STRING(o);
    const Py_ssize_t n = PyBytes_Check(o) ? PyBytes_GET_SIZE(o) : PyByteArray_GET_SIZE(o);
    out.assign(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + n);
    return out;
  }
  if (!PyBytes_Check(o) && !PyByteArray_Check(o) && read_int_buffer(o, out)) return out;
  walk_sequence(
      o, arg, "", [&](std::size_t hint) { out.reserve(hint); },
      [&](PyObject* item, std::uint64_t i) {
        nb::object index = nb::steal(PyNumber_Index(item));
        if (!index.is_valid()) rethrow_pending(arg, item_context("", i));
        const long long v = PyLong_AsLongLong(index.ptr());
        if (v == -1 && PyErr_Occurred()) raise_overflow(arg, item_context("", i));
        // The read into a 64-bit integer succeeds for values such as 300 or -5, so the range of a
        // byte needs its own check. Nothing is pending here, hence the explicit text.
        if (v < 0 || v > 255) raise_overflow(arg, item_context("", i), "out of range integral type conversion attempted");
        out.push_back(static_cast<std::uint8_t>(v));
      });
  return out;
}

std::vector<std::vector<double>> arg_f64_rows(nb::handle obj, std::string_view arg) {
  return f64_rows(obj.ptr(), arg, "");
}

namespace {

// A sequence of 2-tuples whose first item is a float and whose second item `read_second`
// converts (its context names the tuple's item 1).
template <class Second, class ReadSecond>
std::vector<std::pair<double, Second>> tuple_pairs(nb::handle obj, std::string_view arg, std::string_view expected,
                                                   ReadSecond&& read_second) {
  std::vector<std::pair<double, Second>> out;
  walk_sequence(
      obj.ptr(), arg, "", [&](std::size_t hint) { out.reserve(hint); },
      [&](PyObject* item, std::uint64_t i) {
        const std::string context = item_context("", i);
        // Only tuples of length 2 are accepted, so the list [1.0, 2.0] is refused. The macros
        // below do no checks of their own and rely on this test. The references they give are
        // borrowed, which holds because the walk keeps the tuple alive and a tuple keeps its
        // items.
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
          raise_arg_type_error(arg, context + "expected " + std::string(expected) + ", got " + type_name(item));
        }
        const double first = item_f64(PyTuple_GET_ITEM(item, 0), arg, context, 0);
        out.emplace_back(first, read_second(PyTuple_GET_ITEM(item, 1), context));
      });
  return out;
}

}  // namespace

std::vector<std::pair<double, double>> arg_f64_pairs(nb::handle obj, std::string_view arg) {
  return tuple_pairs<double>(obj, arg, "a 2-tuple of floats", [&](PyObject* second, const std::string& context) {
    return item_f64(second, arg, context, 1);
  });
}

std::vector<std::pair<double, std::uint64_t>> arg_f64_u64_pairs(nb::handle obj, std::string_view arg) {
  return tuple_pairs<std::uint64_t>(
      obj, arg, "a 2-tuple (float, int)", [&](PyObject* second, const std::string& context) {
        // The second value follows the integer protocol, so a pair such as (0.5, 2.0) is refused
        // with a TypeError placed at item 1 of its tuple.
        nb::object index = nb::steal(PyNumber_Index(second));
        if (!index.is_valid()) rethrow_pending(arg, item_context(context, 1));
        const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
        return static_cast<std::uint64_t>(v);
      });
}

std::vector<std::vector<std::vector<double>>> arg_f64_matrices(nb::handle obj, std::string_view arg) {
  std::vector<std::vector<std::vector<double>>> out;
  walk_sequence(
      obj.ptr(), arg, "", [&](std::size_t hint) { out.reserve(hint); },
      [&](PyObject* matrix, std::uint64_t p) { out.push_back(f64_rows(matrix, arg, item_context("", p))); });
  return out;
}

std::vector<std::vector<std::optional<double>>> arg_opt_f64_rows(nb::handle obj,
                                                                 std::string_view arg) {
  std::vector<std::vector<std::optional<double>>> rows;
  walk_sequence(
      obj.ptr(), arg, "", [&](std::size_t hint) { rows.reserve(hint); },
      [&](PyObject* row, std::uint64_t r) {
        rows.push_back(opt_f64_sequence(row, arg, "row " + index_text(r) + ": "));
      });
  return rows;
}

// Differs from arg_f64_seq on native, aligned float64 buffers: one with two or more dimensions
// raises a ValueError about its shape, and a zero-dimensional one gives a single value.
std::vector<double> extract_f64_vec(nb::handle obj, std::string_view arg) {
  std::vector<double> out;
  switch (read_f64_buffer(obj.ptr(), out, /*one_dim_only=*/false)) {
    case BufferRoad::Taken:
      return out;
    case BufferRoad::TooManyDims:
      raise_value_error(std::string(arg) + " buffer must be 1D (or scalar), got ndim > 1");
    case BufferRoad::NotTaken:
      break;
  }
  walk_sequence(
      obj.ptr(), arg, "", [&](std::size_t hint) { out.reserve(hint); },
      [&](PyObject* item, std::uint64_t i) { out.push_back(item_f64(item, arg, "", i)); });
  return out;
}

nb::object py_float_list(std::span<const double> values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) throw nb::python_error();
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    if (item == nullptr) {
      // The slots not yet filled are null, which the list's deallocation accepts, so dropping the
      // half-built list also frees the floats already in it.
      Py_DECREF(list);
      throw nb::python_error();
    }
    // SET_ITEM takes over the reference to item, so no decref follows. It is meant for a fresh
    // list that no other code has seen yet.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return nb::steal(list);
}

F64Params::F64Params(nb::handle obj, std::string_view arg, bool sequence_only) {
  // Asks for C-contiguous memory, so a strided array fails this request and takes the copying
  // road. Writable access is not requested, so read-only buffers are accepted.
  if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
    held_ = true;
    if (view_.ndim == 1 && view_.itemsize == 8 && native_f64_format(view_.format) &&
        reinterpret_cast<std::uintptr_t>(view_.buf) % 8 == 0 && view_.len % 8 == 0) {
      // No copy is made: values_ looks straight into the exporter's memory, so later writes to the
      // array show through it. The view stays open until the destructor.
      values_ = std::span<const double>(static_cast<const double*>(view_.buf), static_cast<std::size_t>(view_.len) / 8);
      return;
    }
    // The view is released before the conversion below, which may throw. The destructor does not
    // run for an object whose constructor threw, so a view still held then would never be
    // released.
    PyBuffer_Release(&view_);
    held_ = false;
  } else {
    PyErr_Clear();
  }
  copy_ = sequence_only ? arg_f64_seq(obj, arg) : extract_f64_vec(obj, arg);
  // values_ points into copy_, so copy_ must not be changed in size for as long as values_ is in
  // use.
  values_ = copy_;
}

F64Params::~F64Params() {
  if (held_) PyBuffer_Release(&view_);
}

// An object that does not fit raises no error: the constructor returns with held_ false, and the
// dimensions and strides are then not set here.
F64MatrixBuffer::F64MatrixBuffer(nb::handle obj) {
  if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_FULL_RO) != 0) {
    PyErr_Clear();
    return;
  }
  held_ = true;
  // ndim is tested first, so strides[1] is read only when there are two dimensions. Both strides
  // must be multiples of 8 because they are converted below from bytes to whole doubles.
  const bool usable = view_.ndim == 2 && view_.itemsize == 8 && native_f64_format(view_.format) &&
                      view_.suboffsets == nullptr && reinterpret_cast<std::uintptr_t>(view_.buf) % 8 == 0 &&
                      view_.strides[0] % 8 == 0 && view_.strides[1] % 8 == 0;
  if (!usable) {
    PyBuffer_Release(&view_);
    held_ = false;
    return;
  }
  rows_ = static_cast<std::uint64_t>(view_.shape[0]);
  cols_ = static_cast<std::uint64_t>(view_.shape[1]);
  // Strides are counted in doubles from here on. A 3 by 4 matrix in C order has byte strides 32
  // and 8, giving 4 and 1; in Fortran order they are 8 and 24, giving 1 and 3. A reversed axis
  // gives a negative number, hence the signed type.
  row_stride_ = static_cast<std::int64_t>(view_.strides[0] / 8);
  col_stride_ = static_cast<std::int64_t>(view_.strides[1] / 8);
}

F64MatrixBuffer::~F64MatrixBuffer() {
  if (held_) PyBuffer_Release(&view_);
}

// Hands the open view to the returned pointer, and the last copy of that pointer releases it. A
// second call returns null, as does a call on an object that holds no view.
std::shared_ptr<const void> F64MatrixBuffer::share() {
  if (!held_) return nullptr;
  auto* view = new Py_buffer(view_);
  // Cleared only after the allocation succeeded: if new throws, the destructor still releases the
  // view. Once cleared, the destructor leaves the release to the shared pointer.
  held_ = false;
  return std::shared_ptr<const void>(view, [](const void* v) {
    auto* buffer = static_cast<Py_buffer*>(const_cast<void*>(v));
    // A model copy may go on any thread; at exit the interpreter may already be gone.
    if (Py_IsInitialized()) {
      // PyBuffer_Release can drop the last reference to the exporter and run Python code, so the
      // lock must be held, whichever thread this is.
      const PyGILState_STATE state = PyGILState_Ensure();
      PyBuffer_Release(buffer);
      PyGILState_Release(state);
    }
    delete buffer;
  });
}

void validate_f64_vec(std::string_view name, const std::vector<double>& values,
                      std::uint64_t expected_len) {
  // The length is checked first, so a vector that is both too short and holds a NaN is reported
  // for its length.
  if (values.size() != expected_len) {
    std::string message = "expected ";
    message += name;
    message += " length = model.dim() = " + index_text(expected_len) + ", got " + index_text(values.size());
    raise_value_error(message);
  }
  for (double v : values) {
    if (!std::isfinite(v)) raise_value_error(std::string(name) + " must contain only finite values");
  }
}

// Returns the message for the first problem found and raises nothing itself; an empty optional
// means the matrix has the expected shape and finite values. Each row is checked for length before
// its values, and rows are taken in order.
std::optional<std::string> validate_mat_finite(std::string_view name,
                                               const std::vector<std::vector<double>>& rows,
                                               std::uint64_t expected_rows,
                                               std::uint64_t expected_cols) {
  if (rows.size() != expected_rows) {
    return std::string(name) + " returned " + index_text(rows.size()) + " rows, expected " +
           index_text(expected_rows);
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    if (row.size() != expected_cols) {
      return std::string(name) + " row " + index_text(r) + " has length " + index_text(row.size()) +
             ", expected " + index_text(expected_cols);
    }
    for (double v : row) {
      if (!std::isfinite(v)) return std::string(name) + " row " + index_text(r) + " contains non-finite values";
    }
  }
  return std::nullopt;
}

namespace {

// Booleans (a bool, a NumPy boolean, a one-dimensional buffer of C bools), any other item
// through other(item, i).
template <class Other>
std::vector<bool> flag_sequence(nb::handle obj, std::string_view arg, Other&& other) {
  std::vector<bool> out;
  // read_bool_buffer writes to out only once it has all the bytes, so after a false result the
  // walk starts from an empty vector.
  if (read_bool_buffer(obj.ptr(), out)) return out;
  walk_sequence(
      obj.ptr(), arg, "", [&](std::size_t hint) { out.reserve(hint); },
      [&](PyObject* item, std::uint64_t i) {
        if (PyBool_Check(item)) {
          out.push_back(item == Py_True);
          return;
        }
        if (is_numpy_bool(item)) {
          const int r = PyObject_IsTrue(item);
          if (r < 0) throw nb::python_error();
          out.push_back(r == 1);
          return;
        }
        out.push_back(other(item, i));
      });
  return out;
}

}  // namespace

std::vector<bool> arg_bool_seq(nb::handle obj, std::string_view arg) {
  return flag_sequence(obj, arg, [&](PyObject* item, std::uint64_t i) -> bool {
    // The raise does not return, so the lambda needs no return value. Integers are refused here
    // even when they are 0 or 1, unlike in arg_event_seq.
    raise_arg_type_error(arg, item_context("", i) + "expected bool, got " + type_name(item));
  });
}

std::vector<bool> arg_event_seq(nb::handle obj, std::string_view arg) {
  return flag_sequence(obj, arg, [&](PyObject* item, std::uint64_t i) -> bool {
    // Complex numbers pass PyNumber_Check, so they are named separately; text fails the first
    // test. Both get a TypeError with the item's place.
    if (!PyNumber_Check(item) || PyComplex_Check(item)) {
      raise_arg_type_error(arg, item_context("", i) + "expected bool or number, got " + type_name(item));
    }
    const double v = item_f64(item, arg, "", i);
    // Accepts 0, 1, 0.0 and 1.0. A NaN differs from both constants and so is refused, as are 2 and
    // 0.5.
    if (v != 0.0 && v != 1.0) {
      raise_value_error(std::string(arg) + " must be booleans or 0/1, got " + kr::platform::plain_float(v) +
                        " at index " + std::to_string(i));
    }
    return v == 1.0;
  });
}

namespace {

// One integer item through the integer-index protocol (a float is refused).
template <class Read>
auto index_item(PyObject* item, std::string_view arg, std::uint64_t i, Read&& read) {
  // A plain int needs no __index__ step, which saves a call and a reference per item. A bool or a
  // NumPy integer is not exactly int and takes the longer road below.
  if (PyLong_CheckExact(item)) {
    const auto v = read(item);
    // Cast to the reader's type, -1 is the failure mark for both the signed and the unsigned
    // reader, so the pending error is looked up only when the value equals it.
    if (v == static_cast<decltype(v)>(-1) && PyErr_Occurred()) raise_overflow(arg, item_context("", i));
    return v;
  }
  nb::object index = nb::steal(PyNumber_Index(item));
  if (!index.is_valid()) rethrow_pending(arg, item_context("", i));
  const auto v = read(index.ptr());
  if (PyErr_Occurred()) raise_overflow(arg, item_context("", i));
  return v;
}

}  // namespace

std::vector<std::uint64_t> arg_u64_seq(nb::handle obj, std::string_view arg) {
  std::vector<std::uint64_t> out;
  // A false result covers a format that does not match as well as a value out of range. In both
  // cases out is empty again, and the walk converts the items or raises the error for the first
  // bad one.
  if (read_int_buffer(obj.ptr(), out)) return out;
  walk_sequence(
      obj.ptr(), arg, "", [&](std::size_t hint) { out.reserve(hint); },
      [&](PyObject* item, std::uint64_t i) {
        out.push_back(index_item(item, arg, i, [](PyObject* o) { return PyLong_AsUnsignedLongLong(o); }));
      });
  return out;
}

std::vector<std::uint32_t> arg_u32_seq(nb::handle obj, std::string_view arg) {
  std::vector<std::uint32_t> out;
  walk_sequence(
      obj.ptr(), arg, "", [&](std::size_t hint) { out.reserve(hint); },
      [&](PyObject* item, std::uint64_t i) {
        const unsigned long long v =
            index_item(item, arg, i, [](PyObject* o) { return PyLong_AsUnsignedLongLong(o); });
        // The shared reader works in 64 bits, so values from 4294967296 upwards are caught here,
        // while negative ones already failed inside index_item.
        if (v > std::numeric_limits<std::uint32_t>::max()) {
          raise_overflow(arg, item_context("", i), "Python int too large to convert to an unsigned 32-bit integer");
        }
        out.push_back(static_cast<std::uint32_t>(v));
      });
  return out;
}

std::vector<std::int64_t> arg_i64_seq(nb::handle obj, std::string_view arg) {
  std::vector<std::int64_t> out;
  // An unsigned 64-bit buffer is taken when its values fit: 9223372036854775808 does not, so the
  // walk meets that item and raises the OverflowError with its index.
  if (read_int_buffer(obj.ptr(), out)) return out;
  walk_sequence(
      obj.ptr(), arg, "", [&](std::size_t hint) { out.reserve(hint); },
      [&](PyObject* item, std::uint64_t i) {
        out.push_back(index_item(item, arg, i, [](PyObject* o) { return PyLong_AsLongLong(o); }));
      });
  return out;
}

}  // namespace kr::py
