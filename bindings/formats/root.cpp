// ROOT histogram functions: one TH1D/TH1F with its flow cells, read from a file on disk
// or from a file image held in memory, with the interpreter lock released for all file work.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "convert.hpp"
#include "deferred_release.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "registry.hpp"
#include "root/datasource.hpp"
#include "root/file.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

// Reads one histogram, named by its path inside a ROOT file, and gives it to Python as a dict.
// Both public readers take the same route: arguments become owned C++ values under the interpreter
// lock, a detached worker opens the file and extracts the histogram without touching a Python
// object, and the result is checked and wrapped once the lock is held again. Reader errors travel
// as values and are raised after the worker returns. The test hooks instead release the lock in
// place and read on the calling thread.
constexpr const char* kReadFailed = "ROOT histogram read failed: ";

// Tens of millions of bins take seconds to wrap: the signal handlers run as it goes.
nb::list float_list(const std::vector<double>& values) {
  // PyFloat_FromDouble makes a new reference that nothing here releases: it passes to
  // checked_list.
  return checked_list(values.size(), [&](std::size_t i) { return PyFloat_FromDouble(values[i]); });
}

// Keeps an absent value apart from a zero: nullopt gives None, a stored 0.0 gives 0.0. The
// explicit nb::object gives both arms of the conditional one type.
nb::object opt_float(const std::optional<double>& v) { return v ? nb::object(nb::float_(*v)) : nb::none(); }

nb::dict root_histogram_with_flows_to_pydict(kr::root::HistogramWithFlows h) {
  nb::dict d;
  // Declared after d, so on unwinding it is destroyed first and still finds the dict with what was
  // put in it.
  const DeferOnUnwind partial{&d};  // Ctrl-C in the contents: the edges made go over the loop
  d["name"] = nb::str(h.name.data(), h.name.size());
  d["title"] = nb::str(h.title.data(), h.title.size());
  d["bin_edges"] = float_list(h.bin_edges);
  d["bin_content"] = float_list(h.bin_content);
  // None tells the caller that the histogram carries no squared weights, which a list of zeros
  // would not.
  d["sumw2"] = h.sumw2 ? nb::object(float_list(*h.sumw2)) : nb::none();
  d["underflow"] = nb::float_(h.underflow);
  d["overflow"] = nb::float_(h.overflow);
  d["underflow_sumw2"] = opt_float(h.underflow_sumw2);
  d["overflow_sumw2"] = opt_float(h.overflow_sumw2);
  return d;
}

// bytes and bytearray are copied in one piece; any other sequence is read item by item,
// each item an integer in 0..255.
std::vector<std::uint8_t> arg_bytes(nb::handle obj, const char* arg) {
  PyObject* o = obj.ptr();
  if (PyBytes_Check(o)) {
    // The bytes are copied because the worker reads them without the lock, when a bytearray could
    // be resized by another thread.
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    return std::vector<std::uint8_t>(p, p + PyBytes_GET_SIZE(o));
  }
  if (PyByteArray_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
    return std::vector<std::uint8_t>(p, p + PyByteArray_GET_SIZE(o));
  }
  // A str is itself a sequence, so it would pass the next check: "ab" would fail at item 0 with a
  // less direct message, and "" would be taken as an empty file image.
  if (PyUnicode_Check(o)) raise_arg_type_error(arg, "expected bytes, got str");
  if (!PySequence_Check(o)) {
    raise_arg_type_error(arg, std::string("expected bytes or a sequence of integers, got ") + Py_TYPE(o)->tp_name);
  }
  std::vector<std::uint8_t> out;
  nb::object iter = nb::steal(PyObject_GetIter(o));
  if (!iter.is_valid()) throw nb::python_error();
  for (std::uint64_t i = 0;; ++i) {
    nb::object item = nb::steal(PyIter_Next(iter.ptr()));
    // PyIter_Next returns null both at the end and on an exception; only PyErr_Occurred tells them
    // apart, and without it a failing iterator would pass for a short file.
    if (!item.is_valid()) {
      if (PyErr_Occurred()) throw nb::python_error();
      break;
    }
    // PyIndex_Check lets in integer types other than int, such as numpy integers. A float has no
    // __index__, so [1, 2.5] is refused with "item 1: expected int, got float".
    if (!PyLong_Check(item.ptr()) && !PyIndex_Check(item.ptr())) {
      raise_arg_type_error(arg, "item " + std::to_string(i) + ": expected int, got " + Py_TYPE(item.ptr())->tp_name);
    }
    const std::uint64_t v = arg_u64(item, arg);
    // Must come before the cast, which keeps the low 8 bits only: 256 would turn into 0 without a
    // word, while 255 passes.
    if (v > 255) raise_python(PyExc_OverflowError, "byte value out of range 0..255");
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

nb::dict read_root_histogram(nb::handle root_path_obj, nb::handle hist_path_obj) {
  // Both arguments are turned into std::string here because the worker runs without the lock and
  // may outlast this call.
  std::string root_path = arg_path(root_path_obj, "root_path");
  std::string hist_path = arg_str(hist_path_obj, "hist_path");
  // The reader looks for no cancel while it decompresses and decodes the histogram (seconds
  // at tens of millions of bins): a worker of its own that Ctrl-C leaves behind.
  auto result = run_detached([root_path = std::move(root_path), hist_path = std::move(hist_path)] {
    auto file = kr::root::RootFile::open(root_path);
    // The lambda's return type is deduced, so this failure is spelled as the same RootResult that
    // get_histogram_with_flows returns.
    if (!file) return kr::root::RootResult<kr::root::HistogramWithFlows>(kr::root::root_fail(std::move(file.error())));
    return file->get_histogram_with_flows(hist_path);
  });
  if (!result) raise_value_error(kReadFailed + result.error().display());
  return root_histogram_with_flows_to_pydict(std::move(*result));
}

nb::dict read_root_histogram_bytes(nb::handle root_bytes_obj, nb::handle hist_path_obj, nb::handle hint_obj) {
  std::vector<std::uint8_t> bytes = arg_bytes(root_bytes_obj, "root_bytes");
  std::string hist_path = arg_str(hist_path_obj, "hist_path");
  // The name stands in for a path when the image is opened; without a hint it is "uploaded.root".
  std::string name = arg_opt_str(hint_obj, "filename_hint").value_or("uploaded.root");
  // mutable is needed to move bytes out of the capture below, which also means the lambda can do
  // its work only once.
  auto result = run_detached([bytes = std::move(bytes), hist_path = std::move(hist_path), name = std::move(name)]() mutable {
    // Moves the buffer into the data source, so a large image is not held twice.
    auto file = kr::root::RootFile::from_datasource(kr::root::DataSource::from_bytes(std::move(bytes)), name);
    if (!file) return kr::root::RootResult<kr::root::HistogramWithFlows>(kr::root::root_fail(std::move(file.error())));
    return file->get_histogram_with_flows(hist_path);
  });
  if (!result) raise_value_error(kReadFailed + result.error().display());
  return root_histogram_with_flows_to_pydict(std::move(*result));
}

#ifdef KR_PY_TEST_HOOKS
// Private hooks for the tests and the column-read benchmark: the tree description, and a
// branch column as a numpy array (plain, "name[k]" indexed, or jagged with its offsets).
nb::dict test_root_tree(nb::handle path_obj, nb::handle tree_obj) {
  const std::string path = arg_path(path_obj, "path");
  const std::string tree_name = arg_str(tree_obj, "tree");
  // The result has to outlive the unlocked block, so it starts as a placeholder error, which both
  // outcomes of the open replace.
  kr::root::RootResult<kr::root::Tree> tree = kr::root::root_fail(kr::root::RootError::bad_magic());
  {
    // No Python object may be touched until the closing brace, where the lock is taken back, also
    // when an exception passes through.
    nb::gil_scoped_release unlocked;
    auto file = kr::root::RootFile::open(path);
    tree = file ? file->get_tree(tree_name) : kr::root::root_fail(std::move(file.error()));
  }
  if (!tree) raise_value_error(tree.error().display());
  nb::list branches;
  for (const auto& b : tree->branches) {
    nb::dict d;
    d["name"] = nb::str(b.name.data(), b.name.size());
    const auto type = kr::root::leaf_type_name(b.leaf_type);
    d["leaf_type"] = nb::str(type.data(), type.size());
    d["layout"] = b.layout == kr::root::EntryLayout::Vector   ? "vector"
                  : b.layout == kr::root::EntryLayout::Packed ? "packed"
                                                              : "unknown";
    d["entry_offset_len"] = b.entry_offset_len;
    d["entries"] = b.entries;
    d["basket_count"] = b.basket_count;
    branches.append(d);
  }
  nb::dict out;
  out["name"] = nb::str(tree->name.data(), tree->name.size());
  out["entries"] = tree->entries;
  out["branches"] = branches;
  return out;
}

// A numpy array that owns the column (no copy).
template <class T>
nb::object owned_array(std::vector<T>&& v) {
  // The vector goes to the heap so that its buffer stays put for as long as numpy points into it;
  // the capsule deletes it when the last array using it is gone.
  auto* held = new std::vector<T>(std::move(v));
  nb::capsule owner(held, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  // The length comes from held, since v has been moved from.
  const std::size_t shape[1] = {held->size()};
  return nb::cast(nb::ndarray<nb::numpy, T, nb::ndim<1>>(held->data(), 1, shape, owner));
}

// Reads each named branch of one tree; jagged columns come back as (values, offsets).
nb::list test_root_columns(nb::handle path_obj, nb::handle tree_obj, nb::handle names_obj, nb::handle jagged_obj) {
  const std::string path = arg_path(path_obj, "path");
  const std::string tree_name = arg_str(tree_obj, "tree");
  const std::vector<std::string> names = arg_str_seq(names_obj, "names");
  const bool jagged = arg_bool(jagged_obj, "jagged");
  // One of these two is filled, as jagged decides. They are declared outside the unlocked block
  // because wrapping them needs the lock.
  std::vector<std::vector<double>> flat;
  std::vector<kr::root::JaggedCol> cols;
  std::optional<kr::root::RootError> error;
  {
    nb::gil_scoped_release unlocked;
    auto file = kr::root::RootFile::open(path);
    auto tree = file ? file->get_tree(tree_name) : kr::root::root_fail(std::move(file.error()));
    if (!tree) error = tree.error();
    // Testing error first stops at the first failing branch and also keeps *tree from being read
    // when the open or the tree lookup failed.
    for (std::size_t i = 0; !error && jagged && i < names.size(); ++i) {
      auto c = file->branch_data_jagged(*tree, names[i]);
      if (c) {
        cols.push_back(std::move(*c));
      } else {
        error = c.error();
      }
    }
    if (!error && !jagged) {
      // One failed column refuses the whole request: the columns gathered before it are dropped
      // when the error is raised.
      for (auto& c : file->branch_data_many(*tree, names)) {
        if (!c) {
          error = c.error();
          break;
        }
        flat.push_back(std::move(*c));
      }
    }
  }
  if (error) raise_value_error(error->display());
  nb::list out;
  if (jagged) {
    // Values and offsets become two separate arrays, each owning its own buffer.
    for (auto& c : cols) out.append(nb::make_tuple(owned_array(std::move(c.values)), owned_array(std::move(c.offsets))));
  } else {
    for (auto& c : flat) out.append(owned_array(std::move(c)));
  }
  return out;
}
#endif

}  // namespace

void register_root(nb::module_& m) {
#ifdef KR_PY_TEST_HOOKS
  m.def("_test_root_tree", &test_root_tree, param("path"), param("tree"));
  m.def("_test_root_columns", &test_root_columns, param("path"), param("tree"), param("names"), param("jagged"));
#endif
  m.def("read_root_histogram", &read_root_histogram, param("root_path"), param("hist_path"),
        nb::sig("def read_root_histogram(root_path: str | PathLike[str], hist_path: str) -> dict"),
        "Read a TH1 histogram from a ROOT file, including sumw2 and under/overflow bins.\n\n"
        "Returns a dict with keys:\n"
        "- name, title\n"
        "- bin_edges, bin_content, sumw2\n"
        "- underflow, overflow, underflow_sumw2, overflow_sumw2");
  // filename_hint is keyword-only; its default None reaches the reader as no hint.
  m.def("_read_root_histogram_bytes", &read_root_histogram_bytes, param("root_bytes"), param("hist_path"),
        nb::kw_only(), param("filename_hint") = nb::none(),
        nb::sig("def _read_root_histogram_bytes(root_bytes: bytes, hist_path: str, *, filename_hint: str | None = "
                "None) -> dict"));
}

}  // namespace kr::py
