#pragma once
// The events of one channel, column by column: one contiguous column of doubles per
// observable, the observable's (low, high) bounds, and optional per-event weights.
// from_columns checks the data once; every reader may then rely on:
//   - at least one observable, names pairwise distinct;
//   - every column holds n_events finite values;
//   - low < high for every observable (either end may be infinite); when both ends are
//     finite every value lies in [low, high];
//   - weights, when present, hold n_events finite values >= 0.
// A store never changes after construction and may be read from any number of threads;
// copies and views of rows share its columns.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace kr::unbinned {

struct ObservableSpec {
  std::string name;
  // Expression over tree branches that yields the observable; a branch name at simplest.
  std::string expr;
  std::pair<double, double> bounds;

  // An observable read from the tree branch of the same name.
  static ObservableSpec branch(std::string name, double low, double high) {
    std::string expr = name;
    return ObservableSpec{std::move(name), std::move(expr), {low, high}};
  }
};

class EventStore {
 public:
  using Column = std::pair<std::string, std::vector<double>>;

  // Takes the columns (moved, never copied); columns no observable names are dropped.
  static Result<EventStore> from_columns(std::vector<ObservableSpec> observables, std::vector<Column> columns,
                                         std::optional<std::vector<double>> weights);

  // The named observable's column, or none.
  std::optional<std::span<const double>> column(const std::string& name) const;
  // The named observable's (low, high), or none.
  std::optional<std::pair<double, double>> bounds(const std::string& name) const;

  const std::vector<std::string>& observable_names() const noexcept { return observable_names_; }
  std::uint64_t n_events() const noexcept { return n_events_; }
  // None when the events are unweighted.
  std::optional<std::span<const double>> weights() const;
  // The events [begin, end) (begin <= end <= n_events()) as a store of their own, with the
  // same observables and bounds, sharing the columns: no value is copied.
  EventStore rows(std::uint64_t begin, std::uint64_t end) const;

 private:
  EventStore() = default;

  struct Values {
    std::vector<std::vector<double>> columns;
    std::optional<std::vector<double>> weights;
  };

  std::vector<std::string> observable_names_;
  std::shared_ptr<const Values> values_;
  std::unordered_map<std::string, std::size_t> index_by_name_;
  std::unordered_map<std::string, std::pair<double, double>> bounds_by_name_;
  std::uint64_t first_ = 0;  // the first of the columns' rows this store holds
  std::uint64_t n_events_ = 0;
};

}  // namespace kr::unbinned
