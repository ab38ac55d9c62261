#include "applied/beta_binomial.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace kr::applied {

namespace {

bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

Result<BetaBinomialModel> BetaBinomialModel::make(double alpha, double beta) {
  if (!finite_positive(alpha)) return fail(Error::validation("alpha must be finite and > 0"));
  if (!finite_positive(beta)) return fail(Error::validation("beta must be finite and > 0"));
  return BetaBinomialModel(alpha, beta);
}

Result<BetaBinomialModel> BetaBinomialModel::fit(std::span<const double> rates,
                                                 std::span<const std::uint64_t> sizes) {
  if (rates.empty()) return fail(Error::validation("conversion_rates must be non-empty"));
  if (rates.size() != sizes.size())
    return fail(Error::validation("conversion_rates/sample_sizes mismatch: " + std::to_string(rates.size()) + " vs " +
                                  std::to_string(sizes.size())));
  for (std::uint64_t n : sizes)
    if (n == 0) return fail(Error::validation("sample_sizes must be > 0"));
  for (double r : rates)
    if (!(std::isfinite(r) && r >= 0.0 && r <= 1.0))
      return fail(Error::validation("conversion_rates must be finite and inside [0, 1]"));

  double total = 0.0;
  double hits = 0.0;
  for (std::size_t i = 0; i < rates.size(); ++i) {
    const double n = static_cast<double>(sizes[i]);
    total += n;
    hits += n * rates[i];
  }
  const double p = std::fmin(std::fmax(hits / total, 1e-12), 1.0 - 1e-12);
  const double v = p * (1.0 - p);
  double rho = 1e-12;
  if (v > 1e-12) {
    double s = 0.0;
    double e = 0.0;
    double g = 0.0;
    for (std::size_t i = 0; i < rates.size(); ++i) {
      const double n = static_cast<double>(sizes[i]);
      const double w = n / total;
      s += w * (rates[i] - p) * (rates[i] - p);
      e += w * v / n;
      g += w * v * (n - 1.0) / n;
    }
    if (g > 1e-12) {
      rho = (s - e) / g;
      if (!(rho >= 1e-12)) rho = 1e-12;  // also a NaN
    }
  }
  if (!std::isfinite(rho)) rho = 1e-12;
  rho = std::fmin(std::fmax(rho, 1e-12), 0.999999);
  const double kappa = std::fmin(std::fmax(1.0 / rho - 1.0, 2.0), std::fmax(total, 2.0));
  return make(p * kappa, (1.0 - p) * kappa);
}

Result<BetaBinomialModel> BetaBinomialModel::fit_from_counts(std::span<const std::uint64_t> successes,
                                                             std::span<const std::uint64_t> trials) {
  if (successes.empty()) return fail(Error::validation("successes must be non-empty"));
  if (successes.size() != trials.size())
    return fail(Error::validation("successes/trials mismatch: " + std::to_string(successes.size()) + " vs " +
                                  std::to_string(trials.size())));
  std::vector<double> rates(successes.size());
  for (std::size_t i = 0; i < successes.size(); ++i) {
    const std::string at = std::to_string(i);
    if (trials[i] == 0) return fail(Error::validation("trials[" + at + "] must be > 0"));
    if (successes[i] > trials[i])
      return fail(Error::validation("successes[" + at + "] must be <= trials[" + at + "], got " +
                                    std::to_string(successes[i]) + " > " + std::to_string(trials[i])));
    rates[i] = static_cast<double>(successes[i]) / static_cast<double>(trials[i]);
  }
  return fit(rates, trials);
}

Result<BetaBinomialModel> BetaBinomialModel::posterior(std::uint64_t successes, std::uint64_t trials) const {
  if (successes > trials)
    return fail(Error::validation("successes must be <= trials, got " + std::to_string(successes) + " > " +
                                  std::to_string(trials)));
  return make(alpha_ + static_cast<double>(successes), beta_ + static_cast<double>(trials - successes));
}

// The shares p = alpha / (alpha + beta) and q = beta / (alpha + beta), each taken directly (q is
// not 1 - p, which loses a small share). Shapes whose sum leaves the doubles (both near 1e308)
// are halved first, which is exact there.
BetaBinomialModel::Shares BetaBinomialModel::shares() const noexcept {
  const double t = alpha_ + beta_;
  if (std::isfinite(t)) return {alpha_ / t, beta_ / t};
  const double h = 0.5 * alpha_ + 0.5 * beta_;
  return {0.5 * alpha_ / h, 0.5 * beta_ / h};
}

// (alpha + beta + k) / (alpha + beta + 1); 1 where the sum leaves the doubles (k is at most 2^64,
// far below the rounding of such a sum).
double BetaBinomialModel::sum_ratio(double k) const noexcept {
  const double t = alpha_ + beta_;
  return std::isfinite(t) ? (t + k) / (t + 1.0) : 1.0;
}

double BetaBinomialModel::mean() const noexcept { return shares().p; }

// p q / (alpha + beta + 1), as p q / M / (1 + m / M + 1 / M) with M the larger shape and m the
// other where the sum leaves the doubles: the product alpha beta and the cube of the sum the
// textbook form divides would overflow long before the variance underflows.
double BetaBinomialModel::variance() const noexcept {
  const auto [p, q] = shares();
  const double t = alpha_ + beta_;
  if (std::isfinite(t)) return p * q / (t + 1.0);
  const double big = std::fmax(alpha_, beta_);
  const double small = std::fmin(alpha_, beta_);
  return p * q / big / (1.0 + small / big + 1.0 / big);
}

// 1 / (alpha + beta + 1), as 0.5 / (alpha / 2 + beta / 2 + 1 / 2) where the sum leaves the doubles.
double BetaBinomialModel::overdispersion() const noexcept {
  const double t = alpha_ + beta_;
  return std::isfinite(t) ? 1.0 / (t + 1.0) : 0.5 / (0.5 * alpha_ + 0.5 * beta_ + 0.5);
}

double BetaBinomialModel::predictive_mean(std::uint64_t trials) const noexcept {
  return static_cast<double>(trials) * shares().p;
}

// n p q (alpha + beta + n) / (alpha + beta + 1).
double BetaBinomialModel::predictive_variance(std::uint64_t trials) const noexcept {
  const double n = static_cast<double>(trials);
  const auto [p, q] = shares();
  return n * p * q * sum_ratio(n);
}

}  // namespace kr::applied
