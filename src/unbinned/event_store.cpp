/*
 * Turns loose named columns into a checked event store and hands out read-only spans over it.
 * from_columns does the checking and returns the first violation it meets, so the accessors repeat
 * none of it. The finished values sit behind a shared pointer to const data. rows() makes another
 * store on the same data with a shifted window, and column() and weights() cut that window out on
 * each call.
 */
#include "unbinned/event_store.hpp"

#include <cmath>
#include <map>

#include "platform/number_text.hpp"

namespace kr::unbinned {

using kr::platform::plain_float;

namespace {

bool all_finite(std::span<const double> v) {
  // Summing x - x keeps the loop branch-free: a NaN or an infinity leaves a NaN.
  double acc = 0.0;
  for (double x : v) acc += x - x;
  // An empty column leaves acc at 0 and passes. For {1, inf} the first term adds 0, the second
  // adds inf - inf = NaN, and NaN == 0.0 is false. This relies on IEEE arithmetic: under
  // finite-math compiler flags x - x may be folded to 0.
  return acc == 0.0;
}

}  // namespace

Result<EventStore> EventStore::from_columns(std::vector<ObservableSpec> observables, std::vector<Column> columns,
                                            std::optional<std::vector<double>> weights) {
  if (observables.empty()) return fail(Error::validation("EventStore requires at least one observable"));
  std::map<std::string, std::vector<double>> by_name;
  // When two columns carry the same name, the later one wins.
  for (auto& [name, values] : columns) by_name.insert_or_assign(std::move(name), std::move(values));

  EventStore store;
  Values values;
  store.observable_names_.reserve(observables.size());
  values.columns.reserve(observables.size());
  for (std::size_t k = 0; k < observables.size(); ++k) {
    auto& obs = observables[k];
    const auto [low, high] = obs.bounds;
    // The negated form also refuses a NaN bound, for which low < high is false.
    if (!(low < high))
      return fail(Error::validation("invalid bounds for observable '" + obs.name + "': expected low < high, got (" +
                                    plain_float(low) + ", " + plain_float(high) + ")"));
    // The densities square (x - mu) / sigma and their curvatures 1 / sigma^2 times the event count:
    // past widths or sizes of about 1e+-77 these leave the doubles and a fit stops at its start
    // calling it converged. A finite range must lie within 2^200 in size and span at least 2^-200.
    if (std::isfinite(low) && std::isfinite(high) &&
        (std::fmax(std::fabs(low), std::fabs(high)) > std::ldexp(1.0, 200) || high - low < std::ldexp(1.0, -200)))
      return fail(Error::validation("bounds of observable '" + obs.name + "' (" + plain_float(low) + ", " +
                                    plain_float(high) + ") are out of the range a fit holds in doubles (sizes up to "
                                    "2^200, widths from 2^-200); give the observable in other units"));
    // extract takes the column out of the map, so an observable listed twice finds nothing the
    // second time and is refused as missing. This keeps the names distinct.
    auto node = by_name.extract(obs.name);
    if (node.empty()) return fail(Error::validation("missing observable column '" + obs.name + "'"));
    std::vector<double> column = std::move(node.mapped());
    // The previous column is enough to compare with, as it was itself compared with the one before
    // it.
    if (k > 0 && column.size() != values.columns.back().size())
      return fail(Error::validation("column length mismatch for '" + obs.name + "': expected " +
                                    std::to_string(values.columns.back().size()) + ", got " +
                                    std::to_string(column.size())));
    if (!all_finite(column))
      return fail(Error::validation("observable '" + obs.name + "' contains non-finite values"));
    // One infinite end switches the range check off for both ends: bounds (0, +inf) let -1
    // through.
    if (std::isfinite(low) && std::isfinite(high)) {
      bool inside = true;
      // The bitwise operators keep the loop free of branches; values equal to low or high count as
      // inside.
      for (double x : column) inside &= (x >= low) & (x <= high);
      if (!inside)
        return fail(Error::validation("observable '" + obs.name + "' contains values outside bounds (" +
                                      plain_float(low) + ", " + plain_float(high) + ")"));
    }
    // This must come before the next line moves obs.name away, or the bounds would be filed under
    // a moved-from key.
    store.bounds_by_name_.insert_or_assign(obs.name, obs.bounds);
    store.observable_names_.push_back(std::move(obs.name));
    values.columns.push_back(std::move(column));
  }
  store.n_events_ = values.columns.front().size();

  if (weights) {
    if (weights->size() != store.n_events_)
      return fail(Error::validation("weights length mismatch: expected " + std::to_string(store.n_events_) +
                                    ", got " + std::to_string(weights->size())));
    if (!all_finite(*weights)) return fail(Error::validation("weights must be finite"));
    bool negative = false;
    for (double w : *weights) negative |= (w < 0.0);
    if (negative)
      return fail(Error::validation(
          "negative event weights are not supported: the unbinned extended NLL requires non-negative frequency "
          "weights (w_i >= 0)"));
    values.weights = std::move(weights);
  }
  // Names and columns were appended together, so position k is valid for both.
  for (std::size_t k = 0; k < store.observable_names_.size(); ++k)
    store.index_by_name_.emplace(store.observable_names_[k], k);
  store.values_ = std::make_shared<const Values>(std::move(values));
  return store;
}

std::optional<std::span<const double>> EventStore::column(const std::string& name) const {
  const auto it = index_by_name_.find(name);
  // The null test covers a moved-from store, whose shared pointer is empty.
  if (!values_ || it == index_by_name_.end() || it->second >= values_->columns.size()) return std::nullopt;
  return std::span<const double>(values_->columns[it->second]).subspan(first_, n_events_);
}

std::optional<std::pair<double, double>> EventStore::bounds(const std::string& name) const {
  const auto it = bounds_by_name_.find(name);
  if (it == bounds_by_name_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::span<const double>> EventStore::weights() const {
  if (!values_ || !values_->weights) return std::nullopt;
  return std::span<const double>(*values_->weights).subspan(first_, n_events_);
}

// Offsets add up, so views can be nested: rows(10, 50) followed by rows(5, 20) gives first_ = 15
// and 15 events. The arguments count from this view's start and are not checked; with end < begin
// the unsigned difference would wrap.
EventStore EventStore::rows(std::uint64_t begin, std::uint64_t end) const {
  EventStore view = *this;
  view.first_ = first_ + begin;
  view.n_events_ = end - begin;
  return view;
}

}  // namespace kr::unbinned
