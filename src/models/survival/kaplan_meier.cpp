#include "models/survival/kaplan_meier.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include "core/try.hpp"
#include "models/survival/common.hpp"
#include "core/sort_in_runs.hpp"
#include "platform/cancel.hpp"

namespace kr::models::survival {

using kr::core::kSortRun;
using kr::core::sort_in_runs;

namespace {

bool cancel_asked() { return kr::platform::cancel::cancelled(); }

// distinct_group_ids, or nothing once `stop()` says so.
template <class Stop>
std::optional<std::vector<std::int64_t>> distinct_ids(std::span<const std::int64_t> groups, Stop stop) {
  // Few labels are the rule: keep them sorted as they are met, and sort a copy of all
  // rows only once they turn out to be many.
  constexpr std::size_t kFewLabels = 64;
  std::vector<std::int64_t> ids;
  for (const std::int64_t g : groups) {
    if (!ids.empty() && g == ids.back()) continue;
    const auto at = std::lower_bound(ids.begin(), ids.end(), g);
    if (at != ids.end() && *at == g) continue;
    if (ids.size() == kFewLabels) {
      ids.assign(groups.begin(), groups.end());
      if (!sort_in_runs(ids, std::less<>(), stop)) return std::nullopt;
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      return ids;
    }
    ids.insert(at, g);
  }
  return ids;
}

}  // namespace

std::vector<std::int64_t> distinct_group_ids(std::span<const std::int64_t> groups) {
  return *distinct_ids(groups, [] { return false; });
}

Result<std::vector<std::int64_t>> distinct_group_ids_or_cancel(std::span<const std::int64_t> groups) {
  auto ids = distinct_ids(groups, cancel_asked);
  if (!ids) return fail(kr::platform::cancel::cancelled_error());
  return std::move(*ids);
}

namespace {

// Below this many rows a comparison sort beats the passes of the radix sort.
constexpr std::size_t kRadixFrom = 2048;

// Stable least-significant-digit radix sort of the keys by the bits of their time, which
// order like the times themselves when all are >= 0 (-0.0 read as +0.0); the keys arrive in
// (flag, row) order, so equal times keep it. Digits that all keys share are skipped. False,
// with the keys part-sorted, once `stop()` says so between the passes.
template <class Stop>
bool radix_sort_by_time(std::vector<TimeKey>& keys, Stop stop) {
  constexpr int kDigitBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
  const auto bits_of = [](const TimeKey& k) { return std::bit_cast<std::uint64_t>(k.time + 0.0); };
  std::vector<TimeKey> spare(keys.size());
  std::vector<std::size_t> count(kBuckets + 1);
  for (int shift = 0; shift < 64; shift += kDigitBits) {
    if (stop()) return false;
    std::fill(count.begin(), count.end(), 0);
    for (const TimeKey& k : keys) ++count[((bits_of(k) >> shift) & (kBuckets - 1)) + 1];
    if (std::find(count.begin(), count.end(), keys.size()) != count.end()) continue;  // one digit
    for (std::size_t d = 0; d < kBuckets; ++d) count[d + 1] += count[d];
    for (const TimeKey& k : keys) spare[count[(bits_of(k) >> shift) & (kBuckets - 1)]++] = k;
    keys.swap(spare);
  }
  return true;
}

// time_sorted_keys, or nothing once `stop()` says so.
template <class Stop>
std::optional<std::vector<TimeKey>> sorted_keys(std::span<const double> times, const std::vector<bool>& events,
                                                Stop stop) {
  const std::size_t n = times.size();
  std::vector<TimeKey> keys;
  keys.reserve(n);
  bool nonnegative = true;
  for (std::size_t i = 0; i < n; ++i) {
    if ((i & (kSortRun - 1)) == kSortRun - 1 && stop()) return std::nullopt;
    if (events[i]) keys.push_back(TimeKey{times[i], static_cast<std::uint64_t>(i)});
    nonnegative = nonnegative && times[i] >= 0.0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if ((i & (kSortRun - 1)) == kSortRun - 1 && stop()) return std::nullopt;
    if (!events[i]) keys.push_back(TimeKey{times[i], kCensoredBit | static_cast<std::uint64_t>(i)});
  }
  const bool sorted = nonnegative && n >= kRadixFrom ? radix_sort_by_time(keys, stop)
                                                     : sort_in_runs(keys,
                                                                    [](const TimeKey& a, const TimeKey& b) {
                                                                      if (a.time != b.time) return a.time < b.time;
                                                                      return a.tag < b.tag;
                                                                    },
                                                                    stop);
  if (!sorted) return std::nullopt;
  return keys;
}

std::vector<std::size_t> rows_of(const std::vector<TimeKey>& keys) {
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].row();
  return order;
}

// time_order, or the cancel error once the call is cancelled.
Result<std::vector<std::size_t>> time_order_or_cancel(std::span<const double> times, const std::vector<bool>& events) {
  const auto keys = sorted_keys(times, events, cancel_asked);
  if (!keys) return fail(kr::platform::cancel::cancelled_error());
  return rows_of(*keys);
}

}  // namespace

std::vector<TimeKey> time_sorted_keys(std::span<const double> times, const std::vector<bool>& events) {
  return *sorted_keys(times, events, [] { return false; });
}

Result<std::vector<TimeKey>> time_sorted_keys_or_cancel(std::span<const double> times,
                                                        const std::vector<bool>& events) {
  auto keys = sorted_keys(times, events, cancel_asked);
  if (!keys) return fail(kr::platform::cancel::cancelled_error());
  return std::move(*keys);
}

std::vector<std::size_t> time_order(std::span<const double> times, const std::vector<bool>& events) {
  return rows_of(time_sorted_keys(times, events));
}

double acklam_normal_quantile(double p) noexcept {
  static constexpr double a[] = {-39.69683028665376, 220.9460984245205,  -275.9285104469687,
                                 138.357751867269,   -30.66479806614716, 2.506628277459239};
  static constexpr double b[] = {-54.47609879822406, 161.5858368580409, -155.6989798598866, 66.80131188771972,
                                 -13.28068155288572};
  static constexpr double c[] = {-0.007784894002430293, -0.3223964580411365, -2.400758277161838,
                                 -2.549732539343734,    4.374664141464968,   2.938163982698783};
  static constexpr double d[] = {0.007784695709041462, 0.3224671290700398, 2.445134137142996, 3.754408661907416};
  constexpr double p_low = 0.02425;
  constexpr double p_high = 1.0 - p_low;
  if (p <= 0.0) return -INFINITY;
  if (p >= 1.0) return INFINITY;
  const auto tail = [&](double q) {
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  };
  if (p < p_low) return tail(std::sqrt(-2.0 * std::log(p)));
  if (p > p_high) return -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
  const double r = p - 0.5;
  const double s = r * r;
  return r * (((((a[0] * s + a[1]) * s + a[2]) * s + a[3]) * s + a[4]) * s + a[5]) /
         (((((b[0] * s + b[1]) * s + b[2]) * s + b[3]) * s + b[4]) * s + 1.0);
}

Result<KaplanMeierEstimate> kaplan_meier(std::span<const double> times, const std::vector<bool>& events,
                                         double conf_level) {
  KR_TRY(validate_times_events(times, events.size()));
  if (!(conf_level > 0.0 && conf_level < 1.0)) return fail(Error::validation("conf_level must be in (0, 1)"));
  KR_TRY_ASSIGN(order, time_order_or_cancel(times, events));
  KaplanMeierEstimate est = kaplan_meier_in_order(times, events, order, conf_level, /*bands=*/true);
  if (cancel_asked()) return fail(kr::platform::cancel::cancelled_error());
  return est;
}

KaplanMeierEstimate kaplan_meier_in_order(std::span<const double> times, const std::vector<bool>& events,
                                          std::span<const std::size_t> order, double conf_level, bool bands) {
  const double z = bands ? acklam_normal_quantile(1.0 - (1.0 - conf_level) / 2.0) : 0.0;

  KaplanMeierEstimate est;
  est.conf_level = conf_level;
  est.n = order.size();
  for (const std::size_t i : order) est.n_events += events[i] ? 1 : 0;
  est.points.reserve(est.n_events);  // at most one point per event

  std::uint64_t at_risk = order.size();
  double s = 1.0;
  double greenwood = 0.0;
  for (std::size_t start = 0, steps = 0; start < order.size(); ++steps) {
    // Millions of distinct times take seconds (each read through the order): a cancelled call
    // ends here with a partial curve, which its caller drops.
    if ((steps & 0xFFFF) == 0xFFFF && cancel_asked()) break;
    const double t = times[order[start]];
    std::uint64_t d = 0;
    std::uint64_t c = 0;
    std::size_t end = start;
    for (; end < order.size() && times[order[end]] == t; ++end) {
      if (events[order[end]]) ++d; else ++c;
    }
    if (d > 0) {
      const double dd = static_cast<double>(d);
      const double nn = static_cast<double>(at_risk);
      s *= 1.0 - dd / nn;
      KaplanMeierPoint pt{t, at_risk, d, c, s, 0.0, 0.0, 0.0};
      if (!bands) {
        pt.ci_lower = pt.ci_upper = std::numeric_limits<double>::quiet_NaN();
      } else {
        if (d < at_risk) greenwood += dd / ((nn - dd) * nn);
        pt.variance = s * s * greenwood;
        if (s <= 0.0) {
          pt.ci_lower = pt.ci_upper = 0.0;
        } else if (s >= 1.0) {
          pt.ci_lower = pt.ci_upper = 1.0;
        } else {
          const double log_s = std::log(s);
          const double a = std::log(-log_s);
          const double h = z * std::sqrt(greenwood) / std::fmax(std::abs(log_s), kProbFloor);
          pt.ci_lower = std::fmin(std::exp(-std::exp(a + h)), 1.0);
          pt.ci_upper = std::fmin(std::exp(-std::exp(a - h)), 1.0);
        }
      }
      if (!est.median && s <= 0.5) est.median = t;
      est.points.push_back(pt);
    }
    at_risk -= d + c;
    start = end;
  }
  return est;
}

namespace {

Result<void> check_groups_length(std::size_t n_groups, std::size_t n_times) {
  if (n_groups == n_times) return {};
  return fail(Error::validation("groups length (" + std::to_string(n_groups) + ") != times length (" +
                                std::to_string(n_times) + ")"));
}

}  // namespace

Result<LogRankResult> log_rank_test(std::span<const double> times, const std::vector<bool>& events,
                                    std::span<const std::int64_t> groups) {
  // Every length is checked before the sort, the one long step.
  KR_TRY(validate_times_events(times, events.size()));
  KR_TRY(check_groups_length(groups.size(), times.size()));
  KR_TRY_ASSIGN(order, time_order_or_cancel(times, events));
  return log_rank_test_in_order(times, events, groups, order);
}

Result<void> check_test_group_count(std::size_t n_ids) {
  if (n_ids < 2) return fail(Error::validation("log-rank test requires at least 2 groups"));
  if (n_ids > kMaxTestGroups) {
    return fail(Error::validation("too many groups: " + std::to_string(n_ids) + " distinct group ids, at most " +
                                  std::to_string(kMaxTestGroups)));
  }
  return {};
}

namespace {

// The test over the rows row_of(0), row_of(1), ... (time order), the group of row i being
// ids[group_of[i]].
template <class GroupIndex, class RowOf>
Result<LogRankResult> log_rank_walk(std::span<const double> times, const std::vector<bool>& events,
                                    std::span<const GroupIndex> group_of, std::span<const std::int64_t> ids,
                                    std::size_t n_order, RowOf&& row_of) {
  const std::size_t k = ids.size();
  std::vector<double> at_risk(k, 0.0);
  for (const GroupIndex g : group_of) at_risk[g] += 1.0;
  // Counts are whole numbers held exactly in doubles, so the running total equals the sum of
  // at_risk at every step; only the groups met in a tie run are reset after it.
  double n_total = static_cast<double>(times.size());
  std::vector<double> observed(k, 0.0);
  std::vector<double> expected(k, 0.0);
  // Over the event times, with r the numbers at risk per group, N their total and
  // f = (N - d) d / ((N - 1) N^2): E_j = sum r_j d / N and
  // V_jm = sum f (delta_jm N r_j - r_j r_m). Every r_j is constant between the times its
  // group loses members, so each sum is kept as a running sum over the times (S) and
  // brought up to date for group j only when r_j changes: a sum of r_j a_t over a stretch
  // where r_j is constant is r_j times the growth of S_a over it. For V's cross term the
  // running sums are G_m = sum f r_m, one per group, and row j of the cross term grows by
  // r_j times the growth of every G_m since row j was last brought up to date. The work is
  // O(k) per group met at a time, not O(k^2) per time.
  struct Running {
    double value = 0.0;  // the group's sum, up to date at `seen`
    double seen = 0.0;   // the running sum over the times when it was brought up to date
  };
  double e_sum = 0.0;   // sum of d / N
  double fn_sum = 0.0;  // sum of f N
  double f_sum = 0.0;   // sum of f
  std::vector<Running> expected_of(k), diag_of(k), g_of(k);
  std::vector<double> cross(k * k, 0.0);  // row j: sum f r_j r_m, up to date at the last change of r_j
  std::vector<double> g_seen(k * k, 0.0);  // row j: G_m when row j was last brought up to date
  auto bring = [](Running& s, double r, double sum) {
    s.value += r * (sum - s.seen);
    s.seen = sum;
  };
  auto settle = [&](std::size_t j) {
    const double rj = at_risk[j];
    double* row = cross.data() + j * k;
    double* seen = g_seen.data() + j * k;
    for (std::size_t m = 0; m < k; ++m) {
      const double gm = g_of[m].value + at_risk[m] * (f_sum - g_of[m].seen);
      row[m] += rj * (gm - seen[m]);
      seen[m] = gm;
    }
    bring(expected_of[j], rj, e_sum);
    bring(diag_of[j], rj, fn_sum);
    bring(g_of[j], rj, f_sum);
  };
  std::vector<double> d_g(k, 0.0);
  std::vector<double> c_g(k, 0.0);
  std::vector<std::size_t> touched;
  touched.reserve(k);
  std::uint64_t runs = 0;
  for (std::size_t start = 0; start < n_order;) {
    if ((++runs & 1023U) == 0 && kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    const double t = times[row_of(start)];
    std::uint64_t n_events = 0;
    std::size_t end = start;
    for (; end < n_order && times[row_of(end)] == t; ++end) {
      const std::size_t i = row_of(end);
      const std::size_t g = group_of[i];
      if (d_g[g] == 0.0 && c_g[g] == 0.0) touched.push_back(g);
      if (events[i]) {
        d_g[g] += 1.0;
        ++n_events;
      } else {
        c_g[g] += 1.0;
      }
    }
    const double d = static_cast<double>(n_events);
    if (d > 0.0) {
      if (n_total < 1.0) break;
      for (const std::size_t g : touched) observed[g] += d_g[g];
      const double f = n_total > 1.0 ? (n_total - d) * d / ((n_total - 1.0) * (n_total * n_total)) : 0.0;
      e_sum += d / n_total;
      fn_sum += f * n_total;
      f_sum += f;
    }
    for (const std::size_t g : touched) {
      settle(g);
      const double left = d_g[g] + c_g[g];
      at_risk[g] -= left;
      n_total -= left;
      d_g[g] = 0.0;
      c_g[g] = 0.0;
    }
    touched.clear();
    start = end;
  }
  for (std::size_t j = 0; j < k; ++j) settle(j);
  for (std::size_t j = 0; j < k; ++j) expected[j] = expected_of[j].value;
  auto v = [&](std::size_t j, std::size_t m) {
    return (j == m ? diag_of[j].value : 0.0) - 0.5 * (cross[j * k + m] + cross[m * k + j]);
  };

  LogRankResult out;
  out.n = times.size();
  out.df = k - 1;
  for (std::size_t g = 0; g < k; ++g) out.groups.emplace_back(ids[g], observed[g], expected[g]);
  if (k == 2) {
    const double v00 = v(0, 0);
    out.chi_squared = v00 > 0.0 ? (observed[0] - expected[0]) * (observed[0] - expected[0]) / v00 : 0.0;
    if (!(v00 > 0.0)) out.df = 0;
  } else {
    // The statistic is (O - E)' V^- (O - E) for any generalised inverse of V, with as many
    // degrees of freedom as V has rank: O - E lies in V's column space (each event time's
    // deviation lies in that of its own hypergeometric variance). V 1 = 0, so dropping one
    // group keeps the rank. A group of no variance (no one at risk at an event time with others
    // at risk, hence O = E = 0 for it) is dropped first; where the rest is still singular, the
    // pseudo-inverse of its eigen-decomposition gives the statistic and the rank.
    std::vector<std::size_t> kept;
    for (std::size_t j = 0; j < k; ++j)
      if (v(j, j) > 0.0) kept.push_back(j);
    out.df = 0;
    if (kept.size() >= 2) {
      const auto km1 = static_cast<Eigen::Index>(kept.size() - 1);
      Eigen::MatrixXd head(km1, km1);
      Eigen::VectorXd diff(km1);
      for (Eigen::Index j = 0; j < km1; ++j) {
        const std::size_t gj = kept[static_cast<std::size_t>(j)];
        diff(j) = observed[gj] - expected[gj];
        for (Eigen::Index m = 0; m < km1; ++m) head(j, m) = v(gj, kept[static_cast<std::size_t>(m)]);
      }
      const Eigen::FullPivLU<Eigen::MatrixXd> lu(head);
      if (lu.isInvertible()) {
        // (O - E)' V^-1 (O - E) by one solve, without forming the inverse.
        out.chi_squared = diff.dot(lu.solve(diff));
        out.df = kept.size() - 1;
      } else {
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(head);
        const Eigen::VectorXd& lambda = eig.eigenvalues();
        const double floor = static_cast<double>(km1) * std::numeric_limits<double>::epsilon() *
                             std::fmax(0.0, lambda.cwiseAbs().maxCoeff());
        const Eigen::VectorXd along = eig.eigenvectors().transpose() * diff;
        for (Eigen::Index i = 0; i < km1; ++i) {
          if (!(lambda(i) > floor)) continue;
          out.chi_squared += along(i) * along(i) / lambda(i);
          ++out.df;
        }
      }
    }
  }
  out.p_value = chi2_upper_tail(out.chi_squared, static_cast<double>(out.df));
  return out;
}

}  // namespace

Result<LogRankResult> log_rank_test_in_order(std::span<const double> times, const std::vector<bool>& events,
                                             std::span<const std::int64_t> groups,
                                             std::span<const std::size_t> order) {
  KR_TRY(validate_times_events(times, events.size()));
  KR_TRY(check_groups_length(groups.size(), times.size()));
  const auto distinct = distinct_ids(groups, cancel_asked);
  if (!distinct) return fail(kr::platform::cancel::cancelled_error());
  const std::vector<std::int64_t>& ids = *distinct;
  KR_TRY(check_test_group_count(ids.size()));
  std::vector<std::size_t> group_of(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    if ((i & (kSortRun - 1)) == kSortRun - 1 && cancel_asked()) return fail(kr::platform::cancel::cancelled_error());
    group_of[i] = static_cast<std::size_t>(std::lower_bound(ids.begin(), ids.end(), groups[i]) - ids.begin());
  }
  return log_rank_walk(times, events, std::span<const std::size_t>(group_of), ids, order.size(),
                       [&](std::size_t r) { return order[r]; });
}

Result<LogRankResult> log_rank_test_sorted(std::span<const double> times, const std::vector<bool>& events,
                                           std::span<const std::uint16_t> group_of,
                                           std::span<const std::int64_t> ids) {
  return log_rank_walk(times, events, group_of, ids, times.size(), [](std::size_t r) { return r; });
}

}  // namespace kr::models::survival
