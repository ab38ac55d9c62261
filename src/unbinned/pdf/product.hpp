#pragma once
// Density of several observables that factorises into independent components over
// disjoint sets of observables: ln p(event) = sum of the components' ln p. The product's
// parameters are the components' parameters concatenated in component order; its
// gradient row for an event holds each component's block at that component's offset.
// Components are shared, never copied; each reads its own columns from the whole store.

#include <memory>
#include <vector>

#include "unbinned/pdf/unbinned_pdf.hpp"

namespace kr::unbinned::pdf {

class ProductPdf final : public UnbinnedPdf {
 public:
  // "ProductPdf requires at least one component"; an observable claimed twice fails.
  static Result<ProductPdf> create(std::vector<std::shared_ptr<const UnbinnedPdf>> components);

  const std::vector<std::size_t>& param_offsets() const noexcept { return offsets_; }
  const std::vector<std::shared_ptr<const UnbinnedPdf>>& components() const noexcept { return components_; }

  std::size_t n_params() const override { return offsets_.back(); }
  const std::vector<std::string>& observables() const override { return names_; }
  Result<void> log_prob_batch(const EventStore& events, std::span<const double> params,
                              std::span<double> out) const override;
  Result<void> log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                   std::span<double> out_logp, std::span<double> out_grad) const override;
  // Each component in order draws all of its events from the one generator; the columns
  // are joined into one store.
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, Support support,
                            kr::platform::ChaCha12Rng& rng) const override;

 private:
  ProductPdf() = default;
  Result<void> check_count(std::span<const double> params) const;
  std::span<const double> block(std::span<const double> params, std::size_t i) const {
    return params.subspan(offsets_[i], offsets_[i + 1] - offsets_[i]);
  }
  std::vector<std::shared_ptr<const UnbinnedPdf>> components_;
  std::vector<std::string> names_;
  std::vector<std::size_t> offsets_;
};

}  // namespace kr::unbinned::pdf
