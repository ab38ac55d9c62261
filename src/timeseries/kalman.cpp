#include "timeseries/kalman.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

#include "core/try.hpp"
#include "platform/background.hpp"
#include "platform/cancel.hpp"
#include "timeseries/step_poll.hpp"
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

// Whether Eigen's blocked Cholesky factor of `a` exists; on a thread of its own beyond 256
// rows, so that a cancel is answered while it runs (2000 rows: a few tenths of a second).
Result<bool> factors_positive_definite(MatrixXd a) {
  const auto factor = [](const MatrixXd& m) { return Eigen::LLT<MatrixXd>(m).info() == Eigen::Success; };
  if (a.rows() <= 256) return factor(a);
  return platform::background::run_cancellable([m = std::move(a), factor] { return factor(m); });
}

Result<void> validate_covariance_psd(std::string_view name, const MatrixXd& a) {
  if (auto r = check_square_finite(name, a); !r) return r;
  const double scale = std::fmax(1.0, max_abs(a));
  const double sym_tol = 1e-10 * scale;
  const double eig_tol = 1e-12 * scale;
  if (auto r = check_diagonal_and_symmetry(name, a, sym_tol, false); !r) return r;
  // A Cholesky factor of A + eig_tol I exists where every eigenvalue is above -eig_tol: a
  // blocked factor costs n^3 / 3, a tenth of the eigenvalues' tridiagonalisation (2000 states
  // took 13 s to construct). The eigenvalues decide, and name the smallest, where it fails.
  KR_TRY_ASSIGN(shifted_ok, factors_positive_definite(sym(a) + MatrixXd::Identity(a.rows(), a.cols()) * eig_tol));
  if (shifted_ok) return {};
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
  // Eigen's blocked factor (the unblocked one of the filters strides through memory at 2000
  // states); it fails where a pivot is not positive, as that one does.
  KR_TRY_ASSIGN(factored, factors_positive_definite(sym(a)));
  if (!factored)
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

// The checks of check_observations on `rows` rows, row t of length_at(t) with component i
// at y_at(t, i).
template <class LengthAt, class YAt>
Result<void> check_rows(const KalmanModel& model, std::size_t rows, const LengthAt& length_at, const YAt& y_at) {
  if (rows == 0) return fail(Error::validation("ys must be non-empty"));
  const Eigen::Index n_obs = model.n_obs();
  for (std::size_t t = 0; t < rows; ++t) {
    const auto length = static_cast<Eigen::Index>(length_at(t));
    if (length != n_obs)
      return fail(Error::validation("y[" + std::to_string(t) + "] has wrong length: expected " + std::to_string(n_obs) +
                                    ", got " + std::to_string(length)));
    for (Eigen::Index i = 0; i < n_obs; ++i)
      if (std::isinf(y_at(t, i)))
        return fail(Error::validation("y[" + std::to_string(t) + "] must be finite or NaN (NaN means missing)"));
  }
  return {};
}

Result<void> check_series(const KalmanModel& model, const std::vector<VectorXd>& ys) {
  return check_rows(
      model, ys.size(), [&ys](std::size_t t) { return ys[t].size(); },
      [&ys](std::size_t t, Eigen::Index i) { return ys[t](i); });
}

// Component i of row t of a grid.
auto grid_at(const ObservationGrid& ys) {
  return [values = ys.values.data(), cols = ys.cols](std::size_t t, Eigen::Index i) {
    return values[t * cols + static_cast<std::size_t>(i)];
  };
}

// Eigen's storage order for a matrix of the given compile-time shape: a row vector of
// several columns must be row-major.
constexpr int storage(int rows, int cols) { return rows == 1 && cols != 1 ? Eigen::RowMajor : Eigen::ColMajor; }

// The types of the forward pass. N: the state dimension when it is fixed at compile time,
// else Eigen::Dynamic; K: the largest observation dimension (a bound on the rows of the
// observed parts, so that they live on the stack), or Eigen::Dynamic.
template <int N, int K>
struct FilterTypes {
  // Observed rows: fixed at one for K = 1 (a step with none observed skips the update).
  static constexpr int D = K == 1 ? 1 : Eigen::Dynamic;
  using StateVector = Eigen::Matrix<double, N, 1>;
  using StateMatrix = Eigen::Matrix<double, N, N>;
  using ObsVector = Eigen::Matrix<double, D, 1, Eigen::ColMajor, K, 1>;
  using ObsMatrix = Eigen::Matrix<double, D, D, Eigen::ColMajor, K, K>;
  using ObsByState = Eigen::Matrix<double, D, N, storage(D, N), K, N>;  // k x n
  using StateByObs = Eigen::Matrix<double, N, D, storage(N, D), N, K>;  // n x k
};

template <class A, class B>
bool same_bits(const A& a, const B& b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

// One step's vector or matrix appended to a per-step list: an Eigen object of its own, or its
// numbers (column-major) at the end of a contiguous array.
template <class X>
void keep(std::vector<VectorXd>& list, const X& x) {
  list.emplace_back(x);
}
template <class X>
void keep(std::vector<MatrixXd>& list, const X& x) {
  list.emplace_back(x);
}
template <class X>
void keep(std::vector<double>& list, const X& x) {
  list.insert(list.end(), x.data(), x.data() + x.size());
}
void reserve_steps(std::vector<VectorXd>& list, std::size_t steps, std::size_t) { list.reserve(steps); }
void reserve_steps(std::vector<MatrixXd>& list, std::size_t steps, std::size_t) { list.reserve(steps); }
void reserve_steps(std::vector<double>& list, std::size_t steps, std::size_t size) { list.reserve(steps * size); }
template <class X>
void keep(StepMatrices& list, const X& x) {
  list.push(x.data());
}
void reserve_steps(StepMatrices& list, std::size_t steps, std::size_t size) {
  list.offsets.reserve(steps);
  list.distinct.reserve(steps * size);
}

// The forward pass; `out` (when given) receives the per-step lists (all of them, or with
// `keep_all` false only the last step's), and `steps_done` (when given) the count of steps
// kept so far. `y_at(t, i)` is component i of observation t (NaN: missing). One pass for every size: with N and K fixed no step touches the heap except to
// keep its lists.
//
// A step whose predicted covariance and set of observed components repeat the last
// observed step's bit for bit has that step's factor, gain and covariances: the variance
// arithmetic depends on nothing else, so once the filter has reached its steady state only
// the mean moves, and the numbers are those of the full computation.
template <int N, int K, class YAt, class Out = KalmanFilterResult>
Result<double> run_filter_pass(const KalmanModel& model, std::size_t steps, const YAt& y_at, Out* out, bool keep_all,
                               std::atomic<std::size_t>* steps_done = nullptr) {
  using T = FilterTypes<N, K>;
  const Eigen::Index n = model.n_state();
  const Eigen::Index n_obs = model.n_obs();
  if (out != nullptr && keep_all) {
    const auto nn = static_cast<std::size_t>(n);
    reserve_steps(out->predicted_means, steps, nn);
    reserve_steps(out->predicted_covs, steps, nn * nn);
    reserve_steps(out->filtered_means, steps, nn);
    reserve_steps(out->filtered_covs, steps, nn * nn);
  }
  const typename T::StateMatrix f = model.f, q = model.q;
  const typename T::ObsByState h = model.h;
  const typename T::ObsMatrix r = model.r;
  const typename T::StateMatrix identity = T::StateMatrix::Identity(n, n);
  typename T::StateVector m = model.m0;
  typename T::StateMatrix p = model.p0;
  double loglik = 0.0;

  typename T::ObsVector y_o(n_obs), v(n_obs), u(n_obs);
  typename T::ObsByState h_o = h;
  typename T::ObsMatrix r_o = r;
  // The set of observed components: a bit mask of the first 64 (the whole set up to 64
  // components, compared in one step), and the full list beyond.
  const bool wide = n_obs > 64;
  std::vector<unsigned char> observed(static_cast<std::size_t>(n_obs)), built(static_cast<std::size_t>(n_obs), 1);
  const std::uint64_t all_bits = n_obs >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n_obs) - 1;
  std::uint64_t built_mask = all_bits;
  const auto same_set = [&](std::uint64_t mask_a, const std::vector<unsigned char>& a, std::uint64_t mask_b,
                            const std::vector<unsigned char>& b) { return mask_a == mask_b && (!wide || a == b); };
  struct CovarianceStep {
    bool valid = false;
    std::uint64_t mask = 0;
    std::vector<unsigned char> pattern;
    typename T::StateMatrix p_in, p_filtered, p_next;
    typename T::ObsMatrix l;
    typename T::StateByObs gain;
    double log_det = 0.0;
  } last;
  typename T::StateByObs pht;
  typename T::ObsMatrix s;
  StepPoll poll(std::max(n, n_obs));
  for (std::size_t t = 0; t < steps; ++t) {
    if (poll.cancelled()) return fail(platform::cancel::cancelled_error());
    const bool keep_now = out != nullptr && (keep_all || t + 1 == steps);
    if (keep_now) {
      keep(out->predicted_means, m);
      keep(out->predicted_covs, p);
    }
    Eigen::Index k = 0;
    std::uint64_t mask = 0;
    for (Eigen::Index i = 0; i < n_obs; ++i) {
      const double y = y_at(t, i);
      const bool seen = !std::isnan(y);
      if (wide) observed[static_cast<std::size_t>(i)] = seen ? 1 : 0;
      if (seen) {
        if (i < 64) mask |= std::uint64_t{1} << i;
        y_o(k++) = y;
      }
    }
    const auto is_seen = [&](Eigen::Index i) {
      return wide ? observed[static_cast<std::size_t>(i)] != 0 : ((mask >> i) & 1U) != 0;
    };
    if (k > 0) {
      // The observed rows of H and R, rebuilt only when the set of observed components
      // changes (on a fully observed series: never).
      if (!same_set(mask, observed, built_mask, built)) {
        built_mask = mask;
        if (wide) built = observed;
        h_o.resize(k, n);
        r_o.resize(k, k);
        for (Eigen::Index i = 0, a = 0; i < n_obs; ++i) {
          if (!is_seen(i)) continue;
          h_o.row(a) = h.row(i);
          for (Eigen::Index j = 0, b = 0; j < n_obs; ++j)
            if (is_seen(j)) r_o(a, b++) = r(i, j);
          ++a;
        }
      }
      const auto y_k = y_o.head(k);
      v.resize(k);
      v.noalias() = y_k - h_o * m;
      if (!(last.valid && same_set(mask, observed, last.mask, last.pattern) && same_bits(last.p_in, p))) {
        last.valid = false;
        last.p_in = p;
        pht.noalias() = p * h_o.transpose();
        s.noalias() = h_o * pht;
        s += r_o;
        if (!cholesky_into(s, last.l))
          return fail(Error::computation("Kalman update failed: innovation covariance not SPD"));
        double log_det = 0.0;
        for (Eigen::Index c = 0; c < k; ++c) {
          const double d = last.l(c, c);
          if (!(std::isfinite(d) && d > 0.0))
            return fail(Error::computation("Kalman update failed: invalid Cholesky diagonal"));
          log_det += 2.0 * std::log(d);
        }
        last.log_det = log_det;
        // gain = P H^T S^-1: row i solves S x = row i of P H^T.
        const typename T::ObsByState x = last.l.transpose().template triangularView<Eigen::Upper>().solve(
            last.l.template triangularView<Eigen::Lower>().solve(pht.transpose()));
        last.gain = x.transpose();
        const typename T::StateMatrix am = identity - last.gain * h_o;
        const typename T::StateMatrix pj = am * p * am.transpose() + last.gain * r_o * last.gain.transpose();
        last.p_filtered = 0.5 * (pj + pj.transpose());
        const typename T::StateMatrix b = f * last.p_filtered * f.transpose() + q;
        last.p_next = 0.5 * (b + b.transpose());
        last.mask = mask;
        if (wide) last.pattern = observed;
        last.valid = true;
      }
      u = last.l.transpose().template triangularView<Eigen::Upper>().solve(
          last.l.template triangularView<Eigen::Lower>().solve(v));
      const double quad = v.dot(u);
      loglik += -0.5 * (quad + static_cast<double>(k) * kLn2Pi + last.log_det);
      m += last.gain * v;
      p = last.p_filtered;
    }
    if (keep_now) {
      keep(out->filtered_means, m);
      keep(out->filtered_covs, p);
      if (steps_done != nullptr) steps_done->store(t + 1, std::memory_order_release);
    }
    const typename T::StateVector mn = f * m;
    m = mn;
    if (k > 0) {
      p = last.p_next;
    } else {
      const typename T::StateMatrix b = f * p * f.transpose() + q;
      p = 0.5 * (b + b.transpose());
    }
  }
  if (out != nullptr) out->log_likelihood = loglik;
  return loglik;
}

// Observation dimensions up to kSmallObs with states up to 4 run on fixed-size types.
constexpr int kSmallObs = 4;

template <class YAt, class Out>
Result<double> dispatch_filter(const KalmanModel& model, std::size_t steps, const YAt& y_at, Out* out, bool keep_all,
                               std::atomic<std::size_t>* steps_done = nullptr) {
  if (model.n_obs() == 1 && model.n_state() == 1) return run_filter_pass<1, 1>(model, steps, y_at, out, keep_all, steps_done);
  if (model.n_obs() <= kSmallObs) {
    switch (model.n_state()) {
      case 1: return run_filter_pass<1, kSmallObs>(model, steps, y_at, out, keep_all, steps_done);
      case 2: return run_filter_pass<2, kSmallObs>(model, steps, y_at, out, keep_all, steps_done);
      case 3: return run_filter_pass<3, kSmallObs>(model, steps, y_at, out, keep_all, steps_done);
      case 4: return run_filter_pass<4, kSmallObs>(model, steps, y_at, out, keep_all, steps_done);
      default: break;
    }
  }
  return run_filter_pass<Eigen::Dynamic, Eigen::Dynamic>(model, steps, y_at, out, keep_all, steps_done);
}

template <class Out = KalmanFilterResult>
Result<double> run_filter(const KalmanModel& model, const std::vector<VectorXd>& ys, Out* out, bool keep_all = true) {
  if (auto c = check_series(model, ys); !c) return fail(c.error());
  return dispatch_filter(model, ys.size(), [&ys](std::size_t t, Eigen::Index i) { return ys[t](i); }, out, keep_all);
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

Result<KalmanFilterResult> kalman_filter_last(const KalmanModel& model, const ObservationGrid& ys) {
  if (auto c = check_observations(model, ys); !c) return fail(c.error());
  KalmanFilterResult out;
  if (auto r = dispatch_filter(model, ys.rows, grid_at(ys), &out, false); !r) return fail(r.error());
  return out;
}

Result<void> check_observations(const KalmanModel& model, const std::vector<VectorXd>& ys) {
  return check_series(model, ys);
}

Result<void> check_observations(const KalmanModel& model, const ObservationGrid& ys) {
  if (ys.values.size() != ys.rows * ys.cols) return fail(Error::validation("observation grid has inconsistent size"));
  return check_rows(
      model, ys.rows, [&ys](std::size_t) { return ys.cols; }, grid_at(ys));
}

void StepMatrices::push(const double* x) {
  const auto nn = static_cast<std::size_t>(n * n);
  if (!offsets.empty() && std::memcmp(distinct.data() + offsets.back(), x, nn * sizeof(double)) == 0) {
    offsets.push_back(offsets.back());
    return;
  }
  for (std::size_t j = 0; j < recent_count_; ++j) {
    if (std::memcmp(distinct.data() + recent_[j], x, nn * sizeof(double)) == 0) {
      offsets.push_back(recent_[j]);
      return;
    }
  }
  const std::size_t at_end = distinct.size();
  distinct.insert(distinct.end(), x, x + nn);
  offsets.push_back(at_end);
  recent_count_ = std::min(recent_count_ + 1, kRecent);
  for (std::size_t j = recent_count_ - 1; j > 0; --j) recent_[j] = recent_[j - 1];
  recent_[0] = at_end;
}

KalmanFilterArrays reserve_filter_arrays(const KalmanModel& model, std::size_t steps) {
  KalmanFilterArrays out;
  out.n_state = model.n_state();
  out.predicted_covs.n = out.filtered_covs.n = model.n_state();
  const auto n = static_cast<std::size_t>(model.n_state());
  reserve_steps(out.predicted_means, steps, n);
  reserve_steps(out.predicted_covs, steps, n * n);
  reserve_steps(out.filtered_means, steps, n);
  reserve_steps(out.filtered_covs, steps, n * n);
  return out;
}

Result<KalmanFilterArrays> kalman_filter_arrays(const KalmanModel& model, const std::vector<VectorXd>& ys) {
  KalmanFilterArrays out = reserve_filter_arrays(model, ys.size());
  if (auto r = run_filter(model, ys, &out); !r) return fail(r.error());
  out.steps = ys.size();
  return out;
}

Result<void> kalman_filter_arrays_into(const KalmanModel& model, const ObservationGrid& ys, KalmanFilterArrays& out,
                                       std::atomic<std::size_t>* steps_done) {
  if (auto c = check_observations(model, ys); !c) return fail(c.error());
  if (auto r = dispatch_filter(model, ys.rows, grid_at(ys), &out, true, steps_done); !r) return fail(r.error());
  out.steps = ys.rows;
  return {};
}

Result<double> kalman_loglik(const KalmanModel& model, const std::vector<VectorXd>& ys) {
  return run_filter<KalmanFilterResult>(model, ys, nullptr);
}

Result<double> kalman_loglik_scalar(const KalmanModel& model, std::span<const double> ys, double offset) {
  if (model.n_state() != 1 || model.n_obs() != 1)
    return fail(Error::validation("a scalar series needs a model with one state and one observation"));
  if (ys.empty()) return fail(Error::validation("ys must be non-empty"));
  for (std::size_t t = 0; t < ys.size(); ++t)
    if (std::isinf(ys[t] - offset))
      return fail(Error::validation("y[" + std::to_string(t) + "] must be finite or NaN (NaN means missing)"));
  return run_filter_pass<1, 1>(model, ys.size(), [ys, offset](std::size_t t, Eigen::Index) { return ys[t] - offset; },
                               static_cast<KalmanFilterResult*>(nullptr), true);
}

namespace {

// Step i of a per-step list (see keep): read as an Eigen object, or written.
const VectorXd& vector_at(const std::vector<VectorXd>& list, std::size_t i, Eigen::Index) { return list[i]; }
const MatrixXd& matrix_at(const std::vector<MatrixXd>& list, std::size_t i, Eigen::Index) { return list[i]; }
Eigen::Map<const VectorXd> vector_at(const std::vector<double>& list, std::size_t i, Eigen::Index n) {
  return Eigen::Map<const VectorXd>(list.data() + i * static_cast<std::size_t>(n), n);
}
Eigen::Map<const MatrixXd> matrix_at(const StepMatrices& list, std::size_t i, Eigen::Index n) {
  return Eigen::Map<const MatrixXd>(list.at(i), n, n);
}
template <class X>
void put_vector(std::vector<VectorXd>& list, std::size_t i, Eigen::Index, const X& x) {
  list[i] = x;
}
template <class X>
void put_matrix(std::vector<MatrixXd>& list, std::size_t i, Eigen::Index, const X& x) {
  list[i] = x;
}
template <class X>
void put_vector(std::vector<double>& list, std::size_t i, Eigen::Index n, const X& x) {
  Eigen::Map<VectorXd>(list.data() + i * static_cast<std::size_t>(n), n) = x;
}
// Steps come last to first: appended in that order, the list is put right once the pass ends.
template <class X>
void put_matrix(StepMatrices& list, std::size_t, Eigen::Index, const X& x) {
  list.push(x.data());
}

// The backward pass over `steps` steps of states of N dimensions (Eigen::Dynamic: any), on
// the per-step lists of a filter result of either form; `out` holds a copy of the filtered
// means on entry, and receives the smoothed covariances of steps - 2 down to 0. A step whose predicted covariance (of the step after) and filtered
// covariance repeat the previous step's bit for bit has that step's gain, and, when the later
// smoothed covariance repeats too, its smoothed covariance: in a filter's steady state only
// the means move, with the numbers of the full computation.
template <int N, class Filtered, class Smoothed>
Result<void> run_smoother_pass(const KalmanModel& model, std::size_t steps, const Filtered& filtered, Smoothed& out) {
  using StateMatrix = Eigen::Matrix<double, N, N>;
  using StateVector = Eigen::Matrix<double, N, 1>;
  const Eigen::Index n = model.n_state();
  const StateMatrix ft = model.f.transpose();
  StateMatrix l, gain, p_pred, p_filt, p_smooth_next, p_smooth;
  bool have_gain = false, have_cov = false;
  StateVector sm = vector_at(filtered.filtered_means, steps - 1, n);
  StateMatrix ps_next = matrix_at(filtered.filtered_covs, steps - 1, n);
  StepPoll poll(n);
  for (std::size_t i = steps - 1; i-- > 0;) {
    if (poll.cancelled()) return fail(platform::cancel::cancelled_error());
    const auto& pp = matrix_at(filtered.predicted_covs, i + 1, n);
    const auto& pf = matrix_at(filtered.filtered_covs, i, n);
    const bool same_inputs = have_gain && same_bits(p_pred, pp) && same_bits(p_filt, pf);
    if (!same_inputs) {
      p_pred = pp;
      p_filt = pf;
      if (!cholesky_into(p_pred, l)) return fail(Error::computation("RTS smoother failed: predicted covariance not SPD"));
      const StateMatrix pft = p_filt * ft;
      const StateMatrix y = l.template triangularView<Eigen::Lower>().solve(pft.transpose());
      const StateMatrix x = l.transpose().template triangularView<Eigen::Upper>().solve(y);
      gain = x.transpose();
      have_gain = true;
      have_cov = false;
    }
    const StateVector pm = vector_at(filtered.predicted_means, i + 1, n);
    const StateVector fm = vector_at(filtered.filtered_means, i, n);
    const StateVector d = sm - pm;
    sm = fm + gain * d;
    put_vector(out.smoothed_means, i, n, sm);
    if (!(have_cov && same_bits(p_smooth_next, ps_next))) {
      p_smooth_next = ps_next;
      const StateMatrix c = p_filt + gain * (p_smooth_next - p_pred) * gain.transpose();
      p_smooth = 0.5 * (c + c.transpose());
      have_cov = true;
    }
    put_matrix(out.smoothed_covs, i, n, p_smooth);
    ps_next = p_smooth;
  }
  return {};
}

template <class Filtered, class Smoothed>
Result<void> dispatch_smoother(const KalmanModel& model, std::size_t steps, const Filtered& filtered, Smoothed& out) {
  switch (model.n_state()) {
    case 1: return run_smoother_pass<1>(model, steps, filtered, out);
    case 2: return run_smoother_pass<2>(model, steps, filtered, out);
    case 3: return run_smoother_pass<3>(model, steps, filtered, out);
    case 4: return run_smoother_pass<4>(model, steps, filtered, out);
    default: return run_smoother_pass<Eigen::Dynamic>(model, steps, filtered, out);
  }
}

}  // namespace

Result<KalmanSmootherArrays> rts_smoother_arrays(const KalmanModel& model, const KalmanFilterArrays& filtered) {
  const std::size_t steps = filtered.steps;
  if (steps == 0) return fail(Error::validation("filter result must be non-empty"));
  const auto n = static_cast<std::size_t>(model.n_state());
  if (filtered.n_state != model.n_state() || filtered.filtered_means.size() != steps * n ||
      filtered.predicted_means.size() != steps * n || filtered.predicted_covs.size() != steps ||
      filtered.filtered_covs.size() != steps || filtered.predicted_covs.n != model.n_state() ||
      filtered.filtered_covs.n != model.n_state())
    return fail(Error::validation("filter result has inconsistent lengths"));
  KalmanSmootherArrays out{filtered.filtered_means, {}};
  out.smoothed_covs.n = model.n_state();
  out.smoothed_covs.offsets.reserve(steps);
  out.smoothed_covs.push(filtered.filtered_covs.at(steps - 1));
  if (auto done = dispatch_smoother(model, steps, filtered, out); !done) return fail(done.error());
  std::reverse(out.smoothed_covs.offsets.begin(), out.smoothed_covs.offsets.end());
  return out;
}

Result<KalmanSmootherResult> rts_smoother(const KalmanModel& model, const KalmanFilterResult& filtered) {
  const std::size_t steps = filtered.filtered_means.size();
  if (steps == 0) return fail(Error::validation("filter result must be non-empty"));
  if (filtered.predicted_means.size() != steps || filtered.predicted_covs.size() != steps ||
      filtered.filtered_covs.size() != steps)
    return fail(Error::validation("filter result has inconsistent lengths"));
  KalmanSmootherResult out{filtered.filtered_means, filtered.filtered_covs};
  if (auto done = dispatch_smoother(model, steps, filtered, out); !done) return fail(done.error());
  return out;
}

}  // namespace kr::timeseries
