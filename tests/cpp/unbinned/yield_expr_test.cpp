/*
 * Checks yield expressions, which turn a parameter vector into a yield nu and append its
 * derivatives to a sparse list of (index, value) pairs. One table pins values and entries, a
 * second the message for each rejected input, and a third the index check, which needs only a
 * parameter count and no values. The last test wraps a nested expression as a small model that
 * sums the sparse entries into a dense gradient, and hands it to the shared gradient check.
 */
#include "unbinned/model/yield_expr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/number_text.hpp"
#include "support/gradient_check.hpp"

namespace {

using kr::platform::plain_float;
using kr::unbinned::interp::HistoSysInterpCode;
using kr::unbinned::model::NormSys;
using kr::unbinned::model::SparseGrad;
using kr::unbinned::model::WeightSys;
using kr::unbinned::model::YieldExpr;

const double kNaN = std::nan("");
const double kInf = HUGE_VAL;

// A yield seen as a model (nll = nu, gradient = the summed sparse entries), for the shared
// gradient check.
struct YieldModel {
  YieldExpr expr;
  // Must exceed the largest index used in expr, because grad_nll writes dense[i] without a bounds
  // check.
  std::size_t n;
  std::vector<double> parameter_init() const { return std::vector<double>(n, 0.5); }
  std::vector<std::string> parameter_names() const { return std::vector<std::string>(n, "p"); }
  kr::Bounds parameter_bounds() const { return kr::Bounds(n, {-kInf, kInf}); }
  std::uint64_t dim() const { return n; }
  kr::Result<double> nll(std::span<const double> x) const {
    SparseGrad g;
    return expr.value_and_sparse_grad(x, g);
  }
  kr::Result<std::vector<double>> grad_nll(std::span<const double> x) const {
    SparseGrad g;
    auto v = expr.value_and_sparse_grad(x, g);
    if (!v) return kr::fail(v.error());
    std::vector<double> dense(n, 0.0);
    // An index can occur more than once, so entries are added up. For {0, 1.44} and {0, 0.525} the
    // derivative is 1.965; plain assignment would keep only 0.525.
    for (const auto& [i, d] : g) dense[i] += d;
    return dense;
  }
};

TEST(YieldExpr, ValuesAndSparseEntries) {
  struct Case {
    const char* what;
    YieldExpr expr;
    std::vector<double> params;
    double nu;
    SparseGrad entries;
  };
  // At alpha = -0.5 the lo side gives the factor 0.8^0.5, about 0.894, so nu is about 8.94 and its
  // slope, -ln(0.8) * nu, about 2.0.
  const double nu_lo = 10.0 * std::sqrt(0.8);
  // Entries are listed in the order they are appended, base before modifier. A slope of zero from
  // hi = 1 (ln 1 = 0) leaves no entry, while a zero base yield still leaves one of value 0. In the
  // weightsys row the straight line gives 1 - 3 * 0.5 = -0.5, which is raised to the smallest
  // normal double and no longer depends on alpha. In the last row nu is 2 * 1.2^2 = 2.88, and
  // parameter 0 gets one entry as base and one as alpha.
  const std::vector<Case> cases = {
      {"fixed -0.0", YieldExpr::fixed(-0.0), {}, 0.0, {}},
      {"parameter", YieldExpr::parameter(1), {9.0, 4.0}, 4.0, {{1, 1.0}}},
      {"scaled by zero base", YieldExpr::scaled(0.0, 0), {3.0}, 0.0, {{0, 0.0}}},
      {"modified without modifiers", YieldExpr::modified(YieldExpr::scaled(2.0, 0), {}), {3.0}, 6.0, {{0, 2.0}}},
      {"normsys hi = 1 above 0: no entry", YieldExpr::modified(YieldExpr::fixed(10.0), {NormSys{0, 0.8, 1.0}}),
       {0.5}, 10.0, {}},
      {"normsys below 0", YieldExpr::modified(YieldExpr::fixed(10.0), {NormSys{0, 0.8, 1.0}}), {-0.5}, nu_lo,
       {{0, -std::log(0.8) * nu_lo}}},
      {"normsys at -0.0 takes the hi branch", YieldExpr::modified(YieldExpr::fixed(10.0), {NormSys{0, 0.5, 2.0}}),
       {-0.0}, 10.0, {{0, std::log(2.0) * 10.0}}},
      {"weightsys at or below 0 is floored, no entry",
       YieldExpr::modified(YieldExpr::fixed(10.0), {WeightSys{0, 0.5, 1.5, HistoSysInterpCode::Code0}}), {-3.0},
       10.0 * 2.2250738585072014e-308, {}},
      {"same index twice", YieldExpr::modified(YieldExpr::parameter(0), {NormSys{0, 0.9, 1.2}}), {2.0},
       2.0 * 1.44, {{0, 1.44}, {0, std::log(1.2) * 2.0 * 1.44}}},
  };
  for (const auto& c : cases) {
    SparseGrad g{{7, 1.5}};  // entries already in the list stay
    auto nu = c.expr.value_and_sparse_grad(c.params, g);
    ASSERT_TRUE(nu) << c.what << ": " << nu.error().display();
    EXPECT_DOUBLE_EQ(*nu, c.nu) << c.what;
    // A wrong size ends the test here, because the loop below indexes g by the expected count.
    ASSERT_EQ(g.size(), c.entries.size() + 1) << c.what;
    EXPECT_EQ(g[0], (std::pair<std::uint64_t, double>{7, 1.5}));
    for (std::size_t k = 0; k < c.entries.size(); ++k) {
      EXPECT_EQ(g[k + 1].first, c.entries[k].first) << c.what;
      EXPECT_DOUBLE_EQ(g[k + 1].second, c.entries[k].second) << c.what;
    }
  }
}

TEST(YieldExpr, RejectsBadValuesWithTheirMessages) {
  struct Case {
    YieldExpr expr;
    std::vector<double> params;
    std::string message;
  };
  const auto wrap = [](std::vector<kr::unbinned::model::RateModifier> mods) { return YieldExpr::modified(YieldExpr::fixed(5.0), std::move(mods)); };
  // Rows with two faults pin the order of the checks: a NaN base yield is reported before its bad
  // scale index, and a bad base before its modifiers. The overflow rows use finite inputs: 10^400
  // and 1 + 1e308 * 2 exceed the largest double, about 1.8e308, and in the last row base 1e300 and
  // factor 1e10 are each finite but their product is not.
  const std::vector<Case> cases = {
      {YieldExpr::fixed(-1.0), {}, "fixed yield must be finite and >=0, got -1"},
      {YieldExpr::fixed(kInf), {}, "fixed yield must be finite and >=0, got inf"},
      {YieldExpr::parameter(2), {1.0, 1.0}, "yield parameter index out of range: 2"},
      {YieldExpr::parameter(1), {1.0, -0.5}, "yield parameter must be finite and >=0, got -0.5 at index 1"},
      {YieldExpr::scaled(kNaN, 5), {}, "base_yield must be finite and >=0, got NaN"},
      {YieldExpr::scaled(1.0, 5), {1.0}, "scale_index out of range: 5"},
      {YieldExpr::scaled(1.0, 0), {kNaN}, "scale parameter must be finite and >=0, got NaN at index 0"},
      {YieldExpr::modified(YieldExpr::fixed(-2.0), {NormSys{9, 0.0, 1.0}}), {}, "fixed yield must be finite and >=0, got -2"},
      {wrap({NormSys{0, 0.0, 1.2}}), {0.0}, "NormSys requires finite lo/hi > 0, got lo=0, hi=1.2"},
      {wrap({NormSys{3, 0.9, 1.2}}), {0.0}, "NormSys alpha_index out of range: 3"},
      {wrap({NormSys{0, 0.9, 1.2}}), {-kInf}, "NormSys requires finite alpha, got -inf at index 0"},
      {wrap({NormSys{0, 0.9, 10.0}}), {400.0}, "NormSys factor overflow/NaN: alpha=400, lo=0.9, hi=10"},
      {wrap({WeightSys{0, 0.9, kInf, HistoSysInterpCode::Code4p}}), {0.0},
       "WeightSys requires finite lo/hi > 0, got lo=0.9, hi=inf"},
      {wrap({WeightSys{1, 0.9, 1.1, HistoSysInterpCode::Code4p}}), {0.0}, "WeightSys alpha_index out of range: 1"},
      {wrap({WeightSys{0, 0.9, 1.1, HistoSysInterpCode::Code4p}}), {kNaN},
       "WeightSys requires finite alpha, got NaN at index 0"},
      {wrap({WeightSys{0, 0.9, 3.0, HistoSysInterpCode::Code0}}), {1e308},
       "WeightSys factor overflow/NaN: alpha=" + plain_float(1e308) + ", lo=0.9, hi=3"},
      {YieldExpr::modified(YieldExpr::fixed(1e300), {NormSys{0, 0.5, 1e5}}), {2.0},
       "modified yield is not finite / negative: base=" + plain_float(1e300) +
           ", factor=" + plain_float(std::exp(2.0 * std::log(1e5))) + " => nu=inf"},
  };
  for (const auto& c : cases) {
    SparseGrad g;
    auto nu = c.expr.value_and_sparse_grad(c.params, g);
    ASSERT_FALSE(nu) << c.message;
    EXPECT_EQ(nu.error().kind(), kr::ErrorKind::Validation);
    EXPECT_EQ(nu.error().message(), c.message);
  }
}

TEST(YieldExpr, ValidatesIndicesAgainstTheModel) {
  EXPECT_TRUE(YieldExpr::fixed(1.0).validate_param_indices(0));
  // The count is 3, so index 3 is the first one refused. A bad base index is reported before a bad
  // modifier index (5, not 9), and among modifiers the first in list order wins (7, not 8).
  const std::vector<std::pair<YieldExpr, std::string>> cases = {
      {YieldExpr::parameter(3), "yield parameter index out of range: 3 >= 3"},
      {YieldExpr::scaled(1.0, 4), "yield scale_index out of range: 4 >= 3"},
      {YieldExpr::modified(YieldExpr::parameter(5), {NormSys{9, 1.0, 1.0}}), "yield parameter index out of range: 5 >= 3"},
      {YieldExpr::modified(YieldExpr::parameter(0),
                           {NormSys{1, 1.0, 1.0}, WeightSys{7, 1.0, 1.0, HistoSysInterpCode::Code0}, NormSys{8, 1, 1}}),
       "rate modifier alpha_index out of range: 7 >= 3"},
  };
  for (const auto& [expr, message] : cases) {
    auto ok = expr.validate_param_indices(3);
    ASSERT_FALSE(ok) << message;
    EXPECT_EQ(ok.error().message(), message);
  }
}

// The product rule through nested modifiers, both signs of alpha and both codes.
TEST(YieldExpr, GradientMatchesCentralDifferences) {
  // Parameter 1 drives both an inner and an outer modifier, so its derivative is the sum of two
  // entries.
  const YieldExpr nested = YieldExpr::modified(
      YieldExpr::modified(YieldExpr::scaled(40.0, 0), {NormSys{1, 0.85, 1.2}}),
      {WeightSys{2, 0.7, 1.25, HistoSysInterpCode::Code4p}, WeightSys{3, 0.9, 1.05, HistoSysInterpCode::Code0},
       NormSys{1, 0.95, 1.1}});
  const YieldModel model{nested, 4};
  // No alpha is 0, where the lo and hi sides meet with different slopes and a central difference
  // would give a mean of the two. The values for parameter 2 lie on both sides of |alpha| = 1,
  // where Code4p changes from its polynomial to straight lines.
  for (const auto& x : std::vector<std::vector<double>>{
           {1.3, 0.4, 0.3, 0.6}, {0.7, -0.6, -0.5, -1.2}, {2.0, 1.7, 1.4, 0.2}, {0.05, -2.0, -1.8, 2.0}}) {
    EXPECT_TRUE(kr::test::gradient_check(model, x));
  }
}

}  // namespace
