/*
 * Computes, from a fitted state, order-eps^2 correction factors for a goodness-of-fit statistic
 * and for the error of mu, together with bias-corrected variance scales. The work has two stages.
 * First a workspace is built that holds two covariance blocks per uncertain systematic, one with
 * mu free and one with mu fixed; then the corrections are formed from traces of those blocks
 * against the pseudo-inverse of the correlation. Several routes can build the blocks, and the
 * second stage does not depend on which one ran. An error met on the way ends as a record with
 * supported = false and a reason.
 */
#include "combination/bartlett.hpp"

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <cmath>
#include <limits>
#include <optional>

#include "core/internal_fault.hpp"
#include "platform/number_text.hpp"

namespace kr::combination {

namespace {

namespace bmp = boost::math::policies;
using Policy = bmp::policy<bmp::domain_error<bmp::errno_on_error>, bmp::pole_error<bmp::errno_on_error>,
                           bmp::overflow_error<bmp::errno_on_error>, bmp::evaluation_error<bmp::errno_on_error>>;

using kr::platform::plain_float;

// Carries the error's text in the record instead of passing the error on. The scales and starred
// values stay unset, so code that reads them has to test for their presence first.
BartlettDiagnostics failed_bartlett(const Error& e) {
  BartlettDiagnostics b;
  b.supported = false;
  b.method = "lawley_order_eps2";
  b.unsupported_reason = "Bartlett diagnostics failed for an otherwise supported case: " + e.display();
  return b;
}

// Symmetrises first, so rounding differences between the two triangles do not matter. A false
// return means that the matrix is not numerically positive definite or that its inverse
// overflowed; out may already have been written in the second case, so it must not be used after
// false.
bool invert_by_cholesky(const Matrix& a, Matrix& out) {
  Eigen::LLT<Matrix> llt(symmetrize_matrix(a));
  if (llt.info() != Eigen::Success) return false;
  out = llt.solve(Matrix::Identity(a.rows(), a.cols()));
  return out.allFinite();
}

// The blocks in measurement space (see the header), or false when Sigma does not
// factorise.
bool measurement_space_blocks(const PreparedSpecShared& shared, const std::vector<double>& taus,
                              BartlettWorkspace& ws) {
  const std::size_t count = shared.systematics.size();
  Matrix sigma = shared.fixed_covariance;
  std::vector<Matrix> spans;  // C_k diag(s_k)
  for (std::size_t k = 0; k < count; ++k) {
    const SystematicPrepared& s = shared.systematics[k];
    const Matrix c = s.factor * s.factor.transpose();
    spans.push_back(c * s.magnitudes.asDiagonal());
    // Each systematic adds tau_k L_k L_k^T, its covariance with the nuisance parameters integrated
    // out. noalias is allowed because sigma does not occur in the product.
    sigma.noalias() += taus[k] * (s.loading * s.loading.transpose());
  }
  Eigen::LLT<Matrix> llt(sigma);
  if (llt.info() != Eigen::Success) return false;
  const Matrix sigma_inv = llt.solve(Matrix::Identity(sigma.rows(), sigma.cols()));
  const Vector u = sigma_inv * shared.mu_design;
  const double d = shared.mu_design.dot(u);
  // d is the information on mu and divides below. Written as a negation, the test also turns away
  // NaN.
  if (!(std::isfinite(d) && d > 0.0)) return false;
  // Removes what the fit of mu absorbs: projected * mu_design = u - u (u . mu_design) / d = 0.
  // With one measurement, sigma = 4 and design 1, u = d = 0.25 and projected = 0.25 - 0.0625 /
  // 0.25 = 0.
  const Matrix projected = sigma_inv - u * u.transpose() / d;
  for (std::size_t k = 0; k < count; ++k) {
    const SystematicPrepared& s = shared.systematics[k];
    const double tau = taus[k];
    const Matrix base = tau * (s.factor * s.factor.transpose());
    // The subtracted part is what the data teach about theta_k. For one measurement with V = 3, s
    // = 1, C = 1 and tau = 1, Sigma is 4: the mu-fixed block is 1 - 0.25 = 0.75, while the mu-free
    // block stays at the prior's 1 because projected is 0.
    ws.full_blocks.push_back(base - tau * tau * (spans[k] * projected * spans[k].transpose()));
    ws.fixed_mu_blocks.push_back(base - tau * tau * (spans[k] * sigma_inv * spans[k].transpose()));
  }
  return true;
}

}  // namespace

BartlettDiagnostics unsupported_bartlett() {
  BartlettDiagnostics b;
  b.supported = false;
  b.method = "lawley_order_eps2";
  b.unsupported_reason = kBartlettNoSystematicReason;
  return b;
}

Result<BartlettWorkspace> build_bartlett_workspace_with_threshold(std::size_t n, const PreparedSpecShared& shared,
                                                                  const std::vector<Vector>& thetas,
                                                                  const std::vector<double>& taus,
                                                                  BartlettRoute route) {
  // Entry k of thetas and taus belongs to systematic k. Longer vectors are accepted and their
  // extra entries ignored.
  const std::size_t count = shared.systematics.size();
  KR_ASSERT(thetas.size() >= count && taus.size() >= count, "kr::combination::build_bartlett_workspace",
            "fewer thetas or scales than uncertain systematics");
  for (std::size_t k = 0; k < count; ++k) {
    // The scales are used as divisors, in the prior precision here and in the traces later, so
    // zero, negative, infinite and NaN values stop the build.
    if (!(std::isfinite(taus[k]) && taus[k] > 0.0)) {
      return fail(Error::computation("invalid profiled variance scale for Bartlett diagnostics: systematic=" +
                                     shared.systematics[k].name + " tau=" + plain_float(taus[k])));
    }
  }
  const auto in_measurement_space = [&]() -> std::optional<BartlettWorkspace> {
    // This route starts from the covariance V itself and not from its precision, so V has to be
    // well conditioned. An empty optional sends the caller on to the information matrix.
    if (!is_well_conditioned_spd(shared.fixed_covariance)) return std::nullopt;
    BartlettWorkspace ws;
    ws.n = n;
    ws.measurement_space = true;
    if (!measurement_space_blocks(shared, taus, ws)) return std::nullopt;
    for (std::size_t k = 0; k < count; ++k) ws.thetas.push_back(thetas[k]);
    return ws;
  };
  // Dividing instead of forming n * count avoids overflow and gives the same answer: for 3
  // systematics 128 / 3 = 42, and 42 * 3 = 126 fits while 43 * 3 = 129 does not. The test for zero
  // comes first to keep the division valid.
  const bool small = count == 0 || n <= kFastBartlettLimit / count;
  if (route == BartlettRoute::MeasurementSpace || (route == BartlettRoute::Auto && !small)) {
    // If a forced MeasurementSpace route cannot be built, control falls through; route is then not
    // Auto, so the pseudo-inverses below do the work.
    if (auto ws = in_measurement_space()) return std::move(*ws);
  }
  // Information over (mu, z_0, ..., z_{S-1}) with theta_k = F_k z_k.
  std::vector<Eigen::Index> offset(count + 1, 1);
  bool all_square = true;
  for (std::size_t k = 0; k < count; ++k) {
    // Index 0 belongs to mu, hence the starting offset of 1. Ranks 3 and 1 give offsets 1, 4, 5
    // and a 5 x 5 information.
    offset[k + 1] = offset[k] + shared.systematics[k].factor.cols();
    all_square = all_square && shared.systematics[k].full_rank();
  }
  const Eigen::Index m = offset[count];
  const Matrix& w = shared.fixed_precision;
  Matrix j = Matrix::Zero(m, m);
  j(0, 0) = shared.mu_design.dot(w * shared.mu_design);
  for (std::size_t a = 0; a < count; ++a) {
    const Matrix& la = shared.systematics[a].loading;
    const Matrix wl = w * la;
    const Eigen::Index ra = la.cols();
    j.block(0, offset[a], 1, ra) = shared.mu_design.transpose() * wl;
    j.block(offset[a], 0, ra, 1) = j.block(0, offset[a], 1, ra).transpose();
    for (std::size_t b = 0; b < count; ++b) {
      const Matrix& lb = shared.systematics[b].loading;
      // The loop visits each ordered pair (b, a), so both triangles of j are filled without a
      // separate transpose step.
      j.block(offset[b], offset[a], lb.cols(), ra) = lb.transpose() * wl;
    }
    j.block(offset[a], offset[a], ra, ra) += Matrix::Identity(ra, ra) / taus[a];
  }
  // A measurement far more precise than the others (a variance of 1e-30 beside 0.04) makes an
  // information whose entries lie thirty orders apart: its finite part rounds away, so neither
  // Cholesky nor the pseudo-inverse can recover the blocks from it, while the covariance in
  // measurement space stays well conditioned and gives them exactly.
  if (route == BartlettRoute::Auto && small && !is_well_conditioned_spd(j)) {
    if (auto ws = in_measurement_space()) return std::move(*ws);
  }
  // Fixing mu means deleting its row and column before inverting. Deleting them from the inverse
  // would give the mu-free blocks instead.
  const Matrix jzz = j.block(1, 1, m - 1, m - 1);
  BartlettWorkspace ws;
  ws.n = n;
  Matrix full_inv;
  Matrix fixed_inv;
  // The second factorisation runs only if the first succeeded. If either fails, both inverses are
  // formed again by pseudo-inverse, so the two sets of blocks come from the same method and their
  // difference stays consistent.
  if (route == BartlettRoute::Auto && small && all_square && invert_by_cholesky(j, full_inv) &&
      invert_by_cholesky(jzz, fixed_inv)) {
    ws.fast_form = true;
  } else {
    auto a = symmetric_pseudoinverse(j);
    if (!a) return fail(std::move(a.error()));
    auto b = symmetric_pseudoinverse(jzz);
    if (!b) return fail(std::move(b.error()));
    full_inv = std::move(*a);
    fixed_inv = std::move(*b);
  }
  for (std::size_t k = 0; k < count; ++k) {
    const Matrix& f = shared.systematics[k].factor;
    const Eigen::Index r = f.cols();
    ws.full_blocks.push_back(f * full_inv.block(offset[k], offset[k], r, r) * f.transpose());
    // F_k maps the block from z_k back to the measurement basis. The offset is one less here
    // because jzz has no row for mu.
    ws.fixed_mu_blocks.push_back(f * fixed_inv.block(offset[k] - 1, offset[k] - 1, r, r) * f.transpose());
    ws.thetas.push_back(thetas[k]);
  }
  return ws;
}

// Adds to the fitted pull size q the expected size t of its uncertainty, then compares with the
// rank. With rank 2 and eps = 0.5 (e2 = 0.25), q = 3 and t = 1 give (1 + 0.5 * 4) / (1 + 1) = 1.5,
// while q + t = 2 gives exactly 1.
std::vector<double> compute_unbiased_sigma2_estimates(const PreparedSpecShared& shared, const std::vector<double>& taus,
                                                      const BartlettWorkspace& workspace) {
  std::vector<double> out;
  for (std::size_t k = 0; k < shared.systematics.size(); ++k) {
    const SystematicPrepared& s = shared.systematics[k];
    const Vector& theta = workspace.thetas[k];
    const double q = theta.dot(s.corr_pinv * theta);
    const double t = (workspace.full_blocks[k] * s.corr_pinv).trace();
    const double e2 = s.error_on_error * s.error_on_error;
    const double est = (1.0 + 2.0 * e2 * (q + t)) / (1.0 + 2.0 * static_cast<double>(s.rank()) * e2);
    // fmax drops a NaN in favour of 1e-12. The upper limit is at least 1e6 * 1e-12 = 1e-6, so the
    // two limits cannot cross.
    out.push_back(std::fmin(std::fmax(est, 1e-12), 1e6 * std::fmax(taus[k], 1e-12)));
  }
  return out;
}

BartlettDiagnostics compute_bartlett_diagnostics(std::size_t n, const PreparedSpecShared& shared,
                                                 const std::vector<Vector>& thetas, const std::vector<double>& taus,
                                                 std::uint64_t df, double sigma, double chi2) {
  if (shared.systematics.empty()) return unsupported_bartlett();
  auto ws = build_bartlett_workspace_with_threshold(n, shared, thetas, taus);
  if (!ws) return failed_bartlett(ws.error());
  std::vector<double> estimates = compute_unbiased_sigma2_estimates(shared, taus, *ws);
  double a_a = 0.0;
  double a_b = 0.0;
  // The saturated fit's term: with the means free, the data say nothing of a systematic's
  // nuisance parameters, so its inverse information is tau times the projector onto the
  // r-dimensional range of its correlation and its term is eps^2 (r^2 + 2 r): r, the
  // degrees of freedom the systematic has, not the number of measurements.
  double saturated = 0.0;
  for (std::size_t k = 0; k < shared.systematics.size(); ++k) {
    const SystematicPrepared& s = shared.systematics[k];
    const double e2 = s.error_on_error * s.error_on_error;
    const double tau = taus[k];
    const double t_a = (ws->full_blocks[k] * s.corr_pinv).trace();
    const double u_a = trace_square_of_product(ws->full_blocks[k], s.corr_pinv);
    const double t_b = (ws->fixed_mu_blocks[k] * s.corr_pinv).trace();
    const double u_b = trace_square_of_product(ws->fixed_mu_blocks[k], s.corr_pinv);
    // When the data say nothing of the systematic, the block is tau C, so t = tau r and u = tau^2
    // r. The bracket is then r^2 - 2 r + 4 r = r^2 + 2 r, the saturated term below; for r = 1 that
    // is 1 - 2 + 4 = 3.
    a_a += e2 * ((t_a * t_a - 2.0 * u_a) / (tau * tau) + 4.0 * t_a / tau);
    a_b += e2 * ((t_b * t_b - 2.0 * u_b) / (tau * tau) + 4.0 * t_b / tau);
    const double r = static_cast<double>(s.rank());
    saturated += e2 * (r * r + 2.0 * r);
  }
  const double w_mu_scale = 1.0 + (a_a - a_b);
  // The square root of this scale multiplies sigma, so it has to be positive; the negated test
  // catches NaN too.
  if (!(std::isfinite(w_mu_scale) && w_mu_scale > 0.0)) {
    return failed_bartlett(Error::computation("non-positive Bartlett profile scale: " + plain_float(w_mu_scale)));
  }
  const double b_q = saturated - a_a;
  BartlettDiagnostics b;
  // With no degrees of freedom the goodness-of-fit fields stay unset, while the corrections for mu
  // are still filled in.
  if (df > 0) {
    const double q_scale = b_q / static_cast<double>(df) + 1.0;
    if (!(std::isfinite(q_scale) && q_scale > 0.0)) {
      return failed_bartlett(Error::computation("non-positive Bartlett GOF scale: " + plain_float(q_scale)));
    }
    const double q_star = chi2 / q_scale;
    b.q_scale = q_scale;
    b.q_star = q_star;
    // The upper tail of a chi-squared law with df degrees of freedom: df = 2 and q_star = 2 give
    // exp(-1), about 0.368. The policy reports numerical errors through errno instead of throwing.
    b.p_value_star =
        q_star <= 0.0 ? 1.0 : boost::math::gamma_q(0.5 * static_cast<double>(df), 0.5 * q_star, Policy());
  }
  b.supported = true;
  b.method = "lawley_order_eps2_general";
  for (const auto& s : shared.systematics) b.supported_systematics.push_back(s.name);
  b.b_mu_theta = a_a;
  b.b_tilde_theta = a_b;
  b.b_mu = a_a - a_b;
  b.b_q = b_q;
  b.w_mu_scale = w_mu_scale;
  // The scale applies to a squared quantity, so sigma takes its root: 1.21 widens sigma by a
  // factor of 1.1.
  b.sigma_scale = std::sqrt(w_mu_scale);
  b.sigma_star = sigma * *b.sigma_scale;
  b.sigma2_unbiased_estimates = std::move(estimates);
  return b;
}

}  // namespace kr::combination
