#include "combination/prepared.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/number_text.hpp"

namespace kr::combination {

namespace {

// The range mu is fitted in: the values' range padded by 50 times the larger of it, the
// total error and 1.
std::pair<double, double> mu_bounds_of(const Vector& values, double sigma_total) {
  double y_min = std::numeric_limits<double>::quiet_NaN();
  double y_max = std::numeric_limits<double>::quiet_NaN();
  for (Eigen::Index i = 0; i < values.size(); ++i) {
    y_min = std::fmin(y_min, values(i));
    y_max = std::fmax(y_max, values(i));
  }
  const double span = std::abs(y_max - y_min);
  const double width = std::isnan(span) ? sigma_total : std::fmax(sigma_total, span);
  const double pad = 50.0 * (std::isnan(width) ? 1.0 : std::fmax(width, 1.0));
  return {y_min - pad, y_max + pad};
}

// symmetric_pseudoinverse of a covariance in the scale of its largest diagonal entry, a power
// of 4 so that the Cholesky road gives the same numbers: the tolerances of the eigen road are
// meant for unit-sized matrices, and a covariance of 1e-62 fell below them whole (an indefinite
// one passed as semidefinite, a singular one inverted to zero).
Result<Matrix> pseudoinverse_in_scale(const Matrix& a) {
  const double top = a.rows() > 0 ? a.diagonal().maxCoeff() : 0.0;
  if (!(top > 0.0 && std::isfinite(top))) return symmetric_pseudoinverse(a);
  int e = 0;
  std::frexp(top, &e);
  const double scale = std::ldexp(1.0, 2 * (e / 2));
  if (scale == 1.0 || !std::isfinite(1.0 / scale)) return symmetric_pseudoinverse(a);
  auto inverse = symmetric_pseudoinverse(a / scale);
  if (!inverse) return inverse;
  return Matrix(*inverse / scale);
}

bool is_indefinite_refusal(const Error& error) {
  return error.kind() == kr::core::ErrorKind::Validation && error.message() == "matrix must be positive semidefinite";
}

// What makes systematic k's correlation indefinite (its entries lie within [-1, 1], as the
// spec's check holds them): its smallest eigenvalue, -delta, delta its regularisation shift.
std::string indefinite_corr(const SystematicSource& s, std::size_t k, double delta) {
  return "systematics[" + std::to_string(k) + "] ('" + s.name + "').corr is not (smallest eigenvalue " +
         kr::platform::debug_float(-delta) + ")";
}

// A covariance sum refused as indefinite, named by its first systematic whose correlation is
// indefinite (the statistical covariance passed its own check, and a sum of positive
// semidefinite terms is one); `deltas` are the systematics' regularisation shifts, above 0
// exactly for an indefinite correlation.
Error name_indefinite(const MeasurementCombinationSpec& spec, const std::vector<double>& deltas, bool known_size_only,
                      Error error) {
  if (!is_indefinite_refusal(error)) return error;
  std::string text = known_size_only ? "the fixed covariance (stat_covariance plus magnitudes x corr x magnitudes "
                                       "of each systematic with error_on_error 0) must be positive semidefinite"
                                     : "the total covariance (stat_covariance plus magnitudes x corr x magnitudes "
                                       "of every systematic) must be positive semidefinite";
  for (std::size_t k = 0; k < deltas.size(); ++k) {
    const SystematicSource& s = spec.systematics[k];
    if (!(deltas[k] > 0.0) || (known_size_only && s.error_on_error > 0.0)) continue;
    return Error::validation(text + "; " + indefinite_corr(s, k, deltas[k]));
  }
  return Error::validation(text);
}

// The regularised correlation of systematic k refused as indefinite: a shift too large for
// the decomposition's rounding (beyond about 1e10) leaves it so.
Error name_unregularisable(const SystematicSource& s, std::size_t k, double delta, Error error) {
  if (!is_indefinite_refusal(error)) return error;
  return Error::validation("systematics[" + std::to_string(k) + "] ('" + s.name +
                           "').corr plus its regularisation shift " + kr::platform::debug_float(delta) +
                           " on the diagonal must be positive semidefinite; " + indefinite_corr(s, k, delta));
}

}  // namespace

double SystematicPrepared::log_variance_coefficient() const noexcept {
  return 0.5 * static_cast<double>(rank()) + 1.0 / (4.0 * error_on_error * error_on_error);
}

double SystematicPrepared::log_variance_scale() const noexcept {
  return std::fmin(1.0, kLogVarianceScaleCurvature / std::sqrt(log_variance_coefficient()));
}

double SystematicPrepared::agreement_log_variance() const noexcept {
  return -std::log1p(2.0 * static_cast<double>(rank()) * error_on_error * error_on_error);
}

double SystematicPrepared::perfect_agreement_penalty() const noexcept {
  return log_variance_coefficient() * (1.0 + agreement_log_variance());
}

PenaltyTerms gamma_variance_penalty(const SystematicPrepared& s, double h, double lambda) noexcept {
  const double a = s.log_variance_coefficient();
  const double u = lambda - s.agreement_log_variance();
  const double em1 = std::expm1(-u);
  const double h_over_v = h * std::exp(-lambda);
  return {a * (em1 + u) + h_over_v, -a * em1 - h_over_v, a * (em1 + 1.0) + h_over_v};
}

optimize::Bounds PreparedSpecShared::bounds() const {
  optimize::Bounds b(n_params, mu_bounds);
  for (const IndexRange& r : theta_ranges) {
    for (std::size_t i = r.start; i < r.end; ++i) b[i] = {-kThetaBound, kThetaBound};
  }
  for (const auto& idx : log_variance_indices) {
    if (idx) b[*idx] = {-kLogVarianceBound, kLogVarianceBound};
  }
  return b;
}

double PreparedSpecShared::max_error_on_error() const noexcept {
  double m = 0.0;
  for (const auto& s : systematics) m = std::fmax(m, s.error_on_error);
  return m;
}

double PreparedSpecShared::penalty_offset() const noexcept {
  double f0 = 0.0;
  for (const auto& s : systematics) f0 += s.perfect_agreement_penalty();
  return f0;
}

PreparedSpec PreparedSpec::scaled(double k) const {
  auto out = std::make_shared<PreparedSpecShared>(*shared);
  const double k2 = k * k;
  out->fixed_covariance /= k2;
  out->fixed_precision *= k2;
  for (SystematicPrepared& s : out->systematics) {
    s.magnitudes /= k;
    s.loading /= k;
    s.scaled_corr_regularized /= k2;
  }
  out->mu_bounds = {shared->mu_bounds.first / k, shared->mu_bounds.second / k};
  out->sigma_total = shared->sigma_total / k;
  return PreparedSpec{observed_values / k, std::move(out)};
}

PreparedSpec PreparedSpec::shifted(double c) const {
  auto out = std::make_shared<PreparedSpecShared>(*shared);
  Vector values = (observed_values.array() - c).matrix();
  // From the shifted values: far from zero the bounds' padding can round away.
  out->mu_bounds = mu_bounds_of(values, shared->sigma_total);
  return PreparedSpec{std::move(values), std::move(out)};
}

double mu_reference(const PreparedSpec& prepared) noexcept {
  constexpr double kFarFromZero = 1e4;
  const Vector& y = prepared.observed_values;
  if (y.size() == 0 || !y.allFinite()) return 0.0;
  const double lo = y.minCoeff();
  const double hi = y.maxCoeff();
  const double sigma = prepared.shared->sigma_total;
  if (!(std::fmax(std::abs(lo), std::abs(hi)) > kFarFromZero * sigma)) return 0.0;
  return 0.5 * lo + 0.5 * hi;
}

double unit_scale(const PreparedSpecShared& shared) noexcept {
  const double sigma = shared.sigma_total;
  if (!(std::isfinite(sigma) && sigma > 0.0)) return 1.0;
  const long e = std::lround(std::log2(sigma));
  return std::ldexp(1.0, static_cast<int>(std::clamp(e, -900L, 900L)));
}

double gamma_variance_chi2(double f_hat) noexcept { return 2.0 * std::fmax(f_hat, 0.0); }

Result<PreparedSpec> PreparedSpec::from_spec(const MeasurementCombinationSpec& spec) {
  const std::size_t n = spec.measurements.size();
  const auto size = static_cast<Eigen::Index>(n);
  auto out = std::make_shared<PreparedSpecShared>();
  PreparedSpec prepared;
  prepared.observed_values.resize(size);
  for (std::size_t i = 0; i < n; ++i) prepared.observed_values(static_cast<Eigen::Index>(i)) = spec.measurements[i].value;
  out->poi = spec.poi;
  out->mu_design = Vector::Ones(size);

  auto v0 = matrix_from_rows(spec.stat_covariance, n, n);
  if (!v0) return fail(std::move(v0.error()));
  Matrix v = *v0;
  Matrix v_full = *v0;
  std::size_t start = 1;
  for (std::size_t k = 0; k < spec.systematics.size(); ++k) {
    const SystematicSource& src = spec.systematics[k];
    // Each systematic costs a few decompositions of an n x n matrix (about a second each at
    // n = 1500): a cancel request is seen between them.
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    auto c = matrix_from_rows(src.corr, n, n);
    if (!c) return fail(std::move(c.error()));
    Vector s(size);
    for (std::size_t i = 0; i < n; ++i) s(static_cast<Eigen::Index>(i)) = src.magnitudes[i];
    auto delta = corr_regularization_delta(*c);
    if (!delta) return fail(std::move(delta.error()));
    out->corr_regularization_deltas.push_back(*delta);
    const Matrix nominal = s.asDiagonal() * *c * s.asDiagonal();
    v_full += nominal;
    if (src.error_on_error > 0.0) {
      SystematicPrepared p;
      p.name = src.name;
      p.magnitudes = s;
      p.corr = *c;
      p.corr_regularized = *c + *delta * Matrix::Identity(size, size);
      auto solved = symmetric_eigen(p.corr_regularized);
      if (!solved) return fail(std::move(solved.error()));
      const Eigen::SelfAdjointEigenSolver<Matrix>& eig = *solved;
      std::vector<Eigen::Index> kept;
      for (Eigen::Index j = 0; j < size; ++j) {
        if (eig.eigenvalues()(j) > kRankTolerance) kept.push_back(j);
      }
      const auto r = static_cast<Eigen::Index>(kept.size());
      p.factor.resize(size, r);
      p.aux_center = Vector::Zero(r);
      Matrix basis(size, r);
      for (Eigen::Index j = 0; j < r; ++j) {
        basis.col(j) = eig.eigenvectors().col(kept[static_cast<std::size_t>(j)]);
        const double root = std::sqrt(eig.eigenvalues()(kept[static_cast<std::size_t>(j)]));
        p.factor.col(j) = root * basis.col(j);
        if (src.aux_mean != 0.0) p.aux_center(j) = src.aux_mean * basis.col(j).sum() / root;
      }
      // One product instead of r rank-one updates: the same projector, in a fraction of the
      // time for large n.
      auto projector = outer_product(basis);
      if (!projector) return fail(std::move(projector.error()));
      p.range_projector = std::move(*projector);
      if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
      auto pinv = symmetric_pseudoinverse(p.corr_regularized);
      if (!pinv) return fail(name_unregularisable(src, k, *delta, std::move(pinv.error())));
      p.corr_pinv = std::move(*pinv);
      p.loading = s.asDiagonal() * p.factor;
      p.scaled_corr_regularized = s.asDiagonal() * p.corr_regularized * s.asDiagonal();
      p.regularization_delta = *delta;
      p.error_on_error = src.error_on_error;
      p.aux_mean = src.aux_mean;
      out->theta_ranges.push_back({start, start + kept.size()});
      out->log_variance_indices.emplace_back(start + kept.size());
      start += kept.size() + 1;
      out->systematics.push_back(std::move(p));
    } else {
      v += nominal;
      // A systematic of known size still has its auxiliary mean: the measurements move by
      // aux_mean s o (P 1) (P the projector onto the range of its regularised correlation), the
      // mean an uncertain systematic's shift keeps as its error_on_error goes to 0.
      if (src.aux_mean != 0.0) {
        auto solved = symmetric_eigen(*c + *delta * Matrix::Identity(size, size));
        if (!solved) return fail(std::move(solved.error()));
        Vector ones_in_range = Vector::Zero(size);
        for (Eigen::Index j = 0; j < size; ++j) {
          if (!(solved->eigenvalues()(j) > kRankTolerance)) continue;
          const auto b = solved->eigenvectors().col(j);
          ones_in_range += b.sum() * b;
        }
        prepared.observed_values -= src.aux_mean * s.cwiseProduct(ones_in_range);
      }
    }
  }
  if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
  auto w = pseudoinverse_in_scale(v);
  if (!w) return fail(name_indefinite(spec, out->corr_regularization_deltas, true, std::move(w.error())));
  out->fixed_covariance = std::move(v);
  out->fixed_precision = std::move(*w);
  out->n_params = start;
  out->n_systematics = spec.systematics.size();

  if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
  auto w_full = pseudoinverse_in_scale(v_full);
  if (!w_full) return fail(name_indefinite(spec, out->corr_regularization_deltas, false, std::move(w_full.error())));
  const double d = w_full->sum();
  if (!(std::isfinite(d) && d > 0.0)) {
    return fail(Error::computation("invalid combination denominator from total covariance: " +
                                   kr::platform::plain_float(d)));
  }
  out->sigma_total = std::sqrt(1.0 / d);

  out->mu_bounds = mu_bounds_of(prepared.observed_values, out->sigma_total);
  prepared.shared = std::move(out);
  return prepared;
}

}  // namespace kr::combination
