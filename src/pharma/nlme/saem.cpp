#include "pharma/nlme/saem.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "pharma/nlme/imp.hpp"
#include "pharma/nlme/population_data.hpp"
#include "platform/cancel.hpp"
#include "platform/chacha_rng.hpp"
#include "platform/memory.hpp"
#include "platform/number_text.hpp"
#include "platform/variates.hpp"

namespace kr::pharma {

namespace {

// The subject's log posterior without the constant -0.5 ln det Omega, which the callers add.
double log_post_core(const SubjectObs& obs, const Vector& theta_i, const OmegaMatrix& omega, const ErrorModel& em,
                     const Vector& eta, double dose, const ConcFn& conc_fn, const std::optional<double>& lloq) {
  return -inner_objective_generic(obs, theta_i, omega, em, dose, lloq.value_or(0.0), eta, conc_fn, lloq.has_value());
}

// One step of a short busy wait.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Sample mean and variance (divisor n - 1; 0 for a single value) of x[from, from + n).
std::pair<double, double> mean_var(const Vector& x, std::size_t from, std::size_t n) {
  double s = 0.0;
  for (std::size_t t = from; t < from + n; ++t) s += x[t];
  const double mean = s / static_cast<double>(n);
  if (n < 2) return {mean, 0.0};
  double ss = 0.0;
  for (std::size_t t = from; t < from + n; ++t) ss += (x[t] - mean) * (x[t] - mean);
  return {mean, ss / static_cast<double>(n - 1)};
}

// compute_marginal_ofv_generic with the subjects on the pool only when `parallel`.
double marginal_ofv(const std::vector<SubjectObs>& subjects, const Vector& theta, const OmegaMatrix& omega,
                    const ErrorModel& em, const std::vector<Vector>& etas, const Vector& doses, const ConcFn& conc_fn,
                    const std::vector<CovariateSpec>& covariates, std::optional<double> lloq, bool parallel) {
  auto terms = map_subjects(subjects.size(), parallel, [&](std::size_t i) {
    if (subjects[i].empty()) return 0.0;
    if (covariates.empty()) return log_post_core(subjects[i], theta, omega, em, etas[i], doses[i], conc_fn, lloq);
    thread_local Vector theta_i;
    apply_all_covariates(theta, covariates, i, theta_i);
    return log_post_core(subjects[i], theta_i, omega, em, etas[i], doses[i], conc_fn, lloq);
  });
  // Only a cancel request stops the pool's tasks; the fit that asked notices it next.
  if (!terms) return std::numeric_limits<double>::quiet_NaN();
  double total = 0.0;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    if (!subjects[i].empty()) total -= (*terms)[i];
  }
  return 2.0 * total;
}

}  // namespace

double individual_log_posterior_generic(const SubjectObs& obs, const Vector& theta_i, const OmegaMatrix& omega,
                                        const ErrorModel& em, const Vector& eta_i, double dose, const ConcFn& conc_fn,
                                        std::optional<double> lloq) {
  return log_post_core(obs, theta_i, omega, em, eta_i, dose, conc_fn, lloq) - 0.5 * omega.log_det();
}

double compute_marginal_ofv_generic(const std::vector<SubjectObs>& subjects, const Vector& theta,
                                    const OmegaMatrix& omega, const ErrorModel& em, const std::vector<Vector>& etas,
                                    const Vector& doses, const ConcFn& conc_fn,
                                    const std::vector<CovariateSpec>& covariates, std::optional<double> lloq) {
  return marginal_ofv(subjects, theta, omega, em, etas, doses, conc_fn, covariates, lloq,
                      conc_fn_thread_safe(conc_fn));
}

double geweke_score(const Vector& x) {
  const std::size_t t = x.size();
  const double td = static_cast<double>(t);
  const auto na = static_cast<std::size_t>(std::fmax(td * 0.1, 1.0));
  const auto nb = static_cast<std::size_t>(std::fmax(td * 0.5, 1.0));
  if (na + nb > t) return 0.0;
  const auto [ma, va] = mean_var(x, 0, na);
  const auto [mb, vb] = mean_var(x, t - nb, nb);
  const double se = std::sqrt(va / static_cast<double>(na) + vb / static_cast<double>(nb));
  return se < 1e-30 ? 0.0 : (ma - mb) / se;
}

std::uint64_t SaemEstimator::chains_per_subject(std::size_t n_active, bool settling) const {
  if (n_chains != kAutoChains) return n_chains;
  const std::uint64_t n = std::max<std::uint64_t>(n_active, 1);
  const std::uint64_t chain_total = settling ? kAutoSettlingChainTotal : kAutoChainTotal;
  return std::max<std::uint64_t>((chain_total + n - 1) / n, 1);
}

Result<void> SaemEstimator::check_run_settings(std::size_t n_theta) const {
  // Without a step the random effects stay at zero and the fit moves only theta.
  if (n_chains == 0) return fail(Error::validation("n_chains must be >= 1"));
  if (n_chains != kAutoChains && n_chains > kMaxChains) {
    return fail(Error::validation("n_chains must be at most " + std::to_string(kMaxChains) +
                                  " (Metropolis-Hastings steps per subject and iteration), got " +
                                  std::to_string(n_chains)));
  }
  if (!return_theta_trace) return {};
  // A row is a vector here (its values and about 40 bytes of bookkeeping), then a list of
  // floats for the caller (about 64 bytes and 32 per value).
  const unsigned __int128 per_row = 104 + 40 * static_cast<unsigned __int128>(n_theta);
  const unsigned __int128 bytes = per_row * n_iter;
  const std::uint64_t available = kr::platform::available_memory_bytes();
  if (bytes <= available) return {};
  return fail(Error::validation("return_theta_trace with n_iter = " + std::to_string(n_iter) + " keeps about " +
                                platform::plain_float(static_cast<double>(bytes)) + " bytes, more than the " +
                                std::to_string(available) + " bytes of memory available"));
}

Result<void> check_saem_error_model(const ErrorModel& em) {
  // The combined model's two scales have no closed-form update from the chains' residuals:
  // they kept their start while the run said converged (on a simulated study, SDs of Omega
  // about half FOCEI's and V 36.5 against 30.3). Such a run is refused, not reported.
  if (em.kind == ErrorKind::Combined) {
    return fail(Error::validation("SAEM does not estimate the combined error model (its two residual scales would "
                                  "keep their start): fit it with nlme_foce"));
  }
  return {};
}

Result<SaemFit> SaemEstimator::fit_generic_cov(const Vector& times, const Vector& y,
                                               const std::vector<std::size_t>& subject_idx, std::size_t n_subjects,
                                               const Vector& doses, const ErrorModel& error_model,
                                               const Vector& theta_init, OmegaMatrix omega, std::size_t n_eta,
                                               const ConcFn& conc_fn,
                                               const std::vector<CovariateSpec>& covariates,
                                               std::span<const RandomEffectTransform> transforms) const {
  if (times.size() != y.size() || times.size() != subject_idx.size()) {
    return fail(Error::validation("times/y/subject_idx length mismatch"));
  }
  if (doses.size() != n_subjects) {
    return fail(Error::validation("doses.len()=" + std::to_string(doses.size()) +
                                  " != n_subjects=" + std::to_string(n_subjects)));
  }
  if (auto ok = error_model.validate(); !ok) return fail(ok.error());
  if (auto ok = check_saem_error_model(error_model); !ok) return fail(ok.error());
  if (auto ok = check_lloq_setting(lloq); !ok) return fail(ok.error());
  if (auto ok = check_subject_indices(subject_idx, n_subjects); !ok) return fail(ok.error());
  if (auto ok = check_finite_data(times, y, doses); !ok) return fail(ok.error());
  if (auto ok = check_log_scale_observations(y, error_model, lloq); !ok) return fail(ok.error());
  if (omega.dim() != n_eta) {
    return fail(Error::validation("omega dimension " + std::to_string(omega.dim()) + " != n_eta " +
                                  std::to_string(n_eta)));
  }
  if (auto ok = check_covariate_effects(covariates, theta_init.size(), n_subjects); !ok) return fail(ok.error());
  if (auto ok = check_run_settings(theta_init.size()); !ok) return fail(ok.error());

  const std::vector<SubjectObs> subjects = group_observations(times, y, subject_idx, n_subjects);
  const std::size_t n_active = count_subjects_with_observations(subjects);
  // The chains of the first half of the burn-in, and the rows' chains, which the iterations
  // from settling_from on move (at least as many).
  const std::uint64_t chains_burn = chains_per_subject(n_active, false);
  const std::uint64_t chains = std::max(chains_burn, chains_per_subject(n_active, true));
  const std::uint64_t settling_from = n_burn / 2;
  auto chains_at = [&](std::uint64_t it) { return it < settling_from ? chains_burn : chains; };
  const std::size_t n_theta = theta_init.size();
  // The residual scale of an additive, proportional or exponential model is estimated from
  // the residuals' second moment at the chains' etas, averaged like Omega's moments; the
  // other models, and data with an LLOQ, keep theirs.
  ErrorModel em = error_model;
  const bool estimate_sigma = !lloq.has_value() && (em.kind == ErrorKind::Additive ||
                                                    em.kind == ErrorKind::Proportional ||
                                                    em.kind == ErrorKind::Exponential);
  kr::platform::ChaCha12Rng rng = kr::platform::ChaCha12Rng::seed_from_u64(seed);
  Vector theta = theta_init;
  // What the E-step keeps of each subject, in one row of whole cache lines per subject (the
  // subjects of different runs, updated on different threads, share no line): the shares of
  // the M-step's moments, taken when its E-step ends (eta_j / n and eta_j eta_l / n for
  // l >= j, the products symmetric to the bit), in blocks of kSumWidth (the rest zeros) that
  // the sums below take a block at a time in registers; eta; the proposal scales; the log
  // posterior the E-step started from; the accepted and proposed steps since the last reset
  // (whole numbers held in doubles).
  constexpr std::size_t kSumWidth = 8;
  const std::size_t at_residual = n_eta + n_eta * (n_eta + 1) / 2;  // the residuals' share
  const std::size_t n_moments = (at_residual + (estimate_sigma ? 1 : 0) + kSumWidth - 1) / kSumWidth * kSumWidth;
  const std::size_t at_eta = n_moments, at_scales = at_eta + n_eta * chains, at_lp = at_scales + n_eta,
                    at_accepted = at_lp + 1, at_proposed = at_accepted + 1;
  const std::size_t row_size = (at_proposed + 1 + kSumWidth - 1) / kSumWidth * kSumWidth;
  if (const std::uint64_t available = kr::platform::available_memory_bytes();
      static_cast<unsigned __int128>(n_subjects) * row_size * sizeof(double) > available) {
    return fail(Error::validation("n_chains = " + std::to_string(chains) + " chains of " + std::to_string(n_eta) +
                                  " effects for " + std::to_string(n_subjects) + " subjects keep more than the " +
                                  std::to_string(available) + " bytes of memory available"));
  }
  struct FreeLines {
    void operator()(double* p) const { ::operator delete[](p, std::align_val_t{64}); }
  };
  const std::unique_ptr<double[], FreeLines> rows(
      static_cast<double*>(::operator new[](n_subjects * row_size * sizeof(double), std::align_val_t{64})));
  std::fill_n(rows.get(), n_subjects * row_size, 0.0);
  auto row = [&](std::size_t i) { return rows.get() + i * row_size; };
  std::vector<Vector> etas(n_subjects, Vector(n_eta, 0.0));
  // Omega's standard deviations, from which every subject's proposal scales restart.
  Vector scale_sd = omega.sds();
  auto reset_scales = [&](std::size_t i) {
    double* scales = row(i) + at_scales;
    for (std::size_t j = 0; j < n_eta; ++j) scales[j] = proposal_scale * scale_sd[j];
  };
  for (std::size_t i = 0; i < n_subjects; ++i) reset_scales(i);
  Matrix s_avg(n_eta, Vector(n_eta, 0.0));
  double s_residual = em.a * em.a;
  // The stability test of the stochastic-approximation phase: its last quarter (at least
  // kStableWindow iterations, the whole phase when shorter).
  const std::uint64_t window = std::max<std::uint64_t>(n_iter / 4, kStableWindow);
  const std::uint64_t window_from = n_burn + (n_iter > window ? n_iter - window : 0);
  Vector window_low(n_theta + n_eta, 0.0), window_high(n_theta + n_eta, 0.0);
  SaemDiagnostics diag;
  const std::uint64_t total =
      n_iter > std::numeric_limits<std::uint64_t>::max() - n_burn ? std::numeric_limits<std::uint64_t>::max()
                                                                  : n_burn + n_iter;
  Vector m(n_eta);
  Matrix q(n_eta, Vector(n_eta, 0.0));
  // What an M-step leaves to each subject, done when the next E-step reaches it (or at once
  // after the last iteration): the move of the mean random effect into theta (shift, taken
  // from eta) and, when Omega changed, the restart of the proposal scales. Each subject gets
  // the same operations as if they were done in the M-step itself.
  Vector shift(n_eta, 0.0);
  bool shift_pending = false;
  bool scales_stale = false;
  auto recentre = [&](std::size_t i) {
    if (!shift_pending) return;
    double* eta = row(i) + at_eta;
    for (std::size_t c = 0; c < chains; ++c, eta += n_eta) {
      for (std::size_t j = 0; j < n_eta; ++j) eta[j] -= shift[j];
    }
  };
  // The rows' etas, averaged over the chains, into `etas`, for the objective and the result.
  auto copy_etas = [&](std::uint64_t moved) {
    for (std::size_t i = 0; i < n_subjects; ++i) {
      for (std::size_t j = 0; j < n_eta; ++j) {
        double sum = 0.0;
        for (std::size_t c = 0; c < moved; ++c) sum += row(i)[at_eta + c * n_eta + j];
        etas[i][j] = sum / static_cast<double>(moved);
      }
    }
  };
  const bool parallel = conc_fn_thread_safe(conc_fn);
  // Draws of one iteration taken ahead of a parallel E-step: at most kMaxPredrawn (beyond,
  // the subjects are updated one after another, drawing as they go). Two iterations' draws
  // are held at a time.
  constexpr std::uint64_t kMaxPredrawn = std::uint64_t{1} << 23;
  const std::uint64_t steps_per_chain = kIndependenceSteps + kComponentSweeps * n_eta + kBlockSteps;
  const std::uint64_t draws_per_subject = chains > kMaxPredrawn / (steps_per_chain * (n_eta + 1))
                                              ? kMaxPredrawn + 1
                                              : chains * steps_per_chain * (n_eta + 1);
  // With a thread-safe prediction every iteration's draws are taken ahead, in the order the
  // serial loop takes them (subject, step, then the effects and the uniform). How many an
  // iteration takes does not depend on the data, so the next iteration's draws are taken on
  // the pool while the subjects of this one are updated.
  const bool predrawn = parallel && draws_per_subject <= kMaxPredrawn / std::max<std::size_t>(n_active, 1);
  std::vector<double> draws, next_draws;
  // A subject's draws in an iteration start at its rank among the subjects with observations
  // times the draws of one subject.
  std::vector<std::size_t> draw_rank(n_subjects, 0);
  std::size_t n_obs = 0;
  for (std::size_t i = 0, rank = 0; i < n_subjects; ++i) {
    n_obs += subjects[i].size();
    if (!subjects[i].empty()) draw_rank[i] = rank++;
  }
  auto subject_draws = [&](std::uint64_t it) { return chains_at(it) * steps_per_chain * (n_eta + 1); };
  auto draw_iteration = [&](std::vector<double>& into, std::uint64_t it) {
    into.resize(n_active * subject_draws(it));
    kr::platform::fill_normal_groups(rng, n_active * chains_at(it) * steps_per_chain, n_eta, into.data());
  };
  if (predrawn) draw_iteration(draws, 0);
  // Below about this many predictions the pool's hand-over costs more than the subjects'
  // work: the E-step (n_chains steps_per_chain + 1 predictions per observation) and the objective (one) then
  // run on the calling thread, with the same numbers.
  constexpr std::uint64_t kPoolPredictions = 1024;
  const bool several_threads = kr::platform::current_num_threads() > 1;
  const bool on_pool = predrawn && several_threads &&
                       static_cast<std::uint64_t>(n_obs) * (std::min(chains * steps_per_chain, kPoolPredictions) + 1) >= kPoolPredictions;
  const bool ofv_on_pool = parallel && several_threads && n_obs >= kPoolPredictions;
  // The subjects in groups of kGroup; each run holds whole groups.
  constexpr std::size_t kGroup = 8;
  const std::size_t n_groups = (n_subjects + kGroup - 1) / kGroup;
  const std::size_t n_runs = on_pool ? std::min(n_groups, 4 * kr::platform::current_num_threads()) : 1;

  // The trace entry after an iteration k with k % 10 == 0 is taken from the next E-step's
  // starting log posteriors: at the estimates that M-step left, their sum is the objective.
  bool ofv_pending = false;

  // The sums the M-step needs: the moments' shares and minus the starting log posteriors.
  // Each group's sums (its subjects in order) are taken by the thread that updated the group,
  // from the rows in its own cache; the M-step's sums add the groups' in group order, so they
  // may be taken a stretch of groups at a time as the runs end. Neither depends on the
  // thread count. A group's record: its moment sums, then a line holding its lp sum.
  const std::size_t record_size = n_moments + kSumWidth;
  const std::unique_ptr<double[], FreeLines> records(
      static_cast<double*>(::operator new[](n_groups * record_size * sizeof(double), std::align_val_t{64})));
  std::fill_n(records.get(), n_groups * record_size, 0.0);
  auto record = [&](std::size_t g) { return records.get() + g * record_size; };
  auto sum_group = [&](std::size_t g) {
    const std::size_t from = g * kGroup, to = std::min(from + kGroup, n_subjects);
    double* out = record(g);
    for (std::size_t w0 = 0; w0 < n_moments; w0 += kSumWidth) {
      double sum[kSumWidth] = {};
      for (std::size_t i = from; i < to; ++i) {
        if (subjects[i].empty()) continue;
        const double* share = row(i) + w0;
        for (std::size_t w = 0; w < kSumWidth; ++w) sum[w] += share[w];
      }
      std::copy_n(sum, kSumWidth, out + w0);
    }
    double lp = 0.0;
    for (std::size_t i = from; i < to; ++i) {
      if (!subjects[i].empty()) lp -= row(i)[at_lp];
    }
    out[n_moments] = lp;
  };
  Vector moment_sums(n_moments, 0.0);
  double lp_sum = 0.0;
  auto fold_groups = [&](std::size_t from, std::size_t to) {
    for (std::size_t w0 = 0; w0 < n_moments; w0 += kSumWidth) {
      double sum[kSumWidth];
      std::copy_n(moment_sums.data() + w0, kSumWidth, sum);
      for (std::size_t g = from; g < to; ++g) {
        const double* part = record(g) + w0;
        for (std::size_t w = 0; w < kSumWidth; ++w) sum[w] += part[w];
      }
      std::copy_n(sum, kSumWidth, moment_sums.data() + w0);
    }
    double lp = lp_sum;
    for (std::size_t g = from; g < to; ++g) lp += record(g)[n_moments];
    lp_sum = lp;
  };

  std::uint64_t k = 0;  // the iteration in progress
  // The averages of the iterates from avg_from on: theta on its transform's free scale,
  // Omega and the residual variance.
  const std::uint64_t avg_from =
      n_burn + static_cast<std::uint64_t>((1.0 - kAveragedShare) * static_cast<double>(n_iter));
  // The stability test reads the averages where they hold at least a window of iterates when
  // the window starts: a mean of a few iterates settles whatever the iterates do (40
  // iterations from a start without burn-in said converged 1.9 above the optimum), and the
  // iterates are read in a shorter run.
  const bool window_of_averages = avg_from + window <= window_from;
  Vector free_bar(n_theta, 0.0);
  Matrix cov_bar(n_eta, Vector(n_eta, 0.0));
  double var_bar = 0.0;
  // The Monte Carlo error of the averages: each averaged iteration's targets (what its M-step
  // would take with a step of 1: theta with the whole mean effect absorbed, the chains' second
  // moments of eta, the residuals' second moment) on the covariance step's scale (ln theta, ln
  // SD, ln sigma), summed in kMcBatches batches of consecutive iterations.
  const std::size_t n_sigma_packed = em.kind == ErrorKind::Combined || em.kind == ErrorKind::Power ? 2 : 1;
  const std::size_t n_packed = n_theta + n_eta + n_sigma_packed;
  const std::uint64_t n_averaged = total - std::min(avg_from, total);
  Matrix batch_sums(kMcBatches, Vector(n_packed, 0.0));
  Vector batch_counts(kMcBatches, 0.0);

  // E-step: per subject, n_chains chains, each moved in turn by kIndependenceSteps steps of
  // an independence proposal from N(0, Omega), kComponentSweeps sweeps of one-effect random
  // walks and kBlockSteps random walks of all effects together; every step takes n_eta
  // normals and a uniform (a one-effect step reads its own normal). The M-step's moments are
  // the chains' average. The -0.5 ln det Omega term of the log posterior is the same on both
  // sides of every comparison and is left out here.
  auto update = [&](std::size_t i, auto&& next_draw) {
    thread_local Vector theta_cov, eta, prop, z, moments;
    const Vector* th = &theta;
    if (!covariates.empty()) {
      apply_all_covariates(theta, covariates, i, theta_cov);
      th = &theta_cov;
    }
    prop.resize(n_eta);
    z.resize(n_eta);
    moments.assign(at_residual + 1, 0.0);
    if (scales_stale) reset_scales(i);
    double* const r = row(i);
    const double* scales = r + at_scales;
    double &accepted = r[at_accepted], &proposed = r[at_proposed];
    const Matrix& chol = omega.chol();
    const std::uint64_t moved = chains_at(k);
    // The further chains start from the states of the first ones, in turn.
    if (k == settling_from) {
      for (std::uint64_t c = chains_burn; c < moved; ++c) {
        std::copy_n(r + at_eta + (c % chains_burn) * n_eta, n_eta, r + at_eta + c * n_eta);
      }
    }
    for (std::uint64_t c = 0; c < moved; ++c) {
      // Many chains stop at a cancel request; the run's result is dropped then.
      if (c % 128 == 127 && kr::platform::cancel::cancelled()) break;
      double* const chain_eta = r + at_eta + c * n_eta;
      eta.assign(chain_eta, chain_eta + n_eta);
      double lp = log_post_core(subjects[i], *th, omega, em, eta, doses[i], conc_fn, lloq);
      if (c == 0) r[at_lp] = lp;
      // A proposal with log posterior lp_new is taken when lp_new - lp + log_ratio > log u
      // (log_ratio: the proposal densities' log ratio, 0 for a random walk).
      auto take = [&](double log_ratio, bool counted) {
        const double lp_new = log_post_core(subjects[i], *th, omega, em, prop, doses[i], conc_fn, lloq);
        const double u = next_draw();
        const bool accept = lp_new - lp + log_ratio > std::log(u);
        if (accept) {
          eta = prop;
          lp = lp_new;
        }
        if (counted) {
          accepted += accept ? 1.0 : 0.0;
          proposed += 1.0;
        }
      };
      for (std::uint64_t s = 0; s < kIndependenceSteps; ++s) {
        for (std::size_t j = 0; j < n_eta; ++j) z[j] = next_draw();
        double zz = 0.0;
        for (std::size_t j = 0; j < n_eta; ++j) {
          double v = 0.0;
          for (std::size_t l = 0; l <= j; ++l) v += chol[j][l] * z[l];
          prop[j] = v;
          zz += z[j] * z[j];
        }
        // The proposal is the prior: the ratio is that of the likelihoods.
        take(0.5 * zz - 0.5 * omega.inv_quadratic(eta), false);
      }
      for (std::uint64_t s = 0; s < kComponentSweeps; ++s) {
        for (std::size_t j = 0; j < n_eta; ++j) {
          for (std::size_t l = 0; l < n_eta; ++l) z[l] = next_draw();
          prop = eta;
          prop[j] += z[j] * scales[j];
          take(0.0, true);
        }
      }
      for (std::uint64_t s = 0; s < kBlockSteps; ++s) {
        for (std::size_t j = 0; j < n_eta; ++j) prop[j] = eta[j] + next_draw() * scales[j];
        take(0.0, true);
      }
      std::copy_n(eta.data(), n_eta, chain_eta);
      double* m_at = moments.data();
      for (std::size_t j = 0; j < n_eta; ++j) *m_at++ += eta[j];
      for (std::size_t j = 0; j < n_eta; ++j) {
        for (std::size_t l = j; l < n_eta; ++l) *m_at++ += eta[j] * eta[l];
      }
      if (estimate_sigma) {
        double rr = 0.0;
        for (const Observation& o : subjects[i]) {
          const double f = std::fmax(conc_fn(*th, eta, doses[i], o.t), 1e-30);
          const double e = em.kind == ErrorKind::Additive       ? o.y - f
                           : em.kind == ErrorKind::Proportional ? (o.y - f) / f
                                                                : std::log(std::fmax(o.y, 1e-30)) - std::log(f);
          rr += e * e;
        }
        *m_at += rr;
      }
    }
    if (k < n_burn && k % 20 == 19 && proposed > 0.0) {
      const double rate = accepted / proposed;
      for (std::size_t j = 0; j < n_eta; ++j) {
        double& s = r[at_scales + j];
        if (rate < target_accept_low) {
          s *= 0.8;
        } else if (rate > target_accept_high) {
          s *= 1.2;
        }
        s = std::fmin(std::fmax(s, 1e-6), 5.0);
      }
      accepted = proposed = 0.0;
    }
    const double na = static_cast<double>(n_active) * static_cast<double>(moved);
    for (std::size_t j = 0; j < at_residual; ++j) r[j] = moments[j] / na;
    if (estimate_sigma) r[at_residual] = moments[at_residual] / (static_cast<double>(n_obs) * moved);
  };
  // With the draws taken ahead: task 0 takes the next iteration's draws, task r > 0 updates
  // the r-th run of subjects. The runs touch disjoint subjects, so they may run in any order
  // and on any thread with the same numbers.
  // Run r >= 1 holds groups [run_group(r), run_group(r + 1)).
  auto run_group = [&](std::size_t r) { return (r - 1) * n_groups / n_runs; };
  auto e_task = [&](std::size_t r) {
    if (r == 0) {
      if (k + 1 < total) draw_iteration(next_draws, k + 1);
      return;
    }
    const std::size_t to = std::min(run_group(r + 1) * kGroup, n_subjects);
    for (std::size_t i = run_group(r) * kGroup; i < to; ++i) {
      recentre(i);
      if (subjects[i].empty()) continue;
      const double* d = draws.data() + draw_rank[i] * subject_draws(k);
      update(i, [&d] { return *d++; });
    }
    for (std::size_t g = run_group(r); g < run_group(r + 1); ++g) sum_group(g);
  };
  // What follows iteration k's E-step, once every subject is folded into the sums: the trace
  // entry it completes, the M-step and the trace. Returns the error that ends the run, if any.
  auto finish_iteration = [&](bool ofv_parallel) -> std::optional<Error> {
    // The step: 1 in the burn-in, then (k - n_burn + 1)^-kStepExponent.
    const double gamma = k < n_burn ? 1.0 : std::pow(static_cast<double>(k - n_burn + 1), -kStepExponent);
    if (ofv_pending) {
      // The sum of the values this E-step started from (marginal_ofv's sum, by groups).
      diag.ofv_trace.push_back(2.0 * lp_sum);
      ofv_pending = false;
    }
    lp_sum = 0.0;

    // M-step.
    if (n_active == 0) return Error::validation("no subjects with observations");
    const double* sums = moment_sums.data();
    for (std::size_t j = 0; j < n_eta; ++j) m[j] = *sums++;
    for (std::size_t j = 0; j < n_eta; ++j) {
      for (std::size_t l = j; l < n_eta; ++l) q[j][l] = *sums++;
    }
    const double residual_moment = *sums;
    std::fill(moment_sums.begin(), moment_sums.end(), 0.0);
    for (std::size_t j = 0; j < n_eta; ++j) {
      for (std::size_t l = 0; l < j; ++l) q[j][l] = q[l][j];
    }
    if (k >= avg_from) {
      const std::size_t b = static_cast<std::size_t>(
          static_cast<unsigned __int128>(k - avg_from) * kMcBatches / std::max<std::uint64_t>(n_averaged, 1));
      Vector& into = batch_sums[std::min<std::size_t>(b, kMcBatches - 1)];
      for (std::size_t p = 0; p < n_theta; ++p) {
        const double target = p < n_eta ? recentred_theta(transform_at(transforms, p), theta[p], m[p]) : theta[p];
        into[p] += std::log(std::fmax(target, 1e-300));
      }
      for (std::size_t j = 0; j < n_eta; ++j) into[n_theta + j] += 0.5 * std::log(std::fmax(q[j][j], 1e-300));
      into[n_theta + n_eta] += estimate_sigma ? 0.5 * std::log(std::fmax(residual_moment, 1e-300)) : 0.0;
      batch_counts[std::min<std::size_t>(b, kMcBatches - 1)] += 1.0;
    }
    for (std::size_t j = 0; j < n_eta; ++j) {
      for (std::size_t l = 0; l < n_eta; ++l) s_avg[j][l] = gamma * q[j][l] + (1.0 - gamma) * s_avg[j][l];
    }
    for (std::size_t j = 0; j < n_eta; ++j) {
      const double d = gamma * m[j];
      if (j < n_theta) {
        theta[j] = std::fmin(std::fmax(recentred_theta(transform_at(transforms, j), theta[j], d), 1e-10), 1e6);
      }
      shift[j] = d;
    }
    shift_pending = true;
    if (k + 1 == total) {
      for (std::size_t i = 0; i < n_subjects; ++i) recentre(i);
      shift_pending = false;
      copy_etas(chains_at(k));
    }
    Matrix c = s_avg;
    // Simulated annealing in the exploration phase: a variance shrinks by at most
    // kAnnealing per iteration, so that a poor start does not shrink Omega and the residual
    // variance before theta has moved (the chains then stop reaching the data).
    const bool exploring = k < n_burn;
    for (std::size_t j = 0; j < n_eta; ++j) {
      c[j][j] = std::fmax(c[j][j], 1e-4);
      if (exploring) c[j][j] = std::fmax(c[j][j], kAnnealing * scale_sd[j] * scale_sd[j]);
    }
    if (estimate_sigma) {
      s_residual = gamma * residual_moment + (1.0 - gamma) * s_residual;
      double var = std::fmax(s_residual, 1e-12);
      if (exploring) var = std::fmax(var, kAnnealing * em.a * em.a);
      em.a = std::sqrt(var);
    }
    scales_stale = false;
    if (auto next = OmegaMatrix::from_covariance(c)) {
      omega = std::move(*next);
      scale_sd = omega.sds();
      scales_stale = true;
    }
    if (k >= avg_from) {
      // Polyak-Ruppert: the estimates are the iterates' running means; the chains go on at the
      // iterates. At the end the result takes the means, each subject's effects moved by the
      // iterate's offset from them (on the free scale the effects add to).
      const double w = 1.0 / static_cast<double>(k - avg_from + 1);
      for (std::size_t p = 0; p < n_theta; ++p) {
        free_bar[p] += w * (free_coordinate(transform_at(transforms, p), theta[p]) - free_bar[p]);
      }
      const Matrix cov = omega.to_matrix();
      for (std::size_t j = 0; j < n_eta; ++j) {
        for (std::size_t l = 0; l < n_eta; ++l) cov_bar[j][l] += w * (cov[j][l] - cov_bar[j][l]);
      }
      var_bar += w * (em.a * em.a - var_bar);
      if (k + 1 == total) {
        for (std::size_t p = 0; p < n_theta; ++p) {
          const double x = free_coordinate(transform_at(transforms, p), theta[p]);
          if (p < n_eta) {
            for (std::size_t i = 0; i < n_subjects; ++i) etas[i][p] += x - free_bar[p];
          }
          theta[p] = from_free_coordinate(transform_at(transforms, p), free_bar[p]);
        }
        if (auto avg = OmegaMatrix::from_covariance(cov_bar)) {
          omega = std::move(*avg);
          scale_sd = omega.sds();
        }
        if (estimate_sigma) em.a = std::sqrt(var_bar);
      }
    }

    if (k + 1 == total) {
      diag.ofv_trace.push_back(
          marginal_ofv(subjects, theta, omega, em, etas, doses, conc_fn, covariates, lloq, ofv_parallel));
    } else if (k % 10 == 0) {
      ofv_pending = true;  // taken from the next E-step's starting values
    }
    if (k >= n_burn && return_theta_trace) diag.theta_trace.push_back(theta);
    if (k >= window_from) {
      // The range of each estimate over the window, on the log scale: of the averages once
      // they are taken (they are the estimates; the iterates under steps k^-kStepExponent
      // scatter about them), of the iterates before.
      std::size_t at = 0;
      auto note = [&](double v) {
        const double x = std::log(std::fmax(v, 1e-300));
        window_low[at] = k == window_from ? x : std::fmin(window_low[at], x);
        window_high[at] = k == window_from ? x : std::fmax(window_high[at], x);
        ++at;
      };
      if (window_of_averages) {
        for (std::size_t p = 0; p < n_theta; ++p) note(from_free_coordinate(transform_at(transforms, p), free_bar[p]));
        for (std::size_t j = 0; j < n_eta; ++j) note(std::sqrt(cov_bar[j][j]));
      } else {
        for (double v : theta) note(v);
        for (double v : scale_sd) note(v);
      }
    }
    return std::nullopt;
  };

  if (on_pool && total > 0) {
    // One team of pool tasks for the whole run, rather than a hand-over per iteration. Each
    // member owns a block of the iteration's runs (the same block every iteration, so its
    // subjects' data stay in its processor's cache) and claims them in order; a member out of
    // runs takes the unclaimed ones of the other blocks. A block holds every n_members-th run,
    // so the runs end roughly in subject order, and a member that ends one folds it, with the
    // ended runs after it, into the M-step's sums (one member at a time, in run order). The
    // one that finishes the last task folds what is left, does the serial part and opens the
    // next iteration. Any one member can carry the run alone, so it never waits for a member
    // that has not started, and nothing a member computes depends on which member it is.
    const std::size_t n_tasks = n_runs + 1;
    const std::size_t n_members = kr::platform::current_num_threads();
    // Each counter on its own cache line: a block's claims, the finished tasks, and the
    // opening that waiting members read, written once per iteration.
    struct alignas(64) Counter {
      std::atomic<std::size_t> value{0};
    };
    std::vector<Counter> next_in_block(n_members);
    // Block b holds runs 1 + b, 1 + b + n_members, ... (tasks 1..n_runs); the draws (task 0)
    // go to the first member that looks for work, so that they never wait behind runs.
    auto block_size = [&](std::size_t b) { return b < n_runs ? (n_runs - b + n_members - 1) / n_members : 0; };
    Counter finished, draw_taken;
    // The fold: run r has ended in iteration k when ended[r] holds k + 1. The member that
    // holds fold_busy folds; fold_iteration and the count of runs folded (runs 1..folded of
    // that iteration are in the sums) are read and written only by the holder.
    std::vector<Counter> ended(n_runs + 1);
    struct alignas(64) {
      std::atomic<bool> value{false};
    } fold_busy;
    std::uint64_t fold_iteration = 0;
    std::size_t folded = 0;
    auto hold_fold = [&] {
      for (unsigned spins = 0; fold_busy.value.exchange(true, std::memory_order_acquire); ++spins) {
        if (spins < 128) {
          spin_pause();
        } else {
          std::this_thread::yield();
        }
      }
    };
    auto run_ended = [&](std::size_t r, std::uint64_t it) {
      return r <= n_runs && ended[r].value.load(std::memory_order_seq_cst) == it + 1;
    };
    // After a run of iteration `it` ends: folds the ended runs after the folded ones, unless
    // another member is at it. The holder's last look at the next run comes after it lets
    // go, and a member marks its run ended before it tries: one of the two sees the other, so
    // no ended run waits for long (and the iteration's finisher folds whatever is left).
    auto try_fold = [&](std::uint64_t it) {
      for (;;) {
        if (fold_busy.value.exchange(true, std::memory_order_acquire)) return;
        std::size_t r = folded;
        if (fold_iteration == it) {
          for (; run_ended(r + 1, it); ++r) fold_groups(run_group(r + 1), run_group(r + 2));
          folded = r;
        }
        const bool current = fold_iteration == it;
        fold_busy.value.store(false, std::memory_order_seq_cst);
        if (!current || !run_ended(r + 1, it)) return;
      }
    };
    struct alignas(64) {
      std::atomic<std::uint64_t> value{0};  // iterations opened after the first
    } opened;
    std::atomic<bool> stop{false};
    std::optional<Error> error;
    // Counts a finished task; for the iteration's last, does the serial part and opens the
    // next iteration, and returns true.
    auto task_done = [&]() -> bool {
      if (finished.value.fetch_add(1, std::memory_order_acq_rel) + 1 < n_tasks) return false;
      // Every run has ended: the rest of the fold.
      hold_fold();
      fold_groups(run_group(folded + 1), n_groups);
      folded = n_runs;
      fold_busy.value.store(false, std::memory_order_release);
      std::swap(draws, next_draws);
      std::optional<Error> failure = kr::platform::cancel::cancelled()
                                         ? std::optional<Error>(kr::platform::cancel::cancelled_error())
                                         : finish_iteration(false);
      ++k;
      if (failure || k == total) {
        error = std::move(failure);
        stop.store(true, std::memory_order_release);
      } else {
        // The finished count first: a task of the next iteration is claimed only after a
        // block's counter is cleared, and it counts itself from 0.
        finished.value.store(0, std::memory_order_relaxed);
        hold_fold();
        fold_iteration = k;
        folded = 0;
        fold_busy.value.store(false, std::memory_order_release);
        draw_taken.value.store(0, std::memory_order_release);
        for (Counter& c : next_in_block) c.value.store(0, std::memory_order_release);
      }
      // Opens the next iteration, or lets the waiting members see the stop (the last
      // opening comes after it: a member that saw that opening sees the stop).
      opened.value.fetch_add(1, std::memory_order_release);
      return true;
    };
    auto run_draws = [&]() -> bool {
      if (draw_taken.value.load(std::memory_order_relaxed) != 0 ||
          draw_taken.value.exchange(1, std::memory_order_acq_rel) != 0) {
        return false;
      }
      e_task(0);
      return task_done();
    };
    // Claims and runs the tasks of block b while there are any; true when this member
    // finished the iteration's last task (and so did the serial part and opened the next).
    auto run_block = [&](std::size_t b) -> bool {
      const std::size_t size = block_size(b);
      for (;;) {
        const std::size_t i = next_in_block[b].value.fetch_add(1, std::memory_order_acq_rel);
        if (i >= size) return false;
        const std::size_t r = 1 + b + i * n_members;
        const std::uint64_t it = k;
        e_task(r);
        ended[r].value.store(it + 1, std::memory_order_seq_cst);
        try_fold(it);
        if (task_done()) return true;
      }
    };
    auto member = [&](std::size_t m) -> char {
      while (!stop.load(std::memory_order_acquire)) {
        const std::uint64_t round = opened.value.load(std::memory_order_acquire);
        bool opened_next = run_draws();
        for (std::size_t v = 0; v < n_members && !opened_next; ++v) opened_next = run_block((m + v) % n_members);
        if (opened_next) continue;
        // Nothing left to claim: wait for the next iteration to open. It opens within
        // microseconds when the machine is not crowded, so the member spins for about an
        // iteration's length (a member that gives its processor away on a busy machine gets
        // it back late, and the iterations go on with fewer members), then gives its
        // processor away between looks (on a crowded machine a member that holds a task may be
        // waiting for one; a sleeping member would be slow to wake).
        for (unsigned spins = 0;
             opened.value.load(std::memory_order_acquire) == round && !stop.load(std::memory_order_acquire);
             ++spins) {
          if (spins < 1024) {
            spin_pause();
          } else {
            std::this_thread::yield();
          }
        }
      }
      return 0;
    };
    auto team = kr::platform::parallel_map(n_members, member);
    if (error) return fail(std::move(*error));
    if (!team) return fail(team.error());
  } else {
    for (; k < total; ++k) {
      if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
      if (predrawn) {
        for (std::size_t r = 1; r <= n_runs; ++r) e_task(r);
        e_task(0);
        std::swap(draws, next_draws);
        fold_groups(0, n_groups);
      } else {
        // One draw source for both kinds of draw, in the loop's order.
        std::size_t in_step = 0;
        for (std::size_t i = 0; i < n_subjects; ++i) {
          recentre(i);
          if (subjects[i].empty()) continue;
          update(i, [&] {
            const double v = in_step < n_eta ? kr::platform::standard_normal(rng) : rng.uniform01();
            in_step = in_step < n_eta ? in_step + 1 : 0;
            return v;
          });
        }
        for (std::size_t g = 0; g < n_groups; ++g) sum_group(g);
        fold_groups(0, n_groups);
      }
      if (auto failure = finish_iteration(ofv_on_pool)) return fail(std::move(*failure));
    }
  }

  if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());

  // Finalisation.
  const std::vector<Vector>& tr = diag.theta_trace;
  diag.relative_change.assign(n_theta, 0.0);
  if (tr.size() >= 2) {
    const Vector& a = tr[tr.size() - 2];
    const Vector& b = tr.back();
    diag.relative_change.assign(std::min(a.size(), b.size()), 0.0);
    for (std::size_t p = 0; p < diag.relative_change.size(); ++p) {
      const double d = std::fabs(b[p] - a[p]);
      diag.relative_change[p] = std::fabs(a[p]) > 1e-30 ? d / std::fabs(a[p]) : d;
    }
  }
  if (tr.size() >= 20) {
    // A random effect beyond theta's length has no trace column: its score is NaN.
    Vector scores(n_eta, std::numeric_limits<double>::quiet_NaN());
    Vector column(tr.size());
    for (std::size_t p = 0; p < n_eta && p < n_theta; ++p) {
      for (std::size_t t = 0; t < tr.size(); ++t) column[t] = tr[t][p];
      scores[p] = geweke_score(column);
    }
    diag.geweke_scores = std::move(scores);
  }
  // The last trace entry is the objective at the final estimates.
  const double ofv =
      diag.ofv_trace.empty()
          ? compute_marginal_ofv_generic(subjects, theta, omega, em, etas, doses, conc_fn, covariates, lloq)
          : diag.ofv_trace.back();
  const Vector sds = omega.sds();
  const bool finite = std::all_of(theta.begin(), theta.end(), [](double v) { return std::isfinite(v); }) &&
                      std::all_of(sds.begin(), sds.end(), [](double v) { return std::isfinite(v); }) &&
                      std::isfinite(ofv);
  diag.acceptance_rates.assign(n_subjects, 0.0);
  for (std::size_t i = 0; i < n_subjects; ++i) {
    const double* r = row(i);
    if (r[at_proposed] > 0.0) diag.acceptance_rates[i] = r[at_accepted] / r[at_proposed];
  }
  diag.burn_in_only = n_iter == 0;
  // The covariance of the averages from the batches' means: under Polyak-Ruppert averaging the
  // average of the iterates has, to first order, the error of the average of the targets, whose
  // batches of consecutive iterations are far less correlated than the iterates under steps
  // k^-kStepExponent. What a run cannot see is the offset the burn-in leaves along the slow
  // directions of the EM map, which the averaging window keeps: on Theoph the estimates of
  // eight seeds spread 2-7 times wider (SD) than the batches say, which still leaves an
  // excess of 0.02-0.05, far below the 0.2-0.5 that the defaults end above the optimum on
  // 12-subject studies.
  if (std::all_of(batch_counts.begin(), batch_counts.end(), [](double c) { return c > 0.0; })) {
    Vector grand(n_packed, 0.0);
    for (std::size_t b = 0; b < kMcBatches; ++b) {
      for (std::size_t p = 0; p < n_packed; ++p) grand[p] += batch_sums[b][p] / batch_counts[b] / kMcBatches;
    }
    diag.estimate_covariance.assign(n_packed, Vector(n_packed, 0.0));
    for (std::size_t b = 0; b < kMcBatches; ++b) {
      for (std::size_t p = 0; p < n_packed; ++p) {
        const double dp = batch_sums[b][p] / batch_counts[b] - grand[p];
        for (std::size_t l = 0; l < n_packed; ++l) {
          const double dl = batch_sums[b][l] / batch_counts[b] - grand[l];
          diag.estimate_covariance[p][l] += dp * dl / (static_cast<double>(kMcBatches) * (kMcBatches - 1));
        }
      }
    }
  }
  SaemFit out;
  FoceResult& r = out.result;
  if (covariance_step) {
    r.covariance_step =
        compute_covariance_step_generic(subjects, theta, omega, lloq, em, etas, n_eta, doses, conc_fn);
  }
  r.theta = std::move(theta);
  r.omega = sds;
  r.correlation = omega.correlation();
  r.omega_matrix = std::move(omega);
  r.eta = std::move(etas);
  r.ofv = ofv;
  // Converged when the estimates have settled over the last window of a phase at least
  // kStableWindow long (the range of each, on the log scale, within kStableRange) and no
  // random effect has collapsed (an SD below kCollapsedSd: the chains stop moving the effect,
  // a known failure on small studies, which is no estimate).
  Vector moved(window_low.size());
  for (std::size_t p = 0; p < moved.size(); ++p) moved[p] = window_high[p] - window_low[p];
  bool stable = n_iter >= kStableWindow;
  for (std::size_t p = 0; p < moved.size() && stable; ++p) stable = moved[p] <= kStableRange;
  const bool collapsed = std::any_of(sds.begin(), sds.end(), [](double v) { return v < kCollapsedSd; });
  r.converged = finite && stable && !collapsed && any_quantified(subjects, lloq);
  // Why a run that ended is not converged, in the order of the tests.
  if (!finite) {
    r.message = "the estimates or the objective are not finite at the end";
  } else if (n_iter < kStableWindow) {
    r.message = "n_iter = " + std::to_string(n_iter) + " averaging iterations leave no window of " +
                std::to_string(kStableWindow) + " for the stability test";
  } else if (!stable) {
    std::size_t p = 0;
    while (p + 1 < moved.size() && moved[p] <= kStableRange) ++p;
    const std::string what = p < n_theta ? "theta[" + std::to_string(p) + "]"
                                         : "the SD of random effect " + std::to_string(p - n_theta);
    r.message = what + " still moved by " + platform::sci_float(moved[p], 2) +
                " on the log scale over the last " + std::to_string(window) + " iterations (the stability test " +
                "allows " + platform::plain_float(kStableRange) + "): the run has not settled; raise n_iter";
  } else if (collapsed) {
    std::size_t k = 0;
    while (k + 1 < sds.size() && !(sds[k] < kCollapsedSd)) ++k;
    r.message = "the SD of random effect " + std::to_string(k) + " fell to " + platform::sci_float(sds[k], 2) +
                ", below " + platform::plain_float(kCollapsedSd) +
                ": the chains stopped moving the effect, and a collapsed effect is no estimate";
  } else if (!r.converged) {
    r.message = "every observation is below the LLOQ";
  }
  // Every prediction at the floor (all observations at or before an oral dose, a dose too
  // small to show): the data say nothing of the parameters, and the residual scale is the
  // observations over the floor (3e30 under a proportional error). No estimate, however
  // settled.
  Vector theta_cov;
  std::size_t cov_subject = n_subjects;
  judge_predictions_on_floor(r, subjects, [&](std::size_t i, double t) {
    if (covariates.empty()) return conc_fn(r.theta, r.eta[i], doses[i], t);
    if (cov_subject != i) apply_all_covariates(r.theta, covariates, i, theta_cov);
    cov_subject = i;
    return conc_fn(theta_cov, r.eta[i], doses[i], t);
  });
  r.n_iter = static_cast<unsigned>(std::min<std::uint64_t>(total, std::numeric_limits<unsigned>::max()));
  r.sigma = em.a;
  r.sigma_init = error_model.a;
  if (em.kind == ErrorKind::Combined) r.sigma_prop = em.b;
  out.diagnostics = std::move(diag);
  return out;
}

Result<std::string> off_mode_reason(const FoceResult& end, const std::optional<double>& lloq, const ErrorModel& em,
                                    const FoceiFromEnd& focei, const ObjectiveCheck* objective) {
  // A settled trajectory is no mode by itself: from a poor start the chains can stall on a
  // ridge of the likelihood. The end point is a mode only if a FOCEI fit started there stays
  // near it (the two estimators' optima differ by far less than kModeShift on Theoph-like data).
  // The roads with occasion effects take FOCEI 100-150 outer iterations from a SAEM end point
  // (the effects' variances shrink slowly): the limit leaves room for them.
  bool correlated = false;
  for (std::size_t i = 0; i < end.correlation.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) correlated = correlated || end.correlation[i][j] != 0.0;
  }
  FoceEstimator polish;
  polish.config.diagonal_omega = true;
  polish.config.lloq = lloq;
  polish.config.max_outer_iter = kModeCheckIterations;
  ErrorModel at_end = em;
  at_end.a = end.sigma;
  if (end.sigma_prop) at_end.b = *end.sigma_prop;
  auto start = OmegaMatrix::from_diagonal(end.omega);
  if (!start) return std::string();
  auto refit = focei(polish, at_end, end.theta, std::move(*start));
  if (!refit && kr::platform::cancel::cancelled()) return fail(refit.error());
  // A refit whose only fault is an effect that vanishes (occasion effects the data do not
  // identify) has still found the other estimates' optimum, on that boundary.
  const bool found_optimum = refit && (refit->converged || refit->effect_vanishes);
  for (std::size_t k = 0; found_optimum && k < end.theta.size() && k < refit->theta.size(); ++k) {
    const double ratio = refit->theta[k] / end.theta[k];
    if (!(ratio > 0.0) || std::fabs(std::log(ratio)) > kModeShift) {
      return "a FOCEI fit started at the end point moves theta[" + std::to_string(k) + "] from " +
             platform::sci_float(end.theta[k], 2) + " to " + platform::sci_float(refit->theta[k], 2) +
             (ratio > 0.0 ? ", by more than a factor exp(" + platform::plain_float(kModeShift) + ")"
                          : ", a value of another sign") +
             ": the run stopped short of a mode";
    }
  }
  // The refit's other estimates stand at the run's, and it finds that an effect can be removed
  // without raising the objective: that effect's variance has its optimum at 0, on the
  // boundary, which the chains (moving the effect at any SD they hold) never settle on. That
  // model has no interior optimum to compare the run with: the effect is named first.
  if (found_optimum && refit->effect_vanishes && refit->vanishing_effect &&
      *refit->vanishing_effect < end.omega.size()) {
    const std::size_t k = *refit->vanishing_effect;
    return vanishing_effect_message(k, end.omega[k]);
  }
  if (objective == nullptr) return std::string();
  // The verdict is about the run's own estimates, Omega and sigma included: -2 log-likelihood
  // at its end point against that at the optimum of the FOCEI objective reached from there (a
  // refit that does not converge has still found a lower point), in the run's own Omega
  // structure. Theoph runs from a small Omega said converged with an SD of 0.06 where the
  // optimum has 0.64, 38-68 above the optimum's marginal -2 log-likelihood, with every theta
  // near the optimum's. A correlated run is refitted with its whole Omega: the diagonal
  // optimum lies above the correlated one, and a run with the SD of CL at 0.12 (0.24 at the
  // optimum) was 15 above the optimum's -2 log-likelihood. Both sides are estimated by
  // importance sampling: the run's estimator and FOCEI's have different optima, and only the
  // Monte Carlo error of the objective separates a run short of the optimum from one at it.
  const FoceResult* best = refit ? &*refit : nullptr;
  std::optional<FoceResult> full;
  if (refit && correlated) {
    FoceEstimator whole;
    whole.config.lloq = lloq;
    whole.config.max_outer_iter = kModeCheckIterations;
    auto whole_refit = focei(whole, at_end, end.theta, end.omega_matrix);
    if (!whole_refit && kr::platform::cancel::cancelled()) return fail(whole_refit.error());
    if (whole_refit) full = std::move(*whole_refit);
    best = full ? &*full : nullptr;
    if (full && full->ofv > refit->ofv) best = &*refit;
  }
  if (best == nullptr || !(best->ofv < kOfvSentinel)) return std::string();
  const PopulationProblem& p = objective->problem;
  const PopulationData& d = p.data;
  const std::vector<SubjectObs> subjects = group_observations(d.times, d.y, d.subject_idx, d.n_subjects);
  auto with_scales = [&](const FoceResult& at) {
    ErrorModel e = em;
    e.a = at.sigma;
    if (at.sigma_prop) e.b = *at.sigma_prop;
    return e;
  };
  const ErrorModel em_end = with_scales(end), em_best = with_scales(*best);
  auto m2ll = paired_importance_m2ll_generic(
      subjects, ImportancePoint{end.theta, end.omega_matrix, em_end, end.eta},
      ImportancePoint{best->theta, best->omega_matrix, em_best, best->eta}, d.doses, lloq, p.conc_fn,
      polish.config.max_inner_iter, kVerdictDraws, kVerdictSeed);
  if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
  // An evaluation that fails (a mode search that cannot start) proves nothing either way.
  if (!m2ll) return std::string();
  const double gap = m2ll->first.value - m2ll->second.value;
  // A run that states the Monte Carlo covariance of its estimates (SAEM, from its batch means)
  // is judged by the error of the paired difference and the excess its own error leaves above
  // the optimum (ExpectedExcess, with the Hessian of -2 log-likelihood at the end point: the
  // covariance step's R, taken here where the run carries none, and only once the paired error
  // alone would refuse the run; its Omega is the diagonal of the run's). The paired error measures how the two points differ, not the
  // run's own spread: SAEM's ends on 12-subject studies lie 0.2-0.5 above the optimum at its
  // defaults (0.04 after 1,000 + 2,000 iterations) at a paired error of 0.01-0.2, where its
  // own error leaves an excess of 0.005-0.06. A run without such a covariance (imp) is judged
  // by its own error of the objective or the two evaluations' errors combined, as if
  // independent, whichever is larger.
  ExpectedExcess excess;
  const bool own_spread = !objective->estimate_covariance.empty();
  auto error_with = [&] {
    return own_spread ? std::hypot(excess.sd, m2ll->difference_mc_error)
                      : std::fmax(objective->run_mc_error, std::hypot(m2ll->first.mc_error, m2ll->second.mc_error));
  };
  if (own_spread && gap > kObjectiveErrorZ * error_with()) {
    std::optional<CovarianceStepResult> step = end.covariance_step;
    if (!step) {
      step = compute_covariance_step_generic(subjects, end.theta, end.omega_matrix, lloq, em_end, end.eta,
                                             end.omega.size(), d.doses, p.conc_fn);
      if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    }
    if (step) excess = expected_excess(step->r_matrix, objective->estimate_covariance);
  }
  const double error = error_with();
  if (gap > excess.mean + kObjectiveErrorZ * error) {
    std::size_t k = 0;
    double worst = 0.0;
    for (std::size_t j = 0; j < end.omega.size() && j < best->omega.size(); ++j) {
      const double shrink = std::log(best->omega[j] / end.omega[j]);
      if (shrink > worst) {
        worst = shrink;
        k = j;
      }
    }
    auto rounded = [](double v) { return platform::plain_float(std::round(v * 100.0) / 100.0); };
    std::string why = "-2 log-likelihood at the end point is " + rounded(gap) +
                      " above that at the FOCEI optimum reached from there, more than " +
                      (own_spread ? rounded(excess.mean) + " (the excess the run's own Monte Carlo error leaves) plus "
                                  : std::string()) +
                      platform::plain_float(kObjectiveErrorZ) + " times its Monte Carlo error of " + rounded(error);
    if (worst > kModeShift) {
      why += " (the SD of random effect " + std::to_string(k) + " collapsed to " +
             platform::sci_float(end.omega[k], 2) + ", where that optimum has " +
             platform::sci_float(best->omega[k], 2) + ")";
    }
    return why + ": the run stopped short of the optimum";
  }
  return std::string();
}

ExpectedExcess expected_excess(const Matrix& hessian, const Matrix& estimate_covariance) {
  const std::size_t n = hessian.size();
  if (n == 0 || estimate_covariance.size() != n) return {};
  Matrix hs(n, Vector(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    if (hessian[i].size() != n || estimate_covariance[i].size() != n) return {};
    for (std::size_t l = 0; l < n; ++l) {
      for (std::size_t j = 0; j < n; ++j) hs[i][j] += hessian[i][l] * estimate_covariance[l][j];
    }
  }
  double trace = 0.0, trace_squared = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    trace += hs[i][i];
    for (std::size_t j = 0; j < n; ++j) trace_squared += hs[i][j] * hs[j][i];
  }
  // Away from the optimum H need not be positive definite: an excess is never below 0.
  ExpectedExcess out;
  out.mean = std::fmax(0.5 * trace, 0.0);
  out.sd = std::sqrt(std::fmax(0.5 * trace_squared, 0.0));
  if (!std::isfinite(out.mean) || !std::isfinite(out.sd)) return {};
  return out;
}

Result<bool> end_is_mode(const FoceResult& end, const std::optional<double>& lloq, const ErrorModel& em,
                         const FoceiFromEnd& focei) {
  auto reason = off_mode_reason(end, lloq, em, focei);
  if (!reason) return fail(std::move(reason.error()));
  return reason->empty();
}

Result<bool> saem_end_is_mode(const SaemFit& fit, const SaemEstimator& est, const ErrorModel& em,
                              const FoceiFromEnd& focei) {
  return end_is_mode(fit.result, est.lloq, em, focei);
}

Result<void> require_mode(FoceResult& r, const std::optional<double>& lloq, const ErrorModel& em,
                          const FoceiFromEnd& focei, const ObjectiveCheck& objective) {
  if (!r.converged) return {};
  auto reason = off_mode_reason(r, lloq, em, focei, &objective);
  if (!reason) return fail(std::move(reason.error()));
  if (reason->empty()) return {};
  r.converged = false;
  r.message = std::move(*reason);
  return {};
}

Result<SaemFit> require_saem_mode(Result<SaemFit> fit, const SaemEstimator& est, const ErrorModel& em,
                                  const FoceiFromEnd& focei, const PopulationProblem& problem) {
  if (!fit) return fit;
  if (auto ok = require_mode(fit->result, est.lloq, em, focei,
                             ObjectiveCheck{problem, 0.0, fit->diagnostics.estimate_covariance});
      !ok) {
    return fail(std::move(ok.error()));
  }
  return fit;
}

}  // namespace kr::pharma
