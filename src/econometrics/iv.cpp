#include "econometrics/iv.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/triangular_factor.hpp"
#include "core/try.hpp"
#include "econometrics/cluster.hpp"
#include "econometrics/dense.hpp"
#include "platform/cancel.hpp"

namespace kr::econometrics {

namespace {

// Between the stages of a long fit (each a pass over the design).
Result<void> not_cancelled() {
  if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
  return {};
}

// Critical values of the first-stage F for 10% maximal 2SLS size (simplified table).
double stock_yogo_10(std::uint64_t k_endog, std::uint64_t m) {
  if (k_endog == 1) {
    if (m == 1) return 16.38;
    if (m == 2) return 19.93;
  }
  return 10.0;
}

std::string length_message(const char* what, std::size_t length, const char* product, std::uint64_t n,
                           std::uint64_t k) {
  return std::string(what) + " length (" + std::to_string(length) + ") != " + product + " (" + product_text(n, k) +
         ")";
}

}  // namespace

Result<Iv2slsResult> iv_2sls(std::span<const double> y, std::span<const double> x_exog, std::uint64_t k_exog,
                             std::span<const double> x_endog, std::uint64_t k_endog, std::span<const double> z,
                             std::uint64_t m, const std::vector<std::string>& exog_names,
                             const std::vector<std::string>& endog_names,
                             const std::optional<std::vector<std::uint64_t>>& cluster_ids) {
  const std::size_t n = y.size();
  if (n == 0) return fail(Error::validation("y must be non-empty"));
  if (!length_is_product(x_exog.size(), n, k_exog)) {
    return fail(Error::validation(length_message("x_exog", x_exog.size(), "n*k_exog", n, k_exog)));
  }
  if (!length_is_product(x_endog.size(), n, k_endog)) {
    return fail(Error::validation(length_message("x_endog", x_endog.size(), "n*k_endog", n, k_endog)));
  }
  if (!length_is_product(z.size(), n, m)) {
    return fail(Error::validation(length_message("z", z.size(), "n*m", n, m)));
  }
  if (k_endog == 0) return fail(Error::validation("Must have at least 1 endogenous regressor (k_endog = 0)"));
  if (m < k_endog) {
    return fail(Error::validation("Under-identified: " + std::to_string(m) + " instruments (m) < " +
                                  std::to_string(k_endog) + " endogenous regressors (k_endog)"));
  }
  // Names are for every column or for none: a list of another length was dropped unsaid.
  if (!exog_names.empty() && exog_names.size() != k_exog) {
    return fail(Error::validation("exog_names length (" + std::to_string(exog_names.size()) + ") != k_exog (" +
                                  std::to_string(k_exog) + ")"));
  }
  if (!endog_names.empty() && endog_names.size() != k_endog) {
    return fail(Error::validation("endog_names length (" + std::to_string(endog_names.size()) + ") != k_endog (" +
                                  std::to_string(k_endog) + ")"));
  }
  if (cluster_ids && cluster_ids->size() != n) {
    return fail(Error::validation("cluster_ids length (" + std::to_string(cluster_ids->size()) + ") != n (" +
                                  std::to_string(n) + ")"));
  }

  const std::size_t ke = k_exog;
  const std::size_t kn = k_endog;
  const std::size_t pz = ke + m;
  const std::size_t k = ke + kn;
  const double nf = static_cast<double>(n);

  // Z = [X_exog, instruments] and the second-stage design X-hat = [X_exog, fitted X_endog],
  // both column by column; X_exog heads both.
  // More instrument columns than rows: Z'Z has rank at most n and is singular. Said before
  // the pz x pz matrix is allocated, which for a hostile column count would not fit.
  if (pz > n) return fail(Error::computation("Z'Z singular in 2SLS"));
  std::vector<double> zc;
  zc.reserve(n * pz);
  // The copies touch fresh pages, a tenth of a second each at 10^6 x 20: a look for a cancel
  // after each.
  append_columns(zc, x_exog, n, ke);
  KR_TRY(not_cancelled());
  append_columns(zc, z, n, m);
  KR_TRY(not_cancelled());
  const ColumnMatrix zm{zc.data(), n, pz};

  std::vector<double> endog;
  append_columns(endog, x_endog, n, kn);
  std::vector<double> xhat(zc.begin(), zc.begin() + static_cast<std::ptrdiff_t>(n * ke));
  KR_TRY(not_cancelled());
  xhat.resize(n * k);

  // One QR of [Z, X_endog, 1] gives every first-stage regression: X_endog and the constant on
  // Z, and X_endog on X_exog alone (the leading columns of Z).
  const std::vector<double> ones(n, 1.0);
  std::vector<const double*> rhs;
  for (std::size_t j = 0; j < kn; ++j) rhs.push_back(endog.data() + j * n);
  rhs.push_back(ones.data());
  const auto zf = triangular_factor(zm, rhs);
  KR_TRY(not_cancelled());
  // Fits on Z from the factor, in its units (factor_fit): the coefficients on an instrument
  // near 2^-1060 leave the doubles, the fitted values do not.
  const auto on_z = [&](std::size_t c, const double* v) { return factor_fit(*zf, zm, pz, c, v); };
  // An instrument or exogenous column that the others span (the model is not identified)
  // leaves a pivot of rounding, which a solve would take for a number. Tested on the factor,
  // not on Z'Z, whose rounding hides a regressor at 1e8 beside the intercept.
  if (!zf || !core::factor_has_full_rank(*zf, pz, n)) return fail(Error::computation("Z'Z singular in 2SLS"));
  const auto off_constant = on_z(kn, ones.data());
  if (!off_constant) return fail(Error::computation("Z'Z singular in 2SLS"));

  // The first stage's total sum of squares is centred when Z spans a constant (an intercept,
  // or dummies that add up to one), else raw: without a constant the fit is compared with the
  // empty model. The restricted first stage regresses on X_exog alone; without exogenous
  // columns it is the intercept or the empty model, by the same test.
  const ColumnMatrix xe{zc.data(), n, ke};
  const double off = sum_of_squares(*off_constant).value();
  const bool centred_total = off <= 1e-10 * nf;
  const bool on_exog = ke > 0;
  // Parameters of the restricted first stage, which the F test's numerator leaves out.
  const std::size_t restricted = on_exog ? ke : (centred_total ? 1 : 0);

  Iv2slsResult out;
  out.first_stage.reserve(kn);
  for (std::size_t j = 0; j < kn; ++j) {
    KR_TRY(not_cancelled());
    const double* xj = endog.data() + j * n;
    // Fitted values Z ((Z'Z)^-1 Z'x_j): the n x n projection is never formed.
    const auto fit_j = on_z(j, nullptr);
    if (!fit_j) return fail(Error::computation("Z'Z singular in 2SLS"));
    double* fitted = xhat.data() + (ke + j) * n;
    std::copy(fit_j->begin(), fit_j->end(), fitted);
    // Only ratios of the sums of squares are reported, taken in the units of the total's
    // (squares of a column near 1e-200 were 0, an F of NaN).
    double mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) mean += xj[i];
    mean /= nf;
    const SumOfSquares total = sum_of_squares({xj, n}, centred_total ? mean : 0.0);
    const double unit = total.unit;
    const double tss = total.in_units;
    const double ssr_u = sum_of_squared_differences({xj, n}, {fitted, n}).in(unit);
    double ssr_r = tss;
    if (on_exog) {
      const auto off_exog = factor_fit(*zf, xe, ke, j, xj);
      if (!off_exog) return fail(Error::computation("Z'Z singular in 2SLS"));
      ssr_r = sum_of_squares(*off_exog).in(unit);
    }

    FirstStageDiagnostics fs;
    const double md = static_cast<double>(pz - restricted);
    // Instruments that fit x_j exactly (no residual left, some explained beyond the restricted
    // stage) make the F statistic +inf, the limit of its ratio: the strongest first stage, not
    // an undefined one.
    const bool test_defined = n > pz && md > 0.0;
    fs.f_stat = test_defined && ssr_u > 0.0 ? ((ssr_r - ssr_u) / md) / (ssr_u / (nf - static_cast<double>(pz)))
                : test_defined && ssr_u == 0.0 && ssr_r > 0.0 ? std::numeric_limits<double>::infinity()
                                                                : std::numeric_limits<double>::quiet_NaN();
    fs.r_squared = tss > 0.0 ? 1.0 - ssr_u / tss : 0.0;
    fs.partial_r_squared = ssr_r > 0.0 ? (ssr_r - ssr_u) / ssr_r : 0.0;
    fs.passes_stock_yogo_10 = fs.f_stat > stock_yogo_10(k_endog, m);
    out.first_stage.push_back(fs);
  }

  const ColumnMatrix xh{xhat.data(), n, k};
  const double* const second_rhs[] = {y.data()};
  const auto xf = triangular_factor(xh, second_rhs);
  KR_TRY(not_cancelled());
  // Fitted endogenous columns that the exogenous ones span: the same rounding pivot.
  auto coefficients =
      xf && core::factor_has_full_rank(*xf, k, n) ? factor_coefficients(*xf, k, 0) : std::nullopt;
  if (!coefficients) return fail(Error::computation("X'X singular in 2SLS second stage"));
  out.coefficients = std::move(*coefficients);
  KR_TRY(coefficients_in_range(out.coefficients));
  std::vector<double> bread_in_units;
  factor_bread(*xf, &bread_in_units);

  // Structural residuals use the observed endogenous values.
  std::vector<double> xs(zc.begin(), zc.begin() + static_cast<std::ptrdiff_t>(n * ke));
  xs.insert(xs.end(), endog.begin(), endog.end());
  const std::vector<double> u = compensated_residuals(ColumnMatrix{xs.data(), n, k}, y.data(), out.coefficients);
  out.se = classical_standard_errors(*xf, bread_in_units, sum_of_squares(u), nf - static_cast<double>(k));

  if (cluster_ids) {
    auto se = cluster_robust_se(xh, u, *xf, *cluster_ids, 0);
    if (!se) return fail(std::move(se).error());
    out.se_cluster = std::move(*se);
  }

  out.names.reserve(k);
  for (std::size_t j = 0; j < ke; ++j) {
    out.names.push_back(!exog_names.empty() ? exog_names[j] : "exog_" + std::to_string(j));
  }
  for (std::size_t j = 0; j < kn; ++j) {
    out.names.push_back(!endog_names.empty() ? endog_names[j] : "endog_" + std::to_string(j));
  }
  out.n_obs = n;
  out.n_instruments = m;
  return out;
}

}  // namespace kr::econometrics
