/*
 * Builds a step density from binned contents, looks it up for events and samples it, and supplies
 * the bin search, support check and bin sampler as free functions that other densities can call.
 * The factory does all validation and stores one log density per bin, so evaluation is a support
 * check, a bin search and a table read. Sampling goes the other way: it turns the log densities
 * back into bin masses, accumulates them and hands the table to the bin sampler. The edges and log
 * densities are set at construction, with one more edge than densities.
 */
#include "unbinned/pdf/histogram.hpp"

#include <algorithm>
#include <cmath>

#include "core/try.hpp"
#include "platform/number_text.hpp"

namespace kr::unbinned::pdf {

using kr::platform::plain_float;

namespace {
constexpr std::string_view kType = "HistogramPdf";
// An absolute tolerance, not scaled by the edges. Beyond 8192 neighbouring doubles are already
// more than 1e-12 apart, so there the ends must match exactly.
constexpr double kSupportTolerance = 1e-12;

std::string text(std::string_view type) { return std::string(type); }
}  // namespace

// Needs at least two edges in increasing order, which it does not check: n - 1 would wrap around
// with a single edge. For edges {0, 1, 3}, x = 1 finds two edges <= x and gives bin 1, so an inner
// edge belongs to the bin on its right.
Result<std::size_t> histogram_bin(std::string_view type, std::span<const double> edges, double x) {
  if (!std::isfinite(x)) return fail(Error::validation(text(type) + " requires finite x"));
  const std::size_t n = edges.size() - 1;
  if (x < edges.front() || x > edges.back())
    return fail(Error::validation(text(type) + " x out of range: x=" + plain_float(x) + " not in [" +
                                  plain_float(edges.front()) + ", " + plain_float(edges.back()) + "]"));
  // At the top edge the count below would give n, one past the last bin; x = 3 in {0, 1, 3} must
  // give bin 1, not 2.
  if (x >= edges.back()) return n - 1;
  // The number of edges <= x, less one.
  return static_cast<std::size_t>(std::upper_bound(edges.begin(), edges.end(), x) - edges.begin()) - 1;
}

Result<void> check_fixed_support(std::string_view type, std::string_view what, double e_lo, double e_hi, double low,
                                 double high) {
  // Written so that NaN fails: both comparisons must be true to pass, and a NaN difference makes
  // them false.
  if (std::abs(low - e_lo) <= kSupportTolerance && std::abs(high - e_hi) <= kSupportTolerance) return {};
  return fail(Error::validation(text(type) + " support mismatch: pdf=[" + plain_float(e_lo) + ", " + plain_float(e_hi) +
                                "], " + std::string(what) + "=(" + plain_float(low) + ", " + plain_float(high) + ")"));
}

// Checks run in the order bounds, support, column, which decides the error reported when several
// are wrong. The result is a view that owns no values, so the storage behind it must outlive its
// use.
Result<std::span<const double>> fixed_support_column(std::string_view type, const std::string& observable, double e_lo,
                                                     double e_hi, const EventStore& events) {
  const auto bounds = events.bounds(observable);
  if (!bounds) return fail(Error::validation("missing bounds for '" + observable + "'"));
  KR_TRY(check_fixed_support(type, "events", e_lo, e_hi, bounds->first, bounds->second));
  const auto x = events.column(observable);
  if (!x) return fail(Error::validation("missing column '" + observable + "'"));
  return *x;
}

// Expects a non-decreasing, non-empty cdf and one more edge than cdf entries. A bin without mass
// repeats the entry before it and is passed over: with {0.25, 0.25, 1}, u1 = 0.25 gives bin 0 and
// u1 = 0.26 gives bin 2.
std::vector<double> draw_from_bins(std::span<const double> edges, std::span<const double> cdf, double low,
                                   double high, std::uint64_t n_events, kr::platform::ChaCha12Rng& rng) {
  const std::size_t n = cdf.size();
  std::vector<double> draws;
  draws.reserve(n_events);
  for (std::uint64_t i = 0; i < n_events; ++i) {
    const double u1 = uniform_open_closed(rng);
    // The cap keeps k inside the table should u1 exceed the last entry.
    const std::size_t k = std::min<std::size_t>(
        static_cast<std::size_t>(std::lower_bound(cdf.begin(), cdf.end(), u1) - cdf.begin()), n - 1);
    // Drawn after the bin number and for every event; swapping the two draws would change the
    // sample obtained from a given generator state.
    const double u2 = uniform_open_closed(rng);
    draws.push_back(std::min(std::max((edges[k + 1] - edges[k]) * u2 + edges[k], low), high));
  }
  return draws;
}

// The length checks come before the loops that index by bin. A content of zero is accepted as long
// as the total stays positive, and a positive pseudo_count lifts such bins off zero.
Result<HistogramPdf> HistogramPdf::from_edges_and_contents(std::string observable, std::vector<double> bin_edges,
                                                           std::vector<double> bin_content, double pseudo_count) {
  if (bin_edges.size() < 2)
    return fail(Error::validation("HistogramPdf requires at least 2 bin edges, got " + std::to_string(bin_edges.size())));
  const std::size_t n = bin_edges.size() - 1;
  if (bin_content.size() != n)
    return fail(Error::validation("HistogramPdf bin_content length mismatch: expected " + std::to_string(n) +
                                  ", got " + std::to_string(bin_content.size())));
  if (!(std::isfinite(pseudo_count) && pseudo_count >= 0.0))
    return fail(Error::validation("HistogramPdf pseudo_count must be finite and >=0, got " + plain_float(pseudo_count)));
  for (std::size_t k = 0; k < n; ++k)
    if (!(std::isfinite(bin_content[k]) && bin_content[k] >= 0.0))
      return fail(Error::validation("HistogramPdf bin_content[" + std::to_string(k) + "] must be finite and >=0, got " +
                                    plain_float(bin_content[k])));
  for (std::size_t j = 0; j <= n; ++j) {
    if (!std::isfinite(bin_edges[j]))
      return fail(Error::validation("HistogramPdf bin_edges[" + std::to_string(j) + "] must be finite, got " +
                                    plain_float(bin_edges[j])));
    if (j > 0 && !(bin_edges[j] > bin_edges[j - 1]))
      return fail(Error::validation("HistogramPdf bin edges must be strictly increasing, got edges[" +
                                    std::to_string(j - 1) + "]=" + plain_float(bin_edges[j - 1]) + " and edges[" +
                                    std::to_string(j) + "]=" + plain_float(bin_edges[j])));
  }
  // Contents {3, 1} on edges {0, 1, 3} with no pseudo-count give a total of 4 and densities 3/4/1
  // = 0.75 and 1/4/2 = 0.125, which integrate to 0.75 + 0.25 = 1.
  double total = 0.0;
  for (double c : bin_content) total += c + pseudo_count;
  if (!(std::isfinite(total) && total > 0.0))
    return fail(Error::validation("HistogramPdf total content must be finite and >0 after pseudo_count, got " +
                                  plain_float(total)));
  const double ln_total = std::log(total);
  std::vector<double> log_density(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double w = bin_edges[k + 1] - bin_edges[k];
    // Increasing finite edges can still fail here: from -1e308 to 1e308 the difference overflows
    // to infinity.
    if (!(std::isfinite(w) && w > 0.0))
      return fail(Error::validation("HistogramPdf bin width must be finite and >0, got width=" + plain_float(w) +
                                    " for bin " + std::to_string(k)));
    const double c = bin_content[k] + pseudo_count;
    // An empty bin has density zero, hence ln p = -infinity. Logarithms are subtracted instead of
    // dividing first, so a tiny c / total cannot underflow.
    log_density[k] = c > 0.0 ? (std::log(c) - ln_total) - std::log(w) : -HUGE_VAL;
  }
  return HistogramPdf(std::move(observable), std::move(bin_edges), std::move(log_density));
}

Result<void> HistogramPdf::log_prob_batch(const EventStore& events, std::span<const double>,
                                          std::span<double> out) const {
  if (auto ok = check_length(kType, "out", events.n_events(), out.size()); !ok) return ok;
  auto col = lookup(events, false);
  KR_TRY(col);
  // Agreement is only to the tolerance, while histogram_bin compares with the edges exactly. An
  // event slightly outside the outer edges is therefore an error even if the store's bounds
  // passed.
  if (auto ok = check_fixed_support(kType, "events", edges_.front(), edges_.back(), col->low, col->high); !ok) return ok;
  // Bins first, so that an event out of range leaves `out` untouched.
  std::vector<std::size_t> bins(col->x.size());
  for (std::size_t i = 0; i < bins.size(); ++i) {
    auto k = histogram_bin(kType, edges_, col->x[i]);
    KR_TRY(k);
    bins[i] = *k;
  }
  // Events in an empty bin receive -infinity here and do not fail the batch.
  for (std::size_t i = 0; i < bins.size(); ++i) out[i] = log_density_[bins[i]];
  return {};
}

// With no parameters there is no gradient to fill, so both spans must be empty and the values come
// from log_prob_batch. Unlike that method, this one rejects stray parameters.
Result<void> HistogramPdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                               std::span<double> out_logp, std::span<double> out_grad) const {
  if (!params.empty())
    return fail(Error::validation("HistogramPdf expects 0 params, got " + std::to_string(params.size())));
  if (!out_grad.empty())
    return fail(Error::validation("HistogramPdf out_grad must be empty (n_params=0), got len=" +
                                  std::to_string(out_grad.size())));
  return log_prob_batch(events, params, out_logp);
}

Result<EventStore> HistogramPdf::sample(std::span<const double> params, std::uint64_t n_events, Support support,
                                        kr::platform::ChaCha12Rng& rng) const {
  if (!params.empty())
    return fail(Error::validation("HistogramPdf expects 0 params, got " + std::to_string(params.size())));
  KR_TRY(check_support_count(kType, support));
  const auto [low, high] = support.front();
  KR_TRY(check_fixed_support(kType, "support", edges_.front(), edges_.back(), low, high));
  const std::size_t n = log_density_.size();
  std::vector<double> cdf(n);
  double sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double ld = log_density_[k];
    // exp(log density) times width gives back the bin's share of the total, 0.75 and 0.25 in the
    // example {3, 1}. A bin at -infinity adds nothing and so repeats the previous entry.
    sum += std::isfinite(ld) ? std::exp(ld) * (edges_[k + 1] - edges_[k]) : 0.0;
    cdf[k] = sum;
  }
  if (!(std::isfinite(sum) && sum > 0.0))
    return fail(Error::validation("HistogramPdf has non-positive total mass: " + plain_float(sum)));
  // The shares add up to 1 only up to rounding, so they are rescaled and the last entry is set to
  // 1. An empty last bin then shares the value 1 with the bin before it, and the search stops at
  // the earlier one.
  for (double& c : cdf) c /= sum;
  cdf[n - 1] = 1.0;
  return sample_store(low, high, draw_from_bins(edges_, cdf, low, high, n_events, rng));
}

}  // namespace kr::unbinned::pdf
