#include "applied/variance_reduction.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/SVD>

#include "core/triangular_factor.hpp"
#include "core/try.hpp"
#include "platform/cancel.hpp"
#include "platform/pool.hpp"
#include "platform/text.hpp"

namespace kr::applied {

namespace {

std::string num(std::size_t v) { return std::to_string(v); }

bool all_finite(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// True every 4096th row once a cancel was requested: the passes over the rows poll between them.
bool poll_cancel(std::size_t row) { return (row & 0xFFF) == 0 && platform::cancel::cancelled(); }

Error pre_treatment_required() { return Error::validation("CUPED/CURE covariates must be pre-treatment only"); }

// Finite inputs near the largest double can overflow in the pooled sums; the solver and the
// ratios would then see NaN or infinity and report a misleading cause or a wrong number.
Error too_large() {
  return Error::validation("pooled outcomes and covariates are too large for the regression sums; rescale them");
}

}  // namespace

std::string_view covariate_timing_keyword(CovariateTiming timing) noexcept {
  switch (timing) {
    case CovariateTiming::PreTreatment: return "pre_treatment";
    case CovariateTiming::Unknown: return "unknown";
    case CovariateTiming::PostTreatment: return "post_treatment";
    case CovariateTiming::Mixed: return "mixed";
  }
  return "unknown";
}

std::optional<CovariateTiming> covariate_timing_from_keyword(std::string_view text) noexcept {
  for (CovariateTiming t : {CovariateTiming::PreTreatment, CovariateTiming::Unknown, CovariateTiming::PostTreatment,
                            CovariateTiming::Mixed}) {
    if (text == covariate_timing_keyword(t)) return t;
  }
  return std::nullopt;
}

std::string_view regression_solver_name(RegressionSolver s) noexcept { return s == RegressionSolver::Svd ? "svd" : "ridge"; }

std::string_view adjustment_method_name(AdjustmentMethod m) noexcept {
  return m == AdjustmentMethod::Cuped ? "cuped" : "cure";
}

namespace {

// A compensated (Neumaier) sum.
struct CompensatedSum {
  double s = 0.0;
  double c = 0.0;
  void add(double v) {
    const double t = s + v;
    c += std::fabs(s) >= std::fabs(v) ? (s - t) + v : (v - t) + s;
    s = t;
  }
  double value() const { return s + c; }
};

// The mean of value(0), ..., value(n - 1) to the last digit whatever their offset from 0: a
// compensated sum, then the mean of what is left about it. A plain sum of values near 1e15
// (2 x 10^18 for 2000 of them, spaced 256 apart) lost the spread of a covariate of unit size.
template <class Value>
double accurate_mean(std::size_t n, Value&& value) {
  CompensatedSum first;
  for (std::size_t i = 0; i < n; ++i) first.add(value(i));
  const double m = first.value() / static_cast<double>(n);
  CompensatedSum rest;
  for (std::size_t i = 0; i < n; ++i) rest.add(value(i) - m);
  return m + rest.value() / static_cast<double>(n);
}

// The column means of the rows of `parts` taken together, as accurate_mean gives them, row
// after row (a pass per column would walk every row p times), looking for a cancel.
Result<std::vector<double>> row_means(std::initializer_list<std::span<const std::vector<double>>> parts,
                                      std::size_t p) {
  std::size_t n = 0;
  for (const auto& part : parts) n += part.size();
  std::vector<double> means(p, 0.0);
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<CompensatedSum> sums(p);
    std::size_t i = 0;
    for (const auto& part : parts)
      for (const std::vector<double>& row : part) {
        if (poll_cancel(i++)) return fail(platform::cancel::cancelled_error());
        for (std::size_t j = 0; j < p; ++j) sums[j].add(row[j] - means[j]);
      }
    // The first pass gives the means, the second what is left about them.
    for (std::size_t j = 0; j < p; ++j) means[j] += sums[j].value() / static_cast<double>(n);
  }
  return means;
}

}  // namespace

Result<double> mean(std::span<const double> values) {
  if (values.empty()) return fail(Error::validation("mean requires non-empty input"));
  return accurate_mean(values.size(), [&](std::size_t i) { return values[i]; });
}

// The sums of squares and products about m less what m's own rounding adds, (sum of the
// deviations)^2 / n (the corrected two-pass form): the mean of values near 1e15 rounds to a
// double up to 0.06 away from it, which is not small beside a spread of 1.
Result<double> sample_variance(std::span<const double> values, double m) {
  if (values.size() < 2) return fail(Error::validation("variance requires at least two observations"));
  double s = 0.0;
  CompensatedSum d;
  for (double v : values) {
    s += (v - m) * (v - m);
    d.add(v - m);
  }
  const double n = static_cast<double>(values.size());
  return std::fmax(s - d.value() * d.value() / n, 0.0) / (n - 1.0);
}

Result<double> sample_covariance(std::span<const double> x, std::span<const double> y, double mx, double my) {
  if (x.size() != y.size())
    return fail(Error::validation("covariance length mismatch: " + num(x.size()) + " vs " + num(y.size())));
  if (x.size() < 2) return fail(Error::validation("covariance requires at least two observations"));
  double s = 0.0;
  CompensatedSum dx, dy;
  for (std::size_t i = 0; i < x.size(); ++i) {
    s += (x[i] - mx) * (y[i] - my);
    dx.add(x[i] - mx);
    dy.add(y[i] - my);
  }
  const double n = static_cast<double>(x.size());
  return (s - dx.value() * dy.value() / n) / (n - 1.0);
}

Result<std::vector<double>> column_means(std::span<const std::vector<double>> rows, std::size_t p) {
  if (rows.empty()) return fail(Error::validation("covariate matrix must contain at least one row"));
  return row_means({rows}, p);
}

namespace {

// A variance v of values of mean m counts where it is above the rounding of the values' size (a
// standard deviation above two units in the last place of their root mean square), whatever
// their units and offset: values near 1e15 are 0.125 apart, and a spread of 1 among them is
// eight of those steps (a bound of 1e-12 of the mean took it for none).
bool varies(double v, double m) {
  constexpr double kSteps = 2.0 * std::numeric_limits<double>::epsilon();
  return v > kSteps * kSteps * (m * m + v);
}

// The checks both arm kinds share: as many covariate entries as outcomes, at least two
// outcomes (for `method`), all of them finite.
Result<void> validate_arm_outcomes(const std::string& l, std::span<const double> outcomes, std::size_t n_covariates,
                                   const char* method) {
  if (outcomes.size() != n_covariates)
    return fail(Error::validation(l + " outcomes/covariates length mismatch: " + num(outcomes.size()) + " vs " +
                                  num(n_covariates)));
  if (outcomes.size() < 2)
    return fail(Error::validation(l + " arm needs at least 2 observations for " + method));
  if (!all_finite(outcomes)) return fail(Error::validation(l + " outcomes must contain only finite values"));
  return {};
}

}  // namespace

Result<void> validate_multi_covariate_arm(std::string_view label, const MultiCovariateArmData& arm) {
  const std::string l(label);
  KR_TRY(validate_arm_outcomes(l, arm.outcomes, arm.covariates.size(), "CURE"));
  for (std::size_t i = 0; i < arm.covariates.size(); ++i) {
    if (arm.covariates[i].empty())
      return fail(Error::validation(l + " covariate row " + num(i) + " must be non-empty"));
    if (!all_finite(arm.covariates[i]))
      return fail(Error::validation(l + " covariate row " + num(i) + " must contain only finite values"));
  }
  return {};
}

Result<void> validate_single_covariate_arm(std::string_view label, const ArmData& arm) {
  const std::string l(label);
  KR_TRY(validate_arm_outcomes(l, arm.outcomes, arm.covariates.size(), "CUPED"));
  if (!all_finite(arm.covariates)) return fail(Error::validation(l + " covariates must contain only finite values"));
  return {};
}

Result<void> validate_covariate_provenance(std::string_view label, const CovariateProvenance& provenance) {
  const std::string l(label);
  if (platform::trim_unicode(provenance.name).empty()) return fail(Error::validation(l + ".name must be non-empty"));
  switch (provenance.timing) {
    case CovariateTiming::PreTreatment:
      return {};
    case CovariateTiming::Unknown:
      return fail(Error::validation(l + " has unknown timing; CUPED/CURE require explicit pre-treatment covariates"));
    case CovariateTiming::PostTreatment:
      return fail(Error::validation(l + " is post-treatment; leakage-prone covariates are not allowed in CUPED/CURE"));
    case CovariateTiming::Mixed:
      break;
  }
  return fail(Error::validation(l + " mixes pre- and post-treatment data; CUPED/CURE require pre-treatment covariates only"));
}

Result<std::vector<std::string>> normalize_multi_covariate_names(std::span<const std::string> control,
                                                                 std::span<const std::string> variant,
                                                                 std::size_t p) {
  std::vector<std::string> out;
  if (!control.empty() && !variant.empty()) {
    if (!std::ranges::equal(control, variant))
      return fail(Error::validation("control/variant selected covariates must match for CURE"));
    out.assign(control.begin(), control.end());
  } else if (!control.empty()) {
    out.assign(control.begin(), control.end());
  } else {
    out.assign(variant.begin(), variant.end());
  }
  if (!out.empty() && out.size() != p)
    return fail(Error::validation("selected_covariates length (" + num(out.size()) + ") must match covariate columns (" +
                                  num(p) + ")"));
  return out;
}

Result<std::vector<std::string>> normalize_single_covariate_names(const std::optional<std::string>& control,
                                                                  const std::optional<std::string>& variant) {
  if (control && variant) {
    if (*control != *variant) return fail(Error::validation("control/variant covariate names must match for CUPED"));
    return std::vector<std::string>{*control};
  }
  if (control) return std::vector<std::string>{*control};
  if (variant) return std::vector<std::string>{*variant};
  return std::vector<std::string>{};
}

namespace {

// The least-squares problem min |X theta - y| folded into R theta = z (R upper triangular, p x
// p, the same singular values and right singular vectors as X; z = Q^T y): the factor of
// [X y], whose rows are reduced in runs on the pool and stacked in a fixed tree, so the result
// does not depend on the number of threads. Its columns over their powers of two are put back
// (exact). Nothing when cancelled.
struct ReducedRows {
  Eigen::MatrixXd r;
  Eigen::VectorXd z;
};

Result<ReducedRows> reduce_least_squares(std::span<const double> x_row_major, std::size_t n, std::size_t p,
                                         std::span<const double> y) {
  std::vector<core::StridedColumn> columns;
  columns.reserve(p + 1);
  for (std::size_t j = 0; j < p; ++j) columns.push_back({x_row_major.data() + j, p});
  columns.push_back({y.data(), 1});
  const auto f = core::triangular_factor(columns, n, p, platform::cancel::cancelled, platform::detail::run_indexed);
  if (!f) return fail(platform::cancel::cancelled_error());
  const auto pp = static_cast<Eigen::Index>(p);
  ReducedRows out;
  out.r = Eigen::MatrixXd::Zero(pp, pp);
  out.z.resize(pp);
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = i; j < p; ++j)
      out.r(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = f->r[i * f->w + j] * f->unit[j];
    out.z(static_cast<Eigen::Index>(i)) = f->r[i * f->w + p] * f->unit[p];
  }
  return out;
}

}  // namespace

Result<RegressionSolution> solve_regression_with_guardrails(std::span<const double> x_row_major, std::size_t n,
                                                            std::size_t p, std::span<const double> y) {
  if (p == 0 || n < p || x_row_major.size() < n * p || y.size() < n)
    return fail(Error::validation("CURE regression needs an n x p design with n >= p and n outcomes"));
  // X = Q R: the SVD of the p x p triangle R = U_R S V^T is that of X with U = Q U_R, and
  // U^T y = U_R^T z. The divide-and-conquer SVD works on p rows instead of n.
  KR_TRY_ASSIGN(reduced, reduce_least_squares(x_row_major, n, p, y));
  const Eigen::MatrixXd& r_tri = reduced.r;
  const Eigen::VectorXd& z = reduced.z;
  Eigen::BDCSVD<Eigen::MatrixXd> svd(r_tri, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::VectorXd& sv = svd.singularValues();
  double sigma_max = 0.0;
  for (Eigen::Index i = 0; i < sv.size(); ++i) sigma_max = std::fmax(sigma_max, sv[i]);
  if (sv.size() == 0 || !(sigma_max > 1e-12))
    return fail(Error::validation("pre-treatment covariates have zero pooled variance"));

  constexpr double kEps = 2.220446049250313e-16;
  const double tol = std::fmax(1e-12, static_cast<double>(std::max(n, p)) * kEps * sigma_max * 16.0);
  RegressionSolution out;
  double sigma_min = std::numeric_limits<double>::infinity();
  for (Eigen::Index i = 0; i < sv.size(); ++i) {
    if (sv[i] > tol) {
      ++out.regression_rank;
      sigma_min = std::fmin(sigma_min, sv[i]);
    }
  }
  if (out.regression_rank > 0) out.condition_number = sigma_max / sigma_min;

  if (out.regression_rank >= p && out.condition_number && *out.condition_number <= 1e8) {
    if (svd.matrixU().cols() != sv.size() || svd.matrixV().cols() != sv.size())
      return fail(Error::computation("SVD solve failed for CURE: singular vectors were not computed"));
    Eigen::VectorXd uty = svd.matrixU().transpose() * z;
    for (Eigen::Index i = 0; i < sv.size(); ++i) uty[i] = sv[i] > tol ? uty[i] / sv[i] : 0.0;
    const Eigen::VectorXd theta = svd.matrixV() * uty;
    if (theta.allFinite()) {
      out.theta.assign(theta.data(), theta.data() + theta.size());
      out.solver = RegressionSolver::Svd;
      return out;
    }
  }

  // Ridge: (X^T X + lambda I) theta = X^T y. The Cholesky factorisation of the shifted
  // normal matrix decides whether an attempt succeeds; the solution itself is taken from the
  // SVD, theta = V diag(sigma / (sigma^2 + lambda)) U^T y, which is the same vector without
  // the squared condition number of the formed normal matrix (a Cholesky solve loses the
  // direction of two equal columns to about 1e-7 with lambda = 1e-8 sigma_max^2).
  // X^T X = R^T R and X^T y = R^T z.
  const Eigen::MatrixXd a = r_tri.transpose() * r_tri;
  const bool have_vectors = svd.matrixU().cols() == sv.size() && svd.matrixV().cols() == sv.size();
  const Eigen::VectorXd uty = have_vectors ? Eigen::VectorXd(svd.matrixU().transpose() * z) : Eigen::VectorXd();
  double lambda = std::fmax(sigma_max * sigma_max, 1.0) * 1e-8;
  for (int attempt = 0; attempt < 6; ++attempt, lambda *= 10.0) {
    Eigen::MatrixXd shifted = a;
    shifted.diagonal().array() += lambda;
    const Eigen::LLT<Eigen::MatrixXd> llt(shifted);
    if (llt.info() != Eigen::Success) continue;
    Eigen::VectorXd theta;
    if (have_vectors) {
      Eigen::VectorXd scaled = uty;
      // Singular values at or below the rank tolerance are rounding noise of exact zeros.
      for (Eigen::Index i = 0; i < sv.size(); ++i) scaled[i] *= sv[i] > tol ? sv[i] / (sv[i] * sv[i] + lambda) : 0.0;
      theta = svd.matrixV() * scaled;
    } else {
      theta = llt.solve(Eigen::VectorXd(r_tri.transpose() * z));
    }
    if (!theta.allFinite()) continue;
    out.theta.assign(theta.data(), theta.data() + theta.size());
    out.solver = RegressionSolver::Ridge;
    out.ridge_lambda = lambda;
    return out;
  }
  return fail(Error::computation("failed to solve CURE regression after ridge fallback"));
}

namespace {

// Step 5 and 6 of the adjustment: the provenance list of the two arms, checked.
Result<std::vector<CovariateProvenance>> settle_provenance(const MultiCovariateArmData& control,
                                                           const MultiCovariateArmData& variant, std::size_t p) {
  std::vector<CovariateProvenance> list;
  if (!control.covariate_provenance.empty() && !variant.covariate_provenance.empty()) {
    if (control.covariate_provenance != variant.covariate_provenance)
      return fail(Error::validation("control/variant covariate provenance must match for CURE"));
    list = control.covariate_provenance;
  } else if (!control.covariate_provenance.empty()) {
    list = control.covariate_provenance;
  } else if (!variant.covariate_provenance.empty()) {
    list = variant.covariate_provenance;
  } else {
    KR_TRY_ASSIGN(names, normalize_multi_covariate_names(control.covariate_names, variant.covariate_names, p));
    for (std::string& name : names) list.push_back({std::move(name), CovariateTiming::PreTreatment, std::nullopt});
  }
  if (list.empty()) return list;
  if (list.size() != p)
    return fail(Error::validation("covariate_provenance length (" + num(list.size()) +
                                  ") must match covariate columns (" + num(p) + ")"));
  KR_TRY_ASSIGN(names, normalize_multi_covariate_names(control.covariate_names, variant.covariate_names, p));
  if (!names.empty()) {
    for (std::size_t i = 0; i < p; ++i)
      if (names[i] != list[i].name)
        return fail(Error::validation("covariate_provenance names must match selected_covariates"));
  }
  for (std::size_t i = 0; i < list.size(); ++i)
    KR_TRY(validate_covariate_provenance("covariate_provenance[" + num(i) + "]", list[i]));
  return list;
}

// The arm's raw mean moved by theta times the gap between its covariate means and the pooled ones.
double adjusted_mean(double raw, std::span<const double> theta, std::span<const double> gaps) {
  double a = raw;
  for (std::size_t j = 0; j < theta.size(); ++j) a -= theta[j] * gaps[j];
  return a;
}

// Takes from each column of the n x p rows `x` (deviations from a rounded mean) their own
// mean, which that rounding leaves (up to 0.06 at values near 1e15); returns the means of
// the columns over rows [0, split) and [split, n) after, the arms' gaps from the pooled mean.
Result<std::pair<std::vector<double>, std::vector<double>>> centre_columns(std::vector<double>& x, std::size_t n,
                                                                             std::size_t p, std::size_t split) {
  std::vector<CompensatedSum> head(p), tail(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (poll_cancel(i)) return fail(platform::cancel::cancelled_error());
    for (std::size_t j = 0; j < p; ++j) (i < split ? head : tail)[j].add(x[i * p + j]);
  }
  std::vector<double> gap_head(p), gap_tail(p);
  for (std::size_t j = 0; j < p; ++j) {
    const double left = (head[j].value() + tail[j].value()) / static_cast<double>(n);
    gap_head[j] = head[j].value() / static_cast<double>(split) - left;
    gap_tail[j] = tail[j].value() / static_cast<double>(n - split) - left;
    for (std::size_t i = 0; i < n; ++i) x[i * p + j] -= left;
  }
  return std::pair{std::move(gap_head), std::move(gap_tail)};
}

// A covariate that is constant within each arm but differs between them (the arm label, or a
// pre-period value that is the same for every unit of an arm) carries only the arms' difference:
// its pooled slope is the outcome gap over the covariate gap, and the adjusted effect came out 0.
// x holds the pooled centred rows, control first; a column without any spread is left to the
// solver's own refusal.
Result<void> check_within_arm_spread(const MultiCovariateArmData& control, const MultiCovariateArmData& variant,
                                     std::span<const double> x, std::size_t p) {
  KR_TRY_ASSIGN(means_c, column_means(control.covariates, p));
  KR_TRY_ASSIGN(means_v, column_means(variant.covariates, p));
  // Row after row (each column's sums in row order): a pass per column would walk every row p times.
  std::vector<double> total(p, 0.0);
  std::vector<double> within(p, 0.0);
  std::size_t i = 0;
  for (const auto* arm : {&control, &variant}) {
    const std::vector<double>& m = arm == &control ? means_c : means_v;
    for (const std::vector<double>& row : arm->covariates) {
      if (poll_cancel(i)) return fail(platform::cancel::cancelled_error());
      for (std::size_t j = 0; j < p; ++j) {
        total[j] += x[i * p + j] * x[i * p + j];
        within[j] += (row[j] - m[j]) * (row[j] - m[j]);
      }
      ++i;
    }
  }
  for (std::size_t j = 0; j < p; ++j)
    if (total[j] > 0.0 && !(within[j] > 1e-20 * total[j]))
      return fail(Error::validation("pre-treatment covariate " + num(j) +
                                    " does not vary within either arm: its slope would be the difference between "
                                    "the arms"));
  return {};
}

}  // namespace

Result<CureResult> cure_adjust(const MultiCovariateArmData& control, const MultiCovariateArmData& variant) {
  if (!control.pre_treatment_only || !variant.pre_treatment_only) return fail(pre_treatment_required());
  KR_TRY(validate_multi_covariate_arm("control", control));
  KR_TRY(validate_multi_covariate_arm("variant", variant));
  const std::size_t p = control.covariates.front().size();
  for (const std::vector<double>& row : variant.covariates)
    if (row.size() != p)
      return fail(Error::validation("variant covariate row has " + num(row.size()) + " columns, expected " + num(p)));
  for (const std::vector<double>& row : control.covariates)
    if (row.size() != p)
      return fail(Error::validation("control covariate row has " + num(row.size()) + " columns, expected " + num(p)));

  KR_TRY_ASSIGN(provenance, settle_provenance(control, variant, p));
  CureResult r;
  if (!provenance.empty()) {
    for (const CovariateProvenance& rec : provenance) r.selected_covariates.push_back(rec.name);
  } else {
    KR_TRY_ASSIGN(names, normalize_multi_covariate_names(control.covariate_names, variant.covariate_names, p));
    r.selected_covariates = std::move(names);
  }

  const std::size_t n_c = control.outcomes.size();
  const std::size_t n_v = variant.outcomes.size();
  const std::size_t n = n_c + n_v;
  if (n <= p)
    return fail(Error::validation("CURE needs pooled observations > covariates, got n=" + num(n) + " and p=" + num(p)));
  // The centring spends one degree of freedom: p covariates fit n = p + 1 centred outcomes
  // exactly, an R^2 of 1 that says nothing about the covariates.
  if (n == p + 1)
    return fail(Error::validation("CURE needs pooled observations > covariates + 1 (the centring takes one), got n=" +
                                  num(n) + " and p=" + num(p)));

  std::vector<double> y;
  y.reserve(n);
  y.insert(y.end(), control.outcomes.begin(), control.outcomes.end());
  y.insert(y.end(), variant.outcomes.begin(), variant.outcomes.end());
  KR_TRY_ASSIGN(ybar, mean(y));
  KR_TRY_ASSIGN(xbar, row_means({control.covariates, variant.covariates}, p));

  std::vector<double> yc(n);
  for (std::size_t i = 0; i < n; ++i) yc[i] = y[i] - ybar;
  KR_TRY(centre_columns(yc, n, 1, n_c));
  // The centred rows are appended as they are made, not written over zeros: zeroing the
  // n x p values first (240 MB at 3 * 10^5 rows of 100) faulted their pages in at once, where
  // no look for a cancel falls.
  std::vector<double> x;
  x.reserve(n * p);
  {
    std::size_t i = 0;
    for (const auto* arm : {&control, &variant})
      for (const std::vector<double>& row : arm->covariates) {
        if (poll_cancel(i)) return fail(platform::cancel::cancelled_error());
        for (std::size_t j = 0; j < p; ++j) x.push_back(row[j] - xbar[j]);
        ++i;
      }
  }
  if (!all_finite(yc) || !all_finite(x)) return fail(too_large());
  KR_TRY_ASSIGN(gaps, centre_columns(x, n, p, n_c));
  KR_TRY(check_within_arm_spread(control, variant, x, p));
  KR_TRY_ASSIGN(sol, solve_regression_with_guardrails(x, n, p, yc));

  double ss_tot = 0.0;
  double ss_res = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (poll_cancel(i)) return fail(platform::cancel::cancelled_error());
    double fit = 0.0;
    for (std::size_t j = 0; j < p; ++j) fit += x[i * p + j] * sol.theta[j];
    const double res = yc[i] - fit;
    ss_tot += yc[i] * yc[i];
    ss_res += res * res;
  }
  if (!std::isfinite(ss_tot) || !std::isfinite(ss_res)) return fail(too_large());
  // No absolute floor: outcomes in units of 1e-9 have squares near 1e-18 (r^2 and rho were 0).
  r.r_squared = varies(ss_tot / static_cast<double>(n), ybar) ? std::fmin(1.0, std::fmax(0.0, 1.0 - ss_res / ss_tot))
                                                              : 0.0;
  r.variance_reduction_factor = std::fmin(1.0, std::fmax(0.0, 1.0 - r.r_squared));
  r.effective_sample_multiplier =
      r.variance_reduction_factor > 1e-12 ? 1.0 / r.variance_reduction_factor : std::numeric_limits<double>::infinity();

  KR_TRY_ASSIGN(mean_c, mean(control.outcomes));
  KR_TRY_ASSIGN(mean_v, mean(variant.outcomes));
  r.mean_control = mean_c;
  r.mean_variant = mean_v;
  r.adjusted_mean_control = adjusted_mean(mean_c, sol.theta, gaps.first);
  r.adjusted_mean_variant = adjusted_mean(mean_v, sol.theta, gaps.second);
  KR_TRY_ASSIGN(s2_c, sample_variance(control.outcomes, mean_c));
  KR_TRY_ASSIGN(s2_v, sample_variance(variant.outcomes, mean_v));
  r.original_variance = s2_v / static_cast<double>(n_v) + s2_c / static_cast<double>(n_c);
  r.adjusted_variance = r.variance_reduction_factor * r.original_variance;
  r.effect = r.adjusted_mean_variant - r.adjusted_mean_control;

  r.condition_number = sol.condition_number;
  r.ridge_lambda = sol.ridge_lambda;
  r.theta = std::move(sol.theta);
  r.regression_rank = sol.regression_rank;
  r.solver = sol.solver;
  r.num_covariates = p;
  r.provenance_validated = provenance.size() == p;
  r.covariate_provenance = std::move(provenance);
  r.pre_treatment_only = true;
  r.method = p == 1 ? AdjustmentMethod::Cuped : AdjustmentMethod::Cure;
  return r;
}

Result<CupedResult> cuped_adjust(const ArmData& control, const ArmData& variant) {
  if (!control.pre_treatment_only || !variant.pre_treatment_only) return fail(pre_treatment_required());
  KR_TRY(validate_single_covariate_arm("control", control));
  KR_TRY(validate_single_covariate_arm("variant", variant));
  KR_TRY_ASSIGN(names, normalize_single_covariate_names(control.covariate_name, variant.covariate_name));

  std::optional<CovariateProvenance> given;
  if (control.covariate_provenance && variant.covariate_provenance) {
    if (*control.covariate_provenance != *variant.covariate_provenance)
      return fail(Error::validation("control/variant covariate provenance must match for CUPED"));
    given = control.covariate_provenance;
  } else {
    given = control.covariate_provenance ? control.covariate_provenance : variant.covariate_provenance;
  }
  std::vector<CovariateProvenance> provenance;
  if (given) {
    KR_TRY(validate_covariate_provenance("covariate", *given));
    if (!names.empty() && names.front() != given->name)
      return fail(Error::validation("covariate provenance name '" + given->name + "' must match selected covariate '" +
                                    names.front() + "'"));
    provenance.push_back(std::move(*given));
  } else if (!names.empty()) {
    provenance.push_back({names.front(), CovariateTiming::PreTreatment, std::nullopt});
  }

  auto as_multi = [&](const ArmData& arm) {
    MultiCovariateArmData m;
    m.outcomes = arm.outcomes;
    m.covariates.reserve(arm.covariates.size());
    for (double v : arm.covariates) {
      if (poll_cancel(m.covariates.size())) break;  // a cancelled copy is never used
      m.covariates.push_back({v});
    }
    m.covariate_names = names;
    m.covariate_provenance = provenance;
    m.pre_treatment_only = true;
    return m;
  };
  const MultiCovariateArmData control_rows = as_multi(control);
  const MultiCovariateArmData variant_rows = as_multi(variant);
  if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
  KR_TRY_ASSIGN(cure, cure_adjust(control_rows, variant_rows));

  std::vector<double> y(control.outcomes);
  y.insert(y.end(), variant.outcomes.begin(), variant.outcomes.end());
  std::vector<double> x(control.covariates);
  x.insert(x.end(), variant.covariates.begin(), variant.covariates.end());
  KR_TRY_ASSIGN(my, mean(y));
  KR_TRY_ASSIGN(mx, mean(x));
  KR_TRY_ASSIGN(c, sample_covariance(y, x, my, mx));
  KR_TRY_ASSIGN(vx, sample_variance(x, mx));
  KR_TRY_ASSIGN(vy, sample_variance(y, my));
  if (!std::isfinite(c) || !std::isfinite(vx) || !std::isfinite(vy)) return fail(too_large());

  CupedResult out;
  out.rho = varies(vx, mx) && varies(vy, my) ? std::fmin(1.0, std::fmax(-1.0, c / (std::sqrt(vy) * std::sqrt(vx))))
                                             : 0.0;
  out.theta = cure.theta.front();
  out.cure = std::move(cure);
  out.cure.num_covariates = 1;
  out.cure.method = AdjustmentMethod::Cuped;
  out.cure.pre_treatment_only = true;
  return out;
}

}  // namespace kr::applied
