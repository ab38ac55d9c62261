/*
 * Accumulates weighted inner products of design rows through a packed panel. RowPanel::load fills
 * the panel, and the portable or AVX2 kernels then run over its padded width, relying on zeros in
 * the padding. GramAccumulator scales the panel by the weights into q_ and adds the products of q_
 * with the unscaled panel into acc_. Each chunk must be loaded before add_loaded, and acc_ is not
 * cleared between chunks or by add_lower_to.
 */
#include "models/regression/weighted_gram.hpp"

#include <algorithm>
#include <cstring>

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

void weigh_portable(const double* z, const double* w, std::size_t k, std::size_t m, std::size_t c, std::size_t ld,
                    double* q) {
  for (std::size_t j = 0; j < k; ++j) {
    for (std::size_t i = 0; i < m; ++i) q[j * ld + i] = w[i] * z[j * ld + i];
    // w ends at m, so the padding columns are set without reading it.
    for (std::size_t i = m; i < c; ++i) q[j * ld + i] = 0.0;
  }
}

void predictors_portable(const double* z, const double* beta, double b0, std::size_t off, std::size_t p,
                         std::size_t c, std::size_t ld, double* eta) {
  std::fill(eta, eta + c, b0);
  for (std::size_t j = 0; j < p; ++j) {
    // off skips the row of ones: the intercept already entered through b0, and beta holds slopes
    // only.
    const double* zj = z + (off + j) * ld;
    for (std::size_t i = 0; i < c; ++i) eta[i] += zj[i] * beta[j];
  }
}

void dots_portable(const double* v, const double* z, std::size_t k, std::size_t c, std::size_t ld, double* out) {
  for (std::size_t s = 0; s < k; ++s) {
    const double* zs = z + s * ld;
    double sum = 0.0;
    for (std::size_t i = 0; i < c; ++i) sum += v[i] * zs[i];
    out[s] += sum;
  }
}

}  // namespace gram

// Each initializer uses members declared before it, so the declaration order matters. With p = 5
// and an intercept, k_ is 6 and k4_ is 8, leaving panel rows 6 and 7 as padding.
RowPanel::RowPanel(std::size_t p, bool implicit_intercept)
    : p_(p),
      off_(implicit_intercept ? 1 : 0),
      k_(p + off_),
      k4_((k_ + 3) / 4 * 4),
      fast_(kr::compute::cpu_has_avx2_fma()),
      z_(new double[k4_ * kPanelStride]) {
  // The panel rows k .. k4 stay zero; the others are written by every load.
  std::fill(z_.get() + k_ * kPanelStride, z_.get() + k4_ * kPanelStride, 0.0);
}

void RowPanel::load(const DenseX& x, std::size_t first, std::size_t m) {
  m_ = m;
  double* z = z_.get();
  if (x.col_major()) {
    // The columns' next chunk is asked for ahead: a column's run of a chunk is too short for
    // the processor's own prefetch to find it in time.
    const std::size_t ahead = std::min(m, static_cast<std::size_t>(x.n) - std::min<std::size_t>(x.n, first + m));
    // The prefetch stops at the column's end: with n = 600, first = 256 and m = 256, ahead is
    // min(256, 600 - 512) = 88, and it is 0 on the last chunk. A step of 8 doubles is 64 bytes.
    for (std::size_t j = 0; j < p_; ++j) {
      const double* col = x.col(j) + first;
      std::memcpy(z + (off_ + j) * kPanelStride, col, m * sizeof(double));
      for (std::size_t i = 0; i < ahead; i += 8) __builtin_prefetch(col + m + i);
    }
  } else if (fast_) {
    gram::pack_avx2(x.row(first), p_, m, off_, kPanelStride, z);
  } else {
    for (std::size_t i = 0; i < m; ++i) {
      const double* row = x.row(first + i);
      for (std::size_t j = 0; j < p_; ++j) z[(off_ + j) * kPanelStride + i] = row[j];
    }
  }
  // The intercept's ones over the rows (a shorter chunk before may have zeroed some), and
  // the columns past the rows, up to the next multiple of 4, zero (the intercept's too).
  if (off_) std::fill(z, z + m, 1.0);
  // width() depends on m_, set at the top. For m = 10 it is 12, so columns 10 and 11 lose what a
  // longer chunk left there.
  const std::size_t c = width();
  for (std::size_t j = 0; j < k_; ++j) {
    for (std::size_t i = m; i < c; ++i) z[j * kPanelStride + i] = 0.0;
  }
}

void RowPanel::predictors(const double* beta, double b0, double* eta) const {
  const auto kernel = fast_ ? &gram::predictors_avx2 : &gram::predictors_portable;
  kernel(z_.get(), beta, b0, off_, p_, width(), kPanelStride, eta);
}

void RowPanel::add_products(const double* v, double* out) const {
  const auto kernel = fast_ ? &gram::dots_avx2 : &gram::dots_portable;
  kernel(v, z_.get(), k_, width(), kPanelStride, out);
}

// q_ must start at zero: weighing writes k rows, but the tiles read k4.
GramAccumulator::GramAccumulator(std::size_t p, bool implicit_intercept)
    : panel_(p, implicit_intercept),
      acc_(panel_.k4() * panel_.k4(), 0.0),
      q_(panel_.k4() * kPanelStride, 0.0) {}

void GramAccumulator::add_loaded(const double* w) {
  const std::size_t c = panel_.width();
  const std::size_t k = panel_.k();
  const std::size_t k4 = panel_.k4();
  const double* z = panel_.data();
  if (panel_.fast()) {
    gram::weigh_avx2(z, w, k, panel_.rows(), c, kPanelStride, q_.data());
    gram::tiles_avx2(q_.data(), z, k4, c, kPanelStride, acc_.data());
  } else {
    gram::weigh_portable(z, w, k, panel_.rows(), c, kPanelStride, q_.data());
    gram::tiles_portable(q_.data(), z, k4, c, kPanelStride, acc_.data());
  }
}

void GramAccumulator::add_lower_to(double* h, std::size_t ld) const {
  const std::size_t k = panel_.k();
  const std::size_t k4 = panel_.k4();
  // Padding rows and the upper part of acc_ are skipped, and h above its diagonal is left alone. A
  // second call adds the same totals again.
  for (std::size_t s = 0; s < k; ++s) {
    for (std::size_t r = s; r < k; ++r) h[s * ld + r] += acc_[s * k4 + r];
  }
}

}  // namespace kr::models::regression
