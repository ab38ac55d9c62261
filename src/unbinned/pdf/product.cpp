/*
 * Combines densities over disjoint observables into one joint density. Creation fixes the
 * component order, which lays out both the flat parameter vector and the support. Log densities
 * add up over the components, each gradient fills its own block of columns, and sampling draws
 * every component separately and joins the columns into one store. Each operation checks the
 * parameter count before handing out blocks.
 */
#include "unbinned/pdf/product.hpp"

#include <algorithm>

#include "core/try.hpp"
#include "unbinned/pdf/one_dim.hpp"

namespace kr::unbinned::pdf {

// Disjoint names are what allow the log densities to be added. The offsets are running parameter
// counts with the total appended: components with 2, 0 and 3 parameters give 0, 2, 2, 5, so
// component i owns offsets_[i] up to, but not including, offsets_[i + 1].
Result<ProductPdf> ProductPdf::create(std::vector<std::shared_ptr<const UnbinnedPdf>> components) {
  if (components.empty()) return fail(Error::validation("ProductPdf requires at least one component"));
  ProductPdf product;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < components.size(); ++i) {
    for (const std::string& name : components[i]->observables()) {
      if (std::find(product.names_.begin(), product.names_.end(), name) != product.names_.end())
        return fail(Error::validation("ProductPdf: observable '" + name + "' appears in component " +
                                      std::to_string(i) +
                                      " but was already claimed by an earlier component. ProductPdf requires "
                                      "disjoint observables."));
      product.names_.push_back(name);
    }
    product.offsets_.push_back(offset);
    offset += components[i]->n_params();
  }
  product.offsets_.push_back(offset);
  product.components_ = std::move(components);
  return product;
}

Result<void> ProductPdf::check_count(std::span<const double> params) const {
  if (params.size() == n_params()) return {};
  return fail(Error::validation("ProductPdf expects " + std::to_string(n_params()) + " params, got " +
                                std::to_string(params.size())));
}

Result<void> ProductPdf::log_prob_batch(const EventStore& events, std::span<const double> params,
                                        std::span<double> out) const {
  if (auto ok = check_count(params); !ok) return ok;
  const std::size_t n = events.n_events();
  if (auto ok = check_length("ProductPdf", "out", n, out.size()); !ok) return ok;
  // Summed into a buffer of our own, so a failing component leaves `out` untouched.
  std::vector<double> sum(n, 0.0), scratch(n);
  // The log of a product is the sum of the logs. One scratch buffer serves all components in turn,
  // and its values are added before the next call reuses it.
  for (std::size_t i = 0; i < components_.size(); ++i) {
    if (auto ok = components_[i]->log_prob_batch(events, block(params, i), scratch); !ok) return ok;
    for (std::size_t j = 0; j < n; ++j) sum[j] += scratch[j];
  }
  std::copy(sum.begin(), sum.end(), out.begin());
  return {};
}

Result<void> ProductPdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                             std::span<double> out_logp, std::span<double> out_grad) const {
  if (auto ok = check_count(params); !ok) return ok;
  const std::size_t n = events.n_events();
  const std::size_t total = n_params();
  if (auto ok = check_grad_lengths("ProductPdf", n, total, out_logp.size(), out_grad.size()); !ok) return ok;
  // Results gather in local buffers, so a component that fails leaves both output spans as they
  // were.
  std::vector<double> logp(n, 0.0), grad(n * total, 0.0);
  for (std::size_t i = 0; i < components_.size(); ++i) {
    const std::size_t k = offsets_[i + 1] - offsets_[i];
    std::vector<double> lp(n, 0.0), g(n * k, 0.0);
    if (auto ok = components_[i]->log_prob_grad_batch(events, block(params, i), lp, g); !ok) return ok;
    for (std::size_t j = 0; j < n; ++j) {
      logp[j] += lp[j];
      // A parameter belongs to one component only, so its slopes are copied, not added. With
      // offsets 0, 2, 2, 5, event 1 of the last component moves g[3..5] to grad[7..9]; a component
      // without parameters copies nothing.
      std::copy_n(g.begin() + j * k, k, grad.begin() + j * total + offsets_[i]);
    }
  }
  std::copy(logp.begin(), logp.end(), out_logp.begin());
  std::copy(grad.begin(), grad.end(), out_grad.begin());
  return {};
}

// support follows the order of names_: components with one and two observables take entry 0 and
// entries 1 to 2. All components draw from the same generator in turn, so changing their order
// changes the sample for a given seed.
Result<EventStore> ProductPdf::sample(std::span<const double> params, std::uint64_t n_events, Support support,
                                      kr::platform::ChaCha12Rng& rng) const {
  KR_TRY(check_count(params));
  if (support.size() != names_.size())
    return fail(Error::validation("ProductPdf sample expects " + std::to_string(names_.size()) + "D support, got " +
                                  std::to_string(support.size()) + "D"));
  std::vector<ObservableSpec> specs;
  std::vector<EventStore::Column> columns;
  std::size_t at = 0;
  for (std::size_t i = 0; i < components_.size(); ++i) {
    const auto& names = components_[i]->observables();
    const Support own = support.subspan(at, names.size());
    auto store = components_[i]->sample(block(params, i), n_events, own, rng);
    KR_TRY(store);
    for (std::size_t d = 0; d < names.size(); ++d) {
      // Columns are fetched by name, so a component's store may order them differently from its
      // observables.
      const auto col = store->column(names[d]);
      if (!col)
        return fail(Error::computation("ProductPdf: component " + std::to_string(i) +
                                       " sample() did not produce column '" + names[d] + "'"));
      specs.push_back(ObservableSpec::branch(names[d], own[d].first, own[d].second));
      // The values are copied because the component's store ends with this iteration.
      columns.emplace_back(names[d], std::vector<double>(col->begin(), col->end()));
    }
    at += names.size();
  }
  return EventStore::from_columns(std::move(specs), std::move(columns), std::nullopt);
}

}  // namespace kr::unbinned::pdf
