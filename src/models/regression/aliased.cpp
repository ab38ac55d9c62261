#include "models/regression/aliased.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/QR>

#include "platform/cancel.hpp"
#include "platform/pool.hpp"

namespace kr::models::regression {

namespace {

// glm's tolerance on the part of a column that the columns before it leave over.
constexpr double kAliasedShare = 1e-11;
// A pivot of the unit-diagonal Gram matrix (the share of a column's squared norm left over)
// above which the column is of its own beyond doubt, whatever the rounding of the Gram sums.
constexpr double kClearPivot = 1e-8;
constexpr std::size_t kBlock = 256;

using RowBlock = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Visits the rows in blocks of at most kBlock, each copied with the column of ones first
// (when there is one) and every column times its factor.
class ScaledBlocks {
 public:
  ScaledBlocks(const RowSource& rows, std::size_t p, bool ones, const Eigen::VectorXd& factor)
      : rows_(rows), p_(p), ones_(ones), factor_(factor) {}

  template <class F>
  Result<void> each(F&& f) const {
    const std::size_t q = p_ + (ones_ ? 1 : 0);
    RowBlock block(static_cast<Eigen::Index>(kBlock), static_cast<Eigen::Index>(q));
    bool cancelled = false;
    rows_([&](std::size_t, std::size_t count, const double* run) {
      for (std::size_t r0 = 0; r0 < count && !cancelled; r0 += kBlock) {
        if (kr::platform::cancel::cancelled()) {
          cancelled = true;
          return;
        }
        const std::size_t m = std::min(kBlock, count - r0);
        for (std::size_t r = 0; r < m; ++r) {
          const double* row = run + (r0 + r) * p_;
          const auto i = static_cast<Eigen::Index>(r);
          if (ones_) block(i, 0) = factor_(0);
          for (std::size_t j = 0; j < p_; ++j) {
            const auto c = static_cast<Eigen::Index>(j + (ones_ ? 1 : 0));
            block(i, c) = row[j] * factor_(c);
          }
        }
        f(block.topRows(static_cast<Eigen::Index>(m)));
      }
    });
    if (cancelled) return fail(kr::platform::cancel::cancelled_error());
    return {};
  }

 private:
  const RowSource& rows_;
  std::size_t p_;
  bool ones_;
  const Eigen::VectorXd& factor_;
};

// The columns of `r` (q x q, the triangular factor of the design or its Gram matrix' square
// root) in order: for each one aliased with those kept before it, its index and the kept
// columns it is made of (those that carry more than 1e-9 of it).
std::vector<std::pair<std::size_t, std::vector<std::size_t>>> sequential_aliases(const Eigen::MatrixXd& r) {
  const Eigen::Index q = r.cols();
  std::vector<std::pair<std::size_t, std::vector<std::size_t>>> out;
  std::vector<Eigen::Index> kept;
  Eigen::MatrixXd basis(r.rows(), 0);  // orthonormal, one column per kept column
  Eigen::MatrixXd t(0, 0);             // kept column k = basis * t.col(k)
  for (Eigen::Index j = 0; j < q; ++j) {
    const Eigen::VectorXd a = r.col(j);
    const double norm = a.norm();
    if (!(norm > 0.0)) {
      out.push_back({static_cast<std::size_t>(j), {}});
      continue;
    }
    Eigen::VectorXd v = a;
    Eigen::VectorXd h = Eigen::VectorXd::Zero(basis.cols());
    for (int pass = 0; pass < 2 && basis.cols() > 0; ++pass) {
      const Eigen::VectorXd g = basis.transpose() * v;
      v -= basis * g;
      h += g;
    }
    const double left = v.norm();
    if (left <= kAliasedShare * norm) {
      const Eigen::VectorXd c = t.triangularView<Eigen::Upper>().solve(h);
      std::vector<std::size_t> with;
      for (Eigen::Index k = 0; k < c.size(); ++k) {
        if (std::fabs(c(k)) * r.col(kept[static_cast<std::size_t>(k)]).norm() > 1e-9 * norm) {
          with.push_back(static_cast<std::size_t>(kept[static_cast<std::size_t>(k)]));
        }
      }
      out.push_back({static_cast<std::size_t>(j), std::move(with)});
      continue;
    }
    const Eigen::Index k = basis.cols();
    basis.conservativeResize(Eigen::NoChange, k + 1);
    basis.col(k) = v / left;
    t.conservativeResize(k + 1, k + 1);
    t.row(k).setZero();
    t.col(k).head(k) = h;
    t(k, k) = left;
    kept.push_back(j);
  }
  return out;
}

// Each column in units of its largest entry (a power of two: exact), so that the Gram sums
// of columns in units of 1e-200 or 1e200 stay inside the doubles; the column of ones (when
// there is one) first, at 1.
Eigen::VectorXd unit_factors(const std::vector<double>& largest, bool ones) {
  const std::size_t off = ones ? 1 : 0;
  Eigen::VectorXd factor = Eigen::VectorXd::Ones(static_cast<Eigen::Index>(largest.size() + off));
  for (std::size_t j = 0; j < largest.size(); ++j) {
    if (largest[j] > 0.0 && std::isfinite(largest[j])) {
      factor(static_cast<Eigen::Index>(j + off)) = std::ldexp(1.0, -std::ilogb(largest[j]));
    }
  }
  return factor;
}

// Whether every column's largest entry (0 for a column of zeros) lies where the Gram sums of
// the unscaled design neither overflow nor lose their small products: within 2^-200 and 2^200.
bool within_gram_range(const std::vector<double>& largest) {
  for (const double v : largest) {
    if (v != 0.0 && !(std::isfinite(v) && std::abs(std::ilogb(v)) <= 200)) return false;
  }
  return true;
}

// Whether the Gram matrix of the scaled columns shows every column to be of its own beyond
// doubt: the pivots of the unit-diagonal Gram matrix in column order, each column against
// those before it.
bool clearly_of_full_rank(const Eigen::MatrixXd& gram) {
  if (!gram.allFinite()) return false;
  const Eigen::Index q = gram.cols();
  Eigen::VectorXd unit(q);
  for (Eigen::Index c = 0; c < q; ++c) {
    if (!(gram(c, c) > 0.0)) return false;
    unit(c) = 1.0 / std::sqrt(gram(c, c));
  }
  const Eigen::MatrixXd s = unit.asDiagonal() * gram * unit.asDiagonal();
  Eigen::LLT<Eigen::MatrixXd> llt(s);
  if (llt.info() != Eigen::Success) return false;
  const Eigen::MatrixXd l = llt.matrixL();
  for (Eigen::Index c = 0; c < q; ++c) {
    if (!(l(c, c) * l(c, c) > kClearPivot)) return false;
  }
  return true;
}

// The factors that bring each column to unit root mean square, from the Gram matrix of the
// columns scaled by `factor`.
void to_unit_mean_square(Eigen::VectorXd& factor, const Eigen::MatrixXd& gram, std::uint64_t n) {
  for (Eigen::Index c = 0; c < factor.size(); ++c) {
    const double mean_square = gram(c, c) / static_cast<double>(n);
    if (mean_square > 0.0 && std::isfinite(mean_square)) factor(c) /= std::sqrt(mean_square);
  }
}

// The triangular factor of [r; b] (r upper triangular, q x q) into r.
void stack_into(Eigen::MatrixXd& r, const Eigen::Ref<const Eigen::MatrixXd>& b) {
  const Eigen::Index q = r.cols();
  Eigen::MatrixXd stacked(q + b.rows(), q);
  stacked.topRows(q) = r;
  stacked.bottomRows(b.rows()) = b;
  const Eigen::HouseholderQR<Eigen::MatrixXd> qr(stacked);
  r = qr.matrixQR().topRows(q).triangularView<Eigen::Upper>();
}

// The aliased coefficients that the columns of `r` (the triangular factor of the scaled
// design) show, named and noted.
std::vector<kr::core::AliasedCoefficient> aliased_of(const Eigen::MatrixXd& r, const DesignLead& lead,
                                                     std::span<const std::string> names) {
  const std::size_t off = lead.ones ? 1 : 0;
  auto name_of = [&](std::size_t c) -> std::string {
    if (lead.ones && c == 0) return lead.first > 0 && lead.first - 1 < names.size() ? names[lead.first - 1] : lead.constant;
    const std::size_t k = lead.first + c - off;
    return k < names.size() ? names[k] : "beta" + std::to_string(c - off + 1);
  };
  std::vector<kr::core::AliasedCoefficient> out;
  for (auto& [c, with] : sequential_aliases(r)) {
    std::string note = name_of(c);
    if (!with.empty()) {
      note += " aliased with ";
      for (std::size_t k = 0; k < with.size(); ++k) note += (k ? ", " : "") + name_of(with[k]);
    } else if (!lead.constant.empty()) {
      note += " aliased with " + lead.constant;
    } else {
      note += " is a column of zeros";
    }
    note += ": no estimate";
    out.push_back({lead.first + c - off, std::move(note)});
  }
  return out;
}

// Rows of a matrix design a task takes at once: fixed, so that the sums of the tasks, added in
// their order, do not depend on the number of threads.
constexpr std::size_t kChunkRows = 8192;

// Rows [r0, r0 + m) of the design, each column times its factor, the column of ones first
// (when there is one), column-major.
Eigen::MatrixXd scaled_chunk(const DenseX& x, std::size_t r0, std::size_t m, bool ones, const Eigen::VectorXd& factor) {
  const std::size_t p = static_cast<std::size_t>(x.p);
  const std::size_t off = ones ? 1 : 0;
  Eigen::MatrixXd b(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(p + off));
  if (ones) b.col(0).setConstant(factor(0));
  if (x.col_major()) {
    for (std::size_t j = 0; j < p; ++j) {
      const auto c = static_cast<Eigen::Index>(j + off);
      b.col(c) = Eigen::Map<const Eigen::VectorXd>(x.col(j) + r0, static_cast<Eigen::Index>(m)) * factor(c);
    }
  } else {
    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const Eigen::Map<const RowMajor> rows(x.row(r0), static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(p));
    b.rightCols(static_cast<Eigen::Index>(p)) =
        rows * factor.tail(static_cast<Eigen::Index>(p)).asDiagonal();
  }
  return b;
}

}  // namespace

Result<std::vector<kr::core::AliasedCoefficient>> find_aliased_columns(std::uint64_t n, std::uint64_t p,
                                                                       const RowSource& rows, const DesignLead& lead,
                                                                       std::span<const std::string> names) {
  std::vector<kr::core::AliasedCoefficient> none;
  if (n == 0 || p == 0) return none;
  const std::size_t pc = static_cast<std::size_t>(p);
  const auto qi = static_cast<Eigen::Index>(pc + (lead.ones ? 1 : 0));

  std::vector<double> largest(pc, 0.0);
  rows([&](std::size_t, std::size_t count, const double* run) {
    for (std::size_t r = 0; r < count; ++r) {
      if (r % kBlock == 0 && kr::platform::cancel::cancelled()) return;  // a source may give all rows at once
      for (std::size_t j = 0; j < pc; ++j) largest[j] = std::fmax(largest[j], std::fabs(run[r * pc + j]));
    }
  });
  if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
  Eigen::VectorXd factor = unit_factors(largest, lead.ones);
  const ScaledBlocks blocks(rows, pc, lead.ones, factor);

  Eigen::MatrixXd gram = Eigen::MatrixXd::Zero(qi, qi);
  KR_TRY(blocks.each([&](const auto& b) { gram.noalias() += b.transpose() * b; }));
  if (clearly_of_full_rank(gram)) return none;

  // The triangular factor of a Householder QR of the rows, each column now at unit root mean
  // square, a block at a time: the design is Q R with Q's columns orthonormal, so the
  // relations of R's columns are the design's.
  to_unit_mean_square(factor, gram, n);
  Eigen::MatrixXd r = Eigen::MatrixXd::Zero(qi, qi);
  KR_TRY(blocks.each([&](const auto& b) { stack_into(r, b); }));
  return aliased_of(r, lead, names);
}

// The same passes over a model's matrix, a fixed chunk of rows per task on the pool: the
// largest entries, the Gram matrix (the chunks' sums added in chunk order) and, where the
// screen is not clear, the triangular factors of the chunks stacked in chunk order.
Result<std::vector<kr::core::AliasedCoefficient>> find_aliased_columns(const DenseX& x, const DesignLead& lead,
                                                                       std::span<const std::string> names,
                                                                       std::span<const double> design_gram) {
  std::vector<kr::core::AliasedCoefficient> none;
  if (x.n == 0 || x.p == 0) return none;
  const std::size_t n = static_cast<std::size_t>(x.n);
  const std::size_t p = static_cast<std::size_t>(x.p);
  const auto qi = static_cast<Eigen::Index>(p + (lead.ones ? 1 : 0));
  const std::size_t chunks = (n + kChunkRows - 1) / kChunkRows;
  auto rows_of = [&](std::size_t k) { return std::min(kChunkRows, n - k * kChunkRows); };

  KR_TRY_ASSIGN(tops, kr::platform::parallel_map(chunks, [&](std::size_t k) {
    const std::size_t r0 = k * kChunkRows;
    const std::size_t m = rows_of(k);
    std::vector<double> top(p, 0.0);
    if (x.col_major()) {
      for (std::size_t j = 0; j < p; ++j) {
        const double* c = x.col(j) + r0;
        double t = 0.0;
        for (std::size_t i = 0; i < m; ++i) t = std::fmax(t, std::fabs(c[i]));
        top[j] = t;
      }
    } else {
      for (std::size_t i = 0; i < m; ++i) {
        const double* row = x.row(r0 + i);
        for (std::size_t j = 0; j < p; ++j) top[j] = std::fmax(top[j], std::fabs(row[j]));
      }
    }
    return top;
  }));
  std::vector<double> largest(p, 0.0);
  for (const auto& top : tops)
    for (std::size_t j = 0; j < p; ++j) largest[j] = std::fmax(largest[j], top[j]);
  Eigen::VectorXd factor = unit_factors(largest, lead.ones);

  Eigen::MatrixXd gram = Eigen::MatrixXd::Zero(qi, qi);
  if (design_gram.size() == static_cast<std::size_t>(qi * qi) && within_gram_range(largest)) {
    // The factors are powers of two: the scaled sums are the design's, times them.
    gram = Eigen::Map<const Eigen::MatrixXd>(design_gram.data(), qi, qi);
    gram = factor.asDiagonal() * gram * factor.asDiagonal();
  } else {
    KR_TRY_ASSIGN(grams, kr::platform::parallel_map(chunks, [&](std::size_t k) {
      const Eigen::MatrixXd b = scaled_chunk(x, k * kChunkRows, rows_of(k), lead.ones, factor);
      Eigen::MatrixXd g = Eigen::MatrixXd::Zero(qi, qi);
      g.selfadjointView<Eigen::Lower>().rankUpdate(b.transpose());
      return Eigen::MatrixXd(g.selfadjointView<Eigen::Lower>());
    }));
    for (const auto& g : grams) gram += g;
  }
  if (clearly_of_full_rank(gram)) return none;

  to_unit_mean_square(factor, gram, x.n);
  KR_TRY_ASSIGN(factors, kr::platform::parallel_map(chunks, [&](std::size_t k) {
    Eigen::MatrixXd r = Eigen::MatrixXd::Zero(qi, qi);
    stack_into(r, scaled_chunk(x, k * kChunkRows, rows_of(k), lead.ones, factor));
    return r;
  }));
  Eigen::MatrixXd r = std::move(factors[0]);
  for (std::size_t k = 1; k < factors.size(); ++k) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    stack_into(r, factors[k]);
  }
  return aliased_of(r, lead, names);
}

void hold_aliased(kr::Bounds& bounds, std::span<const kr::core::AliasedCoefficient> aliased) {
  for (const kr::core::AliasedCoefficient& a : aliased) {
    if (a.index < bounds.size()) bounds[a.index] = {0.0, 0.0};
  }
}

}  // namespace kr::models::regression
