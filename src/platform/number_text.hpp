#pragma once
// Number text used everywhere the system writes numbers: JSON documents and messages.

#include <string>

namespace kr::platform {

// JSON number text: shortest round-trip digits; positional form with at least one
// fraction digit for decimal exponents -5..15 ("1.0", "0.00001"), otherwise exponent
// form with an explicit sign ("1e+16", "1.5e-7"); NaN and infinities as "null".
std::string json_number(double value);
void append_json_number(std::string& out, double value);

// The text Python's json module writes for a float, which digests made by Python tools
// hash: shortest round-trip digits, positional with at least one fraction digit for
// decimal exponents -4..15 ("1.0", "0.0001"), otherwise exponent form with a sign and at
// least two exponent digits ("1e-05", "1.5e+16"); "NaN", "Infinity", "-Infinity".
void append_python_json_number(std::string& out, double value);

// Plain message style: shortest round-trip digits, never an exponent, no forced
// fraction ("1", "0.5", "1000000", "NaN", "inf", "-inf").
std::string plain_float(double value);

// Debug message style: at least one fraction digit ("1.0", "0.25", "-0.0"); the
// shortest exponent form without "+" when |value| >= 1e16 or, other than zero,
// |value| < 1e-4 ("1e16", "1.5e-5"); "NaN", "inf", "-inf".
std::string debug_float(double value);

// A pair in debug style, as bounds are shown in messages: "(0.0, 10.0)", "(-inf, 1e-5)".
std::string debug_pair(double first, double second);

// Scientific message style with shortest digits: "2.5e9", "1e-7", "1e0", "0e0".
std::string sci_float(double value);

// Scientific style with exactly `fraction_digits` digits after the point, correctly
// rounded: sci_float(2.5e9, 1) = "2.5e9", sci_float(1e12, 1) = "1.0e12",
// sci_float(0.5, 6) = "5.000000e-1".
std::string sci_float(double value, int fraction_digits);

// Fixed notation with exactly `fraction_digits` digits after the point, correctly
// rounded (ties to even), never an exponent: fixed_float(0.1234567, 6) = "0.123457",
// fixed_float(-0.0004, 3) = "-0.000".
std::string fixed_float(double value, int fraction_digits);

}  // namespace kr::platform
