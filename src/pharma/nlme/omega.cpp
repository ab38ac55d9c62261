/*
 * Builds and queries a covariance held as its lower Cholesky factor L, and supplies the small
 * dense solvers used beside it. The factories validate their input and return a failure in place
 * of a matrix. A covariance, given or estimated from eta samples, is factored by cholesky_into,
 * while standard deviations go straight onto the factor's diagonal. Queries then work from L: the
 * quadratic form and log-determinant directly, SDs and correlations after rebuilding L L^T. Among
 * the free functions, one elimination routine serves both solve_linear variants, and the two
 * inverses call those once per column.
 */
#include "pharma/nlme/omega.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <utility>

#include "core/try.hpp"
#include "platform/memory.hpp"
#include "platform/number_text.hpp"

namespace kr::pharma {

using kr::platform::plain_float;

namespace {

// n rows of `width` zeros for the scratch matrices of the solvers, on the stack for the
// handful of rows the population fits' inner loops use (they call them per subject and
// evaluation); rows swap by pointer.
class RowBuffer {
 public:
  // Up to 8 rows of 9 values stay on the stack; the ninth column leaves room for the right-hand
  // side of an augmented 8 x 8 system.
  static constexpr std::size_t kRows = 8;
  RowBuffer(std::size_t n, std::size_t width) {
    double* data = small_;
    double** rows = small_rows_;
    if (n > kRows || width > kRows + 1) {
      big_.assign(n * width, 0.0);
      big_rows_.resize(n);
      data = big_.data();
      rows = big_rows_.data();
    } else {
      // Rows are packed at the requested width, so only the part in use is zeroed: a 3 x 4 request
      // touches 12 of the 72 doubles.
      std::fill(small_, small_ + n * width, 0.0);
    }
    for (std::size_t i = 0; i < n; ++i) rows[i] = data + i * width;
    rows_ = rows;
  }
  // A copy would carry row pointers into the source's own storage, so copying is deleted.
  RowBuffer(const RowBuffer&) = delete;
  RowBuffer& operator=(const RowBuffer&) = delete;
  double* operator[](std::size_t i) { return rows_[i]; }
  void swap_rows(std::size_t i, std::size_t j) { std::swap(rows_[i], rows_[j]); }

 private:
  double small_[kRows * (kRows + 1)];
  double* small_rows_[kRows];
  Vector big_;
  std::vector<double*> big_rows_;
  double** rows_ = nullptr;
};

// Cholesky-Banachiewicz row by row on the lower triangle of A + jitter I (row i of `a` holds
// at least i + 1 values) into the zeroed rows `l`; returns the row whose pivot difference is
// not > 0 (NaN included), or n on success.
template <class Rows>
std::size_t cholesky_into(const Matrix& a, double jitter, Rows& l) {
  const std::size_t n = a.size();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < j; ++k) s += l[i][k] * l[j][k];
      if (j < i) {
        // l[j][j] is already set and positive here, because row j < i was finished before row i
        // began.
        l[i][j] = (a[i][j] - s) / l[j][j];
      } else {
        const double d = (a[i][i] + jitter) - s;
        // Written as a negation so that a NaN difference stops here too. For [[1, 2], [2, 1]]
        // without jitter, l[1][0] = 2 and d = 1 - 4 = -3, so row 1 is returned.
        if (!(d > 0.0)) return i;
        l[i][i] = std::sqrt(d);
      }
    }
  }
  return n;
}

// No jitter, so that L L^T reproduces the given matrix. The factor is zeroed here because
// cholesky_into writes nothing above the diagonal.
std::size_t cholesky_lower(const Matrix& a, Matrix& l) {
  l.assign(a.size(), Vector(a.size(), 0.0));
  return cholesky_into(a, 0.0, l);
}

}  // namespace

Result<OmegaMatrix> OmegaMatrix::from_cholesky(Matrix l) {
  const std::size_t n = l.size();
  if (n == 0) return fail(Error::validation("empty Cholesky factor"));
  for (std::size_t i = 0; i < n; ++i) {
    if (l[i].size() != n) {
      return fail(Error::validation("row " + std::to_string(i) + " length " + std::to_string(l[i].size()) +
                                    " != " + std::to_string(n)));
    }
    if (l[i][i] <= 0.0) {
      return fail(Error::validation("L[" + std::to_string(i) + "][" + std::to_string(i) + "] must be > 0"));
    }
    for (std::size_t k = i + 1; k < n; ++k) {
      // Residue up to 1e-15 is accepted and stays in the stored factor; the queries below read
      // only the lower triangle, so it does not enter their results.
      if (std::fabs(l[i][k]) > 1e-15) {
        return fail(Error::validation("L must be lower-triangular, L[" + std::to_string(i) + "][" +
                                      std::to_string(k) + "] = " + plain_float(l[i][k])));
      }
    }
  }
  OmegaMatrix out;
  out.chol_ = std::move(l);
  out.dim_ = n;
  return out;
}

namespace {

// 16 MiB, passed once n exceeds 1448: 1448 * 1448 * 8 is 16,773,632 bytes, just below it.
constexpr double kFactorBytesWithoutQuery = 16.0 * 1024.0 * 1024.0;

// n rows of n zeros for the factor of an n×n Omega, or the refusal of a size whose rows do
// not fit in memory (an over-long list of standard deviations would otherwise end in the
// allocator before any check of its length against the model).
Result<Matrix> zero_factor(std::size_t n) {
  const auto refused = [n](double need) {
    return Error::validation("omega with " + std::to_string(n) + " random effects needs " + plain_float(need) +
                             " bytes for its factor, more than the memory available");
  };
  // Multiplied as doubles, since the same product in size_t could wrap for a huge n and look
  // small.
  const double need = static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(sizeof(double));
  // The memory query reads /proc (about 40 us, against a few hundred ns for the factor of a
  // handful of effects, built at every outer step of a fit): a factor far below any memory
  // is allocated at once, and an allocation that fails still ends in the refusal.
  if (need > kFactorBytesWithoutQuery && need > static_cast<double>(kr::platform::available_memory_bytes())) {
    return fail(refused(need));
  }
  try {
    return Matrix(n, Vector(n, 0.0));
  } catch (const std::bad_alloc&) {
    return fail(refused(need));
  }
}

}  // namespace

// The factor of diag(sd^2) is diag(sd), so no factorization runs. The SDs are checked before the n
// x n rows are requested, so a bad entry is reported by its index first.
Result<OmegaMatrix> OmegaMatrix::from_diagonal(const Vector& sd) {
  const std::size_t n = sd.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!(std::isfinite(sd[i]) && sd[i] > 0.0)) {
      return fail(Error::validation("omega SD[" + std::to_string(i) + "] must be > 0, got " + plain_float(sd[i])));
    }
  }
  OmegaMatrix out;
  KR_TRY_ASSIGN(rows, zero_factor(n));
  out.chol_ = std::move(rows);
  for (std::size_t i = 0; i < n; ++i) out.chol_[i][i] = sd[i];
  out.dim_ = n;
  return out;
}

Result<OmegaMatrix> OmegaMatrix::from_covariance(const Matrix& omega) {
  const std::size_t n = omega.size();
  // Only the lower triangle is read: row i needs i + 1 values, each finite.
  for (std::size_t i = 0; i < n; ++i) {
    if (omega[i].size() < i + 1) {
      return fail(Error::validation("covariance row " + std::to_string(i) + " has " + std::to_string(omega[i].size()) +
                                    " values, expected at least " + std::to_string(i + 1)));
    }
    for (std::size_t j = 0; j <= i; ++j) {
      if (!std::isfinite(omega[i][j])) {
        return fail(Error::validation("covariance entry [" + std::to_string(i) + "][" + std::to_string(j) +
                                      "] must be finite, got " + plain_float(omega[i][j])));
      }
    }
  }
  Matrix l;
  // cholesky_lower returns n on success, so a smaller value is the row whose pivot failed. For an
  // empty matrix both are 0 and the result has dim 0.
  if (const std::size_t bad = cholesky_lower(omega, l); bad < n) {
    return fail(Error::validation("covariance not positive-definite at [" + std::to_string(bad) + "][" +
                                  std::to_string(bad) + "]"));
  }
  OmegaMatrix out;
  out.chol_ = std::move(l);
  out.dim_ = n;
  return out;
}

// Each eta must hold at least n values. An infinite eta passes the NaN check but makes its
// variance infinite, which from_covariance then refuses.
Result<OmegaMatrix> OmegaMatrix::empirical(const std::vector<Vector>& etas, std::size_t n) {
  if (etas.empty()) return fail(Error::validation("no eta samples"));
  Matrix s(n, Vector(n, 0.0));
  for (std::size_t k = 0; k < etas.size(); ++k) {
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isnan(etas[k][i])) {
        return fail(Error::computation("eta[" + std::to_string(k) + "][" + std::to_string(i) + "] is NaN"));
      }
    }
  }
  for (const Vector& eta : etas) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j <= i; ++j) s[i][j] += eta[i] * eta[j];
    }
  }
  // No mean is subtracted, so the divisor is the full count: etas 0.1 and 0.3 give (0.01 + 0.09) /
  // 2 = 0.05.
  const double count = static_cast<double>(etas.size());
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      s[i][j] = s[i][j] / count;
      s[j][i] = s[i][j];
    }
  }
  // Keeps a variance positive when an effect is zero in every sample. It comes before the cap
  // because the limits below are computed from the raised variances.
  for (std::size_t i = 0; i < n; ++i) s[i][i] += 1e-4;
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // Variances 0.04 and 0.09 allow a covariance of at most 0.999 * 0.06 = 0.05994 in size.
      // Capping pairs does not by itself make a matrix of three or more effects positive definite,
      // so from_covariance still decides.
      const double v = 0.999 * std::sqrt(s[i][i] * s[j][j]);
      s[i][j] = std::fmin(std::fmax(s[i][j], -v), v);
      s[j][i] = s[i][j];
    }
  }
  return from_covariance(s);
}

Matrix OmegaMatrix::to_matrix() const {
  Matrix m(dim_, Vector(dim_, 0.0));
  for (std::size_t i = 0; i < dim_; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      // The sum stops at j, the smaller index, because row j of L is zero beyond its diagonal.
      for (std::size_t k = 0; k <= j; ++k) s += chol_[i][k] * chol_[j][k];
      m[i][j] = s;
      m[j][i] = s;
    }
  }
  return m;
}

Vector OmegaMatrix::sds() const {
  const Matrix m = to_matrix();
  Vector sd(dim_);
  for (std::size_t i = 0; i < dim_; ++i) sd[i] = std::sqrt(m[i][i]);
  return sd;
}

Matrix OmegaMatrix::correlation() const {
  const Matrix m = to_matrix();
  Vector sd(dim_);
  for (std::size_t i = 0; i < dim_; ++i) sd[i] = std::sqrt(m[i][i]);
  Matrix r(dim_, Vector(dim_, 0.0));
  for (std::size_t i = 0; i < dim_; ++i) {
    for (std::size_t j = 0; j < dim_; ++j) r[i][j] = m[i][j] / (sd[i] * sd[j]);
  }
  return r;
}

double OmegaMatrix::inv_quadratic(const double* eta) const {
  // dim is a handful; a fixed buffer keeps the hot path free of allocation.
  double zbuf[16];
  Vector zvec;
  double* z = zbuf;
  if (dim_ > 16) {
    zvec.resize(dim_);
    z = zvec.data();
  }
  double total = 0.0;
  // Solves L z = eta. As Omega^-1 = L^-T L^-1, the squared length of z is the quadratic form: one
  // effect with SD 0.2 and eta 0.4 gives z = 2 and a result of 4.
  for (std::size_t i = 0; i < dim_; ++i) {
    double s = eta[i];
    for (std::size_t j = 0; j < i; ++j) s -= chol_[i][j] * z[j];
    z[i] = s / chol_[i][i];
  }
  for (std::size_t i = 0; i < dim_; ++i) total += z[i] * z[i];
  return total;
}

double OmegaMatrix::log_det() const {
  double s = 0.0;
  // Adding logs instead of multiplying the pivots keeps a product of many small or large values
  // from underflowing or overflowing.
  for (std::size_t i = 0; i < dim_; ++i) s += std::log(chol_[i][i]);
  return 2.0 * s;
}

namespace {

// Forward elimination and back substitution; false when a pivot below 1e-20 is met.
bool eliminate(const Matrix& a, const Vector& b, Vector& x) {
  const std::size_t n = b.size();
  // The right-hand side is the last column, so row swaps and eliminations carry it along with A.
  RowBuffer aug(n, n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) aug[i][j] = a[i][j];
    aug[i][n] = b[i];
  }
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t piv = c;
    double best = std::fabs(aug[c][c]);
    for (std::size_t r = c + 1; r < n; ++r) {
      if (std::fabs(aug[r][c]) > best) {
        best = std::fabs(aug[r][c]);
        piv = r;
      }
    }
    // The limit is absolute, not scaled to the entries of A. It is tested on the last column as
    // well, before the loop ends there.
    if (best < 1e-20) return false;
    aug.swap_rows(c, piv);
    if (c + 1 == n) break;
    const double m = aug[c][c];
    for (std::size_t r = c + 1; r < n; ++r) {
      // Read before the inner loop, whose first step (col = c) overwrites this entry.
      const double u = aug[r][c];
      for (std::size_t col = c; col <= n; ++col) aug[r][col] -= (u / m) * aug[c][col];
    }
  }
  x.assign(n, 0.0);
  // Counts down from n - 1 to 0 without the unsigned index wrapping, and is skipped for n = 0.
  for (std::size_t t = n; t-- > 0;) {
    double s = aug[t][n];
    for (std::size_t l = t + 1; l < n; ++l) s -= aug[t][l] * x[l];
    x[t] = s / aug[t][t];
  }
  return true;
}

template <class Solve>
std::optional<Matrix> invert_with(const Matrix& a, Solve solve) {
  const std::size_t n = a.size();
  Matrix inv(n, Vector(n, 0.0));
  Vector e(n, 0.0);
  for (std::size_t c = 0; c < n; ++c) {
    std::fill(e.begin(), e.end(), 0.0);
    e[c] = 1.0;
    std::optional<Vector> x = solve(a, e);
    if (!x) return std::nullopt;
    for (std::size_t j = 0; j < n; ++j) {
      if (!std::isfinite((*x)[j])) return std::nullopt;
      inv[j][c] = (*x)[j];
    }
  }
  for (std::size_t k = 0; k < n; ++k) {
    // A positive definite matrix has an inverse with a positive diagonal, so a negative entry
    // shows that A is not one; passing does not prove the opposite.
    if (!std::isfinite(inv[k][k]) || inv[k][k] < 0.0) return std::nullopt;
  }
  return inv;
}

}  // namespace

Vector solve_linear(const Matrix& a, const Vector& b) {
  Vector x;
  if (eliminate(a, b, x)) return x;
  const std::size_t n = b.size();
  x.assign(n, 0.0);
  // For A = [[1, 1], [1, 1]] and b = [2, 2] the second pivot is 0, so the result is [2, 2], each
  // equation solved as if it stood alone.
  for (std::size_t k = 0; k < n; ++k) x[k] = std::fabs(a[k][k]) > 1e-20 ? b[k] / a[k][k] : 0.0;
  return x;
}

std::optional<Vector> solve_linear_strict(const Matrix& a, const Vector& b) {
  Vector x;
  if (!eliminate(a, b, x)) return std::nullopt;
  return x;
}

// Pivots depend on A alone, so for a singular A every column takes the diagonal fallback: [[1, 1],
// [1, 1]] yields the identity here and nothing from invert_matrix_strict.
std::optional<Matrix> invert_matrix(const Matrix& a) {
  return invert_with(a, [](const Matrix& m, const Vector& e) { return std::optional<Vector>(solve_linear(m, e)); });
}

std::optional<Matrix> invert_matrix_strict(const Matrix& a) {
  return invert_with(a, [](const Matrix& m, const Vector& e) { return solve_linear_strict(m, e); });
}

double log_det(const Matrix& a) {
  const std::size_t n = a.size();
  if (n == 0) return 0.0;
  if (n == 1) return std::log(std::fmax(a[0][0], 1e-20));
  RowBuffer l(n, n);
  const bool factored = cholesky_into(a, 1e-8, l) == n;
  if (!factored) {
    double fallback = 0.0;
    for (std::size_t k = 0; k < n; ++k) fallback += std::log(std::fmax(a[k][k] + 1e-8, 1e-20));
    return fallback;
  }
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += std::log(l[i][i]);
  return 2.0 * s;
}

// Vector d is written only after the factorization succeeds, so a false return leaves it as it
// was. It must not be the same vector as g, which is read after d is zeroed.
bool solve_shifted_spd(const Matrix& h, double mu, const Vector& g, Vector& d) {
  const std::size_t n = g.size();
  RowBuffer l(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double s = h[i][j] + (i == j ? mu : 0.0);
      for (std::size_t k = 0; k < j; ++k) s -= l[i][k] * l[j][k];
      if (i == j) {
        // Refuses NaN and infinite pivots as well as those not above zero. With h = [[-1]] and g =
        // [4], mu = 1 fails on pivot 0, while mu = 3 gives pivot 2 and d = 2.
        if (!(s > 0.0) || !std::isfinite(s)) return false;
        l[i][i] = std::sqrt(s);
      } else {
        l[i][j] = s / l[j][j];
      }
    }
  }
  d.assign(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double s = g[i];
    for (std::size_t k = 0; k < i; ++k) s -= l[i][k] * d[k];
    d[i] = s / l[i][i];
  }
  // Back substitution with L^T, hence l[k][i]. It runs in place: d[i] still holds the forward
  // result when read, and the entries after it are already final.
  for (std::size_t i = n; i-- > 0;) {
    double s = d[i];
    for (std::size_t k = i + 1; k < n; ++k) s -= l[k][i] * d[k];
    d[i] = s / l[i][i];
  }
  return true;
}

Matrix mat_mul(const Matrix& a, const Matrix& b) {
  const std::size_t m = a.size();
  const std::size_t k = b.size();
  // The width comes from the first row of b, so its other rows must be at least as long; an empty
  // b gives m empty rows.
  const std::size_t p = b.empty() ? 0 : b[0].size();
  Matrix c(m, Vector(p, 0.0));
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t l = 0; l < k; ++l) {
      for (std::size_t j = 0; j < p; ++j) c[i][j] += a[i][l] * b[l][j];
    }
  }
  return c;
}

}  // namespace kr::pharma
