#include "viz_render/number_label.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "platform/number_text.hpp"

namespace kr::viz_render {

namespace {

// Positional tick labels up to this many digits; more are hard to read and crowd the axis.
constexpr int kPositionalDigits = 7;
// Beyond 17 digits a positional label shows digits the double does not hold.
constexpr int kMaxPositionalDigits = 17;
// About the width, in digits, that "×10ᵉ" takes.
constexpr int kExponentCost = 3;

std::string superscript(std::int32_t e) {
  static const char* kDigits[] = {"\u2070", "\u00B9", "\u00B2", "\u00B3", "\u2074",
                                  "\u2075", "\u2076", "\u2077", "\u2078", "\u2079"};
  std::string out;
  for (char c : std::to_string(e)) out += c == '-' ? "\u207B" : kDigits[c - '0'];
  return out;
}

// The decimal exponent after the "e" of a scientific text.
int exponent_of(std::string_view s) {
  int e = 0;
  const std::size_t at = s.find('e') + 1;
  std::from_chars(s.data() + at, s.data() + s.size(), e);
  return e;
}

// "2.50e18" (the scientific text of kr_platform) as "2.5×10¹⁸": trailing zeros of the
// mantissa dropped.
std::string from_scientific(std::string_view s) {
  const std::size_t e = s.find('e');
  std::string_view mantissa = s.substr(0, e);
  if (mantissa.find('.') != std::string_view::npos) {
    while (mantissa.back() == '0') mantissa.remove_suffix(1);
    if (mantissa.back() == '.') mantissa.remove_suffix(1);
  }
  return std::string(mantissa) + "\u00D7" + power_of_ten(exponent_of(s));
}

// The decimal exponent and the count of fraction digits of the scientific text `s`.
struct Scientific {
  int exponent = 0;
  int fraction_digits = 0;
};
Scientific parse(std::string_view s) {
  const std::size_t e = s.find('e');
  const std::size_t point = s.find('.');
  return {exponent_of(s), point < e ? static_cast<int>(e - point - 1) : 0};
}

// Whole-number labels: the ticks of a step >= 1 are integers but for the sums that made
// them; they are truncated. Positional labels stay far below 2^63.
std::string integer_label(double v, double eps) {
  if (std::isnan(v) || std::fabs(v) < eps) return "0";
  if (!(std::fabs(v) < 9.2e18)) return kr::platform::fixed_float(std::trunc(v), 0);
  return std::to_string(static_cast<std::int64_t>(std::trunc(v)));
}

}  // namespace

std::string power_of_ten(std::int32_t e) { return "10" + superscript(e); }

std::vector<std::string> linear_tick_labels(const std::vector<double>& ticks, double step) {
  std::vector<std::string> out;
  out.reserve(ticks.size());
  if (ticks.empty()) return out;
  if (!(step > 0.0 && std::isfinite(step))) {  // no step to round to: each value as it is
    for (double v : ticks) out.push_back(figure_plain(v));
    return out;
  }
  const double eps = 0.01 * step;
  const int e_step = static_cast<int>(std::floor(std::log10(step)));
  const int k = step < 1.0 ? -e_step : 0;
  double top = 0.0;
  for (double v : ticks) top = std::fmax(top, std::fabs(v));
  const int e_top = top >= eps ? static_cast<int>(std::floor(std::log10(top))) : e_step;
  const int positional = (top >= 1.0 ? e_top + 1 : 1) + k;
  const int significant = std::max(e_top - e_step + 1, 1);
  const bool exponent =
      positional > kMaxPositionalDigits || (positional > kPositionalDigits && significant + kExponentCost < positional);
  for (double v : ticks) {
    if (!exponent) {
      out.push_back(k > 0 ? kr::platform::fixed_float(v, k) : integer_label(v, eps));
    } else if (std::fabs(v) < eps) {
      out.push_back("0");
    } else {
      // The mantissa's digits down to the step; fewer where the shortest digits that read
      // back need fewer (a sum of steps off by an ulp, a tick of 1e300).
      const std::string shortest = kr::platform::sci_float(v);
      const Scientific s = parse(shortest);
      const int wanted = std::max(s.exponent - e_step, 0);
      out.push_back(from_scientific(s.fraction_digits <= wanted ? shortest : kr::platform::sci_float(v, wanted)));
    }
  }
  return out;
}

std::string figure_fixed(double v, int fraction_digits) {
  if (!(std::fabs(v) >= 1e16) || std::isinf(v)) return kr::platform::fixed_float(v, fraction_digits);
  return from_scientific(kr::platform::sci_float(v));
}

std::string figure_plain(double v) {
  const double a = std::fabs(v);
  if (v == 0.0 || !std::isfinite(v) || (a >= 1e-4 && a < 1e16)) return kr::platform::plain_float(v);
  return from_scientific(kr::platform::sci_float(v));
}

}  // namespace kr::viz_render
