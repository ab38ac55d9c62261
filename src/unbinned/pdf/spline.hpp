#pragma once
// Fixed density of one observable from knots (x_i, y_i > 0): the monotone piecewise-cubic
// Hermite interpolant with Fritsch-Carlson slopes, divided by its exact integral over the
// knot range. No parameters. Outside the knot range the end values continue flat (the
// normalisation stays that of the knot range); values that underflow are floored at the
// smallest positive normal double.

#include <vector>

#include "unbinned/pdf/one_dim.hpp"

namespace kr::unbinned::pdf {

// Fritsch-Carlson derivatives at the knots: averaged secants, 0 at local extrema, then
// limited to the circle of radius 3 interval by interval so each piece stays monotone.
std::vector<double> fritsch_carlson_slopes(std::span<const double> x, std::span<const double> y);
// The exact integral of the interpolant over [x_0, x_(n-1)].
double integrate_cubic_hermite(std::span<const double> x, std::span<const double> y, std::span<const double> m);

class SplinePdf final : public OneObservablePdf {
 public:
  static Result<SplinePdf> from_knots(std::string observable, std::vector<double> knots_x,
                                      std::vector<double> knots_y);

  const std::vector<double>& slopes() const noexcept { return slopes_; }
  double log_integral() const noexcept { return log_integral_; }

  std::size_t n_params() const override { return 0; }
  Result<void> log_prob_batch(const EventStore& events, std::span<const double> params,
                              std::span<double> out) const override;
  Result<void> log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                   std::span<double> out_logp, std::span<double> out_grad) const override;
  // The interval by the knot CDF, then the position inside it by bisection on the
  // interval's integral (4-point Gauss-Legendre, exact for the cubic); one generator
  // output per event. Draws lie in the knot range.
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, Support support,
                            kr::platform::ChaCha12Rng& rng) const override;

 private:
  explicit SplinePdf(std::string observable) : OneObservablePdf(std::move(observable)) {}
  double value(double x) const noexcept;
  std::vector<double> x_, y_, slopes_;
  double log_integral_ = 0.0;
};

}  // namespace kr::unbinned::pdf
