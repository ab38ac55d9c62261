#include "ode/adaptive/dense_lu.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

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

typedef double Pair __attribute__((vector_size(16)));

inline Pair load(const double* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(double* p, Pair v) { std::memcpy(p, &v, sizeof v); }

// x[i] -= coef[k] * l[k * n + i] for rows i in [begin, end), for each k of `steps` in their
// order: the updates of one column by a block's multiplier columns (l, n apart). Sixteen rows
// are held in registers across the steps; each entry still gets one multiply and one
// subtract per step, in step order.
void update_rows(double* __restrict x, const double* __restrict l, std::size_t n, const double* coef,
                 const std::uint8_t* steps, std::size_t count, std::size_t begin, std::size_t end) {
  std::size_t i = begin;
  for (; i + 16 <= end; i += 16) {
    Pair x0 = load(x + i), x1 = load(x + i + 2), x2 = load(x + i + 4), x3 = load(x + i + 6);
    Pair x4 = load(x + i + 8), x5 = load(x + i + 10), x6 = load(x + i + 12), x7 = load(x + i + 14);
    for (std::size_t t = 0; t < count; ++t) {
      const std::size_t k = steps[t];
      const Pair c = {coef[k], coef[k]};
      const double* lk = l + k * n + i;
      x0 -= c * load(lk);
      x1 -= c * load(lk + 2);
      x2 -= c * load(lk + 4);
      x3 -= c * load(lk + 6);
      x4 -= c * load(lk + 8);
      x5 -= c * load(lk + 10);
      x6 -= c * load(lk + 12);
      x7 -= c * load(lk + 14);
    }
    store(x + i, x0);
    store(x + i + 2, x1);
    store(x + i + 4, x2);
    store(x + i + 6, x3);
    store(x + i + 8, x4);
    store(x + i + 10, x5);
    store(x + i + 12, x6);
    store(x + i + 14, x7);
  }
  for (; i < end; ++i) {
    double v = x[i];
    for (std::size_t t = 0; t < count; ++t) v -= coef[steps[t]] * l[steps[t] * n + i];
    x[i] = v;
  }
}

}  // namespace

DenseLu::DenseLu(std::size_t n) : n_(n), steps_(n * kBlock), counts_(n), columns_(n) {}

std::int64_t DenseLu::factor(double* a, std::int64_t* pivots, const std::function<bool()>& stop) {
  const std::size_t n = n_;
  Poller poll(stop);
  std::size_t last_swap = 0;  // one past the last step that swapped two rows
  for (std::size_t k0 = 0; k0 < n; k0 += kBlock) {
    const std::size_t k1 = std::min(n, k0 + kBlock);
    // The block's own columns, step by step: pivot, swap within the block, multipliers, and
    // the update of the block's columns right of the step over all rows below it.
    bool swapped = false;
    for (std::size_t k = k0; k < k1; ++k) {
      double* ck = a + k * n;
      std::size_t l = k;
      for (std::size_t i = k + 1; i < n; ++i) {
        if (std::abs(ck[i]) > std::abs(ck[l])) l = i;
      }
      pivots[k] = static_cast<std::int64_t>(l);
      if (ck[l] == 0.0) return static_cast<std::int64_t>(k + 1);
      if (l != k) {
        swapped = true;
        last_swap = k + 1;
        for (std::size_t j = k0; j < k1; ++j) std::swap(a[j * n + k], a[j * n + l]);
      }
      const double mult = 1.0 / ck[k];
      for (std::size_t i = k + 1; i < n; ++i) ck[i] *= mult;
      for (std::size_t j = k + 1; j < k1; ++j) {
        double* cj = a + j * n;
        const double akj = cj[k];
        if (akj == 0.0) continue;
        for (std::size_t i = k + 1; i < n; ++i) cj[i] -= akj * ck[i];
      }
      if (poll.after((k1 - k) * (n - k))) return kDenseLuCancelled;
    }
    // Each column right of the block: the block's swaps, the updates of its rows within the
    // block (which settle the column's multiplier of each step), and the steps whose
    // multiplier is not zero (the others are skipped, as an unblocked LU skips them).
    std::size_t active = 0;
    for (std::size_t j = k1; j < n; ++j) {
      double* cj = a + j * n;
      if (swapped) {
        for (std::size_t k = k0; k < k1; ++k) std::swap(cj[k], cj[static_cast<std::size_t>(pivots[k])]);
      }
      std::uint8_t* steps = steps_.data() + j * kBlock;
      std::size_t count = 0;
      for (std::size_t k = k0; k < k1; ++k) {
        const double akj = cj[k];
        if (akj == 0.0) continue;
        steps[count++] = static_cast<std::uint8_t>(k - k0);
        const double* ck = a + k * n;
        for (std::size_t i = k + 1; i < k1; ++i) cj[i] -= akj * ck[i];
      }
      counts_[j] = static_cast<std::uint8_t>(count);
      if (count > 0) columns_[active++] = static_cast<std::uint32_t>(j);
      if (poll.after(2 * kBlock + count * kBlock)) return kDenseLuCancelled;
    }
    // The rows below the block, a block of rows at a time, in every column that has a step.
    for (std::size_t r0 = k1; r0 < n && active > 0; r0 += kRowBlock) {
      const std::size_t r1 = std::min(n, r0 + kRowBlock);
      for (std::size_t c = 0; c < active; ++c) {
        const std::size_t j = columns_[c];
        double* cj = a + j * n;
        update_rows(cj, a + k0 * n, n, cj + k0, steps_.data() + j * kBlock, counts_[j], r0, r1);
        if (poll.after(counts_[j] * (r1 - r0))) return kDenseLuCancelled;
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
  // L y = b, then U x = y, a column at a time.
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const double* ck = a + k * n;
    const double bk = b[k];
    for (std::size_t i = k + 1; i < n; ++i) b[i] -= ck[i] * bk;
    if (poll.after(n - k)) return false;
  }
  for (std::size_t k = n - 1; k > 0; --k) {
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
