/*
 * Builds one-column event stores and evenly spaced points, and adapts a density to the interface
 * that a gradient checker calls. The adapter asks the density for per-event values and folds them
 * into one sum, so the value and the gradient run over the same stored events, with the parameters
 * supplied on each call.
 */
#pragma once
// Helpers of the event-level pdf tests: one-observable stores, and a pdf over a fixed
// store seen as a model (nll = -sum ln p), so the shared gradient check applies.

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/model.hpp"
#include "unbinned/event_store.hpp"
#include "unbinned/pdf/unbinned_pdf.hpp"

namespace kr::test {

// The low and high given here become the observable's bounds, over which the densities normalise.
// value() unwraps the result, so pass input that from_columns accepts.
inline kr::unbinned::EventStore store_1d(const std::string& name, double low, double high, std::vector<double> x) {
  std::vector<kr::unbinned::ObservableSpec> obs{kr::unbinned::ObservableSpec::branch(name, low, high)};
  std::vector<kr::unbinned::EventStore::Column> cols;
  cols.emplace_back(name, std::move(x));
  return kr::unbinned::EventStore::from_columns(std::move(obs), std::move(cols), std::nullopt).value();
}

// n points spread over [a, b] (both ends included).
inline std::vector<double> grid(double a, double b, int n) {
  // Needs n of at least 2, because the step divides by n - 1; grid(0, 10, 3) gives 0, 5, 10.
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i) x[i] = a + (b - a) * i / (n - 1);
  return x;
}

class PdfModel {
 public:
  PdfModel(const kr::unbinned::pdf::UnbinnedPdf& pdf, const kr::unbinned::EventStore& store)
      : pdf_(pdf), store_(store) {}

  std::vector<double> parameter_init() const { return std::vector<double>(pdf_.n_params(), 1.0); }
  std::vector<std::string> parameter_names() const {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < pdf_.n_params(); ++i) names.push_back("p" + std::to_string(i));
    return names;
  }
  kr::Bounds parameter_bounds() const { return kr::Bounds(pdf_.n_params(), {-HUGE_VAL, HUGE_VAL}); }
  std::uint64_t dim() const { return pdf_.n_params(); }
  kr::Result<double> nll(std::span<const double> x) const {
    std::vector<double> lp(store_.n_events());
    if (auto ok = pdf_.log_prob_batch(store_, x, lp); !ok) return kr::fail(ok.error());
    double s = 0.0;
    for (double v : lp) s -= v;
    return s;
  }
  kr::Result<std::vector<double>> grad_nll(std::span<const double> x) const {
    const std::size_t k = pdf_.n_params();
    std::vector<double> lp(store_.n_events()), g(store_.n_events() * k);
    if (auto ok = pdf_.log_prob_grad_batch(store_, x, lp, g); !ok) return kr::fail(ok.error());
    std::vector<double> out(k, 0.0);
    // Gradients lie event by event: with k = 2, parameter 1 of event 3 sits at g[7].
    for (std::size_t i = 0; i < store_.n_events(); ++i)
      for (std::size_t m = 0; m < k; ++m) out[m] -= g[i * k + m];
    return out;
  }

 private:
  // Both members are references, so the density and the store must outlive the model.
  const kr::unbinned::pdf::UnbinnedPdf& pdf_;
  const kr::unbinned::EventStore& store_;
};

}  // namespace kr::test
