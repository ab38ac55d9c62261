#include "core/triangular_factor.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include <Eigen/Core>
#include <Eigen/Householder>
#include <Eigen/QR>

namespace kr::core {

namespace {

using Matrix = Eigen::MatrixXd;

// Rows per block: the memory of the work is (w + block) x w, and each block's QR carries the w
// rows of the factor so far, so a block of 4w rows spends a fifth of its work on them.
std::size_t block_rows(std::size_t w) noexcept { return std::max<std::size_t>(4 * w, 1024); }

// Problems below this many multiply-adds (n w^2, a few ms at one thread) stay one run: their
// factor is the plain stacking, and the pool would gain nothing on them.
constexpr double kRunWork = 0x1p24;
// At most this many runs: enough to keep 15 threads busy with uneven runs, few enough that the
// stacking of the runs' factors (about w^3 / 3 multiply-adds each, log2(runs) of them one after
// another) stays small beside the runs themselves.
constexpr std::size_t kMaxRuns = 32;

struct Plan {
  std::size_t block = 0;     // rows per block
  std::size_t per_run = 0;   // blocks per run
  std::size_t runs = 0;
};

Plan plan(std::size_t n, std::size_t w) noexcept {
  Plan p;
  p.block = block_rows(w);
  const std::size_t blocks = (n + p.block - 1) / p.block;
  const double work = static_cast<double>(n) * static_cast<double>(w) * static_cast<double>(w);
  if (blocks < 2 || work < kRunWork) {
    p.per_run = blocks;
    p.runs = blocks == 0 ? 0 : 1;
    return p;
  }
  p.per_run = (blocks + kMaxRuns - 1) / kMaxRuns;
  p.runs = (blocks + p.per_run - 1) / p.per_run;
  return p;
}

// f(i, v) for the values v of column c in rows first + i of [first, first + m), in order.
template <class F>
void each(const StridedColumn& c, std::size_t first, std::size_t m, F&& f) {
  if (!c.data) {
    for (std::size_t i = 0; i < m; ++i) f(i, 1.0);
    return;
  }
  const double* v = c.data + first * c.stride;
  if (c.stride == 1) {
    for (std::size_t i = 0; i < m; ++i) f(i, v[i]);
  } else {
    for (std::size_t i = 0; i < m; ++i) f(i, v[i * c.stride]);
  }
}

// take(first, m) for each block [first, first + m) of the rows [from, to), with a look for a
// cancel before each block; false when cancelled.
template <class F>
bool by_blocks(std::size_t from, std::size_t to, std::size_t block, bool (*cancelled)() noexcept, F&& take) {
  for (std::size_t r = from; r < to; r += block) {
    if (cancelled()) return false;
    take(r, std::min(block, to - r));
  }
  return true;
}

// The largest magnitude of each column over rows [from, to) into top (zero first).
bool scan(std::span<const StridedColumn> columns, std::size_t from, std::size_t to, std::size_t block,
          bool (*cancelled)() noexcept, double* top) {
  return by_blocks(from, to, block, cancelled, [&](std::size_t r, std::size_t m) {
    for (std::size_t j = 0; j < columns.size(); ++j) {
      // fmax's semantics (a NaN is passed over) in a compare that the compiler keeps inline,
      // where std::fmax is a library call per value.
      double t = top[j];
      each(columns[j], r, m, [&](std::size_t, double v) {
        const double a = std::fabs(v);
        t = a > t ? a : t;
      });
      top[j] = t;
    }
  });
}

// The factor of rows [from, to) over the units, each block stacked under the factor so far,
// into `out` (w x w, upper). With `bare_first` a first block of at least w rows is factored
// alone, without the w rows of zeros above it that the plain stacking carries.
bool reduce(std::span<const StridedColumn> columns, const std::vector<double>& unit, std::size_t from, std::size_t to,
            std::size_t block, bool (*cancelled)() noexcept, bool bare_first, Matrix& out) {
  const auto w = static_cast<Eigen::Index>(columns.size());
  const auto b = static_cast<Eigen::Index>(block);
  // The factor so far in the top w rows (zero before the first block), the block under it.
  Matrix work = Matrix::Zero(w + b, w);
  Eigen::HouseholderQR<Matrix> qr(w + b, w);
  bool first = true;
  const bool done = by_blocks(from, to, block, cancelled, [&](std::size_t r, std::size_t m) {
    const auto rows = static_cast<Eigen::Index>(m);
    const bool bare = first && bare_first && rows >= w;
    first = false;
    const Eigen::Index top = bare ? 0 : w;
    for (std::size_t j = 0; j < columns.size(); ++j) {
      const double u = unit[j];
      double* col = &work(top, static_cast<Eigen::Index>(j));
      each(columns[j], r, m, [&](std::size_t i, double v) { col[i] = v / u; });
    }
    if (w == 0) return;
    qr.compute(work.topRows(top + rows));
    work.topRows(w) = qr.matrixQR().topRows(w).triangularView<Eigen::Upper>();
  });
  if (done) out = work.topRows(w);
  return done;
}

// The factor of two factors stacked, into `first`, by Householder reflections that keep to
// their shape: the reflection of column j mixes row j of `first` with rows 0..j of `second`
// (the rows below are still zero there), a fifth of the work of a QR of the 2w x w stack.
void stack(Matrix& first, Matrix second) {
  const Eigen::Index w = first.cols();
  Eigen::RowVectorXd s(w);
  for (Eigen::Index j = 0; j < w; ++j) {
    auto v = second.col(j).head(j + 1);
    const double alpha = first(j, j);
    const double scale = std::max(std::fabs(alpha), v.cwiseAbs().maxCoeff());
    if (!(scale > 0.0) || v.cwiseAbs().maxCoeff() == 0.0) continue;
    // beta = -sign(alpha) |(alpha, v)|, the reflection I - tau u u' with u = (1, v / (alpha - beta)).
    const double a = alpha / scale;
    const double norm = scale * std::sqrt(a * a + (v / scale).squaredNorm());
    const double beta = alpha >= 0.0 ? -norm : norm;
    const double tau = (beta - alpha) / beta;
    v /= alpha - beta;
    first(j, j) = beta;
    const Eigen::Index rest = w - j - 1;
    if (rest > 0) {
      auto top = first.row(j).tail(rest);
      auto below = second.block(0, j + 1, j + 1, rest);
      auto t = s.head(rest);
      t.noalias() = v.transpose() * below;
      t += top;
      t *= tau;
      top -= t;
      below.noalias() -= v * t;
    }
  }
}

// task(i) for every i in [0, n): through `run` when there is one and more than one task, else in
// order here. A task's exception (an allocation in Eigen) is kept and the first in task order
// thrown again once all have ended, as a serial loop would have thrown it.
template <class F>
void for_each_task(std::size_t n, IndexedRunner run, F&& task) {
  if (!run || n < 2) {
    for (std::size_t i = 0; i < n; ++i) task(i);
    return;
  }
  std::vector<std::exception_ptr> caught(n);
  struct Context {
    F* task;
    std::exception_ptr* caught;
  } ctx{&task, caught.data()};
  run(
      n,
      [](void* raw, std::size_t i) noexcept {
        auto& c = *static_cast<Context*>(raw);
        try {
          (*c.task)(i);
        } catch (...) {
          c.caught[i] = std::current_exception();
        }
      },
      &ctx);
  for (const auto& e : caught)
    if (e) std::rethrow_exception(e);
}

}  // namespace

std::size_t factor_runs(std::size_t n_rows, std::size_t w) noexcept { return plan(n_rows, w).runs; }

std::optional<TriangularFactor> triangular_factor(std::span<const StridedColumn> columns, std::size_t n_rows,
                                                  std::size_t k, bool (*cancelled)() noexcept, IndexedRunner run) {
  TriangularFactor f;
  f.k = k;
  f.w = columns.size();
  const Plan p = plan(n_rows, f.w);
  const std::size_t run_rows = p.per_run * p.block;
  const auto rows_of = [&](std::size_t i) {
    return std::pair{i * run_rows, std::min(n_rows, (i + 1) * run_rows)};
  };
  // The largest magnitudes, run by run; their maxima do not depend on the order.
  std::vector<double> tops(p.runs * f.w, 0.0);
  std::vector<char> ok(p.runs, 0);
  for_each_task(p.runs, run, [&](std::size_t i) {
    const auto [from, to] = rows_of(i);
    ok[i] = scan(columns, from, to, p.block, cancelled, tops.data() + i * f.w);
  });
  if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return std::nullopt;
  f.unit.assign(f.w, 1.0);
  for (std::size_t j = 0; j < f.w; ++j) {
    double top = 0.0;
    for (std::size_t i = 0; i < p.runs; ++i) top = std::max(top, tops[i * f.w + j]);
    // A column whose largest entry is subnormal (a regressor near 1e-310) takes the smallest
    // normal power of two: its own power's inverse is no double, and the coefficients and
    // errors divided by it came out inf.
    if (top > 0.0)
      f.unit[j] = std::isnormal(top) ? std::ldexp(1.0, std::ilogb(top)) : std::numeric_limits<double>::min();
  }
  const auto w = static_cast<Eigen::Index>(f.w);
  std::vector<Matrix> level(std::max<std::size_t>(p.runs, 1), Matrix::Zero(w, w));
  for_each_task(p.runs, run, [&](std::size_t i) {
    const auto [from, to] = rows_of(i);
    ok[i] = reduce(columns, f.unit, from, to, p.block, cancelled, p.runs > 1, level[i]);
  });
  if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return std::nullopt;
  // The runs' factors stacked pairwise, level by level: the same tree at every thread count.
  while (level.size() > 1) {
    if (cancelled()) return std::nullopt;
    const std::size_t pairs = level.size() / 2;
    for_each_task(pairs, run, [&](std::size_t i) { stack(level[2 * i], std::move(level[2 * i + 1])); });
    std::vector<Matrix> next;
    next.reserve(pairs + 1);
    for (std::size_t i = 0; i < pairs; ++i) next.push_back(std::move(level[2 * i]));
    if (level.size() % 2) next.push_back(std::move(level.back()));
    level = std::move(next);
  }
  f.r.assign(f.w * f.w, 0.0);
  const Matrix& r = level.front();
  for (Eigen::Index i = 0; i < w; ++i)
    for (Eigen::Index j = i; j < w; ++j) f.r[static_cast<std::size_t>(i * w + j)] = r(i, j);
  return f;
}

namespace {

// The column-pivoted QR of the leading lead x lead block of R with unit columns, and the norms
// it divided them by; nothing when a column is zero or of a rank below lead: a column that the
// others span up to rounding leaves a pivot (the root of its 1 - R^2 on the columns before it)
// of the order of the rounding of its rows.
struct Pivoted {
  Eigen::ColPivHouseholderQR<Matrix> qr;
  Eigen::VectorXd norms;
};
std::optional<Pivoted> pivoted(const TriangularFactor& f, std::size_t lead, std::size_t n_rows) {
  const auto kk = static_cast<Eigen::Index>(lead);
  Matrix r = Matrix::Zero(kk, kk);
  for (Eigen::Index i = 0; i < kk; ++i) {
    const auto row = static_cast<std::size_t>(i) * f.w;
    for (Eigen::Index j = i; j < kk; ++j) r(i, j) = f.r[row + static_cast<std::size_t>(j)];
  }
  Pivoted p;
  p.norms = r.colwise().norm().transpose();
  if (!(p.norms.minCoeff() > 0.0)) return std::nullopt;
  r = r * p.norms.cwiseInverse().asDiagonal();
  p.qr.compute(r);
  const double eps = std::numeric_limits<double>::epsilon();
  p.qr.setThreshold(eps * (4.0 * std::sqrt(static_cast<double>(n_rows)) + static_cast<double>(lead)));
  if (p.qr.rank() < kk) return std::nullopt;
  return p;
}

}  // namespace

bool factor_has_full_rank(const TriangularFactor& f, std::size_t lead, std::size_t n_rows) {
  return lead == 0 || pivoted(f, lead, n_rows).has_value();
}

std::optional<std::vector<double>> pivoted_coefficients(const TriangularFactor& f, std::size_t lead, std::size_t c,
                                                        std::size_t n_rows) {
  const auto p = pivoted(f, lead, n_rows);
  if (!p) return std::nullopt;
  const std::size_t col = f.k + c;
  Eigen::VectorXd rhs(static_cast<Eigen::Index>(lead));
  for (std::size_t i = 0; i < lead; ++i) rhs(static_cast<Eigen::Index>(i)) = f.r[i * f.w + col];
  const Eigen::VectorXd b = p->qr.solve(rhs);
  std::vector<double> out(lead);
  for (std::size_t j = 0; j < lead; ++j) {
    const auto jj = static_cast<Eigen::Index>(j);
    out[j] = rescale_by_units(b(jj) / p->norms(jj), f.unit[col], f.unit[j]);
  }
  return out;
}

}  // namespace kr::core
