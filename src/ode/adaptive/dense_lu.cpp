#include "ode/adaptive/dense_lu.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "compute/simd.hpp"
#include "ode/adaptive/dense_lu_rows.hpp"
#include "platform/pool.hpp"

namespace kr::ode::adaptive {

namespace {

// Columns eliminated together: their multipliers are applied to each column right of them
// in one pass over it.
constexpr std::size_t kBlock = 32;
// Rows of a block's multipliers applied at a time (64 KB, held in cache while every column
// right of the block is updated over those rows).
constexpr std::size_t kRowBlock = 256;
// Units of work (a multiply-subtract, an entry looked at) between two looks for a cancel:
// about a millisecond.
constexpr std::size_t kWorkPerPoll = std::size_t{1} << 20;

// Work of a block's trailing update (multiply-subtracts) from which its panels of rows run on
// the pool: below it the hand-over costs more than it saves.
constexpr std::size_t kParallelWork = std::size_t{1} << 21;

static_assert(kBlock <= 256, "a block's steps are numbered in one byte");

// Counts work and asks stop() once enough has been done since it last asked.
class Poller {
 public:
  explicit Poller(const std::function<bool()>& stop) : stop_(stop) {}
  // True when stop() was asked and said to stop.
  bool after(std::size_t work) {
    work_ += work;
    if (work_ < kWorkPerPoll) return false;
    work_ = 0;
    return stop_();
  }

 private:
  const std::function<bool()>& stop_;
  std::size_t work_ = 0;
};

// The AVX build of the row updates where the processor has it (the same operations on four
// lanes instead of two: the same bits).
auto row_updates() {
  return kr::compute::cpu_has_avx() ? &dense_lu_rows::update_rows_avx : &dense_lu_rows::update_rows_portable;
}
auto row_updates4() {
  return kr::compute::cpu_has_avx() ? &dense_lu_rows::update_rows4_avx : &dense_lu_rows::update_rows4_portable;
}
auto packed_updates4() {
  return kr::compute::cpu_has_avx() ? &dense_lu_rows::update_packed4_avx : &dense_lu_rows::update_packed4_portable;
}
auto settles4() { return kr::compute::cpu_has_avx() ? &dense_lu_rows::settle4_avx : &dense_lu_rows::settle4_portable; }
auto packs() { return kr::compute::cpu_has_avx() ? &dense_lu_rows::pack_avx : &dense_lu_rows::pack_portable; }
std::size_t rows_per_group() {
  return kr::compute::cpu_has_avx() ? dense_lu_rows::rows_per_group_avx() : dense_lu_rows::rows_per_group_portable();
}

// Column c's share of the steps k0..end-1 of a block: their swaps (when a step of the block
// swapped), the updates of its rows k0..end-1 in step order, which settle its multiplier of
// each step, and the steps whose multiplier is not zero (written to `steps`, numbered from
// k0; their count returned): the rows from `end` down are left to the row updates.
std::size_t settle_steps(double* c, const double* a, std::size_t n, const std::int64_t* pivots, std::size_t k0,
                         std::size_t end, bool swapped, std::uint8_t* steps) {
  if (swapped) {
    for (std::size_t k = k0; k < end; ++k) std::swap(c[k], c[static_cast<std::size_t>(pivots[k])]);
  }
  std::size_t count = 0;
  for (std::size_t k = k0; k < end; ++k) {
    const double akc = c[k];
    if (akc == 0.0) continue;
    steps[count++] = static_cast<std::uint8_t>(k - k0);
    const double* ck = a + k * n;
    for (std::size_t i = k + 1; i < end; ++i) c[i] -= akc * ck[i];
  }
  return count;
}

// The first row from k down whose entry is largest in magnitude, as a search that moves to a
// row only when its magnitude is strictly larger finds it (NaNs never larger): the largest
// magnitude is found first, in lanes across the rows (the largest of a set is the same in any
// order), and then its first row. A NaN on the diagonal keeps row k.
std::size_t pivot_row(const double* c, std::size_t k, std::size_t n) {
  typedef double Pair __attribute__((vector_size(16)));
  const double first = std::abs(c[k]);
  if (std::isnan(first)) return k;
  Pair most[4];
  for (Pair& m : most) m = Pair{first, first};
  std::size_t i = k + 1;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t g = 0; g < 4; ++g) {
      const Pair v = {std::abs(c[i + 2 * g]), std::abs(c[i + 2 * g + 1])};
      most[g] = v > most[g] ? v : most[g];
    }
  }
  double largest = first;
  for (const Pair& m : most) largest = std::fmax(largest, std::fmax(m[0], m[1]));
  for (; i < n; ++i) {
    const double v = std::abs(c[i]);
    if (v > largest) largest = v;
  }
  std::size_t l = k;
  while (std::abs(c[l]) != largest) ++l;
  return l;
}

// b[i] -= c0[i] x0, then c1[i] x1, c2[i] x2 and c3[i] x3 for i in [begin, end): four columns'
// updates of a triangular solve in column order, each entry read and written once.
void subtract_four(double* b, std::size_t begin, std::size_t end, const double* c0, const double* c1,
                   const double* c2, const double* c3, double x0, double x1, double x2, double x3) {
  for (std::size_t i = begin; i < end; ++i) {
    double v = b[i];
    v -= c0[i] * x0;
    v -= c1[i] * x1;
    v -= c2[i] * x2;
    v -= c3[i] * x3;
    b[i] = v;
  }
}

}  // namespace

DenseLu::DenseLu(std::size_t n) : n_(n), steps_(n * kBlock), counts_(n), columns_(n), packed_(n * kBlock) {}

std::int64_t DenseLu::factor(double* a, std::int64_t* pivots, const std::function<bool()>& stop) {
  const std::size_t n = n_;
  const auto update_rows = row_updates();
  const auto settle4 = settles4();
  Poller poll(stop);
  std::size_t last_swap = 0;  // one past the last step that swapped two rows
  for (std::size_t k0 = 0; k0 < n; k0 += kBlock) {
    const std::size_t k1 = std::min(n, k0 + kBlock);
    // The block's own columns, one at a time: the block's earlier steps, the pivot, its swap
    // in the columns reached so far, and the multipliers.
    bool swapped = false;
    for (std::size_t k = k0; k < k1; ++k) {
      double* ck = a + k * n;
      // Column k receives the block's earlier steps when it is reached, as the columns right
      // of the block receive them below: their swaps, the updates of its rows within the
      // block up to the step, which settle its multiplier of each step, and the steps whose
      // multiplier is not zero on the rows from the step down, held in lanes across them.
      if (k > k0) {
        std::uint8_t steps[kBlock];
        const std::size_t count = settle_steps(ck, a, n, pivots, k0, k, swapped, steps);
        update_rows(ck, a + k0 * n, n, ck + k0, steps, count, k, n);
      }
      const std::size_t l = pivot_row(ck, k, n);
      pivots[k] = static_cast<std::int64_t>(l);
      if (ck[l] == 0.0) return static_cast<std::int64_t>(k + 1);
      if (l != k) {
        swapped = true;
        last_swap = k + 1;
        for (std::size_t j = k0; j <= k; ++j) std::swap(a[j * n + k], a[j * n + l]);
      }
      const double mult = 1.0 / ck[k];
      for (std::size_t i = k + 1; i < n; ++i) ck[i] *= mult;
      if (poll.after((k - k0 + 1) * (n - k))) return kDenseLuCancelled;
    }
    // Each column right of the block: the block's swaps, the updates of its rows within the
    // block (which settle the column's multiplier of each step), and the steps whose
    // multiplier is not zero (the others are skipped, as an unblocked LU skips them).
    // Four columns at a time side by side, the last few one by one.
    std::size_t active = 0;
    std::size_t j = k1;
    for (; j + 4 <= n; j += 4) {
      settle4(a + j * n, a, n, pivots, k0, k1, swapped, steps_.data() + j * kBlock, kBlock, counts_.data() + j);
      std::size_t work = 0;
      for (std::size_t c = j; c < j + 4; ++c) {
        if (counts_[c] > 0) columns_[active++] = static_cast<std::uint32_t>(c);
        work += 2 * kBlock + counts_[c] * kBlock;
      }
      if (poll.after(work)) return kDenseLuCancelled;
    }
    for (; j < n; ++j) {
      double* cj = a + j * n;
      const std::size_t count = settle_steps(cj, a, n, pivots, k0, k1, swapped, steps_.data() + j * kBlock);
      counts_[j] = static_cast<std::uint8_t>(count);
      if (count > 0) columns_[active++] = static_cast<std::uint32_t>(j);
      if (poll.after(2 * kBlock + count * kBlock)) return kDenseLuCancelled;
    }
    // The rows below the block, a block of rows at a time, in every column that has a step.
    // Each entry's updates are its own, in step order, whichever panel of rows runs where: the
    // panels of a large trailing matrix run on the pool, in rounds between which the calling
    // thread looks for the cancel (stop() may be a callback's, which only it may ask).
    if (active == 0 || k1 >= n) continue;
    const std::size_t panels = (n - k1 + kRowBlock - 1) / kRowBlock;
    std::size_t steps_total = 0;
    for (std::size_t c = 0; c < active; ++c) steps_total += counts_[columns_[c]];
    const auto update_rows4 = row_updates4();
    const auto update_packed4 = packed_updates4();
    const auto pack = packs();
    const std::size_t group_rows = rows_per_group();
    const std::size_t width = k1 - k0;
    const auto panel = [&](std::size_t r0) {
      const std::size_t r1 = std::min(n, r0 + kRowBlock);
      // The panel's rows of the block's multipliers, packed once for the dense columns (each
      // panel has rows of its own in packed_, so panels on the pool share nothing).
      const std::size_t groups = (r1 - r0) / group_rows;
      const std::size_t packed_end = r0 + groups * group_rows;
      double* packed = packed_.data() + r0 * kBlock;
      bool is_packed = false;
      std::size_t c = 0;
      while (c < active) {
        // Four columns with every step of the block (a dense block) go together.
        if (c + 4 <= active) {
          bool full = true;
          for (std::size_t d = 0; d < 4 && full; ++d) full = counts_[columns_[c + d]] == width;
          if (full) {
            double* xs[4];
            const double* coefs[4];
            for (std::size_t d = 0; d < 4; ++d) {
              xs[d] = a + columns_[c + d] * n;
              coefs[d] = xs[d] + k0;
            }
            if (!is_packed) {
              pack(packed, a + k0 * n, n, width, r0, groups);
              is_packed = true;
            }
            update_packed4(xs, packed, coefs, width, r0, groups);
            if (packed_end < r1) {
              update_rows4(xs, a + k0 * n, n, coefs, steps_.data() + columns_[c] * kBlock, width, packed_end, r1);
            }
            c += 4;
            continue;
          }
        }
        const std::size_t j = columns_[c];
        double* cj = a + j * n;
        update_rows(cj, a + k0 * n, n, cj + k0, steps_.data() + j * kBlock, counts_[j], r0, r1);
        ++c;
      }
    };
    const std::size_t panel_work = steps_total * kRowBlock;
    if (panels >= 2 && panel_work * panels >= kParallelWork && !kr::platform::in_pool_task()) {
      const std::size_t threads = std::max<std::size_t>(1, kr::platform::current_num_threads());
      const std::size_t per_round = std::max<std::size_t>(threads, threads * kWorkPerPoll * 8 / std::max<std::size_t>(1, panel_work));
      for (std::size_t p0 = 0; p0 < panels; p0 += per_round) {
        const std::size_t p1 = std::min(panels, p0 + per_round);
        const auto done = kr::platform::parallel_map(p1 - p0, [&](std::size_t i) {
          panel(k1 + (p0 + i) * kRowBlock);
          return true;
        });
        if (!done || stop()) return kDenseLuCancelled;
      }
    } else {
      for (std::size_t r0 = k1; r0 < n; r0 += kRowBlock) {
        panel(r0);
        if (poll.after(panel_work)) return kDenseLuCancelled;
      }
    }
  }
  // The swaps of later blocks in the columns left of them, in step order.
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t first = (j / kBlock + 1) * kBlock;
    if (first >= last_swap) break;
    double* cj = a + j * n;
    for (std::size_t k = first; k < last_swap; ++k) std::swap(cj[k], cj[static_cast<std::size_t>(pivots[k])]);
    if (poll.after(last_swap - first)) return kDenseLuCancelled;
  }
  return 0;
}

bool DenseLu::solve(const double* a, const std::int64_t* pivots, double* b, const std::function<bool()>& stop) const {
  const std::size_t n = n_;
  if (n == 0) return true;
  Poller poll(stop);
  for (std::size_t k = 0; k < n; ++k) {
    const auto pk = static_cast<std::size_t>(pivots[k]);
    if (pk != k) std::swap(b[k], b[pk]);
  }
  // L y = b, then U x = y, four columns at a time: each entry of b receives the columns'
  // updates in the order of the columns, as one column at a time would, and so the same bits;
  // it is read and written once for four columns instead of once for each.
  std::size_t k = 0;
  for (; k + 4 < n; k += 4) {
    const double *c0 = a + k * n, *c1 = c0 + n, *c2 = c1 + n, *c3 = c2 + n;
    b[k + 1] -= c0[k + 1] * b[k];
    b[k + 2] -= c0[k + 2] * b[k];
    b[k + 2] -= c1[k + 2] * b[k + 1];
    b[k + 3] -= c0[k + 3] * b[k];
    b[k + 3] -= c1[k + 3] * b[k + 1];
    b[k + 3] -= c2[k + 3] * b[k + 2];
    const double b0 = b[k], b1 = b[k + 1], b2 = b[k + 2], b3 = b[k + 3];
    subtract_four(b, k + 4, n, c0, c1, c2, c3, b0, b1, b2, b3);
    if (poll.after(4 * (n - k))) return false;
  }
  for (; k + 1 < n; ++k) {
    const double* ck = a + k * n;
    const double bk = b[k];
    for (std::size_t i = k + 1; i < n; ++i) b[i] -= ck[i] * bk;
    if (poll.after(n - k)) return false;
  }
  k = n - 1;
  for (; k >= 4; k -= 4) {
    const double *c0 = a + k * n, *c1 = c0 - n, *c2 = c1 - n, *c3 = c2 - n;
    b[k] /= c0[k];
    const double x0 = b[k];
    b[k - 1] -= c0[k - 1] * x0;
    b[k - 1] /= c1[k - 1];
    const double x1 = b[k - 1];
    b[k - 2] -= c0[k - 2] * x0;
    b[k - 2] -= c1[k - 2] * x1;
    b[k - 2] /= c2[k - 2];
    const double x2 = b[k - 2];
    b[k - 3] -= c0[k - 3] * x0;
    b[k - 3] -= c1[k - 3] * x1;
    b[k - 3] -= c2[k - 3] * x2;
    b[k - 3] /= c3[k - 3];
    const double x3 = b[k - 3];
    subtract_four(b, 0, k - 3, c0, c1, c2, c3, x0, x1, x2, x3);
    if (poll.after(4 * k)) return false;
  }
  for (; k > 0; --k) {
    const double* ck = a + k * n;
    b[k] /= ck[k];
    const double bk = b[k];
    for (std::size_t i = 0; i < k; ++i) b[i] -= ck[i] * bk;
    if (poll.after(k)) return false;
  }
  b[0] /= a[0];
  return true;
}

}  // namespace kr::ode::adaptive
