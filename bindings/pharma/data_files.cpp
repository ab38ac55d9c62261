// Data files from Python: read_xpt, write_xpt, read_nonmem, xpt_to_nonmem. Datasets cross
// as plain dictionaries and lists; the parse of a NONMEM text runs without the interpreter
// lock, the other calls hold it. Nothing is kept.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "convert.hpp"
#include "errors.hpp"
#include "gc_pause.hpp"
#include "interrupt.hpp"
#include "platform/background.hpp"
#include "pharma/nonmem/nonmem.hpp"
#include "pharma/xpt/to_nonmem.hpp"
#include "pharma/xpt/xpt.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

namespace xpt = kr::pharma::xpt;
namespace nonmem = kr::pharma::nonmem;

template <class T>
T value_or_raise(kr::Result<T> r) {
  if (!r) raise_value_error(r.error().display());
  return std::move(*r);
}

// The value of `key` in `dict`, or a null handle when absent.
nb::handle item(nb::handle dict, const char* key) { return PyDict_GetItemString(dict.ptr(), key); }

// A refusal of one dataset names the argument that held it ("datasets[2]: missing 'name' key").
[[noreturn]] void refuse(std::string_view where, std::string_view message) {
  std::string text(where);
  text += ": ";
  text += message;
  raise_value_error(text);
}

nb::handle required(nb::handle dict, const char* key, std::string_view where, std::string_view missing) {
  nb::handle v = item(dict, key);
  if (!v.is_valid()) refuse(where, missing);
  return v;
}

std::string optional_str(nb::handle dict, const char* key) {
  nb::handle v = item(dict, key);
  return v.is_valid() ? arg_str(v, key) : std::string();
}

xpt::XptVariable to_variable(nb::handle obj, std::string_view where) {
  if (!PyDict_Check(obj.ptr())) refuse(where, "each variable must be a dict");
  xpt::XptVariable v;
  v.name = arg_str(required(obj, "name", where, "variable missing 'name'"), "name");
  v.label = optional_str(obj, "label");
  const std::string type = arg_str(required(obj, "var_type", where, "variable missing 'var_type'"), "var_type");
  if (type == "numeric") {
    v.var_type = xpt::XptVarType::Numeric;
  } else if (type == "character") {
    v.var_type = xpt::XptVarType::Character;
  } else {
    refuse(where, "unknown var_type: " + type);
  }
  v.length = arg_u64(required(obj, "length", where, "variable missing 'length'"), "length");
  v.format = optional_str(obj, "format");
  return v;
}

xpt::XptValue to_value(nb::handle obj, std::size_t column, const std::vector<xpt::XptVariable>& variables,
                       std::string_view where) {
  if (obj.is_none()) return xpt::XptMissing{};
  if (column < variables.size() && variables[column].var_type == xpt::XptVarType::Character) {
    if (!PyUnicode_Check(obj.ptr())) refuse(where, "cannot convert value to string at column " + std::to_string(column));
    return arg_str(obj, "value");
  }
  const double x = PyFloat_AsDouble(obj.ptr());
  if (x == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    refuse(where, "cannot convert value to float at column " + std::to_string(column));
  }
  return x;
}

// Counts the values read across every dataset of a call: Ctrl-C is looked for at every
// 65536th, whether they come as a few datasets of millions of rows or as many small ones.
struct ValueCount {
  std::uint64_t seen = 0;
  void add(std::uint64_t n) {
    const std::uint64_t before = seen;
    seen += n;
    if ((before >> 16) != (seen >> 16) && PyErr_CheckSignals() != 0) throw nb::python_error();
  }
};

}  // namespace

xpt::XptDataset py_dict_to_xpt_dataset(nb::handle obj, std::string_view where, ValueCount& count) {
  // A dataset, each variable and each row count one beside the values: empty ones take time too.
  count.add(1);
  xpt::XptDataset ds;
  ds.name = arg_str(required(obj, "name", where, "missing 'name' key"), "name");
  ds.label = arg_str(required(obj, "label", where, "missing 'label' key"), "label");
  nb::handle vars = required(obj, "variables", where, "missing 'variables' key");
  if (!PyList_Check(vars.ptr())) refuse(where, "'variables' must be a list");
  for (nb::handle v : nb::borrow<nb::list>(vars)) {
    count.add(1);
    ds.variables.push_back(to_variable(v, where));
  }
  nb::handle data = required(obj, "data", where, "missing 'data' key");
  if (!PyList_Check(data.ptr())) refuse(where, "'data' must be a list");
  ds.data.reserve(PyList_GET_SIZE(data.ptr()));
  const kr::platform::background::ReleaseOnUnwind<std::vector<std::vector<xpt::XptValue>>> drop(ds.data);
  for (nb::handle row : nb::borrow<nb::list>(data)) {
    if (!PyList_Check(row.ptr())) refuse(where, "each data row must be a list");
    count.add(1 + static_cast<std::uint64_t>(PyList_GET_SIZE(row.ptr())));
    std::vector<xpt::XptValue> values;
    values.reserve(PyList_GET_SIZE(row.ptr()));
    std::size_t column = 0;
    for (nb::handle value : nb::borrow<nb::list>(row)) values.push_back(to_value(value, column++, ds.variables, where));
    ds.data.push_back(std::move(values));
  }
  return ds;
}

namespace {

nb::str to_str(const std::string& s) { return nb::str(s.data(), s.size()); }

nb::list variables_list(const std::vector<xpt::XptVariable>& variables) {
  nb::list vars;
  for (const auto& v : variables) {
    nb::dict vd;
    vd["name"] = to_str(v.name);
    vd["label"] = to_str(v.label);
    vd["var_type"] = nb::str(v.var_type == xpt::XptVarType::Numeric ? "numeric" : "character");
    vd["length"] = nb::int_(v.length);
    vd["format"] = to_str(v.format);
    vars.append(vd);
  }
  return vars;
}

// The Python value of one character value: ASCII texts (the common case) are copied
// straight into a new str.
PyObject* character_object(const std::uint8_t* p, std::uint64_t length) {
  const std::size_t n = xpt::ascii_value_size(p, length);
  if (n != SIZE_MAX) {
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (s) std::memcpy(PyUnicode_DATA(s), p, n);
    return s;
  }
  const std::string text = xpt::character_text(p, length);
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The str objects of one character column's recent values. Character values repeat (subject
// ids, visits, units), and a str is immutable, so a value met again hands out the same object
// instead of a new one. Sets of four, chosen by a hash of the value's bytes, each in order of
// arrival (a hit moves nothing): a few thousand values met in turn (subjects cycling through
// visits) stay cached instead of evicting one another. Holds a reference to each object it
// keeps, dropped with the cache.
class TextCache {
 public:
  static constexpr std::size_t kWays = 4;

  // Values of `length` bytes; `slots`: a power of two, at least kWays.
  TextCache(std::uint64_t length, std::size_t slots) : length_(length), sets_(slots / kWays) {}
  TextCache(const TextCache&) = delete;
  TextCache& operator=(const TextCache&) = delete;
  TextCache(TextCache&& other) noexcept
      : length_(other.length_), sets_(other.sets_), slots_(std::move(other.slots_)) {}
  ~TextCache() {
    for (Slot& s : slots_) Py_XDECREF(s.object);
  }

  // A new reference to the str of the value at `p`, or null with an error pending.
  PyObject* get(const std::uint8_t* p) {
    const std::uint64_t length = length_;
    // The first 16 bytes as two words (a value of 8 to 16 bytes as its first and last eight,
    // which may overlap), compared without a call; longer values compare the rest as well.
    constexpr std::uint64_t kMul = 0xBF58476D1CE4E5B9ull;
    std::uint64_t w0 = 0;
    std::uint64_t w1 = 0;
    if (length >= 8) {
      std::memcpy(&w0, p, 8);
      std::memcpy(&w1, p + (length >= 16 ? 8 : length - 8), 8);
    } else {
      for (std::uint64_t k = 0; k < length; ++k) w0 |= std::uint64_t{p[k]} << (8 * k);
    }
    std::uint64_t h = ((0x9E3779B97F4A7C15ull ^ length ^ w0) * kMul ^ w1) * kMul;
    for (std::uint64_t k = 16; k < length; k += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + std::min(k, length - 8), 8);
      h = (h ^ w) * kMul;
    }
    // A product carries a difference only upwards: fold the high half down before taking
    // the set from the low bits (values that differ in their last byte alone, as numbered
    // ids do, would otherwise all share one set).
    h ^= h >> 32;
    h *= 0x94D049BB133111EBull;
    h ^= h >> 29;
    if (slots_.empty()) slots_.resize(sets_ * kWays);  // numeric columns never get here
    Slot* set = slots_.data() + (h & (sets_ - 1)) * kWays;
    for (std::size_t k = 0; k < kWays; ++k) {
      const Slot& s = set[k];
      if (s.object != nullptr && s.w0 == w0 && s.w1 == w1 &&
          (length <= 16 || std::memcmp(s.bytes + 16, p + 16, length - 16) == 0))
        return Py_NewRef(s.object);
    }
    PyObject* fresh = character_object(p, length);
    if (fresh == nullptr) return nullptr;
    Py_XDECREF(set[kWays - 1].object);
    std::move_backward(set, set + kWays - 1, set + kWays);
    set[0] = Slot{p, w0, w1, Py_NewRef(fresh)};
    return fresh;
  }

 private:
  struct Slot {
    const std::uint8_t* bytes = nullptr;  // the value's bytes in the file buffer
    std::uint64_t w0 = 0;
    std::uint64_t w1 = 0;
    PyObject* object = nullptr;
  };
  std::uint64_t length_;
  std::size_t sets_;
  std::vector<Slot> slots_;
};

bool same_bytes(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t length) {
  if (length != 8) return std::memcmp(a, b, length) == 0;
  std::uint64_t x;
  std::uint64_t y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  return x == y;
}

// The rows of a member decoded straight from the file's bytes into lists, one pass per row
// over the fixed offsets of its variables. Built with the list API directly: a file of
// millions of values makes as many objects.
nb::object rows_list(const xpt::XptMemberLayout& m, const std::uint8_t* bytes) {
  nb::object rows = nb::steal(PyList_New(static_cast<Py_ssize_t>(m.n_rows)));
  if (!rows.is_valid()) throw nb::python_error();
  const auto n_vars = static_cast<Py_ssize_t>(m.variables.size());
  std::vector<std::uint64_t> lengths;
  std::vector<char> numeric;
  for (const auto& v : m.variables) {
    lengths.push_back(v.length);
    numeric.push_back(v.var_type == xpt::XptVarType::Numeric);
  }
  // Up to 4096 cached values per character column, 2^17 over all of them.
  const auto n_text = static_cast<std::size_t>(std::count(numeric.begin(), numeric.end(), 0));
  std::size_t slots = 4096;
  while (slots > 16 && slots * n_text > (std::size_t{1} << 17)) slots /= 2;
  std::vector<TextCache> texts;
  texts.reserve(m.variables.size());
  for (std::size_t j = 0; j < m.variables.size(); ++j) texts.emplace_back(lengths[j], slots);
  for (std::uint64_t i = 0; i < m.n_rows; ++i) {
    check_signals_every(i + 1);
    PyObject* r = PyList_New(n_vars);
    if (!r) throw nb::python_error();
    PyList_SET_ITEM(rows.ptr(), static_cast<Py_ssize_t>(i), r);
    const std::uint8_t* p = bytes + m.rows_at + i * m.width;
    PyObject* above = i > 0 ? PyList_GET_ITEM(rows.ptr(), static_cast<Py_ssize_t>(i - 1)) : nullptr;
    for (Py_ssize_t j = 0; j < n_vars; ++j) {
      PyObject* v;
      double x;
      if (!numeric[j]) {
        v = texts[static_cast<std::size_t>(j)].get(p);
      } else if (above != nullptr && same_bytes(p, p - m.width, lengths[j])) {
        // The number of the row above (doses, visits and flags repeat down a column): a
        // float is immutable, so that row's object serves again.
        v = Py_NewRef(PyList_GET_ITEM(above, j));
      } else if (xpt::decode_numeric(p, lengths[j], x)) {
        v = PyFloat_FromDouble(x);
      } else {
        v = Py_NewRef(Py_None);
      }
      if (!v) throw nb::python_error();
      PyList_SET_ITEM(r, j, v);
      p += lengths[j];
    }
  }
  return rows;
}

nb::dict dataset_dict(const xpt::XptMemberLayout& m, const std::uint8_t* bytes) {
  nb::dict d;
  d["name"] = to_str(m.name);
  d["label"] = to_str(m.label);
  d["variables"] = variables_list(m.variables);
  d["data"] = rows_list(m, bytes);
  return d;
}

nb::dict nonmem_dict(const nonmem::NonmemDataset& ds) {
  const auto obs = ds.observation_data();
  nb::dict d;
  d["n_subjects"] = nb::int_(ds.subject_ids.size());
  nb::list ids;
  for (const auto& id : ds.subject_ids) ids.append(to_str(id));
  d["subject_ids"] = ids;
  nb::list times, dv, idx;
  // Millions of rows: Ctrl-C is looked for as they are made.
  for (std::size_t i = 0; i < obs.times.size(); ++i) {
    check_signals_every(i + 1);
    times.append(nb::float_(obs.times[i]));
    dv.append(nb::float_(obs.dv[i]));
    idx.append(nb::int_(obs.subject_idx[i]));
  }
  d["times"] = times;
  d["dv"] = dv;
  d["subject_idx"] = idx;
  return d;
}

nb::list read_xpt_py(nb::handle path_obj) {
  const std::string path = arg_path(path_obj, "path");
  const auto file = value_or_raise(run_interruptible([&] { return xpt::scan_xpt(path); }));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.bytes.data());
  // The rows are new lists only: the cyclic collector would rescan them again and again
  // while millions are made.
  const GcPause pause;
  nb::list out;
  for (const auto& m : file.members) out.append(dataset_dict(m, bytes));
  return out;
}

void write_xpt_py(nb::handle path_obj, nb::handle datasets_obj) {
  const std::string path = arg_path(path_obj, "path");
  if (!PyList_Check(datasets_obj.ptr())) raise_type_error("argument 'datasets': expected list, got " + py_type_name(datasets_obj));
  std::vector<xpt::XptDataset> datasets;
  const kr::platform::background::ReleaseOnUnwind<std::vector<xpt::XptDataset>> drop(datasets);
  ValueCount count;
  for (nb::handle d : nb::borrow<nb::list>(datasets_obj)) {
    if (!PyDict_Check(d.ptr())) raise_value_error("each dataset must be a dict");
    datasets.push_back(py_dict_to_xpt_dataset(d, "datasets[" + std::to_string(datasets.size()) + "]", count));
  }
  const auto ok = run_interruptible([&] { return xpt::write_xpt(path, datasets); });
  if (!ok) raise_value_error(ok.error().display());
}

nb::dict read_nonmem_py(nb::handle text_obj) {
  const std::string text = arg_str(text_obj, "csv_text");
  auto ds = run_interruptible([&] { return nonmem::NonmemDataset::from_csv(text); });
  return nonmem_dict(value_or_raise(std::move(ds)));
}

nb::dict xpt_to_nonmem_py(nb::handle dataset_obj) {
  if (!PyDict_Check(dataset_obj.ptr())) raise_type_error("argument 'dataset': expected dict, got " + py_type_name(dataset_obj));
  ValueCount count;
  const xpt::XptDataset ds = py_dict_to_xpt_dataset(dataset_obj, "dataset", count);
  return nonmem_dict(value_or_raise(run_interruptible([&] { return xpt::xpt_to_nonmem(ds); })));
}

}  // namespace

void register_data_files(nb::module_& m) {
  m.def("read_xpt", &read_xpt_py, param("path"), nb::sig("def read_xpt(path: str | PathLike[str]) -> list[dict]"),
        "Read CDISC .xpt (SAS Transport v5) file.\n\n"
        "Returns a list of dicts, one per dataset in the file.\n"
        "Each dict has keys: name, label, variables, data.");
  m.def("write_xpt", &write_xpt_py, param("path"), param("datasets"),
        nb::sig("def write_xpt(path: str | PathLike[str], datasets: list[dict]) -> None"),
        "Write CDISC .xpt (SAS Transport v5) file.\n\n"
        "Takes a path and a list of dataset dicts (same format as read_xpt output).");
  m.def("read_nonmem", &read_nonmem_py, param("csv_text"), nb::sig("def read_nonmem(csv_text: str) -> dict"),
        "Parse NONMEM-format CSV dataset.");
  m.def("xpt_to_nonmem", &xpt_to_nonmem_py, param("dataset"), nb::sig("def xpt_to_nonmem(dataset: dict) -> dict"),
        "Convert a .xpt dataset to NONMEM format by auto-detecting SDTM/ADaM columns.\n\n"
        "Takes a single dataset dict (from read_xpt output) and returns a NONMEM dict.");
}

}  // namespace kr::py
