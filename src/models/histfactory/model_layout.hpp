#pragma once
// The prepared evaluation's layout of a binned model (not a public header).
//
// Per channel its samples; per sample its nominal yields (the bins of one sample
// contiguous), its scalar factors with the constants of their interpolation worked out
// once (logarithms of the NormSys factors, code-4 coefficients, the transform of the
// alpha a NormSys reads), the parameter lists of its per-bin factors and its HistoSys
// shifts. The value and the one-pass gradient walk it as passes over the bins of one
// sample at a time instead of visiting the modifier variants. It points into the
// model's vectors, which must outlive it unchanged (as the prepared state requires).
//
// The numbers are those of the modifier walk (ValueWalker in model_eval.cpp): the same
// factor values bit for bit, the scalar factors of a sample multiplied in their order
// before its per-bin factors, which are applied in theirs; a sample whose per-bin
// factors all come after its scalar ones (as every workspace builder orders them) gets
// the same yields bit for bit, any other within rounding.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "models/histfactory/model.hpp"
#include "models/histfactory/model_detail.hpp"

namespace kr::models::histfactory::detail {

// One factor on every bin of a sample: the parameter itself, or a NormSys factor of
// the alpha its parameter gives.
struct LayoutScalar {
  enum class Kind : std::uint8_t { Plain, Linear, Code1, Code4 };
  enum class Alpha : std::uint8_t { Theta, Gamma, LogNormal };
  std::uint64_t param = 0;
  Kind kind = Kind::Plain;
  Alpha alpha = Alpha::Theta;
  double r = 0.0;      // relative uncertainty of a Gamma or LogNormal alpha
  double ln_1r = 0.0;  // ln(r + 1) of a LogNormal alpha
  double hi = 1.0;
  double lo = 1.0;
  double ln_hi = 0.0;
  double ln_lo = 0.0;
  Code4Coefficients co{};
};

// Bin i < n of the sample is multiplied by params[p[i]].
struct LayoutPerBin {
  const std::uint64_t* p = nullptr;
  std::uint32_t n = 0;
};

struct LayoutSample {
  const double* nominal = nullptr;
  std::uint32_t bins = 0;  // min(length of the nominal, the channel's bin count)
  std::uint64_t slot = 0;  // first of its bins in the per-sample-bin buffers
  std::uint32_t scalar_begin = 0, scalar_end = 0;
  std::uint32_t per_bin_begin = 0, per_bin_end = 0;
  std::uint32_t shift_begin = 0, shift_end = 0;
  bool has_shift() const noexcept { return shift_end > shift_begin; }
  bool has_per_bin() const noexcept { return per_bin_end > per_bin_begin; }
};

struct LayoutChannel {
  std::uint64_t offset = 0;  // first main bin
  std::uint32_t bins = 0;
  std::uint32_t sample_begin = 0, sample_end = 0;
  bool included = true;
};

struct Layout {
  std::vector<LayoutChannel> channels;
  std::vector<LayoutSample> samples;
  std::vector<LayoutScalar> scalars;
  std::vector<LayoutPerBin> per_bin;
  std::vector<const modifier::HistoSys*> shifts;
  std::uint64_t parameter_count = 0;
  std::uint64_t main_bins = 0;
  std::uint64_t sample_bins = 0;
  std::uint64_t max_bins = 0;
};

// The layout of a model; null when some sample is morphed or some parameter index is
// out of range (those models take the modifier walk, with its messages).
std::shared_ptr<const Layout> make_layout(const HistFactoryModel& m);

// Expected main-bin yields into expected[0, main_bins) at x (parameter_count values).
// base and factor receive, per sample bin, nominal + shift and the product of the
// sample's factors: at the sample's slot when `keep` (sample_bins values each), else
// over the first bins (max_bins values each, overwritten sample after sample).
void layout_expected(const Layout& layout, const double* x, double* expected, double* base, double* factor,
                     bool keep);

// Adds the derivatives of the main-bin Poisson terms of the included channels to grad,
// from w = d nll / d expected per main bin and the buffers of layout_expected (kept).
// work: 2 max_bins values.
void layout_gradient(const Layout& layout, const double* x, const double* w, const double* base,
                     const double* factor, double* work, double* grad);

}  // namespace kr::models::histfactory::detail
