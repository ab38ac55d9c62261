#pragma once
// Number text used everywhere the system writes numbers: JSON documents and messages.

#include <string>

namespace kr::platform {

// JSON number text: shortest round-trip digits; positional form with at least one
// fraction digit for decimal exponents -5..15 ("1.0", "0.00001"), otherwise exponent
// form with an explicit sign ("1e+16", "1.5e-7"); NaN and infinities as "null".
std::string json_number(double value);
void append_json_number(std::string& out, double value);

// Plain message style: shortest round-trip digits, never an exponent, no forced
// fraction ("1", "0.5", "1000000", "NaN", "inf", "-inf").
std::string plain_float(double value);

// Debug message style: like plain_float but whole numbers keep ".0" ("1.0").
std::string debug_float(double value);

// Scientific message style with shortest digits: "2.5e9", "1e-7", "1e0".
std::string sci_float(double value);

}  // namespace kr::platform
