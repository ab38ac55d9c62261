#pragma once
// Events of the unbinned model from Parquet files: one Float64 column per observable,
// optional "_weight" (Float64) and "_channel" (Utf8/LargeUtf8) columns; other columns are
// ignored. Rows are events, in file order. A null in an observable, weight or channel
// column is refused, never read as whatever its slot holds.

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "unbinned/event_store.hpp"

namespace kr::unbinned {

// All rows of the file. Without `observables`, the schema metadata "korvalis.observables"
// (a JSON array of {"name", "bounds"}) names them, else every Float64 column except
// "_weight" and "_channel" with bounds (-inf, +inf).
Result<EventStore> read_event_parquet(const std::string& path, const std::optional<std::vector<ObservableSpec>>& observables);

// The rows whose "_channel" equals `channel` exactly. Only that channel's rows are copied
// and checked; rows of other channels are never built into a store.
Result<EventStore> read_event_parquet_channel(const std::string& path,
                                              const std::optional<std::vector<ObservableSpec>>& observables,
                                              const std::string& channel);

}  // namespace kr::unbinned
