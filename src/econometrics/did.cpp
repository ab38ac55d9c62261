/*
 * Estimates treatment effects by least squares, either from one treat-by-post interaction or from
 * a set of event-time indicators with entity and time effects removed first. Both routes check
 * their input, lay the regressors out column by column, and pass them to least_squares. The
 * residuals and triangular factor of that fit then go to cluster_robust_se, so the design is
 * factored once. The event route also sends the outcome and the indicators through one
 * FixedEffectsSolver before the fit. The two functions share no state, and a failure at any step
 * returns at once without a partial result.
 */
#include "econometrics/did.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "core/try.hpp"
#include "econometrics/cluster.hpp"
#include "econometrics/dense.hpp"
#include "econometrics/hdfe.hpp"
#include "platform/cancel.hpp"
#include "platform/memory.hpp"

namespace kr::econometrics {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// The four regressors fit the four cell means exactly, so the interaction coefficient is the
// difference of differences. With treated means going from 10 to 15 and control means from 8 to 9,
// att is (15 - 10) - (9 - 8) = 4.
Result<DidResult> did_canonical(std::span<const double> y, std::span<const std::uint8_t> treat,
                                std::span<const std::uint8_t> post, std::span<const std::uint64_t> cluster_ids) {
  const std::size_t n = y.size();
  if (n == 0) return fail(Error::validation("y must be non-empty"));
  if (post.size() != n || treat.size() != n || cluster_ids.size() != n) {
    return fail(Error::validation("treat, post, cluster_ids must have same length as y"));
  }
  double sum[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
  std::uint64_t count[2][2] = {{0, 0}, {0, 0}};
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kGramBlockRows == 0 && platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    // Must come before the two lines below, which use both values as indices into 2x2 arrays.
    if (treat[i] > 1 || post[i] > 1) return fail(Error::validation("treat and post must be 0 or 1"));
    sum[treat[i]][post[i]] += y[i];
    ++count[treat[i]][post[i]];
  }
  // An empty cell makes the design rank deficient: with no treated row after the change, for
  // example, the interaction column is all zero. The check also keeps the divisors of the cell
  // means below above zero.
  if (count[0][0] == 0 || count[0][1] == 0 || count[1][0] == 0 || count[1][1] == 0) {
    return fail(Error::validation("All four cells (treat\u00d7post) must have observations"));
  }

  // Left uninitialised: the loop below writes every entry (a zero fill first was a pass of
  // its own over 32 bytes a row, with no look for a cancel).
  std::unique_ptr<double[]> xc(new double[n * 4]);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kGramBlockRows == 0 && platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    const double t = treat[i];
    const double p = post[i];
    xc[i] = 1.0;
    xc[n + i] = t;
    xc[2 * n + i] = p;
    xc[3 * n + i] = t * p;
  }
  // Only a view: xc keeps ownership and has to outlive every use of xm, including the clustered
  // errors.
  const ColumnMatrix xm{xc.get(), n, 4};
  KR_TRY_ASSIGN(fit, least_squares(xm, y.data()));
  // least_squares returns an empty fit both for a cancel and for a singular design, so the cancel
  // has to be ruled out before the fit is called singular.
  if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
  if (!fit) return fail(Error::computation("X'X singular in DiD OLS"));

  DidResult out;
  out.att = fit->beta[3];
  // Four filled cells mean n is at least 4; at exactly 4 no degrees of freedom remain and se is
  // NaN.
  out.se = fit->standard_errors(static_cast<double>(n) - 4.0)[3];
  KR_TRY_ASSIGN(se_cluster, cluster_robust_se(xm, fit->resid, fit->factor, cluster_ids, 0));
  out.se_cluster = se_cluster[3];
  out.t_stat = out.se_cluster > 0.0 ? out.att / out.se_cluster : kNaN;
  out.mean_treated_post = sum[1][1] / static_cast<double>(count[1][1]);
  out.mean_treated_pre = sum[1][0] / static_cast<double>(count[1][0]);
  out.mean_control_post = sum[0][1] / static_cast<double>(count[0][1]);
  out.mean_control_pre = sum[0][0] / static_cast<double>(count[0][0]);
  out.n_obs = n;
  return out;
}

// Regressing the demeaned outcome on the demeaned indicators gives the same coefficients as a
// regression that also carries a dummy for each entity and time level, without storing those
// dummies.
Result<EventStudyResult> event_study(std::span<const double> y, std::span<const std::uint64_t> entity_ids,
                                     std::span<const std::uint64_t> time_ids,
                                     std::span<const std::int64_t> relative_time, std::int64_t min_lag,
                                     std::int64_t max_lag, std::int64_t reference_period,
                                     std::span<const std::uint64_t> cluster_ids) {
  const std::size_t n = y.size();
  if (n == 0) return fail(Error::validation("y must be non-empty"));
  if (entity_ids.size() != n || time_ids.size() != n || relative_time.size() != n || cluster_ids.size() != n) {
    return fail(Error::validation("All input arrays must have length n"));
  }
  if (max_lag < min_lag) return fail(Error::validation("min_lag must be <= max_lag"));
  if (reference_period < min_lag || reference_period > max_lag) {
    return fail(Error::validation("reference_period must be within [min_lag, max_lag]"));
  }

  std::vector<std::vector<std::uint32_t>> factors;
  // Raw ids can be any 64-bit values, while the solver refuses a level index not below n, hence
  // the renumbering by first appearance.
  factors.push_back(dense_ids(entity_ids).index);
  factors.push_back(dense_ids(time_ids).index);
  KR_TRY_ASSIGN(solver, FixedEffectsSolver::create(std::move(factors)));

  // The window's periods other than the reference, ascending. The width is counted in
  // unsigned arithmetic so that the widest window does not overflow. A period that no
  // observation has gives an all-zero indicator, which demeans to zeros and leaves an
  // exactly zero pivot; such a window is reported as singular before its columns are
  // allocated (a window wider than n always has one).
  const std::uint64_t width = static_cast<std::uint64_t>(max_lag) - static_cast<std::uint64_t>(min_lag);
  const auto singular = [] { return fail(Error::computation("X'X singular in event study OLS")); };
  // The width is also the number of periods left once the reference is dropped: -3 to 2 holds six
  // periods and gives 5. Stopping here bounds the loop below by n.
  if (width > n) return singular();
  EventStudyResult out;
  // The exit test sits before the increment, so k never steps past max_lag, which would overflow
  // when max_lag is the largest int64.
  for (std::int64_t k = min_lag;; ++k) {
    if (k != reference_period) out.relative_times.push_back(k);
    if (k == max_lag) break;
  }
  // Rows at the reference period or outside the window keep -1 and get zero in every indicator, so
  // both kinds form the baseline.
  std::vector<std::int32_t> column_of(n, -1);
  std::vector<char> seen(out.relative_times.size(), 0);
  for (std::size_t i = 0; i < n; ++i) {
    // The binary search relies on relative_times having been filled in ascending order.
    const auto it = std::lower_bound(out.relative_times.begin(), out.relative_times.end(), relative_time[i]);
    if (it != out.relative_times.end() && *it == relative_time[i]) {
      const auto j = static_cast<std::size_t>(it - out.relative_times.begin());
      column_of[i] = static_cast<std::int32_t>(j);
      seen[j] = 1;
    }
  }
  if (std::find(seen.begin(), seen.end(), 0) != seen.end()) return singular();
  const std::size_t kk = out.relative_times.size();
  // The demeaned indicators lie in the n - (absorbed) dimensions the fixed effects leave: more
  // of them are dependent. Said before their n x kk columns are allocated, and so is a design
  // that memory cannot hold (a window of thousands of periods over 10^5 rows needs 10^10 bytes).
  KR_TRY_ASSIGN(df_absorbed, solver.degrees_of_freedom_absorbed());
  // With 10 entities seen in the same 5 periods, n is 50 and the effects absorb 10 + 5 - 1 = 14,
  // which leaves room for at most 36 indicators.
  if (kk + df_absorbed > n) return singular();
  const unsigned __int128 bytes = static_cast<unsigned __int128>(n) * kk * sizeof(double);
  if (const std::uint64_t available = platform::available_memory_bytes(); bytes > available) {
    return fail(Error::validation("an event-time window of " + std::to_string(kk) + " periods over " +
                                  std::to_string(n) + " observations needs about " +
                                  std::to_string(bytes > std::numeric_limits<std::uint64_t>::max()
                                                     ? std::numeric_limits<std::uint64_t>::max()
                                                     : static_cast<std::uint64_t>(bytes)) +
                                  " bytes, more than the " +
                                  std::to_string(available) + " bytes of memory available"));
  }

  std::vector<double> yt(y.begin(), y.end());
  KR_TRY(solver.partial_out_in_place(yt));
  std::vector<double> xt(n * kk, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (column_of[i] >= 0) xt[static_cast<std::size_t>(column_of[i]) * n + i] = 1.0;
  }
  // Each indicator needs the same projection as the outcome; leaving one raw would mix the entity
  // and time effects back into its coefficient.
  for (std::size_t j = 0; j < kk; ++j) KR_TRY(solver.partial_out_in_place(std::span<double>(xt.data() + j * n, n)));

  const ColumnMatrix xm{xt.data(), n, kk};
  KR_TRY_ASSIGN(fit, least_squares(xm, yt.data()));
  if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
  if (!fit) return fail(Error::computation("X'X singular in event study OLS"));
  // The demeaned design has no columns for the absorbed effects, so their count is passed
  // separately.
  KR_TRY_ASSIGN(se, cluster_robust_se(xm, fit->resid, fit->factor, cluster_ids, df_absorbed));

  out.coefficients = std::move(fit->beta);
  out.se_cluster = std::move(se);
  out.ci_lower.resize(kk);
  out.ci_upper.resize(kk);
  for (std::size_t j = 0; j < kk; ++j) {
    // A normal-approximation 95% interval: a coefficient of 2.0 with a standard error of 0.5 gives
    // 1.02 to 2.98.
    out.ci_lower[j] = out.coefficients[j] - 1.96 * out.se_cluster[j];
    out.ci_upper[j] = out.coefficients[j] + 1.96 * out.se_cluster[j];
  }
  out.n_obs = n;
  out.reference_period = reference_period;
  out.absorption = FixedEffectsSolver::road_name(solver.road());
  return out;
}

}  // namespace kr::econometrics
