#include "econometrics/panel.hpp"

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "core/try.hpp"
#include "econometrics/cluster.hpp"
#include "econometrics/dense.hpp"
#include "econometrics/hdfe.hpp"
#include "platform/cancel.hpp"

namespace kr::econometrics {

namespace {

std::string length_error(const char* what, std::size_t length, const std::string& expected_label,
                         const std::string& expected) {
  return std::string(what) + " length (" + std::to_string(length) + ") != " + expected_label + " (" + expected + ")";
}

// A demeaned regressor whose norm falls below this share of its own is taken as absorbed: the
// demeaning leaves about 1e-15 of a spanned column, while a within variation of 1e-7 of the
// column is still estimated as any other.
constexpr double kAbsorbedShare = 1e-10;

}  // namespace

Result<PanelFeResult> panel_fe_fit(std::span<const std::uint64_t> entity_ids,
                                   const std::optional<std::vector<std::uint64_t>>& time_ids,
                                   std::span<const double> x, std::span<const double> y, std::uint64_t p,
                                   const std::optional<std::vector<std::uint64_t>>& cluster_ids) {
  const std::size_t n = y.size();
  const std::string n_text = std::to_string(n);
  if (n == 0) return fail(Error::validation("y must be non-empty"));
  if (entity_ids.size() != n) {
    return fail(Error::validation(length_error("entity_ids", entity_ids.size(), "n", n_text)));
  }
  if (!length_is_product(x.size(), n, p)) {
    return fail(Error::validation(length_error("x", x.size(), "n*p", product_text(n, p))));
  }
  if (p == 0) return fail(Error::validation("p must be >= 1"));
  if (time_ids && time_ids->size() != n) {
    return fail(Error::validation(length_error("time_ids", time_ids->size(), "n", n_text)));
  }

  // More regressors than rows: the demeaned X'X has rank at most n and is singular. Said
  // before the p x p matrix is allocated.
  if (p > n) return fail(Error::computation("X'X is singular after demeaning"));

  PanelFeResult out;
  std::vector<std::vector<std::uint32_t>> factors;
  DenseIds entities = dense_ids(entity_ids);
  out.n_entities = entities.n_levels;
  factors.push_back(std::move(entities.index));
  if (time_ids) {
    DenseIds periods = dense_ids(*time_ids);
    out.n_time_periods = periods.n_levels;
    factors.push_back(std::move(periods.index));
  }
  KR_TRY_ASSIGN(solver, FixedEffectsSolver::create(std::move(factors)));
  KR_TRY_ASSIGN(df_absorbed, solver.degrees_of_freedom_absorbed());
  out.df_absorbed = df_absorbed;
  out.absorption = FixedEffectsSolver::road_name(solver.road());

  std::vector<double> yt(y.begin(), y.end());
  KR_TRY(solver.partial_out_in_place(yt));
  std::vector<double> xt;
  append_columns(xt, x, n, p);
  for (std::size_t j = 0; j < p; ++j) {
    const std::span<double> column(xt.data() + j * n, n);
    const double before = sum_of_squares(column).norm();
    KR_TRY(solver.partial_out_in_place(column));
    // A regressor that the fixed effects span (constant within entities, or a sum of entity
    // and period terms) leaves only the rounding of its demeaning, whose "coefficient" would
    // be noise with a standard error of 1e14.
    if (!(sum_of_squares(column).norm() > kAbsorbedShare * before)) {
      return fail(Error::computation("X'X is singular after demeaning"));
    }
  }
  const ColumnMatrix xm{xt.data(), n, p};
  KR_TRY_ASSIGN(fit, least_squares(xm, yt.data()));
  if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
  if (!fit) return fail(Error::computation("X'X is singular after demeaning"));

  // rss and tss near 1e±160 in size leave the doubles, their ratio and the errors need not.
  const SumOfSquares tss = sum_of_squares(yt);
  const double d = static_cast<double>(n) - static_cast<double>(out.df_absorbed) - static_cast<double>(p);
  out.se_ols = fit->standard_errors(d);

  const std::span<const std::uint64_t> clusters =
      cluster_ids ? std::span<const std::uint64_t>(*cluster_ids) : entity_ids;
  if (clusters.size() != n) {
    return fail(Error::validation(length_error("cluster_ids", clusters.size(), "n", n_text)));
  }
  KR_TRY_ASSIGN(se_cluster, cluster_robust_se(xm, fit->resid, fit->factor, clusters, out.df_absorbed));

  out.coefficients = std::move(fit->beta);
  out.se_cluster = std::move(se_cluster);
  out.r_squared_within = tss.in_units > 0.0 ? 1.0 - fit->rss.over(tss) : 0.0;
  out.n_obs = n;
  out.n_regressors = p;
  out.rss = fit->rss.value();
  return out;
}

}  // namespace kr::econometrics
