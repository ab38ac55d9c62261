#pragma once
// Pieces shared by the survival models and procedures: the checks of (times, events)
// data, the standard normal tails with their floors, and the chi-square upper tail.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fit_result.hpp"
#include "optimize/optimization_result.hpp"

namespace kr::models::survival {

// The cancel error once the call is cancelled, looked for by a model's pass at row 0 (a
// run that meets it may try further points, each of which must then cost nothing) and
// every 2^15 rows after: a row costs a few exponentials, logarithms or normal tails, so
// 10^7 rows take most of a second.
Result<void> poll_cancel_every_rows(std::size_t row);

// "times must be non-empty", "times/events length mismatch: {} vs {}",
// "times must be finite and >= 0" (-0.0 passes), first failure wins.
Result<void> validate_times_events(std::span<const double> times, std::size_t n_events);

// "times must be finite and >= 0" alone.
Result<void> validate_times_finite_nonnegative(std::span<const double> times);

// The k-sample tests keep a k x k matrix, add to it k^2 terms per event time and invert a
// (k - 1) x (k - 1) block: 1024 groups cost 8 MiB, a second for the inverse and a millisecond
// per event time. More groups than this are refused with "too many groups: ...".
inline constexpr std::uint64_t kMaxTestGroups = 1024;

inline constexpr double kSqrt2 = 1.4142135623730951;
inline constexpr double kInvSqrt2Pi = 0.3989422804014327;
inline constexpr double kProbFloor = 1e-300;

// Upper tail Q(z) = 0.5 erfc(z / sqrt 2) and lower tail Phi(z) = 0.5 erfc(-z / sqrt 2),
// evaluated directly (never as 1 - the other tail).
double normal_upper_tail(double z) noexcept;
double normal_lower_tail(double z) noexcept;
// phi(z) = exp(-z^2 / 2) / sqrt(2 pi).
double normal_density(double z) noexcept;

// The logarithms of the tails, exact far beyond the point where the tails themselves
// underflow (log Q(40) = -804.6): ln Q(z), ln Phi(z), ln phi(z).
double log_normal_upper_tail(double z) noexcept;
double log_normal_lower_tail(double z) noexcept;
double log_normal_density(double z) noexcept;
// phi(z) / Q(z), without the cancellation of the two logarithms far in the upper tail.
double normal_mills_ratio(double z) noexcept;
// ln(Phi(zb) - Phi(za)) for za < zb (za may be -inf, zb +inf), formed from the tail on the
// side where both ends lie so that intervals far out in either tail keep their digits.
double log_normal_interval(double za, double zb) noexcept;

// 1 - P(df / 2, chi2 / 2) when chi2 > 0, else 1.
double chi2_upper_tail(double chi2, double df) noexcept;

// Decimal text of a product of two counts, computed without wrapping.
std::string decimal_u128(unsigned __int128 value);

// The times that every observation admits, (lower, upper]: empty (lower >= upper) once one
// time is exact or two observations admit no time in common.
struct SharedTimes {
  double lower = 0.0;
  double upper = std::numeric_limits<double>::infinity();
  void admit(double from, double to) noexcept;
};

// A family whose every density is positive on all times has a likelihood below 1 at every
// parameter point; when the observations share a stretch of times, it rises towards 1 as
// the distribution moves into that stretch and has no finite maximum. The text of the fits
// ("no finite maximum: <what> without bound (<cause>)") for the way it moves: past every
// time (`later`: all right-censored), down to 0 (`earlier`: all left-censored) or narrowing
// into a bounded stretch (`narrower`; empty for a family that cannot narrow, whose
// likelihood then has a maximum). Empty where the data allow a maximum, and where nothing
// is observed at all (the likelihood is 1 everywhere).
std::string shared_times_note(const SharedTimes& shared, std::string_view later, std::string_view earlier,
                              std::string_view narrower);

// The natural log of the unit of times far from unit size: ln kr::core::far_unit(times, 8),
// a multiple of ln 2 where the spread of the finite times lies beyond 2^+-8, else 0. The
// parametric families start their log scale there and centre its guard bounds on it.
double time_log_unit(std::span<const double> times);

// For each column of the n x p values x (row by row): a power of two near the column's root
// mean square where that lies beyond 2^+-8, else 1 (a column of zeros too); empty when no
// column is far. The root mean square is taken on the column divided by a power of two near
// its largest value, so that no square leaves the doubles.
std::vector<double> far_column_units(std::span<const double> x, std::uint64_t n, std::uint64_t p);
// x (n rows of units.size() values) with each column divided by its unit.
void divide_columns(std::vector<double>& x, std::uint64_t n, std::span<const double> units);

// The coefficients offset, offset + 1, ... of a fit on columns divided by `units` (a unit
// view), in the caller's units: values, errors and covariance rows and columns over the
// unit, the gradient times it; and the caller's coefficients to the view's (times the unit).
void coefficients_from_view(kr::FitResult& fit, std::span<const double> units, std::size_t offset);
void coefficients_from_view(kr::optimize::OptimizationResult& minimum, std::span<const double> units,
                            std::size_t offset);
std::vector<double> coefficients_to_view(std::span<const double> params, std::span<const double> units,
                                         std::size_t offset);

// "beta{i}" with the 1-based index.
std::string beta_name(std::size_t zero_based);

}  // namespace kr::models::survival
