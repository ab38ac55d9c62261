#pragma once
// Reading an HS3 document from its JSON text into the records of schema.hpp.
//
// Records of the document level (the document, metadata, packages, data sets, domains,
// analyses, likelihoods, parameter points) are read straight from the text: keys in text
// order, a repeated known key refused. Each distribution is first read whole into a
// generic value (one value per key, the last one written, keys in ascending byte order)
// and its kind record, samples, modifiers and unbinned records are read from that value.
// Every record also accepts the array form of its values in declaration order, except
// distributions and modifiers. Failures carry the JSON reader's message and, for the
// document read, the line and column where reading stopped.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "translate/hs3/schema.hpp"
#include "translate/json/read_error.hpp"

namespace kr::translate::hs3 {

using Hs3ReadError = json::ReadError;

std::expected<Hs3Workspace, Hs3ReadError> read_workspace(std::string_view text);

// One distribution or one modifier given as the text of a single JSON value, read as a
// generic value first (as inside a document). Errors carry no position.
std::expected<Hs3Distribution, Hs3ReadError> read_distribution_value(std::string_view text);
std::expected<Hs3Modifier, Hs3ReadError> read_modifier_value(std::string_view text);

}  // namespace kr::translate::hs3
