#include "sampling/mams/sampler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <utility>

#include <boost/math/special_functions/erf.hpp>

#include "core/saturating.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"
#include "sampling/adapt/windowed.hpp"
#include "sampling/mams/kernels.hpp"
#include "sampling/mams/step_size.hpp"
#include "sampling/mams/transition.hpp"
#include "sampling/pathfinder/pathfinder.hpp"
#include "sampling/posterior/chain_start.hpp"

namespace kr::sampling::mams {

using kr::platform::ChaCha12Rng;
using kr::sampling::chain::Chain;
using kr::sampling::hmc::HmcState;
using kr::sampling::nuts::PathfinderOutcome;
using kr::sampling::posterior::Posterior;

namespace {

constexpr double kInvMassFloor = 1e-30;
constexpr double kVarianceFloor = 1e-10;
constexpr std::uint64_t kMinMetricCount = 10;
constexpr double kFarGapPerParameter = 1e3;
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<double> scale_of(const std::vector<double>& inv_mass) {
  std::vector<double> s(inv_mass.size());
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::sqrt(std::fmax(inv_mass[i], kInvMassFloor));
  return s;
}

// The step size of a settling or sampling transition: jittered when eps_jitter is neither
// 0 nor NaN (one uniform drawn first).
double jittered_step(double eps, double eps_jitter, ChaCha12Rng& rng) {
  if (eps_jitter == 0.0 || std::isnan(eps_jitter)) return eps;
  const double u = rng.uniform01();
  return ((u + u - 1.0) * std::abs(eps_jitter) + 1.0) * eps;
}

// The length handed to a driver transition, which uses it only for the angle eps / length
// of the velocity refresh that begins the transition: eps itself, so that every transition
// turns the velocity by one radian. Turning it by eps / L (about the reciprocal of the step
// count) keeps the velocity nearly unchanged for dozens of transitions; each coordinate's
// size then mixes over hundreds of draws while its sign flips fast, so the bulk ESS looks
// fine and the variances are off (a 100-D standard normal: per-coordinate sds from 0.80
// to 1.19 over 4000 draws, the ESS of the centred squares 25 of 8000). One radian keeps
// the momentum persistence that a full refresh (pi / 2) loses. Against eps / L, over three
// seeds: bulk ESS per gradient twice as high on a 100-D Gaussian, a little higher on a
// 10-D funnel, the same on a 100-D logistic regression, up to a tenth lower on eight
// schools; the ESS of the squares 4 to 100 times higher on all four.
double refresh_length(double eps) noexcept { return eps; }

}  // namespace

MamsWarmupSchedule MamsWarmupSchedule::make(std::uint64_t n_warmup, bool pathfinder_start) noexcept {
  const double fast = pathfinder_start ? 0.1 : 0.15;
  const double slow = pathfinder_start ? 0.15 : 0.4;
  const double n = static_cast<double>(n_warmup);
  MamsWarmupSchedule s;
  s.n_initial = kr::core::saturating_u64(fast * n);
  s.n_metric = kr::core::saturating_u64(slow * n);
  s.n_final = s.n_initial;
  const std::uint64_t used = 2 * s.n_initial + s.n_metric;
  s.n_settle = n_warmup > used ? n_warmup - used : 0;
  return s;
}

void MamsDualAveraging::restart(double eps) noexcept {
  mu = std::log(10.0 * eps);
  h_bar = 0.0;
  log_eps_bar = std::log(eps);
  t = 0;
}

double MamsDualAveraging::update(double accept_stat) noexcept {
  t = t + 1;
  const double tf = static_cast<double>(t);
  const double eta = 1.0 / (tf + 10.0);
  h_bar = (target - accept_stat) * eta + h_bar * (1.0 - eta);
  log_eps = std::sqrt(tf) / (-0.05) * h_bar + mu;
  const double x = std::pow(tf, -0.75);
  const double eps = std::exp(log_eps);
  log_eps_bar = log_eps * x + log_eps_bar * (1.0 - x);
  return eps;
}

std::vector<double> mams_inv_mass(const std::vector<double>& variance, std::uint64_t count) {
  const double n = static_cast<double>(count);
  const double w = n / (n + 5.0);
  std::vector<double> inv_mass(variance.size());
  for (std::size_t i = 0; i < variance.size(); ++i) {
    inv_mass[i] = std::fmax(w * variance[i] + (1.0 - w) * 0.001, kVarianceFloor);
  }
  return inv_mass;
}

double mams_accept_stat(double energy_error) noexcept {
  if (!std::isfinite(energy_error)) return 0.0;
  return std::fmin(1.0, std::exp(-energy_error));
}

double mams_energy_error_target(double target_accept) noexcept {
  using namespace boost::math::policies;
  using Policy = policy<domain_error<errno_on_error>, overflow_error<errno_on_error>, promote_double<false>>;
  if (!(target_accept > 0.0 && target_accept < 1.0)) return std::numeric_limits<double>::quiet_NaN();
  const double s = 2.0 * std::numbers::sqrt2 * boost::math::erfc_inv(target_accept, Policy());
  return s * s;
}

Result<MamsStart> mams_start_point(const Posterior& posterior, const MamsConfig& config, ChaCha12Rng& rng,
                                   const PathfinderOutcome* pathfinder,
                                   const kr::sampling::posterior::SharedFitPoint* fit_point) {
  const auto fitted_point = [&] {
    const std::vector<double>* shared = fit_point != nullptr ? fit_point->get() : nullptr;
    return shared != nullptr ? *shared : kr::sampling::posterior::mle_start_point(posterior);
  };
  const auto dim = static_cast<std::size_t>(posterior.model().dim());
  MamsStart start;
  start.inv_mass.assign(dim, 1.0);
  if (config.init_strategy == InitStrategy::Mle) {
    auto z = kr::sampling::posterior::mapped_start(posterior, fitted_point());
    KR_TRY(z);
    start.z = std::move(*z);
    return start;
  }
  if (config.init_strategy == InitStrategy::Pathfinder) {
    PathfinderOutcome own;
    if (pathfinder == nullptr) {
      own = kr::sampling::pathfinder::pathfinder_init(posterior, kr::sampling::adapt::MetricKind::Diagonal);
      pathfinder = &own;
    }
    if (*pathfinder && !(*pathfinder)->metric.is_dense() && (*pathfinder)->metric.inv_mass_diag.size() == dim) {
      start.z = (*pathfinder)->z;
      start.inv_mass = (*pathfinder)->metric.inv_mass_diag;
      start.pathfinder_start = true;
      return start;
    }
  }
  auto z = kr::sampling::posterior::random_start(posterior, rng);
  KR_TRY(z);
  start.z = std::move(*z);
  // A chain moves at unit speed in the preconditioner's units, so from a start thousands of
  // posterior widths out (a Gaussian 1000 away with widths of 0.01: 1e5 widths) it never
  // arrives within its warm-up, where NUTS, whose momentum grows as the energy falls, does.
  // Such a start (its potential more than kFarGapPerParameter per parameter above the fit's
  // minimum) is replaced by the maximum-likelihood start point, from which the warm-up spreads
  // the chain out. The fit draws no random number.
  const kr::sampling::posterior::PosteriorNll nll{posterior};
  auto theta = posterior.to_constrained(start.z);
  const double u0 = theta ? kr::sampling::posterior::start_potential(nll, *theta) : kInf;
  const std::vector<double> theta_fit = fitted_point();
  const double u_fit = kr::sampling::posterior::start_potential(nll, theta_fit);
  const double gap = kFarGapPerParameter * static_cast<double>(std::max<std::size_t>(dim, 1));
  if (std::isfinite(u_fit) && !(u0 - u_fit <= gap)) {
    auto fitted = kr::sampling::posterior::mapped_start(posterior, theta_fit);
    if (fitted) start.z = std::move(*fitted);
  }
  return start;
}

Result<void> check_config(const MamsConfig& config) {
  if (config.max_leapfrog > kMaxLeapfrogLimit) return fail(Error::validation("max_leapfrog must be <= 2^32"));
  if (!std::isfinite(config.init_step_size)) return fail(Error::validation("init_step_size must be finite"));
  if (!std::isfinite(config.init_l)) return fail(Error::validation("init_l must be finite"));
  if (!(std::isfinite(config.eps_jitter) && config.eps_jitter >= 0.0 && config.eps_jitter <= 1.0)) {
    return fail(Error::validation("eps_jitter must be finite and in [0,1]"));
  }
  return {};
}

Result<Chain> sample_mams(const Posterior& posterior, const MamsConfig& config, std::uint64_t seed,
                          const PathfinderOutcome* pathfinder,
                          const kr::sampling::posterior::SharedFitPoint* fit_point) {
  const auto dim = static_cast<std::size_t>(posterior.model().dim());
  if (config.max_leapfrog == 0 && (config.n_warmup > 0 || config.n_samples > 0)) {
    return fail(Error::validation("max_leapfrog must be >= 1"));
  }
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(seed);

  // Start point, state, velocity.
  auto start = mams_start_point(posterior, config, rng, pathfinder, fit_point);
  KR_TRY(start);
  std::vector<double> inv_mass = std::move(start->inv_mass);
  const MamsWarmupSchedule schedule = MamsWarmupSchedule::make(config.n_warmup, start->pathfinder_start);
  auto at_start = posterior.logpdf_grad_unconstrained(start->z);
  KR_TRY(at_start);
  if (!std::isfinite(at_start->first) || !kr::sampling::posterior::all_finite(at_start->second)) {
    return fail(kr::sampling::posterior::unusable_start_error());
  }
  HmcState state;
  state.q = std::move(start->z);
  state.potential = -at_start->first;
  state.grad_potential = std::move(at_start->second);
  for (double& g : state.grad_potential) g = -g;

  const double trajectory_length = config.init_l > 0.0 ? config.init_l : std::sqrt(static_cast<double>(dim));
  const bool searches = !(config.init_step_size > 0.0) ||
                        (config.diagonal_precond && schedule.n_metric >= kMinMetricCount);
  // The search needs L / 2 >= its floor 1e-4; a smaller L would leave it no range.
  if (searches && !(trajectory_length >= kMinTrajectoryLength)) {
    return fail(Error::validation("init_l must be >= 0.0002 when the step size is searched; the trajectory length is " +
                                  kr::platform::plain_float(trajectory_length)));
  }
  state.p = sample_unit_vector(dim, rng);
  std::vector<double> scale = scale_of(inv_mass);

  // Warm-up.
  const double eps0 = config.init_step_size > 0.0
                          ? config.init_step_size
                          : find_mams_step_size(state, posterior, scale, rng, trajectory_length);
  MamsDualAveraging averaging(config.target_accept, eps0);
  double eps = eps0;
  Chain chain;
  MamsScratch scratch;
  auto adaptive = [&]() {
    const std::uint64_t n = mams_step_count(trajectory_length, eps, config.max_leapfrog);
    const MamsStepStats r =
        mams_transition_in_place(state, n, posterior, scale, eps, refresh_length(eps), rng, scratch);
    eps = averaging.update(mams_accept_stat(r.energy_error));
    chain.n_leapfrog_warmup_total += r.n_leapfrog;
  };
  // Stops at the next transition once the call is cancelled (Ctrl-C).
  const auto stop = [] { return kr::platform::cancel::cancelled(); };
  // The preconditioner from the positions gathered so far, a new step size under it and a
  // restarted adaptation.
  auto install = [&](const kr::sampling::adapt::WelfordVariance& positions) {
    inv_mass = mams_inv_mass(positions.variance(), positions.count);
    scale = scale_of(inv_mass);
    const double eps1 = find_mams_step_size(state, posterior, scale, rng, trajectory_length);
    averaging.restart(eps1);
    eps = eps1;
  };
  // The preconditioner is estimated twice. The second half of the initial phase (when it
  // holds at least 10 transitions) is a first window: its estimate is installed when the
  // phase ends, and the metric phase then runs under it. Positions of a chain under the
  // start preconditioner on a badly scaled target mix slowly along the wide directions, so
  // an estimate from them is off by large factors; the metric phase's own estimate, from
  // positions that mix at the first estimate's (much better) conditioning, is the one the
  // chain keeps. Transitions under the start preconditioner are also the dear ones (a step
  // size fitted to the narrowest direction over a length fitted to unit scales): ending
  // them with the initial phase instead of inside the metric phase halves their number.
  const std::uint64_t first_from = schedule.n_initial / 2;
  const bool first_window =
      config.diagonal_precond && schedule.n_initial - first_from >= kMinMetricCount;
  kr::sampling::adapt::WelfordVariance positions(dim);
  for (std::uint64_t i = 0; i < schedule.n_initial && !stop(); ++i) {
    adaptive();
    if (first_window && i >= first_from) positions.update(state.q);
  }
  if (first_window && !stop()) {
    install(positions);
    positions.reset();
  }
  for (std::uint64_t i = 0; i < schedule.n_metric && !stop(); ++i) {
    adaptive();
    if (config.diagonal_precond) positions.update(state.q);
  }
  if (config.diagonal_precond && positions.count >= kMinMetricCount) install(positions);
  for (std::uint64_t i = 0; i < schedule.n_final && !stop(); ++i) adaptive();
  eps = std::exp(averaging.log_eps_bar);
  for (std::uint64_t i = 0; i < schedule.n_settle && !stop(); ++i) {
    const double eps_t = jittered_step(eps, config.eps_jitter, rng);
    const std::uint64_t n = mams_step_count(trajectory_length, eps_t, config.max_leapfrog);
    const MamsStepStats r =
        mams_transition_in_place(state, n, posterior, scale, eps_t, refresh_length(eps_t), rng, scratch);
    chain.n_leapfrog_warmup_total += r.n_leapfrog;
  }

  // Kept draws.
  const std::uint64_t n_samples = config.n_samples;
  chain.draws_unconstrained.reserve(n_samples);
  chain.draws_constrained.reserve(n_samples);
  chain.diverging.reserve(n_samples);
  chain.accept_prob.reserve(n_samples);
  chain.energy.reserve(n_samples);
  chain.n_leapfrog.reserve(n_samples);
  // Welford's running variance of the finite energy errors.
  double errors = 0.0;
  double error_mean = 0.0;
  double error_m2 = 0.0;
  for (std::uint64_t k = 0; k < n_samples && !stop(); ++k) {
    const double eps_t = jittered_step(eps, config.eps_jitter, rng);
    const std::uint64_t n = mams_step_count(trajectory_length, eps_t, config.max_leapfrog);
    const MamsStepStats r =
        mams_transition_in_place(state, n, posterior, scale, eps_t, refresh_length(eps_t), rng, scratch);
    if (std::isfinite(r.energy_error)) {
      errors += 1.0;
      const double delta = r.energy_error - error_mean;
      error_mean += delta / errors;
      error_m2 += delta * (r.energy_error - error_mean);
    }
    auto theta = posterior.to_constrained(state.q);
    chain.draws_unconstrained.push_back(state.q);
    chain.draws_constrained.push_back(theta ? std::move(*theta)
                                            : std::vector<double>(dim, std::numeric_limits<double>::quiet_NaN()));
    chain.diverging.push_back(!std::isfinite(r.energy_error));
    chain.accept_prob.push_back(mams_accept_stat(r.energy_error));
    chain.energy.push_back(state.potential);
    chain.n_leapfrog.push_back(r.n_leapfrog);
  }

  if (stop()) return fail(kr::platform::cancel::cancelled_error());
  chain.tree_depth.assign(n_samples, 0);
  chain.mass_diag.resize(dim);
  for (std::size_t i = 0; i < dim; ++i) chain.mass_diag[i] = 1.0 / std::fmax(inv_mass[i], kInvMassFloor);
  chain.metric_type = "diagonal";
  chain.inv_mass_matrix.reset();
  chain.max_treedepth = std::numeric_limits<std::uint64_t>::max();
  chain.step_size = eps;
  if (errors >= 2.0) chain.energy_error_variance = error_m2 / (errors - 1.0);
  chain.energy_error_target = mams_energy_error_target(config.target_accept);
  return chain;
}

}  // namespace kr::sampling::mams
