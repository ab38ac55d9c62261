#include "models/regression/weighted_gram.hpp"

#include <algorithm>

#include "compute/simd.hpp"
#include "models/regression/gram_tiles.hpp"

namespace kr::models::regression {

namespace gram {

void tiles_portable(const double* q, const double* z, std::size_t k4, std::size_t c, std::size_t ld, double* acc) {
  for (std::size_t r0 = 0; r0 < k4; r0 += 4) {
    for (std::size_t s0 = 0; s0 < r0 + 4; s0 += 2) {
      for (std::size_t s = s0; s < s0 + 2; ++s) {
        const double* zs = z + s * ld;
        for (std::size_t r = r0; r < r0 + 4; ++r) {
          const double* qr = q + r * ld;
          double sum = 0.0;
          for (std::size_t i = 0; i < c; ++i) sum += qr[i] * zs[i];
          acc[s * k4 + r] += sum;
        }
      }
    }
  }
}

}  // namespace gram

GramAccumulator::GramAccumulator(std::size_t p, bool implicit_intercept)
    : p_(p),
      off_(implicit_intercept ? 1 : 0),
      k_(p + off_),
      k4_((k_ + 3) / 4 * 4),
      acc_(k4_ * k4_, 0.0),
      q_(k4_ * kPanelStride, 0.0),
      z_(k4_ * kPanelStride, 0.0) {}

void GramAccumulator::add(const double* x, std::size_t rows, const double* w) {
  const bool fast = kr::compute::cpu_has_avx2_fma();
  const auto tiles = fast ? &gram::tiles_avx2 : &gram::tiles_portable;
  for (std::size_t begin = 0; begin < rows; begin += kGramChunk) {
    const std::size_t m = std::min(kGramChunk, rows - begin);
    const std::size_t c = (m + 3) / 4 * 4;
    // Panels of c columns: the padding columns (and the padding rows k..k4) stay zero.
    const double* wc = w + begin;
    if (fast) {
      gram::pack_avx2(x + begin * p_, p_, m, wc, off_, kPanelStride, z_.data(), q_.data());
    } else {
      // The plain panel is the chunk transposed; the weighted one scales its columns.
      for (std::size_t i = 0; i < m; ++i) {
        const double* row = x + (begin + i) * p_;
        for (std::size_t j = 0; j < p_; ++j) {
          z_[(off_ + j) * kPanelStride + i] = row[j];
          q_[(off_ + j) * kPanelStride + i] = wc[i] * row[j];
        }
      }
    }
    if (off_) {
      for (std::size_t i = 0; i < m; ++i) {
        z_[i] = 1.0;
        q_[i] = wc[i];
      }
    }
    // The padding: columns m .. c of every row, and the rows k .. k4.
    for (std::size_t j = 0; j < k_; ++j) {
      for (std::size_t i = m; i < c; ++i) {
        z_[j * kPanelStride + i] = 0.0;
        q_[j * kPanelStride + i] = 0.0;
      }
    }
    for (std::size_t j = k_; j < k4_; ++j) {
      for (std::size_t i = 0; i < c; ++i) {
        z_[j * kPanelStride + i] = 0.0;
        q_[j * kPanelStride + i] = 0.0;
      }
    }
    tiles(q_.data(), z_.data(), k4_, c, kPanelStride, acc_.data());
  }
}

void GramAccumulator::add_lower_to(double* h, std::size_t ld) const {
  for (std::size_t s = 0; s < k_; ++s) {
    for (std::size_t r = s; r < k_; ++r) h[s * ld + r] += acc_[s * k4_ + r];
  }
}

}  // namespace kr::models::regression
