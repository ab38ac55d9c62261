#include "econometrics/hdfe.hpp"

#include "core/try.hpp"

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

}  // namespace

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
  partial_out_in_place(x);
  return x;
}

void FixedEffectsSolver::partial_out_in_place(std::span<double> xs) const {
  const std::size_t n = n_;
  const std::size_t nf = factors_.size();
  double* x = xs.data();
  // means[d]: the level means in use; acc[d]: sums being gathered.
  std::vector<std::vector<double>> means(nf), acc(nf);
  for (std::size_t d = 0; d < nf; ++d) {
    means[d].assign(factors_[d].count.size(), 0.0);
    acc[d].assign(factors_[d].count.size(), 0.0);
  }
  auto to_means = [&](std::size_t d) {
    const std::vector<double>& cnt = factors_[d].count;
    for (std::size_t l = 0; l < cnt.size(); ++l) means[d][l] = cnt[l] > 0.0 ? acc[d][l] / cnt[l] : 0.0;
  };
  auto subtract = [&](std::size_t d) {
    const std::uint32_t* lv = factors_[d].level.data();
    const double* m = means[d].data();
    for (std::size_t i = 0; i < n; ++i) x[i] -= m[lv[i]];
  };

  if (nf == 1) {
    accumulate(factors_[0].level, x, acc[0]);
    to_means(0);
    subtract(0);
    return;
  }

  // Alternating projections. Each factor's subtraction pass also gathers the sums the next
  // step needs (the next factor's, or after the last factor every factor's for the
  // criterion); the sums are added in ascending observation order, as separate passes would.
  // The stopping bar is kTol unless rounding alone keeps the level means above it: with
  // data of size 1e9 they sit near 1e-7 for ever, and every column would run to kMaxIter.
  // The bar is then 1024 rounding units of the largest magnitude (data below about 4e4 in
  // size keep kTol exactly).
  double scale = 0.0;
  for (std::size_t i = 0; i < n; ++i) scale = std::fmax(scale, std::fabs(x[i]));
  const double bar = std::fmax(kTol, 1024.0 * std::numeric_limits<double>::epsilon() * scale);
  std::vector<double> a(n, 0.0), b(n, 0.0);
  bool first_means_current = false;
  for (std::uint64_t k = 0; k < kMaxIter; ++k) {
    switch (k % 3) {
      case 0:
        std::copy(x, x + n, a.begin());
        break;
      case 1:
        std::copy(x, x + n, b.begin());
        break;
      default: {
        // Vector Aitken (Irons-Tuck) step from the last three iterates. One scalar weight for
        // the whole vector keeps x in v + span(dummies); a separate weight per element (the
        // textbook scalar Aitken applied element by element) leaves that space and the
        // iteration then settles on level means of zero for the wrong vector.
        double num = 0.0;
        double den = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          const double g = x[i] - b[i];
          const double d2 = g - (b[i] - a[i]);
          num += g * d2;
          den += d2 * d2;
        }
        if (den > 1e-30 && std::isfinite(num / den)) {
          const double w = num / den;
          for (std::size_t i = 0; i < n; ++i) x[i] -= w * (x[i] - b[i]);
        }
        first_means_current = false;
        break;
      }
    }
    if (!first_means_current) {
      accumulate(factors_[0].level, x, acc[0]);
      to_means(0);
    }
    for (std::size_t d = 0; d + 1 < nf; ++d) {
      const std::uint32_t* lv = factors_[d].level.data();
      const std::uint32_t* next = factors_[d + 1].level.data();
      const double* m = means[d].data();
      std::vector<double>& an = acc[d + 1];
      std::fill(an.begin(), an.end(), 0.0);
      double* s = an.data();
      for (std::size_t i = 0; i < n; ++i) {
        x[i] -= m[lv[i]];
        s[next[i]] += x[i];
      }
      to_means(d + 1);
    }
    const std::size_t last = nf - 1;
    for (std::size_t d = 0; d < nf; ++d) std::fill(acc[d].begin(), acc[d].end(), 0.0);
    if (nf == 2) {
      const std::uint32_t* l0 = factors_[0].level.data();
      const std::uint32_t* l1 = factors_[1].level.data();
      const double* m = means[1].data();
      double* s0 = acc[0].data();
      double* s1 = acc[1].data();
      for (std::size_t i = 0; i < n; ++i) {
        x[i] -= m[l1[i]];
        s0[l0[i]] += x[i];
        s1[l1[i]] += x[i];
      }
    } else {
      subtract(last);
      for (std::size_t d = 0; d < nf; ++d) accumulate(factors_[d].level, x, acc[d]);
    }
    double crit = 0.0;
    for (std::size_t d = 0; d < nf; ++d) {
      to_means(d);
      const std::vector<double>& cnt = factors_[d].count;
      for (std::size_t l = 0; l < cnt.size(); ++l) {
        if (cnt[l] > 0.0 && std::fabs(means[d][l]) > crit) crit = std::fabs(means[d][l]);
      }
    }
    first_means_current = true;
    if (crit < bar) break;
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
