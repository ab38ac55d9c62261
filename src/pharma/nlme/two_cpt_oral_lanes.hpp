#pragma once
// The two-compartment oral kind's concentrations at a run of observation times, in vector
// lanes (two times at a time in the portable build, four in the AVX2 build). Per time t:
//   lead (cb g(beta) + ca g(alpha)),  g(r) = e^-r t - e^-ka' t, or -e^-r t expm1(-(ka' - r) t)
// where |ka' - r| t < 1/2 (the difference without cancellation at small t); the exponentials
// and expm1 come from polynomial kernels of plain IEEE operations, lane by lane. The portable
// build and the AVX2 build (chosen at run time) run the same lane arithmetic without fused
// multiply-adds, so every time gets the same bits on every processor, whatever lane it
// falls in.

#include <cstddef>

namespace kr::pharma::two_cpt_oral_lanes {

// The kernel constants of one parameter set (those of kr::models::pk's TwoCptOral).
struct Coefs {
  double lead, cb, ca, alpha, beta, ka;
};

// out[m] = the concentration at t[m] for m < n.
void at_times(const Coefs& k, const double* t, std::size_t n, double* out) noexcept;
void at_times_portable(const Coefs& k, const double* t, std::size_t n, double* out) noexcept;
void at_times_avx2(const Coefs& k, const double* t, std::size_t n, double* out) noexcept;

// One time: at_times' number for it.
double at(const Coefs& k, double t) noexcept;

// e^x of each of the n values (no lane-width restriction): at_times' exponential, exposed
// for the tests that hold it against a correctly rounded reference.
void exp_values(const double* x, std::size_t n, double* out) noexcept;

}  // namespace kr::pharma::two_cpt_oral_lanes
