#include "econometrics/cluster.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Core>

#include "platform/cancel.hpp"

namespace kr::econometrics {

namespace {

using RowMajorMap = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;

// Coefficient j's influence of cluster g is u_gj = sum over its members of (x_i b_j) e_i, with
// b_j row j of the bread. Where the residuals sum to zero over each cluster by construction
// (each cluster a union of the cells of a saturated design, fixed effects absorbed or not),
// every u_gj is the rounding of a sum whose terms cancel, and the sandwich is that rounding,
// not a variance: coefficient j then has none. The terms' own size bounds them:
// |u_gj| <= sum_i |x_i b_j| |e_i| <= sum_l |b_jl| a_gl with a_gl = sum_i |x_il| |e_i|; a real
// influence below 1e-8 of that bound in every cluster at once is not met by chance.
std::vector<bool> scores_vanish_by_construction(const Eigen::MatrixXd& scores, const Eigen::MatrixXd& gross,
                                                const RowMajorMap& bread) {
  const Eigen::Index k = bread.rows();
  constexpr double kRelative = 1e-8;
  const Eigen::MatrixXd influence = scores * bread.transpose();
  const Eigen::MatrixXd bound = gross * bread.cwiseAbs().transpose();
  std::vector<bool> out(static_cast<std::size_t>(k));
  for (Eigen::Index j = 0; j < k; ++j) {
    out[static_cast<std::size_t>(j)] =
        (influence.col(j).array().abs() <= kRelative * bound.col(j).array()).all() && bound.col(j).maxCoeff() > 0.0;
  }
  return out;
}

}  // namespace

Result<std::vector<double>> cluster_robust_se(ColumnMatrix x, std::span<const double> residuals,
                                              const std::vector<double>& bread,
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

  // Scores: row g holds sum over the members i of cluster g of x[i, :] * e_i, added in
  // ascending observation order.
  // `gross` holds the same sums of |x[i, :]| |e_i|.
  Eigen::MatrixXd scores = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(g_count), static_cast<Eigen::Index>(k));
  Eigen::MatrixXd gross = scores;
  for (std::size_t j = 0; j < k; ++j) {
    if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    const double* col = x.column(j);
    double* s = scores.col(static_cast<Eigen::Index>(j)).data();
    double* a = gross.col(static_cast<Eigen::Index>(j)).data();
    for (std::size_t i = 0; i < used; ++i) {
      s[groups.index[i]] += col[i] * residuals[i];
      a[groups.index[i]] += std::fabs(col[i] * residuals[i]);
    }
  }
  const Eigen::MatrixXd meat = scores.transpose() * scores;
  const auto ks = static_cast<Eigen::Index>(k);
  const RowMajorMap b(bread.data(), ks, ks);
  const Eigen::MatrixXd v = (b * meat) * b;

  // No residual degrees of freedom: the residuals are zero by construction, not by fit, and
  // the sandwich identifies nothing.
  double c = std::numeric_limits<double>::quiet_NaN();
  const double nf = static_cast<double>(n);
  const double kf = static_cast<double>(k);
  const double df = static_cast<double>(df_absorbed);
  const double gf = static_cast<double>(g_count);
  if (nf > kf + df) c = (gf / (gf - 1.0)) * ((nf - 1.0) / (nf - kf - df));

  const std::vector<bool> noise = scores_vanish_by_construction(scores, gross, b);
  std::vector<double> se(k);
  for (std::size_t j = 0; j < k; ++j) {
    se[j] = noise[j] ? std::numeric_limits<double>::quiet_NaN()
                     : clamped_sqrt(v(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(j)) * c);
  }
  return se;
}

}  // namespace kr::econometrics
