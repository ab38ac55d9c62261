#include "timeseries/kalman.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

#include "platform/memory.hpp"
#include "platform/number_text.hpp"

namespace kr::timeseries {

namespace {

using platform::sci_float;

// Lower Cholesky factor into `l`; false on a zero, negative or NaN pivot.
template <class M>
bool cholesky_into(const M& a, M& l) {
  const Eigen::Index n = a.rows();
  l.setZero(n, n);
  for (Eigen::Index j = 0; j < n; ++j) {
    double s = a(j, j);
    for (Eigen::Index k = 0; k < j; ++k) s -= l(j, k) * l(j, k);
    if (!(s > 0.0)) return false;
    const double d = std::sqrt(s);
    l(j, j) = d;
    for (Eigen::Index i = j + 1; i < n; ++i) {
      double t = a(i, j);
      for (Eigen::Index k = 0; k < j; ++k) t -= l(i, k) * l(j, k);
      l(i, j) = t / d;
    }
  }
  return true;
}


bool all_finite(const MatrixXd& a) { return a.allFinite(); }

double max_abs(const MatrixXd& a) {
  double m = 0.0;
  for (Eigen::Index j = 0; j < a.cols(); ++j)
    for (Eigen::Index i = 0; i < a.rows(); ++i) m = std::fmax(m, std::fabs(a(i, j)));
  return m;
}

// Row by row: the diagonal, then the symmetry of the rest of the row. `strict` asks for a
// strictly positive diagonal (PD matrices), otherwise a non-negative one.
Result<void> check_diagonal_and_symmetry(std::string_view name, const MatrixXd& a, double sym_tol, bool strict) {
  const Eigen::Index n = a.rows();
  for (Eigen::Index i = 0; i < n; ++i) {
    if (strict ? !(a(i, i) > 0.0) : a(i, i) < 0.0)
      return fail(Error::validation(std::string(name) +
                                    (strict ? " must have strictly positive diagonal" : " must have non-negative diagonal")));
    for (Eigen::Index j = i + 1; j < n; ++j) {
      if (std::fabs(a(i, j) - a(j, i)) > sym_tol)
        return fail(Error::validation(std::string(name) + " must be symmetric (|a_ij - a_ji| > " + sci_float(sym_tol) + ")"));
    }
  }
  return {};
}

Result<void> check_square_finite(std::string_view name, const MatrixXd& a) {
  if (a.rows() == 0 || a.rows() != a.cols())
    return fail(Error::validation(std::string(name) + " must be square with dim>0"));
  if (!all_finite(a)) return fail(Error::validation(std::string(name) + " must contain only finite values"));
  return {};
}

}  // namespace

std::optional<MatrixXd> cholesky_lower(const MatrixXd& a) {
  MatrixXd l;
  if (!cholesky_into(a, l)) return std::nullopt;
  return l;
}

MatrixXd cholesky_solve(const MatrixXd& l, const MatrixXd& b) {
  const MatrixXd y = l.triangularView<Eigen::Lower>().solve(b);
  return l.transpose().triangularView<Eigen::Upper>().solve(y);
}

Result<void> validate_covariance_psd(std::string_view name, const MatrixXd& a) {
  if (auto r = check_square_finite(name, a); !r) return r;
  const double scale = std::fmax(1.0, max_abs(a));
  const double sym_tol = 1e-10 * scale;
  const double eig_tol = 1e-12 * scale;
  if (auto r = check_diagonal_and_symmetry(name, a, sym_tol, false); !r) return r;
  const Eigen::SelfAdjointEigenSolver<MatrixXd> eig(sym(a), Eigen::EigenvaluesOnly);
  if (eig.info() != Eigen::Success)
    return fail(Error::validation(std::string(name) + " must be symmetric positive semidefinite (eigen-decomposition failed)"));
  const double lambda_min = eig.eigenvalues().minCoeff();
  if (lambda_min < -eig_tol)
    return fail(Error::validation(std::string(name) + " must be symmetric positive semidefinite (min eigenvalue " +
                                  sci_float(lambda_min) + " < -" + sci_float(eig_tol) + ")"));
  return {};
}

Result<void> validate_covariance_spd(std::string_view name, const MatrixXd& a) {
  if (auto r = check_square_finite(name, a); !r) return r;
  const double sym_tol = 1e-10 * std::fmax(1.0, max_abs(a));
  if (auto r = check_diagonal_and_symmetry(name, a, sym_tol, true); !r) return r;
  if (!cholesky_lower(a))
    return fail(Error::validation(std::string(name) + " must be symmetric positive definite (Cholesky failed)"));
  return {};
}

Result<KalmanModel> KalmanModel::create(MatrixXd f, MatrixXd q, MatrixXd h, MatrixXd r, VectorXd m0, MatrixXd p0) {
  const Eigen::Index n = f.rows();
  if (n == 0 || f.cols() != n) return fail(Error::validation("F must be square with n_state>0"));
  if (q.rows() != n || q.cols() != n) return fail(Error::validation("Q must be n_state x n_state"));
  if (p0.rows() != n || p0.cols() != n) return fail(Error::validation("P0 must be n_state x n_state"));
  if (m0.size() != n) return fail(Error::validation("m0 must have length n_state"));
  const Eigen::Index k = h.rows();
  if (k == 0 || h.cols() != n) return fail(Error::validation("H must be n_obs x n_state with n_obs>0"));
  if (r.rows() != k || r.cols() != k) return fail(Error::validation("R must be n_obs x n_obs"));
  if (!f.allFinite() || !q.allFinite() || !h.allFinite() || !r.allFinite() || !m0.allFinite() || !p0.allFinite())
    return fail(Error::validation("model matrices/vectors must be finite"));
  if (auto c = validate_covariance_psd("Q", q); !c) return fail(c.error());
  if (auto c = validate_covariance_spd("R", r); !c) return fail(c.error());
  if (auto c = validate_covariance_spd("P0", p0); !c) return fail(c.error());
  return KalmanModel{std::move(f), std::move(q), std::move(h), std::move(r), std::move(m0), std::move(p0)};
}

Result<KalmanModel> KalmanModel::ar1(double phi, double q, double r, double m0, double p0) {
  if (!std::isfinite(phi)) return fail(Error::validation("phi must be finite"));
  if (!(std::isfinite(q) && q > 0.0)) return fail(Error::validation("q must be finite and > 0"));
  if (!(std::isfinite(r) && r > 0.0)) return fail(Error::validation("r must be finite and > 0"));
  if (!std::isfinite(m0)) return fail(Error::validation("m0 must be finite"));
  if (!(std::isfinite(p0) && p0 > 0.0)) return fail(Error::validation("p0 must be finite and > 0"));
  return create(MatrixXd::Constant(1, 1, phi), MatrixXd::Constant(1, 1, q), MatrixXd::Constant(1, 1, 1.0),
                MatrixXd::Constant(1, 1, r), VectorXd::Constant(1, m0), MatrixXd::Constant(1, 1, p0));
}

Result<void> check_result_fits(std::string_view what, std::uint64_t count, std::uint64_t numbers_per_step,
                               std::uint64_t arrays_per_step) {
  // A float costs 8 bytes in the core and about 40 more as a Python float in a list; an
  // array about 64 bytes of headers on each side.
  const unsigned __int128 per_step =
      static_cast<unsigned __int128>(numbers_per_step) * 48U + static_cast<unsigned __int128>(arrays_per_step) * 128U;
  const unsigned __int128 bytes = per_step * count;
  const std::uint64_t available = platform::available_memory_bytes();
  if (bytes <= available) return {};
  const std::uint64_t shown =
      bytes > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(bytes);
  return fail(Error::validation(std::string(what) + " = " + std::to_string(count) + " needs about " +
                                std::to_string(shown) + " bytes, more than the " + std::to_string(available) +
                                " bytes of memory available"));
}

Result<std::optional<ReducedObservation>> reduce_observation(const KalmanModel& model, const VectorXd& y) {
  const Eigen::Index n_obs = model.n_obs();
  if (y.size() != n_obs)
    return fail(Error::validation("y has wrong length: expected " + std::to_string(n_obs) + ", got " +
                                  std::to_string(y.size())));
  for (Eigen::Index i = 0; i < n_obs; ++i)
    if (std::isinf(y(i))) return fail(Error::validation("y must be finite or NaN (NaN means missing)"));
  ReducedObservation out;
  for (Eigen::Index i = 0; i < n_obs; ++i)
    if (std::isfinite(y(i))) out.obs_indices.push_back(i);
  if (out.obs_indices.empty()) return std::optional<ReducedObservation>{};
  const auto k = static_cast<Eigen::Index>(out.obs_indices.size());
  out.y.resize(k);
  out.h.resize(k, model.n_state());
  out.r.resize(k, k);
  for (Eigen::Index a = 0; a < k; ++a) {
    const auto ia = out.obs_indices[static_cast<std::size_t>(a)];
    out.y(a) = y(ia);
    out.h.row(a) = model.h.row(ia);
    for (Eigen::Index b = 0; b < k; ++b) out.r(a, b) = model.r(ia, out.obs_indices[static_cast<std::size_t>(b)]);
  }
  return std::optional<ReducedObservation>(std::move(out));
}

namespace {

Result<void> check_series(const KalmanModel& model, const std::vector<VectorXd>& ys) {
  if (ys.empty()) return fail(Error::validation("ys must be non-empty"));
  const Eigen::Index n_obs = model.n_obs();
  for (std::size_t t = 0; t < ys.size(); ++t) {
    const VectorXd& y = ys[t];
    if (y.size() != n_obs)
      return fail(Error::validation("y[" + std::to_string(t) + "] has wrong length: expected " + std::to_string(n_obs) +
                                    ", got " + std::to_string(y.size())));
    for (Eigen::Index i = 0; i < n_obs; ++i)
      if (std::isinf(y(i)))
        return fail(Error::validation("y[" + std::to_string(t) + "] must be finite or NaN (NaN means missing)"));
  }
  return {};
}

// The forward pass of a model with one state and one observation, on plain doubles: the
// same steps as the matrix pass (Cholesky factor sqrt(s), Joseph form, symmetrised
// prediction) without a heap allocation per step. The stochastic-volatility objective runs
// it once per evaluation.
// `y_at(t)` gives observation t (NaN: missing) for t < steps.
template <class YAt>
Result<double> run_scalar_filter(const KalmanModel& model, std::size_t steps, const YAt& y_at, KalmanFilterResult* out,
                                 bool keep_all) {
  const double f = model.f(0, 0), q = model.q(0, 0), h = model.h(0, 0), r = model.r(0, 0);
  double m = model.m0(0);
  double p = model.p0(0, 0);
  double loglik = 0.0;
  const auto keep = [](std::vector<VectorXd>& means, std::vector<MatrixXd>& covs, double mv, double pv) {
    means.push_back(VectorXd::Constant(1, mv));
    covs.push_back(MatrixXd::Constant(1, 1, pv));
  };
  // An observed step's variance arithmetic depends on the predicted variance alone: when that
  // repeats bit for bit (the filter has reached its steady state) the last step's numbers
  // stand, and only the mean moves.
  struct VarianceStep {
    std::uint64_t p_bits;
    double l, two_log_l, gain, p_filtered, p_next;
  };
  std::optional<VarianceStep> last;
  for (std::size_t t = 0; t < steps; ++t) {
    const bool keep_now = out != nullptr && (keep_all || t + 1 == steps);
    if (keep_now) keep(out->predicted_means, out->predicted_covs, m, p);
    const double y = y_at(t);
    const bool observed = !std::isnan(y);
    if (observed) {
      if (!last || last->p_bits != std::bit_cast<std::uint64_t>(p)) {
        const double pht = p * h;
        const double s = h * pht + r;
        if (!(s > 0.0)) return fail(Error::computation("Kalman update failed: innovation covariance not SPD"));
        const double l = std::sqrt(s);
        if (!(std::isfinite(l) && l > 0.0))
          return fail(Error::computation("Kalman update failed: invalid Cholesky diagonal"));
        const double gain = (pht / l) / l;
        const double a = 1.0 - gain * h;
        const double pj = a * p * a + gain * r * gain;
        const double pf = 0.5 * (pj + pj);
        const double b = f * pf * f + q;
        last = VarianceStep{std::bit_cast<std::uint64_t>(p), l, 2.0 * std::log(l), gain, pf, 0.5 * (b + b)};
      }
      const double v = y - h * m;
      const double quad = v * ((v / last->l) / last->l);
      loglik += -0.5 * (quad + kLn2Pi + last->two_log_l);
      m = m + last->gain * v;
      p = last->p_filtered;
    }
    if (keep_now) keep(out->filtered_means, out->filtered_covs, m, p);
    m = f * m;
    if (observed) {
      p = last->p_next;
    } else {
      const double b = f * p * f + q;
      p = 0.5 * (b + b);
    }
  }
  if (out != nullptr) out->log_likelihood = loglik;
  return loglik;
}

// The forward pass; `out` (when given) receives the per-step lists.
// The matrix pass over matrices of type M and vectors of type V. With the small types
// (dimensions bounded at compile time) no step touches the heap except to keep its lists.
template <class M, class V>
Result<double> run_matrix_filter(const KalmanModel& model, const std::vector<VectorXd>& ys, KalmanFilterResult* out,
                         bool keep_all) {
  const Eigen::Index n = model.n_state();
  const Eigen::Index n_obs = model.n_obs();
  const std::size_t steps = ys.size();
  if (out != nullptr && keep_all) {
    out->predicted_means.reserve(steps);
    out->predicted_covs.reserve(steps);
    out->filtered_means.reserve(steps);
    out->filtered_covs.reserve(steps);
  }
  const M f = model.f, q = model.q, h = model.h, r = model.r;
  const M identity = M::Identity(n, n);
  V m = model.m0;
  M p = model.p0;
  double loglik = 0.0;
  V y_o;
  M h_o, r_o, l;
  for (std::size_t t = 0; t < steps; ++t) {
    const bool keep_now = out != nullptr && (keep_all || t + 1 == steps);
    if (keep_now) {
      out->predicted_means.emplace_back(m);
      out->predicted_covs.emplace_back(p);
    }
    const VectorXd& y = ys[t];
    Eigen::Index k = 0;
    for (Eigen::Index i = 0; i < n_obs; ++i) k += std::isnan(y(i)) ? 0 : 1;
    if (k > 0) {
      // The observed rows of y, H and R (all of them on a fully observed step).
      y_o.resize(k);
      h_o.resize(k, n);
      r_o.resize(k, k);
      Eigen::Index a = 0;
      for (Eigen::Index i = 0; i < n_obs; ++i) {
        if (std::isnan(y(i))) continue;
        y_o(a) = y(i);
        h_o.row(a) = h.row(i);
        Eigen::Index b = 0;
        for (Eigen::Index j = 0; j < n_obs; ++j)
          if (!std::isnan(y(j))) r_o(a, b++) = r(i, j);
        ++a;
      }
      const V v = y_o - h_o * m;
      const M pht = p * h_o.transpose();
      const M s = h_o * pht + r_o;
      if (!cholesky_into(s, l)) return fail(Error::computation("Kalman update failed: innovation covariance not SPD"));
      const V u = l.transpose().template triangularView<Eigen::Upper>().solve(
          l.template triangularView<Eigen::Lower>().solve(v));
      const double quad = v.dot(u);
      double log_det = 0.0;
      for (Eigen::Index c = 0; c < k; ++c) {
        const double d = l(c, c);
        if (!(std::isfinite(d) && d > 0.0))
          return fail(Error::computation("Kalman update failed: invalid Cholesky diagonal"));
        log_det += 2.0 * std::log(d);
      }
      loglik += -0.5 * (quad + static_cast<double>(k) * kLn2Pi + log_det);
      const M pth = pht.transpose();
      const M x = l.transpose().template triangularView<Eigen::Upper>().solve(
          l.template triangularView<Eigen::Lower>().solve(pth));
      const M gain = x.transpose();
      m = m + gain * v;
      const M am = identity - gain * h_o;
      const M pj = am * p * am.transpose() + gain * r_o * gain.transpose();
      p = 0.5 * (pj + pj.transpose());
    }
    if (keep_now) {
      out->filtered_means.emplace_back(m);
      out->filtered_covs.emplace_back(p);
    }
    m = f * m;
    const M b = f * p * f.transpose() + q;
    p = 0.5 * (b + b.transpose());
  }
  if (out != nullptr) out->log_likelihood = loglik;
  return loglik;
}

// Small models (both dimensions at most kSmall): the same steps on fixed arrays, row-major,
// with plain loops; a step neither allocates nor goes through a general product kernel.
constexpr int kSmall = 6;

struct Small {
  int nr = 0, nc = 0;
  std::array<double, kSmall * kSmall> a{};
  Eigen::Index rows() const { return nr; }
  void setZero(Eigen::Index r, Eigen::Index c) {
    nr = static_cast<int>(r);
    nc = static_cast<int>(c);
    a.fill(0.0);
  }
  double& operator()(Eigen::Index i, Eigen::Index j) { return a[static_cast<std::size_t>(i * kSmall + j)]; }
  double operator()(Eigen::Index i, Eigen::Index j) const { return a[static_cast<std::size_t>(i * kSmall + j)]; }
};

Small small_of(const MatrixXd& m) {
  Small s;
  s.nr = static_cast<int>(m.rows());
  s.nc = static_cast<int>(m.cols());
  for (int i = 0; i < s.nr; ++i)
    for (int j = 0; j < s.nc; ++j) s(i, j) = m(i, j);
  return s;
}

MatrixXd matrix_of(const Small& s) {
  MatrixXd m(s.nr, s.nc);
  for (int i = 0; i < s.nr; ++i)
    for (int j = 0; j < s.nc; ++j) m(i, j) = s(i, j);
  return m;
}

VectorXd vector_of(const std::array<double, kSmall>& v, int n) {
  VectorXd out(n);
  for (int i = 0; i < n; ++i) out(i) = v[static_cast<std::size_t>(i)];
  return out;
}

// c = a b^T, with a (rows x inner) and b (cols x inner). The sizes are arguments so that a
// filter compiled for one state dimension sees them as constants and unrolls the loops.
[[gnu::always_inline]] inline void mul_abt(const Small& a, const Small& b, Small& c, int rows, int inner, int cols) {
  c.nr = rows;
  c.nc = cols;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      double s = 0.0;
      for (int k = 0; k < inner; ++k) s += a(i, k) * b(j, k);
      c(i, j) = s;
    }
}

// c = a b, with a (rows x inner) and b (inner x cols).
[[gnu::always_inline]] inline void mul_ab(const Small& a, const Small& b, Small& c, int rows, int inner, int cols) {
  c.nr = rows;
  c.nc = cols;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      double s = 0.0;
      for (int k = 0; k < inner; ++k) s += a(i, k) * b(k, j);
      c(i, j) = s;
    }
}

// Solves L L^T x = b in place (L lower, k x k).
void chol_solve_in_place(const Small& l, int k, double* x) {
  for (int i = 0; i < k; ++i) {
    double s = x[i];
    for (int j = 0; j < i; ++j) s -= l(i, j) * x[j];
    x[i] = s / l(i, i);
  }
  for (int i = k - 1; i >= 0; --i) {
    double s = x[i];
    for (int j = i + 1; j < k; ++j) s -= l(j, i) * x[j];
    x[i] = s / l(i, i);
  }
}

// N > 0: compiled for that state dimension (the common small ones); N = 0: any up to kSmall.
template <int N>
Result<double> run_small_filter(const KalmanModel& model, const std::vector<VectorXd>& ys, KalmanFilterResult* out,
                         bool keep_all) {
  const int n = N > 0 ? N : static_cast<int>(model.n_state());
  const int n_obs = static_cast<int>(model.n_obs());
  const std::size_t steps = ys.size();
  if (out != nullptr && keep_all) {
    out->predicted_means.reserve(steps);
    out->predicted_covs.reserve(steps);
    out->filtered_means.reserve(steps);
    out->filtered_covs.reserve(steps);
  }
  const Small f = small_of(model.f), q = small_of(model.q), h = small_of(model.h), r = small_of(model.r);
  std::array<double, kSmall> m{}, mn{}, y_o{}, v{}, u{};
  for (int i = 0; i < n; ++i) m[static_cast<std::size_t>(i)] = model.m0(i);
  Small p = small_of(model.p0);
  Small h_o, r_o, pht, s, l, gain, am, t1, t2, t3;
  double loglik = 0.0;
  // As in the scalar pass: a step whose predicted covariance and set of observed components
  // repeat the last observed step's bit for bit has that step's factor, gain and covariances.
  struct CovarianceStep {
    bool valid = false;
    unsigned mask = 0;
    Small p_in, l, gain, p_filtered, p_next;
    double log_det = 0.0;
  } last;
  const auto same_bits = [](const Small& a, const Small& b) {
    return std::memcmp(a.a.data(), b.a.data(), sizeof(double) * a.a.size()) == 0;
  };
  for (std::size_t t = 0; t < steps; ++t) {
    const bool keep_now = out != nullptr && (keep_all || t + 1 == steps);
    if (keep_now) {
      out->predicted_means.push_back(vector_of(m, n));
      out->predicted_covs.push_back(t == 0 ? model.p0 : matrix_of(p));
    }
    const VectorXd& y = ys[t];
    int k = 0;
    unsigned mask = 0;
    for (int i = 0; i < n_obs; ++i) {
      if (std::isnan(y(i))) continue;
      mask |= 1U << i;
      y_o[static_cast<std::size_t>(k)] = y(i);
      for (int j = 0; j < n; ++j) h_o(k, j) = h(i, j);
      int b = 0;
      for (int j = 0; j < n_obs; ++j)
        if (!std::isnan(y(j))) r_o(k, b++) = r(i, j);
      ++k;
    }
    if (k > 0) {
      h_o.nr = k;
      h_o.nc = n;
      r_o.nr = r_o.nc = k;
      for (int a = 0; a < k; ++a) {
        double hm = 0.0;
        for (int j = 0; j < n; ++j) hm += h_o(a, j) * m[static_cast<std::size_t>(j)];
        v[static_cast<std::size_t>(a)] = y_o[static_cast<std::size_t>(a)] - hm;
      }
    }
    const bool repeat = k > 0 && last.valid && last.mask == mask && same_bits(last.p_in, p);
    if (repeat) {
      u = v;
      chol_solve_in_place(last.l, k, u.data());
      double quad = 0.0;
      for (int a = 0; a < k; ++a) quad += v[static_cast<std::size_t>(a)] * u[static_cast<std::size_t>(a)];
      loglik += -0.5 * (quad + static_cast<double>(k) * kLn2Pi + last.log_det);
      for (int i = 0; i < n; ++i) {
        double kv = 0.0;
        for (int a = 0; a < k; ++a) kv += last.gain(i, a) * v[static_cast<std::size_t>(a)];
        m[static_cast<std::size_t>(i)] += kv;
      }
      p = last.p_filtered;
    } else if (k > 0) {
      last.valid = false;
      last.p_in = p;
      mul_abt(p, h_o, pht, n, n, k);  // n x k
      mul_ab(h_o, pht, s, k, n, k);   // k x k
      for (int a = 0; a < k; ++a)
        for (int b = 0; b < k; ++b) s(a, b) += r_o(a, b);
      if (!cholesky_into(s, l)) return fail(Error::computation("Kalman update failed: innovation covariance not SPD"));
      u = v;
      chol_solve_in_place(l, k, u.data());
      double quad = 0.0;
      for (int a = 0; a < k; ++a) quad += v[static_cast<std::size_t>(a)] * u[static_cast<std::size_t>(a)];
      double log_det = 0.0;
      for (int a = 0; a < k; ++a) {
        const double d = l(a, a);
        if (!(std::isfinite(d) && d > 0.0))
          return fail(Error::computation("Kalman update failed: invalid Cholesky diagonal"));
        log_det += 2.0 * std::log(d);
      }
      loglik += -0.5 * (quad + static_cast<double>(k) * kLn2Pi + log_det);
      // gain row i solves S x = (row i of P H^T).
      gain.nr = n;
      gain.nc = k;
      for (int i = 0; i < n; ++i) {
        double* g = &gain(i, 0);
        for (int a = 0; a < k; ++a) g[a] = pht(i, a);
        chol_solve_in_place(l, k, g);
      }
      for (int i = 0; i < n; ++i) {
        double kv = 0.0;
        for (int a = 0; a < k; ++a) kv += gain(i, a) * v[static_cast<std::size_t>(a)];
        m[static_cast<std::size_t>(i)] += kv;
      }
      mul_ab(gain, h_o, am, n, k, n);  // n x n
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) am(i, j) = (i == j ? 1.0 : 0.0) - am(i, j);
      mul_ab(am, p, t1, n, n, n);      // A P
      mul_abt(t1, am, t2, n, n, n);    // A P A^T
      mul_ab(gain, r_o, t1, n, k, k);  // K R
      mul_abt(t1, gain, t3, n, k, n);  // K R K^T
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) t2(i, j) += t3(i, j);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) p(i, j) = 0.5 * (t2(i, j) + t2(j, i));
      last.valid = true;
      last.mask = mask;
      last.l = l;
      last.gain = gain;
      last.p_filtered = p;
      last.log_det = log_det;
    }
    if (keep_now) {
      out->filtered_means.push_back(vector_of(m, n));
      out->filtered_covs.push_back(matrix_of(p));
    }
    for (int i = 0; i < n; ++i) {
      double fm = 0.0;
      for (int j = 0; j < n; ++j) fm += f(i, j) * m[static_cast<std::size_t>(j)];
      mn[static_cast<std::size_t>(i)] = fm;
    }
    m = mn;
    if (repeat) {
      p = last.p_next;
      continue;
    }
    mul_ab(f, p, t1, n, n, n);
    mul_abt(t1, f, t2, n, n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) t2(i, j) += q(i, j);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) p(i, j) = 0.5 * (t2(i, j) + t2(j, i));
    if (k > 0) last.p_next = p;
  }
  if (out != nullptr) out->log_likelihood = loglik;
  return loglik;
}

Result<double> run_filter(const KalmanModel& model, const std::vector<VectorXd>& ys, KalmanFilterResult* out,
                          bool keep_all = true) {
  if (auto c = check_series(model, ys); !c) return fail(c.error());
  if (model.n_state() == 1 && model.n_obs() == 1)
    return run_scalar_filter(model, ys.size(), [&ys](std::size_t t) { return ys[t](0); }, out, keep_all);
  if (model.n_state() <= kSmall && model.n_obs() <= kSmall) {
    switch (model.n_state()) {
      case 2: return run_small_filter<2>(model, ys, out, keep_all);
      case 3: return run_small_filter<3>(model, ys, out, keep_all);
      case 4: return run_small_filter<4>(model, ys, out, keep_all);
      default: return run_small_filter<0>(model, ys, out, keep_all);
    }
  }
  return run_matrix_filter<MatrixXd, VectorXd>(model, ys, out, keep_all);
}

}  // namespace

Result<KalmanFilterResult> kalman_filter(const KalmanModel& model, const std::vector<VectorXd>& ys) {
  KalmanFilterResult out;
  if (auto r = run_filter(model, ys, &out); !r) return fail(r.error());
  return out;
}

Result<KalmanFilterResult> kalman_filter_last(const KalmanModel& model, const std::vector<VectorXd>& ys) {
  KalmanFilterResult out;
  if (auto r = run_filter(model, ys, &out, false); !r) return fail(r.error());
  return out;
}

Result<double> kalman_loglik(const KalmanModel& model, const std::vector<VectorXd>& ys) {
  return run_filter(model, ys, nullptr);
}

Result<double> kalman_loglik_scalar(const KalmanModel& model, std::span<const double> ys, double offset) {
  if (model.n_state() != 1 || model.n_obs() != 1)
    return fail(Error::validation("a scalar series needs a model with one state and one observation"));
  if (ys.empty()) return fail(Error::validation("ys must be non-empty"));
  for (std::size_t t = 0; t < ys.size(); ++t)
    if (std::isinf(ys[t] - offset))
      return fail(Error::validation("y[" + std::to_string(t) + "] must be finite or NaN (NaN means missing)"));
  return run_scalar_filter(model, ys.size(), [ys, offset](std::size_t t) { return ys[t] - offset; }, nullptr, true);
}

Result<KalmanSmootherResult> rts_smoother(const KalmanModel& model, const KalmanFilterResult& filtered) {
  const std::size_t steps = filtered.filtered_means.size();
  if (steps == 0) return fail(Error::validation("filter result must be non-empty"));
  if (filtered.predicted_means.size() != steps || filtered.predicted_covs.size() != steps ||
      filtered.filtered_covs.size() != steps)
    return fail(Error::validation("filter result has inconsistent lengths"));
  KalmanSmootherResult out{filtered.filtered_means, filtered.filtered_covs};
  for (std::size_t i = steps - 1; i-- > 0;) {
    const auto l = cholesky_lower(filtered.predicted_covs[i + 1]);
    if (!l) return fail(Error::computation("RTS smoother failed: predicted covariance not SPD"));
    const MatrixXd pft = filtered.filtered_covs[i] * model.f.transpose();
    const MatrixXd gain = cholesky_solve(*l, pft.transpose()).transpose();
    out.smoothed_means[i] =
        filtered.filtered_means[i] + gain * (out.smoothed_means[i + 1] - filtered.predicted_means[i + 1]);
    const MatrixXd c =
        filtered.filtered_covs[i] + gain * (out.smoothed_covs[i + 1] - filtered.predicted_covs[i + 1]) * gain.transpose();
    out.smoothed_covs[i] = sym(c);
  }
  return out;
}

}  // namespace kr::timeseries
