/*
 * Evaluates the functions that the combination fit minimises: a quadratic form in the residual
 * plus a gamma-variance penalty per systematic, with gradients and, for the two explicit
 * objectives, Hessians. A call to eval or gradient goes through lookup, which answers from a
 * one-entry cache or calls the derived class's compute_value_and_gradient. The explicit objectives
 * keep the nuisance parameters in x and can also hand out the linear prediction and the penalty
 * separately. The profiled one eliminates them through a Cholesky solve and rebuilds them on
 * request in thetas. Index ranges fixed by the layout link each systematic to its part of x, so
 * each routine must use the same layout.
 */
#include "combination/objective.hpp"

#include <cmath>
#include <string>

#include "core/try.hpp"
#include "optimize/cached_objective.hpp"

namespace kr::combination {

namespace {

// A view into x, not a copy: x must outlive it, and the range is not checked here. The public
// entry points that take a whole x therefore compare its length with the layout first.
Eigen::Map<const Vector> slice(std::span<const double> x, const IndexRange& r) {
  return Eigen::Map<const Vector>(x.data() + r.start, static_cast<Eigen::Index>(r.size()));
}

// The Hessian of 1/2 r^T W r + sum_k penalty_k, r = y - G x (G: n x n_params, zero columns at
// the log-variances), as a column-major vector. `penalty` adds the blocks of systematic k
// (theta-theta, theta-lambda, lambda-lambda) given its theta range, lambda index and scale.
template <class Penalty>
std::vector<double> gamma_variance_hessian(const Matrix& g, const Matrix& w, Penalty&& penalty) {
  // The residual is linear in x, so the data part of the Hessian is exactly G^T W G, with no term
  // from the residual itself.
  const Matrix wg = w * g;
  Matrix h = g.transpose() * wg;
  // The penalty comes second because it adds to theta blocks already holding data terms. The
  // log-variance rows and columns are still zero here, thanks to the zero columns of G, so the
  // callbacks may assign to them outright.
  penalty(h);
  return std::vector<double>(h.data(), h.data() + h.size());
}

// Adds one systematic's penalty at lambda = ln v to f and to the gradient: w / v along its
// nuisance parameters (d their offset from the auxiliary mean, w the prior precision times d)
// and the gamma-variance terms at h = d.w / 2 along its log-variance.
void add_systematic_penalty(const SystematicPrepared& s, const IndexRange& range, std::optional<std::size_t> lv,
                            double lambda, const Vector& d, const Vector& w, double& f, std::vector<double>& gradient) {
  // The theta gradient of d.w / (2v) with w = P d and P symmetric is w / v.
  const Vector g = w / std::exp(lambda);
  for (std::size_t j = 0; j < range.size(); ++j) gradient[range.start + j] += g(static_cast<Eigen::Index>(j));
  if (!(s.error_on_error > 0.0)) return;
  const PenaltyTerms p = gamma_variance_penalty(s, 0.5 * d.dot(w), lambda);
  f += p.value;
  if (lv) gradient[*lv] += p.d_lambda;
}

}  // namespace

// Two threads that miss at the same point both compute it, and the later one to finish leaves its
// entry in the cache; that costs time, not correctness. A failed computation changes neither the
// cache nor the counter. Only the value and gradient of `out` are filled, not its x.
Result<void> CachedGvmObjective::lookup(std::span<const double> x, ObjectiveEvalCache& out) const {
  {
    // The inner block ends the lock before the computation starts, so a slow evaluation does not
    // hold up other threads.
    std::lock_guard<std::mutex> hold(lock_);
    if (cache_ && optimize::same_point(cache_->x, x)) {
      out.value = cache_->value;
      out.gradient = cache_->gradient;
      return {};
    }
  }
  auto computed = compute_value_and_gradient(x);
  if (!computed) return fail(std::move(computed.error()));
  // Copied out before the vectors are moved into the cache below; the reverse order would hand the
  // caller an empty gradient.
  out.value = computed->value;
  out.gradient = computed->gradient;
  std::lock_guard<std::mutex> hold(lock_);
  ++n_computed_;
  cache_ = ObjectiveEvalCache{std::move(computed->x), std::move(computed->gradient), computed->value};
  return {};
}

// Asking for the value and then the gradient at one point costs a single computation, as long as
// no other point was stored in between.
Result<double> CachedGvmObjective::eval(std::span<const double> x) const {
  ObjectiveEvalCache entry;
  KR_TRY(lookup(x, entry));
  return entry.value;
}

Result<std::vector<double>> CachedGvmObjective::gradient(std::span<const double> x) const {
  ObjectiveEvalCache entry;
  KR_TRY(lookup(x, entry));
  // The explicit move is needed: a member of a local object is not moved from implicitly on
  // return.
  return std::move(entry.gradient);
}

std::size_t CachedGvmObjective::n_computed() const noexcept {
  std::lock_guard<std::mutex> hold(lock_);
  return n_computed_;
}

// Works in the eigenbasis, where the prior of each nuisance vector has unit precision. With u = W
// r, the data part is r.u / 2 and its gradient along any linear parameter is minus its column of G
// times u, so u is computed once and reused.
Result<ValueAndGradient> MeasurementCombineObjective::compute_value_and_gradient(std::span<const double> x) const {
  const PreparedSpecShared& sh = *prepared_.shared;
  // Checked before any slice is taken, since those read x through a raw pointer.
  if (x.size() != sh.n_params) {
    return fail(Error::validation("objective parameter length mismatch: got=" + std::to_string(x.size()) +
                                  " expected=" + std::to_string(sh.n_params)));
  }
  Vector p = x[0] * sh.mu_design;
  for (std::size_t k = 0; k < sh.systematics.size(); ++k) {
    p.noalias() += sh.systematics[k].loading * slice(x, sh.theta_ranges[k]);
  }
  const Vector r = prepared_.observed_values - p;
  const Vector u = sh.fixed_precision * r;
  ValueAndGradient out;
  out.x.assign(x.begin(), x.end());
  out.gradient.assign(sh.n_params, 0.0);
  out.gradient[0] = -sh.mu_design.dot(u);
  double f = 0.5 * r.dot(u);
  for (std::size_t k = 0; k < sh.systematics.size(); ++k) {
    const SystematicPrepared& s = sh.systematics[k];
    const IndexRange& range = sh.theta_ranges[k];
    const auto& lv = sh.log_variance_indices[k];
    // Without a log-variance entry the variance stays at v = exp(0) = 1, an ordinary unit-width
    // constraint.
    const double lambda = lv ? x[*lv] : 0.0;
    const double v = std::exp(lambda);
    const Vector d = slice(x, range) - s.aux_center;
    // The first term pulls theta towards explaining the residual, the second back to the auxiliary
    // centre, more weakly as v grows.
    const Vector g = -s.loading.transpose() * u + d / v;
    for (std::size_t j = 0; j < range.size(); ++j) out.gradient[range.start + j] = g(static_cast<Eigen::Index>(j));
    if (s.error_on_error > 0.0) {
      // The penalty takes h = S / 2, half the squared offset, not S itself: an offset of (3, 4)
      // gives S = 25 and h = 12.5.
      const PenaltyTerms p = gamma_variance_penalty(s, 0.5 * d.squaredNorm(), lambda);
      f += p.value;
      if (lv) out.gradient[*lv] = p.d_lambda;
    }
  }
  out.value = f;
  return out;
}

// Only the log-variances get a scale of their own; mu and the nuisance parameters keep 1.
std::vector<double> MeasurementCombineObjective::parameter_scales() const {
  const PreparedSpecShared& sh = *prepared_.shared;
  std::vector<double> scales(sh.n_params, 1.0);
  for (std::size_t k = 0; k < sh.systematics.size(); ++k) {
    if (const auto& lv = sh.log_variance_indices[k]) scales[*lv] = sh.systematics[k].log_variance_scale();
  }
  return scales;
}

// Holds the same linear map as the prediction in compute_value_and_gradient, so a change to one
// must be made to the other. Columns not written stay zero, which is what keeps the log-variances
// out of the data term.
Matrix MeasurementCombineObjective::prediction_matrix() const {
  const PreparedSpecShared& sh = *prepared_.shared;
  const auto n = static_cast<Eigen::Index>(prepared_.n());
  Matrix g = Matrix::Zero(n, static_cast<Eigen::Index>(sh.n_params));
  g.col(0) = sh.mu_design;
  for (std::size_t k = 0; k < sh.systematics.size(); ++k) {
    const IndexRange& r = sh.theta_ranges[k];
    g.middleCols(static_cast<Eigen::Index>(r.start), static_cast<Eigen::Index>(r.size())) = sh.systematics[k].loading;
  }
  return g;
}

void MeasurementCombineObjective::add_penalty(std::span<const double> x, double& f,
                                              std::vector<double>& gradient) const {
  const PreparedSpecShared& sh = *prepared_.shared;
  for (std::size_t k = 0; k < sh.systematics.size(); ++k) {
    const SystematicPrepared& s = sh.systematics[k];
    const auto& lv = sh.log_variance_indices[k];
    const Vector d = slice(x, sh.theta_ranges[k]) - s.aux_center;
    // With unit prior precision w equals d, hence d is passed twice and d.w is its squared norm.
    add_systematic_penalty(s, sh.theta_ranges[k], lv, lv ? x[*lv] : 0.0, d, d, f, gradient);
  }
}

// Expects h to hold the data part already: the theta diagonal is added to, while the blocks that
// touch a log-variance are assigned and would overwrite earlier content.
void MeasurementCombineObjective::add_penalty_hessian(std::span<const double> x, Matrix& h) const {
  const PreparedSpecShared& sh = *prepared_.shared;
  for (std::size_t k = 0; k < sh.systematics.size(); ++k) {
    const SystematicPrepared& s = sh.systematics[k];
    const IndexRange& r = sh.theta_ranges[k];
    const auto& lv = sh.log_variance_indices[k];
    const double lambda = lv ? x[*lv] : 0.0;
    const double v = std::exp(lambda);
    const auto start = static_cast<Eigen::Index>(r.start);
    const auto size = static_cast<Eigen::Index>(r.size());
    h.block(start, start, size, size).diagonal().array() += 1.0 / v;
    // With a fixed variance there is no lambda row or column to fill, and the unit precision added
    // above is the whole penalty Hessian.
    if (!lv) continue;
    const Vector d = slice(x, r) - s.aux_center;
    const auto l = static_cast<Eigen::Index>(*lv);
    // The theta gradient is d / v with v = exp(lambda), so its derivative along lambda is -d / v.
    // For d = 2 and v = 4 the gradient is 0.5 and the coupling -0.5. Both mirror blocks are
    // written to keep h symmetric.
    h.block(start, l, size, 1) = -d / v;
    h.block(l, start, 1, size) = -d.transpose() / v;
    h(l, l) = gamma_variance_penalty(s, 0.5 * d.squaredNorm(), lambda).d2_lambda;
  }
}

// A wrong length gives no Hessian instead of an error. The result is symmetric, so its
// column-major order reads the same by rows.
std::optional<std::vector<double>> MeasurementCombineObjective::exact_hessian(std::span<const double> x) const {
  const PreparedSpecShared& sh = *prepared_.shared;
  if (x.size() != sh.n_params) return std::nullopt;
  return gamma_variance_hessian(prediction_matrix(), sh.fixed_precision, [&](Matrix& h) { add_penalty_hessian(x, h); });
}

// Lays out x as mu, then n thetas and one log-variance per systematic. For n = 3 and two
// systematics the thetas are [1, 4) and [5, 8), the log-variances 4 and 8, and n_params_ ends at 9
// = 1 + 2 * (3 + 1).
PaperMeasurementCombineObjective::PaperMeasurementCombineObjective(const PreparedSpec& prepared)
    : prepared_(prepared) {
  const std::size_t n = prepared.n();
  std::size_t a = 1;
  for (std::size_t k = 0; k < prepared.shared->systematics.size(); ++k) {
    theta_ranges_.push_back({a, a + n});
    log_variance_indices_.push_back(a + n);
    a += n + 1;
  }
  n_params_ = a;
}

std::vector<double> PaperMeasurementCombineObjective::parameter_scales() const {
  const PreparedSpecShared& sh = *prepared_.shared;
  std::vector<double> scales(n_params_, 1.0);
  for (std::size_t k = 0; k < log_variance_indices_.size(); ++k) {
    scales[log_variance_indices_[k]] = sh.systematics[k].log_variance_scale();
  }
  return scales;
}

optimize::Bounds PaperMeasurementCombineObjective::bounds() const {
  // Every entry starts with the bounds of mu; the loops below replace all but entry 0, because the
  // theta ranges and log-variance indices together cover the rest.
  optimize::Bounds b(n_params_, prepared_.shared->mu_bounds);
  for (const IndexRange& r : theta_ranges_) {
    for (std::size_t i = r.start; i < r.end; ++i) b[i] = {-kThetaBound, kThetaBound};
  }
  for (std::size_t i : log_variance_indices_) b[i] = {-kLogVarianceBound, kLogVarianceBound};
  return b;
}

Vector PaperMeasurementCombineObjective::effective_theta(std::span<const double> x, std::size_t k) const {
  const SystematicPrepared& s = prepared_.shared->systematics[k];
  const auto theta = slice(x, theta_ranges_[k]);
  // At full rank the projection is the identity, so the product is skipped.
  if (s.full_rank()) return theta;
  return s.range_projector * theta;
}

Matrix PaperMeasurementCombineObjective::prediction_matrix() const {
  const PreparedSpecShared& sh = *prepared_.shared;
  const auto n = static_cast<Eigen::Index>(prepared_.n());
  Matrix g = Matrix::Zero(n, static_cast<Eigen::Index>(n_params_));
  g.col(0) = sh.mu_design;
  for (std::size_t k = 0; k < sh.systematics.size(); ++k) {
    const SystematicPrepared& s = sh.systematics[k];
    // The block spans the n theta columns only and stops short of the log-variance column that
    // follows, which must stay zero.
    auto block = g.middleCols(static_cast<Eigen::Index>(theta_ranges_[k].start), n);
    if (s.full_rank()) {
      block = s.magnitudes.asDiagonal();
    } else {
      // Projects first and scales second, matching effective_theta, so a theta component outside
      // the correlation's range moves no prediction.
      block = s.magnitudes.asDiagonal() * s.range_projector;
    }
  }
  return g;
}

void PaperMeasurementCombineObjective::add_penalty(std::span<const double> x, double& f,
                                                   std::vector<double>& gradient) const {
  const PreparedSpecShared& sh = *prepared_.shared;
  for (std::size_t k = 0; k < sh.systematics.size(); ++k) {
    const SystematicPrepared& s = sh.systematics[k];
    const std::size_t lv = log_variance_indices_[k];
    // The auxiliary mean is a single number here, subtracted from each of the n components. The
    // prior precision is the pseudo-inverse of the correlation, so w differs from d and both are
    // passed on.
    const Vector d = slice(x, theta_ranges_[k]).array() - s.aux_mean;
    add_systematic_penalty(s, theta_ranges_[k], lv, x[lv], d, s.corr_pinv * d, f, gradient);
  }
}

void PaperMeasurementCombineObjective::add_penalty_hessian(std::span<const double> x, Matrix& h) const {
  const PreparedSpecShared& sh = *prepared_.shared;
  const auto n = static_cast<Eigen::Index>(prepared_.n());
  for (std::size_t k = 0; k < sh.systematics.size(); ++k) {
    const SystematicPrepared& s = sh.systematics[k];
    const auto start = static_cast<Eigen::Index>(theta_ranges_[k].start);
    const auto l = static_cast<Eigen::Index>(log_variance_indices_[k]);
    const double lambda = x[log_variance_indices_[k]];
    const double v = std::exp(lambda);
    const Vector d = slice(x, theta_ranges_[k]).array() - s.aux_mean;
    const Vector w = s.corr_pinv * d;
    // Same structure as in the eigenbasis, with the full matrix corr_pinv / v in place of a
    // diagonal. It is added because diag(s) W diag(s), projected where needed, is already in this
    // block.
    h.block(start, start, n, n) += s.corr_pinv / v;
    h.block(start, l, n, 1) = -w / v;
    h.block(l, start, 1, n) = -w.transpose() / v;
    h(l, l) = gamma_variance_penalty(s, 0.5 * d.dot(w), lambda).d2_lambda;
  }
}

std::optional<std::vector<double>> PaperMeasurementCombineObjective::exact_hessian(std::span<const double> x) const {
  if (x.size() != n_params_) return std::nullopt;
  return gamma_variance_hessian(prediction_matrix(), prepared_.shared->fixed_precision,
                                [&](Matrix& h) { add_penalty_hessian(x, h); });
}

Result<ValueAndGradient> PaperMeasurementCombineObjective::compute_value_and_gradient(std::span<const double> x) const {
  const PreparedSpecShared& sh = *prepared_.shared;
  if (x.size() != n_params_) {
    return fail(Error::validation("paper objective parameter length mismatch: got=" + std::to_string(x.size()) +
                                  " expected=" + std::to_string(n_params_)));
  }
  Vector r = prepared_.observed_values - x[0] * sh.mu_design;
  for (std::size_t k = 0; k < sh.systematics.size(); ++k) {
    // Uses the projected theta, whereas the penalty below takes theta as it stands in x.
    r.array() -= sh.systematics[k].magnitudes.array() * effective_theta(x, k).array();
  }
  const Vector u = sh.fixed_precision * r;
  ValueAndGradient out;
  out.x.assign(x.begin(), x.end());
  out.gradient.assign(n_params_, 0.0);
  out.gradient[0] = -u.sum();
  double f = 0.5 * r.dot(u);
  for (std::size_t k = 0; k < sh.systematics.size(); ++k) {
    const SystematicPrepared& s = sh.systematics[k];
    const IndexRange& range = theta_ranges_[k];
    const double lambda = x[log_variance_indices_[k]];
    const double v = std::exp(lambda);
    const Vector d = slice(x, range).array() - s.aux_mean;
    const Vector w = s.corr_pinv * d;
    Vector data = s.magnitudes.cwiseProduct(u);
    // The chain rule through s * (P theta) gives P^T (s * u); the projector is applied as it is,
    // which relies on its being symmetric.
    if (!s.full_rank()) data = s.range_projector * data;
    const Vector g = w / v - data;
    for (std::size_t j = 0; j < range.size(); ++j) out.gradient[range.start + j] = g(static_cast<Eigen::Index>(j));
    const PenaltyTerms p = gamma_variance_penalty(s, 0.5 * d.dot(w), lambda);
    f += p.value;
    out.gradient[log_variance_indices_[k]] = p.d_lambda;
  }
  out.value = f;
  return out;
}

// Tests the covariance that solve builds when all log-variances are 0, that is v = 1 for each
// systematic. A cancel request also comes back as false, so false does not prove that the form is
// unusable.
bool ProfiledPaperObjective::applies(const PreparedSpec& prepared) {
  const PreparedSpecShared& sh = *prepared.shared;
  Matrix total = sh.fixed_covariance;
  for (const SystematicPrepared& s : sh.systematics) {
    if (s.aux_mean != 0.0) return false;
    total += s.scaled_corr_regularized;
  }
  // A singular fixed covariance is fine as long as the systematics fill its null space: the
  // profiled form is then the limit of a vanishing extra variance there, where the explicit
  // objectives' pseudo-inverse leaves those directions free (a residual the statistics
  // forbid cost nothing, and the result missed the closed form as error_on_error went to 0).
  return is_well_conditioned_spd(total);
}

std::vector<double> ProfiledPaperObjective::parameter_scales() const {
  const PreparedSpecShared& sh = *prepared_.shared;
  std::vector<double> scales(n_params(), 1.0);
  for (std::size_t k = 0; k < sh.systematics.size(); ++k) scales[1 + k] = sh.systematics[k].log_variance_scale();
  return scales;
}

optimize::Bounds ProfiledPaperObjective::bounds() const {
  optimize::Bounds b(n_params(), prepared_.shared->mu_bounds);
  // Entry 0 is mu and keeps its bounds; the rest are log-variances, one per systematic in order.
  for (std::size_t i = 1; i < b.size(); ++i) b[i] = {-kLogVarianceBound, kLogVarianceBound};
  return b;
}

// Builds and factors the covariance afresh at each call. The vector alpha = total^-1 d is all that
// the value, the gradient and the thetas need, so the inverse is never formed.
Result<std::pair<Vector, Vector>> ProfiledPaperObjective::solve(std::span<const double> x) const {
  const PreparedSpecShared& sh = *prepared_.shared;
  if (x.size() != n_params()) {
    return fail(Error::validation("profiled objective parameter length mismatch: got=" + std::to_string(x.size()) +
                                  " expected=" + std::to_string(n_params())));
  }
  Matrix total = sh.fixed_covariance;
  for (std::size_t k = 0; k < sh.systematics.size(); ++k) {
    total.noalias() += std::exp(x[1 + k]) * sh.systematics[k].scaled_corr_regularized;
  }
  Eigen::LLT<Matrix> llt(total);
  // A covariance that loses positive definiteness numerically ends in an error here, before the
  // factor is used.
  if (llt.info() != Eigen::Success) {
    return fail(Error::computation("profiled combination covariance is not positive definite"));
  }
  Vector d = prepared_.observed_values - x[0] * sh.mu_design;
  Vector alpha = llt.solve(d);
  return std::pair<Vector, Vector>{std::move(alpha), std::move(d)};
}

// At the profiled minimum the thetas contribute no gradient of their own, so differentiating the
// covariance alone is enough.
Result<ValueAndGradient> ProfiledPaperObjective::compute_value_and_gradient(std::span<const double> x) const {
  const PreparedSpecShared& sh = *prepared_.shared;
  KR_TRY_ASSIGN(solved, solve(x));
  const auto& [alpha, d] = solved;
  ValueAndGradient out;
  out.x.assign(x.begin(), x.end());
  out.gradient.assign(n_params(), 0.0);
  out.gradient[0] = -sh.mu_design.dot(alpha);
  double f = 0.5 * d.dot(alpha);
  for (std::size_t k = 0; k < sh.systematics.size(); ++k) {
    const SystematicPrepared& s = sh.systematics[k];
    const double lambda = x[1 + k];
    // The penalty without its data part (h = 0): that part is in the quadratic form.
    const PenaltyTerms p = gamma_variance_penalty(s, 0.0, lambda);
    f += p.value;
    // The derivative of 1/2 d^T T^-1 d along lambda is -1/2 v alpha^T S alpha. With scalars V = S
    // = v = 1 and d = 2, T = 2 and alpha = 1: the quadratic form is 1 and this term -0.5, as 2 /
    // (1 + v) confirms.
    out.gradient[1 + k] = p.d_lambda - 0.5 * std::exp(lambda) * alpha.dot(s.scaled_corr_regularized * alpha);
  }
  out.value = f;
  return out;
}

Result<std::vector<Vector>> ProfiledPaperObjective::thetas(std::span<const double> x) const {
  const PreparedSpecShared& sh = *prepared_.shared;
  KR_TRY_ASSIGN(solved, solve(x));
  std::vector<Vector> out;
  for (std::size_t k = 0; k < sh.systematics.size(); ++k) {
    const SystematicPrepared& s = sh.systematics[k];
    // Each theta is the share of the residual that its systematic takes up. In the scalar case V =
    // S = v = 1, d = 2, alpha is 1 and theta is 1: half the residual goes to the systematic, half
    // to the statistics.
    out.push_back(std::exp(x[1 + k]) * (s.corr_regularized * s.magnitudes.cwiseProduct(solved.first)));
  }
  return out;
}

}  // namespace kr::combination
