#include "pharma/nlme/imp.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/try.hpp"
#include "pharma/nlme/population_data.hpp"
#include "platform/cancel.hpp"
#include "platform/chacha_rng.hpp"
#include "platform/memory.hpp"
#include "platform/number_text.hpp"
#include "platform/variates.hpp"

namespace kr::pharma {

namespace {

using kr::platform::plain_float;

// The least residual scale the weighted M-step gives; a scale held there is no estimate.
constexpr double kImpSigmaFloor = 1e-6;
// The least variance of an effect the Omega M-step gives.
constexpr double kImpOmegaFloor = 1e-4;

Result<void> check_inputs(const FoceConfig& c, const Vector& times, const Vector& y,
                          const std::vector<std::size_t>& subject_idx, std::size_t n_subjects, const Vector& doses,
                          const ErrorModel& em, const Vector& theta_init, const OmegaMatrix& omega, std::size_t n_eta,
                          const ImpConfig& imp) {
  if (auto ok = check_lloq_setting(c.lloq); !ok) return ok;
  if (times.size() != y.size() || times.size() != subject_idx.size()) {
    return fail(Error::validation("times/y/subject_idx length mismatch"));
  }
  if (doses.size() != n_subjects) {
    return fail(Error::validation("doses length " + std::to_string(doses.size()) + " != n_subjects " +
                                  std::to_string(n_subjects)));
  }
  if (auto ok = check_subject_indices(subject_idx, n_subjects); !ok) return ok;
  if (auto ok = check_finite_data(times, y, doses); !ok) return ok;
  if (auto ok = check_log_scale_observations(y, em, c.lloq); !ok) return ok;
  if (omega.dim() != n_eta) {
    return fail(Error::validation("omega dimension " + std::to_string(omega.dim()) + " != n_eta " +
                                  std::to_string(n_eta)));
  }
  if (auto ok = check_omega_fixed(c, n_eta); !ok) return ok;
  if (n_eta > kImpMaxEta) {
    return fail(Error::validation("imp supports at most 7 random effects, got " + std::to_string(n_eta)));
  }
  if (theta_init.size() < n_eta) {
    return fail(Error::validation("theta_init has " + std::to_string(theta_init.size()) + " elements, fewer than n_eta " +
                                  std::to_string(n_eta)));
  }
  if (auto ok = em.validate(); !ok) return ok;
  if (!(std::isfinite(imp.proposal_scale) && imp.proposal_scale > 0.0)) {
    return fail(Error::validation("imp proposal_scale must be finite and > 0, got " + plain_float(imp.proposal_scale)));
  }
  if (!(imp.tol >= 0.0)) return fail(Error::validation("imp tol must be >= 0, got " + plain_float(imp.tol)));
  // A subject's samples are held at once: n_eta doubles, a log weight and a list of their own
  // (about 56 bytes of bookkeeping) each.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(std::max<std::uint64_t>(imp.n_samples, 1)) *
                                  (8 * n_eta + 8 + 56);
  const std::uint64_t available = kr::platform::available_memory_bytes();
  if (bytes > available) {
    return fail(Error::validation("imp n_samples = " + std::to_string(imp.n_samples) + " needs about " +
                                  plain_float(static_cast<double>(bytes)) + " bytes, more than the " +
                                  std::to_string(available) + " bytes of memory available"));
  }
  return {};
}

// The proposal of one iteration: the draw factor s L, the density factor and the log
// normaliser c + h of the proposal density.
struct Proposal {
  Matrix draw;
  Matrix density;
  double log_norm = 0.0;
};

Proposal make_proposal(const OmegaMatrix& omega, double s, std::size_t n_eta) {
  const Matrix& l = omega.chol();
  Proposal p;
  p.draw = l;
  for (Vector& row : p.draw) {
    for (double& v : row) v *= s;
  }
  double sum_log = 0.0;
  for (std::size_t k = 0; k < n_eta; ++k) sum_log += std::log(l[k][k]);
  const double h = 0.5 * (2.0 * sum_log + static_cast<double>(n_eta) * std::log(s * s));
  const double c = 0.5 * static_cast<double>(n_eta) * kLn2Pi;
  p.log_norm = c + h;
  if (std::fabs(s - 1.0) < 1e-12) {
    p.density = l;
  } else if (auto f = OmegaMatrix::from_cholesky(p.draw)) {
    p.density = f->chol();
  } else {
    p.density = l;
  }
  return p;
}

// One subject's proposal: N(mode, s^2 H^-1), H the Hessian of the subject's joint objective at
// its mode (the covariance of the subject's effects given its data, to second order), or the
// population's N(mode, s^2 Omega) where H is not positive definite.
Proposal subject_proposal(const SubjectObs& obs, const Vector& mode, const Vector& theta, const OmegaMatrix& omega,
                          const ErrorModel& em, double dose, double lloq, const ConcFn& conc_fn, bool censored,
                          double s, const Proposal& population) {
  const Matrix h = inner_hessian_generic(obs, theta, omega, em, dose, lloq, mode, conc_fn, censored);
  for (const Vector& row : h) {
    for (double v : row) {
      if (!std::isfinite(v)) return population;
    }
  }
  const auto cov = invert_matrix_strict(h);
  if (!cov) return population;
  auto conditional = OmegaMatrix::from_covariance(*cov);
  if (!conditional) return population;
  return make_proposal(*conditional, s, mode.size());
}

// One subject's importance weights: samples_i[j] = mode + L z_j (L the draw factor of the
// proposal, z_j from next_normal) and lw_i[j] their normalised weights, the joint density of
// the data and the effect over the proposal density. With `wide`, every kWideEvery-th sample
// is drawn from it instead, and every weight is over the mixture of the two densities in the
// shares drawn (a defensive mixture: no weight exceeds the wide proposal's by more than the
// inverse of its share, where the narrow one's tails are too light). Returns the effective
// sample size, the largest weight and ln of the sum of the raw weights.
struct SubjectWeights {
  double ess = 1.0;
  double largest = 0.0;
  double log_sum = 0.0;
};

constexpr std::size_t kWideEvery = 10;

// ln of a proposal's density at eta, with u as scratch.
double log_proposal_density(const Proposal& prop, const Vector& mode, const Vector& eta, Vector& u) {
  const std::size_t n_eta = mode.size();
  double q2 = 0.0;
  for (std::size_t r = 0; r < n_eta; ++r) {
    double v = eta[r] - mode[r];
    for (std::size_t l = 0; l < r; ++l) v -= prop.density[r][l] * u[l];
    u[r] = v / prop.density[r][r];
    q2 += u[r] * u[r];
  }
  return -0.5 * q2 - prop.log_norm;
}

// ln of the density a subject's samples are drawn from at eta: the proposal's, or with `wide`
// the mixture of the two in the shares drawn (ln of the shares given).
double log_draw_density(const Proposal& prop, const Proposal* wide, double ln_narrow_share, double ln_wide_share,
                        const Vector& mode, const Vector& eta, Vector& u) {
  const double log_q = log_proposal_density(prop, mode, eta, u);
  if (wide == nullptr) return log_q;
  const double a = ln_narrow_share + log_q;
  const double b = ln_wide_share + log_proposal_density(*wide, mode, eta, u);
  return std::fmax(a, b) + std::log1p(std::exp(-std::fabs(a - b)));
}

// ln of the shares of the narrow and the wide proposal among m samples (the wide one's 0
// where it draws none).
std::pair<double, double> draw_shares(std::size_t m_samples, bool wide) {
  const std::size_t n_wide = wide ? m_samples / kWideEvery : 0;
  return {std::log(static_cast<double>(m_samples - n_wide) / static_cast<double>(m_samples)),
          n_wide == 0 ? 0.0 : std::log(static_cast<double>(n_wide) / static_cast<double>(m_samples))};
}

template <class Next>
SubjectWeights weigh_subject(const SubjectObs& obs, const Vector& mode, const Proposal& prop, const Proposal* wide,
                             const Vector& theta, const OmegaMatrix& omega, const ErrorModel& em, double dose,
                             double lloq, const ConcFn& conc_fn, bool censored, std::vector<Vector>& samples_i,
                             Vector& lw_i, Next&& next_normal) {
  thread_local Vector z, u;
  const std::size_t n_eta = mode.size();
  const std::size_t m_samples = lw_i.size();
  z.resize(n_eta);
  u.resize(n_eta);
  const std::size_t n_wide = wide == nullptr ? 0 : m_samples / kWideEvery;
  const auto [ln_narrow_share, ln_wide_share] = draw_shares(m_samples, n_wide > 0);
  for (std::size_t j = 0; j < m_samples; ++j) {
    // Many samples stop at a cancel request; the caller's result is dropped then.
    if (j % 4096 == 4095 && kr::platform::cancel::cancelled()) {
      std::fill(lw_i.begin() + static_cast<std::ptrdiff_t>(j), lw_i.end(), 0.0);
      break;
    }
    for (std::size_t e = 0; e < n_eta; ++e) z[e] = next_normal();
    const Proposal& from = n_wide > 0 && j % kWideEvery == kWideEvery - 1 && j / kWideEvery < n_wide ? *wide : prop;
    Vector& eta = samples_i[j];
    for (std::size_t r = 0; r < n_eta; ++r) {
      double v = mode[r];
      for (std::size_t l = 0; l <= r; ++l) v += from.draw[r][l] * z[l];
      eta[r] = v;
    }
    const double f = inner_objective_generic(obs, theta, omega, em, dose, lloq, eta, conc_fn, censored);
    lw_i[j] = -f - log_draw_density(prop, n_wide > 0 ? wide : nullptr, ln_narrow_share, ln_wide_share, mode, eta, u);
  }
  double amax = -std::numeric_limits<double>::infinity();
  for (double v : lw_i) {
    if (v > amax) amax = v;
  }
  double zsum = 0.0;
  for (double v : lw_i) zsum += std::exp(v - amax);
  const double lse = amax + std::log(zsum);
  double sumsq = 0.0;
  SubjectWeights out;
  for (double& v : lw_i) {
    v = std::exp(v - lse);  // now the normalised weight
    sumsq += v * v;
    if (v > out.largest) out.largest = v;
  }
  out.ess = sumsq > 0.0 ? 1.0 / sumsq : 1.0;
  out.log_sum = lse;
  return out;
}

// The variance of ln of a subject's mean weight by the delta method: 1 / ESS - 1 / M.
double log_mean_weight_variance(double ess, double m) { return std::fmax(1.0 / ess - 1.0 / m, 0.0); }

// The Omega M-step from the weighted second moments A (lower triangle) about the weighted
// mean m of the effects, and the total weight T.
void omega_m_step(OmegaMatrix& omega, const Matrix& a, const Vector& m, double total, std::size_t n_eta) {
  if (!(total > 0.0)) return;
  const Matrix current = omega.to_matrix();
  Vector ref(n_eta);
  for (std::size_t k = 0; k < n_eta; ++k) ref[k] = current[k][k];
  Matrix s(n_eta, Vector(n_eta, 0.0));
  for (std::size_t k = 0; k < n_eta; ++k) {
    for (std::size_t l = 0; l <= k; ++l) s[k][l] = s[l][k] = a[k][l] / total - m[k] * m[l];
  }
  for (std::size_t k = 0; k < n_eta; ++k) {
    if (!std::isfinite(s[k][k]) || s[k][k] < 0.0) s[k][k] = ref[k];
    // A floor, not an addition: 1e-4 added to each variance moved the fixed point off the
    // optimum where effects are strongly correlated (the conditional variance of V given CL is
    // 5e-4 on Theoph).
    s[k][k] = std::fmax(s[k][k], kImpOmegaFloor);
  }
  for (std::size_t k = 1; k < n_eta; ++k) {
    for (std::size_t l = 0; l < k; ++l) {
      double v = s[k][l];
      if (std::isfinite(v)) {
        const double b = 0.999 * std::sqrt(s[k][k] * s[l][l]);
        v = std::fmin(std::fmax(v, -b), b);
      } else {
        v = 0.0;
      }
      s[k][l] = s[l][k] = v;
    }
  }
  auto candidate = OmegaMatrix::from_covariance(s);
  if (!candidate) return;
  // The whole M-step is taken (each variance held within 100 times the current one): a blend
  // with the current Omega halved every step, and the EM crawled twice as long.
  auto capped = damped_omega_blend(omega, *candidate, ref, 0.0, 100.0);
  omega = capped ? std::move(*capped) : std::move(*candidate);
}

// The estimates one EM iteration moves: theta, the Cholesky factor of Omega and the residual
// scales.
struct EmState {
  Vector theta;
  Matrix chol;
  double a = 0.0;
  double b = 0.0;
};

EmState em_state(const Vector& theta, const OmegaMatrix& omega, const ErrorModel& em) {
  return EmState{theta, omega.chol(), em.a, em.b};
}

// The states' entries in one list each (theta, the factor's lower triangle row by row, a,
// b), a scale taken in ln where it is above 0 in every state, so that a combination of them
// keeps it above 0; `scale` tells which.
std::vector<Vector> coordinates(const std::vector<const EmState*>& states, std::vector<char>& scale) {
  std::vector<Vector> xs;
  for (const EmState* p : states) {
    Vector x(p->theta);
    scale.assign(p->theta.size(), 1);
    for (std::size_t k = 0; k < p->chol.size(); ++k) {
      for (std::size_t l = 0; l <= k; ++l) {
        x.push_back(p->chol[k][l]);
        scale.push_back(k == l ? 1 : 0);
      }
    }
    x.push_back(p->a);
    x.push_back(p->b);
    scale.insert(scale.end(), {1, 1});
    xs.push_back(std::move(x));
  }
  for (std::size_t j = 0; j < scale.size(); ++j) {
    for (const Vector& x : xs) scale[j] = scale[j] && x[j] > 0.0;
    if (!scale[j]) continue;
    for (Vector& x : xs) x[j] = std::log(x[j]);
  }
  return xs;
}

// The state of coordinates x (laid out as `like`); empty where an entry is not finite.
std::optional<EmState> from_coordinates(Vector x, const std::vector<char>& scale, const EmState& like) {
  for (std::size_t j = 0; j < x.size(); ++j) {
    if (scale[j]) x[j] = std::exp(x[j]);
    if (!std::isfinite(x[j])) return std::nullopt;
  }
  EmState out = like;
  std::size_t at = 0;
  for (double& t : out.theta) t = x[at++];
  for (std::size_t k = 0; k < out.chol.size(); ++k) {
    for (std::size_t l = 0; l <= k; ++l) out.chol[k][l] = x[at++];
  }
  out.a = x[at++];
  out.b = x[at];
  return out;
}

// Aitken's step from three successive EM iterates p0, p1 = F(p0), p2 = F(p1) on one set of
// draws: along the direction in which the EM shrinks its step by a factor lambda each
// iteration, the steps still to come sum to d2 lambda / (1 - lambda), d1 = x1 - x0 and d2 =
// x2 - x1, lambda = d1.d2 / d1.d1 (held to at most kMaxAitkenRatio). Where the EM settles
// fast, d2 is near 0 and the step adds little there (SQUAREM's x0 - 2 a d1 + a^2 (d2 - d1)
// multiplied those components' distance by (1 + a)^2, and the objective rose at most of its
// steps on Theoph). Each step back halves the way. Empty where there is nothing to gain.
constexpr double kMaxAitkenRatio = 0.98;
constexpr unsigned kAitkenTries = 3;

std::optional<EmState> aitken_step(const EmState& p0, const EmState& p1, const EmState& p2, unsigned halvings) {
  std::vector<char> scale;
  const std::vector<Vector> xs = coordinates({&p0, &p1, &p2}, scale);
  const Vector &x0 = xs[0], &x1 = xs[1], &x2 = xs[2];
  double d12 = 0.0, d22 = 0.0;
  for (std::size_t j = 0; j < x0.size(); ++j) {
    d12 += (x1[j] - x0[j]) * (x2[j] - x1[j]);
    d22 += (x2[j] - x1[j]) * (x2[j] - x1[j]);
  }
  if (!(d12 > 0.0) || !std::isfinite(d22)) return std::nullopt;
  const double lambda = std::fmin(d22 / d12, kMaxAitkenRatio);
  if (!(lambda > 0.0)) return std::nullopt;
  const double gain = lambda / (1.0 - lambda) / std::ldexp(1.0, halvings);
  Vector x(x0.size());
  for (std::size_t j = 0; j < x0.size(); ++j) x[j] = x2[j] + gain * (x2[j] - x1[j]);
  return from_coordinates(std::move(x), scale, p2);
}

// The state a share t of the way from p0 to p1 in their coordinates.
std::optional<EmState> part_way(const EmState& p0, const EmState& p1, double t) {
  std::vector<char> scale;
  const std::vector<Vector> xs = coordinates({&p0, &p1}, scale);
  Vector x(xs[0].size());
  for (std::size_t j = 0; j < x.size(); ++j) x[j] = xs[0][j] + t * (xs[1][j] - xs[0][j]);
  return from_coordinates(std::move(x), scale, p1);
}

// The mean of the states in their coordinates.
std::optional<EmState> mean_state(const std::vector<EmState>& states) {
  std::vector<const EmState*> ptrs;
  for (const EmState& p : states) ptrs.push_back(&p);
  std::vector<char> scale;
  const std::vector<Vector> xs = coordinates(ptrs, scale);
  Vector x(xs.front().size(), 0.0);
  for (const Vector& xi : xs) {
    for (std::size_t j = 0; j < x.size(); ++j) x[j] += xi[j] / static_cast<double>(xs.size());
  }
  return from_coordinates(std::move(x), scale, states.back());
}

// The iterations a pool keeps, the most doubles it holds, and the relative shift of the
// residual scales beyond which an iteration's draws are left out.
constexpr std::size_t kPoolIterations = 32;
constexpr std::uint64_t kPoolMaxDoubles = std::uint64_t{1} << 23;
constexpr double kPoolScaleShift = 0.02;
// The least iterations of draws at the current scales a pooled step is taken from.
constexpr std::size_t kPoolLeast = 16;

// The draws of the last iterations, per subject: each draw's ln individual parameters phi =
// ln theta + eta and ln p(y | phi), with the proposal it was drawn from. With the draws held,
// -2 ln of a subject's mean weight p(y | phi) N(phi; mu, Omega) / q(phi) is a smooth function
// of the population's mu and Omega, whose draws the EM's steps no longer need. q is the mixture
// of the iterations' proposals in equal shares (the balance heuristic): a draw of an early
// proposal, far from where the run is now, has a tiny density under its own proposal and once
// weighed as much as all the rest together. The oldest iteration's slot is reused.
class DrawPool {
 public:
  DrawPool(std::size_t n_subjects, std::size_t n_eta, std::size_t slots)
      : n_eta_(n_eta), sources_(n_subjects, std::vector<Source>(slots)), prepared_(n_subjects) {}

  std::size_t slots() const { return sources_.empty() ? 0 : sources_.front().size(); }
  std::size_t filled() const { return filled_; }
  std::size_t n_eta() const { return n_eta_; }
  // Each subject's draws as (phi, ln p(y | phi) - ln q(phi)), after prepare().
  const std::vector<Vector>& draws() const { return prepared_; }

  void next_iteration() {
    if (slots() == 0) return;
    at_ = filled_ == 0 ? 0 : (at_ + 1) % slots();
    filled_ = std::min(filled_ + 1, slots());
    for (auto& subject : sources_) subject[at_] = Source{};
  }
  // Subject i's proposal of this iteration: centred at its mode about ln theta, with the
  // population's wide one where drawn from (`wide` null otherwise) among m samples.
  void set_proposal(std::size_t i, const Vector& theta, const Vector& mode, const Proposal& own, const Proposal* wide,
                    std::size_t m_samples, const ErrorModel& em) {
    Source& src = sources_[i][at_];
    src.scales = {em.a, em.b};
    src.centre.resize(n_eta_);
    for (std::size_t k = 0; k < n_eta_; ++k) src.centre[k] = std::log(theta[k]) + mode[k];
    src.own = own;
    src.has_wide = wide != nullptr && m_samples / kWideEvery > 0;
    if (wide != nullptr) src.wide = *wide;
    src.shares = draw_shares(m_samples, src.has_wide);
  }
  // A draw of subject i after set_proposal: its effects eta about ln theta and ln p(y | phi) -
  // ln q(phi), q this iteration's proposal.
  void add(std::size_t i, const Vector& theta, const Vector& eta, double log_ratio) {
    thread_local Vector phi, u;
    phi.resize(n_eta_);
    u.resize(n_eta_);
    Source& src = sources_[i][at_];
    for (std::size_t k = 0; k < n_eta_; ++k) phi[k] = std::log(theta[k]) + eta[k];
    src.draws.insert(src.draws.end(), phi.begin(), phi.end());
    src.draws.push_back(log_ratio + log_draw_density(src.own, src.has_wide ? &src.wide : nullptr, src.shares.first,
                                                     src.shares.second, src.centre, phi, u));
  }
  // Every draw's ln p(y | phi) - ln q(phi), q the mixture of the subject's proposals, of the
  // iterations whose residual scales lie within kPoolScaleShift of em's (ln p(y | phi) is that
  // of the iteration's scales: an early iteration's wide residual scale raised the density of
  // its poorly fitting draws by far, and one of them weighed as much as all the rest).
  Result<std::size_t> prepare(const ErrorModel& em) {
    auto near = [&](const Source& src) {
      return !src.centre.empty() && std::fabs(src.scales.first - em.a) <= kPoolScaleShift * em.a &&
             std::fabs(src.scales.second - em.b) <= kPoolScaleShift * em.b;
    };
    auto done = map_subjects(sources_.size(), true, [&](std::size_t i) {
      Vector phi(n_eta_), u(n_eta_);
      Vector& out = prepared_[i];
      out.clear();
      std::size_t kept = 0;
      for (const Source& src : sources_[i]) kept += near(src) ? 1 : 0;
      for (const Source& from : sources_[i]) {
        if (!near(from)) continue;
        for (std::size_t at = 0; at < from.draws.size(); at += n_eta_ + 1) {
          std::copy(from.draws.begin() + static_cast<std::ptrdiff_t>(at),
                    from.draws.begin() + static_cast<std::ptrdiff_t>(at + n_eta_), phi.begin());
          double top = -std::numeric_limits<double>::infinity(), sum = 0.0;
          for (const Source& src : sources_[i]) {
            if (!near(src)) continue;
            const double v = log_draw_density(src.own, src.has_wide ? &src.wide : nullptr, src.shares.first,
                                              src.shares.second, src.centre, phi, u);
            if (v > top) {
              sum = sum * std::exp(top - v) + 1.0;
              top = v;
            } else {
              sum += std::exp(v - top);
            }
          }
          out.insert(out.end(), phi.begin(), phi.end());
          out.push_back(from.draws[at + n_eta_] - (top + std::log(sum / static_cast<double>(kept))));
        }
      }
      return kept;
    });
    if (!done) return fail(done.error());
    return done->empty() ? std::size_t{0} : *std::max_element(done->begin(), done->end());
  }

 private:
  struct Source {
    Vector centre;  // empty: no proposal in this slot
    Proposal own;
    Proposal wide;
    bool has_wide = false;
    std::pair<double, double> shares;
    std::pair<double, double> scales;  // the residual scales (a, b) of the iteration
    Vector draws;  // (phi, ln p(y | phi)) per draw
  };
  std::size_t n_eta_;
  std::vector<std::vector<Source>> sources_;  // [subject][slot]
  std::vector<Vector> prepared_;
  std::size_t at_ = 0;
  std::size_t filled_ = 0;
};

// -2 ln of the mean weights over a pool as a function of the normal's natural parameters
// (P mu, P), P = Omega^-1: ln N(phi; mu, Omega) is T(phi).(P mu, P) - A, T(phi) = (phi,
// -phi_a^2 / 2, -phi_a phi_b for a > b), A = (mu^T P mu - ln det P) / 2. Its gradient is
// 2 (N E[T] - sum_i E_i[T]) and its Hessian 2 (N Cov[T] - sum_i Cov_i[T]), the moments of T
// under N(mu, Omega) and under subject i's weights (Louis' observed information, N subjects):
// Newton's step needs neither the draws' model nor a difference.
struct PooledPoint {
  Vector mu;
  Matrix omega;
  Matrix precision;
};

std::optional<PooledPoint> pooled_point(const Vector& natural, std::size_t n) {
  PooledPoint pt;
  pt.precision.assign(n, Vector(n, 0.0));
  std::size_t at = n;
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b <= a; ++b) pt.precision[a][b] = pt.precision[b][a] = natural[at++];
  }
  if (!OmegaMatrix::from_covariance(pt.precision)) return std::nullopt;
  auto omega = invert_matrix_strict(pt.precision);
  if (!omega) return std::nullopt;
  pt.omega = std::move(*omega);
  pt.mu.assign(n, 0.0);
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) pt.mu[a] += pt.omega[a][b] * natural[b];
  }
  return pt;
}

// T(phi) into t.
void sufficient_statistics(const double* phi, std::size_t n, Vector& t) {
  std::size_t at = 0;
  for (std::size_t a = 0; a < n; ++a) t[at++] = phi[a];
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b <= a; ++b) t[at++] = (a == b ? -0.5 : -1.0) * phi[a] * phi[b];
  }
}

struct PooledValue {
  double value = 0.0;
  // The least share of its draws that a subject's weights count (ESS over the draws).
  double least_ess_share = 1.0;
  Vector gradient;
  Matrix hessian;
};

// The value at natural parameters (nullopt where P is not positive definite), with its
// gradient and Hessian when `derivatives`.
Result<std::optional<PooledValue>> pooled_value(const DrawPool& pool, const Vector& natural, bool derivatives) {
  const std::size_t n = pool.n_eta();
  const std::size_t p = natural.size();
  const auto pt = pooled_point(natural, n);
  if (!pt) return std::optional<PooledValue>{};
  auto ld = OmegaMatrix::from_covariance(pt->precision);
  double big_a = -0.5 * ld->log_det();
  for (std::size_t a = 0; a < n; ++a) big_a += 0.5 * pt->mu[a] * natural[a];
  struct Term {
    double lse = 0.0;
    Vector mean;
    Matrix second;  // lower triangle
    double ess_share = 1.0;
    bool any = false;
  };
  const auto& all = pool.draws();
  auto terms = map_subjects(all.size(), true, [&](std::size_t i) {
    Term term;
    thread_local Vector g, t;
    g.clear();
    t.resize(p);
    double top = -std::numeric_limits<double>::infinity();
    const Vector& draws = all[i];
    for (std::size_t at = 0; at < draws.size(); at += n + 1) {
      sufficient_statistics(draws.data() + at, n, t);
      double v = draws[at + n];
      for (std::size_t q = 0; q < p; ++q) v += t[q] * natural[q];
      if (!std::isfinite(v)) v = -std::numeric_limits<double>::infinity();
      g.push_back(v);
      top = std::fmax(top, v);
    }
    if (g.empty() || !std::isfinite(top)) return term;
    double sum = 0.0, sumsq = 0.0;
    for (double& v : g) {
      sum += (v = std::exp(v - top));
      sumsq += v * v;
    }
    term.lse = top + std::log(sum / static_cast<double>(g.size()));
    term.ess_share = sum * sum / sumsq / static_cast<double>(g.size());
    term.any = true;
    if (!derivatives) return term;
    term.mean.assign(p, 0.0);
    term.second.assign(p, Vector(p, 0.0));
    for (std::size_t at = 0, j = 0; at < draws.size(); at += n + 1, ++j) {
      const double w = g[j] / sum;
      if (w == 0.0) continue;
      sufficient_statistics(draws.data() + at, n, t);
      for (std::size_t q = 0; q < p; ++q) {
        term.mean[q] += w * t[q];
        for (std::size_t r = 0; r <= q; ++r) term.second[q][r] += w * t[q] * t[r];
      }
    }
    return term;
  });
  if (!terms) return fail(terms.error());
  PooledValue out;
  double count = 0.0;
  Vector mean_sum(p, 0.0);
  Matrix cov_sum(p, Vector(p, 0.0));
  for (const Term& term : *terms) {
    if (!term.any) continue;
    count += 1.0;
    out.value += -2.0 * term.lse;
    out.least_ess_share = std::fmin(out.least_ess_share, term.ess_share);
    if (!derivatives) continue;
    for (std::size_t q = 0; q < p; ++q) {
      mean_sum[q] += term.mean[q];
      for (std::size_t r = 0; r <= q; ++r) cov_sum[q][r] += term.second[q][r] - term.mean[q] * term.mean[r];
    }
  }
  out.value += 2.0 * count * big_a;
  if (!derivatives) return std::optional<PooledValue>{std::move(out)};
  // The moments of T under N(mu, Omega): E[phi_a phi_b] = Omega_ab + mu_a mu_b, and by
  // Isserlis' theorem about the mean the covariances below.
  const Matrix& om = pt->omega;
  const Vector& mu = pt->mu;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b <= a; ++b) pairs.emplace_back(a, b);
  }
  auto factor = [](std::size_t a, std::size_t b) { return a == b ? -0.5 : -1.0; };
  Vector model_mean(p, 0.0);
  Matrix model_cov(p, Vector(p, 0.0));
  for (std::size_t a = 0; a < n; ++a) {
    model_mean[a] = mu[a];
    for (std::size_t c = 0; c < n; ++c) model_cov[a][c] = om[a][c];
  }
  for (std::size_t q = 0; q < pairs.size(); ++q) {
    const auto [a, b] = pairs[q];
    model_mean[n + q] = factor(a, b) * (om[a][b] + mu[a] * mu[b]);
    for (std::size_t c = 0; c < n; ++c) {
      model_cov[n + q][c] = model_cov[c][n + q] = factor(a, b) * (mu[a] * om[b][c] + mu[b] * om[a][c]);
    }
    for (std::size_t r = 0; r < pairs.size(); ++r) {
      const auto [c, d] = pairs[r];
      model_cov[n + q][n + r] = factor(a, b) * factor(c, d) *
                                (om[a][c] * om[b][d] + om[a][d] * om[b][c] + mu[a] * mu[c] * om[b][d] +
                                 mu[a] * mu[d] * om[b][c] + mu[b] * mu[c] * om[a][d] + mu[b] * mu[d] * om[a][c]);
    }
  }
  out.gradient.assign(p, 0.0);
  out.hessian.assign(p, Vector(p, 0.0));
  for (std::size_t q = 0; q < p; ++q) {
    out.gradient[q] = 2.0 * (count * model_mean[q] - mean_sum[q]);
    for (std::size_t r = 0; r <= q; ++r) {
      out.hessian[q][r] = out.hessian[r][q] = 2.0 * (count * model_cov[q][r] - cov_sum[q][r]);
    }
  }
  return std::optional<PooledValue>{std::move(out)};
}

// The minimum of the pooled objective by Newton's steps from (mu, Omega), each halved until
// the objective falls (a Hessian that is not positive definite shifted by a growing multiple
// of its largest diagonal entry) where every subject's weights still count at least
// kPooledEssKept of the share of its draws they count at the start: beyond, a few draws carry
// the estimate, and Newton's steps followed their noise (on Theoph to a point 0.5 below the
// start by the pool and 0.03 above it by 20,000 fresh draws). Empty where no step lowers it.
constexpr unsigned kPooledNewtonSteps = 40;
constexpr double kPooledEssKept = 0.5;

Result<std::optional<PooledPoint>> pooled_minimum(const DrawPool& pool, const Vector& mu, const OmegaMatrix& omega) {
  const std::size_t n = pool.n_eta();
  auto precision = invert_matrix_strict(omega.to_matrix());
  if (!precision) return std::optional<PooledPoint>{};
  Vector x(n, 0.0);
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) x[a] += (*precision)[a][b] * mu[b];
  }
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b <= a; ++b) x.push_back((*precision)[a][b]);
  }
  KR_TRY_ASSIGN(here, pooled_value(pool, x, true));
  if (!here) return std::optional<PooledPoint>{};
  const double start_ess = here->least_ess_share;
  bool moved = false;
  for (unsigned step = 0; step < kPooledNewtonSteps; ++step) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    double top = 0.0;
    for (std::size_t q = 0; q < x.size(); ++q) top = std::fmax(top, std::fabs(here->hessian[q][q]));
    Vector neg(here->gradient.size());
    for (std::size_t q = 0; q < neg.size(); ++q) neg[q] = -here->gradient[q];
    Vector d;
    double shift = 0.0;
    while (!solve_shifted_spd(here->hessian, shift, neg, d)) {
      shift = shift == 0.0 ? 1e-8 * top : 10.0 * shift;
      if (!(shift < top * 1e8) || !std::isfinite(shift)) return std::optional<PooledPoint>{};
    }
    double decrement = 0.0;
    for (std::size_t q = 0; q < d.size(); ++q) decrement -= d[q] * here->gradient[q];
    // Newton's decrement: the fall that the quadratic model promises is below rounding.
    if (!(decrement > 1e-10)) break;
    std::optional<PooledValue> next;
    Vector y(x.size());
    for (double t = 1.0; t > 1e-3; t *= 0.5) {
      for (std::size_t q = 0; q < x.size(); ++q) y[q] = x[q] + t * d[q];
      KR_TRY_ASSIGN(v, pooled_value(pool, y, false));
      if (v && v->value < here->value && v->least_ess_share >= kPooledEssKept * start_ess) {
        KR_TRY_ASSIGN(full, pooled_value(pool, y, true));
        next = std::move(full);
        break;
      }
    }
    if (!next) break;
    x = y;
    here = std::move(next);
    moved = true;
  }
  if (!moved) return std::optional<PooledPoint>{};
  return pooled_point(x, n);
}

}  // namespace

ObjectiveTrend objective_trend(const double* last_window) {
  constexpr std::size_t w = kImpWindow;
  double mean = 0.0;
  for (std::size_t j = 0; j < w; ++j) mean += last_window[j];
  mean /= static_cast<double>(w);
  // Centred iteration numbers: their sum is exactly 0, so that an objective shifted by a
  // constant (another unit of the data) has the same trend.
  double sxx = 0.0, sxy = 0.0;
  for (std::size_t j = 0; j < w; ++j) {
    const double x = static_cast<double>(j) - 0.5 * static_cast<double>(w - 1);
    sxx += x * x;
    sxy += x * (last_window[j] - mean);
  }
  const double slope = sxy / sxx;
  double rss = 0.0;
  for (std::size_t j = 0; j < w; ++j) {
    const double x = static_cast<double>(j) - 0.5 * static_cast<double>(w - 1);
    const double r = last_window[j] - mean - slope * x;
    rss += r * r;
  }
  const double se = std::sqrt(rss / static_cast<double>(w - 2) / sxx);
  ObjectiveTrend t;
  t.drift = std::fabs(slope) * static_cast<double>(w - 1);
  t.z = se > 0.0 ? std::fabs(slope) / se : (slope == 0.0 ? 0.0 : std::numeric_limits<double>::infinity());
  return t;
}

Result<PairedM2ll> paired_importance_m2ll_generic(const std::vector<SubjectObs>& subjects, const ImportancePoint& first,
                                                  const ImportancePoint& second, const Vector& doses,
                                                  const std::optional<double>& lloq, const ConcFn& model_conc_fn,
                                                  unsigned max_inner_iter, std::uint64_t n_samples,
                                                  std::uint64_t seed) {
  const ConcFn conc_fn = without_mirror(model_conc_fn);
  const bool censored = lloq.has_value();
  const double lq = lloq.value_or(0.0);
  const std::size_t n_eta = first.omega.dim();
  if (second.omega.dim() != n_eta) {
    return fail(Error::validation("the two points have " + std::to_string(n_eta) + " and " +
                                  std::to_string(second.omega.dim()) + " random effects"));
  }
  const std::size_t m = static_cast<std::size_t>(std::max<std::uint64_t>(n_samples, 1));
  std::vector<std::size_t> first_z(subjects.size(), 0);
  std::size_t at = 0;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    first_z[i] = at;
    if (!subjects[i].empty()) at += m * n_eta;
  }
  std::vector<double> z(at);
  kr::platform::ChaCha12Rng rng = kr::platform::ChaCha12Rng::seed_from_u64(seed);
  if (auto ok = kr::platform::fill_standard_normal(rng, z.data(), at); !ok) return fail(ok.error());
  // One point's estimate; each subject's normalised weights are kept in `weights` for the
  // paired error.
  auto estimate = [&](const ImportancePoint& point, std::vector<Vector>& weights) -> Result<ImportanceM2ll> {
    std::vector<Vector> etas = point.etas;
    if (etas.size() != subjects.size()) etas.assign(subjects.size(), Vector(n_eta, 0.0));
    for (Vector& e : etas) e.resize(n_eta, 0.0);
    if (auto ok = update_modes_generic(subjects, point.theta, point.omega, doses, lq, point.em, etas, max_inner_iter,
                                       conc_fn, censored);
        !ok) {
      return fail(ok.error());
    }
    const Proposal prop = make_proposal(point.omega, 1.0, n_eta);
    weights.assign(subjects.size(), Vector{});
    auto terms = map_subjects(subjects.size(), conc_fn_thread_safe(conc_fn), [&](std::size_t i) {
      // A cancel request leaves the rest unweighed; the caller drops the result then.
      if (subjects[i].empty() || kr::platform::cancel::cancelled()) return SubjectWeights{};
      std::vector<Vector> samples(m, Vector(n_eta, 0.0));
      weights[i].assign(m, 0.0);
      const double* zp = z.data() + first_z[i];
      return weigh_subject(subjects[i], etas[i], prop, nullptr, point.theta, point.omega, point.em, doses[i], lq, conc_fn,
                           censored, samples, weights[i], [&zp] { return *zp++; });
    });
    if (!terms) return fail(terms.error());
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    // The joint density over the proposal's has the data's ln(2 pi) terms, the effects' and
    // ln det Omega left out of the raw weights.
    const double per_subject = static_cast<double>(n_eta) * kLn2Pi + point.omega.log_det();
    ImportanceM2ll out;
    double variance = 0.0;
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      if (subjects[i].empty()) continue;
      const SubjectWeights& w = (*terms)[i];
      out.value += -2.0 * (w.log_sum - std::log(static_cast<double>(m))) +
                   density_constant(subjects[i], lq, censored) + per_subject;
      variance += log_mean_weight_variance(w.ess, static_cast<double>(m));
    }
    // ln of a mean weight lies below ln of its expectation by half its variance (the delta
    // method's second order): -2 log-likelihood is raised by the variances' sum, taken off.
    out.value -= variance;
    out.mc_error = 2.0 * std::sqrt(variance);
    return out;
  };
  std::vector<Vector> w_first, w_second;
  auto at_first = estimate(first, w_first);
  if (!at_first) return fail(at_first.error());
  auto at_second = estimate(second, w_second);
  if (!at_second) return fail(at_second.error());
  // ln of a subject's mean weight at each point, both of one sample: by the delta method the
  // variance of their difference is the mean square of (w_j / mean w) at the first less that at
  // the second over M, the sum of the squared differences of the normalised weights. Draws
  // that move both estimates alike leave the difference.
  double variance = 0.0;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    if (subjects[i].empty()) continue;
    for (std::size_t j = 0; j < m; ++j) {
      const double d = w_first[i][j] - w_second[i][j];
      variance += d * d;
    }
  }
  PairedM2ll out;
  out.first = *at_first;
  out.second = *at_second;
  out.difference_mc_error = 2.0 * std::sqrt(variance);
  return out;
}

Result<ImpFit> fit_imp_generic(const FoceEstimator& estimator, const Vector& times, const Vector& y,
                               const std::vector<std::size_t>& subject_idx, std::size_t n_subjects,
                               const Vector& doses, const ErrorModel& error_model, const Vector& theta_init,
                               OmegaMatrix omega, std::size_t n_eta, const ConcFn& model_conc_fn,
                               const ImpConfig& imp) {
  const FoceConfig& cfg = estimator.config;
  // The modes centre the proposals, whose samples cover both sides of a flip-flop anyway, and
  // each subject's mode follows the population as the EM moves it: a subject sent to its
  // mirror halfway there left the run 40 above the mode it reached without.
  const ConcFn conc_fn = without_mirror(model_conc_fn);
  if (auto ok = check_inputs(cfg, times, y, subject_idx, n_subjects, doses, error_model, theta_init, omega, n_eta, imp);
      !ok) {
    return fail(ok.error());
  }
  const std::vector<SubjectObs> subjects = group_observations(times, y, subject_idx, n_subjects);
  const Matrix reference = omega.to_matrix();
  hold_omega_settings(omega, reference, cfg);
  const bool censored = cfg.lloq.has_value();
  const double lloq = cfg.lloq.value_or(0.0);
  Vector theta = theta_init;
  ErrorModel em = error_model;
  std::vector<Vector> modes(n_subjects, Vector(n_eta, 0.0));
  const std::uint64_t n_total = std::max<std::uint64_t>(imp.n_iter, 1);
  const std::uint64_t m_samples = std::max<std::uint64_t>(imp.n_samples, 1);
  const double s = imp.proposal_scale;
  kr::platform::ChaCha12Rng rng = kr::platform::ChaCha12Rng::seed_from_u64(imp.seed);

  ImpFit out;
  ImpDiagnostics& diag = out.diagnostics;
  double prev = 0.0;
  double ofv = kOfvSentinel;
  bool converged = false;
  ObjectiveTrend trend;
  std::uint64_t n_done = 0;
  // Per-subject sample storage, reused: M etas and M log weights.
  std::vector<Vector> samples(m_samples, Vector(n_eta, 0.0));
  Vector lw(m_samples);
  Matrix a(n_eta, Vector(n_eta, 0.0));
  Vector eta_sum(n_eta, 0.0);
  // The parallel E-step: the iteration's normals (at most kMaxPredrawn; beyond, subjects are
  // weighted one after another, drawing as they go) and every subject's samples and weights.
  const bool parallel = conc_fn_thread_safe(conc_fn);
  constexpr std::uint64_t kMaxPredrawn = std::uint64_t{1} << 24;
  const std::uint64_t per_subject_draws =
      m_samples > kMaxPredrawn / std::max<std::size_t>(n_eta, 1) ? kMaxPredrawn + 1 : m_samples * n_eta;
  std::size_t n_active = 0;
  for (const SubjectObs& obs : subjects) n_active += obs.empty() ? 0 : 1;
  std::vector<double> z_all;
  std::vector<std::size_t> first_z(n_subjects, 0);
  std::vector<std::vector<Vector>> pool_samples;
  std::vector<Vector> pool_lw;
  // An additive or proportional scale is the M-step of the residuals' moment under the
  // weighted samples, the combined error's two scales that of their likelihood under them
  // (censored data: a moment at the modes, blended). The combined M-step holds a prediction,
  // a residual and a weight per sample and observation: beyond kMaxCombinedTerms of them it
  // takes the modes as well.
  std::size_t n_obs = 0;
  for (const SubjectObs& obs : subjects) n_obs += obs.size();
  constexpr std::uint64_t kMaxCombinedTerms = std::uint64_t{1} << 22;
  const bool combined_weighted = em.kind == ErrorKind::Combined && n_obs <= kMaxCombinedTerms / m_samples;
  const bool weighted_sigma = cfg.estimate_sigma && !censored &&
                              (em.kind == ErrorKind::Additive || em.kind == ErrorKind::Proportional ||
                               combined_weighted);
  Vector comb_f, comb_r, comb_w;
  // The EM iterates since the last Aitken step, for the next one: the start of a cycle and the
  // two iterations from it, both on the normals of `cycle_rng`. On one set of draws the EM is
  // one map and its steps' second difference is the curve of its path; on fresh draws for
  // each, the draws' noise swamped the ridge's slow drift and the step stayed the EM's.
  std::vector<EmState> history;
  // The last kImpWindow iterates.
  std::vector<EmState> recent;
  if (!imp.e_only) history.push_back(em_state(theta, omega, em));
  kr::platform::ChaCha12Rng cycle_rng = rng;
  // With correlated effects the EM crawls along the ridge of the correlation where nearly all
  // the information is missing (Theoph's CL and V at 0.98: each step 0.988 of the one before),
  // and its stop rule reads the crawl as settled 0.03-0.13 above the optimum. Where the run
  // would stop, Newton's step on the likelihood estimated from the draws of the last
  // kPoolIterations iterations, held, takes theta's effect components and Omega to that
  // estimate's minimum, where the objective is lower there; the run then goes on. A free,
  // full Omega only: a diagonal or held one has no such ridge.
  const bool free_omega = !cfg.diagonal_omega &&
                          (!cfg.omega_fixed || std::none_of(cfg.omega_fixed->begin(), cfg.omega_fixed->end(),
                                                            [](bool held) { return held; }));
  const std::size_t pool_slots = static_cast<std::size_t>(std::min<std::uint64_t>(
      kPoolIterations, kPoolMaxDoubles / (std::max<std::size_t>(n_active, 1) * m_samples * (n_eta + 1))));
  std::optional<DrawPool> pool;
  if (!imp.e_only && free_omega && n_eta >= 2 && pool_slots >= kPoolLeast) pool.emplace(n_subjects, n_eta, pool_slots);
  constexpr unsigned kPooledSteps = 3;
  unsigned pooled_left = kPooledSteps;
  // The first iteration of the stop rule's window: none before the last pooled step.
  std::size_t window_from = 0;
  // The iterations the stop was put off for want of pooled draws.
  std::size_t deferred = 0;

  // Moves the estimates to `cand` where the objective there, at the modes taken again under
  // it, is below `ofv`; says whether it did.
  auto take_if_lower = [&](const EmState& cand) -> Result<bool> {
    auto om = OmegaMatrix::from_cholesky(cand.chol);
    if (!om) return false;
    hold_omega_settings(*om, reference, cfg);
    const Matrix cov = om->to_matrix();
    bool sound = true;
    for (std::size_t q = 0; q < n_eta; ++q) sound = sound && cov[q][q] >= kImpOmegaFloor;
    if (em.a > 0.0) sound = sound && cand.a >= kImpSigmaFloor;
    if (em.b > 0.0) sound = sound && cand.b >= kImpSigmaFloor;
    ErrorModel em_c = em;
    em_c.a = cand.a;
    em_c.b = cand.b;
    std::vector<Vector> modes_c = modes;
    for (std::size_t q = 0; q < n_eta; ++q) {
      const double shift = std::log(cand.theta[q] / theta[q]);
      sound = sound && std::isfinite(shift);
      for (std::size_t i = 0; i < n_subjects; ++i) {
        if (!subjects[i].empty()) modes_c[i][q] -= shift;
      }
    }
    if (!sound) return false;
    if (auto ok = update_modes_generic(subjects, cand.theta, *om, doses, lloq, em_c, modes_c, cfg.max_inner_iter,
                                       conc_fn, censored);
        !ok) {
      return fail(ok.error());
    }
    auto rc = compute_foce_ofv_generic(subjects, cand.theta, *om, lloq, em_c, modes_c, n_eta, doses, conc_fn, censored,
                                       cfg.interaction);
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    if (!rc || !(*rc < ofv)) return false;
    theta = cand.theta;
    omega = std::move(*om);
    em = em_c;
    modes = std::move(modes_c);
    ofv = *rc;
    return true;
  };
  // The pooled step from the estimates: the minimum of the pooled draws' likelihood, taken
  // where the objective is lower there, else the way there halved up to kAitkenTries - 1 times
  // (the pooled draws' own noise can carry the minimum past the optimum); says whether it moved.
  auto pooled_step = [&]() -> Result<bool> {
    Vector mu(n_eta);
    for (std::size_t q = 0; q < n_eta; ++q) mu[q] = std::log(theta[q]);
    KR_TRY_ASSIGN(best, pooled_minimum(*pool, mu, omega));
    if (!best) return false;
    auto om = OmegaMatrix::from_covariance(best->omega);
    if (!om) return false;
    const EmState here = em_state(theta, omega, em);
    EmState there = em_state(theta, *om, em);
    for (std::size_t q = 0; q < n_eta; ++q) there.theta[q] = std::exp(best->mu[q]);
    for (unsigned h = 0; h < kAitkenTries; ++h) {
      const auto cand = h == 0 ? std::optional<EmState>(there) : part_way(here, there, std::ldexp(1.0, -static_cast<int>(h)));
      if (!cand) break;
      KR_TRY_ASSIGN(taken, take_if_lower(*cand));
      if (taken) return true;
    }
    return false;
  };
  for (std::uint64_t k = 1; k <= n_total; ++k) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    if (history.size() == 1) {
      cycle_rng = rng;
    } else if (!history.empty()) {
      rng = cycle_rng;
    }
    // 1. Conditional modes.
    if (auto ok = update_modes_generic(subjects, theta, omega, doses, lloq, em, modes, cfg.max_inner_iter, conc_fn,
                                       censored);
        !ok) {
      return fail(ok.error());
    }
    // 2. Proposal.
    const Proposal prop = make_proposal(omega, s, n_eta);
    if (pool) pool->next_iteration();
    // 3. E-step. A subject's samples and log weights depend only on its own draws: with a
    // thread-safe prediction the iteration's normals are drawn first, in the serial order
    // (subject, sample, effect), and the subjects weighted on the pool; the sums below run
    // in subject and sample order either way.
    for (Vector& row : a) std::fill(row.begin(), row.end(), 0.0);
    std::fill(eta_sum.begin(), eta_sum.end(), 0.0);
    double total_w = 0.0, ess_sum = 0.0, max_w = 0.0, residual_moment = 0.0, mc_variance = 0.0;
    comb_f.clear();
    comb_r.clear();
    comb_w.clear();
    std::size_t count = 0;
    const double md = static_cast<double>(m_samples);
    const bool predrawn = parallel && per_subject_draws <= kMaxPredrawn / std::max<std::size_t>(n_active, 1);
    if (predrawn) {
      std::size_t at = 0;
      for (std::size_t i = 0; i < n_subjects; ++i) {
        if (subjects[i].empty()) continue;
        first_z[i] = at;
        at += per_subject_draws;
      }
      z_all.resize(at);
      if (auto ok = kr::platform::fill_standard_normal(rng, z_all.data(), at); !ok) return fail(ok.error());
    }
    // Fills samples_i and lw_i (normalised weights) for subject i; returns (ess, largest weight).
    auto weigh = [&](std::size_t i, std::vector<Vector>& samples_i, Vector& lw_i, auto&& next_normal) {
      const Proposal own =
          subject_proposal(subjects[i], modes[i], theta, omega, em, doses[i], lloq, conc_fn, censored, s, prop);
      if (pool) pool->set_proposal(i, theta, modes[i], own, &prop, m_samples, em);
      return weigh_subject(subjects[i], modes[i], own, &prop, theta, omega, em, doses[i], lloq, conc_fn, censored,
                           samples_i, lw_i, next_normal);
    };
    auto accumulate = [&](std::size_t i, const std::vector<Vector>& samples_i, const Vector& lw_i,
                          const SubjectWeights& sw) {
      const double ess = sw.ess;
      if (pool) {
        // ln p(y | phi) - ln q(phi) of each draw: its raw log weight with the prior's quadratic
        // form given back (the raw weights leave ln det Omega out).
        for (std::uint64_t j = 0; j < m_samples; ++j) {
          if (lw_i[j] > 0.0) {
            pool->add(i, theta, samples_i[j], std::log(lw_i[j]) + sw.log_sum + 0.5 * omega.inv_quadratic(samples_i[j]));
          }
        }
      }
      if (!imp.e_only) {
        for (std::uint64_t j = 0; j < m_samples; ++j) {
          const double w = lw_i[j];
          const Vector& eta = samples_i[j];
          for (std::size_t r = 0; r < n_eta; ++r) {
            eta_sum[r] += w * eta[r];
            for (std::size_t l = 0; l <= r; ++l) a[r][l] += w * eta[r] * eta[l];
          }
          total_w += w;
          if (weighted_sigma && w > 0.0) {
            // The residuals' weighted second moment: sigma's M-step under the samples.
            for (const Observation& o : subjects[i]) {
              const double f = std::fmax(conc_fn(theta, eta, doses[i], o.t), 1e-30);
              const double r = o.y - f;
              if (em.kind == ErrorKind::Combined) {
                comb_f.push_back(f);
                comb_r.push_back(r);
                comb_w.push_back(w);
              } else {
                residual_moment += w * (em.kind == ErrorKind::Additive ? r * r : (r / f) * (r / f));
              }
            }
          }
        }
      }
      ess_sum += ess / md;
      mc_variance += log_mean_weight_variance(ess, md);
      ++count;
      max_w = std::fmax(max_w, sw.largest);
    };
    if (predrawn) {
      if (pool_samples.size() != n_subjects) {
        pool_samples.assign(n_subjects, {});
        pool_lw.assign(n_subjects, {});
      }
      auto stats = map_subjects(n_subjects, true, [&](std::size_t i) -> SubjectWeights {
        if (subjects[i].empty()) return {};
        pool_samples[i].assign(m_samples, Vector(n_eta, 0.0));
        pool_lw[i].assign(m_samples, 0.0);
        const double* zp = z_all.data() + first_z[i];
        return weigh(i, pool_samples[i], pool_lw[i], [&zp] { return *zp++; });
      });
      if (!stats) return fail(stats.error());
      for (std::size_t i = 0; i < n_subjects; ++i) {
        if (subjects[i].empty()) continue;
        accumulate(i, pool_samples[i], pool_lw[i], (*stats)[i]);
      }
    } else {
      for (std::size_t i = 0; i < n_subjects; ++i) {
        if (subjects[i].empty()) continue;
        if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
        const SubjectWeights sw = weigh(i, samples, lw, [&] { return kr::platform::standard_normal(rng); });
        accumulate(i, samples, lw, sw);
      }
    }
    const double mean_ess = count == 0 ? 1.0 : ess_sum / static_cast<double>(count);
    if (!imp.e_only) {
      // 6. Theta and Omega. The individual parameters are theta_k exp(eta_k): the M-step of
      // ln theta_k is the weighted mean of ln theta_k + eta_k over the subjects' samples, that
      // of Omega their weighted moments about it. The modes move with theta, so that the
      // individual parameters at them stay.
      Vector mean(n_eta, 0.0);
      if (total_w > 0.0) {
        for (std::size_t r = 0; r < n_eta; ++r) mean[r] = eta_sum[r] / total_w;
      }
      omega_m_step(omega, a, mean, total_w, n_eta);
      hold_omega_settings(omega, reference, cfg);
      for (std::size_t r = 0; r < n_eta; ++r) {
        if (!std::isfinite(mean[r])) continue;
        theta[r] *= std::exp(mean[r]);
        for (std::size_t i = 0; i < n_subjects; ++i) {
          if (!subjects[i].empty()) modes[i][r] -= mean[r];
        }
      }
      // 7. The residual error, and the components of theta without an effect, by the FOCE
      // outer step (in ln theta: no unit of theta enters).
      if (weighted_sigma && n_obs > 0 && em.kind == ErrorKind::Combined) {
        const auto [sa, sp] = combined_error_scales(comb_f, comb_r, comb_w, em.a, em.b);
        em.a = std::fmax(sa, kImpSigmaFloor);
        em.b = std::fmax(sp, kImpSigmaFloor);
      } else if (weighted_sigma && n_obs > 0) {
        em.a = std::fmax(std::sqrt(residual_moment / static_cast<double>(n_obs)), kImpSigmaFloor);
      }
      if (theta.size() > n_eta) {
        const Vector moved = outer_step_generic(subjects, theta, omega, lloq, censored, em, modes, n_eta, doses,
                                                conc_fn, ThetaSteps::Relative)
                                 .theta;
        std::copy(moved.begin() + static_cast<std::ptrdiff_t>(n_eta), moved.end(),
                  theta.begin() + static_cast<std::ptrdiff_t>(n_eta));
      }
      if (cfg.estimate_sigma && !weighted_sigma) {
        em = blend_sigma(em, estimate_sigma_mle_generic(subjects, theta, modes, doses, em, conc_fn));
      }
    }
    // 8. Objective, at the estimates: the modes are taken again under them first.
    if (auto ok = update_modes_generic(subjects, theta, omega, doses, lloq, em, modes, cfg.max_inner_iter, conc_fn,
                                       censored);
        !ok) {
      return fail(ok.error());
    }
    auto r = compute_foce_ofv_generic(subjects, theta, omega, lloq, em, modes, n_eta, doses, conc_fn, censored,
                                      cfg.interaction);
    if (!r) return fail(r.error());
    ofv = *r;
    // 9. Every second iteration, Aitken's step from the cycle's three iterates, taken where it
    // lowers the objective, else halved towards the EM's iterate up to kAitkenTries times:
    // with correlated effects the EM crawls along the ridge of the objective, each step a
    // fixed share of the one before (Theoph with a correlated Omega stopped 0.1 above the
    // optimum after 48 iterations).
    if (!imp.e_only) {
      history.push_back(em_state(theta, omega, em));
      bool accepted = false;
      for (unsigned h = 0; history.size() == 3 && h < kAitkenTries && !accepted; ++h) {
        const auto cand = aitken_step(history[0], history[1], history[2], h);
        if (!cand) break;
        auto taken = take_if_lower(*cand);
        if (!taken) return fail(taken.error());
        accepted = *taken;
      }
      if (history.size() == 3) history.assign(1, em_state(theta, omega, em));
      recent.push_back(em_state(theta, omega, em));
      if (recent.size() > kImpWindow) recent.erase(recent.begin());
    }
    diag.ofv_trace.push_back(ofv);
    diag.ess_fraction_trace.push_back(mean_ess);
    diag.max_weight_trace.push_back(max_w);
    diag.objective_mc_error = 2.0 * std::sqrt(mc_variance);
    n_done = k;
    if (k > 1 && ofv == prev) {
      converged = true;
      break;
    }
    if (diag.ofv_trace.size() >= window_from + kImpWindow) {
      trend = objective_trend(diag.ofv_trace.data() + (diag.ofv_trace.size() - kImpWindow));
      if (trend.drift < imp.tol || (trend.z <= kImpTrendZ && trend.drift <= diag.objective_mc_error)) {
        if (pool && pooled_left > 0) {
          KR_TRY_ASSIGN(kept, pool->prepare(em));
          if (kept < kPoolLeast && deferred < kPoolIterations) {
            // Too few iterations' draws at these residual scales for the pooled step: the EM
            // goes on until there are.
            ++deferred;
            prev = ofv;
            continue;
          }
          --pooled_left;
          KR_TRY_ASSIGN(moved, pooled_step());
          if (moved) {
            history.assign(1, em_state(theta, omega, em));
            recent.clear();
          }
          if (moved || pooled_left > 0) {
            // A step refused is the pooled draws' noise: the EM goes on for a window, whose
            // draws join the pool for the next step.
            window_from = diag.ofv_trace.size();
            prev = ofv;
            continue;
          }
        }
        converged = true;
        // The window's iterates scatter about the end point by the draws of each: their mean
        // is taken where the objective is lower there.
        if (recent.size() == kImpWindow) {
          if (const auto mean = mean_state(recent)) {
            if (auto taken = take_if_lower(*mean); !taken) return fail(taken.error());
          }
        }
        break;
      }
    }
    prev = ofv;
  }

  FoceResult& res = out.result;
  res.theta = std::move(theta);
  res.omega = omega.sds();
  res.correlation = omega.correlation();
  res.omega_matrix = std::move(omega);
  res.eta = std::move(modes);
  res.ofv = ofv;
  res.converged = converged;
  if (!converged && imp.n_iter > 0 && n_done < kImpWindow) {
    res.message = "imp_n_iter = " + std::to_string(imp.n_iter) + " iterations leave no window of " +
                  std::to_string(kImpWindow) + " for the stop test";
  } else if (!converged && imp.n_iter > 0) {
    res.message = "the objective still moved by " + kr::platform::sci_float(trend.drift, 2) + " over the last " +
                  std::to_string(kImpWindow) + " of " + std::to_string(imp.n_iter) +
                  " iterations (imp_n_iter), a trend " + kr::platform::sci_float(trend.z, 2) +
                  " times its standard error, where the draws' Monte Carlo error of the objective is " +
                  kr::platform::sci_float(diag.objective_mc_error, 2) + " and imp_tol = " + plain_float(imp.tol) +
                  ": the run stopped before it settled";
  }
  res.n_iter = static_cast<unsigned>(std::min<std::uint64_t>(n_done, std::numeric_limits<unsigned>::max()));
  res.sigma = em.a;
  res.sigma_init = error_model.a;
  if (em.kind == ErrorKind::Combined) res.sigma_prop = em.b;
  if (weighted_sigma && !(res.sigma > kImpSigmaFloor)) {
    res.converged = false;
    res.message = "the residual scale sits on its floor of 1e-6: the residuals vanish at the estimates";
  }
  judge_predictions_on_floor(res, subjects,
                             [&](std::size_t i, double t) { return conc_fn(res.theta, res.eta[i], doses[i], t); });
  return out;
}

}  // namespace kr::pharma
