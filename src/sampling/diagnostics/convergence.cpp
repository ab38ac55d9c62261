#include "sampling/diagnostics/convergence.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include <fftw3.h>

#include <boost/math/special_functions/erf.hpp>

#include "platform/cancel.hpp"

namespace kr::sampling::diagnostics {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A statistic of a cancelled call is dropped: the long passes over the pooled draws (millions
// on a large run) stop at the next block of this many values, their partial work NaN.
constexpr std::size_t kCancelBlock = std::size_t{1} << 16;
bool cancelled() noexcept { return kr::platform::cancel::cancelled(); }
// Boost's inverse error function in double precision (its default promotes to long double,
// several times slower, for digits a normal score does not need).
constexpr boost::math::policies::policy<boost::math::policies::promote_double<false>> kDoublePolicy{};
// numpy's float resolution: rows whose values span less are constant.
constexpr double kResolution = 1e-15;

bool has_nan(const Rows& rows) {
  return std::any_of(rows.begin(), rows.end(),
                     [](const auto& r) { return std::any_of(r.begin(), r.end(), [](double x) { return std::isnan(x); }); });
}

std::size_t draws_per_row(const Rows& rows) {
  std::size_t n = std::numeric_limits<std::size_t>::max();
  for (const auto& r : rows) n = std::min(n, r.size());
  return rows.empty() ? 0 : n;
}

double mean_of(std::span<const double> x) {
  double s = 0.0;
  for (const double v : x) s += v;
  return s / static_cast<double>(x.size());
}

// Variance with ddof = 1.
double variance_of(std::span<const double> x) {
  const double m = mean_of(x);
  double ss = 0.0;
  for (const double v : x) ss += (v - m) * (v - m);
  return ss / (static_cast<double>(x.size()) - 1.0);
}

std::vector<double> pooled(const Rows& rows) {
  std::vector<double> all;
  for (const auto& r : rows) all.insert(all.end(), r.begin(), r.end());
  return all;
}

// Type-7 quantile (linear between order statistics) of sorted values.
double quantile_sorted(const std::vector<double>& sorted, double p) {
  const double h = (static_cast<double>(sorted.size()) - 1.0) * p;
  const auto lo = static_cast<std::size_t>(std::floor(h));
  const auto hi = static_cast<std::size_t>(std::ceil(h));
  if (lo == hi) return sorted[lo];
  const double w = h - static_cast<double>(lo);
  return sorted[lo] + w * (sorted[hi] - sorted[lo]);
}

// Smallest length >= n whose only prime factors are 2, 3, 5 and 7.
std::size_t fast_length(std::size_t n) {
  for (std::size_t m = std::max<std::size_t>(n, 1);; ++m) {
    std::size_t r = m;
    for (const std::size_t p : {2u, 3u, 5u, 7u}) {
      while (r % p == 0) r /= p;
    }
    if (r == 1) return m;
  }
}

// FFTW plans of one transform length, made once and shared: planning is not thread-safe,
// executing a plan on other (equally aligned) arrays is.
struct Plans {
  fftw_plan forward;
  fftw_plan backward;
};

Plans plans_for(std::size_t length) {
  static std::mutex mutex;
  static std::map<std::size_t, Plans> cache;
  const std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(length);
  if (it != cache.end()) return it->second;
  const int n = static_cast<int>(length);
  double* real = fftw_alloc_real(length);
  fftw_complex* spectrum = fftw_alloc_complex(length / 2 + 1);
  const Plans p{fftw_plan_dft_r2c_1d(n, real, spectrum, FFTW_ESTIMATE),
                fftw_plan_dft_c2r_1d(n, spectrum, real, FFTW_ESTIMATE)};
  fftw_free(real);
  fftw_free(spectrum);
  cache.emplace(length, p);
  return p;
}

// Autocovariances at lags 0 .. n-1 of every row (row mean removed, sums divided by n), by
// FFT on rows zero-padded to at least 2n.
Rows autocovariances(const Rows& rows, std::size_t n) {
  const std::size_t length = fast_length(2 * n);
  const Plans plans = plans_for(length);
  double* real = fftw_alloc_real(length);
  fftw_complex* spectrum = fftw_alloc_complex(length / 2 + 1);
  Rows out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // Cancelled, the rows left out: the caller drops its statistic.
    if (cancelled()) break;
    const double m = mean_of(std::span<const double>(row.data(), n));
    for (std::size_t i = 0; i < n; ++i) real[i] = row[i] - m;
    std::fill(real + n, real + length, 0.0);
    fftw_execute_dft_r2c(plans.forward, real, spectrum);
    for (std::size_t k = 0; k < length / 2 + 1; ++k) {
      const double re = spectrum[k][0];
      const double im = spectrum[k][1];
      spectrum[k][0] = re * re + im * im;
      spectrum[k][1] = 0.0;
    }
    fftw_execute_dft_c2r(plans.backward, spectrum, real);
    std::vector<double> acov(n);
    const double scale = 1.0 / (static_cast<double>(length) * static_cast<double>(n));
    for (std::size_t k = 0; k < n; ++k) acov[k] = real[k] * scale;
    out.push_back(std::move(acov));
  }
  fftw_free(real);
  fftw_free(spectrum);
  return out;
}

// The autocovariance at one lag averaged over the rows, each lag computed when first asked
// for: the first kDirectLags lags as direct sums over the centred rows (Geyer's sequence
// ends there for every chain that mixes), every later lag from one FFT of all rows. The two
// agree to rounding.
class MeanAutocovariance {
 public:
  static constexpr std::size_t kDirectLags = 32;

  MeanAutocovariance(const Rows& rows, std::size_t n) : rows_(rows), n_(n) {
    centred_.reserve(rows.size());
    for (const auto& row : rows) {
      const double m = mean_of(std::span<const double>(row.data(), n));
      std::vector<double> c(n);
      for (std::size_t i = 0; i < n; ++i) c[i] = row[i] - m;
      centred_.push_back(std::move(c));
    }
  }

  double operator()(std::size_t lag) {
    const auto nd = static_cast<double>(n_);
    double s = 0.0;
    if (cancelled()) return kNaN;
    if (lag < kDirectLags) {
      for (const auto& c : centred_) s += lag_product(c.data(), lag) / nd;
    } else {
      if (fft_.empty()) fft_ = autocovariances(rows_, n_);
      if (fft_.size() < rows_.size()) return kNaN;
      for (const auto& a : fft_) s += a[lag];
    }
    return s / static_cast<double>(rows_.size());
  }

 private:
  // sum_i c[i] c[i + lag] over the row, in four interleaved partial sums.
  double lag_product(const double* c, std::size_t lag) const {
    const std::size_t len = n_ - lag;
    double p0 = 0.0, p1 = 0.0, p2 = 0.0, p3 = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= len; i += 4) {
      p0 += c[i] * c[i + lag];
      p1 += c[i + 1] * c[i + 1 + lag];
      p2 += c[i + 2] * c[i + 2 + lag];
      p3 += c[i + 3] * c[i + 3 + lag];
    }
    for (; i < len; ++i) p0 += c[i] * c[i + lag];
    return (p0 + p1) + (p2 + p3);
  }

  const Rows& rows_;
  std::size_t n_;
  Rows centred_;
  Rows fft_;
};

Rows views_to_rows(ChainViews chains) {
  Rows rows;
  rows.reserve(chains.size());
  for (const auto& c : chains) rows.emplace_back(c.begin(), c.end());
  return rows;
}

template <class F>
Rows map_rows(const Rows& rows, F&& f) {
  Rows out = rows;
  for (auto& r : out) {
    for (double& x : r) x = f(x);
  }
  return out;
}

// A chain count and length the statistics accept.
bool valid_shape(const Rows& chains, std::size_t min_chains) {
  return chains.size() >= min_chains && draws_per_row(chains) >= 4;
}

}  // namespace

Rows split_chains(const Rows& chains) {
  const std::size_t n = draws_per_row(chains);
  const std::size_t half = n / 2;
  Rows out;
  out.reserve(2 * chains.size());
  for (const auto& c : chains) out.emplace_back(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(half));
  for (const auto& c : chains) {
    out.emplace_back(c.begin() + static_cast<std::ptrdiff_t>(n - half), c.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

Rows split_chains(ChainViews chains) { return split_chains(views_to_rows(chains)); }

namespace {

// One draw of the pooled rows: its value and where it sits.
struct Entry {
  double value;
  std::uint32_t row;
  std::uint32_t col;
};

// A function object rather than a function pointer, so that the sorts inline it.
struct EntryLess {
  bool operator()(const Entry& a, const Entry& b) const noexcept { return a.value < b.value; }
};
constexpr EntryLess entry_less{};

// Orders doubles as their values do (-0.0 just before +0.0; never given NaN).
std::uint64_t order_key(double v) noexcept {
  const auto b = std::bit_cast<std::uint64_t>(v);
  return (b >> 63) != 0 ? ~b : (b | (std::uint64_t{1} << 63));
}

// Entries in ascending order of value (equal values in their given order), by a radix sort
// on the value's bits, a byte at a time from the lowest: the draws are random, and the
// comparison sort's branches go wrong about every other time. Bytes that every entry shares
// are skipped. No NaN among the values.
void sort_entries(std::vector<Entry>& entries) {
  const std::size_t n = entries.size();
  if (n < 256) {
    std::stable_sort(entries.begin(), entries.end(), entry_less);
    return;
  }
  std::array<std::array<std::size_t, 256>, 8> counts{};
  for (const Entry& e : entries) {
    const std::uint64_t k = order_key(e.value);
    for (int d = 0; d < 8; ++d) ++counts[d][(k >> (8 * d)) & 0xff];
  }
  std::vector<Entry> other(n);
  Entry* src = entries.data();
  Entry* dst = other.data();
  for (int d = 0; d < 8; ++d) {
    // Cancelled, the entries are left part-sorted (the caller checks before it reads them).
    std::array<std::size_t, 256>& c = counts[d];
    if (std::any_of(c.begin(), c.end(), [n](std::size_t x) { return x == n; })) continue;
    std::size_t start = 0;
    for (std::size_t& x : c) {
      const std::size_t count = x;
      x = start;
      start += count;
    }
    // The scatter misses the cache at every entry: a cancel is polled per block of them.
    for (std::size_t from = 0; from < n; from += kCancelBlock) {
      if (cancelled()) return;
      const std::size_t to = std::min(n, from + kCancelBlock);
      for (std::size_t i = from; i < to; ++i) dst[c[(order_key(src[i].value) >> (8 * d)) & 0xff]++] = src[i];
    }
    std::swap(src, dst);
  }
  if (src != entries.data()) std::copy(src, src + n, entries.data());
}

// The non-NaN draws of the rows, in row order.
std::vector<Entry> entries_of(const Rows& rows) {
  std::vector<Entry> pool;
  std::size_t total = 0;
  for (const auto& r : rows) total += r.size();
  pool.reserve(total);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      if (!std::isnan(rows[r][c])) {
        pool.push_back({rows[r][c], static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c)});
      }
    }
  }
  return pool;
}

// The normal scores of the rows' draws from their entries sorted by value: a draw's score
// depends only on the values (ties share their average rank), never on the order of equal
// values in `sorted`. `shape` gives the rows' lengths; NaN draws (absent from `sorted`)
// stay NaN.
Rows scores_from_sorted(const std::vector<Entry>& sorted, const Rows& shape) {
  std::size_t total = 0;
  Rows out;
  out.reserve(shape.size());
  for (const auto& r : shape) {
    out.emplace_back(r.size(), kNaN);
    total += r.size();
  }
  const auto size = static_cast<double>(total);
  auto score = [size](double rank) {
    const double p = (rank - 0.375) / (size - 0.75 + 1.0);
    return -std::sqrt(2.0) * boost::math::erfc_inv(2.0 * p, kDoublePolicy);
  };
  // The scores of the untied ranks 1..S depend on S alone: every parameter of a run shares
  // them, so each thread keeps the last table it made.
  thread_local std::size_t table_size = 0;
  thread_local std::vector<double> table;
  if (table_size != total) {
    table_size = 0;
    table.resize(total);
    for (std::size_t k = 0; k < total; ++k) {
      if (k % kCancelBlock == 0 && cancelled()) return out;
      table[k] = score(static_cast<double>(k + 1));
    }
    table_size = total;
  }
  std::size_t i = 0;
  std::size_t next_check = 0;
  while (i < sorted.size()) {
    if (i >= next_check) {
      if (cancelled()) {
        for (auto& r : out) std::fill(r.begin(), r.end(), kNaN);
        return out;
      }
      next_check = i + kCancelBlock;
    }
    std::size_t e = i + 1;
    while (e < sorted.size() && sorted[e].value == sorted[i].value) ++e;
    const double z = e == i + 1 ? table[i] : score((static_cast<double>(i + 1) + static_cast<double>(e)) * 0.5);
    for (std::size_t k = i; k < e; ++k) out[sorted[k].row][sorted[k].col] = z;
    i = e;
  }
  return out;
}

}  // namespace

Rows rank_normalize(const Rows& rows) {
  std::vector<Entry> pool = entries_of(rows);
  sort_entries(pool);
  return scores_from_sorted(pool, rows);
}

double rhat_of_rows(const Rows& rows) {
  const std::size_t n = draws_per_row(rows);
  if (rows.size() < 2 || n < 2 || has_nan(rows)) return kNaN;
  std::vector<double> means;
  std::vector<double> vars;
  for (const auto& r : rows) {
    const std::span<const double> x(r.data(), n);
    means.push_back(mean_of(x));
    vars.push_back(variance_of(x));
  }
  const auto nd = static_cast<double>(n);
  const double between = nd * variance_of(means);
  const double within = mean_of(vars);
  return std::sqrt((between / within + nd - 1.0) / nd);
}

double ess_of_rows(const Rows& rows) {
  const std::size_t n = draws_per_row(rows);
  if (rows.empty() || n < 2 || cancelled() || has_nan(rows)) return kNaN;
  const std::size_t m = rows.size();
  const auto total = static_cast<double>(m * n);
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  // No NaN here (checked above): plain comparisons find the range.
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < n; ++i) {
      lo = r[i] < lo ? r[i] : lo;
      hi = r[i] > hi ? r[i] : hi;
    }
  }
  if (hi - lo < kResolution) return total;

  MeanAutocovariance mean_acov(rows, n);
  const auto nd = static_cast<double>(n);
  std::vector<double> chain_means;
  for (const auto& r : rows) chain_means.push_back(mean_of(std::span<const double>(r.data(), n)));
  const double mean_var = mean_acov(0) * nd / (nd - 1.0);
  double var_plus = mean_var * (nd - 1.0) / nd;
  if (m > 1) var_plus += variance_of(chain_means);

  std::vector<double> rho(n, 0.0);
  double rho_even = 1.0;
  rho[0] = rho_even;
  double rho_odd = 1.0 - (mean_var - mean_acov(1)) / var_plus;
  rho[1] = rho_odd;
  // Geyer's initial positive sequence over the pairs (0, 1), (2, 3), ...
  std::size_t t = 1;
  while (t + 3 < n && rho_even + rho_odd > 0.0) {
    rho_even = 1.0 - (mean_var - mean_acov(t + 1)) / var_plus;
    rho_odd = 1.0 - (mean_var - mean_acov(t + 2)) / var_plus;
    if (rho_even + rho_odd >= 0.0) {
      rho[t + 1] = rho_even;
      rho[t + 2] = rho_odd;
    }
    t += 2;
  }
  // max_t = t - 2 may be -1 (no pair looked at): the sums below then start empty.
  const std::ptrdiff_t max_t = static_cast<std::ptrdiff_t>(t) - 2;
  if (rho_even > 0.0) rho[static_cast<std::size_t>(max_t + 1)] = rho_even;
  // Geyer's initial monotone sequence.
  for (std::ptrdiff_t k = 1; k <= max_t - 2; k += 2) {
    const auto u = static_cast<std::size_t>(k);
    if (rho[u + 1] + rho[u + 2] > rho[u - 1] + rho[u]) {
      rho[u + 1] = (rho[u - 1] + rho[u]) / 2.0;
      rho[u + 2] = rho[u + 1];
    }
  }
  double sum = 0.0;
  for (std::ptrdiff_t k = 0; k <= max_t; ++k) sum += rho[static_cast<std::size_t>(k)];
  const double last = static_cast<std::size_t>(max_t + 1) < n ? rho[static_cast<std::size_t>(max_t + 1)] : 0.0;
  double tau = -1.0 + 2.0 * sum + last;
  tau = std::fmax(tau, 1.0 / std::log10(total));
  if (cancelled() || std::any_of(rho.begin(), rho.end(), [](double x) { return std::isnan(x); })) return kNaN;
  return total / tau;
}

double r_hat(const Rows& chains) {
  if (!valid_shape(chains, 2)) return kNaN;
  return rhat_of_rows(split_chains(chains));
}

double r_hat(ChainViews chains) { return r_hat(views_to_rows(chains)); }

namespace {

// The rank statistics of split draws from their entries sorted by value: the bulk scores
// and ESS, and (two chains or more) the larger of the bulk and the folded R-hat. The draws
// folded about their median come out sorted by merging the two sides of the median, each
// of which |x - median| orders monotonically.
RankStatistics rank_statistics_sorted(const Rows& split, const std::vector<Entry>& sorted, std::size_t n_chains) {
  const Rows z = scores_from_sorted(sorted, split);
  RankStatistics out{kNaN, ess_of_rows(z)};
  if (n_chains < 2) return out;
  if (cancelled()) return {kNaN, kNaN};
  const double bulk = rhat_of_rows(z);
  const std::size_t n = sorted.size();
  const double median = n == 0 ? kNaN
                        : n % 2 == 1 ? sorted[n / 2].value
                                     : (sorted[n / 2 - 1].value + sorted[n / 2].value) / 2.0;
  const auto split_at = static_cast<std::size_t>(
      std::lower_bound(sorted.begin(), sorted.end(), median, [](const Entry& e, double m) { return e.value < m; }) -
      sorted.begin());
  std::vector<Entry> below;
  below.reserve(split_at);
  for (std::size_t k = split_at; k-- > 0;) {
    below.push_back({std::fabs(sorted[k].value - median), sorted[k].row, sorted[k].col});
  }
  std::vector<Entry> above;
  above.reserve(n - split_at);
  for (std::size_t k = split_at; k < n; ++k) {
    above.push_back({std::fabs(sorted[k].value - median), sorted[k].row, sorted[k].col});
  }
  if (cancelled()) return {kNaN, kNaN};
  std::vector<Entry> folded(n);
  std::merge(below.begin(), below.end(), above.begin(), above.end(), folded.begin(), entry_less);
  if (cancelled()) return {kNaN, kNaN};
  const double tail = rhat_of_rows(scores_from_sorted(folded, split));
  if (cancelled()) return {kNaN, kNaN};
  // Python's max(bulk, tail): the tail only when it compares greater.
  out.r_hat = tail > bulk ? tail : bulk;
  return out;
}

// Tail ESS from the pooled draws sorted by value.
double ess_tail_sorted(const Rows& chains, const std::vector<double>& sorted) {
  double out = kNaN;
  for (const double p : {0.05, 0.95}) {
    if (cancelled()) return kNaN;
    const double q = quantile_sorted(sorted, p);
    const double e = ess_of_rows(split_chains(map_rows(chains, [q](double x) { return x <= q ? 1.0 : 0.0; })));
    out = std::isnan(out) ? e : (e < out ? e : out);
  }
  return out;
}

}  // namespace

RankStatistics rank_statistics(const Rows& chains) {
  if (!valid_shape(chains, 1) || has_nan(chains)) return {kNaN, kNaN};
  const Rows split = split_chains(chains);
  std::vector<Entry> sorted = entries_of(split);
  sort_entries(sorted);
  if (cancelled()) return {kNaN, kNaN};
  return rank_statistics_sorted(split, sorted, chains.size());
}

ParameterStatistics parameter_statistics(const Rows& chains) {
  if (!valid_shape(chains, 1) || has_nan(chains)) return {kNaN, kNaN, kNaN};
  // A cancelled call drops these values: its parameters in progress end at the next stage.
  if (cancelled()) return {kNaN, kNaN, kNaN};
  const Rows split = split_chains(chains);
  std::vector<Entry> sorted = entries_of(split);
  if (cancelled()) return {kNaN, kNaN, kNaN};
  sort_entries(sorted);
  if (cancelled()) return {kNaN, kNaN, kNaN};
  const RankStatistics rank = rank_statistics_sorted(split, sorted, chains.size());
  if (cancelled()) return {kNaN, kNaN, kNaN};
  // The split halves hold every draw when the chains share one even length: their sorted
  // values are then the pooled draws' as well.
  const std::size_t n = chains.front().size();
  const bool whole = n % 2 == 0 && std::all_of(chains.begin(), chains.end(), [n](const auto& c) { return c.size() == n; });
  std::vector<double> values;
  if (whole) {
    values.reserve(sorted.size());
    for (const Entry& e : sorted) values.push_back(e.value);
  } else {
    values = pooled(chains);
    std::sort(values.begin(), values.end());
  }
  const double tail = ess_tail_sorted(chains, values);
  if (cancelled()) return {kNaN, kNaN, kNaN};
  return {rank.r_hat, rank.ess_bulk, tail};
}

double r_hat_rank(const Rows& chains) { return rank_statistics(chains).r_hat; }

double ess_bulk(const Rows& chains) {
  if (!valid_shape(chains, 1)) return kNaN;
  return ess_of_rows(split_chains(chains));
}

double ess_bulk(ChainViews chains) { return ess_bulk(views_to_rows(chains)); }

double ess_bulk_rank(const Rows& chains) { return rank_statistics(chains).ess_bulk; }

double ess_tail(const Rows& chains) {
  if (!valid_shape(chains, 1) || has_nan(chains)) return kNaN;
  std::vector<double> all = pooled(chains);
  std::sort(all.begin(), all.end());
  return ess_tail_sorted(chains, all);
}

double mcse_mean(const Rows& chains) {
  if (!valid_shape(chains, 1) || has_nan(chains)) return kNaN;
  const std::vector<double> all = pooled(chains);
  return std::sqrt(variance_of(all)) / std::sqrt(ess_bulk(chains));
}

double mcse_sd(const Rows& chains) {
  if (!valid_shape(chains, 1) || has_nan(chains)) return kNaN;
  const double mean = mean_of(pooled(chains));
  const Rows c2 = map_rows(chains, [mean](double x) { return (x - mean) * (x - mean); });
  const double ess = ess_bulk(c2);
  const std::vector<double> all = pooled(c2);
  const double evar = mean_of(all);
  double sq = 0.0;
  for (const double v : all) sq += v * v;
  const double varvar = (sq / static_cast<double>(all.size()) - evar * evar) / ess;
  return std::sqrt(varvar / evar / 4.0);
}

bool nan_last_less(double a, double b) noexcept {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

double nan_ignoring_max(double a, double b) noexcept { return std::fmax(a, b); }
double nan_ignoring_min(double a, double b) noexcept { return std::fmin(a, b); }

}  // namespace kr::sampling::diagnostics
