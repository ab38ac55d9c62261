#pragma once
// Four-double vectors for the regression passes' bodies (logistic_pass_impl.hpp,
// linear_pass_impl.hpp), which each build compiles with its own flags. Local to the
// including file: an AVX build and the portable build never share these functions.

#include <cstring>

// The helpers take and return vectors by value but are always inlined, so the vector
// calling convention of the build never matters.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kr::models::regression {

namespace {

using V4 = double __attribute__((vector_size(32)));

[[gnu::always_inline]] inline V4 load4(const double* p) noexcept {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store4(double* p, V4 v) noexcept { std::memcpy(p, &v, sizeof v); }

}  // namespace

}  // namespace kr::models::regression
