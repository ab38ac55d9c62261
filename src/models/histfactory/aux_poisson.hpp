#pragma once
// The Poisson term of one ShapeSys bin, in the form that keeps its digits; shared by
// the value, one-pass gradient and tape paths of the binned model.

#include <cmath>

namespace kr::models::histfactory::detail {

// One ShapeSys bin's Poisson term, lam - o ln(lam) + lnGamma(o + 1) at lam = tau * g,
// split into a part that varies with g and a constant that the callers sum apart. In
// the centred form (tau finite and > 0) the varying part is
//   o * ((g - 1) - ln g) + (tau - o) * g,
// which for o = tau is 0 at g = 1 and keeps its digits whatever tau is (the plain form
// cancels terms of order tau ln tau down to its change, all of it rounding when tau is
// 1e10), and the constant is o - o ln(tau) + lnGamma(o + 1), summed without
// cancellation. The floor lam >= 1e-10 becomes g >= 1e-10 / tau. Another tau keeps the
// plain form lam - o ln(lam) with lam = max(tau * g, 1e-10), lnGamma(o + 1) its constant.
struct AuxPoisson {
  double tau;
  double observed;
  double floor;     // centred: the smallest g the term sees
  double constant;  // summed apart
  bool centred;

  double value(double g) const noexcept {
    if (!centred) {
      const double lam = std::fmax(tau * g, 1e-10);
      return observed > 0.0 ? lam - std::log(lam) * observed : lam;
    }
    const double x = std::fmax(g, floor);
    if (!(observed > 0.0)) return tau * x;
    const double c = observed * ((x - 1.0) - std::log(x));
    return tau == observed ? c : c + (tau - observed) * x;
  }
  // d value / d g; 0 below the floor, as the other floors of the model.
  double slope(double g) const noexcept {
    if (!centred) {
      const double lam = tau * g;
      if (!(lam >= 1e-10)) return 0.0;
      return observed > 0.0 ? tau * (1.0 - observed / lam) : tau;
    }
    if (!(g >= floor)) return 0.0;
    if (!(observed > 0.0)) return tau;
    const double c = observed * ((g - 1.0) / g);
    return tau == observed ? c : c + (tau - observed);
  }
};
AuxPoisson aux_poisson(double tau, double observed) noexcept;

}  // namespace kr::models::histfactory::detail
