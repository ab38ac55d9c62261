#pragma once
// Reading of plot artifacts: every artifact record is read from its JSON text, as an
// object keyed by field name or as an array of its fields in declared order, by the typed
// JSON reader. Each family's .cpp declares its records to the reader and defines
// read_artifact for its top-level records.

#include <string_view>

#include "translate/json/read_error.hpp"

namespace kr::viz {

// Reads the whole text as one record of type T; only whitespace may follow it.
template <class T>
translate::json::ReadResult<T> read_artifact(std::string_view text);

}  // namespace kr::viz
