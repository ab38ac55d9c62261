#pragma once
// Numbers as a figure shows them: tick labels of a linear axis, and the values written in
// tables and annotations. Positional while that stays short; past it the exponent form a
// reader of a paper expects, "2×10¹⁸", exact to the digits it shows.

#include <cstdint>
#include <string>
#include <vector>

namespace kr::viz_render {

// "10" with the exponent in superscript digits: "10¹⁸", "10⁻⁷", "10⁰".
std::string power_of_ten(std::int32_t e);

// Labels of the ticks of a linear axis of `step` (1, 2 or 5 times a power of ten), one form
// for all: positional (integers truncated, or `-floor(log10 step)` decimals) while every
// label needs at most seven digits, or while the exponent form would need as many; past it
// m×10ᵉ with the mantissa's digits down to the step, trailing zeros dropped ("0", "5×10⁻⁷",
// "1.02×10¹⁹"). Without a finite positive step, each value in figure_plain's form.
std::vector<std::string> linear_tick_labels(const std::vector<double>& ticks, double step);

// A value with `fraction_digits` decimals (fixed_float), or, from 1e16 in magnitude, where
// the decimals would be noise and the integer part runs to hundreds of digits, the shortest
// digits that read back in the exponent form ("1×10³⁰⁰").
std::string figure_fixed(double v, int fraction_digits);

// A value in its shortest digits (plain_float) for 1e-4 <= |v| < 1e16 and 0; beyond, the
// same digits in the exponent form ("1.5×10⁻³⁰⁰").
std::string figure_plain(double v);

}  // namespace kr::viz_render
