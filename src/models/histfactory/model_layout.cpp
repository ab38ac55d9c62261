// The prepared evaluation's layout of a binned model, and the passes over its bins
// that give the expected yields and the one-pass gradient of the main-bin terms.

#include "models/histfactory/model_layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "compute/simd.hpp"
#include "models/histfactory/modifier_walk.hpp"

namespace kr::models::histfactory::detail {

namespace {

LayoutScalar make_scalar(const std::vector<Parameter>& parameters, const ScalarFactor& f) {
  LayoutScalar s;
  s.param = f.param;
  if (!f.normsys) return s;
  const auto& m = *f.normsys;
  s.hi = m.hi;
  s.lo = m.lo;
  if (m.hi <= 0.0 || m.lo <= 0.0) {
    s.kind = LayoutScalar::Kind::Linear;
  } else {
    s.kind = m.interp == NormSysInterpCode::Code1 ? LayoutScalar::Kind::Code1 : LayoutScalar::Kind::Code4;
    s.ln_hi = std::log(m.hi);
    s.ln_lo = std::log(m.lo);
    if (s.kind == LayoutScalar::Kind::Code4) s.co = code4_coefficients(m.hi, m.lo);
  }
  // The transform of effective_alpha.
  const auto& kind = parameters[f.param].constraint_kind;
  if (kind && kind->rel_uncertainty > 0.0) {
    s.r = kind->rel_uncertainty;
    if (kind->type == ConstraintKind::Type::Gamma) {
      s.alpha = LayoutScalar::Alpha::Gamma;
    } else if (kind->type == ConstraintKind::Type::LogNormal) {
      s.alpha = LayoutScalar::Alpha::LogNormal;
      s.ln_1r = std::log(s.r + 1.0);
    }
  }
  return s;
}

// effective_alpha with the constants of the layout.
inline double alpha_of(const LayoutScalar& s, double theta) noexcept {
  switch (s.alpha) {
    case LayoutScalar::Alpha::Theta: return theta;
    case LayoutScalar::Alpha::Gamma: return (theta - 1.0) * (1.0 / s.r);
    case LayoutScalar::Alpha::LogNormal: return (std::exp(s.ln_1r * theta) - 1.0) * (1.0 / s.r);
  }
  return theta;
}

// d alpha / d theta.
inline double alpha_slope(const LayoutScalar& s, double theta) noexcept {
  switch (s.alpha) {
    case LayoutScalar::Alpha::Theta: return 1.0;
    case LayoutScalar::Alpha::Gamma: return 1.0 / s.r;
    case LayoutScalar::Alpha::LogNormal: return (1.0 / s.r) * s.ln_1r * std::exp(theta * s.ln_1r);
  }
  return 1.0;
}

// The factor's value at theta: normsys_code1 / normsys_code4 / normsys_linear with the
// logarithms and coefficients of the layout, the same numbers.
inline double scalar_value(const LayoutScalar& s, double theta) noexcept {
  if (s.kind == LayoutScalar::Kind::Plain) return theta;
  const double alpha = alpha_of(s, theta);
  switch (s.kind) {
    case LayoutScalar::Kind::Linear: return normsys_linear(alpha, s.hi, s.lo);
    case LayoutScalar::Kind::Code1:
      return alpha >= 0.0 ? std::exp(s.ln_hi * alpha) : std::exp(s.ln_lo * (0.0 - alpha));
    default: {
      const double abs_alpha = std::abs(alpha);
      if (abs_alpha >= 1.0 || std::isnan(alpha)) return std::exp((alpha >= 0.0 ? s.ln_hi : s.ln_lo) * abs_alpha);
      return code4_polynomial(s.co, alpha);
    }
  }
}

// The value and d value / d theta, by the branch rules of the value.
inline std::pair<double, double> scalar_value_slope(const LayoutScalar& s, double theta) noexcept {
  if (s.kind == LayoutScalar::Kind::Plain) return {theta, 1.0};
  const double alpha = alpha_of(s, theta);
  const double value = scalar_value(s, theta);
  double dv = 0.0;
  switch (s.kind) {
    case LayoutScalar::Kind::Linear: dv = alpha >= 0.0 ? s.hi - 1.0 : 1.0 - s.lo; break;
    case LayoutScalar::Kind::Code1: dv = alpha >= 0.0 ? s.ln_hi * value : -s.ln_lo * value; break;
    default:
      if (std::abs(alpha) < 1.0) {
        const auto& a = s.co.a;
        const double a2 = alpha * alpha;
        const double a3 = a2 * alpha;
        const double a4 = a2 * a2;
        const double a5 = a4 * alpha;
        dv = a[0] + 2.0 * a[1] * alpha + 3.0 * a[2] * a2 + 4.0 * a[3] * a3 + 5.0 * a[4] * a4 + 6.0 * a[5] * a5;
      } else {
        const double sign = alpha >= -alpha ? 1.0 : -1.0;
        dv = sign * (alpha >= 0.0 ? s.ln_hi : s.ln_lo) * value;
      }
  }
  return {value, dv * alpha_slope(s, theta)};
}

// Per-bin factors of bins [0, n) into f (already holding the scalar product).
inline void apply_per_bin(const LayoutPerBin& pb, const double* x, double* f) noexcept {
  const std::uint64_t* p = pb.p;
  for (std::uint32_t i = 0; i < pb.n; ++i) f[i] = x[p[i]] * f[i];
}

// d shift / d alpha of every bin of one HistoSys, times coef[i], summed.
double histosys_slope_sum(const modifier::HistoSys& h, const double* nominal, std::uint32_t n, double alpha,
                          const double* coef) {
  const bool whole = h.hi_template.size() == n && h.lo_template.size() == n;
  const double* up = h.hi_template.data();
  const double* down = h.lo_template.data();
  double acc = 0.0;
  if (!whole) {
    // A missing template bin reads the nominal.
    for (std::uint32_t i = 0; i < n; ++i) {
      const double x = nominal[i];
      const double u = i < h.hi_template.size() ? up[i] : x;
      const double d = i < h.lo_template.size() ? down[i] : x;
      double slope = 0.0;
      switch (h.interp) {
        case HistoSysInterpCode::Code0: slope = alpha >= 0.0 ? u - x : x - d; break;
        case HistoSysInterpCode::Code2: {
          const double ds = std::abs(alpha) <= 1.0 ? 2.0 * alpha : (alpha > 1.0 ? 2.0 : -2.0);
          slope = ((u + d) * 0.5 - x) * ds + (u - d) * 0.5;
          break;
        }
        case HistoSysInterpCode::Code4p: {
          if (alpha > 1.0) {
            slope = u - x;
          } else if (alpha < -1.0) {
            slope = x - d;
          } else {
            const double a2 = alpha * alpha;
            const double dp_poly = alpha * (30.0 + a2 * (-40.0 + 18.0 * a2));
            slope = ((u - x) + (x - d)) * 0.5 + ((u - x) - (x - d)) * 0.0625 * dp_poly;
          }
          break;
        }
      }
      acc += coef[i] * slope;
    }
    return acc;
  }
  const auto linear = [&](bool above) {
    double s = 0.0;
    if (above) {
      for (std::uint32_t i = 0; i < n; ++i) s += coef[i] * (up[i] - nominal[i]);
    } else {
      for (std::uint32_t i = 0; i < n; ++i) s += coef[i] * (nominal[i] - down[i]);
    }
    return s;
  };
  switch (h.interp) {
    case HistoSysInterpCode::Code0: return linear(alpha >= 0.0);
    case HistoSysInterpCode::Code2: {
      const double ds = std::abs(alpha) <= 1.0 ? 2.0 * alpha : (alpha > 1.0 ? 2.0 : -2.0);
      for (std::uint32_t i = 0; i < n; ++i)
        acc += coef[i] * (((up[i] + down[i]) * 0.5 - nominal[i]) * ds + (up[i] - down[i]) * 0.5);
      return acc;
    }
    case HistoSysInterpCode::Code4p: {
      if (alpha > 1.0 || alpha < -1.0) return linear(alpha > 1.0);
      const double a2 = alpha * alpha;
      const double dp_poly = alpha * (30.0 + a2 * (-40.0 + 18.0 * a2));
      for (std::uint32_t i = 0; i < n; ++i) {
        const double dp = up[i] - nominal[i];
        const double dm = nominal[i] - down[i];
        acc += coef[i] * ((dp + dm) * 0.5 + (dp - dm) * 0.0625 * dp_poly);
      }
      return acc;
    }
  }
  return acc;
}

// Collects the layout entries of one sample's modifiers; false at the first parameter
// index out of range (of the bins the walk reads).
struct LayoutWalker {
  const std::vector<Parameter>& parameters;
  Layout& layout;
  std::uint32_t bins;
  bool scalar(const ScalarFactor& f) const {
    if (f.param >= parameters.size()) return false;
    layout.scalars.push_back(make_scalar(parameters, f));
    return true;
  }
  bool per_bin(const PerBinFactor& f) const {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(bins, f.params.size()));
    for (std::uint32_t i = 0; i < n; ++i)
      if (f.params[i] >= parameters.size()) return false;
    if (n > 0) layout.per_bin.push_back({f.params.data(), n});
    return true;
  }
  bool shift(const modifier::HistoSys& h) const {
    if (h.param >= parameters.size()) return false;
    layout.shifts.push_back(&h);
    return true;
  }
  bool morph(const modifier::TemplateMorphing&) const { return false; }
};

}  // namespace

std::shared_ptr<const Layout> make_layout(const HistFactoryModel& m) {
  auto layout = std::make_shared<Layout>();
  Layout& L = *layout;
  L.parameter_count = m.parameters.size();
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  for (const auto& ch : m.channels) {
    const std::uint64_t B = ch.bin_count();
    if (B >= kMax || ch.samples.size() >= kMax) return nullptr;
    LayoutChannel lc;
    lc.offset = L.main_bins;
    lc.bins = static_cast<std::uint32_t>(B);
    lc.included = ch.included;
    lc.sample_begin = static_cast<std::uint32_t>(L.samples.size());
    for (const auto& s : ch.samples) {
      LayoutSample ls;
      ls.bins = static_cast<std::uint32_t>(std::min<std::uint64_t>(s.nominal.size(), B));
      ls.nominal = s.nominal.data();
      ls.slot = L.sample_bins;
      ls.scalar_begin = static_cast<std::uint32_t>(L.scalars.size());
      ls.per_bin_begin = static_cast<std::uint32_t>(L.per_bin.size());
      ls.shift_begin = static_cast<std::uint32_t>(L.shifts.size());
      const LayoutWalker walker{m.parameters, L, ls.bins};
      for (const auto& mod : s.modifiers)
        if (!visit_modifier(mod, walker)) return nullptr;
      if (L.scalars.size() >= kMax || L.per_bin.size() >= kMax || L.shifts.size() >= kMax) return nullptr;
      ls.scalar_end = static_cast<std::uint32_t>(L.scalars.size());
      ls.per_bin_end = static_cast<std::uint32_t>(L.per_bin.size());
      ls.shift_end = static_cast<std::uint32_t>(L.shifts.size());
      L.sample_bins += ls.bins;
      L.samples.push_back(ls);
    }
    lc.sample_end = static_cast<std::uint32_t>(L.samples.size());
    L.channels.push_back(lc);
    L.main_bins += B;
    L.max_bins = std::max(L.max_bins, B);
  }
  return layout;
}

void layout_expected(const Layout& L, const double* x, double* expected, double* base, double* factor, bool keep) {
  for (const auto& ch : L.channels) {
    double* __restrict chan = expected + ch.offset;
    std::fill_n(chan, ch.bins, 0.0);
    for (std::uint32_t si = ch.sample_begin; si < ch.sample_end; ++si) {
      const LayoutSample& s = L.samples[si];
      const std::uint32_t n = s.bins;
      double S = 1.0;
      for (std::uint32_t k = s.scalar_begin; k < s.scalar_end; ++k) {
        const auto& sc = L.scalars[k];
        S = S * scalar_value(sc, x[sc.param]);
      }
      const double* __restrict nominal = s.nominal;
      const double* __restrict b = nominal;
      if (s.has_shift()) {
        double* d = keep ? base + s.slot : base;
        std::fill_n(d, n, 0.0);
        for (std::uint32_t h = s.shift_begin; h < s.shift_end; ++h) {
          const auto& hs = *L.shifts[h];
          histosys_shift(hs, std::span<const double>(nominal, n), x[hs.param], std::span<double>(d, n));
        }
        for (std::uint32_t i = 0; i < n; ++i) d[i] = nominal[i] + d[i];
        b = d;
      } else if (keep) {
        std::copy_n(nominal, n, base + s.slot);
      }
      if (s.has_per_bin()) {
        double* __restrict f = keep ? factor + s.slot : factor;
        std::fill_n(f, n, S);
        for (std::uint32_t p = s.per_bin_begin; p < s.per_bin_end; ++p) apply_per_bin(L.per_bin[p], x, f);
        for (std::uint32_t i = 0; i < n; ++i) chan[i] = chan[i] + b[i] * f[i];
      } else {
        if (keep) std::fill_n(factor + s.slot, n, S);
        for (std::uint32_t i = 0; i < n; ++i) chan[i] = chan[i] + b[i] * S;
      }
    }
  }
}

void layout_gradient(const Layout& L, const double* x, const double* w, const double* base, const double* factor,
                     double* work, double* grad) {
  constexpr std::uint32_t kFewScalars = 16;
  double values[kFewScalars];
  std::vector<double> many;  // the values of a sample with more scalar factors
  for (const auto& ch : L.channels) {
    if (!ch.included) continue;
    const double* __restrict wc = w + ch.offset;
    for (std::uint32_t si = ch.sample_begin; si < ch.sample_end; ++si) {
      const LayoutSample& s = L.samples[si];
      const std::uint32_t n = s.bins;
      const double* __restrict b = base + s.slot;
      const double* __restrict f = factor + s.slot;
      double* __restrict u = work;              // w (nominal + shift)
      double* __restrict q = work + L.max_bins;  // product of the per-bin factors
      for (std::uint32_t i = 0; i < n; ++i) u[i] = wc[i] * b[i];
      const std::uint32_t K = s.scalar_end - s.scalar_begin;
      // The product of the scalar factors, in their order as in the value.
      double S = 1.0;
      if (K > 0) {
        // d nll / d (scalar k) = (product of the other scalars) sum_i u_i q_i.
        double A = 0.0;
        if (s.has_per_bin()) {
          std::fill_n(q, n, 1.0);
          for (std::uint32_t p = s.per_bin_begin; p < s.per_bin_end; ++p) apply_per_bin(L.per_bin[p], x, q);
          for (std::uint32_t i = 0; i < n; ++i) A += u[i] * q[i];
        } else {
          for (std::uint32_t i = 0; i < n; ++i) A += u[i];
        }
        double* v = values;
        if (K > kFewScalars) {
          many.resize(K);
          v = many.data();
        }
        for (std::uint32_t k = 0; k < K; ++k) {
          const auto& sc = L.scalars[s.scalar_begin + k];
          v[k] = scalar_value(sc, x[sc.param]);
          S = S * v[k];
        }
        for (std::uint32_t k = 0; k < K; ++k) {
          const auto& sc = L.scalars[s.scalar_begin + k];
          const double slope = scalar_value_slope(sc, x[sc.param]).second;
          // The other factors multiplied directly (no division: a zero factor is harmless).
          double others = 1.0;
          for (std::uint32_t j = 0; j < K; ++j)
            if (j != k) others = others * v[j];
          grad[sc.param] += (slope * others) * A;
        }
      }
      // Per-bin factor l of bin i: u_i S (the other per-bin factors of the bin).
      for (std::uint32_t p = s.per_bin_begin; p < s.per_bin_end; ++p) {
        const auto& pb = L.per_bin[p];
        if (s.per_bin_end - s.per_bin_begin == 1) {
          for (std::uint32_t i = 0; i < pb.n; ++i) grad[pb.p[i]] += u[i] * S;
          continue;
        }
        for (std::uint32_t i = 0; i < pb.n; ++i) q[i] = u[i] * S;
        for (std::uint32_t o = s.per_bin_begin; o < s.per_bin_end; ++o)
          if (o != p) apply_per_bin(L.per_bin[o], x, q);
        for (std::uint32_t i = 0; i < pb.n; ++i) grad[pb.p[i]] += q[i];
      }
      // HistoSys h: sum_i w_i f_i d shift_i / d alpha.
      if (s.has_shift()) {
        for (std::uint32_t i = 0; i < n; ++i) u[i] = wc[i] * f[i];
        for (std::uint32_t h = s.shift_begin; h < s.shift_end; ++h) {
          const auto& hs = *L.shifts[h];
          grad[hs.param] += histosys_slope_sum(hs, s.nominal, n, x[hs.param], u);
        }
      }
    }
  }
}

}  // namespace kr::models::histfactory::detail
