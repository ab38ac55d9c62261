// Kaplan-Meier, the log-rank test and the competing-risks procedures: small data sets
// with hand-computed results, the normal quantiles of the two bands, the checks in their
// order, and the refusal of group labels whose working matrix cannot be allocated.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "inference/mle/fine_gray.hpp"
#include "models/survival/competing_risks.hpp"
#include "models/survival/kaplan_meier.hpp"
#include "platform/cancel.hpp"

namespace sv = kr::models::survival;

namespace {

template <class T>
std::string error_of(const kr::Result<T>& r) {
  return r ? std::string("<no error>") : r.error().display();
}

}  // namespace

TEST(SurvivalProcedures, NormalQuantilesOfTheTwoBands) {
  EXPECT_EQ(sv::acklam_normal_quantile(0.975), 1.959963986120195);
  EXPECT_EQ(sv::acklam_normal_quantile(0.95), 1.644853625133699);
  EXPECT_NEAR(sv::cif_normal_quantile(0.975), 1.9603949, 5e-8);
  EXPECT_NEAR(sv::cif_normal_quantile(0.95), 1.6452114, 5e-8);
  EXPECT_NEAR(sv::cif_normal_quantile(0.995), 2.5762361, 5e-8);
  EXPECT_EQ(sv::cif_normal_quantile(0.5), 0.0);
}

TEST(SurvivalProcedures, KaplanMeierSmallCases) {
  const auto all = *sv::kaplan_meier(std::vector<double>{1, 2, 3}, {true, true, true}, 0.95);
  ASSERT_EQ(all.points.size(), 3u);
  EXPECT_EQ(all.points[0].n_risk, 3u);
  EXPECT_EQ(all.points[2].n_risk, 1u);
  EXPECT_DOUBLE_EQ(all.points[0].survival, 2.0 / 3.0);
  EXPECT_EQ(all.points[2].survival, 0.0);
  EXPECT_EQ(all.points[2].variance, 0.0);
  EXPECT_EQ(all.points[2].ci_lower, 0.0);
  EXPECT_EQ(all.points[2].ci_upper, 0.0);
  EXPECT_EQ(all.median, 2.0);
  // A tie of an event and a censored time; censored times without events only lower n_risk.
  const auto tie = *sv::kaplan_meier(std::vector<double>{0.5, 2, 2, 3, 4}, {false, true, false, true, false}, 0.9);
  ASSERT_EQ(tie.points.size(), 2u);
  EXPECT_EQ(tie.points[0].n_risk, 4u);
  EXPECT_EQ(tie.points[0].n_event, 1u);
  EXPECT_EQ(tie.points[0].n_censored, 1u);
  EXPECT_EQ(tie.points[1].n_risk, 2u);
  EXPECT_EQ(tie.median, 3.0);  // survival 0.75 * 0.5 first at or below one half
  // Survival exactly 0.5 makes its time the median; no events gives no points and no median.
  EXPECT_EQ(sv::kaplan_meier(std::vector<double>{1, 2}, {true, false}, 0.95)->median, 1.0);
  const auto none = *sv::kaplan_meier(std::vector<double>{1, 2}, {false, false}, 0.95);
  EXPECT_TRUE(none.points.empty());
  EXPECT_FALSE(none.median.has_value());
  for (const double level : {1.0, 0.0, std::nan("")}) {
    EXPECT_EQ(error_of(sv::kaplan_meier(std::vector<double>{1}, {true}, level)),
              "Validation error: conf_level must be in (0, 1)");
  }
}

TEST(SurvivalProcedures, TimeOrderAndCurveOfASegment) {
  // Increasing time, events before censorings in a tie, then row order.
  const std::vector<double> t{2, 1, 2, 0, 2, 1};
  const std::vector<bool> e{false, true, true, false, true, false};
  EXPECT_EQ(sv::time_order(t, e), (std::vector<std::size_t>{3, 1, 5, 2, 4, 0}));
  // Long columns (the radix road) with heavy ties, -0.0 beside 0.0 and values far apart:
  // the stable sort by (time, censored) is the reference.
  std::vector<double> lt;
  std::vector<bool> le;
  for (std::size_t i = 0; i < 5000; ++i) {
    const std::size_t h = (i * 2654435761U) % 9973U;
    lt.push_back(h % 7 == 0 ? (h % 2 == 0 ? -0.0 : 0.0) : h % 5 == 0 ? 1e300 / double(h) : double(h % 97) * 0.25);
    le.push_back(h % 3 != 0);
  }
  std::vector<std::size_t> want(lt.size());
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = i;
  std::stable_sort(want.begin(), want.end(), [&](std::size_t a, std::size_t b) {
    if (lt[a] != lt[b]) return lt[a] < lt[b];
    return le[a] && !le[b];
  });
  EXPECT_EQ(sv::time_order(lt, le), want);
  // Rows 1, 5, 2, 0 (times 1, 1, 2, 2): S = 3/4 at 1 (4 at risk), 3/4 * 1/2 at 2 (2 at risk).
  const std::vector<std::size_t> rows{1, 5, 2, 0};
  const auto km = sv::kaplan_meier_in_order(t, e, rows, 0.95, /*bands=*/false);
  EXPECT_EQ(km.n, 4U);
  EXPECT_EQ(km.n_events, 2U);
  ASSERT_EQ(km.points.size(), 2U);
  EXPECT_EQ(km.points[0].n_risk, 4U);
  EXPECT_EQ(km.points[0].n_censored, 1U);
  EXPECT_EQ(km.points[0].survival, 0.75);
  EXPECT_EQ(km.points[1].time, 2.0);
  EXPECT_EQ(km.points[1].n_risk, 2U);
  EXPECT_EQ(km.points[1].survival, 0.375);
  EXPECT_EQ(km.median, 2.0);
  EXPECT_EQ(km.points[1].variance, 0.0);
  EXPECT_TRUE(std::isnan(km.points[1].ci_lower) && std::isnan(km.points[1].ci_upper));
  // With the band: Greenwood 1/(3*4) + 1/(1*2) = 7/12 times S^2.
  const auto banded = sv::kaplan_meier_in_order(t, e, rows, 0.95, /*bands=*/true);
  EXPECT_DOUBLE_EQ(banded.points[1].variance, 0.375 * 0.375 * 7.0 / 12.0);
  EXPECT_LT(banded.points[1].ci_lower, 0.375);
  EXPECT_GT(banded.points[1].ci_upper, 0.375);
}

TEST(SurvivalProcedures, LogRankGroupsAndChecks) {
  const std::vector<double> t{1, 2, 3, 4, 5, 6};
  const std::vector<bool> e{true, true, false, true, true, true};
  const auto two = *sv::log_rank_test(t, e, std::vector<std::int64_t>{5, 5, -1, -1, 5, -1});
  ASSERT_EQ(two.groups.size(), 2u);
  EXPECT_EQ(std::get<0>(two.groups[0]), -1);
  EXPECT_EQ(two.df, 1u);
  const auto three = *sv::log_rank_test(t, e, std::vector<std::int64_t>{0, 1, 2, 0, 1, 2});
  EXPECT_EQ(three.df, 2u);
  double observed = 0.0;
  for (const auto& g : three.groups) observed += std::get<1>(g);
  EXPECT_EQ(observed, 5.0);
  const auto none = *sv::log_rank_test(t, std::vector<bool>(6, false), std::vector<std::int64_t>{0, 1, 2, 0, 1, 2});
  EXPECT_EQ(none.chi_squared, 0.0);
  EXPECT_EQ(none.p_value, 1.0);
  EXPECT_EQ(error_of(sv::log_rank_test(t, e, std::vector<std::int64_t>(6, 3))),
            "Validation error: log-rank test requires at least 2 groups");
  EXPECT_EQ(error_of(sv::log_rank_test(t, e, std::vector<std::int64_t>{1, 2})),
            "Validation error: groups length (2) != times length (6)");
  // The lengths are checked before the sort: with a cancel pending (which the sort would see
  // at its first step) the mismatch is still what is reported.
  kr::platform::cancel::request();
  const std::string pending = error_of(sv::log_rank_test(t, e, std::vector<std::int64_t>{1, 2}));
  kr::platform::cancel::clear();
  EXPECT_EQ(pending, "Validation error: groups length (2) != times length (6)");
  // More distinct ids than the cap: refused before any k x k matrix exists.
  std::vector<double> many(sv::kMaxTestGroups + 1, 1.0);
  std::vector<std::int64_t> ids(many.size());
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>(i) - 7;
  EXPECT_EQ(error_of(sv::log_rank_test(many, std::vector<bool>(many.size(), true), ids)),
            "Validation error: too many groups: 1025 distinct group ids, at most 1024");
  ids.pop_back();
  many.pop_back();
  EXPECT_EQ(error_of(sv::log_rank_test(many, std::vector<bool>(many.size(), true), ids)), "<no error>");
}

TEST(SurvivalProcedures, InvertSymRegularisesEmptyPivots) {
  const std::vector<double> a{4, 1, 1, 3};
  const auto inv = sv::invert_sym(a, 2);
  EXPECT_NEAR(inv[0], 3.0 / 11, 1e-15);
  EXPECT_NEAR(inv[1], -1.0 / 11, 1e-15);
  // An all-zero row and column: its diagonal becomes 1e-6, so its inverse is 1e6.
  const auto z = sv::invert_sym(std::vector<double>{2, 0, 0, 0}, 2);
  EXPECT_DOUBLE_EQ(z[0], 0.5);
  EXPECT_DOUBLE_EQ(z[3], 1e6);
}

TEST(SurvivalProcedures, GrayTestGroupCount) {
  const std::vector<double> t{1, 2, 3, 4, 5, 6};
  const std::vector<std::uint32_t> e{1, 2, 1, 0, 1, 1};
  // Labels 0 and 2: G = 3 with an empty group 1, so the statistic is (O0 - E0)^2 / V00.
  const auto gap = *sv::gray_test(t, e, std::vector<std::uint64_t>{0, 2, 0, 2, 2, 0}, 1);
  const auto pair = *sv::gray_test(t, e, std::vector<std::uint64_t>{0, 1, 0, 1, 1, 0}, 1);
  EXPECT_EQ(gap.df, 2u);
  EXPECT_EQ(pair.df, 1u);
  EXPECT_NEAR(gap.statistic, pair.statistic, 1e-12);
  // Only label 1: G = 2 with group 0 empty, so v = 0.
  const auto only_one = *sv::gray_test(t, e, std::vector<std::uint64_t>(6, 1), 1);
  EXPECT_EQ(only_one.statistic, 0.0);
  EXPECT_EQ(only_one.p_value, 1.0);
  EXPECT_EQ(error_of(sv::gray_test(t, e, std::vector<std::uint64_t>(6, 0), 1)),
            "Validation error: need at least 2 groups");
  // A label whose G x G matrix cannot be allocated (or whose G wraps) is refused up front.
  for (const std::uint64_t label : {sv::kMaxGrayGroups, std::uint64_t{1000000}, std::uint64_t{1} << 32,
                                    std::numeric_limits<std::uint64_t>::max()}) {
    const std::vector<std::uint64_t> g{0, 1, 0, 1, 0, label};
    const std::string msg = error_of(sv::gray_test(t, e, g, 1));
    EXPECT_EQ(msg.rfind("Validation error: too many groups: largest label " + std::to_string(label), 0), 0u) << msg;
  }
  EXPECT_EQ(error_of(sv::gray_test(t, e, std::vector<std::uint64_t>{0, 1, 0, 1, 0, 40}, 1)), "<no error>");
  EXPECT_EQ(error_of(sv::gray_test(t, e, std::vector<std::uint64_t>(6, 1), 0)),
            "Validation error: target_cause must be > 0");
}

TEST(SurvivalProcedures, CumulativeIncidenceHandCase) {
  // times 1..4 with causes 1, 2, 1, 0: the all-cause survival before t=3 is 1/2, so the
  // second row adds 1/2 * 1/2.
  const auto r = *sv::cumulative_incidence(std::vector<double>{1, 2, 3, 4}, std::vector<std::uint32_t>{1, 2, 1, 0},
                                           1, 0.95);
  ASSERT_EQ(r.points.size(), 2u);
  EXPECT_EQ(r.points[0].cif, 0.25);
  EXPECT_EQ(r.points[1].cif, 0.5);
  EXPECT_EQ(r.n_events, 2u);
  // Delta-method variance by hand: at t=1 only the binomial term 1*3/4^3; at t=3
  // (F - F_1)^2 (1/12 + 1/6) + (3/64 + (1/2)^2 * 1*1/2^3) - 2 (F - F_1) (1/16) = 1/16.
  EXPECT_DOUBLE_EQ(r.points[0].se, std::sqrt(3.0 / 64.0));
  EXPECT_DOUBLE_EQ(r.points[1].se, 0.25);
  EXPECT_EQ(r.points[0].ci_lower, 0.0);
  EXPECT_NEAR(r.points[1].ci_upper, 0.5 + sv::cif_normal_quantile(0.975) * 0.25, 1e-15);
  const auto none = *sv::cumulative_incidence(std::vector<double>{1, 2}, std::vector<std::uint32_t>{2, 0}, 1, 0.95);
  EXPECT_TRUE(none.points.empty());
  EXPECT_EQ(error_of(sv::cumulative_incidence(std::vector<double>{1}, std::vector<std::uint32_t>{1}, 0, 0.95)),
            "Validation error: target_cause must be > 0 (0 = censored)");
}

TEST(SurvivalProcedures, FineGrayChecksAndConstantColumn) {
  const std::vector<double> t{1, 2, 3, 4, 5};
  const std::vector<std::uint32_t> e{1, 2, 0, 1, 1};
  const auto fit = [&](std::vector<std::vector<double>> x, std::vector<std::uint32_t> ev = {}) {
    return kr::inference::mle::fine_gray_fit(t, ev.empty() ? e : ev, x, 1);
  };
  EXPECT_EQ(error_of(fit({{1}, {2}})), "Validation error: times/events/x length mismatch");
  EXPECT_EQ(error_of(fit({{}, {}, {}, {}, {}})), "Validation error: covariates must have at least 1 column");
  EXPECT_EQ(error_of(fit({{1}, {2}, {3, 4}, {4}, {5}})), "Validation error: x row 2 has 2 columns, expected 1");
  EXPECT_EQ(error_of(fit({{1}, {2}, {3}, {NAN}, {5}})), "Validation error: x row 3 has non-finite values");
  // p >= n: no unique maximum, and each step would cost p^3.
  EXPECT_EQ(error_of(fit({{1, 2, 3, 4, 5}, {2, 1, 1, 1, 1}, {3, 0, 0, 1, 1}, {4, 4, 4, 4, 4}, {5, 0, 1, 0, 1}})),
            "Validation error: need more observations than covariates: n = 5, p = 5");
  EXPECT_EQ(error_of(fit({{1}, {2}, {3}, {4}, {5}}, {0, 2, 0, 2, 0})),
            "Validation error: no events of target_cause observed");
  // A constant column has no coefficient to estimate: no standard error from a regularised
  // inverse (it was 1000), but NaN with a note naming it, as R's coxph gives NA; the other
  // column's fit is the fit without it.
  const auto r = *fit({{1}, {0}, {2}, {0.5}, {1.5}});
  EXPECT_TRUE(std::isfinite(r.se[0]) && r.se[0] > 0.0);
  EXPECT_LE(std::abs(r.coefficients[0]), 20.0);
  EXPECT_TRUE(r.warnings.empty());
  const auto constant = *fit({{1, 7}, {0, 7}, {2, 7}, {0.5, 7}, {1.5, 7}});
  EXPECT_NEAR(constant.coefficients[0], r.coefficients[0], 1e-9 * std::abs(r.coefficients[0]));
  EXPECT_NEAR(constant.se[0], r.se[0], 1e-9 * r.se[0]);
  EXPECT_TRUE(std::isnan(constant.coefficients[1]) && std::isnan(constant.se[1]) && std::isnan(constant.z[1]) &&
              std::isnan(constant.p_values[1]));
  EXPECT_EQ(constant.warnings, std::vector<std::string>{"beta2 aliased with the baseline hazard: no estimate"});
}

TEST(SurvivalProcedures, FineGrayScoreAndHessianAreDerivativesOfTheLikelihood) {
  // Competing failures, censoring and ties: the weights G(t-) / G(T_j-) are all in play.
  const std::vector<double> times{0.5, 1.0, 1.0, 1.5, 2.0, 2.0, 2.5, 3.0, 3.5, 4.0, 4.0, 5.0};
  const std::vector<std::uint32_t> codes{2, 1, 0, 2, 1, 1, 0, 2, 1, 0, 1, 2};
  const std::size_t n = times.size(), p = 2;
  std::vector<double> x(n * p);
  for (std::size_t i = 0; i < n * p; ++i) x[i] = std::sin(1.7 * static_cast<double>(i)) - 0.1;
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;  // already sorted; ties keep target first below
  std::swap(order[1], order[2]);                      // time 1.0: cause 1 before censored
  // Censoring survival just before each sorted position.
  std::vector<double> g_minus(n, 1.0);
  double g = 1.0;
  for (std::size_t start = 0; start < n;) {
    std::size_t end = start;
    double at_risk = static_cast<double>(n - start), censored = 0.0;
    for (; end < n && times[order[end]] == times[order[start]]; ++end) {
      g_minus[end] = g;
      censored += codes[order[end]] == 0 ? 1.0 : 0.0;
    }
    g *= 1.0 - censored / at_risk;
    start = end;
  }
  const std::vector<double> beta{0.3, -0.6};
  const auto at = [&](std::vector<double> b) {
    return sv::fg_partial_loglik(order, times, codes, x, p, b, 1, g_minus);
  };
  const auto base = at(beta);
  const double h = 1e-6;
  for (std::size_t j = 0; j < p; ++j) {
    std::vector<double> up = beta, down = beta;
    up[j] += h;
    down[j] -= h;
    const auto tu = at(up), td = at(down);
    EXPECT_NEAR(-base.neg_score[j], (tu.loglik - td.loglik) / (2 * h), 1e-7);
    for (std::size_t k = 0; k < p; ++k) {
      const double fd = (-tu.neg_score[k] + td.neg_score[k]) / (2 * h);
      EXPECT_NEAR(base.hessian[k * p + j], fd, 1e-7);
    }
  }
}
