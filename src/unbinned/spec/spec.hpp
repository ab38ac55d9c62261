#pragma once
// Reading an unbinned model specification (YAML, or JSON read as YAML) into its records.

#include <expected>
#include <filesystem>
#include <string_view>

#include "translate/json/read_error.hpp"
#include "unbinned/spec/chained_error.hpp"
#include "unbinned/spec/records.hpp"

namespace kr::unbinned::spec {

inline constexpr std::string_view kUnbinnedSchemaVersion = "korvalis_unbinned_spec_v0";

// Reads the file and its one document, then requires the schema version. Failures:
// "failed to read {path}" (cause: the operating system's error), "failed to parse unbinned
// spec (YAML/JSON) from {path}" (cause: the reader's error with its line and column),
// "unsupported schema_version: {found} (expected korvalis_unbinned_spec_v0)".
std::expected<UnbinnedSpecV0, ChainedError> read_unbinned_spec(const std::filesystem::path& path);

// The document reading alone (no schema-version check): the records or the reader's error.
translate::json::ReadResult<UnbinnedSpecV0> read_unbinned_spec_text(std::string_view text);

}  // namespace kr::unbinned::spec

namespace kr::unbinned::spec {

// Any one record of the document read on its own from a YAML (or JSON) text, by the same
// rules; instantiated for every record type of records.hpp.
template <class T>
translate::json::ReadResult<T> read_record_text(std::string_view text);

}  // namespace kr::unbinned::spec
