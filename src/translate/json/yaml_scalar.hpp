#pragma once
// Scalars of a YAML document by the YAML 1.2 core schema: the spellings of null, flags,
// integers (decimal, 0x, 0o, 0b) and floats (finite decimals and the .inf/.nan forms),
// and the typing of a scalar held in a buffered value by its style and explicit tag.

#include <string>
#include <string_view>

#include "translate/json/reader.hpp"

namespace kr::translate::json::yaml {

// "~", "null", "Null", "NULL".
bool is_null(std::string_view text);
// "true", "True", "TRUE", "false", "False", "FALSE".
bool parse_bool(std::string_view text, bool& out);
// A decimal integer or one with a 0x, 0o or 0b prefix, optionally signed; digits with a
// leading zero are not an integer. Unsigned when not negative.
bool parse_int(std::string_view text, Number& out);
// A finite decimal (optional sign, at most one leading "+"), or ".inf", ".Inf", ".INF"
// (optionally after "+" or "-") or ".nan", ".NaN", ".NAN". Decimals that overflow fail.
bool parse_f64(std::string_view text, double& out);

// Sets kind, boolean and number of a scalar from its text, style and tag: a plain scalar
// (untagged or with a local tag) by the core schema, a scalar with the null, bool, int or
// float tag by that type, anything else as text. A tag that does not hold leaves String.
void resolve_scalar(Content& v);
// The message for a scalar whose explicit tag does not hold; empty when it holds.
std::string tag_problem(const Content& v);

}  // namespace kr::translate::json::yaml
