#pragma once
// Helpers shared by the translation units of the binned model and its builder from a
// workspace record (translate/pyhf/model_build.cpp); not a public header.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <string_view>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/try.hpp"
#include "models/histfactory/model.hpp"
#include "platform/number_text.hpp"

namespace kr::models::histfactory::detail {

// Message text: each "{}" of the pattern takes the next argument (integers in
// decimal, texts as they are, floats in the plain message style).
inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const std::string& s) { return s; }
inline std::string to_text(const char* s) { return s; }
inline std::string to_text(double v) { return platform::plain_float(v); }
template <std::integral I>
std::string to_text(I v) {
  return std::to_string(v);
}
template <class... A>
std::string msg(std::string_view pattern, const A&... args) {
  std::string out;
  std::string texts[] = {to_text(args)..., std::string()};
  std::size_t k = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && k < sizeof...(A)) {
      out += texts[k++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

double ln_gamma(double x) noexcept;

// The alpha a NormSys reads from parameter `index` (Gamma and LogNormal kinds
// transform it; an index beyond the parameters reads theta as it is).
double effective_alpha(const std::vector<Parameter>& parameters, std::uint64_t index, double theta) noexcept;

// a_1 .. a_6 of the code-4 polynomial.
struct Code4Coefficients {
  double a[6];
};
Code4Coefficients code4_coefficients(double hi, double lo) noexcept;
// The same from ln hi and ln lo.
Code4Coefficients code4_coefficients(double hi, double lo, double ln_hi, double ln_lo) noexcept;
double normsys_linear(double alpha, double hi, double lo) noexcept;
double normsys_factor(NormSysInterpCode code, double alpha, double hi, double lo) noexcept;

// The numbers of a Gamma constraint of relative uncertainty r > 0: tau = 1 / r^2, shape
// tau + 1 and scale 1 / tau, so that its term at x is tau x - tau ln x + ln(scale) shape +
// lnGamma(shape). Every path evaluates it centred,
//   tau ((x - 1) - ln x) + constant,  constant = tau - (tau + 1) ln tau + lnGamma(tau + 1),
// whose varying part is 0 at x = 1 and keeps its digits whatever tau is (the plain form
// cancels terms of order tau down to its change, all of it rounding when r is 1e-5), and
// whose constant is of order ln tau, formed without cancellation.
struct GammaConstraint {
  double tau;
  double constant;
};
GammaConstraint gamma_constraint(double r) noexcept;
// The varying part tau ((x - 1) - ln x) at x >= 1e-10, and its slope (0 below the floor).
inline double gamma_constraint_value(double tau, double x) noexcept {
  const double v = std::fmax(x, 1e-10);
  return tau * ((v - 1.0) - std::log(v));
}
inline double gamma_constraint_slope(double tau, double x) noexcept {
  return x >= 1e-10 ? tau * ((x - 1.0) / x) : 0.0;
}

// "{what} index out of range: idx={} len={}".
std::string param_range_message(const char* what, std::uint64_t idx, std::uint64_t len);
// "Parameter length mismatch: expected {}, got {}".
Error length_mismatch(std::uint64_t expected, std::uint64_t got);

// One sample's nominal (replaced by its TemplateMorphing when it has one), HistoSys
// shifts into d and multiplicative factors into f, over its first bb bins. The
// returned nominal points into the sample or into `morphed`.
Result<std::span<const double>> sample_terms(const std::vector<Parameter>& parameters,
                                             std::span<const double> params, const ModelSample& s, std::size_t bb,
                                             std::span<double> d, std::span<double> f, std::vector<double>& morphed);

// Walks the samples of a channel of B bins: for each, sample_terms over its first
// min(length, B) bins, then visit(sample, nominal, d, f) with the spans of those bins.
template <class Visit>
Result<void> for_each_sample_terms(const std::vector<Parameter>& parameters, std::span<const double> params,
                                   const ModelChannel& ch, std::size_t B, std::span<double> delta,
                                   std::span<double> factor, std::vector<double>& morphed, Visit&& visit) {
  for (const auto& s : ch.samples) {
    const std::size_t bb = std::min(s.nominal.size(), B);
    std::span<double> d(delta.data(), bb);
    std::span<double> f(factor.data(), bb);
    auto nominal = sample_terms(parameters, params, s, bb, d, f, morphed);
    KR_TRY(nominal);
    visit(s, *nominal, std::span<const double>(d), std::span<const double>(f));
  }
  return {};
}

// The ShapeSys modifier an auxiliary constraint refers to, or null when the sample or
// modifier index is out of range or the modifier is of another kind.
inline const modifier::ShapeSys* aux_shapesys(const ModelChannel& ch, const AuxiliaryPoissonConstraint& aux) {
  if (aux.sample_index >= ch.samples.size()) return nullptr;
  const auto& s = ch.samples[aux.sample_index];
  if (aux.modifier_index >= s.modifiers.size()) return nullptr;
  return std::get_if<modifier::ShapeSys>(&s.modifiers[aux.modifier_index]);
}

// Walks the bins of a channel's ShapeSys auxiliary terms in order: bin(param, tau,
// observed) for each, up to the shortest of tau, observed and the modifier's gammas (a
// constraint that refers to no ShapeSys is skipped). The first error of bin is returned.
template <class Bin>
Result<void> for_each_aux_bin(const ModelChannel& ch, Bin&& bin) {
  for (const auto& aux : ch.aux_constraints) {
    const auto* mod = aux_shapesys(ch, aux);
    if (!mod) continue;
    const std::size_t m = std::min({aux.tau.size(), aux.observed.size(), mod->gammas.size()});
    for (std::size_t j = 0; j < m; ++j) KR_TRY(bin(mod->gammas[j], aux.tau[j], aux.observed[j]));
  }
  return {};
}

}  // namespace kr::models::histfactory::detail
