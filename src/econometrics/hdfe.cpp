#include "econometrics/hdfe.hpp"

#include "core/try.hpp"
#include "econometrics/dense.hpp"
#include "platform/background.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

namespace kr::econometrics {

namespace {

// The LDLT factor, with the size of L and the work of its numeric factorization read after the
// symbolic analysis (from its column counts), before any of that work is done.
class CountedLdlt : public Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>, Eigen::Lower> {
 public:
  double factor_nonzeros() const { return static_cast<double>(m_nonZerosPerCol.sum()); }
  double factor_work() const {
    double work = 0.0;
    for (Eigen::Index k = 0; k < m_nonZerosPerCol.size(); ++k)
      work += static_cast<double>(m_nonZerosPerCol[k]) * static_cast<double>(m_nonZerosPerCol[k]);
    return work;
  }
};

// The direct road's limits on L: its entries (12 bytes each) and the multiply-adds of its
// factorization (about a second). A chain or a tree of levels fills in little; well-connected
// levels (workers moving at random between 10^4 firms) fill L towards a dense triangle, whose
// factor took 65 s where conjugate gradients converge in a few dozen steps.
constexpr double kMaxFactorNonzeros = 16e6;
constexpr double kMaxFactorWork = 2e9;

}  // namespace

struct FixedEffectsSolver::DirectSchur {
  std::vector<std::int64_t> column;  // reduced column of each level of the smaller factor, -1 held at 0
  CountedLdlt ldlt;
  std::size_t size = 0;
};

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

void FixedEffectsSolver::scatter(const double* x, double* sums) const {
  std::fill(sums, sums + level_total_, 0.0);
  for (std::size_t d = 0; d < factors_.size(); ++d) {
    const std::uint32_t* lv = factors_[d].level.data();
    double* s = sums + offsets_[d];
    for (std::size_t i = 0; i < n_; ++i) s[lv[i]] += x[i];
  }
}

void FixedEffectsSolver::gather(const double* a, double* w) const {
  const std::uint32_t* l0 = factors_[0].level.data();
  for (std::size_t i = 0; i < n_; ++i) w[i] = a[l0[i]];
  for (std::size_t d = 1; d < factors_.size(); ++d) {
    const std::uint32_t* lv = factors_[d].level.data();
    const double* ad = a + offsets_[d];
    for (std::size_t i = 0; i < n_; ++i) w[i] += ad[lv[i]];
  }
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
  if (s.factors_.size() >= 2) s.road_ = Road::Iterative;
  if (s.factors_.size() == 2) KR_TRY(s.build_direct());
  return s;
}

// The Schur complement of the larger factor's block in D'D, over the smaller factor's levels:
// S = diag(c_s) - C' diag(1 / c_b) C with C the table of counts of the two. It is singular, one
// null vector per connected component; one level of each component (and every empty level) is
// held at 0, which leaves a positive definite system and the same residual. Its terms are
// counted first, and the factor's size and work after its symbolic analysis: beyond either
// limit the conjugate-gradient road stays.
Result<void> FixedEffectsSolver::build_direct() {
  const std::size_t big = n_levels_[0] >= n_levels_[1] ? 0 : 1;
  const std::size_t small = 1 - big;
  const std::vector<std::uint32_t>& lb = factors_[big].level;
  const std::vector<std::uint32_t>& ls = factors_[small].level;
  const std::size_t nb = n_levels_[big], ns = n_levels_[small];
  // The smaller factor's level of each observation, grouped by the larger factor's level and
  // sorted within each group.
  std::vector<std::size_t> first(nb + 1, 0);
  for (const std::uint32_t b : lb) ++first[b + 1];
  for (std::size_t b = 0; b < nb; ++b) first[b + 1] += first[b];
  std::vector<std::uint32_t> grouped(n_);
  {
    std::vector<std::size_t> cursor(first.begin(), first.end() - 1);
    for (std::size_t i = 0; i < n_; ++i) grouped[cursor[lb[i]]++] = ls[i];
  }
  std::uint64_t terms = 0;
  for (std::size_t b = 0; b < nb; ++b) {
    if ((b & 4095) == 4095 && platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    std::sort(grouped.begin() + static_cast<std::ptrdiff_t>(first[b]),
              grouped.begin() + static_cast<std::ptrdiff_t>(first[b + 1]));
    std::uint64_t distinct = 0;
    for (std::size_t k = first[b]; k < first[b + 1]; ++k) distinct += k == first[b] || grouped[k] != grouped[k - 1];
    terms += distinct * (distinct + 1) / 2;
    if (terms > kMaxDirectTerms) return {};
  }
  std::vector<std::uint32_t> root;
  connected_components(&root);
  auto direct = std::make_shared<DirectSchur>();
  direct->column.assign(ns, -1);
  std::vector<std::uint8_t> held(nb + ns, 0);
  const std::vector<double>& cs = factors_[small].count;
  for (std::size_t j = 0; j < ns; ++j) {
    const std::uint32_t r = root[big == 0 ? nb + j : j];
    if (!(cs[j] > 0.0)) continue;
    if (!held[r]) {
      held[r] = 1;  // the component's first level of the smaller factor stays at 0
      continue;
    }
    direct->column[j] = static_cast<std::int64_t>(direct->size++);
  }
  using Triplet = Eigen::Triplet<double, std::int64_t>;
  std::vector<Triplet> entries;
  entries.reserve(static_cast<std::size_t>(terms) + direct->size);
  for (std::size_t j = 0; j < ns; ++j)
    if (direct->column[j] >= 0) entries.emplace_back(direct->column[j], direct->column[j], cs[j]);
  std::vector<std::pair<std::int64_t, double>> runs;
  const std::vector<double>& cb = factors_[big].count;
  for (std::size_t b = 0; b < nb; ++b) {
    if ((b & 4095) == 4095 && platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    runs.clear();
    for (std::size_t k = first[b]; k < first[b + 1]; ++k) {
      if (k > first[b] && grouped[k] == grouped[k - 1]) {
        runs.back().second += 1.0;
      } else {
        runs.emplace_back(direct->column[grouped[k]], 1.0);
      }
    }
    const double inv = 1.0 / cb[b];
    for (std::size_t p = 0; p < runs.size(); ++p) {
      if (runs[p].first < 0) continue;
      for (std::size_t q = 0; q <= p; ++q) {
        if (runs[q].first < 0) continue;
        const std::int64_t r = std::max(runs[p].first, runs[q].first), c = std::min(runs[p].first, runs[q].first);
        entries.emplace_back(r, c, -runs[p].second * runs[q].second * inv);
      }
    }
  }
  const auto m = static_cast<Eigen::Index>(direct->size);
  auto schur = std::make_shared<Eigen::SparseMatrix<double>>(m, m);
  schur->setFromTriplets(entries.begin(), entries.end());
  entries = {};
  if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
  if (m > 0) {
    // The symbolic analysis and the factorization look for no cancel as they go (a worker-firm
    // panel of 20,000 firms: seconds): they run on a worker a cancel leaves behind, which owns
    // the matrix and the factor it fills.
    auto factored = platform::background::run_cancellable([direct, schur] {
      direct->ldlt.analyzePattern(*schur);
      if (direct->ldlt.info() != Eigen::Success || direct->ldlt.factor_nonzeros() > kMaxFactorNonzeros ||
          direct->ldlt.factor_work() > kMaxFactorWork)
        return false;
      if (platform::cancel::cancelled()) return false;
      direct->ldlt.factorize(*schur);
      return direct->ldlt.info() == Eigen::Success;
    });
    if (!factored) return fail(std::move(factored).error());
    if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    if (!*factored) return {};
    const Eigen::VectorXd d = direct->ldlt.vectorD();
    if (!(d.minCoeff() > 0.0) || !d.allFinite()) return {};
  }
  direct_ = std::move(direct);
  road_ = Road::Direct;
  return {};
}

const char* FixedEffectsSolver::road_name(Road road) noexcept {
  switch (road) {
    case Road::Exact: return "exact";
    case Road::Direct: return "direct";
    case Road::Iterative: return "iterative";
  }
  return "exact";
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

namespace {

// Conjugate gradients for min over b of |x - A b|, on the normal equations A'A b = A'x,
// preconditioned by `inv_diag` (the inverse of the diagonal of A'A, or of a bound of it).
// Only the residual x - A b is kept, updated in place; b never appears. `apply(p, w)` writes
// w = A p (n entries); `sums(x, r)` writes r = A'x (one entry per column). A'A may be
// singular; the system is consistent and the residual is unique.
//
// Stopping test on the residual of the normal equations, |A'x| <= tol |A'x0|, or `floor`
// (rounding level). The recursively updated residual drifts from A'x over many iterations,
// so a pass that meets the test on it is confirmed on A'x recomputed, and restarted from
// there when not. Fails after `cap` iterations, on non-finite numbers, and on a cancel.
template <class Apply, class Sums>
Result<void> conjugate_gradients(double* x, std::size_t n, std::size_t columns, const double* inv_diag, double tol,
                                 double floor, std::uint64_t cap, const Apply& apply, const Sums& sums) {
  std::vector<double> r(columns), z(columns), p(columns), q(columns);
  std::vector<double> w(n);
  sums(x, r.data());
  const double b_norm = norm(r);
  const double bar = std::fmax(tol * b_norm, floor);
  const auto precondition = [&] {
    double rz = 0.0;
    for (std::size_t l = 0; l < columns; ++l) {
      z[l] = inv_diag[l] * r[l];
      rz += r[l] * z[l];
    }
    return rz;
  };
  double rz = precondition();
  p = z;
  double r_norm = b_norm;
  for (std::uint64_t k = 0;; ++k) {
    if (!(r_norm > bar)) {
      sums(x, r.data());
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
    apply(p.data(), w.data());
    double pap = 0.0;
    for (std::size_t i = 0; i < n; ++i) pap += w[i] * w[i];
    if (!(pap > 0.0)) {
      // p lies in the null space of A: only rounding is left of the residual.
      sums(x, r.data());
      r_norm = norm(r);
      if (!(r_norm > bar)) return {};
      return fail(Error::computation("fixed-effect absorption failed: search direction in the null space"));
    }
    const double alpha = rz / pap;
    for (std::size_t i = 0; i < n; ++i) x[i] -= alpha * w[i];
    sums(w.data(), q.data());
    for (std::size_t l = 0; l < columns; ++l) r[l] -= alpha * q[l];
    r_norm = norm(r);
    const double rz_next = precondition();
    const double beta = rz_next / rz;
    rz = rz_next;
    for (std::size_t l = 0; l < columns; ++l) p[l] = z[l] + beta * p[l];
  }
}

}  // namespace

void FixedEffectsSolver::demean(std::size_t d, double* x, std::vector<double>& mean) const {
  const Factor& f = factors_[d];
  accumulate(f.level, x, mean);
  const double* inv = inv_count_.data() + offsets_[d];
  for (std::size_t l = 0; l < mean.size(); ++l) mean[l] *= inv[l];
  const std::uint32_t* lv = f.level.data();
  for (std::size_t i = 0; i < n_; ++i) x[i] -= mean[lv[i]];
}

// The vector is absorbed in units of a power of two near its largest entry: its squared norms
// and those of the search's residuals left the doubles for data near 1e±160 in size (from
// 1e-160 down they were 0, the stopping test held at once and nothing was absorbed; from 1e160
// up the vector was refused as non-finite). Every step is linear in the vector and its tests
// compare norms with norms, so scaling by a power of two changes no bit of the result elsewhere.
Result<void> FixedEffectsSolver::partial_out_in_place(std::span<double> xs) const {
  const double unit = power_of_two_scale(xs);
  if (unit != 1.0)
    for (double& v : xs) v /= unit;
  KR_TRY(absorb_in_place(xs));
  if (unit != 1.0)
    for (double& v : xs) v *= unit;
  return {};
}

Result<void> FixedEffectsSolver::absorb_in_place(std::span<double> xs) const {
  const std::size_t n = n_;
  const std::size_t nf = factors_.size();
  double* x = xs.data();
  double v_norm = 0.0;
  for (std::size_t i = 0; i < n; ++i) v_norm += x[i] * x[i];
  v_norm = std::sqrt(v_norm);
  if (!std::isfinite(v_norm)) return fail(Error::computation("fixed-effect absorption failed: non-finite values"));
  std::vector<double> scratch;
  if (nf == 1) {
    scratch.resize(n_levels_[0]);
    demean(0, x, scratch);
    return {};
  }
  // The least-squares residual of v on the dummies of every factor: x = v - D a with D'x = 0.
  // Rounding leaves level sums of about eps * |v| * sqrt(largest count) each.
  const double floor = 64.0 * std::numeric_limits<double>::epsilon() *
                       std::sqrt(static_cast<double>(nf) * max_count_) * v_norm;
  if (nf == 2) {
    // The factor with more levels is absorbed exactly (its level means are subtracted in
    // one pass), which leaves the normal equations of the other factor's dummies after that
    // demeaning: D_s' M_b D_s a_s = D_s' M_b v, solved by conjugate gradients over the
    // smaller factor's levels. Its level sums of x are the whole residual of the normal
    // equations (those of the absorbed factor are zero after every step).
    const std::size_t big = n_levels_[0] >= n_levels_[1] ? 0 : 1;
    const std::size_t small = 1 - big;
    scratch.resize(n_levels_[big]);
    demean(big, x, scratch);
    const std::uint32_t* ls = factors_[small].level.data();
    const std::size_t columns = n_levels_[small];
    const auto apply = [&](const double* p, double* w) {
      for (std::size_t i = 0; i < n; ++i) w[i] = p[ls[i]];
      demean(big, w, scratch);
    };
    const auto sums = [&](const double* v, double* r) {
      std::fill(r, r + columns, 0.0);
      for (std::size_t i = 0; i < n; ++i) r[ls[i]] += v[i];
    };
    if (direct_) KR_TRY(absorb_direct(x, scratch, big, small));
    // On the direct road this only confirms the residual (or goes on from the factor's end).
    return conjugate_gradients(x, n, columns, inv_count_.data() + offsets_[small], kTol, floor,
                               std::max<std::uint64_t>(kMinIter, 4 * columns), apply, sums);
  }
  // Three or more factors: the normal equations of all dummies, D'D a = D'v, preconditioned by
  // the level counts (the diagonal of D'D).
  const auto apply = [&](const double* p, double* w) { gather(p, w); };
  const auto sums = [&](const double* v, double* r) { scatter(v, r); };
  return conjugate_gradients(x, n, level_total_, inv_count_.data(), kTol, floor,
                             std::max<std::uint64_t>(kMinIter, 4 * level_total_), apply, sums);
}

// x (already less the larger factor's level means) less M_b D_s a, with S a = D_s' x solved on
// the factor; the solve is repeated on what rounding leaves (a long chain's S has a condition
// number of order L^2), at most a few times.
Result<void> FixedEffectsSolver::absorb_direct(double* x, std::vector<double>& scratch, std::size_t big,
                                               std::size_t small) const {
  const DirectSchur& f = *direct_;
  if (f.size == 0) return {};
  const std::uint32_t* ls = factors_[small].level.data();
  Eigen::VectorXd rhs(static_cast<Eigen::Index>(f.size));
  std::vector<double> w(n_);
  double first_norm = -1.0;
  for (int pass = 0; pass < 4; ++pass) {
    if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    rhs.setZero();
    for (std::size_t i = 0; i < n_; ++i)
      if (const std::int64_t c = f.column[ls[i]]; c >= 0) rhs[c] += x[i];
    const double r_norm = rhs.norm();
    if (!std::isfinite(r_norm)) return fail(Error::computation("fixed-effect absorption failed: non-finite values"));
    if (first_norm < 0.0) first_norm = r_norm;
    if (!(r_norm > kTol * first_norm)) break;
    const Eigen::VectorXd a = f.ldlt.solve(rhs);
    for (std::size_t i = 0; i < n_; ++i) {
      const std::int64_t c = f.column[ls[i]];
      w[i] = c >= 0 ? a[c] : 0.0;
    }
    demean(big, w.data(), scratch);
    for (std::size_t i = 0; i < n_; ++i) x[i] -= w[i];
  }
  return {};
}

// Levels of both factors are the nodes of a bipartite graph whose edges are the observations;
// the count of its components among the levels that occur, and each node's root.
std::uint64_t FixedEffectsSolver::connected_components(std::vector<std::uint32_t>* root_of) const {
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
  if (root_of != nullptr) {
    root_of->resize(nodes);
    for (std::size_t v = 0; v < nodes; ++v) (*root_of)[v] = find(static_cast<std::uint32_t>(v));
  }
  return components;
}

Result<std::uint64_t> FixedEffectsSolver::degrees_of_freedom_absorbed() const {
  const std::size_t nf = factors_.size();
  // One factor spends one parameter per level, as the dummy regression does (its intercept
  // is among them): L, the rank of the dummies, as for two factors below.
  if (nf == 1) return n_levels_[0];
  if (nf >= 3)
    return fail(Error::computation("the degrees of freedom absorbed by three or more factors are not counted"));
  // Two factors: each connected component leaves one level mean unidentified.
  const std::uint64_t total = n_levels_[0] + n_levels_[1];
  const std::uint64_t components = connected_components(nullptr);
  return total > components ? total - components : 0;
}

}  // namespace kr::econometrics
