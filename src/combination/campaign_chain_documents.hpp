#pragma once
// JSON forms of the campaign chain: the stored campaign report (read only) and the six
// documents made from it (read and written). The rules are those of the combination
// documents: object or array form, unknown keys skipped, every field required except
// `shared_poi`, non-finite floats written as "NaN", "inf" and "-inf" and read back.

#include <string>
#include <string_view>

#include "combination/campaign_chain_records.hpp"
#include "translate/json/read_error.hpp"

namespace kr::combination {

// Reads one whole document of a campaign-chain record type (campaign_input::Report or one
// of the six chain documents).
template <class T>
translate::json::ReadResult<T> read_chain_document(std::string_view text);

// Writes a chain document as pretty JSON (two-space indentation, no final newline).
template <class T>
std::string write_chain_document(const T& record);

}  // namespace kr::combination
