// The prepared evaluation's layout of a binned model, and the choice between the two
// builds of its passes.

#include "models/histfactory/model_layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "compute/simd.hpp"
#include "models/histfactory/model_detail.hpp"
#include "models/histfactory/modifier_walk.hpp"
#include "platform/pool.hpp"

namespace kr::models::histfactory::detail {

namespace {

LayoutScalar make_scalar(const std::vector<Parameter>& parameters, const ScalarFactor& f) {
  LayoutScalar s{};
  s.param = f.param;
  s.kind = LayoutScalar::kPlain;
  s.alpha = LayoutScalar::kTheta;
  s.hi = 1.0;
  s.lo = 1.0;
  if (!f.normsys) return s;
  const auto& m = *f.normsys;
  s.hi = m.hi;
  s.lo = m.lo;
  if (m.hi <= 0.0 || m.lo <= 0.0) {
    s.kind = LayoutScalar::kLinear;
  } else {
    s.kind = m.interp == NormSysInterpCode::Code1 ? LayoutScalar::kCode1 : LayoutScalar::kCode4;
    s.ln_hi = std::log(m.hi);
    s.ln_lo = std::log(m.lo);
    if (s.kind == LayoutScalar::kCode4) {
      const auto co = code4_coefficients(m.hi, m.lo, s.ln_hi, s.ln_lo);
      std::copy(std::begin(co.a), std::end(co.a), std::begin(s.co));
    }
  }
  // The transform of effective_alpha.
  const auto& kind = parameters[f.param].constraint_kind;
  if (kind && kind->rel_uncertainty > 0.0) {
    s.r = kind->rel_uncertainty;
    if (kind->type == ConstraintKind::Type::Gamma) {
      s.alpha = LayoutScalar::kGamma;
    } else if (kind->type == ConstraintKind::Type::LogNormal) {
      s.alpha = LayoutScalar::kLogNormal;
      s.ln_1r = std::log(s.r + 1.0);
    }
  }
  return s;
}

LayoutShift make_shift(const modifier::HistoSys& h, const double* nominal, std::uint32_t n,
                       std::vector<double>& terms) {
  LayoutShift s{};
  s.terms = terms.size();
  terms.resize(terms.size() + 2 * std::size_t{n});
  double* D = terms.data() + s.terms;
  double* E = D + n;
  s.split = h.interp != HistoSysInterpCode::Code2 && h.hi_template.size() == n && h.lo_template.size() == n;
  if (s.split) {
    // up and dn in place of D and E.
    const double* hi = h.hi_template.data();
    const double* lo = h.lo_template.data();
    for (std::uint32_t i = 0; i < n; ++i) {
      D[i] = hi[i] - nominal[i];
      E[i] = nominal[i] - lo[i];
    }
  } else if (h.hi_template.size() >= n && h.lo_template.size() >= n) {
    const double* hi = h.hi_template.data();
    const double* lo = h.lo_template.data();
    for (std::uint32_t i = 0; i < n; ++i) {
      const double up = hi[i] - nominal[i];
      const double dn = nominal[i] - lo[i];
      D[i] = up + dn;
      E[i] = up - dn;
    }
  } else {
    for (std::uint32_t i = 0; i < n; ++i) {
      const double x = nominal[i];
      const double up = (i < h.hi_template.size() ? h.hi_template[i] : x) - x;
      const double dn = x - (i < h.lo_template.size() ? h.lo_template[i] : x);
      D[i] = up + dn;
      E[i] = up - dn;
    }
  }
  s.hi = h.hi_template.data();
  s.lo = h.lo_template.data();
  s.hi_n = static_cast<std::uint32_t>(std::min<std::size_t>(h.hi_template.size(), std::numeric_limits<std::uint32_t>::max()));
  s.lo_n = static_cast<std::uint32_t>(std::min<std::size_t>(h.lo_template.size(), std::numeric_limits<std::uint32_t>::max()));
  s.param = h.param;
  switch (h.interp) {
    case HistoSysInterpCode::Code0: s.code = LayoutShift::kCode0; break;
    case HistoSysInterpCode::Code2: s.code = LayoutShift::kCode2; break;
    case HistoSysInterpCode::Code4p: s.code = LayoutShift::kCode4p; break;
  }
  return s;
}

// Collects the layout entries of one sample's modifiers; false at the first parameter
// index out of range (of the bins the walk reads) and for a morphing.
struct LayoutWalker {
  const std::vector<Parameter>& parameters;
  Layout& layout;
  const double* nominal;
  std::uint32_t bins;
  std::size_t channel_groups;  // the first group of the channel
  bool scalar(const ScalarFactor& f) const {
    if (f.param >= parameters.size()) return false;
    layout.scalars.push_back(make_scalar(parameters, f));
    return true;
  }
  bool per_bin(const PerBinFactor& f) const {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(bins, f.params.size()));
    for (std::uint32_t i = 0; i < n; ++i)
      if (f.params[i] >= parameters.size()) return false;
    if (n == 0) return true;
    // The list in the layout's own stream (reserved whole: the pointers into it stay).
    auto& stream = layout.per_bin_params;
    const std::uint64_t* p = stream.data() + stream.size();
    stream.insert(stream.end(), f.params.begin(), f.params.begin() + n);
    // The group of an equal parameter list of this channel, else a new one.
    auto& groups = layout.groups;
    std::size_t g = channel_groups;
    while (g < groups.size() && !(groups[g].n == n && std::equal(p, p + n, groups[g].p))) ++g;
    if (g == groups.size()) {
      groups.push_back({p, n, layout.group_bins});
      layout.group_bins += n;
    }
    layout.per_bin.push_back({p, n, static_cast<std::uint32_t>(g)});
    return true;
  }
  bool shift(const modifier::HistoSys& h) const {
    if (h.param >= parameters.size()) return false;
    layout.shifts.push_back(make_shift(h, nominal, bins, layout.shift_terms));
    return true;
  }
  bool morph(const modifier::TemplateMorphing&) const { return false; }
};

// The AVX2 build where the processor has AVX2 and FMA (the build's flags) and the
// vector kernels are not switched off.
const LayoutPasses& passes() noexcept {
#if defined(__x86_64__)
  if (compute::cpu_has_avx2_fma() && compute::vector_kernels_active()) return kLayoutPassesAvx2;
#endif
  return kLayoutPassesBase;
}

// Counts the entries of a model's layout, so that its arrays are allocated once.
struct LayoutCounter {
  std::size_t bins = 0;
  std::size_t scalar_count = 0, per_bin_count = 0, per_bin_params = 0, shift_count = 0, terms = 0;
  void scalar(const ScalarFactor&) { ++scalar_count; }
  void per_bin(const PerBinFactor& f) {
    ++per_bin_count;
    per_bin_params += std::min(bins, f.params.size());
  }
  void shift(const modifier::HistoSys&) {
    ++shift_count;
    terms += 2 * bins;
  }
  void morph(const modifier::TemplateMorphing&) {}
};

}  // namespace

std::shared_ptr<const Layout> make_layout(const HistFactoryModel& m) {
  auto layout = std::make_shared<Layout>();
  Layout& L = *layout;
  L.parameter_count = m.parameters.size();
  LayoutCounter count;
  std::size_t samples = 0;
  for (const auto& ch : m.channels) {
    samples += ch.samples.size();
    for (const auto& s : ch.samples) {
      count.bins = std::min<std::size_t>(s.nominal.size(), ch.bin_count());
      for (const auto& mod : s.modifiers) visit_modifier(mod, count);
    }
  }
  L.channels.reserve(m.channels.size());
  L.channel_work.reserve(m.channels.size());
  L.samples.reserve(samples);
  L.scalars.reserve(count.scalar_count);
  L.per_bin.reserve(count.per_bin_count);
  L.per_bin_params.reserve(count.per_bin_params);
  L.groups.reserve(count.per_bin_count);
  L.shifts.reserve(count.shift_count);
  L.shift_terms.reserve(count.terms);
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  for (const auto& ch : m.channels) {
    const std::uint64_t B = ch.bin_count();
    if (B >= kMax || ch.samples.size() >= kMax) return nullptr;
    LayoutChannel lc{};
    const std::size_t channel_groups = L.groups.size();
    lc.offset = L.main_bins;
    lc.bins = static_cast<std::uint32_t>(B);
    lc.included = ch.included;
    lc.sample_begin = static_cast<std::uint32_t>(L.samples.size());
    std::uint64_t work = 0;
    for (const auto& s : ch.samples) {
      LayoutSample ls{};
      ls.bins = static_cast<std::uint32_t>(std::min<std::uint64_t>(s.nominal.size(), B));
      ls.nominal = s.nominal.data();
      ls.slot = L.sample_bins;
      ls.scalar_begin = static_cast<std::uint32_t>(L.scalars.size());
      ls.per_bin_begin = static_cast<std::uint32_t>(L.per_bin.size());
      ls.shift_begin = static_cast<std::uint32_t>(L.shifts.size());
      const LayoutWalker walker{m.parameters, L, ls.nominal, ls.bins, channel_groups};
      for (const auto& mod : s.modifiers)
        if (!visit_modifier(mod, walker)) return nullptr;
      if (L.scalars.size() >= kMax || L.per_bin.size() >= kMax || L.shifts.size() >= kMax ||
          L.groups.size() >= kMax)
        return nullptr;
      ls.scalar_end = static_cast<std::uint32_t>(L.scalars.size());
      ls.per_bin_end = static_cast<std::uint32_t>(L.per_bin.size());
      ls.shift_end = static_cast<std::uint32_t>(L.shifts.size());
      work += static_cast<std::uint64_t>(ls.bins) *
              (1 + (ls.scalar_end - ls.scalar_begin) + (ls.per_bin_end - ls.per_bin_begin) +
               (ls.shift_end - ls.shift_begin));
      L.sample_bins += ls.bins;
      L.samples.push_back(ls);
    }
    lc.sample_end = static_cast<std::uint32_t>(L.samples.size());
    L.channels.push_back(lc);
    L.channel_work.push_back(work);
    L.work += work;
    L.main_bins += B;
    L.max_bins = std::max(L.max_bins, B);
  }
  return layout;
}

namespace {

// Below this many bin operations a pass stays on the calling thread: a task of the pool
// costs some microseconds, a pass of this size about a hundred.
constexpr std::uint64_t kParallelWork = std::uint64_t{1} << 18;
// Ranges per thread of the pool, so that uneven channels even out.
constexpr std::size_t kRangesPerThread = 4;

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> channel_ranges(const Layout& L) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (L.work < kParallelWork || L.channels.size() < 2) return out;
  const std::size_t threads = kr::platform::current_num_threads();
  if (threads < 2) return out;
  const std::size_t ranges = std::min(L.channels.size(), threads * kRangesPerThread);
  const double share = static_cast<double>(L.work) / static_cast<double>(ranges);
  std::size_t first = 0;
  std::uint64_t done = 0;
  for (std::size_t c = 0; c < L.channels.size(); ++c) {
    done += L.channel_work[c];
    if (static_cast<double>(done) >= share * static_cast<double>(out.size() + 1) || c + 1 == L.channels.size()) {
      out.emplace_back(first, c + 1);
      first = c + 1;
    }
  }
  return out;
}

namespace {

LayoutView range_view(const Layout& L, std::pair<std::size_t, std::size_t> range) noexcept {
  LayoutView v = L.view();
  v.channels = L.channels.data() + range.first;
  v.channel_count = range.second - range.first;
  return v;
}

// fn(k) for every range k on the pool; fn must not throw.
template <class F>
void on_ranges(std::size_t count, F& fn) noexcept {
  kr::platform::detail::run_indexed(
      count, [](void* ctx, std::size_t k) { (*static_cast<F*>(ctx))(k); }, &fn);
}

}  // namespace

void layout_expected(const Layout& L, const double* x, double* expected, double* base, double* factor, bool keep,
                     double* scalar_values) {
  const auto ranges = channel_ranges(L);
  if (ranges.empty()) {
    passes().expected(L.view(), x, expected, base, factor, keep, scalar_values);
    return;
  }
  // Without `keep` every sample writes the same scratch bins: each range has its own.
  std::vector<double> scratch(keep ? 0 : ranges.size() * 2 * L.max_bins);
  const LayoutPasses& p = passes();
  auto one = [&](std::size_t k) {
    double* own = scratch.data() + k * 2 * L.max_bins;
    p.expected(range_view(L, ranges[k]), x, expected, keep ? base : own, keep ? factor : own + L.max_bins, keep,
               scalar_values);
  };
  on_ranges(ranges.size(), one);
}

void layout_gradient(const Layout& L, const double* x, const double* w, const double* base, const double* factor,
                     const double* scalar_values, double* work, double* grad) {
  const auto ranges = channel_ranges(L);
  if (ranges.empty()) {
    passes().gradient(L.view(), x, w, base, factor, scalar_values, work, grad);
    return;
  }
  // The terms at their places, each range's two scratch rows, then the group sums (the
  // groups are a channel's own, so the ranges write apart).
  const std::size_t rows = 2 * L.max_bins;
  std::vector<double> terms(L.scalars.size() + L.shifts.size() + ranges.size() * rows);
  double* scalar_terms = terms.data();
  double* shift_terms = scalar_terms + L.scalars.size();
  double* scratch = shift_terms + L.shifts.size();
  double* group_sums = work + rows;
  std::fill_n(group_sums, L.group_bins, 0.0);
  const LayoutPasses& p = passes();
  auto one = [&](std::size_t k) {
    p.gradient_terms(range_view(L, ranges[k]), x, w, base, factor, scalar_values, scratch + k * rows, group_sums,
                     scalar_terms, shift_terms);
  };
  on_ranges(ranges.size(), one);
  // Added in the order of one pass: per sample of an included channel its scalars' terms,
  // then its shifts'; then the groups.
  for (const LayoutChannel& ch : L.channels) {
    if (!ch.included) continue;
    for (std::uint32_t si = ch.sample_begin; si < ch.sample_end; ++si) {
      const LayoutSample& s = L.samples[si];
      for (std::uint32_t k = s.scalar_begin; k < s.scalar_end; ++k) grad[L.scalars[k].param] += scalar_terms[k];
      for (std::uint32_t h = s.shift_begin; h < s.shift_end; ++h) grad[L.shifts[h].param] += shift_terms[h];
    }
  }
  for (const LayoutGroup& gr : L.groups) {
    const double* sums = group_sums + gr.slot;
    for (std::uint32_t i = 0; i < gr.n; ++i) grad[gr.p[i]] += sums[i];
  }
}

}  // namespace kr::models::histfactory::detail
