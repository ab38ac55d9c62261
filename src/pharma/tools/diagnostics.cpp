#include "pharma/tools/diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <atomic>

#include <boost/math/special_functions/erf.hpp>

#include "core/saturating.hpp"
#include "models/pk/concentrations.hpp"
#include "pharma/tools/npde_lanes.hpp"
#include "pharma/tools/trial_simulation.hpp"
#include "platform/cancel.hpp"
#include "platform/chacha_rng.hpp"
#include "platform/memory.hpp"
#include "platform/number_text.hpp"
#include "platform/pool.hpp"
#include "platform/variates.hpp"

namespace kr::pharma {

namespace {

using kr::fail;
using kr::core::saturating_mul;
using kr::core::saturating_u64;
using kr::models::pk::ErrorKind;
using kr::models::pk::ErrorModel;
using kr::platform::ChaCha12Rng;
namespace pk = kr::models::pk;

Error theta_count_error(PkModelKind kind, std::size_t m) {
  return Error::validation("theta must have " + std::to_string(m) + " elements for model " +
                           std::string(pk_model_kind_name(kind)));
}

Error doses_error(std::size_t n_doses, std::size_t n_subjects) {
  return Error::validation("doses length " + std::to_string(n_doses) + " != n_subjects " +
                           std::to_string(n_subjects));
}

// Every subject index below n (the first one that is not is named).
Result<void> check_subjects(std::span<const std::uint64_t> subject_idx, std::uint64_t n) {
  for (std::size_t i = 0; i < subject_idx.size(); ++i) {
    if (subject_idx[i] >= n) {
      return fail(Error::validation("subject_idx[" + std::to_string(i) + "] = " + std::to_string(subject_idx[i]) +
                                    " is out of range for " + std::to_string(n) + " subjects"));
    }
  }
  return {};
}

// The values every diagnostic reads, after the list lengths: a NaN, infinite or
// non-positive model parameter, dose, bioavailability, time, observation or residual scale
// would come back as NaN or zero predictions and residuals, or residuals over the 1e-30
// floor, that look like results. The first fault in this order is named.
Result<void> check_model_values(std::span<const double> times, std::span<const double> y,
                                std::span<const double> doses, double f, std::span<const double> theta,
                                const ErrorModel& em) {
  using kr::platform::plain_float;
  for (std::size_t k = 0; k < theta.size(); ++k) {
    if (!(std::isfinite(theta[k]) && theta[k] > 0.0)) {
      return fail(Error::validation("theta[" + std::to_string(k) + "] must be finite and > 0, got " +
                                    plain_float(theta[k])));
    }
  }
  for (std::size_t i = 0; i < doses.size(); ++i) {
    if (!(std::isfinite(doses[i]) && doses[i] >= 0.0)) {
      return fail(Error::validation("doses[" + std::to_string(i) + "] must be finite and >= 0, got " +
                                    plain_float(doses[i])));
    }
  }
  if (!(std::isfinite(f) && f > 0.0)) {
    return fail(Error::validation("bioavailability must be finite and > 0, got " + plain_float(f)));
  }
  for (std::size_t m = 0; m < times.size(); ++m) {
    if (!std::isfinite(times[m])) {
      return fail(Error::validation("times[" + std::to_string(m) + "] must be finite, got " + plain_float(times[m])));
    }
    if (!std::isfinite(y[m])) {
      return fail(Error::validation("y[" + std::to_string(m) + "] must be finite, got " + plain_float(y[m])));
    }
  }
  // A residual scale of 0 is allowed: its residuals are divided by the 1e-30 floor. The
  // parameters are named as ErrorModel::validate names them.
  const char* first = "sigma";
  const char* second = nullptr;
  switch (em.kind) {
    case ErrorKind::Additive: break;
    case ErrorKind::Proportional: first = "sigma_prop"; break;
    case ErrorKind::Combined: first = "sigma_add"; second = "sigma_prop"; break;
    case ErrorKind::Exponential: first = "sigma_exp"; break;
    case ErrorKind::Power: first = "sigma_power"; second = "power exponent"; break;
  }
  if (!std::isfinite(em.a)) {
    return fail(Error::validation(std::string(first) + " must be finite, got " + plain_float(em.a)));
  }
  if (second != nullptr && !std::isfinite(em.b)) {
    return fail(Error::validation(std::string(second) + " must be finite, got " + plain_float(em.b)));
  }
  return {};
}

// The shared checks of the VPC and the NPDE after their first one.
Result<void> check_population(const PopulationData& d, const char* length_message) {
  const std::size_t m = pk_model_kind_params(d.kind);
  if (d.theta.size() != m) return fail(theta_count_error(d.kind, m));
  if (d.omega->dim() != m) {
    return fail(Error::validation("omega must be " + std::to_string(m) + "\u00d7" + std::to_string(m)));
  }
  if (d.times.size() != d.y.size() || d.times.size() != d.subject_idx.size()) {
    return fail(Error::validation(length_message));
  }
  if (d.doses.size() != d.n_subjects) return fail(doses_error(d.doses.size(), d.n_subjects));
  if (auto ok = check_model_values(d.times, d.y, d.doses, d.bioavailability, d.theta, d.error_model); !ok) return ok;
  // Simulated subjects whose parameters left the doubles gave NaN concentrations, read as 0.
  return check_parameter_spread(d.theta, d.omega->sds(), "omega SD");
}

// eta = L z.
void eta_from(const Matrix& l, std::size_t m, const double* z, double* eta) {
  for (std::size_t i = 0; i < m; ++i) {
    double s = 0.0;
    for (std::size_t k = 0; k <= i; ++k) s += l[i][k] * z[k];
    eta[i] = s;
  }
}

// The VPC's blocks of replicates hold about 4 kChunkUnits normals.
constexpr std::size_t kChunkUnits = 1 << 16;
constexpr std::uint64_t kMaxBins = 1000000;

}  // namespace

std::string_view pk_model_kind_name(PkModelKind kind) {
  switch (kind) {
    case PkModelKind::OneCptOral: return "OneCptOral";
    case PkModelKind::OneCptIv: return "OneCptIv";
    case PkModelKind::TwoCptIv: return "TwoCptIv";
    case PkModelKind::TwoCptOral: return "TwoCptOral";
    case PkModelKind::ThreeCptIv: return "ThreeCptIv";
    case PkModelKind::ThreeCptOral: break;
  }
  return "ThreeCptOral";
}

std::size_t pk_model_kind_params(PkModelKind kind) {
  switch (kind) {
    case PkModelKind::OneCptOral: return 3;
    case PkModelKind::OneCptIv: return 2;
    case PkModelKind::TwoCptIv: return 4;
    case PkModelKind::TwoCptOral: return 5;
    case PkModelKind::ThreeCptIv: return 6;
    case PkModelKind::ThreeCptOral: break;
  }
  return 7;
}

namespace {

// The concentration from the individual parameters p_i = theta_i e^(eta_i).
double conc_from_params(PkModelKind kind, const double* p, double dose, double f, double t) {
  switch (kind) {
    case PkModelKind::OneCptOral: return pk::conc_oral_1cpt(dose, f, p[0], p[1], p[2], t);
    case PkModelKind::OneCptIv: return pk::conc_iv_1cpt(dose, t, p[0], p[1]);
    // (CL, V1, Q, V2[, Ka]) here; the kernels take (cl, v1, v2, q[, ka]).
    case PkModelKind::TwoCptIv: return pk::conc_iv_2cpt(dose, t, p[0], p[1], p[3], p[2]);
    case PkModelKind::TwoCptOral: return pk::conc_oral_2cpt(dose, f, t, p[0], p[1], p[3], p[2], p[4]);
    case PkModelKind::ThreeCptIv: return pk::conc_iv_3cpt_macro(dose, t, p[0], p[1], p[2], p[3], p[4], p[5]);
    case PkModelKind::ThreeCptOral: {
      const auto rates = pk::ThreeCompartmentRates::from_parameters(p[0], p[1], p[2], p[3], p[4], p[5]);
      return pk::conc_oral_3cpt(rates, dose * f, 1.0, p[1], p[6], t);
    }
  }
  return 0.0;
}

// conc_from_params for the lanes, which know the kind by its value.
double conc_of_kind(std::uint8_t kind, const double* p, double dose, double f, double t) {
  return conc_from_params(static_cast<PkModelKind>(kind), p, dose, f, t);
}

static_assert(static_cast<int>(PkModelKind::OneCptOral) == 0 && static_cast<int>(PkModelKind::OneCptIv) == 1,
              "the lanes compute kinds 0 and 1 themselves");
static_assert(static_cast<int>(ErrorKind::Additive) == 0 && static_cast<int>(ErrorKind::Proportional) == 1 &&
                  static_cast<int>(ErrorKind::Combined) == 2 && static_cast<int>(ErrorKind::Exponential) == 3 &&
                  static_cast<int>(ErrorKind::Power) == 4,
              "the lanes know the error kinds by these values");

}  // namespace

double conc_model(PkModelKind kind, const double* theta, const double* eta, double dose, double f, double t) {
  double p[7];
  const std::size_t m = pk_model_kind_params(kind);
  for (std::size_t i = 0; i < m; ++i) p[i] = theta[i] * std::exp(eta[i]);
  return conc_from_params(kind, p, dose, f, t);
}

void sort_nan_equal(std::vector<double>& v) {
  const std::size_t n = v.size();
  if (n < 2) return;
  std::vector<double> buf(n);
  double* src = v.data();
  double* dst = buf.data();
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t i = lo, j = mid, k = lo;
      // The right element goes first only when strictly smaller: stable, and a NaN on
      // either side never moves ahead.
      while (i < mid && j < hi) dst[k++] = src[j] < src[i] ? src[j++] : src[i++];
      while (i < mid) dst[k++] = src[i++];
      while (j < hi) dst[k++] = src[j++];
    }
    std::swap(src, dst);
  }
  if (src != v.data()) std::copy(src, src + n, v.data());
}

double percentile_sorted(std::span<const double> x, double p) {
  const std::size_t n = x.size();
  if (n == 0) return 0.0;
  if (n == 1) return x[0];
  const double h = p * static_cast<double>(n - 1);
  const std::uint64_t hi = saturating_u64(std::ceil(h));
  const std::uint64_t lo = saturating_u64(std::floor(h));
  if (hi >= n) return x[n - 1];
  const double frac = h - static_cast<double>(lo);
  return frac * x[hi] + (1.0 - frac) * x[lo];
}

double percentile(std::vector<double> values, double p) {
  sort_nan_equal(values);
  return percentile_sorted(values, p);
}

namespace {

// max(x, 1e-30) with a NaN giving 1e-30, as std::fmax, without its library call.
double floor_tiny(double x) { return x > 1e-30 ? x : 1e-30; }

}  // namespace

double residual_sd(const ErrorModel& em, double f) {
  const double fp = floor_tiny(f);
  double var = 0.0;
  switch (em.kind) {
    case ErrorKind::Additive: var = em.a * em.a; break;
    case ErrorKind::Proportional: var = (em.a * fp) * (em.a * fp); break;
    case ErrorKind::Combined: var = em.a * em.a + (em.b * fp) * (em.b * fp); break;
    case ErrorKind::Exponential: var = fp * fp * std::expm1(em.a * em.a); break;
    case ErrorKind::Power: {
      const double s = em.a * std::pow(fp, em.b);
      var = s * s;
      break;
    }
  }
  return floor_tiny(std::sqrt(var));
}

Result<std::vector<GofRecord>> gof_pk(PkModelKind kind, const std::vector<double>& times, const std::vector<double>& y,
                                      const std::vector<std::uint64_t>& subject_idx, const std::vector<double>& doses,
                                      double f, const std::vector<double>& theta,
                                      const std::vector<std::vector<double>>& etas, const ErrorModel& em) {
  const std::size_t m = pk_model_kind_params(kind);
  if (theta.size() != m) return fail(theta_count_error(kind, m));
  if (times.size() != y.size() || times.size() != subject_idx.size()) {
    return fail(Error::validation("times/y/subject_idx length mismatch"));
  }
  if (doses.size() != etas.size()) return fail(doses_error(doses.size(), etas.size()));
  if (auto ok = check_model_values(times, y, doses, f, theta, em); !ok) return fail(ok.error());
  if (auto ok = check_subjects(subject_idx, etas.size()); !ok) return fail(ok.error());
  for (std::size_t s = 0; s < etas.size(); ++s) {
    if (etas[s].size() < m) {
      return fail(Error::validation("eta[" + std::to_string(s) + "] has " + std::to_string(etas[s].size()) +
                                    " values, model " + std::string(pk_model_kind_name(kind)) + " needs " +
                                    std::to_string(m)));
    }
    // A NaN effect would come back as NaN individual predictions and residuals.
    for (std::size_t j = 0; j < etas[s].size(); ++j) {
      if (!std::isfinite(etas[s][j])) {
        return fail(Error::validation("eta[" + std::to_string(s) + "][" + std::to_string(j) + "] must be finite, got " +
                                      kr::platform::plain_float(etas[s][j])));
      }
    }
  }
  const double zeros[7] = {};
  std::vector<GofRecord> out;
  out.reserve(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (i % 4096 == 4095 && kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    const std::uint64_t s = subject_idx[i];
    const double pred = conc_model(kind, theta.data(), zeros, doses[s], f, times[i]);
    const double ipred = conc_model(kind, theta.data(), etas[s].data(), doses[s], f, times[i]);
    out.push_back({s, times[i], y[i], pred, ipred, (y[i] - ipred) / residual_sd(em, ipred),
                   (y[i] - pred) / residual_sd(em, pred)});
  }
  return out;
}

Result<VpcResult> vpc_pk(const PopulationData& d, const VpcConfig& config) {
  if (auto ok = check_population(d, "times/y/subject_idx mismatch"); !ok) return fail(ok.error());
  if (config.quantiles.empty()) return fail(Error::validation("quantiles must not be empty"));
  // A probability beyond [0, 1] read an end of the sorted values as if it were that quantile;
  // NaN came back as NaN quantiles and bands.
  for (std::size_t q = 0; q < config.quantiles.size(); ++q) {
    if (!(config.quantiles[q] >= 0.0 && config.quantiles[q] <= 1.0)) {
      return fail(Error::validation("quantiles[" + std::to_string(q) + "] must be a probability, got " +
                                    kr::platform::plain_float(config.quantiles[q])));
    }
  }
  // A level of 0 gives bands of width 0 and one of 1 the extremes of the replicates, neither an
  // interval of the replicates' spread; a negative one a lower band above the upper one.
  if (!(config.pi_level > 0.0 && config.pi_level < 1.0)) {
    return fail(Error::validation("pi_level must be in (0, 1), got " + kr::platform::plain_float(config.pi_level)));
  }
  // Without a replicate there is no band: they came back as zeros.
  if (config.n_sim == 0) return fail(Error::validation("n_sim must be >= 1"));
  if (auto ok = check_subjects(d.subject_idx, d.n_subjects); !ok) return fail(ok.error());
  const std::size_t n_obs = d.times.size();
  const std::uint64_t n_bins = config.n_bins;
  if (n_bins == 0 && n_obs > 0) {
    return fail(Error::validation("n_bins must be > 0 when there are observations"));
  }
  // Every bin is a record of the result; far more bins than any plot can show is an error.
  if (n_bins > kMaxBins) {
    return fail(Error::validation("n_bins " + std::to_string(n_bins) + " exceeds " + std::to_string(kMaxBins)));
  }
  const std::size_t m = pk_model_kind_params(d.kind);
  const std::size_t nq = config.quantiles.size();
  // Every replicate's quantile of every bin and probability is kept for the bands.
  const std::size_t cells = static_cast<std::size_t>(n_bins) * nq;
  const unsigned __int128 bytes =
      static_cast<unsigned __int128>(config.n_sim) * cells * sizeof(double);
  if (const std::uint64_t available = kr::platform::available_memory_bytes(); bytes > available) {
    return fail(Error::validation("n_sim = " + std::to_string(config.n_sim) + " with " + std::to_string(n_bins) +
                                  " bins of " + std::to_string(nq) + " quantiles needs about " +
                                  kr::platform::plain_float(static_cast<double>(bytes)) + " bytes, more than the " +
                                  std::to_string(available) + " bytes of memory available"));
  }

  double t_min = std::numeric_limits<double>::infinity();
  double t_max = -std::numeric_limits<double>::infinity();
  for (double t : d.times) {
    t_min = std::fmin(t_min, t);
    t_max = std::fmax(t_max, t);
  }
  const double width = (t_max - t_min) / static_cast<double>(n_bins);
  std::vector<std::size_t> bin_of(n_obs);
  std::vector<std::size_t> count(n_bins, 0);
  for (std::size_t i = 0; i < n_obs; ++i) {
    bin_of[i] = static_cast<std::size_t>(
        std::min<std::uint64_t>(saturating_u64(std::floor((d.times[i] - t_min) / width)), n_bins - 1));
    ++count[bin_of[i]];
  }

  VpcResult out;
  out.quantiles = config.quantiles;
  out.n_sim = config.n_sim;
  out.bins.resize(n_bins);
  std::vector<std::vector<double>> values(n_bins);
  for (std::size_t b = 0; b < n_bins; ++b) values[b].reserve(count[b]);
  for (std::size_t i = 0; i < n_obs; ++i) values[bin_of[i]].push_back(d.y[i]);
  for (std::size_t b = 0; b < n_bins; ++b) {
    VpcBin& bin = out.bins[b];
    const double e0 = static_cast<double>(b) * width + t_min;
    const double e1 = static_cast<double>(b + 1) * width + t_min;
    bin.time = (e0 + e1) / 2.0;
    bin.n_obs = count[b];
    sort_nan_equal(values[b]);
    // A bin that holds no observation has no quantiles, observed or simulated: NaN, never 0.
    bin.obs_quantiles.resize(nq, std::numeric_limits<double>::quiet_NaN());
    if (!values[b].empty()) {
      for (std::size_t q = 0; q < nq; ++q) bin.obs_quantiles[q] = percentile_sorted(values[b], config.quantiles[q]);
    }
  }

  // replicate[b][q] holds the n_sim replicate quantiles of bin b at probability q.
  // Replicates are handled in blocks: the block's normals are drawn from the one stream in
  // replicate order (per replicate the subjects' random effects, then one residual per
  // observation), then the replicates of the block are simulated and summarised on the pool.
  std::vector<std::size_t> first(n_bins + 1, 0);
  for (std::size_t b = 0; b < n_bins; ++b) first[b + 1] = first[b] + count[b];
  std::vector<std::vector<std::vector<double>>> replicate(n_bins, std::vector<std::vector<double>>(nq));
  const Matrix& l = d.omega->chol();
  const std::size_t per_rep = static_cast<std::size_t>(d.n_subjects) * m + n_obs;
  // A block's normals and its summaries each stay near 4 kChunkUnits values (the stream is
  // drawn in replicate order whatever the block).
  const std::size_t block = std::max<std::size_t>(
      1, kChunkUnits * 4 / std::max<std::size_t>({per_rep, cells, std::size_t{1}}));
  std::vector<double> z;
  std::vector<double> summary;  // per replicate of the block: n_bins x nq quantiles
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(config.seed);
  for (std::uint64_t r0 = 0; r0 < config.n_sim; r0 += block) {
    const std::size_t reps = static_cast<std::size_t>(std::min<std::uint64_t>(block, config.n_sim - r0));
    z.resize(reps * per_rep);
    if (auto drawn = kr::platform::fill_standard_normal(rng, z.data(), z.size()); !drawn) return fail(drawn.error());
    summary.assign(reps * n_bins * nq, 0.0);
    auto done = kr::platform::parallel_map(reps, [&](std::size_t r) {
      const double* zr = &z[r * per_rep];
      // Each subject's parameters theta_i e^(eta_i) once; the simulated values bin by bin
      // in one array (bin b from first[b] on). They are never NaN (fmax with 0 drops one),
      // so an unstable sort orders them as the stable one does, up to the sign of zeros,
      // which no interpolated percentile sees.
      std::vector<double> params(static_cast<std::size_t>(d.n_subjects) * m);
      double eta[7];
      for (std::size_t s = 0; s < d.n_subjects; ++s) {
        eta_from(l, m, zr + s * m, eta);
        for (std::size_t k = 0; k < m; ++k) params[s * m + k] = d.theta[k] * std::exp(eta[k]);
      }
      const double* e = zr + static_cast<std::size_t>(d.n_subjects) * m;
      std::vector<double> sim(n_obs);
      std::vector<std::size_t> fill(first.begin(), first.end() - 1);
      for (std::size_t i = 0; i < n_obs; ++i) {
        const std::uint64_t s = d.subject_idx[i];
        const double ipred = conc_from_params(d.kind, &params[s * m], d.doses[s], d.bioavailability, d.times[i]);
        sim[fill[bin_of[i]]++] = std::fmax(0.0, ipred + residual_sd(d.error_model, ipred) * e[i]);
      }
      double* out_r = &summary[r * n_bins * nq];
      for (std::size_t b = 0; b < n_bins; ++b) {
        if (count[b] == 0) continue;
        double* v = sim.data() + first[b];
        std::sort(v, v + count[b]);
        for (std::size_t q = 0; q < nq; ++q) {
          out_r[b * nq + q] = percentile_sorted(std::span<const double>(v, count[b]), config.quantiles[q]);
        }
      }
      return 0;
    });
    if (!done) return fail(done.error());
    for (std::size_t r = 0; r < reps; ++r) {
      for (std::size_t b = 0; b < n_bins; ++b) {
        for (std::size_t q = 0; q < nq; ++q) replicate[b][q].push_back(summary[(r * n_bins + b) * nq + q]);
      }
    }
  }
  const double lo = (1.0 - config.pi_level) / 2.0;
  const double hi = 1.0 - lo;
  for (std::size_t b = 0; b < n_bins; ++b) {
    VpcBin& bin = out.bins[b];
    bin.sim_pi_lower.resize(nq, 0.0);
    bin.sim_pi_median.resize(nq, 0.0);
    bin.sim_pi_upper.resize(nq, 0.0);
    if (count[b] == 0) {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      bin.sim_pi_lower.assign(nq, nan);
      bin.sim_pi_median.assign(nq, nan);
      bin.sim_pi_upper.assign(nq, nan);
      continue;
    }
    if (config.n_sim == 0) continue;
    for (std::size_t q = 0; q < nq; ++q) {
      std::vector<double>& rep = replicate[b][q];
      sort_nan_equal(rep);
      bin.sim_pi_lower[q] = percentile_sorted(rep, lo);
      bin.sim_pi_median[q] = percentile_sorted(rep, 0.5);
      bin.sim_pi_upper[q] = percentile_sorted(rep, hi);
    }
  }
  return out;
}

namespace {

// One step of a short busy wait.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Stretches of the stream each member holds at once: decoded, joined and counted in its own
// processor's cache (six stretches and the stream's words take about 280 KiB).
constexpr std::size_t kSlotsPerMember = 6;
// Bits of a table entry that name a slot (the rest name the stretch, modulo 2^44).
constexpr unsigned kSlotBits = 20;

// The NPDE's n_units simulations, per_unit normals each drawn from `rng` in order, counted
// by count_units(z, first unit, units) on one team of pool tasks for the whole call. Each
// member decodes the stream's next stretch into a slot of its own and publishes it; whichever
// member holds the join follows the true draws through the published stretches in order; and
// the member that published a stretch counts its units once it is joined, where its draws
// were decoded (the units that straddle two stretches from a small copy). A member with
// nothing else to do decodes the stretch the join waits for once more (on a crowded machine
// the member decoding it may be waiting for a processor): the first decoding published is
// the one read. Any one member can carry the run alone: none ever waits for a member that has
// not started, and nothing computed depends on which member computes it.
template <class CountUnits>
Result<void> simulate_on_pool(const ChaCha12Rng& rng, std::size_t per_unit, std::uint64_t n_units,
                              CountUnits& count_units) {
  namespace pf = kr::platform;
  constexpr std::size_t kWords = pf::kNormalStretchWords;
  constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kSlotMask = (std::uint64_t{1} << kSlotBits) - 1;
  const std::uint64_t n_draws = saturating_mul(n_units, per_unit);
  const std::uint64_t base = rng.word_position();
  // A little more than the stretches the draws are expected to take (about 1.02 words a
  // draw); the join asks for more should they fall short.
  const double expected = static_cast<double>(n_draws) * 1.03 / static_cast<double>(kWords) + 2.0;
  // No more members than stretches.
  const std::size_t members = std::min<std::size_t>(
      {pf::in_pool_task() ? 1 : pf::current_num_threads(), (std::size_t{1} << kSlotBits) / kSlotsPerMember - 1,
       expected < 1e6 ? static_cast<std::size_t>(expected) : std::size_t{1000000}});
  struct Slot {
    pf::NormalStretch stretch;
    std::uint64_t s = kNone;  // the stretch decoded in it
    bool published = false;   // and read: counted by its member once joined
    // Written by the join: the stretch's draws in order are the previous stretch's leftover
    // and the draws decoded on their own before the stretch met the true ones, then stretch
    // values [from, to).
    std::vector<double> head;
    std::size_t from = 0;
    std::size_t to = 0;
    std::uint64_t first_unit = 0;  // of the draws' first whole unit
  };
  std::unique_ptr<Slot[]> slots(new Slot[members * kSlotsPerMember]);
  // Entry s mod n_entries: (s << kSlotBits) while stretch s awaits its decoding, then
  // (s << kSlotBits) | (1 + its slot) once published. Stretches are claimed at most
  // n_entries ahead of the join, which clears the entry for the stretch n_entries on.
  std::size_t n_entries = 1;
  while (n_entries < 2 * members * kSlotsPerMember) n_entries *= 2;
  struct alignas(64) Entry {
    std::atomic<std::uint64_t> state{0};
    std::atomic<std::uint64_t> helped{kNone};  // the last stretch a helper took on
  };
  std::unique_ptr<Entry[]> entries(new Entry[n_entries]);
  for (std::size_t k = 0; k < n_entries; ++k) entries[k].state.store(k << kSlotBits, std::memory_order_relaxed);
  auto entry_of = [&](std::uint64_t s) -> Entry& { return entries[s & (n_entries - 1)]; };

  // Each counter on its own cache line.
  struct alignas(64) Counter {
    std::atomic<std::uint64_t> value{0};
  };
  Counter limit;  // stretches to decode
  limit.value.store(expected < 1e18 ? static_cast<std::uint64_t>(expected) : kNone, std::memory_order_relaxed);
  Counter next_decode, joined, counted;
  Counter needed;  // stretches that hold the draws, once the join has met the last one
  needed.value.store(kNone, std::memory_order_relaxed);
  std::atomic<bool> join_busy{false};
  std::atomic<bool> stop{false};
  // Moves on whenever a stretch is published or joined, and when the last is counted:
  // members with nothing to do sleep on it, leaving their processors to the members at work.
  std::atomic<std::uint32_t> progress{0};
  auto advance = [&] {
    progress.fetch_add(1, std::memory_order_release);
    progress.notify_all();
  };

  // The join's state, touched only by the member that holds it.
  pf::NormalJoin join(rng, base);
  std::uint64_t drawn = 0;
  std::uint64_t next_unit = 0;
  std::vector<double> carry;
  auto join_one = [&](Slot& slot) {
    slot.head.swap(carry);
    carry.clear();
    const std::size_t carried = slot.head.size();
    pf::NormalJoin::Range r{};
    if (drawn < n_draws) {
      const std::uint64_t want = std::min<std::uint64_t>(n_draws - drawn, std::numeric_limits<std::size_t>::max());
      r = join.join(slot.stretch, slot.s, static_cast<std::size_t>(want), slot.head);
    }
    drawn += (slot.head.size() - carried) + (r.to - r.from);
    slot.from = r.from;
    slot.to = r.to;
    slot.first_unit = next_unit;
    const std::size_t h = slot.head.size();
    const std::size_t total = h + (r.to - r.from);
    const std::size_t whole = total / per_unit;
    next_unit += whole;
    for (std::size_t k = whole * per_unit; k < total; ++k) {
      carry.push_back(k < h ? slot.head[k] : slot.stretch.values[r.from + (k - h)]);
    }
  };
  // The slot published for stretch s, or null.
  auto published_slot = [&](std::uint64_t s) -> Slot* {
    const std::uint64_t v = entry_of(s).state.load(std::memory_order_acquire);
    if ((v >> kSlotBits) != (s & (kNone >> kSlotBits)) || (v & kSlotMask) == 0) return nullptr;
    return &slots[(v & kSlotMask) - 1];
  };
  auto try_join = [&]() -> bool {
    std::uint64_t s = joined.value.load(std::memory_order_acquire);
    if (s >= needed.value.load(std::memory_order_acquire) || published_slot(s) == nullptr) return false;
    if (join_busy.exchange(true, std::memory_order_acquire)) return false;
    for (s = joined.value.load(std::memory_order_relaxed); s < needed.value.load(std::memory_order_relaxed); ++s) {
      Slot* slot = published_slot(s);
      if (slot == nullptr) break;
      join_one(*slot);
      if (drawn == n_draws) {
        needed.value.store(s + 1, std::memory_order_release);
      } else if (s + 1 == limit.value.load(std::memory_order_relaxed)) {
        // Fewer draws per stretch than expected: enough stretches for the rest, and one more.
        limit.value.store(s + 2 + (n_draws - drawn) / (kWords - kWords / 16), std::memory_order_release);
      }
      entry_of(s).state.store((s + n_entries) << kSlotBits, std::memory_order_relaxed);
      joined.value.store(s + 1, std::memory_order_release);
      advance();
    }
    join_busy.store(false, std::memory_order_release);
    // A stretch published while the join was held is joined by whoever looks next.
    advance();
    return true;
  };
  // Decodes stretch s into `slot` and publishes it unless another decoding was first.
  auto decode_into = [&](Slot& slot, std::uint64_t s, std::size_t index) {
    pf::decode_normal_stretch(rng, base, s, slot.stretch);
    slot.s = s;
    std::uint64_t awaiting = (s << kSlotBits);
    slot.published =
        entry_of(s).state.compare_exchange_strong(awaiting, awaiting | (index + 1), std::memory_order_acq_rel);
    if (slot.published) advance();
  };

  auto member = [&](std::size_t m) -> char {
    Slot* own = &slots[m * kSlotsPerMember];
    // Counts the member's joined stretches and frees the slots of those past the draws;
    // true when it did anything.
    auto count_own = [&]() -> bool {
      bool any = false;
      const std::uint64_t j = joined.value.load(std::memory_order_acquire);
      const std::uint64_t last = needed.value.load(std::memory_order_acquire);
      for (std::size_t k = 0; k < kSlotsPerMember; ++k) {
        Slot& slot = own[k];
        if (!slot.published) continue;
        if (slot.s >= last) {
          slot.published = false;
          continue;
        }
        if (slot.s >= j) continue;
        // Whole units only: the first ones (those that begin in the head) from a copy, the
        // rest in place.
        thread_local std::vector<double> stage;
        const std::size_t h = slot.head.size();
        const std::size_t whole = (h + (slot.to - slot.from)) / per_unit;
        const std::size_t first = std::min(whole, (h + per_unit - 1) / per_unit);
        const double* values = slot.stretch.values + slot.from;
        if (first > 0) {
          stage.assign(slot.head.begin(),
                       slot.head.begin() + static_cast<std::ptrdiff_t>(std::min(h, first * per_unit)));
          if (first * per_unit > h) stage.insert(stage.end(), values, values + (first * per_unit - h));
          count_units(stage.data(), slot.first_unit, first);
        }
        if (whole > first) count_units(values + (first * per_unit - h), slot.first_unit + first, whole - first);
        slot.published = false;
        // Only the last count concerns the others (a member's counts free only its own slots).
        if (counted.value.fetch_add(1, std::memory_order_acq_rel) + 1 == needed.value.load(std::memory_order_acquire)) {
          advance();
        }
        any = true;
      }
      return any;
    };
    auto free_slot = [&]() -> std::size_t {
      std::size_t n_free = 0, first = kSlotsPerMember;
      for (std::size_t k = 0; k < kSlotsPerMember; ++k) {
        if (!own[k].published) {
          ++n_free;
          if (first == kSlotsPerMember) first = k;
        }
      }
      return n_free >= 2 ? first : (n_free == 1 ? first + kSlotsPerMember : 2 * kSlotsPerMember);
    };
    // Claims the stream's next stretch (a slot is kept free for helping).
    auto try_decode = [&]() -> bool {
      const std::size_t k = free_slot();
      if (k >= kSlotsPerMember) return false;
      std::uint64_t s = next_decode.value.load(std::memory_order_acquire);
      if (s >= limit.value.load(std::memory_order_acquire) ||
          s >= joined.value.load(std::memory_order_acquire) + n_entries) {
        return false;
      }
      if (!next_decode.value.compare_exchange_strong(s, s + 1, std::memory_order_acq_rel)) return true;
      decode_into(own[k], s, m * kSlotsPerMember + k);
      return true;
    };
    // Decodes the stretch the join waits for, claimed by another member, once more.
    auto try_help = [&]() -> bool {
      const std::size_t k = free_slot() % kSlotsPerMember;
      if (own[k].published) return false;
      const std::uint64_t s = joined.value.load(std::memory_order_acquire);
      if (s >= needed.value.load(std::memory_order_acquire) ||
          s >= next_decode.value.load(std::memory_order_acquire) || published_slot(s) != nullptr) {
        return false;
      }
      Entry& e = entry_of(s);
      std::uint64_t previous = e.helped.load(std::memory_order_acquire);
      if (previous == s || !e.helped.compare_exchange_strong(previous, s, std::memory_order_acq_rel)) return false;
      decode_into(own[k], s, m * kSlotsPerMember + k);
      return true;
    };
    for (unsigned idle = 0;;) {
      const std::uint32_t seen = progress.load(std::memory_order_acquire);
      if (stop.load(std::memory_order_acquire)) return 0;
      if (counted.value.load(std::memory_order_acquire) == needed.value.load(std::memory_order_acquire)) return 0;
      if (pf::cancel::cancelled()) {
        stop.store(true, std::memory_order_release);
        advance();
        return 0;
      }
      if (try_join() || count_own() || try_decode() || try_help()) {
        idle = 0;
        continue;
      }
      // Nothing to do: the join waits for a stretch another member decodes, or this
      // member's stretches for the join. A short spin, then sleep until something moves (on a
      // crowded machine the member at work may be waiting for a processor).
      if (++idle < 64) {
        spin_pause();
      } else {
        progress.wait(seen, std::memory_order_acquire);
      }
    }
  };
  if (members == 1) {
    member(0);
  } else {
    auto team = pf::parallel_map(members, member);
    if (!team) return fail(team.error());
  }
  if (stop.load(std::memory_order_acquire)) return fail(pf::cancel::cancelled_error());
  return {};
}

}  // namespace

Result<NpdeResult> npde_pk(const PopulationData& d, const NpdeConfig& config) {
  if (config.n_sim < 10) return fail(Error::validation("n_sim must be >= 10"));
  if (auto ok = check_population(d, "times/y/subject_idx length mismatch"); !ok) return fail(ok.error());
  if (auto ok = check_subjects(d.subject_idx, d.n_subjects); !ok) return fail(ok.error());
  const std::size_t m = pk_model_kind_params(d.kind);
  const std::size_t per_unit = m + 1;  // normals of one simulation: m random effects, one residual
  const Matrix& l = d.omega->chol();
  const std::size_t n_obs = d.times.size();
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(config.seed);
  double chol[7 * 7] = {};
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t k = 0; k <= i; ++k) chol[i * m + k] = l[i][k];
  }
  npde_lanes::Run base;
  base.kind = static_cast<std::uint8_t>(d.kind);
  base.chol = chol;
  base.theta = d.theta.data();
  base.f = d.bioavailability;
  base.error_kind = static_cast<std::uint8_t>(d.error_model.kind);
  base.a = d.error_model.a;
  base.b = d.error_model.b;
  base.exp_factor = std::expm1(d.error_model.a * d.error_model.a);
  base.conc = &conc_of_kind;

  std::unique_ptr<std::atomic<std::uint64_t>[]> count(new std::atomic<std::uint64_t>[n_obs]);
  for (std::size_t i = 0; i < n_obs; ++i) count[i].store(0, std::memory_order_relaxed);
  const std::uint64_t n_units = saturating_mul(static_cast<std::uint64_t>(n_obs), config.n_sim);
  // Units u0 .. u0 + n - 1 (simulation u mod n_sim of observation u / n_sim) from their
  // normals at z, in runs of one observation each, added to the observations' counts.
  auto count_units = [&](const double* z, std::uint64_t u0, std::uint64_t n) {
    std::size_t i = static_cast<std::size_t>(u0 / config.n_sim);
    std::uint64_t j = u0 % config.n_sim;
    while (n > 0) {
      const std::uint64_t take = std::min(n, config.n_sim - j);
      npde_lanes::Run run = base;
      run.dose = d.doses[d.subject_idx[i]];
      run.t = d.times[i];
      run.y = d.y[i];
      count[i].fetch_add(npde_lanes::count_at_or_below(run, z, static_cast<std::size_t>(take)),
                         std::memory_order_relaxed);
      z += take * per_unit;
      n -= take;
      j = 0;
      ++i;
    }
  };
  if (n_units > 0 && saturating_mul(n_units, per_unit) < 2 * kr::platform::kNormalStretchWords) {
    // Too few draws to share out: one after the other on this thread.
    std::vector<double> z(static_cast<std::size_t>(n_units) * per_unit);
    for (double& v : z) v = kr::platform::standard_normal(rng);
    count_units(z.data(), 0, n_units);
  } else if (n_units > 0) {
    if (auto ok = simulate_on_pool(rng, per_unit, n_units, count_units); !ok) return fail(ok.error());
  }

  const double n_sim = static_cast<double>(config.n_sim);
  NpdeResult out;
  out.records.reserve(n_obs);
  double sum = 0.0;
  for (std::size_t i = 0; i < n_obs; ++i) {
    const double hits = static_cast<double>(count[i].load(std::memory_order_relaxed));
    const double pd = std::fmin(std::fmax((hits + 0.5) / (n_sim + 1.0), 1e-12), 0.999999999999);
    // Standard normal quantile: -sqrt(2) erfc^-1(2 pd).
    const double npde = -std::numbers::sqrt2 * boost::math::erfc_inv(2.0 * pd);
    out.records.push_back({d.subject_idx[i], d.times[i], d.y[i], pd, npde});
    sum += npde;
  }
  const std::size_t n = out.records.size();
  if (n > 0) {
    out.mean = sum / static_cast<double>(n);
    if (n > 1) {
      double ss = 0.0;
      for (const NpdeRecord& r : out.records) ss += (r.npde - out.mean) * (r.npde - out.mean);
      out.variance = ss / static_cast<double>(n - 1);
    }
  }
  return out;
}

}  // namespace kr::pharma
