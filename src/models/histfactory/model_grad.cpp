// Value and gradient through the prepared state in one pass, for the estimators'
// repeated evaluations. The value is the prepared negative log-likelihood, bit for
// bit; the gradient is the derivative of the same function written out by hand
// (chain rule per sample, products of the other factors by prefix and suffix
// products, so that a zero factor is harmless). It equals the tape gradient up to
// rounding and follows the tape's rules at the floors: a yield, rate or Gamma value
// below 1e-10 passes no derivative, one at 1e-10 passes it.
//
// Models with a TemplateMorphing modifier, non-finite yields, or any failure take the
// general road: the prepared value, then the tape gradient. grad_nll takes the same
// one-pass road (with a prepared state of its own), so that the contract's gradient
// and its prepared value-and-gradient agree bit for bit.

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "compute/simd.hpp"
#include "core/try.hpp"
#include "models/histfactory/model.hpp"
#include "models/histfactory/model_detail.hpp"
#include "models/histfactory/modifier_walk.hpp"

namespace kr::models::histfactory {

namespace {

// A NormSys factor F (as the evaluation computes it) and d F / d alpha, by the branch
// rules of the evaluation.
std::pair<double, double> normsys_value_slope(NormSysInterpCode code, double alpha, double hi, double lo) {
  const bool inner4 = code == NormSysInterpCode::Code4 && hi > 0.0 && lo > 0.0 && std::abs(alpha) < 1.0;
  const double value = inner4 ? 0.0 : detail::normsys_factor(code, alpha, hi, lo);
  if (hi <= 0.0 || lo <= 0.0) return {value, alpha >= 0.0 ? hi - 1.0 : 1.0 - lo};
  if (code == NormSysInterpCode::Code1) return {value, alpha >= 0.0 ? std::log(hi) * value : -std::log(lo) * value};
  if (!inner4) {
    const double c = alpha >= 0.0 ? hi : lo;
    const double sign = alpha >= -alpha ? 1.0 : -1.0;
    return {value, sign * std::log(c) * value};
  }
  const auto co = detail::code4_coefficients(hi, lo);
  const double a2 = alpha * alpha;
  const double a3 = a2 * alpha;
  const double a4 = a2 * a2;
  const double a5 = a4 * alpha;
  const double a6 = a4 * a2;
  const double v = 1.0 + co.a[0] * alpha + co.a[1] * a2 + co.a[2] * a3 + co.a[3] * a4 + co.a[4] * a5 + co.a[5] * a6;
  return {v, co.a[0] + 2.0 * co.a[1] * alpha + 3.0 * co.a[2] * a2 + 4.0 * co.a[3] * a3 + 5.0 * co.a[4] * a4 +
                 6.0 * co.a[5] * a5};
}

// d alpha / d theta of the parameter a NormSys reads.
double alpha_slope(const std::vector<Parameter>& parameters, std::uint64_t index, double theta) {
  if (index >= parameters.size() || !parameters[index].constraint_kind) return 1.0;
  const auto& kind = *parameters[index].constraint_kind;
  const double r = kind.rel_uncertainty;
  if (kind.type == ConstraintKind::Type::Gamma && r > 0.0) return 1.0 / r;
  if (kind.type == ConstraintKind::Type::LogNormal && r > 0.0) {
    const double l = std::log(1.0 + r);
    return (1.0 / r) * l * std::exp(theta * l);
  }
  return 1.0;
}

// d shift / d alpha of one HistoSys bin.
double histosys_slope(HistoSysInterpCode code, double alpha, double down, double nominal, double up) {
  switch (code) {
    case HistoSysInterpCode::Code0: return alpha >= 0.0 ? up - nominal : nominal - down;
    case HistoSysInterpCode::Code2: {
      const double A = (up + down) * 0.5 - nominal;
      const double B = (up - down) * 0.5;
      double dS;
      if (std::abs(alpha) <= 1.0) {
        dS = 2.0 * alpha;
      } else if (alpha > 1.0) {
        dS = 2.0;
      } else {
        dS = -2.0;
      }
      return A * dS + B;
    }
    case HistoSysInterpCode::Code4p: {
      if (alpha > 1.0) return up - nominal;
      if (alpha < -1.0) return nominal - down;
      const double dp = up - nominal;
      const double dm = nominal - down;
      const double a2 = alpha * alpha;
      const double dP = alpha * (30.0 + a2 * (-40.0 + 18.0 * a2));
      return (dp + dm) * 0.5 + (dp - dm) * 0.0625 * dP;
    }
  }
  return 0.0;
}

// One multiplicative factor of a sample: a scalar (param, value, slope) or a
// per-bin list of parameters (value x[p_i], slope 1).
struct FactorRow {
  const std::vector<std::uint64_t>* per_bin = nullptr;
  std::uint64_t param = 0;
  double value = 1.0;
  double slope = 0.0;
  double acc = 0.0;  // sum over bins of (d nll / d value) for a scalar row
};

// The one-pass gradient's walk over one sample: factor rows, HistoSys shifts into d
// (parameter indices were checked by the evaluation of the yields).
struct GradWalker {
  const std::vector<Parameter>& parameters;
  std::span<const double> x;
  std::span<const double> nominal;
  std::span<double> d;
  std::vector<FactorRow>& rows;

  void scalar(const detail::ScalarFactor& m) const {
    const double theta = x[m.param];
    if (!m.normsys) {
      rows.push_back({nullptr, m.param, theta, 1.0});
      return;
    }
    const double alpha = detail::effective_alpha(parameters, m.param, theta);
    const auto [v, dv] = normsys_value_slope(m.normsys->interp, alpha, m.normsys->hi, m.normsys->lo);
    rows.push_back({nullptr, m.param, v, dv * alpha_slope(parameters, m.param, theta)});
  }
  void per_bin(const detail::PerBinFactor& m) const { rows.push_back({&m.params}); }
  void shift(const modifier::HistoSys& m) const { detail::histosys_shift(m, nominal, x[m.param], d); }
  void morph(const modifier::TemplateMorphing&) const {}  // such models take the general road
};

}  // namespace

bool HistFactoryModel::one_pass_gradient_applies(std::span<const double> x) const noexcept {
  if (x.size() != parameters.size()) return false;
  for (const auto& ch : channels)
    for (const auto& s : ch.samples)
      if (detail::first_morphing(s)) return false;
  return true;
}

Result<NllGrad> HistFactoryModel::nll_grad_prepared(const PreparedModel& st, std::span<const double> x) const {
  if (st.model_ == this && one_pass_gradient_applies(x)) {
    if (auto r = one_pass(st, x)) return std::move(*r);
  }
  auto value = st.nll(x);
  KR_TRY(value);
  auto grad = gradient_reverse(x);
  KR_TRY(grad);
  return NllGrad{*value, std::move(*grad)};
}

Result<std::vector<double>> HistFactoryModel::grad_nll(std::span<const double> x) const {
  if (one_pass_gradient_applies(x)) {
    const auto st = prepare();
    if (auto r = one_pass(st, x)) return std::move(r->second);
  }
  return gradient_reverse(x);
}

std::optional<NllGrad> HistFactoryModel::one_pass(const PreparedModel& st, std::span<const double> x) const {
  const std::uint64_t np = x.size();

  // Expected yields once; the value from a copy, exactly as the prepared nll.
  std::uint64_t bmax = 0;
  for (const auto& ch : channels) bmax = std::max<std::uint64_t>(bmax, ch.bin_count());
  const std::uint64_t N = main_bin_count();
  std::vector<double> work(2 * N + 3 * bmax);
  std::span<double> expected(work.data(), N);
  std::span<double> floored(work.data() + N, N);
  std::span<double> chan(work.data() + 2 * N, bmax), delta(work.data() + 2 * N + bmax, bmax),
      factor(work.data() + 2 * N + 2 * bmax, bmax);
  if (auto r = expected_into(x, expected, chan, delta, factor); !r) return std::nullopt;
  std::copy(expected.begin(), expected.end(), floored.begin());
  auto value = st.finish(x, floored);
  if (!value || !std::isfinite(*value)) return std::nullopt;

  std::vector<double> grad(np, 0.0);
  std::vector<FactorRow> rows;
  std::vector<double> prefix;
  std::uint64_t offset = 0;
  for (const auto& ch : channels) {
    const std::size_t B = ch.bin_count();
    if (!ch.included) {
      offset += B;
      continue;
    }
    // d nll / d expected yield per bin (0 below the floor).
    std::span<double> w(chan.data(), B);
    for (std::size_t i = 0; i < B; ++i) {
      const double nu = expected[offset + i];
      const double n = st.observed_[offset + i];
      w[i] = nu >= 1e-10 ? (n > 0.0 ? 1.0 - n / nu : 1.0) : 0.0;
    }
    for (const auto& s : ch.samples) {
      const std::size_t bb = std::min(s.nominal.size(), B);
      rows.clear();
      std::span<double> d(delta.data(), bb);
      std::fill(d.begin(), d.end(), 0.0);
      const GradWalker walker{parameters, x, std::span<const double>(s.nominal.data(), bb), d, rows};
      for (const auto& mod : s.modifiers) detail::visit_modifier(mod, walker);
      // Bin-contiguous arrays: the row values M_k, prefix products P_k (P_0 = 1) and
      // a running suffix S that starts at d nll / d y and takes the rows from the end.
      const std::size_t K = rows.size();
      prefix.assign((2 * K + 2) * bb, 1.0);
      double* P = prefix.data();                // (K + 1) x bb
      double* M = prefix.data() + (K + 1) * bb;  // K x bb
      double* S = M + K * bb;                    // bb
      for (std::size_t k = 0; k < K; ++k) {
        const auto& r = rows[k];
        double* mk = M + k * bb;
        if (r.per_bin) {
          const std::size_t n = std::min(bb, r.per_bin->size());
          for (std::size_t i = 0; i < n; ++i) mk[i] = x[(*r.per_bin)[i]];
        } else {
          std::fill_n(mk, bb, r.value);
        }
        const double* pk = P + k * bb;
        double* pn = P + (k + 1) * bb;
        for (std::size_t i = 0; i < bb; ++i) pn[i] = pk[i] * mk[i];
      }
      std::span<double> f(factor.data(), bb);
      std::copy_n(P + K * bb, bb, f.begin());
      for (std::size_t i = 0; i < bb; ++i) S[i] = w[i] * (s.nominal[i] + d[i]);
      for (std::size_t k = K; k-- > 0;) {
        auto& r = rows[k];
        const double* pk = P + k * bb;
        const double* mk = M + k * bb;
        if (r.per_bin) {
          const std::size_t n = std::min(bb, r.per_bin->size());
          for (std::size_t i = 0; i < n; ++i) grad[(*r.per_bin)[i]] += pk[i] * S[i];
        } else {
          double acc = 0.0;
          for (std::size_t i = 0; i < bb; ++i) acc += pk[i] * S[i];
          r.acc = acc;
        }
        for (std::size_t i = 0; i < bb; ++i) S[i] *= mk[i];
      }
      for (const auto& r : rows)
        if (!r.per_bin) grad[r.param] += r.acc * r.slope;
      for (const auto& mod : s.modifiers) {
        const auto* m = std::get_if<modifier::HistoSys>(&mod);
        if (!m) continue;
        const double alpha = x[m->param];
        double acc = 0.0;
        for (std::size_t i = 0; i < bb; ++i) {
          const double up = i < m->hi_template.size() ? m->hi_template[i] : s.nominal[i];
          const double down = i < m->lo_template.size() ? m->lo_template[i] : s.nominal[i];
          acc += w[i] * f[i] * histosys_slope(m->interp, alpha, down, s.nominal[i], up);
        }
        grad[m->param] += acc;
      }
    }
    offset += B;
  }
  for (const auto& t : st.aux_) grad[t.param] += t.term.slope(x[t.param]);
  for (const auto& c : st.constraints_) {
    const double theta = x[c.param];
    if (c.gamma) {
      grad[c.param] += detail::gamma_constraint_slope(c.a, theta);
    } else {
      grad[c.param] += ((theta - c.a) / c.b) / c.b;
    }
  }
  return NllGrad{*value, std::move(grad)};
}

}  // namespace kr::models::histfactory
