#pragma once
// Shared pieces of the one-observable densities: the observable's name, the checks every
// evaluation makes in the same form, the guarded normal CDF and the store a sample is
// returned in.

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "unbinned/event_store.hpp"
#include "unbinned/pdf/unbinned_pdf.hpp"

namespace kr::unbinned::pdf {

// ln of the smallest positive normal double, the floor of a vanished probability mass.
inline constexpr double kMinPositive = 2.2250738585072014e-308;
inline constexpr double kLnMinPositive = -708.3964185322641;
inline constexpr double kHalfLn2Pi = 0.9189385332046727;
inline constexpr double kSqrt2 = 1.4142135623730951;
inline constexpr double kSqrt2Pi = 2.5066282746310002;

// erfc with its argument guarded: NaN gives NaN, +inf gives 0, -inf gives 2; only finite
// arguments reach the special function.
double erfc_guarded(double a) noexcept;
// Standard normal CDF, 0.5 * erfc(-z / sqrt 2), guarded as above.
inline double normal_cdf(double z) noexcept { return 0.5 * erfc_guarded(z / -kSqrt2); }
// Standard normal mass between z_lo and z_hi. A range above the mean takes it from the
// upper tails, Q(z_lo) - Q(z_hi), where Phi(z_hi) - Phi(z_lo) would cancel down to the
// rounding of two numbers near 1 (a relative error of 1e-7 at z_lo = 6).
inline double normal_mass(double z_lo, double z_hi) noexcept {
  if (z_lo > 0.0) return 0.5 * erfc_guarded(z_lo / kSqrt2) - 0.5 * erfc_guarded(z_hi / kSqrt2);
  return normal_cdf(z_hi) - normal_cdf(z_lo);
}
// Standard normal quantile -sqrt(2) * erfc^-1(2p) for 0 < p < 1.
double normal_quantile(double p) noexcept;

// z * f(z) where f vanishes at infinite z: the limit 0 there, where the product of an
// infinite z and f = 0 would give NaN.
inline double times_vanishing(double z, double f) noexcept { return std::isinf(z) ? 0.0 : z * f; }

// Runs body(i) for i = 0 .. n-1, four events per step: a loop whose step is a multiple of
// the vector width is one the -O2 vectoriser takes. Element-wise arithmetic keeps its bits
// (no reassociation, no contraction). Kernels that call it are out-of-line functions
// ([[gnu::noinline]]) taking their columns as __restrict parameters: inlined into a caller
// the columns lose that promise and the loop stays scalar.
template <class Body>
inline void for_each_event(std::size_t n, Body&& body) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    body(i);
    body(i + 1);
    body(i + 2);
    body(i + 3);
  }
  for (; i < n; ++i) body(i);
}

// One observable's column and bounds as found in an event store.
struct Column1D {
  std::span<const double> x;
  double low;
  double high;
};

class OneObservablePdf : public UnbinnedPdf {
 public:
  explicit OneObservablePdf(std::string observable) : observables_{std::move(observable)} {}
  const std::vector<std::string>& observables() const final { return observables_; }
  const std::string& observable() const noexcept { return observables_.front(); }

 protected:
  // "missing column '{}'", "missing bounds for '{}'", then (with `require_order`)
  // "invalid bounds for '{}': expected low < high, got ({}, {})".
  Result<Column1D> lookup(const EventStore& events, bool require_order = true) const;
  // The one-column store of a sample on (low, high).
  Result<EventStore> sample_store(double low, double high, std::vector<double> draws) const;

 private:
  std::vector<std::string> observables_;
};

// The trapezoid CDF of the grid values y (spacing `step`; values that are not finite and
// positive count as 0, increments that are not positive as 0), divided by its total.
// Empty when the total is not a finite positive number.
std::vector<double> trapezoid_cdf(std::span<const double> y, double step);

// n_events draws by inverting a tabulated CDF: cdf[k] (non-decreasing, cdf.back() = 1) at
// grid point xs[k]. One generator output u per event; with j the first entry where
// cdf[j] >= u, the draw interpolates linearly between xs[j - 1] and xs[j] (xs[0] for j = 0,
// xs.back() past the table) and is clamped into [low, high].
std::vector<double> invert_table(std::span<const double> xs, std::span<const double> cdf, double low, double high,
                                 std::uint64_t n_events, kr::platform::ChaCha12Rng& rng);

// "{type} {buffer} length mismatch: expected {}, got {}" unless the lengths agree.
Result<void> check_length(std::string_view type, std::string_view buffer, std::uint64_t expected,
                          std::uint64_t got);
// The length checks of log_prob_grad_batch: out_logp, then out_grad against n_params per event.
Result<void> check_grad_lengths(std::string_view type, std::uint64_t n_events, std::size_t n_params,
                                std::size_t logp_len, std::size_t grad_len);
// "{type} sample expects 1D support, got {}D", then
// "{type} sample requires finite support with low < high, got ({}, {})".
Result<void> check_support_count(std::string_view type, Support support);
Result<void> check_finite_support(std::string_view type, double low, double high);

}  // namespace kr::unbinned::pdf
