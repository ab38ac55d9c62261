#pragma once
// The one walk over the compiled modifier kinds (not a public header).
//
// Every evaluation path of the binned model (the value, the tape, the one-pass
// gradient, the multiplicative factors of a sample) sees a modifier through the role
// it plays on a sample's yields:
//   - a scalar factor on every bin (NormFactor, Lumi: the parameter itself; NormSys:
//     the interpolated factor of its parameter),
//   - a per-bin factor (ShapeSys, ShapeFactor, StatError: one parameter per bin),
//   - an additive shift of the nominal (HistoSys),
//   - a replacement of the nominal (TemplateMorphing).
// visit_modifier maps each kind to its role; a new kind is added here and in the
// variant, and each path keeps one callback per role. The auxiliary data in pyhf's
// layout group the modifiers by constraint family instead (constrained_params).

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <span>
#include <variant>
#include <vector>

#include "models/histfactory/model.hpp"
#include "models/histfactory/model_detail.hpp"

namespace kr::models::histfactory::detail {

// A factor on every bin of the sample. `normsys` is null when the factor is the
// parameter's value itself.
struct ScalarFactor {
  std::uint64_t param;
  const char* what;  // the parameter's role in range messages, e.g. "NormFactor param"
  const modifier::NormSys* normsys;
};

// A factor per bin: bin i is multiplied by the parameter params[i].
struct PerBinFactor {
  const std::vector<std::uint64_t>& params;
  const char* what;  // e.g. "StatError gamma"
};

// Calls walker.scalar(ScalarFactor), walker.per_bin(PerBinFactor),
// walker.shift(const modifier::HistoSys&) or walker.morph(const modifier::TemplateMorphing&)
// for the role of `mod`; all four return the same type.
// The position of kind T among the alternatives of ModelModifier.
template <class T>
inline constexpr std::size_t kModifierIndex = [] {
  return []<class... K>(std::variant<K...>*) {
    constexpr bool same[] = {std::is_same_v<T, K>...};
    std::size_t i = 0;
    while (i < sizeof...(K) && !same[i]) ++i;
    return i;
  }(static_cast<ModelModifier*>(nullptr));
}();

template <class Walker>
[[gnu::always_inline]] inline decltype(auto) visit_modifier(const ModelModifier& mod, Walker&& w) {
  // A switch on the alternative's index (one jump) with the callbacks forced inline into
  // the evaluation loops, rather than std::visit (a call through a table per modifier);
  // the case labels come from the kinds, so the order of the variant's types is free.
  static_assert(std::variant_size_v<ModelModifier> == 8, "every modifier kind needs a role below");
  switch (mod.index()) {
    case kModifierIndex<modifier::NormFactor>:
      return w.scalar(ScalarFactor{std::get_if<modifier::NormFactor>(&mod)->param, "NormFactor param", nullptr});
    case kModifierIndex<modifier::Lumi>:
      return w.scalar(ScalarFactor{std::get_if<modifier::Lumi>(&mod)->param, "Lumi param", nullptr});
    case kModifierIndex<modifier::NormSys>: {
      const auto* m = std::get_if<modifier::NormSys>(&mod);
      return w.scalar(ScalarFactor{m->param, "NormSys param", m});
    }
    case kModifierIndex<modifier::ShapeSys>:
      return w.per_bin(PerBinFactor{std::get_if<modifier::ShapeSys>(&mod)->gammas, "ShapeSys gamma"});
    case kModifierIndex<modifier::ShapeFactor>:
      return w.per_bin(PerBinFactor{std::get_if<modifier::ShapeFactor>(&mod)->params, "ShapeFactor gamma"});
    case kModifierIndex<modifier::StatError>:
      return w.per_bin(PerBinFactor{std::get_if<modifier::StatError>(&mod)->gammas, "StatError gamma"});
    case kModifierIndex<modifier::HistoSys>:
      return w.shift(*std::get_if<modifier::HistoSys>(&mod));
    default:
      return w.morph(*std::get_if<modifier::TemplateMorphing>(&mod));
  }
}

// The constraint family of a modifier in the auxiliary data of pyhf's layout, with the
// parameters it constrains (one for the scalar kinds, one per bin for ShapeSys and
// StatError); None for the unconstrained kinds.
enum class ConstraintFamily : std::uint8_t { None, HistoSys, Lumi, NormSys, ShapeSys, StatError };
struct ConstrainedParams {
  ConstraintFamily family = ConstraintFamily::None;
  std::span<const std::uint64_t> params;
};

inline ConstrainedParams constrained_params(const ModelModifier& mod) {
  static_assert(std::variant_size_v<ModelModifier> == 8, "every modifier kind needs a family below");
  using F = ConstraintFamily;
  if (const auto* m = std::get_if<modifier::NormSys>(&mod)) return {F::NormSys, {&m->param, 1}};
  if (const auto* m = std::get_if<modifier::HistoSys>(&mod)) return {F::HistoSys, {&m->param, 1}};
  if (const auto* m = std::get_if<modifier::Lumi>(&mod)) return {F::Lumi, {&m->param, 1}};
  if (const auto* m = std::get_if<modifier::StatError>(&mod)) return {F::StatError, m->gammas};
  if (const auto* m = std::get_if<modifier::ShapeSys>(&mod)) return {F::ShapeSys, m->gammas};
  return {};  // NormFactor, ShapeFactor, TemplateMorphing
}

// The first TemplateMorphing of a sample, or null.
inline const modifier::TemplateMorphing* first_morphing(const ModelSample& s) {
  for (const auto& m : s.modifiers)
    if (const auto* tm = std::get_if<modifier::TemplateMorphing>(&m)) return tm;
  return nullptr;
}

// The value of a scalar factor where its parameter is theta.
inline double scalar_factor_at(const std::vector<Parameter>& parameters, const ScalarFactor& f,
                               double theta) noexcept {
  if (!f.normsys) return theta;
  const double alpha = effective_alpha(parameters, f.param, theta);
  return normsys_factor(f.normsys->interp, alpha, f.normsys->hi, f.normsys->lo);
}

// The value of a scalar factor at params (its parameter index already checked).
inline double scalar_factor_value(const std::vector<Parameter>& parameters, std::span<const double> params,
                                  const ScalarFactor& f) noexcept {
  return scalar_factor_at(parameters, f, params[f.param]);
}

// Adds one HistoSys shift bin by bin (any template lengths; a missing template bin
// reads the nominal).
void histosys_per_bin(const modifier::HistoSys& h, std::span<const double> nominal, double alpha,
                      std::span<double> delta);
// The same shift, through the whole-sample kernels when both templates have the
// sample's length (the same numbers either way).
void histosys_shift(const modifier::HistoSys& h, std::span<const double> nominal, double alpha,
                    std::span<double> delta);

}  // namespace kr::models::histfactory::detail
