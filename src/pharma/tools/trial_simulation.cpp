/*
 * Turns a trial configuration into simulated concentrations and one exposure summary per subject.
 * simulate_trial validates its input from cheap to costly, has generate_virtual_population draw a
 * parameter vector per subject, and then predicts, adds noise to and summarises each subject in
 * one pass. Population and residual noise come from two separately seeded streams, so the result
 * depends on the order in which normals are drawn. Memory and parameter range are checked before
 * anything is drawn, and the drawn parameters are checked again before use.
 */
#include "pharma/tools/trial_simulation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "platform/cancel.hpp"
#include "platform/chacha_rng.hpp"
#include "platform/memory.hpp"
#include "platform/number_text.hpp"
#include "platform/variates.hpp"

namespace kr::pharma {

namespace {

using kr::fail;
using kr::platform::ChaCha12Rng;
using kr::platform::standard_normal;

// Counted in standard deviations of the random effect. It bounds the check made before drawing and
// does not limit the draws themselves.
constexpr double kPlausibleEta = 8.5;
namespace pk = kr::models::pk;

// Lower factor of a packed correlation scaled by the standard deviations; a matrix that is
// not positive definite is factored without failing (non-positive pivots give 0).
std::vector<std::vector<double>> scaled_factor(const std::vector<double>& packed, const std::vector<double>& omega) {
  const std::size_t m = omega.size();
  std::vector<std::vector<double>> c(m, std::vector<double>(m, 0.0));
  // Walks the packed triangle row by row: {1, 0.5, 1} fills c[0][0] = 1, c[1][0] = c[0][1] = 0.5
  // and c[1][1] = 1. The caller must have checked that packed holds m(m+1)/2 values.
  std::size_t at = 0;
  for (std::size_t r = 0; r < m; ++r) {
    for (std::size_t col = 0; col <= r; ++col) {
      c[r][col] = packed[at];
      c[col][r] = packed[at];
      ++at;
    }
  }
  std::vector<std::vector<double>> l(m, std::vector<double>(m, 0.0));
  for (std::size_t r = 0; r < m; ++r) {
    for (std::size_t col = 0; col <= r; ++col) {
      double s = c[r][col];
      // Cholesky step: subtract what the earlier columns already explain. For a correlation of
      // 0.5, l[1][0] = 0.5 and the second pivot is 1 - 0.25 = 0.75, whose root is 0.866.
      for (std::size_t i = 0; i < col; ++i) s -= l[r][i] * l[col][i];
      if (col == r) {
        l[r][r] = s > 0.0 ? std::sqrt(s) : 0.0;
      } else {
        // A zero pivot makes the rest of its column zero instead of dividing by it.
        l[r][col] = std::fabs(l[col][col]) > 1e-15 ? s / l[col][col] : 0.0;
      }
    }
  }
  // Scaling row r by omega[r] turns the factor of the correlation into that of the covariance.
  // With omega {0.3, 0.2} the second row above becomes {0.1, 0.173}.
  for (std::size_t r = 0; r < m; ++r) {
    for (double& v : l[r]) v *= omega[r];
  }
  return l;
}

}  // namespace

Result<void> check_trial_memory(std::uint64_t n_subjects, std::size_t n_times, std::size_t n_params,
                               std::uint64_t extra_bytes_per_value) {
  // Each subject holds its concentrations, its parameters and four summaries, in two lists
  // of their own (about 64 bytes of bookkeeping each).
  const unsigned __int128 values = static_cast<unsigned __int128>(n_times) + n_params + 4;
  // With 10 times, 3 parameters and no extra bytes this is 17 * 8 + 128 = 264 bytes per subject.
  const unsigned __int128 per_subject = values * (8 + extra_bytes_per_value) + 2 * 64 + 4 * extra_bytes_per_value;
  // In 64 bits a huge n_subjects could wrap the product to a small number and pass the check.
  const unsigned __int128 bytes = per_subject * n_subjects;
  const std::uint64_t available = kr::platform::available_memory_bytes();
  if (bytes <= available) return {};
  return fail(Error::validation("n_subjects = " + std::to_string(n_subjects) + " with " + std::to_string(n_times) +
                                " observation times needs about " +
                                kr::platform::plain_float(static_cast<double>(bytes)) + " bytes, more than the " +
                                std::to_string(available) + " bytes of memory available"));
}

Result<void> check_parameter_spread(std::span<const double> theta, std::span<const double> sds,
                                    std::string_view sd_name) {
  // A standard normal beyond kPlausibleEta has probability 2e-17: omega 500 would give
  // parameters of inf and 0.
  for (std::size_t j = 0; j < theta.size() && j < sds.size(); ++j) {
    // Compared as logarithms, so the test itself cannot overflow. For theta 1 the limits are about
    // 709.8 and -708.4: sd 80 reaches 680 and passes, sd 100 reaches 850 and is refused. The lower
    // limit is the smallest normal double.
    const double log_theta = std::log(theta[j]);
    const double reach = kPlausibleEta * sds[j];
    if (log_theta + reach > std::log(std::numeric_limits<double>::max()) ||
        log_theta - reach < std::log(std::numeric_limits<double>::min())) {
      return fail(Error::validation(std::string(sd_name) + "[" + std::to_string(j) + "] = " +
                                    kr::platform::plain_float(sds[j]) + " spreads theta[" + std::to_string(j) +
                                    "] = " + kr::platform::plain_float(theta[j]) +
                                    " beyond the range of a double: theta exp(omega eta) leaves it for |eta| <= " +
                                    kr::platform::plain_float(kPlausibleEta)));
    }
  }
  return {};
}

std::string_view pk_model_type_name(PkModelType t) {
  switch (t) {
    case PkModelType::OneCompartmentOral: return "OneCompartmentOral";
    case PkModelType::TwoCompartmentIv: return "TwoCompartmentIv";
    case PkModelType::TwoCompartmentOral: break;
  }
  return "TwoCompartmentOral";
}

// Relies on the enumerator values 0, 1, 2 standing for models with 3, 4 and 5 parameters;
// reordering or inserting a model breaks it.
std::size_t pk_model_type_params(PkModelType t) { return static_cast<std::size_t>(t) + 3; }

Result<std::vector<std::vector<double>>> generate_virtual_population(const TrialConfig& config, std::uint64_t n,
                                                                     std::uint64_t seed) {
  const std::vector<double>& theta = config.theta;
  const std::vector<double>& omega = config.omega;
  const std::size_t p = theta.size();
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(seed);
  std::vector<std::vector<double>> out;
  out.reserve(n);
  if (!config.omega_correlation) {
    // An omega shorter than theta shortens the parameter vector, but p normals are still drawn per
    // subject, so each subject's place in the stream does not depend on omega's length.
    const std::size_t q = std::min(omega.size(), p);
    std::vector<double> z(p);
    for (std::uint64_t s = 0; s < n; ++s) {
      for (double& v : z) v = standard_normal(rng);
      std::vector<double> psi(q);
      for (std::size_t l = 0; l < q; ++l) psi[l] = theta[l] * std::exp(omega[l] * z[l]);
      out.push_back(std::move(psi));
    }
    return out;
  }
  const std::size_t m = omega.size();
  // The loop below reads the first p rows of the factor, hence m must be at least p.
  if (config.omega_correlation->size() != m * (m + 1) / 2 || m < p) {
    return fail(Error::validation("omega_correlation must hold " + std::to_string(m * (m + 1) / 2) +
                                  " values for " + std::to_string(m) + " random effects, at least one per theta value"));
  }
  const auto l = scaled_factor(*config.omega_correlation, omega);
  std::vector<double> z(p);
  for (std::uint64_t s = 0; s < n; ++s) {
    for (double& v : z) v = standard_normal(rng);
    std::vector<double> psi(p);
    for (std::size_t r = 0; r < p; ++r) {
      double eta = 0.0;
      // The factor is lower triangular, so row r needs only z[0..r]. An identity correlation
      // leaves just omega[r] * z[r], the same effect as in the branch without correlation.
      for (std::size_t c = 0; c <= r; ++c) eta += l[r][c] * z[c];
      psi[r] = theta[r] * std::exp(eta);
    }
    out.push_back(std::move(psi));
  }
  return out;
}

Result<TrialResult> simulate_trial(const TrialConfig& config) {
  const std::size_t p = pk_model_type_params(config.pk_model);
  // The two length checks come first because the loops below index theta and omega up to p, and
  // the model calls read psi at fixed positions.
  if (config.theta.size() != p) {
    return fail(Error::validation("PK model " + std::string(pk_model_type_name(config.pk_model)) + " requires " +
                                  std::to_string(p) + " parameters, got " + std::to_string(config.theta.size())));
  }
  if (config.omega.size() != p) {
    return fail(Error::validation("omega length (" + std::to_string(config.omega.size()) +
                                  ") must match theta length (" + std::to_string(p) + ")"));
  }
  if (config.obs_times.empty()) return fail(Error::validation("obs_times must be non-empty"));
  // Non-finite or negative values would come back as concentrations of zero and an AUC that
  // looks like a number.
  for (std::size_t j = 0; j < p; ++j) {
    if (!(std::isfinite(config.theta[j]) && config.theta[j] > 0.0)) {
      return fail(Error::validation("theta[" + std::to_string(j) + "] must be finite and > 0, got " +
                                    kr::platform::plain_float(config.theta[j])));
    }
    // An omega of 0 is allowed: exp(0) = 1 gives every subject the typical value, unless a
    // correlation is set, where that row of the factor is zero with the same outcome.
    if (!(std::isfinite(config.omega[j]) && config.omega[j] >= 0.0)) {
      return fail(Error::validation("omega[" + std::to_string(j) + "] must be finite and >= 0, got " +
                                    kr::platform::plain_float(config.omega[j])));
    }
  }
  // Must follow the loop above, since it takes the logarithm of theta.
  if (auto ok = check_parameter_spread(config.theta, config.omega, "omega"); !ok) return fail(ok.error());
  if (!(std::isfinite(config.sigma) && config.sigma >= 0.0)) {
    return fail(Error::validation("sigma must be finite and >= 0, got " + kr::platform::plain_float(config.sigma)));
  }
  for (std::size_t j = 0; j < config.obs_times.size(); ++j) {
    const double t = config.obs_times[j];
    if (!std::isfinite(t)) {
      return fail(Error::validation("obs_times[" + std::to_string(j) + "] must be finite, got " +
                                    kr::platform::plain_float(t)));
    }
  }
  if (config.n_subjects == 0) return fail(Error::validation("n_subjects must be > 0"));
  if (config.dosing.empty()) return fail(Error::validation("dosing must contain at least one dose event"));
  // Comes before the population is drawn, which reserves room for n_subjects vectors at once.
  if (auto ok = check_trial_memory(config.n_subjects, config.obs_times.size(), p, 0); !ok) return fail(ok.error());
  auto regimen = pk::DosingRegimen::from_events(config.dosing);
  if (!regimen) return fail(regimen.error());
  auto population = generate_virtual_population(config, config.n_subjects, config.seed);
  if (!population) return fail(population.error());
  // A draw past kPlausibleEta can still leave the doubles: such a subject's concentrations
  // would be no numbers of the model.
  for (std::size_t s = 0; s < population->size(); ++s) {
    const std::vector<double>& psi = (*population)[s];
    for (std::size_t j = 0; j < psi.size(); ++j) {
      // Rejects infinity, NaN and a product that underflowed to 0.
      if (std::isfinite(psi[j]) && psi[j] > 0.0) continue;
      return fail(Error::validation(
          "subject " + std::to_string(s) + ": individual parameter " + std::to_string(j) + " is " +
          kr::platform::plain_float(psi[j]) + " (theta[" + std::to_string(j) + "] = " +
          kr::platform::plain_float(config.theta[j]) + " with omega[" + std::to_string(j) + "] = " +
          kr::platform::plain_float(config.omega[j]) +
          "): the random effects spread it beyond the range of a double"));
    }
  }

  // A stream of its own keeps the population unchanged when sigma, the error model or the
  // observation times change.
  ChaCha12Rng residual = ChaCha12Rng::seed_from_u64(config.seed + kResidualSeedOffset);
  const std::vector<double>& times = config.obs_times;
  const std::size_t m = times.size();
  const double sigma = config.sigma;
  TrialResult out;
  out.concentrations.reserve(config.n_subjects);
  out.auc.reserve(config.n_subjects);
  out.cmax.reserve(config.n_subjects);
  out.tmax.reserve(config.n_subjects);
  out.ctrough.reserve(config.n_subjects);
  std::uint64_t done = 0;
  for (const std::vector<double>& psi : *population) {
    // The counter is raised on every pass because it stands left of the &&; the flag is read only
    // at multiples of 4096.
    if (++done % 4096 == 0 && kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    std::vector<double> c;
    switch (config.pk_model) {
      case PkModelType::OneCompartmentOral: c = regimen->predict_1cpt(times, psi[0], psi[1], psi[2]); break;
      case PkModelType::TwoCompartmentIv:
        c.resize(m);
        for (std::size_t j = 0; j < m; ++j) c[j] = regimen->conc_2cpt_iv(psi[0], psi[1], psi[2], psi[3], times[j]);
        break;
      case PkModelType::TwoCompartmentOral:
        c.resize(m);
        for (std::size_t j = 0; j < m; ++j) {
          c[j] = regimen->conc_2cpt_oral(psi[0], psi[1], psi[2], psi[3], psi[4], times[j]);
        }
        break;
    }
    for (std::size_t j = 0; j < m; ++j) {
      // One normal is drawn per observation even if sigma is 0. The stream runs on from subject to
      // subject, so adding a time shifts the noise of all later subjects.
      const double z = standard_normal(residual);
      double y = 0.0;
      switch (config.error_model.kind) {
        case TrialErrorKind::Additive: y = c[j] + sigma * z; break;
        case TrialErrorKind::Proportional: y = c[j] * (1.0 + sigma * z); break;
        case TrialErrorKind::Combined: {
          const double w = config.error_model.proportional_share;
          // The two parts are independent, so their variances add. With sigma 0.2, w 0.5 and c 10,
          // a = 1 and b = 0.1 give a standard deviation of 1.005. A share of 1 is purely
          // proportional, 0 purely additive.
          const double a = sigma * w * c[j];
          const double b = sigma * (1.0 - w);
          y = c[j] + z * std::sqrt(a * a + b * b);
          break;
        }
      }
      // Noise can push a value below zero; it is recorded as 0, as is a NaN, for which the
      // comparison is false. The summaries below use these noisy, clamped values.
      c[j] = y > 0.0 ? y : 0.0;
    }
    double auc = 0.0;
    // Trapezoid rule: concentrations 0, 4, 2 at times 0, 1, 3 give 2 + 6 = 8. A single observation
    // time gives 0.
    for (std::size_t j = 1; j < m; ++j) auc += (c[j - 1] + c[j]) / 2.0 * (times[j] - times[j - 1]);
    std::size_t jmax = 0;
    for (std::size_t j = 1; j < m; ++j) {
      // The strict comparison keeps the earliest time when the maximum occurs more than once.
      if (c[j] > c[jmax]) jmax = j;
    }
    out.auc.push_back(auc);
    out.cmax.push_back(c[jmax]);
    out.tmax.push_back(times[jmax]);
    // The last listed time; m is at least 1 because empty obs_times were refused.
    out.ctrough.push_back(c[m - 1]);
    // Moved last, after the summaries have read c.
    out.concentrations.push_back(std::move(c));
  }
  // Only now may the population be moved out: the loop above reads it by reference.
  out.individual_params = std::move(*population);
  return out;
}

}  // namespace kr::pharma
