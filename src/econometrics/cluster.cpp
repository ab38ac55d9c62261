#include "econometrics/cluster.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Core>

#include "platform/cancel.hpp"

namespace kr::econometrics {

namespace {

// Coefficient j's influence of cluster g is t_gj = sum over its members of (x_i b_j) e_i, with
// b_j row j of (X'X)^-1. Where the residuals sum to zero over each cluster by construction
// (each cluster a union of the cells of a saturated design, fixed effects absorbed or not),
// every t_gj is the rounding of a sum whose terms cancel, and the sandwich is that rounding,
// not a variance: coefficient j then has none. The terms' own size bounds them, taken in the
// orthonormal basis q_i = R^-T x_i of the design: t_g = R^-1 u_g with u_g = sum_i q_i e_i, and
// |t_gj| <= sum_l |R^-1_jl| a_gl with a_gl = sum_i |q_il| |e_i|; a real influence below 1e-8
// of that bound in every cluster at once is not met by chance. (The bound in the raw columns
// grows with their offsets: beside an intercept, a regressor near 1e8 put every real influence
// below 1e-8 of it.)
std::vector<bool> scores_vanish_by_construction(const Eigen::MatrixXd& influence, const Eigen::MatrixXd& bound) {
  constexpr double kRelative = 1e-8;
  std::vector<bool> out(static_cast<std::size_t>(influence.cols()));
  for (Eigen::Index j = 0; j < influence.cols(); ++j) {
    out[static_cast<std::size_t>(j)] =
        (influence.col(j).array().abs() <= kRelative * bound.col(j).array()).all() && bound.col(j).maxCoeff() > 0.0;
  }
  return out;
}

}  // namespace

Result<std::vector<double>> cluster_robust_se(ColumnMatrix x, std::span<const double> residuals,
                                              const TriangularFactor& factor,
                                              std::span<const std::uint64_t> cluster_ids,
                                              std::uint64_t df_absorbed) {
  const std::size_t n = x.n;
  const std::size_t k = x.k;
  if (k == 0) return std::vector<double>{};
  const std::size_t used = std::min(n, cluster_ids.size());
  const DenseIds groups = dense_ids(cluster_ids.first(used));
  if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
  const std::size_t g_count = groups.n_levels;
  // One cluster has one score, which the residuals make orthogonal to every column: the
  // sandwich is rounding noise, not a variance. Fewer than two clusters identify nothing.
  if (g_count < 2) return std::vector<double>(k, std::numeric_limits<double>::quiet_NaN());

  // The factor's columns are X's over their units: X = Q R D with D = diag(unit), so
  // (X'X)^-1 = D^-1 R^-1 R^-T D^-1 and row i of Q is q_i = R^-T (x_i / unit).
  const std::size_t w = factor.w;
  const auto r = [&](std::size_t i, std::size_t j) { return factor.r[i * w + j]; };
  // Scores in that basis: row g of `scores` holds sum over the members i of cluster g of
  // q_i e_i, added in ascending observation order; `gross` the same sums of |q_i| |e_i|. The
  // sandwich R^-1 (sum_g u_g u_g') R^-T is then summed as the squares of the influences
  // R^-1 u_g: forming (X'X)^-1 M (X'X)^-1 squares the condition number of X (a regressor at
  // 1e6 beside the intercept lost all but five digits of its error).
  Eigen::MatrixXd scores = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(g_count), static_cast<Eigen::Index>(k));
  Eigen::MatrixXd gross = scores;
  std::vector<double> q(k);
  // The residuals in units of a power of two near their largest, multiplied back at the end.
  const double e_unit = power_of_two_scale(residuals.first(used));
  constexpr std::size_t kPollRows = 4096;
  for (std::size_t i = 0; i < used; ++i) {
    if (i % kPollRows == 0 && platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    for (std::size_t j = 0; j < k; ++j) {
      double v = x.column(j)[i] / factor.unit[j];
      for (std::size_t l = 0; l < j; ++l) v -= r(l, j) * q[l];
      q[j] = v / r(j, j);
    }
    const auto g = static_cast<Eigen::Index>(groups.index[i]);
    const double e = residuals[i] / e_unit;
    for (std::size_t j = 0; j < k; ++j) {
      const auto jj = static_cast<Eigen::Index>(j);
      scores(g, jj) += q[j] * e;
      gross(g, jj) += std::fabs(q[j] * e);
    }
  }
  // R^-1 (upper), column by column of the identity.
  const auto ks = static_cast<Eigen::Index>(k);
  Eigen::MatrixXd inv = Eigen::MatrixXd::Zero(ks, ks);
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t i = c + 1; i-- > 0;) {
      double v = i == c ? 1.0 : 0.0;
      for (std::size_t j = i + 1; j <= c; ++j) v -= r(i, j) * inv(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(c));
      inv(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(c)) = v / r(i, i);
    }
  }
  // The units D^-1 scale each coefficient's influences and bounds alike; they are applied to
  // the errors at the end.
  const Eigen::MatrixXd influence = scores * inv.transpose();
  const Eigen::MatrixXd bound = gross * inv.cwiseAbs().transpose();

  // No residual degrees of freedom: the residuals are zero by construction, not by fit, and
  // the sandwich identifies nothing.
  double c = std::numeric_limits<double>::quiet_NaN();
  const double nf = static_cast<double>(n);
  const double kf = static_cast<double>(k);
  const double df = static_cast<double>(df_absorbed);
  const double gf = static_cast<double>(g_count);
  if (nf > kf + df) c = (gf / (gf - 1.0)) * ((nf - 1.0) / (nf - kf - df));

  const std::vector<bool> noise = scores_vanish_by_construction(influence, bound);
  std::vector<double> se(k);
  for (std::size_t j = 0; j < k; ++j) {
    const auto jj = static_cast<Eigen::Index>(j);
    se[j] = noise[j] ? std::numeric_limits<double>::quiet_NaN()
                     : core::rescale_by_units(clamped_sqrt(influence.col(jj).squaredNorm() * c), e_unit,
                                              factor.unit[j]);
  }
  return se;
}

}  // namespace kr::econometrics
