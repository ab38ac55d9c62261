/*
 * Merges the parameters of two models into one global list and evaluates the sum of their negative
 * log-likelihoods over it. The map is built once. Each evaluation then checks the length of the
 * global vector, cuts it into one vector per side, calls that side's model and, for gradients,
 * adds the results back into global positions. An error from either side ends the evaluation and
 * is returned.
 */
#include "inference/hybrid/hybrid_likelihood.hpp"

#include <cmath>
#include <string>
#include <unordered_map>

#include "core/try.hpp"
#include "platform/number_text.hpp"

namespace kr::inference::hybrid {

using kr::models::histfactory::HistFactoryModel;
using kr::unbinned::model::UnbinnedModel;

// Each global parameter appends one entry to names, init, bounds, index_a and index_b, so the five
// lists stay parallel. With A = {mu, s} and B = {s, b} the names are {mu, s, b}, index_a is {0, 1,
// none} and index_b is {none, 0, 1}. Both init and bounds need an entry for each name, as they are
// indexed without a check.
Result<SharedParameterMap> SharedParameterMap::build(std::span<const std::string> names_a,
                                                     std::span<const double> init_a, const core::Bounds& bounds_a,
                                                     std::span<const std::string> names_b,
                                                     std::span<const double> init_b, const core::Bounds& bounds_b) {
  // The keys are views into the strings of names_b, which outlive this local table.
  std::unordered_map<std::string_view, std::size_t> b_by_name;
  for (std::size_t j = 0; j < names_b.size(); ++j) b_by_name[names_b[j]] = j;  // a repeated name: the later one

  SharedParameterMap map;
  map.n_a = names_a.size();
  map.n_b = names_b.size();
  std::vector<bool> used(names_b.size(), false);
  for (std::size_t i = 0; i < names_a.size(); ++i) {
    const auto found = b_by_name.find(names_a[i]);
    if (found == b_by_name.end()) {
      map.names.push_back(names_a[i]);
      map.init.push_back(init_a[i]);
      map.bounds.push_back(bounds_a[i]);
      map.index_a.emplace_back(i);
      map.index_b.emplace_back(std::nullopt);
      continue;
    }
    const std::size_t j = found->second;
    const auto [alo, ahi] = bounds_a[i];
    const auto [blo, bhi] = bounds_b[j];
    const double lo = std::fmax(alo, blo);
    const double hi = std::fmin(ahi, bhi);
    // Bounds that only touch pass and leave a parameter with lo == hi. For example, A [0, 10] and
    // B [-5, 5] give [0, 5], and a start of 7 in A becomes 5.
    if (lo > hi) {
      return fail(Error::validation("shared parameter '" + names_a[i] + "' has incompatible bounds: A=" +
                                    kr::platform::debug_pair(alo, ahi) + " B=" + kr::platform::debug_pair(blo, bhi) +
                                    " \u2192 empty intersection"));
    }
    double start = init_a[i];  // NaN stays NaN
    if (start < lo) start = lo;
    if (start > hi) start = hi;
    map.names.push_back(names_a[i]);
    map.init.push_back(start);
    map.bounds.emplace_back(lo, hi);
    map.index_a.emplace_back(i);
    map.index_b.emplace_back(j);
    used[j] = true;
  }
  // With a name repeated in B, only its last position can be shared; the earlier ones stay unused
  // and are appended here as separate parameters.
  for (std::size_t j = 0; j < names_b.size(); ++j) {
    if (used[j]) continue;
    map.names.push_back(names_b[j]);
    map.init.push_back(init_b[j]);
    map.bounds.push_back(bounds_b[j]);
    map.index_a.emplace_back(std::nullopt);
    map.index_b.emplace_back(j);
  }
  return map;
}

namespace {

// Inverts the index: x[i] goes to the side's slot index[i]. A slot that no global entry reaches
// stays 0, and a wrong length raises no error, so callers run check_length first.
std::vector<double> extract(std::span<const double> x, const std::vector<std::optional<std::uint64_t>>& index,
                            std::uint64_t n) {
  std::vector<double> out(n, 0.0);
  for (std::size_t i = 0; i < index.size() && i < x.size(); ++i) {
    if (index[i] && *index[i] < n) out[*index[i]] = x[i];
  }
  return out;
}

// The value and gradient of each side, as the hybrid evaluates it: the binned side on a
// prepared state and its one-pass gradient, the numbers of HistFactoryModel.nll/grad_nll.
Result<double> side_nll(const HistFactoryModel& m, std::span<const double> x) { return m.prepare().nll(x); }
Result<std::vector<double>> side_grad(const HistFactoryModel& m, std::span<const double> x) {
  return m.grad_nll(x);
}
Result<double> side_nll(const UnbinnedModel& m, std::span<const double> x) {
  KR_TRY_ASSIGN(r, m.nll_and_grad_internal_with_mode(x, false, true));
  return r.first;
}
// The first flag is true here because the gradient in r.second is dereferenced.
Result<std::vector<double>> side_grad(const UnbinnedModel& m, std::span<const double> x) {
  KR_TRY_ASSIGN(r, m.nll_and_grad_internal_with_mode(x, true, true));
  return std::move(*r.second);
}

}  // namespace

std::vector<double> SharedParameterMap::extract_a(std::span<const double> x) const { return extract(x, index_a, n_a); }
std::vector<double> SharedParameterMap::extract_b(std::span<const double> x) const { return extract(x, index_b, n_b); }

std::optional<std::uint64_t> SharedParameterMap::global_index(Side side, std::uint64_t k) const {
  const auto& index = side == Side::A ? index_a : index_b;
  for (std::size_t i = 0; i < index.size(); ++i) {
    // An empty entry compares unequal to every k, so parameters absent from this side are passed
    // over.
    if (index[i] == k) return i;
  }
  return std::nullopt;
}

std::uint64_t SharedParameterMap::n_shared() const noexcept {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < index_a.size(); ++i) n += (index_a[i] && index_b[i]) ? 1 : 0;
  return n;
}

template <class A, class B>
Result<void> HybridLikelihood<A, B>::check_length(std::span<const double> x) const {
  if (x.size() != map_.size()) {
    return fail(Error::validation("HybridLikelihood: parameter length mismatch: expected " +
                                  std::to_string(map_.size()) + ", got " + std::to_string(x.size())));
  }
  return {};
}

// The derivative of a sum is the sum of the derivatives, so a shared parameter collects both
// sides. With index_a {0, 1, none}, index_b {none, 0, 1}, ga {2, 3} and gb {5, 7} the result is
// {2, 8, 7}.
template <class A, class B>
std::vector<double> HybridLikelihood<A, B>::scatter(std::span<const double> ga, std::span<const double> gb) const {
  std::vector<double> g(map_.size(), 0.0);
  for (std::size_t i = 0; i < g.size(); ++i) {
    if (map_.index_a[i] && *map_.index_a[i] < ga.size()) g[i] += ga[*map_.index_a[i]];
  }
  for (std::size_t i = 0; i < g.size(); ++i) {
    if (map_.index_b[i] && *map_.index_b[i] < gb.size()) g[i] += gb[*map_.index_b[i]];
  }
  return g;
}

template <class A, class B>
Result<double> HybridLikelihood<A, B>::nll(std::span<const double> x) const {
  KR_TRY(check_length(x));
  const std::vector<double> xa = map_.extract_a(x);
  const std::vector<double> xb = map_.extract_b(x);
  KR_TRY_ASSIGN(nll_a, side_nll(a_, xa));
  KR_TRY_ASSIGN(nll_b, side_nll(b_, xb));
  return nll_a + nll_b;
}

template <class A, class B>
Result<std::vector<double>> HybridLikelihood<A, B>::grad_nll(std::span<const double> x) const {
  KR_TRY(check_length(x));
  const std::vector<double> xa = map_.extract_a(x);
  const std::vector<double> xb = map_.extract_b(x);
  KR_TRY_ASSIGN(ga, side_grad(a_, xa));
  KR_TRY_ASSIGN(gb, side_grad(b_, xb));
  return scatter(ga, gb);
}

// The prepared argument is ignored and the members of this object are used. Value and gradient
// come from the same side calls as in nll and grad_nll, so they agree with those.
template <class A, class B>
Result<core::NllGrad> HybridLikelihood<A, B>::nll_grad_prepared(const HybridLikelihood&,
                                                                std::span<const double> x) const {
  KR_TRY(check_length(x));
  const std::vector<double> xa = map_.extract_a(x);
  const std::vector<double> xb = map_.extract_b(x);
  KR_TRY_ASSIGN(nll_a, side_nll(a_, xa));
  KR_TRY_ASSIGN(ga, side_grad(a_, xa));
  KR_TRY_ASSIGN(nll_b, side_nll(b_, xb));
  KR_TRY_ASSIGN(gb, side_grad(b_, xb));
  return core::NllGrad{nll_a + nll_b, scatter(ga, gb)};
}

// The member templates are defined in this file and the header declares this instantiation extern,
// so other files link against this one. Another pair of models needs its own line here and
// side_nll and side_grad overloads declared above the templates.
template class HybridLikelihood<HistFactoryModel, UnbinnedModel>;

}  // namespace kr::inference::hybrid
