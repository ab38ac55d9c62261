#include "econometrics/hdfe.hpp"

#include "core/try.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace kr::econometrics {

namespace {

template <class Index>
Result<void> check_shape(const std::vector<std::vector<Index>>& fe_ids) {
  if (fe_ids.empty()) return fail(Error::validation("at least one FE dimension required"));
  const std::size_t n = fe_ids.front().size();
  if (n == 0) return fail(Error::validation("n must be > 0"));
  for (std::size_t d = 0; d < fe_ids.size(); ++d) {
    if (fe_ids[d].size() != n) {
      return fail(Error::validation("FE dimension " + std::to_string(d) + " has length " +
                                    std::to_string(fe_ids[d].size()) + ", expected " + std::to_string(n)));
    }
  }
  // A dense numbering of n observations never reaches n; a larger index would size the
  // level tables by a number unrelated to the data.
  for (std::size_t d = 0; d < fe_ids.size(); ++d) {
    for (const Index level : fe_ids[d]) {
      if (static_cast<std::uint64_t>(level) >= n) {
        return fail(Error::validation("FE dimension " + std::to_string(d) + " has level index " +
                                      std::to_string(level) + " not below n (" + std::to_string(n) + ")"));
      }
    }
  }
  return {};
}

// Sums of x per level, added in ascending observation order.
void accumulate(const std::vector<std::uint32_t>& level, const double* x, std::vector<double>& acc) {
  std::fill(acc.begin(), acc.end(), 0.0);
  const std::uint32_t* lv = level.data();
  double* a = acc.data();
  for (std::size_t i = 0, n = level.size(); i < n; ++i) a[lv[i]] += x[i];
}

double norm(const std::vector<double>& v) {
  double s = 0.0;
  for (const double e : v) s += e * e;
  return std::sqrt(s);
}

}  // namespace

void FixedEffectsSolver::scatter(const double* x, std::vector<double>& sums) const {
  std::fill(sums.begin(), sums.end(), 0.0);
  const std::size_t n = n_;
  if (factors_.size() == 2) {
    const std::uint32_t* l0 = factors_[0].level.data();
    const std::uint32_t* l1 = factors_[1].level.data();
    double* s0 = sums.data();
    double* s1 = sums.data() + offsets_[1];
    for (std::size_t i = 0; i < n; ++i) {
      s0[l0[i]] += x[i];
      s1[l1[i]] += x[i];
    }
    return;
  }
  for (std::size_t d = 0; d < factors_.size(); ++d) {
    const std::uint32_t* lv = factors_[d].level.data();
    double* s = sums.data() + offsets_[d];
    for (std::size_t i = 0; i < n; ++i) s[lv[i]] += x[i];
  }
}

void FixedEffectsSolver::gather(const std::vector<double>& a, std::vector<double>& w) const {
  const std::size_t n = n_;
  const std::uint32_t* l0 = factors_[0].level.data();
  const double* a0 = a.data();
  double* out = w.data();
  if (factors_.size() == 2) {
    const std::uint32_t* l1 = factors_[1].level.data();
    const double* a1 = a.data() + offsets_[1];
    for (std::size_t i = 0; i < n; ++i) out[i] = a0[l0[i]] + a1[l1[i]];
    return;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = a0[l0[i]];
  for (std::size_t d = 1; d < factors_.size(); ++d) {
    const std::uint32_t* lv = factors_[d].level.data();
    const double* ad = a.data() + offsets_[d];
    for (std::size_t i = 0; i < n; ++i) out[i] += ad[lv[i]];
  }
}

std::uint64_t FixedEffectsSolver::max_iterations() const noexcept {
  // In exact arithmetic conjugate gradients end within as many steps as D'D has distinct
  // eigenvalues, at most the number of levels; rounding costs a few times that at worst.
  return std::max<std::uint64_t>(kMinIter, 4 * static_cast<std::uint64_t>(level_total_));
}

Result<FixedEffectsSolver> FixedEffectsSolver::build(std::vector<Factor> factors, std::size_t n) {
  FixedEffectsSolver s;
  s.n_ = n;
  for (Factor& f : factors) {
    std::uint32_t top = 0;
    for (const std::uint32_t l : f.level) top = std::max(top, l);
    const std::size_t levels = static_cast<std::size_t>(top) + 1;
    f.count.assign(levels, 0.0);
    for (const std::uint32_t l : f.level) f.count[l] += 1.0;
    s.n_levels_.push_back(levels);
    s.offsets_.push_back(s.level_total_);
    s.level_total_ += levels;
    for (const double c : f.count) {
      s.inv_count_.push_back(c > 0.0 ? 1.0 / c : 0.0);
      s.max_count_ = std::max(s.max_count_, c);
    }
  }
  s.factors_ = std::move(factors);
  return s;
}

Result<FixedEffectsSolver> FixedEffectsSolver::create(const std::vector<std::vector<std::uint64_t>>& fe_ids) {
  KR_TRY(check_shape(fe_ids));
  std::vector<Factor> factors(fe_ids.size());
  for (std::size_t d = 0; d < fe_ids.size(); ++d) {
    factors[d].level.assign(fe_ids[d].begin(), fe_ids[d].end());
  }
  return build(std::move(factors), fe_ids.front().size());
}

Result<FixedEffectsSolver> FixedEffectsSolver::create(std::vector<std::vector<std::uint32_t>> fe_ids) {
  KR_TRY(check_shape(fe_ids));
  const std::size_t n = fe_ids.front().size();
  std::vector<Factor> factors(fe_ids.size());
  for (std::size_t d = 0; d < fe_ids.size(); ++d) factors[d].level = std::move(fe_ids[d]);
  return build(std::move(factors), n);
}

Result<std::vector<double>> FixedEffectsSolver::partial_out(std::span<const double> v) const {
  if (v.size() != n_) {
    return fail(Error::validation("v length (" + std::to_string(v.size()) + ") != n (" + std::to_string(n_) + ")"));
  }
  std::vector<double> x(v.begin(), v.end());
  KR_TRY(partial_out_in_place(x));
  return x;
}

Result<void> FixedEffectsSolver::partial_out_in_place(std::span<double> xs) const {
  const std::size_t n = n_;
  const std::size_t nf = factors_.size();
  double* x = xs.data();
  if (nf == 1) {
    const Factor& f = factors_[0];
    std::vector<double> mean(f.count.size(), 0.0);
    accumulate(f.level, x, mean);
    for (std::size_t l = 0; l < mean.size(); ++l) mean[l] = f.count[l] > 0.0 ? mean[l] / f.count[l] : 0.0;
    const std::uint32_t* lv = f.level.data();
    for (std::size_t i = 0; i < n; ++i) x[i] -= mean[lv[i]];
    return {};
  }

  // x = v - D a, with D the n x (sum of levels) matrix of all dummies, is the least-squares
  // residual when the level sums D'x vanish: the normal equations D'D a = D'v, solved by
  // conjugate gradients preconditioned by the level counts (the diagonal of D'D). Only x is
  // kept; a never appears. The system is singular (one free level mean per connected
  // component) but consistent, and x is unique.
  //
  // Stopping test on the residual of the normal equations, r = D'x: |r| <= kTol |D'v|, or
  // rounding level (the level sums of x carry about eps * |v| * sqrt(largest count) each).
  // The recursively updated r drifts from D'x over many iterations, so a pass that meets the
  // test on the recursive r is confirmed on D'x recomputed, and restarted from it when not.
  std::vector<double> r(level_total_), z(level_total_), p(level_total_), q(level_total_);
  std::vector<double> w(n);
  scatter(x, r);
  double v_norm = 0.0;
  for (std::size_t i = 0; i < n; ++i) v_norm += x[i] * x[i];
  v_norm = std::sqrt(v_norm);
  if (!std::isfinite(v_norm)) return fail(Error::computation("fixed-effect absorption failed: non-finite values"));
  const double b_norm = norm(r);
  const double bar = std::fmax(kTol * b_norm, 64.0 * std::numeric_limits<double>::epsilon() *
                                                   std::sqrt(static_cast<double>(nf) * max_count_) * v_norm);
  const auto precondition = [&] {
    double rz = 0.0;
    for (std::size_t l = 0; l < level_total_; ++l) {
      z[l] = inv_count_[l] * r[l];
      rz += r[l] * z[l];
    }
    return rz;
  };
  double rz = precondition();
  p = z;
  double r_norm = norm(r);
  const std::uint64_t cap = max_iterations();
  for (std::uint64_t k = 0;; ++k) {
    if (!(r_norm > bar)) {
      scatter(x, r);
      r_norm = norm(r);
      if (!(r_norm > bar)) return {};
      rz = precondition();
      p = z;
    }
    if (!std::isfinite(r_norm)) return fail(Error::computation("fixed-effect absorption failed: non-finite values"));
    if (k == cap) {
      return fail(Error::computation("fixed-effect absorption did not converge in " + std::to_string(cap) +
                                     " iterations (relative residual " + platform::sci_float(r_norm / b_norm) + ")"));
    }
    if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    gather(p, w);
    double pap = 0.0;
    for (std::size_t i = 0; i < n; ++i) pap += w[i] * w[i];
    if (!(pap > 0.0)) {
      // p lies in the null space of D: only rounding is left of r.
      scatter(x, r);
      r_norm = norm(r);
      if (!(r_norm > bar)) return {};
      return fail(Error::computation("fixed-effect absorption failed: search direction in the null space"));
    }
    const double alpha = rz / pap;
    for (std::size_t i = 0; i < n; ++i) x[i] -= alpha * w[i];
    scatter(w.data(), q);
    for (std::size_t l = 0; l < level_total_; ++l) r[l] -= alpha * q[l];
    r_norm = norm(r);
    const double rz_next = precondition();
    const double beta = rz_next / rz;
    rz = rz_next;
    for (std::size_t l = 0; l < level_total_; ++l) p[l] = z[l] + beta * p[l];
  }
}

std::uint64_t FixedEffectsSolver::degrees_of_freedom_absorbed() const {
  const std::size_t nf = factors_.size();
  if (nf == 1) return n_levels_[0] == 0 ? 0 : n_levels_[0] - 1;
  if (nf >= 3) {
    std::uint64_t total = 0;
    for (const std::uint64_t l : n_levels_) total += l;
    return total == 0 ? 0 : total - 1;
  }
  // Two factors: levels of both are the nodes of a bipartite graph whose edges are the
  // observations; each connected component leaves one level mean unidentified.
  const std::size_t l0 = n_levels_[0];
  const std::size_t nodes = l0 + n_levels_[1];
  std::vector<std::uint32_t> parent(nodes);
  std::vector<std::uint8_t> rank(nodes, 0);
  for (std::size_t v = 0; v < nodes; ++v) parent[v] = static_cast<std::uint32_t>(v);
  auto find = [&](std::uint32_t v) {
    while (parent[v] != v) {
      parent[v] = parent[parent[v]];
      v = parent[v];
    }
    return v;
  };
  const std::vector<std::uint32_t>& f0 = factors_[0].level;
  const std::vector<std::uint32_t>& f1 = factors_[1].level;
  for (std::size_t i = 0; i < n_; ++i) {
    const std::uint32_t ra = find(f0[i]);
    const std::uint32_t rb = find(static_cast<std::uint32_t>(l0 + f1[i]));
    if (ra == rb) continue;
    if (rank[ra] < rank[rb]) {
      parent[ra] = rb;
    } else if (rank[ra] > rank[rb]) {
      parent[rb] = ra;
    } else {
      parent[rb] = ra;
      ++rank[ra];
    }
  }
  std::uint64_t components = 0;
  for (std::size_t v = 0; v < nodes; ++v) {
    const bool occurs = v < l0 ? factors_[0].count[v] > 0.0 : factors_[1].count[v - l0] > 0.0;
    if (occurs && find(static_cast<std::uint32_t>(v)) == v) ++components;
  }
  const std::uint64_t total = nodes;
  return total > components ? total - components : 0;
}

}  // namespace kr::econometrics
