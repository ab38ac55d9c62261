#include "applied/chain_ladder.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "platform/cancel.hpp"
#include "platform/number_text.hpp"

namespace kr::applied {

namespace {

// Abramowitz and Stegun 26.2.23: the normal quantile the Mack intervals use.
double normal_quantile_as(double p) {
  if (p <= 0.0) return -std::numeric_limits<double>::infinity();
  if (p >= 1.0) return std::numeric_limits<double>::infinity();
  if (std::fabs(p - 0.5) < 1e-15) return 0.0;
  const double t = std::sqrt(-2.0 * std::log(std::fmin(p, 1.0 - p)));
  const double z = t - (2.515517 + 0.802853 * t + 0.010328 * t * t) /
                           (1.0 + 1.432788 * t + 0.189269 * t * t + 0.001308 * t * t * t);
  return p < 0.5 ? -z : z;
}

double min3(double a, double b, double c) { return std::fmin(a, std::fmin(b, c)); }

// Mack's log-linear step sigma_(j-1)^2 / sigma_(j-2)^2 * sigma_(j-1)^2, as last * (last / before):
// sigma^2 is in claim units, and the square of the last value underflows for claims below 1e-154
// in size (overflows above 1e154) where the step itself is of their size.
double extrapolated(double last, double before) { return last * (last / before); }

}  // namespace

Result<ClaimsTriangle> ClaimsTriangle::make(std::vector<std::vector<double>> rows) {
  const std::size_t n = rows.size();
  if (n == 0) return fail(Error::validation("triangle must have at least 1 origin period"));
  for (std::size_t i = 0; i < n; ++i) {
    if (rows[i].size() != n - i)
      return fail(Error::validation("row " + std::to_string(i) + " has " + std::to_string(rows[i].size()) +
                                    " elements, expected " + std::to_string(n - i) + " (upper-left triangle)"));
    if ((i & 63) == 63 && platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    for (std::size_t j = 0; j < rows[i].size(); ++j) {
      const double v = rows[i][j];
      if (std::isfinite(v) && v >= 0.0) continue;
      // The cell's name only for a refusal: built for every cell, it took most of the time of a
      // triangle of 6000 origins.
      const std::string at = "triangle[" + std::to_string(i) + "][" + std::to_string(j) + "]";
      if (!std::isfinite(v)) return fail(Error::validation(at + " is not finite"));
      return fail(Error::validation(at + " = " + platform::plain_float(v) +
                                    " is negative (cumulative claims must be >= 0)"));
    }
  }
  ClaimsTriangle t;
  t.rows_ = std::move(rows);
  return t;
}

Result<ChainLadderResult> chain_ladder(const ClaimsTriangle& triangle) {
  const auto& c = triangle.rows();
  const std::size_t n = triangle.n();
  if (n < 2) return fail(Error::validation("need at least 2 origin periods for chain ladder"));
  ChainLadderResult r;
  r.development_factors.resize(n - 1);
  for (std::size_t j = 0; j + 1 < n; ++j) {
    if ((j & 63) == 63 && platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    double num = 0.0;
    double den = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (c[i].size() <= j + 1) continue;
      num += c[i][j + 1];
      den += c[i][j];
    }
    // Claims near the largest double overflow their column sums; the factors would come out
    // NaN or 1 and look like an answer.
    if (!std::isfinite(num) || !std::isfinite(den))
      return fail(Error::validation("triangle values are too large: the sums of development period " +
                                    std::to_string(j + 1) + " overflow (rescale the triangle)"));
    if (den <= 0.0)
      return fail(Error::computation("development factor f_" + std::to_string(j) + " has zero denominator"));
    r.development_factors[j] = num / den;
  }
  r.cumulative_factors.assign(n, 1.0);
  for (std::size_t j = n - 1; j-- > 0;) r.cumulative_factors[j] = r.development_factors[j] * r.cumulative_factors[j + 1];
  r.projected.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if ((i & 63) == 63 && platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    std::vector<double> row = c[i];
    row.resize(n);
    for (std::size_t m = n - 1 - i; m + 1 < n; ++m) row[m + 1] = row[m] * r.development_factors[m];
    const double latest = c[i][n - 1 - i];
    const double ultimate = row[n - 1];
    if (!std::isfinite(ultimate))
      return fail(Error::validation("triangle values are too large: the projected ultimate of origin " +
                                    std::to_string(i) + " overflows (rescale the triangle)"));
    r.rows.push_back(ChainLadderRow{i, latest, ultimate, ultimate - latest});
    r.total_ibnr += ultimate - latest;
    r.projected.push_back(std::move(row));
  }
  return r;
}

Result<MackResult> mack_chain_ladder(const ClaimsTriangle& triangle, double conf_level) {
  const std::size_t n = triangle.n();
  if (n < 3) return fail(Error::validation("Mack method needs at least 3 origin periods"));
  if (!(conf_level > 0.0 && conf_level < 1.0)) return fail(Error::validation("conf_level must be in (0, 1)"));
  auto cl = chain_ladder(triangle);
  if (!cl) return fail(cl.error());
  const auto& c = triangle.rows();
  const std::vector<double>& f = cl->development_factors;

  std::vector<double> sigma_sq(n - 1, 0.0);
  for (std::size_t j = 0; j + 1 < n; ++j) {
    double total = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (c[i].size() <= j + 1 || !(c[i][j] > 0.0)) continue;
      const double r = c[i][j + 1] / c[i][j] - f[j];
      total += c[i][j] * r * r;
      ++count;
    }
    if (count > 1) {
      sigma_sq[j] = total / static_cast<double>(count - 1);
    } else if (count == 1) {
      if (j == 0) {
        sigma_sq[0] = std::fmax(total, 1e-30);
      } else if (j == 1) {
        sigma_sq[1] = sigma_sq[0];
      } else if (sigma_sq[j - 1] > 0.0 && sigma_sq[j - 2] > 0.0) {
        sigma_sq[j] = min3(extrapolated(sigma_sq[j - 1], sigma_sq[j - 2]), sigma_sq[j - 1], sigma_sq[j - 2]);
      } else {
        sigma_sq[j] = sigma_sq[j - 1];
      }
    }
  }
  if (n >= 4 && sigma_sq[n - 2] == 0.0 && sigma_sq[n - 3] > 0.0 && sigma_sq[n - 4] > 0.0)
    sigma_sq[n - 2] = min3(extrapolated(sigma_sq[n - 3], sigma_sq[n - 4]), sigma_sq[n - 3], sigma_sq[n - 4]);

  const double z = normal_quantile_as(1.0 - (1.0 - conf_level) / 2.0);

  // Mack's S_j: the values of period j in the rows that also hold period j + 1 (the
  // denominators of f_j), not the whole column.
  std::vector<double> s(n, 0.0);
  for (std::size_t j = 0; j + 1 < n; ++j)
    for (std::size_t i = 0; i < n; ++i)
      if (c[i].size() > j + 1) s[j] += c[i][j];

  MackResult out;
  out.development_factors = f;
  out.conf_level = conf_level;
  out.rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ChainLadderRow& row = cl->rows[i];
    MackRow m{row.origin, row.latest, row.ultimate, row.ibnr};
    // No IBNR beyond the rounding of the latest value (a settled origin, factors of 1): the
    // test is relative, so a triangle in units of 1e-100 keeps its standard errors.
    const bool settled = std::fabs(row.ibnr) <= 1e-15 * std::fabs(row.latest);
    if (settled) {
      m.pi_lower = row.ibnr;
      m.pi_upper = row.ibnr;
    } else {
      double sum = 0.0;
      for (std::size_t j = n - 1 - i; j + 1 < n; ++j) {
        const double p = cl->projected[i][j];
        if (std::fabs(f[j]) < 1e-30 || !(p > 0.0)) continue;
        sum += sigma_sq[j] / (f[j] * f[j]) * (1.0 / p + (s[j] > 0.0 ? 1.0 / s[j] : 0.0));
      }
      // |U| sqrt(sum), not sqrt(U^2 sum): U^2 leaves the doubles for claims beyond 1e154 in size
      // (and underflows below 1e-154) while the standard error itself is of the size of U.
      m.se = std::fabs(row.ultimate) * std::sqrt(sum);
      m.cv = m.se / std::fabs(row.ibnr);
      // The lower limit stops at no reserve; an IBNR already below it (cumulative claims that
      // fall with development) keeps its own, or the interval would end below where it starts.
      m.pi_lower = row.ibnr >= 0.0 ? std::fmax(row.ibnr - z * m.se, 0.0) : row.ibnr - z * m.se;
      m.pi_upper = row.ibnr + z * m.se;
    }
    out.total_ibnr += row.ibnr;
    out.rows.push_back(m);
  }

  // The total's variance is a sum of squares and products of amounts: it is summed in units of a
  // power of two near the largest ultimate (exact), so that it neither overflows nor underflows
  // where the standard errors themselves are doubles.
  double largest = 0.0;
  for (const MackRow& m : out.rows) largest = std::fmax(largest, std::fmax(std::fabs(m.ultimate), m.se));
  const double unit = std::isnormal(largest) ? std::ldexp(1.0, std::ilogb(largest)) : 1.0;
  double total = 0.0;
  for (const MackRow& m : out.rows) total += (m.se / unit) * (m.se / unit);
  for (std::size_t i = 1; i < n; ++i) {
    double tail = 0.0;
    for (std::size_t j = n - 1 - i; j + 1 < n; ++j) {
      if (std::fabs(f[j]) < 1e-30 || !(s[j] > 0.0)) continue;
      tail += sigma_sq[j] / (f[j] * f[j] * s[j]);
    }
    for (std::size_t k = i + 1; k < n; ++k)
      total += 2.0 * (out.rows[i].ultimate / unit) * (out.rows[k].ultimate / unit) * tail;
  }
  out.total_se = unit * std::sqrt(std::fmax(total, 0.0));
  if (!std::isfinite(out.total_se))
    return fail(Error::validation("triangle values are too large: the Mack standard errors overflow (rescale the "
                                  "triangle)"));
  out.sigma_sq = std::move(sigma_sq);
  return out;
}

}  // namespace kr::applied
