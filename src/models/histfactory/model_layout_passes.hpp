#pragma once
// The passes over the bins of the prepared layout (model_layout.hpp), in plain records:
// compiled twice from model_layout_passes.inc, once for the baseline instruction set and
// once for AVX2 (model_layout_passes_avx2.cpp, flags set per file), and chosen at run
// time. This header and the passes use no library header, so that no inline code of a
// shared header is ever compiled for AVX2. Both builds run the same element-wise
// operations in the same order (no contraction into fused multiply-adds), so they give the
// same numbers bit for bit.

#include <cstddef>
#include <cstdint>

namespace kr::models::histfactory::detail {

// One factor on every bin of a sample: the parameter itself, or a NormSys factor of the
// alpha its parameter gives (the constants of its interpolation worked out once).
struct LayoutScalar {
  enum Kind : std::uint8_t { kPlain, kLinear, kCode1, kCode4 };
  enum Alpha : std::uint8_t { kTheta, kGamma, kLogNormal };
  std::uint64_t param;
  std::uint8_t kind;
  std::uint8_t alpha;
  double r;      // relative uncertainty of a Gamma or LogNormal alpha
  double ln_1r;  // ln(r + 1) of a LogNormal alpha
  double hi, lo, ln_hi, ln_lo;
  double co[6];  // code-4 coefficients
};

// Bin i < n of the sample is multiplied by params[p[i]]. Per-bin factors of one channel
// with the same parameter list (a StatError on several samples) share a group, whose
// derivatives the gradient adds up bin by bin before it adds them to the parameters.
struct LayoutPerBin {
  const std::uint64_t* p;
  std::uint32_t n;
  std::uint32_t group;
};

// A group's parameter list and the first of its bins in the gradient's group sums.
struct LayoutGroup {
  const std::uint64_t* p;
  std::uint32_t n;
  std::uint64_t slot;
};

// A HistoSys shift: templates of hi_n and lo_n bins (a missing bin reads the nominal).
// Per bin of the sample, with up = hi - nominal and dn = nominal - lo, every code's
// d shift / d alpha is D / 2 + c E for a c of alpha, D = up + dn and E = up - dn. The view's
// shift terms hold, at terms[0, n) and terms[n, 2n), up and dn where the shift is `split`
// (templates of the sample's n bins, codes 0 and 4p: the passes read them in place of the
// templates, one stream in the order of the passes, and form D and E from them), else D
// and E.
struct LayoutShift {
  enum Code : std::uint8_t { kCode0, kCode2, kCode4p };
  const double* hi;
  const double* lo;
  std::uint32_t hi_n, lo_n;
  std::uint64_t param;
  std::uint64_t terms;
  std::uint8_t code;
  bool split;
};

struct LayoutSample {
  const double* nominal;
  std::uint32_t bins;  // min(length of the nominal, the channel's bin count)
  std::uint64_t slot;  // first of its bins in the per-sample-bin buffers
  std::uint32_t scalar_begin, scalar_end;
  std::uint32_t per_bin_begin, per_bin_end;
  std::uint32_t shift_begin, shift_end;
};

struct LayoutChannel {
  std::uint64_t offset;  // first main bin
  std::uint32_t bins;
  std::uint32_t sample_begin, sample_end;
  bool included;
};

struct LayoutView {
  const LayoutChannel* channels;
  std::size_t channel_count;
  const LayoutSample* samples;
  const LayoutScalar* scalars;
  const LayoutPerBin* per_bin;
  const LayoutShift* shifts;
  const double* shift_terms;
  const LayoutGroup* groups;
  std::size_t group_count;
  std::uint64_t group_bins;
  std::uint64_t max_bins;
};

// The code-4 factor inside |alpha| < 1: 1 + a_1 alpha + ... + a_6 alpha^6 (internal
// linkage: every translation unit keeps its own copy).
static inline double code4_polynomial(const double* a, double alpha) noexcept {
  const double a2 = alpha * alpha;
  const double a3 = alpha * a2;
  const double a4 = a2 * a2;
  const double a5 = alpha * a4;
  const double a6 = a2 * a4;
  return 1.0 + a[0] * alpha + a[1] * a2 + a[2] * a3 + a[3] * a4 + a[4] * a5 + a[5] * a6;
}

// One build of the passes (see layout_expected and layout_gradient in model_layout.hpp
// for what they compute).
struct LayoutPasses {
  void (*expected)(const LayoutView& L, const double* x, double* expected, double* base, double* factor, bool keep,
                   double* scalar_values) noexcept;
  void (*gradient)(const LayoutView& L, const double* x, const double* w, const double* base, const double* factor,
                   const double* scalar_values, double* work, double* grad) noexcept;
  // The terms gradient adds, of L's channels, kept at their scalar's or shift's index, and
  // the group sums added into group_sums; work: 2 max_bins values.
  void (*gradient_terms)(const LayoutView& L, const double* x, const double* w, const double* base,
                         const double* factor, const double* scalar_values, double* work, double* group_sums,
                         double* scalar_terms, double* shift_terms) noexcept;
};
extern const LayoutPasses kLayoutPassesBase;  // baseline instruction set
extern const LayoutPasses kLayoutPassesAvx2;  // AVX2 and FMA

}  // namespace kr::models::histfactory::detail
