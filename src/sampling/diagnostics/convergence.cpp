#include "sampling/diagnostics/convergence.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include <boost/math/special_functions/erf.hpp>

namespace kr::sampling::diagnostics {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<std::span<const double>> views_of(const std::vector<std::vector<double>>& chains) {
  return std::vector<std::span<const double>>(chains.begin(), chains.end());
}

// The halves of every chain (first floor(L/2) draws, then the rest), cut to the shortest.
struct Halves {
  std::vector<std::span<const double>> parts;
  std::size_t n = 0;
};

Halves split(ChainViews chains) {
  Halves h;
  h.n = std::numeric_limits<std::size_t>::max();
  for (const auto& c : chains) {
    const std::size_t half = c.size() / 2;
    h.parts.push_back(c.subspan(0, half));
    h.parts.push_back(c.subspan(half));
    h.n = std::min({h.n, half, c.size() - half});
  }
  for (auto& part : h.parts) part = part.subspan(0, h.n);
  return h;
}

bool any_shorter_than(ChainViews chains, std::size_t k) {
  return std::any_of(chains.begin(), chains.end(), [k](const auto& c) { return c.size() < k; });
}

// Between- and within-half variances of halves of common length n (n >= 2).
struct Variances {
  double w = 0.0;  // mean within-half variance
  double v = 0.0;  // pooled variance estimate
};

Variances variances(const Halves& h) {
  const auto n = static_cast<double>(h.n);
  const auto m = static_cast<double>(h.parts.size());
  std::vector<double> means;
  std::vector<double> vars;
  for (const auto& part : h.parts) {
    double s = 0.0;
    for (const double x : part) s += x;
    const double mean = s / n;
    double ss = 0.0;
    for (const double x : part) ss += (x - mean) * (x - mean);
    means.push_back(mean);
    vars.push_back(ss / (n - 1.0));
  }
  double gs = 0.0;
  for (const double mean : means) gs += mean;
  const double g = gs / m;
  double b = 0.0;
  for (const double mean : means) b += (mean - g) * (mean - g);
  double ws = 0.0;
  for (const double v : vars) ws += v;
  Variances out;
  out.w = ws / m;
  const double between = (b * n) / (m - 1.0);
  out.v = ((n - 1.0) / n) * out.w + between / n;
  return out;
}

struct Entry {
  double value;
  std::size_t chain;
  std::size_t draw;
};

}  // namespace

bool nan_last_less(double a, double b) noexcept {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

double nan_ignoring_max(double a, double b) noexcept { return std::fmax(a, b); }
double nan_ignoring_min(double a, double b) noexcept { return std::fmin(a, b); }

std::vector<std::vector<double>> rank_normalize(const std::vector<std::vector<double>>& chains) {
  std::vector<std::vector<double>> out;
  out.reserve(chains.size());
  std::vector<Entry> pool;
  for (std::size_t c = 0; c < chains.size(); ++c) {
    out.emplace_back(chains[c].size(), 0.0);
    for (std::size_t d = 0; d < chains[c].size(); ++d) pool.push_back({chains[c][d], c, d});
  }
  const std::size_t s = pool.size();
  if (s == 0) return out;
  // Ascending, NaN after every number, stable among equals.
  std::stable_sort(pool.begin(), pool.end(),
                   [](const Entry& a, const Entry& b) { return nan_last_less(a.value, b.value); });
  const auto total = static_cast<double>(s);
  std::size_t i = 0;
  while (i < s) {
    std::size_t e = i + 1;
    while (e < s && pool[e].value == pool[i].value) ++e;
    double p = ((static_cast<double>(e) + static_cast<double>(i + 1)) * 0.5 - 0.5) / total;
    p = std::min(std::max(p, 1e-12), 1.0 - 1e-12);
    const double z = -std::sqrt(2.0) * boost::math::erfc_inv(2.0 * p);
    for (std::size_t k = i; k < e; ++k) out[pool[k].chain][pool[k].draw] = z;
    i = e;
  }
  return out;
}

double r_hat(ChainViews chains) {
  if (chains.empty() || any_shorter_than(chains, 4)) return kNaN;
  const Halves h = split(chains);
  const Variances v = variances(h);
  if (v.w < 1e-30) return kNaN;
  return std::sqrt(v.v / v.w);
}

double r_hat(const std::vector<std::vector<double>>& chains) {
  const auto views = views_of(chains);
  return r_hat(ChainViews(views));
}

double ess_bulk(ChainViews chains) {
  if (chains.empty() || any_shorter_than(chains, 4)) return 0.0;
  const Halves h = split(chains);
  if (h.n < 4) return 0.0;
  const std::size_t n = h.n;
  const auto m = static_cast<double>(h.parts.size());
  const Variances v = variances(h);
  if (!std::isfinite(v.v) || v.v < 1e-30) return 0.0;

  // rho[t - 1] is the autocorrelation at lag t.
  std::vector<double> rho;
  for (std::size_t t = 1; t < n; ++t) {
    double d = 0.0;
    for (const auto& part : h.parts) {
      for (std::size_t i = 0; i + t < n; ++i) d += (part[i] - part[i + t]) * (part[i] - part[i + t]);
    }
    const double r = 1.0 - (d / (m * static_cast<double>(n - t))) / (2.0 * v.v);
    rho.push_back(std::min(std::max(r, -1.0), 1.0));
    if (t % 2 == 0 && rho[t - 2] + rho[t - 1] < 0.0) break;
  }
  std::vector<double> pairs;
  for (std::size_t k = 0; 2 * k + 1 < rho.size(); ++k) {
    const double p = rho[2 * k] + rho[2 * k + 1];
    if (p < 0.0) break;
    pairs.push_back(p);
  }
  for (std::size_t k = 1; k < pairs.size(); ++k) {
    if (pairs[k] > pairs[k - 1]) pairs[k] = pairs[k - 1];
  }
  double tau = 1.0;
  for (const double p : pairs) tau += 2.0 * p;
  const double ess = (m * static_cast<double>(n)) / tau;
  return ess < 1.0 ? 1.0 : ess;
}

double ess_bulk(const std::vector<std::vector<double>>& chains) {
  const auto views = views_of(chains);
  return ess_bulk(ChainViews(views));
}

}  // namespace kr::sampling::diagnostics
