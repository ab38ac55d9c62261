/*
 * Checks that an event store accepts or refuses its observables, columns and weights, and that it
 * gives them back by name, by buffer and as views of rows. The rejection table passes through the
 * build helper, which hands one Input to EventStore::from_columns. Messages are compared in full,
 * and inputs with several faults fix which check comes first. The last two tests compare data
 * pointers as well as values, since keeping the buffers in place is part of what is checked.
 */
#include "unbinned/event_store.hpp"

#include "platform/number_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using kr::unbinned::EventStore;
using kr::unbinned::ObservableSpec;

const double kInf = HUGE_VAL;
const double kNaN = std::nan("");

// Bundles the arguments of from_columns so that a table row can be one braced list.
struct Input {
  std::vector<ObservableSpec> obs;
  std::vector<EventStore::Column> cols;
  // No value means unweighted events, which differs from an empty list: an empty list is still
  // checked against the number of events.
  std::optional<std::vector<double>> weights;
};

ObservableSpec obs(const std::string& name, double low, double high) { return ObservableSpec::branch(name, low, high); }

// Takes its input by value, so a row of a const table is copied first and the moves below consume
// only the copy.
kr::Result<EventStore> build(Input in) {
  return EventStore::from_columns(std::move(in.obs), std::move(in.cols), std::move(in.weights));
}

// Every rejection of from_columns, one input each, in the order the checks run.
TEST(EventStore, RejectsBadInputWithItsMessage) {
  struct Case {
    const char* what;
    Input in;
    std::string message;
  };
  // Several rows have more than one possible fault. Reversed bounds are reported although the
  // column is missing too, and a NaN weight is reported although a negative one stands before it.
  // With two observables named "x" and one column, the first takes the column and the second finds
  // none. 10.000000000000002 is the next double above 10, so the upper bound has no tolerance.
  const std::vector<Case> cases = {
      {"no observables", {{}, {{"x", {1.0}}}, std::nullopt}, "EventStore requires at least one observable"},
      {"low == high", {{obs("x", 5, 5)}, {{"x", {5.0}}}, std::nullopt},
       "invalid bounds for observable 'x': expected low < high, got (5, 5)"},
      {"NaN bound", {{obs("x", kNaN, 1)}, {{"x", {0.0}}}, std::nullopt},
       "invalid bounds for observable 'x': expected low < high, got (NaN, 1)"},
      {"bounds checked before the column", {{obs("x", 2, -kInf)}, {}, std::nullopt},
       "invalid bounds for observable 'x': expected low < high, got (2, -inf)"},
      {"missing column", {{obs("x", 0, 1)}, {{"y", {0.5}}}, std::nullopt}, "missing observable column 'x'"},
      // Ranges where the fits' squares and curvatures leave the doubles (a fit from the start said converged).
      {"range too narrow for doubles", {{obs("x", 0, 1e-99)}, {{"x", {5e-100}}}, std::nullopt},
       "bounds of observable 'x' (0, " + kr::platform::plain_float(1e-99) +
           ") are out of the range a fit holds in doubles (sizes up to 2^200, widths from 2^-200); give the "
           "observable in other units"},
      {"range too large for doubles", {{obs("x", 0, 1e99)}, {{"x", {5e98}}}, std::nullopt},
       "bounds of observable 'x' (0, " + kr::platform::plain_float(1e99) +
           ") are out of the range a fit holds in doubles (sizes up to 2^200, widths from 2^-200); give the "
           "observable in other units"},
      {"one column for two observables of one name",
       {{obs("x", 0, 1), obs("x", 0, 1)}, {{"x", {0.5}}}, std::nullopt},
       "missing observable column 'x'"},
      {"column lengths", {{obs("x", 0, 10), obs("y", 0, 10)}, {{"x", {1, 2, 3}}, {"y", {1, 2, 3, 4}}}, std::nullopt},
       "column length mismatch for 'y': expected 3, got 4"},
      {"NaN value under infinite bounds", {{obs("x", -kInf, kInf)}, {{"x", {0.0, kNaN}}}, std::nullopt},
       "observable 'x' contains non-finite values"},
      {"infinite value", {{obs("x", 0, kInf)}, {{"x", {kInf}}}, std::nullopt},
       "observable 'x' contains non-finite values"},
      {"just above the upper bound", {{obs("x", 0, 10)}, {{"x", {0.0, 10.000000000000002}}}, std::nullopt},
       "observable 'x' contains values outside bounds (0, 10)"},
      {"below the lower bound", {{obs("x", -1.5, 2)}, {{"x", {-1.6}}}, std::nullopt},
       "observable 'x' contains values outside bounds (-1.5, 2)"},
      {"weights length", {{obs("x", 0, 1)}, {{"x", {0.1, 0.2}}}, std::vector<double>{1.0}},
       "weights length mismatch: expected 2, got 1"},
      {"NaN weight before negative weight", {{obs("x", 0, 1)}, {{"x", {0.1, 0.2}}}, std::vector<double>{-1.0, kNaN}},
       "weights must be finite"},
      {"negative weight", {{obs("x", 0, 1)}, {{"x", {0.1, 0.2}}}, std::vector<double>{1.0, -1.0}},
       "negative event weights are not supported: the unbinned extended NLL requires non-negative frequency weights "
       "(w_i >= 0)"},
  };
  // The kind is checked as well as the text, so each of these faults has to be reported as a
  // validation error.
  for (const auto& c : cases) {
    auto store = build(c.in);
    ASSERT_FALSE(store) << c.what;
    EXPECT_EQ(store.error().kind(), kr::ErrorKind::Validation) << c.what;
    EXPECT_EQ(store.error().message(), c.message) << c.what;
  }
}

TEST(EventStore, AcceptsEdgesAndLooksUpByName) {
  // Inclusive finite bounds, no range check with an infinite end, later duplicate columns
  // win, unknown columns are dropped, zero and negative-zero weights are fine.
  auto store = build({{obs("x", 0, 10), obs("y", 0, kInf)},
                      {{"x", {9.0, 9.0}}, {"z", {1.0, 2.0}}, {"x", {0.0, 10.0}}, {"y", {-5.0, 3.0}}},
                      std::vector<double>{0.0, -0.0}});
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_EQ(store->n_events(), 2u);
  EXPECT_EQ(store->observable_names(), (std::vector<std::string>{"x", "y"}));
  const auto x = store->column("x");
  ASSERT_TRUE(x);
  // These are the values of the second "x" column; the first held 9.0 twice.
  EXPECT_EQ(std::vector<double>(x->begin(), x->end()), (std::vector<double>{0.0, 10.0}));
  // The value -5.0 lies below the lower bound 0 and was accepted, because the upper bound is
  // infinite.
  EXPECT_EQ(store->bounds("y"), std::make_pair(0.0, kInf));
  // Looking up a name that is no observable gives an empty result, even though a column "z" was
  // passed in.
  EXPECT_FALSE(store->column("z"));
  EXPECT_FALSE(store->bounds("z"));
  ASSERT_TRUE(store->weights());
  EXPECT_EQ(store->weights()->size(), 2u);

  // A store without events is valid, and its empty weight list matches the event count of zero.
  auto empty = build({{obs("x", 0, 1)}, {{"x", {}}}, std::vector<double>{}});
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(empty->n_events(), 0u);
  auto unweighted = build({{obs("x", -kInf, kInf)}, {{"x", {-1e300, 1e300}}}, std::nullopt});
  ASSERT_TRUE(unweighted);
  // Without weights the accessor is empty; it does not supply a list of ones.
  EXPECT_FALSE(unweighted->weights());
}

// The columns are moved into the store, not copied.
TEST(EventStore, TakesTheColumnBuffers) {
  std::vector<double> values(1000, 0.5);
  // The address must be taken before the move, as the vector gives up its buffer there. A moved
  // vector hands over the same buffer, so an equal address at the end means that no step made a
  // copy.
  const double* data = values.data();
  std::vector<EventStore::Column> cols;
  cols.emplace_back("x", std::move(values));
  auto store = EventStore::from_columns({obs("x", 0, 1)}, std::move(cols), std::nullopt);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->column("x")->data(), data);
}

// A view of rows holds those rows of every column and of the weights, in place, with the
// store's observables and bounds; a view of a view counts from its own first row.
TEST(EventStore, RowsAreAViewOfTheColumns) {
  auto store = build({{obs("x", 0, 10), obs("y", -1, 1)},
                      {{"x", {0.0, 1.0, 2.0, 3.0, 4.0}}, {"y", {0.5, -0.5, 0.25, -0.25, 0.0}}},
                      std::vector<double>{1.0, 2.0, 3.0, 4.0, 5.0}});
  ASSERT_TRUE(store) << store.error().display();
  // The range includes its first row and excludes its last: rows(1, 4) holds rows 1, 2 and 3.
  const EventStore view = store->rows(1, 4);
  EXPECT_EQ(view.n_events(), 3u);
  EXPECT_EQ(view.observable_names(), store->observable_names());
  EXPECT_EQ(view.bounds("y"), std::make_pair(-1.0, 1.0));
  // The view's column begins one double into the store's own buffer, so it points to the same
  // memory and not to a copy.
  EXPECT_EQ(view.column("x")->data(), store->column("x")->data() + 1);
  EXPECT_EQ(std::vector<double>(view.column("y")->begin(), view.column("y")->end()),
            (std::vector<double>{-0.5, 0.25, -0.25}));
  EXPECT_EQ(std::vector<double>(view.weights()->begin(), view.weights()->end()), (std::vector<double>{2.0, 3.0, 4.0}));
  // Row 2 of the view is row 3 of the store, because the view starts at row 1; x is therefore 3.0.
  const EventStore inner = view.rows(2, 3);
  EXPECT_EQ(std::vector<double>(inner.column("x")->begin(), inner.column("x")->end()), std::vector<double>{3.0});
  // A range that starts and ends at the event count is allowed and gives an empty view.
  EXPECT_EQ(store->rows(5, 5).n_events(), 0u);
  EXPECT_FALSE(view.column("z"));
}

}  // namespace
