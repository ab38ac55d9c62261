#include "sampling/posterior/free_subspace.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/try.hpp"
#include "sampling/posterior/chain_start.hpp"

namespace kr::sampling::posterior {

using kr::core::ModelView;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The free parameters of a model as a model of their own: a point of the free parameters
// is put into the full point beside the fixed values, and the gradient is read back at the
// free entries.
class FreeView final : public ModelView {
 public:
  FreeView(std::unique_ptr<ModelView> full, std::vector<std::size_t> free, std::vector<double> values)
      : full_(std::move(full)), free_(std::move(free)), values_(values), point_(std::move(values)),
        grad_(point_.size()) {}

  std::uint64_t dim() const override { return free_.size(); }
  std::vector<std::string> parameter_names() const override { return pick(full_->parameter_names()); }
  kr::core::Bounds parameter_bounds() const override {
    kr::core::Bounds all = full_->parameter_bounds();
    all.resize(point_.size(), {-kInf, kInf});
    return pick(std::move(all));
  }
  kr::core::Bounds support_bounds() const override {
    kr::core::Bounds all = full_->support_bounds();
    all.resize(point_.size(), {-kInf, kInf});
    return pick(std::move(all));
  }
  // Units and scales of the free parameters (empty where the model gives none).
  std::vector<double> parameter_units() const override { return pick_or_none(full_->parameter_units()); }
  std::vector<double> parameter_scales() const override { return pick_or_none(full_->parameter_scales()); }
  std::vector<double> parameter_init() const override {
    std::vector<double> all = full_->parameter_init();
    all.resize(point_.size(), 0.0);
    return pick(std::move(all));
  }
  // Value and gradient on a full point of the call's own: a fit's Hessian asks for the
  // gradients of many points at once from the pool's threads (sharing the view's buffer, they
  // read each other's points, and a start fit's end point changed with the thread timing).
  Result<double> nll(std::span<const double> x) const override { return full_->nll(placed(x)); }
  Result<std::vector<double>> grad_nll(std::span<const double> x) const override {
    auto g = full_->grad_nll(placed(x));
    KR_TRY(g);
    return pick_checked(*g);
  }
  Result<kr::core::NllGrad> nll_grad(std::span<const double> x) const override {
    auto r = full_->nll_grad(placed(x));
    KR_TRY(r);
    auto g = pick_checked(r->second);
    KR_TRY(g);
    return kr::core::NllGrad{r->first, std::move(*g)};
  }
  // The samplers' own road, one thread at a time: the view's buffers, nothing allocated.
  Result<double> nll_grad_into(std::span<const double> x, std::span<double> grad) const override {
    auto v = full_->nll_grad_into(place(x), grad_);
    KR_TRY(v);
    for (std::size_t i = 0; i < free_.size() && i < grad.size(); ++i) grad[i] = grad_[free_[i]];
    return *v;
  }

 private:
  // The full point with x at the free entries (x longer or shorter than the free list is
  // passed on as far as it goes; the model then sees the fixed values elsewhere).
  std::span<const double> place(std::span<const double> x) const {
    for (std::size_t i = 0; i < free_.size() && i < x.size(); ++i) point_[free_[i]] = x[i];
    return point_;
  }
  std::vector<double> placed(std::span<const double> x) const {
    std::vector<double> full = values_;
    for (std::size_t i = 0; i < free_.size() && i < x.size(); ++i) full[free_[i]] = x[i];
    return full;
  }
  template <class T>
  std::vector<T> pick(std::vector<T> all) const {
    std::vector<T> out;
    out.reserve(free_.size());
    for (const std::size_t i : free_) out.push_back(i < all.size() ? std::move(all[i]) : T{});
    return out;
  }
  std::vector<double> pick_or_none(std::vector<double> all) const {
    if (all.empty()) return all;
    all.resize(point_.size(), 1.0);
    return pick(std::move(all));
  }
  Result<std::vector<double>> pick_checked(const std::vector<double>& g) const {
    if (g.size() < point_.size()) {
      return fail(Error::computation("gradient of " + std::to_string(g.size()) + " entries for " +
                                     std::to_string(point_.size()) + " parameters"));
    }
    std::vector<double> out(free_.size());
    for (std::size_t i = 0; i < free_.size(); ++i) out[i] = g[free_[i]];
    return out;
  }

  std::unique_ptr<ModelView> full_;
  std::vector<std::size_t> free_;
  std::vector<double> values_;  // the full point with the fixed values in place
  mutable std::vector<double> point_;
  mutable std::vector<double> grad_;
};

bool is_fixed(const kr::core::Bound& b) { return std::isfinite(b.first) && b.first == b.second; }

}  // namespace

Result<std::unique_ptr<FreePosterior>> FreePosterior::make(std::unique_ptr<ModelView> full,
                                                           const std::vector<Prior>* priors) {
  std::unique_ptr<FreePosterior> out(new FreePosterior());
  const auto dim = static_cast<std::size_t>(full->dim());
  const kr::core::Bounds bounds = full->parameter_bounds();
  out->values_ = full->parameter_init();
  out->values_.resize(dim, 0.0);
  for (std::size_t i = 0; i < dim; ++i) {
    if (i < bounds.size() && is_fixed(bounds[i])) {
      out->fixed_.push_back(i);
      out->values_[i] = bounds[i].first;
    } else {
      out->free_.push_back(i);
    }
  }
  std::vector<Prior> free_priors;
  if (priors != nullptr) {
    if (priors->size() != dim) {
      return fail(Error::validation("priors length must match model.dim(): " + std::to_string(priors->size()) +
                                    " != " + std::to_string(dim)));
    }
    for (const std::size_t i : out->free_) free_priors.push_back((*priors)[i]);
  }
  if (out->fixed_.empty()) {
    out->view_ = std::move(full);
  } else {
    out->view_ = std::make_unique<FreeView>(std::move(full), out->free_, out->values_);
  }
  out->posterior_ = std::make_unique<Posterior>(*out->view_);
  if (priors != nullptr) KR_TRY(out->posterior_->set_priors(std::move(free_priors)));
  return out;
}

void FreePosterior::expand(kr::sampling::chain::Chain& chain) const {
  if (fixed_.empty()) return;
  const std::size_t n = values_.size();
  // A vector of the free entries widened to the model's, `fixed` at the fixed entries.
  const auto widen = [&](std::vector<double>& v, const std::vector<double>& fixed) {
    std::vector<double> out = fixed;
    for (std::size_t i = 0; i < free_.size() && i < v.size(); ++i) out[free_[i]] = v[i];
    v = std::move(out);
  };
  for (auto& d : chain.draws_unconstrained) widen(d, values_);
  for (auto& d : chain.draws_constrained) widen(d, values_);
  widen(chain.mass_diag, std::vector<double>(n, kInf));
  if (chain.inv_mass_matrix) {
    const std::size_t m = free_.size();
    const std::vector<double>& small = *chain.inv_mass_matrix;
    std::vector<double> big(n * n, 0.0);
    for (std::size_t r = 0; r < m; ++r) {
      for (std::size_t c = 0; c < m && r * m + c < small.size(); ++c) big[free_[r] * n + free_[c]] = small[r * m + c];
    }
    chain.inv_mass_matrix = std::move(big);
  }
}

std::optional<std::vector<double>> free_mle_start_point(std::unique_ptr<ModelView> full,
                                                        const std::vector<Prior>* priors) {
  auto free = FreePosterior::make(std::move(full), priors);
  if (!free) return std::nullopt;
  return mle_start_point((*free)->posterior());
}

Result<kr::sampling::chain::Chain> run_free_chain(
    std::unique_ptr<ModelView> full, const std::vector<Prior>* priors,
    const std::function<Result<kr::sampling::chain::Chain>(const Posterior&)>& run) {
  auto free = FreePosterior::make(std::move(full), priors);
  KR_TRY(free);
  // No free parameter leaves the samplers no space to move in: the trees grew to their depth
  // limit at every draw and the microcanonical search found no trajectory length.
  if ((*free)->posterior().model().dim() == 0) {
    return fail(Error::validation("every parameter of the model is fixed (its bounds are equal): there is nothing "
                                  "to sample"));
  }
  auto chain = run((*free)->posterior());
  KR_TRY(chain);
  (*free)->expand(*chain);
  return chain;
}

}  // namespace kr::sampling::posterior
