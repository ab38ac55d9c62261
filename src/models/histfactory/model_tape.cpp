// The binned negative log-likelihood recorded on the reverse-mode tape, and its
// gradient. The recording follows the plain evaluation term for term; nodes that would
// only add 0 or multiply by 1 are left out (the values are the same), constants that
// do not depend on a parameter are computed in ordinary arithmetic and enter as one
// constant node, and the floor 1e-10 is one shared constant node.

#include <algorithm>
#include <cmath>
#include <optional>

#include "models/histfactory/model.hpp"
#include "models/histfactory/model_detail.hpp"
#include "models/histfactory/modifier_walk.hpp"
#include "core/math_constants.hpp"
#include "core/try.hpp"

namespace kr::models::histfactory {

namespace {

using ad::NodeId;
using ad::Tape;
// The all-ones id marks "nothing recorded yet". An accumulator that starts at kNone takes its
// first operand as it is, so no node is spent on adding 0 or multiplying by 1. It must never reach
// a tape operation as an operand, which is why `times` and `plus` test for it.
constexpr NodeId kNone = ~NodeId{0};

// Multiplies an optional factor node (kNone means 1) by `x`.
inline NodeId times(Tape& t, NodeId factor, NodeId x) { return factor == kNone ? x : t.mul(factor, x); }
// Adds `x` to an optional sum node, where kNone means 0.
inline NodeId plus(Tape& t, NodeId acc, NodeId x) { return acc == kNone ? x : t.add(acc, x); }

// The NormSys factor node F.
NodeId record_normsys(Tape& t, const std::vector<Parameter>& parameters, const modifier::NormSys& m, NodeId xp) {
  // Under a Gamma or LogNormal constraint the parameter is a factor around 1 and not the
  // interpolation variable, so it is mapped first. Gamma takes (x - 1) / r: with r = 0.1, x = 1.2
  // gives alpha = 2. Any other kind, or r not above 0, uses the parameter itself.
  NodeId alpha = xp;
  if (m.param < parameters.size() && parameters[m.param].constraint_kind) {
    const auto& kind = *parameters[m.param].constraint_kind;
    const double r = kind.rel_uncertainty;
    if (kind.type == ConstraintKind::Type::Gamma && r > 0.0) {
      alpha = t.mul(t.sub(xp, t.constant(1.0)), t.constant(1.0 / r));
    } else if (kind.type == ConstraintKind::Type::LogNormal && r > 0.0) {
      // This is ((1 + r)^x - 1) / r, so x = 0 gives 0 and x = 1 gives 1; with r = 0.1, x = 2 gives
      // 2.1.
      alpha = t.mul(t.constant(1.0 / r),
                    t.sub(t.exp(t.mul(xp, t.constant(std::log(1.0 + r)))), t.constant(1.0)));
    }
  }
  // The branches below are chosen by the current value of alpha, and only the chosen piece is
  // recorded. The tape therefore holds for this point alone and has to be recorded again when the
  // parameters change.
  const double a = t.value(alpha);
  // A logarithm of hi or lo is not usable here, so the factor is linear on each side: hi = 1.2 at
  // alpha = 0.5 gives 1.1, and alpha = -1 gives lo exactly.
  if (m.hi <= 0.0 || m.lo <= 0.0) {
    if (a >= 0.0) return t.add(t.mul(alpha, t.constant(m.hi - 1.0)), t.constant(1.0));
    return t.add(t.constant(1.0), t.mul(alpha, t.constant(1.0 - m.lo)));
  }
  if (m.interp == NormSysInterpCode::Code1) {
    if (a >= 0.0) return t.exp(t.mul(alpha, t.constant(std::log(m.hi))));
    return t.exp(t.mul(t.neg(alpha), t.constant(std::log(m.lo))));
  }
  // From |alpha| = 1 outwards the factor is b^|alpha|, with |alpha| written as max(alpha, -alpha):
  // hi = 1.1 at alpha = 2 gives 1.21.
  if (std::abs(a) >= 1.0 || std::isnan(a)) {
    const double b = a >= 0.0 ? m.hi : m.lo;
    return t.exp(t.mul(t.max(alpha, t.neg(alpha)), t.constant(std::log(b))));
  }
  // Inside |alpha| < 1 the factor is a sixth-degree polynomial with constant term 1. The
  // coefficient array starts at the first power, so a[k - 1] goes with alpha^k.
  const auto co = detail::code4_coefficients(m.hi, m.lo);
  NodeId f = t.add(t.constant(1.0), t.mul(alpha, t.constant(co.a[0])));
  for (int k = 2; k <= 6; ++k) f = t.add(f, t.mul(t.powi(alpha, k), t.constant(co.a[k - 1])));
  return f;
}

// The tape's walk over one sample: factor nodes per bin (kNone: 1), HistoSys shift
// nodes per bin (kNone: 0); `nom` holds the nominal nodes of a morphed sample, empty
// for a plain one.
struct TapeWalker {
  Tape& t;
  const std::vector<Parameter>& parameters;
  std::span<const NodeId> x;
  const ModelSample& s;
  std::span<const NodeId> nom;
  // References to the caller's vectors, so the const methods can add to them. Shifts and factors
  // are kept apart until the whole sample is walked, because every shift has to be in before the
  // factors scale the yield.
  std::vector<NodeId>& shifts;
  std::vector<NodeId>& factors;

  Result<void> scalar(const detail::ScalarFactor& m) const {
    const std::uint64_t n = x.size();
    if (m.param >= n) return fail(Error::validation(detail::param_range_message(m.what, m.param, n)));
    // One node F serves all bins of the sample; without a NormSys the parameter itself is the
    // factor.
    const NodeId F = m.normsys ? record_normsys(t, parameters, *m.normsys, x[m.param]) : x[m.param];
    for (auto& f : factors) f = times(t, f, F);
    return {};
  }
  Result<void> per_bin(const detail::PerBinFactor& m) const {
    const std::uint64_t n = x.size();
    // Bins past the end of the parameter list keep the factor they have.
    const std::size_t k = std::min(factors.size(), m.params.size());
    for (std::size_t j = 0; j < k; ++j) {
      const auto p = m.params[j];
      if (p >= n) return fail(Error::validation(detail::param_range_message(m.what, p, n)));
      factors[j] = times(t, factors[j], x[p]);
    }
    return {};
  }
  Result<void> morph(const modifier::TemplateMorphing&) const { return {}; }  // recorded into nom
  Result<void> shift(const modifier::HistoSys& m) const {
    const std::uint64_t n = x.size();
    if (m.param >= n) return fail(Error::validation(detail::param_range_message("HistoSys param", m.param, n)));
    // An empty `nom` means a plain sample, whose nominal enters as ordinary numbers.
    const bool morph = !nom.empty();
    const std::size_t bb = shifts.size();
    const NodeId alpha = x[m.param];
    const double a = t.value(alpha);
    const bool inner4p = m.interp == HistoSysInterpCode::Code4p && a <= 1.0 && a >= -1.0;
    NodeId P = kNone;
    if (inner4p) {
      // P = a^2 (15 + a^2 (3 a^2 - 10))
      const NodeId a2 = t.mul(alpha, alpha);
      // P depends on alpha alone, so it is recorded once and shared by the bins. At a = 1 or a =
      // -1 it is 15 + 3 - 10 = 8, and 8 * 0.0625 = 0.5, which makes the inner form meet the
      // straight lines outside: lin + quad is dp at 1 and -dm at -1.
      P = t.mul(a2, t.add(t.constant(15.0),
                          t.mul(a2, t.sub(t.mul(t.constant(3.0), a2), t.constant(10.0)))));
    }
    // The even part of Code2, also shared by the bins. a^2 continues as 2a - 1 above 1 and -2a - 1
    // below -1, so both value (1) and slope (2 or -2) agree at the joins.
    NodeId S = kNone;
    if (m.interp == HistoSysInterpCode::Code2) {
      if (std::abs(a) <= 1.0) {
        S = t.mul(alpha, alpha);
      } else if (a > 1.0) {
        S = t.sub(t.mul(t.constant(2.0), alpha), t.constant(1.0));
      } else {
        S = t.sub(t.mul(t.constant(-2.0), alpha), t.constant(1.0));
      }
    }
    for (std::size_t j = 0; j < bb; ++j) {
      const double xv = morph ? t.value(nom[j]) : s.nominal[j];
      const double h = j < m.hi_template.size() ? m.hi_template[j] : xv;
      const double l = j < m.lo_template.size() ? m.lo_template[j] : xv;
      // Differences with the nominal: constants unless the nominal is a node.
      auto diff = [&](double c, bool c_first) -> NodeId {
        // For a morphed sample the difference must stay a node, or the gradient would lose the
        // dependence of the shift on the morphing parameter.
        if (!morph) return t.constant(c_first ? c - xv : xv - c);
        return c_first ? t.sub(t.constant(c), nom[j]) : t.sub(nom[j], t.constant(c));
      };
      switch (m.interp) {
        case HistoSysInterpCode::Code0: {
          // Below 0 the difference is nominal minus lo, and the sign comes from alpha: nominal 10,
          // lo 9 and alpha = -2 give a shift of -2.
          const NodeId sj = a >= 0.0 ? t.mul(alpha, diff(h, true)) : t.mul(alpha, diff(l, false));
          shifts[j] = plus(t, shifts[j], sj);
          break;
        }
        case HistoSysInterpCode::Code2: {
          NodeId A;
          if (morph) {
            A = t.sub(t.constant(0.5 * (h + l)), nom[j]);
          } else {
            A = t.constant((h + l) * 0.5 - xv);
          }
          const NodeId Bn = t.constant((h - l) * 0.5);
          // With nominal 10, hi 12 and lo 9, A is 0.5 and Bn is 1.5: alpha = 1 shifts by 2 to
          // reach hi, alpha = -1 by -1 to reach lo.
          shifts[j] = plus(t, shifts[j], t.add(t.mul(S, A), t.mul(alpha, Bn)));
          break;
        }
        case HistoSysInterpCode::Code4p: {
          if (a > 1.0) {
            shifts[j] = plus(t, shifts[j], t.mul(alpha, diff(h, true)));
          } else if (a < -1.0) {
            shifts[j] = plus(t, shifts[j], t.mul(alpha, diff(l, false)));
          } else if (!morph) {
            const double dp = h - xv;
            const double dm = xv - l;
            const NodeId lin = t.mul(alpha, t.constant((dp + dm) * 0.5));
            const NodeId quad = t.mul(t.constant((dp - dm) * 0.0625), P);
            shifts[j] = t.add(plus(t, shifts[j], lin), quad);
          } else {
            const NodeId dp = t.sub(t.constant(h), nom[j]);
            const NodeId dm = t.sub(nom[j], t.constant(l));
            const NodeId lin = t.mul(alpha, t.mul(t.add(dp, dm), t.constant(0.5)));
            const NodeId quad = t.mul(t.mul(t.sub(dp, dm), t.constant(0.0625)), P);
            shifts[j] = t.add(plus(t, shifts[j], lin), quad);
          }
          break;
        }
      }
    }
    return {};
  }
};

}  // namespace

// Returns one node per bin, channel after channel, with excluded channels in their place too;
// nll_on_tape finds its bins by that order.
Result<std::vector<ad::NodeId>> HistFactoryModel::expected_data_on_tape(ad::Tape& t,
                                                                         std::span<const ad::NodeId> x) const {
  using detail::param_range_message;
  const std::uint64_t n = x.size();
  if (n != parameters.size()) return fail(detail::length_mismatch(parameters.size(), n));
  std::vector<NodeId> result;
  result.reserve(main_bin_count());
  std::vector<NodeId> acc, nom, shift, factor;
  std::vector<char> nom_is_const;
  for (const auto& ch : channels) {
    const std::size_t B = ch.bin_count();
    acc.assign(B, kNone);
    for (const auto& s : ch.samples) {
      // Nominal nodes (kNone with nom_is_const: the plain nominal value).
      const modifier::TemplateMorphing* tm = detail::first_morphing(s);
      std::size_t b = s.nominal.size();
      const bool morph = tm != nullptr;
      if (morph) {
        if (tm->param >= n) return fail(Error::validation(param_range_message("TemplateMorphing param", tm->param, n)));
        // A morphed sample takes its bin count from the coefficient lists, not from its nominal.
        b = tm->coefficients.size();
      }
      const std::size_t bb = std::min(b, B);
      nom.assign(bb, kNone);
      if (morph) {
        const NodeId xp = x[tm->param];
        for (std::size_t j = 0; j < bb; ++j) {
          NodeId y = t.constant(0.0);
          const auto& c = tm->coefficients[j];
          // Horner's scheme from the highest power down, c[0] being the constant term: c = {2, 3,
          // 1} at x = 2 gives (1 * 2 + 3) * 2 + 2 = 12. An empty list gives 0.
          for (std::size_t k = c.size(); k-- > 0;) y = t.add(t.mul(y, xp), t.constant(c[k]));
          nom[j] = y;
        }
      }
      shift.assign(bb, kNone);
      factor.assign(bb, kNone);
      // Built only after `nom` is filled and the vectors have their size for this sample, since
      // the walker reads the nominal nodes and the lengths while it records.
      const TapeWalker walker{t, parameters, x, s, tm ? std::span<const NodeId>(nom) : std::span<const NodeId>(),
                              shift, factor};
      for (const auto& mod : s.modifiers) KR_TRY(detail::visit_modifier(mod, walker));
      for (std::size_t j = 0; j < bb; ++j) {
        // The yield of a bin is (nominal + shifts) * factors, summed over the samples into `acc`.
        NodeId base = nom[j] == kNone ? t.constant(s.nominal[j]) : nom[j];
        if (shift[j] != kNone) base = t.add(base, shift[j]);
        const NodeId y = times(t, factor[j], base);
        acc[j] = plus(t, acc[j], y);
      }
    }
    // A bin that no sample reaches still gets a node, so each channel gives exactly B of them.
    for (std::size_t j = 0; j < B; ++j) result.push_back(acc[j] == kNone ? t.constant(0.0) : acc[j]);
  }
  return result;
}

// Sums into T the Poisson terms of the included channels' bins, their auxiliary terms and the
// parameter constraints, in that order.
Result<ad::NodeId> HistFactoryModel::nll_on_tape(ad::Tape& t, std::span<const ad::NodeId> x) const {
  const std::uint64_t n = x.size();
  if (n != parameters.size()) return fail(detail::length_mismatch(parameters.size(), n));
  auto nu = expected_data_on_tape(t, x);
  KR_TRY(nu);
  const NodeId floor = t.constant(1e-10);
  NodeId T = kNone;
  double aux_constant = 0.0;
  auto poisson = [&](NodeId lam, double count) {
    // A count of 0 leaves only lam, as both the logarithm's weight and ln_gamma(1) are 0. For
    // count 3 and lam 2 the term is 2 - 3 ln 2 + ln 6, about 1.712.
    if (count > 0.0) {
      const NodeId term = t.add(t.sub(lam, t.mul(t.constant(count), t.ln(lam))),
                                t.constant(detail::ln_gamma(count + 1.0)));
      T = plus(t, T, term);
    } else {
      T = plus(t, T, lam);
    }
  };
  std::uint64_t offset = 0;
  for (const auto& ch : channels) {
    const std::uint64_t B = ch.bin_count();
    if (ch.included) {
      for (std::uint64_t j = 0; j < B; ++j) {
        const double count = j < ch.observed.size() ? ch.observed[j] : 0.0;
        poisson(t.max((*nu)[offset + j], floor), count);
      }
      KR_TRY(detail::for_each_aux_bin(ch, [&](std::uint64_t p, double tau, double o) -> Result<void> {
        if (p >= n)
          return fail(Error::validation(
              detail::msg("ShapeSys gamma index out of range in aux constraint (tape): idx={} len={}", p, n)));
        const auto term = detail::aux_poisson(tau, o);
        // The constant parts do not depend on a parameter, so they are added up as plain numbers
        // and enter T as a single node at the end.
        aux_constant = aux_constant + term.constant;
        if (!term.centred) {
          const NodeId lam = t.max(t.mul(x[p], t.constant(tau)), floor);
          T = plus(t, T, o > 0.0 ? t.sub(lam, t.mul(t.constant(o), t.ln(lam))) : lam);
          return {};
        }
        // The centred form of AuxPoisson::value, operation for operation.
        const NodeId g = t.max(x[p], t.constant(term.floor));
        if (!(o > 0.0)) {
          T = plus(t, T, t.mul(t.constant(tau), g));
          return {};
        }
        // Equal to tau * g - o * ln g less the fixed amount o. With tau = o = 100 and g = 1 it is
        // 0 instead of 100, so values near g = 1 stay small. The tau - o part is recorded only
        // when the two differ.
        NodeId v = t.mul(t.constant(o), t.sub(t.sub(g, t.constant(1.0)), t.ln(g)));
        if (tau != o) v = t.add(v, t.mul(t.constant(tau - o), g));
        T = plus(t, T, v);
        return {};
      }));
    }
    // Advances past excluded channels as well, because their bins are in `nu`.
    offset += B;
  }
  for (std::uint64_t i = 0; i < parameters.size(); ++i) {
    const auto& p = parameters[i];
    if (!p.constrained) continue;
    const auto& kind = p.constraint_kind;
    if (kind && kind->type == ConstraintKind::Type::Gamma && kind->rel_uncertainty > 0.0) {
      const auto g = detail::gamma_constraint(kind->rel_uncertainty);
      const NodeId xv = t.max(x[i], floor);
      // Zero at xv = 1 and positive on either side, up to the constant added next.
      const NodeId varying = t.mul(t.constant(g.tau), t.sub(t.sub(xv, t.constant(1.0)), t.ln(xv)));
      const NodeId term = t.add(varying, t.constant(g.constant));
      T = plus(t, T, term);
      continue;
    }
    // These kinds add nothing, even when a centre and width are set. Any other kind that gets this
    // far takes the Gaussian term below if it has a centre and a positive width.
    if (kind && (kind->type == ConstraintKind::Type::Uniform || kind->type == ConstraintKind::Type::NoConstraint))
      continue;
    if (p.constraint_center && p.constraint_width && *p.constraint_width > 0.0) {
      const double sigma = *p.constraint_width;
      const NodeId z = t.mul(t.sub(x[i], t.constant(*p.constraint_center)), t.constant(1.0 / sigma));
      T = plus(t, T, t.mul(t.constant(0.5), t.mul(z, z)));
      // T is already a node after the line above, so it can be added to directly.
      T = t.add(T, t.constant(std::log(sigma) + core::kHalfLn2Pi));
    }
  }
  if (aux_constant != 0.0) T = plus(t, T, t.constant(aux_constant));
  // With no term at all the result is still a real node, which gives the backward pass something
  // to start from.
  return T == kNone ? t.constant(0.0) : T;
}

// Clears the tape and records afresh on every call, so node ids from an earlier recording on `t`
// must not be used afterwards. The adjoints are read only after the backward pass from the output
// node.
Result<std::vector<double>> HistFactoryModel::gradient_reverse_reuse(std::span<const double> params,
                                                                     ad::Tape& t) const {
  const std::uint64_t n = params.size();
  if (n != parameters.size()) return fail(detail::length_mismatch(parameters.size(), n));
  t.clear();
  std::vector<NodeId> x(n);
  for (std::uint64_t i = 0; i < n; ++i) x[i] = t.var(params[i]);
  auto out = nll_on_tape(t, x);
  KR_TRY(out);
  t.backward(*out);
  std::vector<double> g(n);
  for (std::uint64_t i = 0; i < n; ++i) g[i] = t.adjoint(x[i]);
  return g;
}

// Gives the same gradient on a tape of its own; a caller that needs many gradients can keep one
// tape and call gradient_reverse_reuse.
Result<std::vector<double>> HistFactoryModel::gradient_reverse(std::span<const double> params) const {
  const std::uint64_t n = params.size();
  if (n != parameters.size()) return fail(detail::length_mismatch(parameters.size(), n));
  ad::Tape t = ad::Tape::with_capacity(20 * n);
  return gradient_reverse_reuse(params, t);
}

}  // namespace kr::models::histfactory
