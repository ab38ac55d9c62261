#include "convert_json.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace nb = nanobind;

namespace kr::py {

namespace {

PyObject* text_to_py(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

template <class J>
bool is_container(const J& v) {
  return v.is_array() || v.is_object();
}

// A new reference to the Python form of a scalar, or to an empty container of the right
// kind and size (lists are created at their final length and filled in place).
template <class J>
PyObject* new_node(const J& v) {
  using value_t = nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      Py_RETURN_NONE;
    case value_t::boolean:
      if (v.template get<bool>()) Py_RETURN_TRUE;
      Py_RETURN_FALSE;
    case value_t::number_unsigned: {
      const auto u = v.template get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return PyLong_FromUnsignedLongLong(u);
      }
      return PyFloat_FromDouble(static_cast<double>(u));
    }
    case value_t::number_integer:
      return PyLong_FromLongLong(v.template get<std::int64_t>());
    case value_t::number_float:
      return PyFloat_FromDouble(v.template get<double>());
    case value_t::string:
      return text_to_py(v.template get_ref<const std::string&>());
    case value_t::binary: {
      const auto& bin = v.get_binary();
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bin.data()),
                                       static_cast<Py_ssize_t>(bin.size()));
    }
    case value_t::array:
      return PyList_New(static_cast<Py_ssize_t>(v.size()));
    case value_t::object:
      return PyDict_New();
  }
  Py_RETURN_NONE;
}

// One container being filled: its JSON node, its Python object (owned by its parent, or
// by the caller for the root) and the children still to convert.
template <class J>
struct Frame {
  const J* node;
  PyObject* target;
  std::vector<std::pair<const std::string*, const J*>> entries;  // objects, in byte order
  std::size_t next = 0;
};

template <class J>
Frame<J> make_frame(const J& node, PyObject* target) {
  Frame<J> f{&node, target, {}, 0};
  if (node.is_object()) {
    f.entries.reserve(node.size());
    for (auto it = node.begin(); it != node.end(); ++it) f.entries.emplace_back(&it.key(), &it.value());
    std::stable_sort(f.entries.begin(), f.entries.end(),
                     [](const auto& a, const auto& b) { return *a.first < *b.first; });
  }
  return f;
}

// Iterative, so that a deeply nested document cannot exhaust the C stack.
template <class J>
nb::object convert(const J& root) {
  nb::object result = nb::steal(new_node(root));
  if (!result.is_valid()) throw nb::python_error();
  if (!is_container(root)) return result;

  std::vector<Frame<J>> stack;
  stack.push_back(make_frame(root, result.ptr()));
  while (!stack.empty()) {
    Frame<J>& top = stack.back();
    const std::size_t i = top.next;
    const std::size_t count = top.node->is_array() ? top.node->size() : top.entries.size();
    if (i == count) {
      stack.pop_back();
      continue;
    }
    ++top.next;
    const J& child = top.node->is_array() ? (*top.node)[i] : *top.entries[i].second;
    PyObject* value = new_node(child);
    if (value == nullptr) throw nb::python_error();  // `result` releases everything built
    PyObject* target = top.target;
    if (top.node->is_array()) {
      PyList_SET_ITEM(target, static_cast<Py_ssize_t>(i), value);  // steals `value`
    } else {
      PyObject* key = text_to_py(*top.entries[i].first);
      if (key == nullptr) {
        Py_DECREF(value);
        throw nb::python_error();
      }
      const int rc = PyDict_SetItem(target, key, value);
      Py_DECREF(key);
      Py_DECREF(value);  // the dict holds its own reference
      if (rc != 0) throw nb::python_error();
    }
    if (is_container(child)) stack.push_back(make_frame(child, value));  // `top` is stale now
  }
  return result;
}

}  // namespace

nb::object json_value_to_py(const nlohmann::json& value) { return convert(value); }

nb::object json_value_to_py(const nlohmann::ordered_json& value) { return convert(value); }

}  // namespace kr::py

