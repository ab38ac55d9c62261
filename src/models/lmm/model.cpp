#include "models/lmm/model.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <tuple>
#include <utility>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "core/sort_in_runs.hpp"
#include "core/try.hpp"
#include "core/unit_scale.hpp"
#include "models/regression/aliased.hpp"
#include "platform/cancel.hpp"
#include "platform/memory.hpp"
#include "platform/number_text.hpp"

namespace kr::models::lmm {

namespace {

using kr::models::regression::check_params;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kFdStep = 1e-5;

bool positive_finite(double v) noexcept { return std::isfinite(v) && v > 0.0; }

// A group's random part in the coordinates of its own centred slope column. With U = [1, z]
// the group's random-effects design, a = (tau_alpha, tau_u) / sigma_y and W = U diag(a),
// V = sigma_y^2 (I + W W'); write U = [1, d] T, d = z - mean z over the group, T = [[1, zb],
// [0, 1]], so W = [1, d] B with B = T diag(a), and [1, d]'[1, d] = diag(n, S), S the group's
// spread of z. Then N = I + W'W, M = N^-1, K = W'W M = I - M, Q = B M B' (the projection
// W M W' in [1, d] coordinates) and R = B M have closed forms that are sums of positive
// parts, with det N = 1 + n h11 + S h22 + n S a1^2 a2^2 (H = B B'):
//   Q = [[h11 + S a1^2 a2^2, h12], [h12, h22 + n a1^2 a2^2]] / det,
//   R = [[a1 (1 + S a2^2), zb a2], [-n zb a1 a2^2, a2 (1 + n a1^2)]] / det,
//   M W' u = (a1 (s + a2^2 (S s - n zb sd)), a2 (zb s + (1 + n a1^2) sd)) / det
// for s = sum u, sd = sum d u. Formed from the raw sums of z, the same numbers subtract
// terms of the size zb^2 from one another: with a slope column 1e6 from zero every digit
// went. And u' (I + W W')^-1 u = e'e + v'v with v = M W'u, e = u - W v, a sum of squares
// where u'u - u'W M W'u cancelled.
struct GroupForms {
  double a1 = 0.0;
  double a2 = 0.0;
  double zb = 0.0;
  double n = 0.0;
  double spread = 0.0;
  double det = 1.0;
  double m11 = 0.0, m12 = 0.0, m22 = 0.0;
  double k11 = 0.0, k12 = 0.0, k22 = 0.0;
  double q11 = 0.0, q12 = 0.0, q22 = 0.0;
  double r11 = 0.0, r12 = 0.0, r21 = 0.0, r22 = 0.0;

  // M W'u from sum u and sum d u.
  std::pair<double, double> v(double s, double sd) const {
    return {a1 * (s + a2 * a2 * (spread * s - n * zb * sd)) / det, a2 * (zb * s + (1.0 + n * a1 * a1) * sd) / det};
  }
  // W M W'u = c0 + c1 d from sum u and sum d u.
  std::pair<double, double> fitted(double s, double sd) const { return {q11 * s + q12 * sd, q12 * s + q22 * sd}; }
};

Result<GroupForms> group_forms(const GroupData& g, bool slope, double a1, double a2) {
  GroupForms f;
  f.n = g.n_rows;
  f.a1 = a1;
  if (slope) {
    f.a2 = a2;
    f.zb = g.sum_z / g.n_rows;
    f.spread = g.spread_z2;
  }
  const double n = f.n;
  const double s = f.spread;
  const double aa = (a1 * f.a2) * (a1 * f.a2);
  const double h11 = a1 * a1 + f.zb * f.zb * f.a2 * f.a2;
  const double h12 = f.zb * f.a2 * f.a2;
  const double h22 = f.a2 * f.a2;
  f.det = 1.0 + n * h11 + s * h22 + n * s * aa;
  if (!std::isfinite(f.det) || !(f.det > 0.0)) return fail(Error::validation("invalid mixed-model determinant"));
  const double t11 = a1 * a1 * n;
  const double t12 = a1 * f.a2 * n * f.zb;
  const double t22 = f.a2 * f.a2 * (n * f.zb * f.zb + s);
  f.m11 = (1.0 + t22) / f.det;
  f.m22 = (1.0 + t11) / f.det;
  f.m12 = -t12 / f.det;
  f.k11 = (t11 + n * s * aa) / f.det;
  f.k22 = (t22 + n * s * aa) / f.det;
  f.k12 = t12 / f.det;
  f.q11 = (h11 + s * aa) / f.det;
  f.q12 = h12 / f.det;
  f.q22 = (h22 + n * aa) / f.det;
  f.r11 = a1 * (1.0 + s * f.a2 * f.a2) / f.det;
  f.r12 = f.zb * f.a2 / f.det;
  f.r21 = -n * f.zb * a1 * f.a2 * f.a2 / f.det;
  f.r22 = f.a2 * (1.0 + n * a1 * a1) / f.det;
  return f;
}

double population_sd(const std::vector<double>& v) {
  double mean = 0.0;
  for (double e : v) mean += e;
  mean /= static_cast<double>(v.size());
  double ss = 0.0;
  for (double e : v) ss += (e - mean) * (e - mean);
  return std::sqrt(ss / static_cast<double>(v.size()));
}

// Rows between two looks for a cancel in the passes over all rows.
constexpr std::uint64_t kRowsPerPoll = std::uint64_t{1} << 15;

// The cancel error once the call is cancelled: the passes over the groups look for it
// before each group (a pass of a large model takes a second).
Result<void> poll_cancel() {
  if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
  return {};
}

// Floors at 1e-6 (a NaN too); 1 with fewer than two values.
double scale_start(const std::vector<double>& v) {
  if (v.size() < 2) return 1.0;
  const double sd = population_sd(v);
  return sd >= 1e-6 ? sd : 1e-6;
}

// The centre of each column of x far from zero beside its spread (kr::core::far_centre of
// the column), 0 for the others; empty where none is, or on a cancel (the fit that asked
// stops at its next look). Three passes over the rows in order, all columns at once.
std::vector<double> far_column_centres(const DenseX& x) {
  const std::size_t p = static_cast<std::size_t>(x.p);
  std::vector<kr::core::ScaledMoments> m(p);
  std::vector<double> top(p, 0.0);
  const auto stopped = [](std::uint64_t i) { return i % kRowsPerPoll == 0 && kr::platform::cancel::cancelled(); };
  for (std::uint64_t i = 0; i < x.n; ++i) {
    if (stopped(i)) return {};
    for (std::size_t j = 0; j < p; ++j) top[j] = std::fmax(top[j], std::fabs(x.row(i)[j]));
  }
  const double count = static_cast<double>(x.n);
  if (count < 2.0) return {};
  for (std::size_t j = 0; j < p; ++j) m[j].pre = top[j] > 0.0 ? std::ldexp(1.0, std::ilogb(top[j])) : 1.0;
  for (std::uint64_t i = 0; i < x.n; ++i) {
    if (stopped(i)) return {};
    for (std::size_t j = 0; j < p; ++j) m[j].mean += x.row(i)[j] / m[j].pre;
  }
  for (auto& e : m) e.mean /= count;
  for (std::uint64_t i = 0; i < x.n; ++i) {
    if (stopped(i)) return {};
    for (std::size_t j = 0; j < p; ++j) {
      const double d = x.row(i)[j] / m[j].pre - m[j].mean;
      m[j].sd += d * d;
    }
  }
  std::vector<double> centres(p, 0.0);
  bool any = false;
  for (std::size_t j = 0; j < p; ++j) {
    m[j].sd = std::sqrt(m[j].sd / count);
    centres[j] = kr::core::far_centre(m[j], 8);
    any = any || centres[j] != 0.0;
  }
  if (!any) centres.clear();
  return centres;
}

}  // namespace

Result<LmmMarginalModel> LmmMarginalModel::create(kr::models::regression::DesignInput x, std::vector<double> y,
                                                  bool include_intercept, std::vector<std::uint64_t> group_idx,
                                                  std::uint64_t n_groups, std::optional<std::uint64_t> feature_idx) {
  // A cancel is looked for between the steps of the set-up (the copy, the checks, the sort
  // of the labels in runs, the rows of each group every 2^16 rows, the sums of each group).
  const auto stop = [] { return kr::platform::cancel::cancelled(); };
  // An intercept-only model (y ~ 1 + (1|g)) holds its intercept as a column of ones.
  const bool ones = include_intercept && x.n_rows() > 0 && x.n_cols() == 0;
  auto dense = std::move(x).build(ones, ones);
  KR_TRY(dense);
  if (stop()) return fail(kr::platform::cancel::cancelled_error());
  const std::uint64_t n = dense->n;
  const std::uint64_t p = dense->p - (ones ? 1 : 0);
  KR_TRY(kr::models::regression::validate_xy_dims(n, dense->p, dense->size(), y.size()));
  if (!kr::models::regression::all_finite(y)) return fail(Error::validation("y must contain only finite values"));
  if (n_groups == 0) return fail(Error::validation("n_groups must be > 0"));
  if (n_groups > kr::models::regression::kMaxGroups) {
    return fail(Error::validation(kr::models::regression::too_many_groups()));
  }
  // A count whose group records (one per group) the machine's memory could not hold is
  // refused; the records below are kept for the groups in use only.
  const double group_bytes = static_cast<double>(n_groups) * static_cast<double>(sizeof(GroupData));
  const double available = static_cast<double>(kr::platform::available_memory_bytes());
  if (group_bytes > available) {
    return fail(Error::validation("n_groups = " + std::to_string(n_groups) + " needs about " +
                                  kr::platform::plain_float(group_bytes) + " bytes, more than the " +
                                  kr::platform::plain_float(available) + " bytes of memory available"));
  }
  if (group_idx.size() != n) {
    return fail(Error::validation("group_idx length must match n: expected " + std::to_string(n) + ", got " +
                                  std::to_string(group_idx.size())));
  }
  for (std::uint64_t g : group_idx) {
    if (g >= n_groups) return fail(Error::validation("group_idx must be in [0, n_groups)"));
  }
  if (feature_idx && *feature_idx >= p) {
    return fail(Error::validation("feature_idx must be in [0, p), got " + std::to_string(*feature_idx) +
                                  " (p=" + std::to_string(p) + ")"));
  }
  LmmMarginalModel m;
  m.x_ = std::move(*dense);
  m.y_ = std::move(y);
  m.include_intercept_ = include_intercept && !ones;
  m.ones_column_ = ones;
  m.feature_idx_ = feature_idx;
  // Only the groups that have rows are kept, in label order: an empty group adds nothing to
  // the likelihood, and a large n_groups with few labels in use costs no memory.
  std::vector<std::uint64_t> labels(group_idx);
  if (!kr::core::sort_in_runs(labels, std::less<>{}, stop)) return fail(kr::platform::cancel::cancelled_error());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  m.groups_.resize(labels.size());
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i % kr::core::kSortRun == 0 && stop()) return fail(kr::platform::cancel::cancelled_error());
    const auto at = std::lower_bound(labels.begin(), labels.end(), group_idx[i]) - labels.begin();
    m.groups_[static_cast<std::size_t>(at)].rows.push_back(i);
  }
  if (stop()) return fail(kr::platform::cancel::cancelled_error());
  for (GroupData& g : m.groups_) {
    g.n_rows = static_cast<double>(g.rows.size());
    if (!feature_idx) continue;
    for (std::uint64_t i : g.rows) {
      const double z = m.x_.row(i)[*feature_idx];
      g.sum_z += z;
      g.sum_z2 += z * z;
    }
    if (g.rows.empty()) continue;
    const double mean = g.sum_z / g.n_rows;
    for (std::uint64_t i : g.rows) {
      const double dz = m.x_.row(i)[*feature_idx] - mean;
      g.spread_z2 += dz * dz;
    }
  }
  if (m.include_intercept_) {
    m.column_means_ = kr::models::regression::column_means(m.x_, true);
    m.column_means_.erase(m.column_means_.begin());  // (the intercept's 1)
  }
  KR_TRY_ASSIGN(aliased, kr::models::regression::find_aliased_columns(
                             m.x_, kr::models::regression::intercept_lead(m.include_intercept_), m.parameter_names()));
  m.aliased_ = std::move(aliased);
  return m;
}

Result<void> LmmMarginalModel::check_reml_groups() const {
  if (groups_.size() >= 2) return {};
  return fail(Error::validation("use_reml needs observations in at least 2 groups, got " +
                                std::to_string(groups_.size()) +
                                ": the random effects of one group cannot be told from the fixed effects"));
}

double LmmMarginalModel::xt(std::uint64_t i, std::uint64_t j) const noexcept {
  if (include_intercept_) return j == 0 ? 1.0 : x_.row(i)[j - 1];
  return x_.row(i)[j];
}

double LmmMarginalModel::centred_xt(std::uint64_t i, std::uint64_t j) const noexcept {
  if (j == 0 || column_means_.empty()) return xt(i, j);
  return x_.row(i)[j - 1] - column_means_[j - 1];
}

double LmmMarginalModel::residual(std::uint64_t i, std::span<const double> beta) const noexcept {
  return y_[i] - kr::models::regression::linear_predictor(x_.row(i), x_.p, beta, include_intercept_);
}

std::vector<std::string> LmmMarginalModel::parameter_names() const {
  auto names = ones_column_ ? std::vector<std::string>{"intercept"}
                            : kr::models::regression::coefficient_names(x_.p, include_intercept_);
  names.emplace_back("log_sigma_y");
  names.emplace_back("log_tau_alpha");
  if (feature_idx_) names.push_back("log_tau_u_beta" + std::to_string(*feature_idx_ + 1));
  return names;
}

kr::Bounds LmmMarginalModel::parameter_bounds() const {
  kr::Bounds b(static_cast<std::size_t>(dim()), {-kInf, kInf});
  kr::models::regression::hold_aliased(b, aliased_);
  return b;
}

std::vector<double> LmmMarginalModel::parameter_init() const {
  // Far from unit size, the view's start in the user's units (the floors of the scales below
  // are for a response of unit size).
  if (auto view = unit_scale_view()) {
    std::vector<double> init = view->parameter_init();
    const std::size_t k = static_cast<std::size_t>(n_fixed());
    const double shift = std::log(view->factor_);
    for (std::size_t j = k; j < init.size(); ++j) init[j] += shift;
    view->fixed_to_user(std::span<double>(init).first(std::min(k, init.size())));
    return init;
  }
  const std::uint64_t n = x_.n;
  const std::uint64_t p = x_.p;
  const double nd = static_cast<double>(n);
  // Each pass reads the rows once, in order (every sum adds its rows in row order). A cancel
  // ends the passes with a start of zeros: the run that asked for it stops at its next look.
  const auto stopped = [](std::uint64_t i) { return i % kRowsPerPoll == 0 && kr::platform::cancel::cancelled(); };
  const std::vector<double> dropped(static_cast<std::size_t>(dim()), 0.0);
  double ybar = 0.0;
  for (double v : y_) ybar += v;
  ybar /= nd;
  std::vector<double> xbar(static_cast<std::size_t>(p), 0.0);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (stopped(i)) return dropped;
    for (std::uint64_t j = 0; j < p; ++j) xbar[j] += x_.row(i)[j];
  }
  for (double& v : xbar) v /= nd;

  // The fixed effects start at the least-squares fit: the slopes from the normal equations of
  // the centred columns (of the columns as they are without an intercept), the intercept
  // ybar less the slopes' share of the column means. One slope at a time, or the intercept
  // at ybar alone, starts a slope on an uncentred covariate (calendar years) thousands of
  // units of the response off its line.
  const double ycentre = include_intercept_ ? ybar : 0.0;
  if (!include_intercept_) std::fill(xbar.begin(), xbar.end(), 0.0);
  const auto pi = static_cast<Eigen::Index>(p);
  Eigen::MatrixXd sxx = Eigen::MatrixXd::Zero(pi, pi);
  Eigen::VectorXd sxy = Eigen::VectorXd::Zero(pi);
  Eigen::VectorXd dx(pi);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (stopped(i)) return dropped;
    const double* row = x_.row(i);
    const double dy = y_[i] - ycentre;
    for (Eigen::Index j = 0; j < pi; ++j) dx(j) = row[j] - xbar[static_cast<std::size_t>(j)];
    sxy += dx * dy;
    sxx.selfadjointView<Eigen::Lower>().rankUpdate(dx);
  }
  sxx = sxx.selfadjointView<Eigen::Lower>();
  // Solved in units of each column's spread; a column without spread (or a singular design)
  // keeps the slope of its column alone, 0 for a constant one.
  Eigen::VectorXd unit(pi);
  for (Eigen::Index j = 0; j < pi; ++j) unit(j) = sxx(j, j) > 0.0 ? 1.0 / std::sqrt(sxx(j, j)) : 0.0;
  const Eigen::MatrixXd scaled = unit.asDiagonal() * sxx * unit.asDiagonal();
  const Eigen::LDLT<Eigen::MatrixXd> ldlt(scaled);
  Eigen::VectorXd slopes = unit.asDiagonal() * ldlt.solve(unit.cwiseProduct(sxy));
  const bool solved = ldlt.info() == Eigen::Success && slopes.allFinite() && unit.minCoeff() > 0.0 &&
                      ldlt.vectorD().minCoeff() > 1e-12 * std::fmax(ldlt.vectorD().maxCoeff(), 0.0);
  if (!solved) {
    for (Eigen::Index j = 0; j < pi; ++j) slopes(j) = sxx(j, j) > 0.0 ? sxy(j) / sxx(j, j) : 0.0;
  }
  std::vector<double> init;
  init.reserve(static_cast<std::size_t>(dim()));
  if (include_intercept_) {
    double shift = 0.0;
    for (Eigen::Index j = 0; j < pi; ++j) shift += slopes(j) * xbar[static_cast<std::size_t>(j)];
    init.push_back(ybar - shift);
  }
  for (Eigen::Index j = 0; j < pi; ++j) init.push_back(slopes(j));
  std::vector<double> r(static_cast<std::size_t>(n));
  double rss = 0.0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (stopped(i)) return dropped;
    r[i] = residual(i, init);
    rss += r[i] * r[i];
  }
  init.push_back(std::log(std::fmax(std::sqrt(rss / nd), 1e-6)));

  std::vector<double> means;
  for (const GroupData& g : groups_) {
    if (g.rows.empty()) continue;
    double s = 0.0;
    for (std::uint64_t i : g.rows) s += r[i];
    means.push_back(s / g.n_rows);
  }
  init.push_back(std::log(scale_start(means)));

  if (feature_idx_) {
    const std::uint64_t c = *feature_idx_;
    double zbar = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (stopped(i)) return dropped;
      zbar += slope_z(i);
    }
    zbar /= nd;
    std::vector<double> slopes;
    for (const GroupData& g : groups_) {
      if (g.rows.size() < 2) continue;
      double num = 0.0;
      double den = 0.0;
      for (std::uint64_t i : g.rows) {
        const double dz = slope_z(i) - zbar;
        num += r[i] * dz;
        den += dz * dz;
      }
      if (den > 0.0) slopes.push_back(num / den);
    }
    init.push_back(std::log(scale_start(slopes)));
  }
  return init;
}

Result<Unpacked> LmmMarginalModel::unpack(std::span<const double> params) const {
  KR_TRY(check_params(params, dim()));
  const std::size_t k = static_cast<std::size_t>(n_fixed());
  Unpacked u;
  u.beta = params.subspan(0, k);
  u.log_sigma_y = params[k];
  u.log_tau_alpha = params[k + 1];
  if (feature_idx_) u.log_tau_u = params[k + 2];
  return u;
}

Result<double> LmmMarginalModel::nll_internal(std::span<const double> beta, double sigma_y, double tau_alpha,
                                              std::optional<double> tau_u) const {
  if (!positive_finite(sigma_y)) return fail(Error::validation("sigma_y must be finite and > 0"));
  if (!positive_finite(tau_alpha)) return fail(Error::validation("tau_alpha must be finite and > 0"));
  if (tau_u && !positive_finite(*tau_u)) return fail(Error::validation("tau_u must be finite and > 0"));
  const bool slope = feature_idx_.has_value();
  if (slope && !tau_u) return fail(Error::validation("tau_u must be provided for InterceptSlope"));

  const double s2 = sigma_y * sigma_y;
  const double w = 1.0 / s2;
  const double log_s2 = std::log(s2);
  const double a1 = tau_alpha / sigma_y;
  const double a2 = slope ? *tau_u / sigma_y : 0.0;

  double total = 0.0;
  std::vector<double> r;
  std::vector<double> d;
  for (const GroupData& g : groups_) {
    KR_TRY(poll_cancel());
    if (g.rows.empty()) continue;
    KR_TRY_ASSIGN(f, group_forms(g, slope, a1, a2));
    const std::size_t ng = g.rows.size();
    r.resize(ng);
    d.assign(ng, 0.0);
    double s1 = 0.0;
    double sd = 0.0;
    for (std::size_t q = 0; q < ng; ++q) {
      const std::uint64_t i = g.rows[q];
      r[q] = residual(i, beta);
      if (slope) d[q] = slope_z(i) - f.zb;
      s1 += r[q];
      sd += d[q] * r[q];
    }
    const auto [v1, v2] = f.v(s1, sd);
    const auto [c0, c1] = f.fitted(s1, sd);
    double ee = 0.0;
    for (std::size_t q = 0; q < ng; ++q) {
      const double e = r[q] - c0 - c1 * d[q];
      ee += e * e;
    }
    total += 0.5 * (w * (ee + v1 * v1 + v2 * v2) + g.n_rows * log_s2 + std::log(f.det));
  }
  if (use_reml_) {
    auto extra = reml_term(sigma_y, a1, a2);
    KR_TRY(extra);
    total += *extra;
  }
  return total;
}

// 0.5 ln det(X~' V^-1 X~), accumulated group by group (X~' (I + W W')^-1 X~ as E'E + V'V
// of the group's forms) and factorised by a plain Cholesky.
Result<double> LmmMarginalModel::reml_term(double sigma_y, double a1, double a2) const {
  const std::size_t k = static_cast<std::size_t>(n_fixed());
  const bool slope = feature_idx_.has_value();
  const double w = 1.0 / (sigma_y * sigma_y);
  std::vector<double> m(k * k, 0.0);
  std::vector<double> s1(k);
  std::vector<double> sd(k);
  std::vector<double> c0(k);
  std::vector<double> c1(k);
  std::vector<double> e(k);
  for (const GroupData& g : groups_) {
    KR_TRY(poll_cancel());
    if (g.rows.empty()) continue;
    KR_TRY_ASSIGN(f, group_forms(g, slope, a1, a2));
    std::fill(s1.begin(), s1.end(), 0.0);
    std::fill(sd.begin(), sd.end(), 0.0);
    for (std::uint64_t i : g.rows) {
      const double d = slope ? slope_z(i) - f.zb : 0.0;
      for (std::size_t j = 0; j < k; ++j) {
        const double xj = centred_xt(i, j);
        s1[j] += xj;
        sd[j] += d * xj;
      }
    }
    for (std::size_t j = 0; j < k; ++j) {
      std::tie(c0[j], c1[j]) = f.fitted(s1[j], sd[j]);
      const auto [v1j, v2j] = f.v(s1[j], sd[j]);
      for (std::size_t l = 0; l <= j; ++l) {
        const auto [v1l, v2l] = f.v(s1[l], sd[l]);
        m[j * k + l] += w * (v1j * v1l + v2j * v2l);
      }
    }
    for (std::uint64_t i : g.rows) {
      const double d = slope ? slope_z(i) - f.zb : 0.0;
      for (std::size_t j = 0; j < k; ++j) e[j] = centred_xt(i, j) - c0[j] - c1[j] * d;
      for (std::size_t j = 0; j < k; ++j)
        for (std::size_t l = 0; l <= j; ++l) m[j * k + l] += w * e[j] * e[l];
    }
  }
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t l = 0; l < j; ++l) m[l * k + j] = m[j * k + l];
  // The factor of the full-rank part: aliased columns are left out (their rows of `low`
  // stay 0, so the sums below pass over them).
  std::vector<bool> dropped(k, false);
  for (const kr::core::AliasedCoefficient& a : aliased_) {
    if (a.index < k) dropped[a.index] = true;
  }
  std::vector<double> low(k * k, 0.0);
  double half_logdet = 0.0;
  for (std::size_t r = 0; r < k; ++r) {
    if (dropped[r]) continue;
    for (std::size_t c = 0; c <= r; ++c) {
      if (dropped[c]) continue;
      double s = 0.0;
      for (std::size_t q = 0; q < c; ++q) s += low[r * k + q] * low[c * k + q];
      if (r == c) {
        const double d = m[r * k + r] - s;
        if (!(d > 1e-300)) return fail(Error::computation("REML: X^T V^{-1} X is not positive definite"));
        low[r * k + r] = std::sqrt(d);
        half_logdet += std::log(low[r * k + r]);
      } else {
        low[r * k + c] = (m[r * k + c] - s) / low[c * k + c];
      }
    }
  }
  return half_logdet;
}

Result<double> LmmMarginalModel::nll(std::span<const double> params) const {
  auto u = unpack(params);
  KR_TRY(u);
  std::optional<double> tau_u;
  if (u->log_tau_u) tau_u = std::exp(*u->log_tau_u);
  return nll_internal(u->beta, std::exp(u->log_sigma_y), std::exp(u->log_tau_alpha), tau_u);
}

Result<std::vector<double>> LmmMarginalModel::grad_nll(std::span<const double> params) const {
  if (!use_reml_) return ml_derivatives(params, nullptr);
  // The likelihood's part exactly, as under ML; the REML term's (which has neither the fixed
  // effects nor the response in it) by central differences in the variance parameters. The
  // differences of the whole likelihood carried its rounding, which grows with the size of
  // the response: at y + 1e5 their noise, 1e-6 and more, left every REML fit short of the
  // gradient test at its optimum.
  auto ml = ml_derivatives(params, nullptr);
  KR_TRY(ml);
  std::vector<double> grad = std::move(*ml);
  const std::size_t k = static_cast<std::size_t>(n_fixed());
  std::vector<double> moved(params.begin(), params.end());
  for (std::size_t i = k; i < grad.size(); ++i) {
    moved[i] = params[i] + kFdStep;
    auto plus = reml_term_at(moved);
    KR_TRY(plus);
    moved[i] = params[i] - kFdStep;
    auto minus = reml_term_at(moved);
    KR_TRY(minus);
    moved[i] = params[i];
    grad[i] += (*plus - *minus) / (2.0 * kFdStep);
  }
  return grad;
}

Result<double> LmmMarginalModel::reml_term_at(std::span<const double> params) const {
  auto u = unpack(params);
  KR_TRY(u);
  const double sigma_y = std::exp(u->log_sigma_y);
  const double tau_alpha = std::exp(u->log_tau_alpha);
  if (!positive_finite(sigma_y)) return fail(Error::validation("sigma_y must be finite and > 0"));
  if (!positive_finite(tau_alpha)) return fail(Error::validation("tau_alpha must be finite and > 0"));
  double tau_u = 0.0;
  if (u->log_tau_u) {
    tau_u = std::exp(*u->log_tau_u);
    if (!positive_finite(tau_u)) return fail(Error::validation("tau_u must be finite and > 0"));
  }
  return reml_term(sigma_y, tau_alpha / sigma_y, tau_u / sigma_y);
}

Result<std::vector<double>> LmmMarginalModel::hessian_nll(std::span<const double> params) const {
  if (use_reml_) return fail(Error::validation("the REML Hessian has no closed form here"));
  std::vector<double> hess;
  auto grad = ml_derivatives(params, &hess);
  KR_TRY(grad);
  return hess;
}

// Per group, with r the residuals, U = [1, z] and V = sigma_y^2 I + U diag(tau_alpha^2,
// tau_u^2) U', the nll is (ln|V| + r' V^-1 r) / 2. Each log scale theta_k enters through
// dV/dtheta_k = V_k = 2 c_k u_k u_k' (c_0 = sigma_y^2 with u_0 u_0' read as I), and
// d2V/dtheta_k^2 = 2 V_k. With p = V^-1 r:
//   d/dbeta = -X' p,  d2/dbeta2 = X' V^-1 X,  d2/dbeta dtheta_k = X' V^-1 V_k p,
//   d/dtheta_k = (tr(V^-1 V_k) - p' V_k p) / 2,
//   d2/dtheta_k dtheta_l = -tr(V^-1 V_k V^-1 V_l) / 2 + p' V_k V^-1 V_l p + [k = l] 2 d/dtheta_k.
// Everything is read off the group's 2x2 system in units of sigma_y: with a_k = tau_k /
// sigma_y, W = U diag(a) and N = I + W'W, V^-1 = w (I - W N^-1 W') (w = 1/sigma_y^2) and
// V^-1 W = W N^-1 / sigma_y^2. So, with M = N^-1, K = W'W M, v = M W'r and e = r - W v
// (p = w e), the terms above are
//   c_k u_k' V^-1 u_k = K_kk, c_k (u_k' p)^2 = w v_k^2, c_0 tr V^-1 = n - 2 + tr M,
//   c_0^2 tr V^-2 = n - 2 + tr M^2, c_0 p'p = w e'e,
// each a sum or product of positive parts: the forms through V^-1 applied to 1 and z,
// which subtract numbers of the size sigma_y^-2 to leave one of the size tau^-2, lose every
// digit once a random-effect scale is far above sigma_y (a slope scale e^50 gave gradients
// of 1e141 where the true one is below 30). Without a random slope a_2 = 0, and the
// second entries drop out (tr M and tr M^2 count 1 for them, which the n - 2 takes back).
// M, K, v, e and the products with X' come from the group's forms (GroupForms), read in
// the coordinates of the group's centred slope column.
Result<std::vector<double>> LmmMarginalModel::ml_derivatives(std::span<const double> params,
                                                            std::vector<double>* hess) const {
  auto u = unpack(params);
  KR_TRY(u);
  const std::size_t k = static_cast<std::size_t>(n_fixed());
  const std::size_t dim_all = static_cast<std::size_t>(dim());
  const bool slope = feature_idx_.has_value();
  const double c0 = std::exp(2.0 * u->log_sigma_y);
  const double c1 = std::exp(2.0 * u->log_tau_alpha);
  const double c2 = slope ? std::exp(2.0 * *u->log_tau_u) : 0.0;
  if (!positive_finite(c0)) return fail(Error::validation("sigma_y must be finite and > 0"));
  if (!positive_finite(c1)) return fail(Error::validation("tau_alpha must be finite and > 0"));
  if (slope && !positive_finite(c2)) return fail(Error::validation("tau_u must be finite and > 0"));
  const double w = 1.0 / c0;
  const double a1 = std::exp(u->log_tau_alpha - u->log_sigma_y);
  const double a2 = slope ? std::exp(*u->log_tau_u - u->log_sigma_y) : 0.0;
  const std::size_t nv = slope ? 3 : 2;

  std::vector<double> grad(dim_all, 0.0);
  if (hess) hess->assign(dim_all * dim_all, 0.0);
  auto h = [&](std::size_t a, std::size_t b) -> double& { return (*hess)[a * dim_all + b]; };

  std::vector<double> r;
  std::vector<double> zs;
  std::vector<double> e;
  std::vector<double> xf(k);
  std::vector<double> xw1(k);
  std::vector<double> xwz(k);
  std::vector<double> xx(k * k);
  for (const GroupData& g : groups_) {
    KR_TRY(poll_cancel());
    if (g.rows.empty()) continue;
    const std::size_t ng = g.rows.size();
    // M, K, M W'r and the residual e = r - W M W'r from the group's forms (in the
    // coordinates of its centred slope column).
    KR_TRY_ASSIGN(f, group_forms(g, slope, a1, a2));
    const double m11 = f.m11;
    const double m12 = f.m12;
    const double m22 = f.m22;
    const double k11 = f.k11;
    const double k12 = f.k12;
    const double k22 = f.k22;
    r.resize(ng);
    zs.assign(ng, 0.0);  // d = z - zb
    double s1 = 0.0;
    double sd = 0.0;
    for (std::size_t q = 0; q < ng; ++q) {
      const std::uint64_t i = g.rows[q];
      r[q] = residual(i, u->beta);
      if (slope) zs[q] = slope_z(i) - f.zb;
      s1 += r[q];
      sd += zs[q] * r[q];
    }
    const auto [v1, v2] = f.v(s1, sd);
    const auto [f0, f1] = f.fitted(s1, sd);
    e.resize(ng);
    double ee = 0.0;
    for (std::size_t q = 0; q < ng; ++q) {
      e[q] = r[q] - f0 - f1 * zs[q];
      ee += e[q] * e[q];
    }
    const double tr_m = m11 + m22;
    grad[k] += g.n_rows - 2.0 + tr_m - w * ee;
    grad[k + 1] += k11 - w * v1 * v1;
    if (slope) grad[k + 2] += k22 - w * v2 * v2;
    for (std::size_t q = 0; q < ng; ++q) {
      const std::uint64_t i = g.rows[q];
      for (std::size_t j = 0; j < k; ++j) grad[j] -= w * xt(i, j) * e[q];
    }
    if (!hess) continue;

    // M v, M K and tr M^2.
    const double y1 = m11 * v1 + m12 * v2;
    const double y2 = m12 * v1 + m22 * v2;
    const double mk11 = m11 * k11 + m12 * k12;
    const double mk22 = m12 * k12 + m22 * k22;
    const double tr_m2 = m11 * m11 + 2.0 * m12 * m12 + m22 * m22;
    const double vmv = v1 * y1 + v2 * y2;
    const double vv[2] = {v1, v2};
    const double kk[2][2] = {{k11, k12}, {k12, k22}};
    h(k, k) += 4.0 * w * (ee - vmv) - 2.0 * (g.n_rows - 2.0 + tr_m2);
    const double cross0[2] = {4.0 * w * y1 * v1 - 2.0 * mk11, 4.0 * w * y2 * v2 - 2.0 * mk22};
    for (std::size_t a = 1; a < nv; ++a) {
      h(k, k + a) += cross0[a - 1];
      h(k + a, k) += cross0[a - 1];
      for (std::size_t b = 1; b <= a; ++b) {
        const double kab = kk[a - 1][b - 1];
        const double v = 4.0 * w * vv[a - 1] * kab * vv[b - 1] - 2.0 * kab * kab;
        h(k + a, k + b) += v;
        if (b != a) h(k + b, k + a) += v;
      }
    }

    // W M v = W y = [1, d] R v.
    const double g0 = f.r11 * v1 + f.r12 * v2;
    const double g1 = f.r21 * v1 + f.r22 * v2;
    std::fill(xf.begin(), xf.end(), 0.0);
    std::fill(xw1.begin(), xw1.end(), 0.0);
    std::fill(xwz.begin(), xwz.end(), 0.0);
    std::fill(xx.begin(), xx.end(), 0.0);
    for (std::size_t q = 0; q < ng; ++q) {
      const std::uint64_t i = g.rows[q];
      const double fq = e[q] - g0 - g1 * zs[q];  // e - W M v
      for (std::size_t j = 0; j < k; ++j) {
        const double xj = xt(i, j);
        xf[j] += xj * fq;
        xw1[j] += xj;
        xwz[j] += xj * zs[q];
        for (std::size_t l = 0; l <= j; ++l) xx[j * k + l] += xj * xt(i, l);
      }
    }
    for (std::size_t j = 0; j < k; ++j) {
      // X'W M, row j, and X'W M W'X through Q.
      const double bm1 = xw1[j] * f.r11 + xwz[j] * f.r21;
      const double bm2 = xw1[j] * f.r12 + xwz[j] * f.r22;
      const auto [p0, p1] = f.fitted(xw1[j], xwz[j]);
      for (std::size_t l = 0; l <= j; ++l) {
        const double v = w * (xx[j * k + l] - (p0 * xw1[l] + p1 * xwz[l]));
        h(j, l) += v;
        if (l != j) h(l, j) += v;
      }
      const double cross[3] = {2.0 * w * xf[j], 2.0 * w * bm1 * v1, 2.0 * w * bm2 * v2};
      for (std::size_t a = 0; a < nv; ++a) {
        h(j, k + a) += cross[a];
        h(k + a, j) += cross[a];
      }
    }
  }
  if (hess) {
    for (std::size_t a = 0; a < nv; ++a) h(k + a, k + a) += 2.0 * grad[k + a];
  }
  return grad;
}

std::vector<bool> LmmMarginalModel::zero_limits() const {
  std::vector<bool> out(static_cast<std::size_t>(dim()), false);
  for (std::size_t k = static_cast<std::size_t>(n_fixed()) + 1; k < out.size(); ++k) out[k] = true;
  return out;
}

std::vector<std::vector<double>> LmmMarginalModel::plateau_restarts(std::span<const double> x) const {
  std::vector<std::vector<double>> out;
  const std::size_t nf = static_cast<std::size_t>(n_fixed());
  if (x.size() != dim() || !std::isfinite(x[nf])) return out;
  const double log_sigma = x[nf];
  std::vector<double> natural{log_sigma};
  double zbar = 0.0;
  double spread = 0.0;
  if (feature_idx_) {
    // The slope column's mean and spread in two passes (from the raw sums, a column 1e8
    // from zero had no spread left).
    const double nd = static_cast<double>(x_.n);
    for (std::uint64_t i = 0; i < x_.n; ++i) zbar += slope_z(i);
    zbar /= nd;
    double ss = 0.0;
    for (std::uint64_t i = 0; i < x_.n; ++i) ss += (slope_z(i) - zbar) * (slope_z(i) - zbar);
    spread = std::sqrt(ss / nd);
    if (!(spread > 0.0)) spread = std::fabs(zbar);
    natural.push_back(spread > 0.0 && std::isfinite(spread) ? log_sigma - std::log(spread) : log_sigma);
  }
  constexpr double kPlateau = 2.302585092994046;  // ln 10
  // The scale's zero end, e^-12 of its natural size (its variance adds e^-24 of the natural
  // one): where the likelihood falls all the way to the zero limit it falls by less than the
  // rounding of the value in the last units of the log scale, and Newton steps down it gain a
  // constant share each (with days + 1e6 the ML fit stalled at e^-5 of the natural size,
  // 3e-9 above the limit, its edm falling too slowly to stand).
  constexpr double kZeroEnd = -12.0;
  for (std::size_t c = 0; c < natural.size(); ++c) {
    const std::size_t k = nf + 1 + c;
    if (!(x[k] < natural[c] - kPlateau)) continue;
    for (const double shift : {0.0, -2.0, kZeroEnd}) {
      std::vector<double> start(x.begin(), x.end());
      start[k] = natural[c] + shift;
      out.push_back(std::move(start));
    }
  }
  // A slope column far from zero beside its spread: the groups' levels at its mean vary by
  // tau_alpha^2 + zbar^2 tau_u^2, and the likelihood is nearly flat along the ridge where that
  // sum holds, its two ends (the intercept's scale carrying the levels, or the slope's scale
  // times zbar carrying them) being separate optima a run along the ridge rarely passes
  // between (lme4's sleepstudy with days + 1e5: 2 nll 0.0046 apart). Starts at the other
  // end, each scale's share moved to the other one but e^-6 of it.
  constexpr double kFarSlope = 16.0;
  if (feature_idx_ && std::fabs(zbar) > kFarSlope * spread && std::isfinite(zbar)) {
    const double la = x[nf + 1];
    const double lu = x[nf + 2];
    const double lz = std::log(std::fabs(zbar));
    // ln(tau_alpha^2 + zbar^2 tau_u^2) / 2 without leaving the doubles.
    const double hi = std::fmax(la, lu + lz);
    const double level = hi + 0.5 * std::log1p(std::exp(-2.0 * std::fabs(la - (lu + lz))));
    constexpr double kKept = 3.0;  // the scale left behind at e^-3 of the levels' spread
    if (std::isfinite(level)) {
      if (la > level - kKept) {
        std::vector<double> start(x.begin(), x.end());
        start[nf + 1] = level - kKept;
        start[nf + 2] = level - lz;
        out.push_back(std::move(start));
      }
      if (lu + lz > level - kKept) {
        std::vector<double> start(x.begin(), x.end());
        start[nf + 1] = level;
        start[nf + 2] = level - kKept - lz;
        out.push_back(std::move(start));
      }
    }
  }
  return out;
}

std::optional<LmmMarginalModel> LmmMarginalModel::view(bool centre_columns) const {
  const bool intercept = include_intercept_ || ones_column_;
  const double c = intercept ? kr::core::far_centre(y_, 8) : 0.0;
  std::vector<double> centred;
  if (c != 0.0) {
    centred.reserve(y_.size());
    for (double v : y_) centred.push_back(v - c);
  }
  const double s = kr::core::far_unit(c != 0.0 ? centred : y_, 8);
  // The fixed part's columns far from zero beside their spread (a column of the intercept
  // alone has none).
  std::vector<double> centres;
  if (centre_columns && include_intercept_ && column_centres_.empty()) centres = far_column_centres(x_);
  if (s == 1.0 && c == 0.0 && centres.empty()) return std::nullopt;
  LmmMarginalModel out(*this);
  if (c != 0.0) out.y_ = std::move(centred);
  for (double& v : out.y_) v /= s;
  out.factor_ = s;
  out.centre_ = c;
  if (!centres.empty()) {
    const std::size_t p = static_cast<std::size_t>(x_.p);
    std::vector<double> values(x_.size());
    for (std::uint64_t i = 0; i < x_.n; ++i) {
      const double* row = x_.row(i);
      for (std::size_t j = 0; j < p; ++j) values[i * p + j] = row[j] - centres[j];
    }
    kr::models::regression::StridedMatrix m{values.data(), x_.n, x_.p, static_cast<std::int64_t>(p), 1, nullptr};
    auto x = DenseX::from_strided(m);
    if (!x) return std::nullopt;  // (finite values less finite centres: not met)
    out.x_ = std::move(*x);
    if (feature_idx_) out.slope_centre_ = centres[*feature_idx_];
    for (std::size_t j = 0; j < out.column_means_.size(); ++j) out.column_means_[j] -= centres[j];
    out.column_centres_ = std::move(centres);
  }
  return out;
}

std::optional<LmmMarginalModel> LmmMarginalModel::unit_scale_view(const kr::Bounds& bounds) const {
  const bool free_intercept = !include_intercept_ || bounds.empty() ||
                              (std::isinf(bounds[0].first) && bounds[0].first < 0.0 &&
                               std::isinf(bounds[0].second) && bounds[0].second > 0.0);
  return view(free_intercept);
}

std::vector<double> LmmMarginalModel::to_view(std::span<const double> params) const {
  std::vector<double> out(params.begin(), params.end());
  const std::size_t k = std::min(static_cast<std::size_t>(n_fixed()), out.size());
  const double shift = std::log(factor_);
  if (k > 0 && std::isfinite(out[0])) {
    out[0] -= centre_;  // 0 without an intercept
    for (std::size_t j = 0; j < column_centres_.size() && j + 1 < k; ++j) out[0] += column_centres_[j] * out[j + 1];
  }
  for (std::size_t j = 0; j < out.size(); ++j) {
    if (j < k) out[j] /= factor_;
    else out[j] -= shift;
  }
  return out;
}

void LmmMarginalModel::fixed_to_user(std::span<double> beta) const {
  if (beta.empty()) return;
  if (std::isfinite(beta[0])) {
    // Aliased coefficients are held at 0 (a NaN marked later adds nothing here).
    for (std::size_t j = 0; j < column_centres_.size() && j + 1 < beta.size(); ++j) {
      if (std::isfinite(beta[j + 1])) beta[0] -= column_centres_[j] * beta[j + 1];
    }
  }
  for (double& b : beta) b *= factor_;
  if (std::isfinite(beta[0])) beta[0] += centre_;  // 0 without an intercept
}

namespace {

// The view's log scales and values in the user's units (log scales plus ln s, values plus
// `raise`).
template <class R>
void scales_from_view(R& r, std::size_t k, double s, double raise) {
  const double shift = std::log(s);
  for (std::size_t j = k; j < r.parameters.size(); ++j) r.parameters[j] += shift;
  r.nll += raise;
  r.initial_nll += raise;
}

}  // namespace

void LmmMarginalModel::from_view(kr::optimize::OptimizationResult& minimum) const {
  const std::size_t k = std::min(static_cast<std::size_t>(n_fixed()), minimum.parameters.size());
  const double kept = static_cast<double>(x_.n) - (use_reml_ ? static_cast<double>(n_fixed() - aliased_.size()) : 0.0);
  scales_from_view(minimum, k, factor_, kept * std::log(factor_));
  fixed_to_user(std::span<double>(minimum.parameters).first(k));
  if (minimum.final_gradient && minimum.final_gradient->size() >= k) {
    // The gradient in the user's coordinates: the transpose of the map's Jacobian applied
    // to the view's (a coefficient's entry takes in its centre times the intercept's).
    auto& g = *minimum.final_gradient;
    for (std::size_t j = 0; j < column_centres_.size() && j + 1 < k; ++j) g[j + 1] += column_centres_[j] * g[0];
    for (std::size_t j = 0; j < k; ++j) g[j] /= factor_;
  }
}

void LmmMarginalModel::from_view(kr::FitResult& fit) const {
  const std::size_t k = std::min(static_cast<std::size_t>(n_fixed()), fit.parameters.size());
  const std::size_t d = static_cast<std::size_t>(dim());
  const double kept = static_cast<double>(x_.n) - (use_reml_ ? static_cast<double>(n_fixed() - aliased_.size()) : 0.0);
  scales_from_view(fit, k, factor_, kept * std::log(factor_));
  fixed_to_user(std::span<double>(fit.parameters).first(k));
  for (std::size_t j = 0; j < k && j < fit.uncertainties.size(); ++j) fit.uncertainties[j] *= factor_;
  if (!fit.covariance || fit.covariance->size() != d * d) return;
  auto& c = *fit.covariance;
  for (std::size_t r = 0; r < d; ++r)
    for (std::size_t q = 0; q < d; ++q) c[r * d + q] *= (r < k ? factor_ : 1.0) * (q < k ? factor_ : 1.0);
  if (column_centres_.empty() || k == 0) return;
  // J C J' with J the map's Jacobian: the intercept's row, then its column, less the
  // centres times the coefficients' (held ones, aliased, add nothing).
  std::vector<bool> held(k, false);
  for (const kr::core::AliasedCoefficient& a : aliased_)
    if (a.index < k) held[a.index] = true;
  const auto mix = [&](std::size_t stride, std::size_t step) {
    for (std::size_t q = 0; q < d; ++q) {
      double v = c[q * step];
      for (std::size_t j = 0; j < column_centres_.size() && j + 1 < k; ++j) {
        if (!held[j + 1] && column_centres_[j] != 0.0) v -= column_centres_[j] * c[(j + 1) * stride + q * step];
      }
      c[q * step] = v;
    }
  };
  mix(d, 1);  // row 0
  mix(1, d);  // column 0
  if (!fit.uncertainties.empty() && std::isfinite(fit.uncertainties[0])) fit.uncertainties[0] = std::sqrt(c[0]);
}

}  // namespace kr::models::lmm
