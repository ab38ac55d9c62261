#pragma once
// The Poisson sums of simd.hpp, four bins at a time in AVX2 registers with the vector
// logarithm of avx2_math.hpp (below 1 ulp, not std::log's bits). They live in their own
// translation unit compiled for AVX2 and FMA; callers check that the processor has both
// first. This header stays free of library headers, so no inline code of a shared header
// is ever compiled for AVX2.

#include <cstddef>

namespace kr::compute::lanes {

// The terms of bins [0, len), len a multiple of 4, folded into four lane sums (bin 4k + j
// into lane j) and returned as (lane 0 + lane 1) + (lane 2 + lane 3): the arithmetic of
// poisson_nll_lanes (dense terms) and poisson_nll_lanes_sparse (`sparse`), the logarithm
// aside. Every lam must be positive, finite and normal (the floored yields).
double poisson_terms_avx2(const double* lam, const double* n, const double* g, const double* m, std::size_t len,
                          bool sparse) noexcept;

}  // namespace kr::compute::lanes
