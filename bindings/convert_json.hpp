#pragma once
// Generic JSON values handed to Python as plain objects (None, bool, int, float, str,
// list, dict). Object keys are inserted in ascending byte order whatever the order of
// the document; an unsigned integer above 2^63 - 1 becomes the nearest float.
//
// The C++ side is nlohmann's generic value for now; the typed JSON reader of
// src/translate/json will sit beside it.

#include <nlohmann/json_fwd.hpp>
#include <nanobind/nanobind.h>

namespace kr::py {

nanobind::object json_value_to_py(const nlohmann::json& value);
nanobind::object json_value_to_py(const nlohmann::ordered_json& value);

}  // namespace kr::py
