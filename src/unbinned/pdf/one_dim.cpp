/*
 * Supplies the numeric and checking helpers that one-observable densities share. Lookup fetches a
 * column with its bounds, and the length and support checks report mismatches as validation
 * errors. For sampling by table, trapezoid_cdf turns grid values into a normalised CDF,
 * invert_table draws from it, and sample_store wraps the draws into a store.
 */
#include "unbinned/pdf/one_dim.hpp"

#include <algorithm>

#include <boost/math/special_functions/erf.hpp>

#include "platform/number_text.hpp"

namespace kr::unbinned::pdf {

using kr::platform::plain_float;

namespace {
namespace bmp = boost::math::policies;
// Report through errno, never throw: the arguments reaching Boost are finite and in range.
using Policy = bmp::policy<bmp::domain_error<bmp::errno_on_error>, bmp::pole_error<bmp::errno_on_error>,
                           bmp::overflow_error<bmp::errno_on_error>, bmp::evaluation_error<bmp::errno_on_error>>;
}  // namespace

// NaN is tested first because it would fail both comparisons and reach the special function.
double erfc_guarded(double a) noexcept {
  if (std::isnan(a)) return a;
  if (a >= HUGE_VAL) return 0.0;
  if (a <= -HUGE_VAL) return 2.0;
  return boost::math::erfc(a, Policy());
}

double normal_quantile(double p) noexcept { return -kSqrt2 * boost::math::erfc_inv(2.0 * p, Policy()); }

// The result holds a span rather than a copy, so the column's data must outlive it. The negated
// order test also rejects NaN bounds.
Result<Column1D> OneObservablePdf::lookup(const EventStore& events, bool require_order) const {
  const std::string& name = observable();
  auto column = events.column(name);
  if (!column) return fail(Error::validation("missing column '" + name + "'"));
  auto bounds = events.bounds(name);
  if (!bounds) return fail(Error::validation("missing bounds for '" + name + "'"));
  const auto [low, high] = *bounds;
  if (require_order && !(low < high))
    return fail(Error::validation("invalid bounds for '" + name + "': expected low < high, got (" +
                                  plain_float(low) + ", " + plain_float(high) + ")"));
  return Column1D{*column, low, high};
}

Result<EventStore> OneObservablePdf::sample_store(double low, double high, std::vector<double> draws) const {
  std::vector<ObservableSpec> specs{ObservableSpec::branch(observable(), low, high)};
  std::vector<EventStore::Column> columns;
  columns.emplace_back(observable(), std::move(draws));
  return EventStore::from_columns(std::move(specs), std::move(columns), std::nullopt);
}

// Values 1, 3, 1 at step 1 give increments 2 and 2, a running sum 0, 2, 4 and the CDF 0, 0.5, 1.
// Fewer than two values leave the total at 0 and so return an empty table.
std::vector<double> trapezoid_cdf(std::span<const double> y, double step) {
  const auto value = [](double v) { return (std::isfinite(v) && v > 0.0) ? v : 0.0; };
  std::vector<double> cdf(y.size(), 0.0);
  for (std::size_t k = 1; k < y.size(); ++k) {
    const double inc = (value(y[k - 1]) + value(y[k])) * 0.5 * step;
    cdf[k] = cdf[k - 1] + (inc > 0.0 ? inc : 0.0);
  }
  const double total = cdf.empty() ? 0.0 : cdf.back();
  if (!(std::isfinite(total) && total > 0.0)) return {};
  // The last entry is divided by itself, so it becomes exactly 1, as invert_table expects.
  for (double& c : cdf) c /= total;
  return cdf;
}

// Needs a non-empty table, so an empty result from trapezoid_cdf must be handled before this call.
std::vector<double> invert_table(std::span<const double> xs, std::span<const double> cdf, double low, double high,
                                 std::uint64_t n_events, kr::platform::ChaCha12Rng& rng) {
  const std::size_t n = cdf.size();
  std::vector<double> draws;
  draws.reserve(n_events);
  for (std::uint64_t i = 0; i < n_events; ++i) {
    const double u = uniform_open_closed(rng);
    const std::size_t j = static_cast<std::size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
    double x;
    if (j == 0) {
      x = xs[0];
    } else if (j == n) {
      x = xs[n - 1];
    } else {
      x = xs[j - 1];
      // In a sorted table cdf[j - 1] < u <= cdf[j], and the test keeps a flat step from dividing
      // by zero. With xs 0, 1, 2, cdf 0, 0.5, 1 and u = 0.75, j is 2 and x = 1 + 0.25 / 0.5 = 1.5.
      if (cdf[j - 1] < cdf[j]) x = xs[j - 1] + (xs[j] - xs[j - 1]) * (u - cdf[j - 1]) / (cdf[j] - cdf[j - 1]);
    }
    draws.push_back(std::min(std::max(x, low), high));
  }
  return draws;
}

Result<void> check_length(std::string_view type, std::string_view buffer, std::uint64_t expected,
                          std::uint64_t got) {
  if (expected == got) return {};
  return fail(Error::validation(std::string(type) + " " + std::string(buffer) + " length mismatch: expected " +
                                std::to_string(expected) + ", got " + std::to_string(got)));
}

Result<void> check_grad_lengths(std::string_view type, std::uint64_t n_events, std::size_t n_params,
                                std::size_t logp_len, std::size_t grad_len) {
  if (auto ok = check_length(type, "out_logp", n_events, logp_len); !ok) return ok;
  return check_length(type, "out_grad", n_events * n_params, grad_len);
}

// Callers run this before reading support.front(), which needs an entry.
Result<void> check_support_count(std::string_view type, Support support) {
  if (support.size() == 1) return {};
  return fail(Error::validation(std::string(type) + " sample expects 1D support, got " +
                                std::to_string(support.size()) + "D"));
}

Result<void> check_finite_support(std::string_view type, double low, double high) {
  if (std::isfinite(low) && std::isfinite(high) && low < high) return {};
  return fail(Error::validation(std::string(type) + " sample requires finite support with low < high, got (" +
                                plain_float(low) + ", " + plain_float(high) + ")"));
}

}  // namespace kr::unbinned::pdf
