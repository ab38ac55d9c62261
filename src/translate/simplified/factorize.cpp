/*
 * Splits a covariance into independent shifts of the nominal yields. The matrix is decomposed into
 * eigenvalues and eigenvectors, small or slightly negative eigenvalues are set aside, and the rest
 * are taken from the largest down until the variance target or the cap is met. Each one taken
 * becomes an up and a down template around the nominal. The covariance is then rebuilt from the
 * finished templates and compared with the input, so the diagnostics describe what is actually
 * returned.
 */
#include "translate/simplified/factorize.hpp"

#include <algorithm>
#include <cmath>

#include "core/internal_fault.hpp"
#include "core/try.hpp"
#include "platform/number_text.hpp"
#include "translate/simplified/symmetric_eigen.hpp"
#include "translate/simplified/validate.hpp"

namespace kr::translate::simplified {
namespace {

using kr::platform::plain_float;

// Absolute floor: an eigenvalue must exceed it to count towards the original rank or to yield a
// component.
constexpr double kSignificant = 1e-10;
// Floor relative to the largest eigenvalue. It is the stricter of the two once the largest exceeds
// 100: at 1000 a direction needs more than 1e-9.
constexpr double kRelativeToLargest = 1e-12;
// Eigenvalues from here up to zero are taken as rounding noise and clipped; anything lower is an
// error.
constexpr double kNegativeTolerance = -1e-10;

std::unexpected<Error> invalid(std::string message) { return fail(Error::validation(std::move(message))); }

// The index is the eigenvector's position in the decomposition, kept because sorting moves the
// candidates.
struct Candidate {
  std::size_t index;
  double value;
};

}  // namespace

std::string component_name(std::string_view prefix, std::uint64_t position) {
  std::string digits = std::to_string(position);
  // The size test also keeps the unsigned subtraction from wrapping for longer numbers: 7 becomes
  // 007, while 1234 stays as it is.
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return std::string(prefix) + digits;
}

Result<std::vector<double>> apply_shift(std::string_view label, const std::vector<double>& nominal,
                                        const std::vector<double>& vector, double sign) {
  const std::size_t m = std::min(nominal.size(), vector.size());
  std::vector<double> out(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double x = nominal[i] + sign * vector[i];
    // Exactly zero is accepted. A nominal of 4 with a shift of 5 and sign -1 gives -1, and the
    // whole call fails with that bin's index.
    if (x < 0.0) {
      return invalid("factorized covariance produced negative " + std::string(label) + " template at bin " +
                     std::to_string(i) + ": " + plain_float(x));
    }
    out[i] = x;
  }
  return out;
}

Rows covariance_from_components(const std::vector<double>& nominal, std::size_t n,
                                const std::vector<SimplifiedBasisComponent>& components) {
  Rows out(n, std::vector<double>(n, 0.0));
  std::vector<double> d(n);
  for (const auto& c : components) {
    // Only the up template is used, so hi and nominal need at least n entries. Nominal (10, 20)
    // with hi (13, 24) gives d = (3, 4), which adds 9 and 16 on the diagonal and 12 off it.
    for (std::size_t i = 0; i < n; ++i) d[i] = c.hi[i] - nominal[i];
    // Upper triangle only: entry (s, r) receives the same products in the same order.
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t s = r; s < n; ++s) out[r][s] += d[r] * d[s];
    }
  }
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t s = 0; s < r; ++s) out[r][s] = out[s][r];
  }
  return out;
}

double matrix_trace(const Rows& rows, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    KR_ASSERT(i < rows.size() && i < rows[i].size(), "kr_translate::simplified::factorize",
              "matrix_trace needs n diagonal entries");
    sum += rows[i][i];
  }
  return sum;
}

Result<CovarianceFactorizationResult> factorize_covariance_matrix(const std::vector<double>& nominal,
                                                                  const Rows& total,
                                                                  const std::optional<Rows>& stat,
                                                                  double target,
                                                                  std::optional<std::uint64_t> max_components,
                                                                  std::string_view prefix) {
  if (!(std::isfinite(target) && target > 0.0 && target <= 1.0)) {
    return invalid("explained_variance_target must be in (0, 1], got " + plain_float(target));
  }
  if (max_components && *max_components == 0) return invalid("max_components must be >= 1 when provided");
  const std::size_t n = nominal.size();
  if (total.size() != n) {
    return invalid("nominal length mismatch: nominal=" + std::to_string(n) +
                   " covariance_dim=" + std::to_string(total.size()));
  }
  for (const auto& row : total) {
    if (row.size() != total.front().size()) return invalid("matrix rows must have equal length");
  }
  // A non-square matrix cannot be decomposed; validated documents never give one.
  if (n > 0 && total.front().size() != n) {
    return invalid("covariance matrix must be square: got " + std::to_string(total.front().size()) +
                   " columns expected " + std::to_string(n));
  }

  const SymmetricEigen eig = symmetric_eigen(total, true);
  const std::vector<double>& lambda = eig.values;

  double lambda_max = 0.0;
  for (double l : lambda) lambda_max = std::fmax(lambda_max, std::fmax(l, 0.0));
  // The trace equals the sum of all eigenvalues, clipped ones included, up to rounding. It is the
  // total variance that the target is measured against.
  double input_trace = 0.0;
  for (std::size_t i = 0; i < n; ++i) input_trace += eig.symmetric[i * n + i];

  CovarianceFactorizationResult result;
  auto& diag = result.diagnostics;
  std::vector<Candidate> candidates;
  for (std::size_t j = 0; j < lambda.size(); ++j) {
    const double l = lambda[j];
    if (l < kNegativeTolerance) {
      return invalid("uncertainty_model.total_covariance must be positive semidefinite within tolerance, min eigenvalue=" +
                     plain_float(l));
    }
    // The rank uses the absolute floor alone, so it can exceed the number of candidates, which
    // must also pass the relative floor.
    if (l > kSignificant) {
      ++diag.original_rank;
    } else if (l < 0.0) {
      ++diag.clipped_negative_eigenvalues;
      diag.max_clipped_negative_eigenvalue_magnitude = std::fmax(diag.max_clipped_negative_eigenvalue_magnitude, -l);
    }
    // With no positive eigenvalue there is nothing to keep, and the division by the largest is
    // avoided.
    if (lambda_max > 0.0) {
      const double c = std::fmax(l, 0.0);
      if (c > kSignificant && c / lambda_max > kRelativeToLargest) candidates.push_back({j, c});
    }
  }
  // Names follow this order, so the sort must be stable: directions with equal eigenvalues keep
  // the decomposition's order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.value > b.value; });

  const std::uint64_t limit = max_components ? *max_components : candidates.size();
  double retained_trace = 0.0;
  std::uint64_t k = 0;
  std::vector<std::pair<std::string, std::vector<double>>> taken;
  for (const Candidate& cand : candidates) {
    if (k >= limit) break;
    // The first candidate is always taken; a later one only while the retained sum is below the
    // target share. Eigenvalues 6, 3, 1 with target 0.8 need 8: 6 falls short, 3 brings it to 9,
    // and 1 is skipped.
    if (!(k == 0 || target * input_trace > retained_trace)) continue;
    // Scaling a unit eigenvector by the square root makes its outer product carry the eigenvalue:
    // 9 with (0.6, 0.8) gives (1.8, 2.4), whose squares sum to 9.
    const double scale = std::sqrt(cand.value);
    std::vector<double> w(n);
    for (std::size_t r = 0; r < n; ++r) w[r] = eig.vectors[cand.index * n + r] * scale;
    taken.emplace_back(component_name(prefix, k), std::move(w));
    retained_trace += cand.value;
    ++k;
  }

  // One negative template, up or down, fails the whole factorisation; no shortened component list
  // is returned.
  for (auto& [name, w] : taken) {
    auto hi = apply_shift("hi", nominal, w, 1.0);
    KR_TRY(hi);
    auto lo = apply_shift("lo", nominal, w, -1.0);
    KR_TRY(lo);
    result.components.push_back({std::move(name), std::move(*hi), std::move(*lo)});
  }

  // Built from the stored templates and not from the eigenvectors, so the residual covers dropped
  // directions as well as rounding in the shifts.
  result.reconstructed_covariance = covariance_from_components(nominal, n, result.components);
  double residual = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t s = 0; s < n; ++s) {
      const double d = eig.symmetric[r * n + s] - result.reconstructed_covariance[r][s];
      residual += d * d;
    }
  }

  diag.method = std::string(kFactorizationMethod);
  diag.retained_rank = k;
  // A zero or empty covariance has nothing to explain and reports 1.0 with no components.
  diag.explained_variance_fraction = input_trace > 0.0 ? retained_trace / input_trace : 1.0;
  diag.frobenius_residual = std::sqrt(residual);
  diag.input_trace = input_trace;
  diag.retained_trace = retained_trace;
  // The statistical part does not influence the components; it only splits the trace. A total of
  // 10 with a statistical trace of 4 leaves 6 as shared.
  if (stat) {
    const double stat_trace = matrix_trace(*stat, stat->size());
    diag.stat_covariance_trace = stat_trace;
    diag.shared_systematic_trace = matrix_trace(total, n) - stat_trace;
  }
  return result;
}

Result<CovarianceFactorizationResult> factorize_covariance_workspace(const SimplifiedLikelihoodWorkspace& doc) {
  KR_TRY(validate_simplified_likelihood(doc));
  // get_if gives a null pointer when the document holds a basis, which is reported as a validation
  // error.
  const auto* cov = std::get_if<SimplifiedCovariance>(&doc.uncertainty_model);
  if (cov == nullptr) return invalid("covariance factorization requires uncertainty_model.kind = covariance");
  return factorize_covariance_matrix(doc.background_nominal, cov->total_covariance, cov->stat_covariance, 1.0,
                                     std::nullopt, kCovarianceComponentPrefix);
}

}  // namespace kr::translate::simplified
