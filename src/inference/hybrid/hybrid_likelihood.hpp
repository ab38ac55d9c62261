#pragma once
// The sum of two likelihoods over one global parameter vector: a binned model A and an
// unbinned model B, parameters of the same name (exact, case-sensitive) being one global
// parameter. The global order is A's parameters in A's order (shared ones at A's
// position), then B's own parameters in B's order. A shared parameter's bounds are the
// intersection of both sides' bounds and its start is A's, clamped into them.
//
// The hybrid owns copies of both models; it never changes after it is built, so it may be
// evaluated from several threads at once.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/model.hpp"
#include "models/histfactory/model.hpp"
#include "unbinned/model/unbinned_model.hpp"

namespace kr::inference::hybrid {

enum class Side : std::uint8_t { A, B };

struct SharedParameterMap {
  std::vector<std::string> names;
  std::vector<double> init;
  core::Bounds bounds;
  std::vector<std::optional<std::uint64_t>> index_a;
  std::vector<std::optional<std::uint64_t>> index_b;
  std::uint64_t n_a = 0;
  std::uint64_t n_b = 0;
  std::optional<std::uint64_t> poi_index;

  // Validation error when a shared parameter's bounds do not overlap.
  static Result<SharedParameterMap> build(std::span<const std::string> names_a, std::span<const double> init_a,
                                          const core::Bounds& bounds_a, std::span<const std::string> names_b,
                                          std::span<const double> init_b, const core::Bounds& bounds_b);

  std::uint64_t size() const noexcept { return names.size(); }
  // A's (B's) own parameter vector from a global one (one entry per global parameter).
  std::vector<double> extract_a(std::span<const double> x) const;
  std::vector<double> extract_b(std::span<const double> x) const;
  // The first global position whose index on `side` is k.
  std::optional<std::uint64_t> global_index(Side side, std::uint64_t k) const;
  // Number of global parameters present in both models.
  std::uint64_t n_shared() const noexcept;
};

template <class A, class B>
class HybridLikelihood {
 public:
  // A binned and an unbinned likelihood, neither of which can lose its maximum.
  static constexpr bool may_separate = false;
  static constexpr bool prefer_fused_nll_grad = true;

  HybridLikelihood(A a, B b, SharedParameterMap map) : a_(std::move(a)), b_(std::move(b)), map_(std::move(map)) {}

  std::vector<double> parameter_init() const { return map_.init; }
  std::vector<std::string> parameter_names() const { return map_.names; }
  core::Bounds parameter_bounds() const { return map_.bounds; }
  std::uint64_t dim() const noexcept { return map_.size(); }
  Result<double> nll(std::span<const double> x) const;
  Result<std::vector<double>> grad_nll(std::span<const double> x) const;
  Result<core::NllGrad> nll_grad_prepared(const HybridLikelihood& self, std::span<const double> x) const;

  const A& a() const noexcept { return a_; }
  const B& b() const noexcept { return b_; }
  const SharedParameterMap& map() const noexcept { return map_; }

 private:
  Result<void> check_length(std::span<const double> x) const;
  std::vector<double> scatter(std::span<const double> ga, std::span<const double> gb) const;

  A a_;
  B b_;
  SharedParameterMap map_;
};

using BinnedUnbinnedLikelihood = HybridLikelihood<kr::models::histfactory::HistFactoryModel, kr::unbinned::model::UnbinnedModel>;

extern template class HybridLikelihood<kr::models::histfactory::HistFactoryModel, kr::unbinned::model::UnbinnedModel>;

static_assert(core::LogDensityModel<BinnedUnbinnedLikelihood>);

}  // namespace kr::inference::hybrid
