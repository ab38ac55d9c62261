#pragma once
// Leapfrog passes over a diagonal metric two entries at a time in SSE2 registers. No fused
// multiply-add (the build forbids contraction): each lane rounds as the scalar operation
// would, so the passes give the same bits as entry-by-entry loops on every processor.

#include <cstddef>

namespace kr::sampling::hmc::lanes {

typedef double V2 __attribute__((vector_size(16)));

inline V2 load(const double* x) noexcept {
  V2 v;
  __builtin_memcpy(&v, x, sizeof v);
  return v;
}

inline void store(double* x, V2 v) noexcept { __builtin_memcpy(x, &v, sizeof v); }

inline V2 splat(double x) noexcept { return V2{x, x}; }

// The first half of a leapfrog step of size eps over n entries: p = p_in - g_in * (0.5 eps),
// then q = q_in + (m * eps) * p. The outputs may be the inputs themselves.
inline void kick_drift(std::size_t n, const double* m, double eps, const double* q_in, const double* p_in,
                       const double* g_in, double* q, double* p) noexcept {
  const double h = 0.5 * eps;
  const V2 hv = splat(h);
  const V2 ev = splat(eps);
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const V2 pv = load(p_in + i) - load(g_in + i) * hv;
    store(p + i, pv);
    store(q + i, load(q_in + i) + (load(m + i) * ev) * pv);
  }
  for (; i < n; ++i) {
    const double pi = p_in[i] - g_in[i] * h;
    p[i] = pi;
    q[i] = q_in[i] + (m[i] * eps) * pi;
  }
}

}  // namespace kr::sampling::hmc::lanes
