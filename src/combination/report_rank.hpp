#pragma once
// The small toolkit every condensing report of the combination engine shares: rankings
// under the IEEE 754 total order, leaders, running maxima, floored scales, dominance
// words, POI unions and the Markdown pieces (six-decimal numbers, joined lists, rows).

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kr::combination::report {

// An unsigned key whose ascending order is the IEEE 754 total order of the doubles:
// -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN. Equal keys are equal bit patterns.
std::uint64_t total_order_key(double v);

// One candidate of a ranking: a name (or label) and its value.
struct Candidate {
  std::string_view name;
  double value = 0.0;
};

// The positions of the candidates in ranking order: larger value first under the total
// order, equal values by name in ascending byte order, candidates equal in both in their
// list order.
std::vector<std::size_t> rank_order(const std::vector<Candidate>& candidates);

// rank[i] = the 1-based position of candidate i in `order` (a rank by position, so a rank
// column always holds 1..n, repeated names included).
std::vector<std::uint64_t> ranks_of(const std::vector<std::size_t>& order);

// The names in ranking order.
std::vector<std::string> names_in_order(const std::vector<Candidate>& candidates,
                                        const std::vector<std::size_t>& order);

// The index of the first candidate of the ranking (the leader), without sorting; none for
// an empty list.
std::optional<std::size_t> leader_index(const std::vector<Candidate>& candidates);

// A maximum and the name of its holder: a candidate replaces both only when strictly
// greater, so ties keep the earlier holder and NaN never wins.
struct NamedMax {
  double value = -std::numeric_limits<double>::infinity();
  std::string name;
  void offer(double v, std::string_view holder) {
    if (v > value) {
      value = v;
      name.assign(holder);
    }
  }
};

// The largest non-NaN value, -inf when there is none.
struct RunningMax {
  double value = -std::numeric_limits<double>::infinity();
  void offer(double v) { value = v > value ? v : value; }
};

// A scale used as a divisor: itself when greater than 1e-12, else 1e-12 (NaN included).
double floored(double scale);

// "tie" when |x - y| <= 1e-12, else "lhs_higher" when x > y, else "rhs_higher" (also for
// every comparison involving NaN).
const char* dominance(double x, double y);

// Names once each, ascending by bytes; `shared()` is the single name of a one-name union.
struct PoiUnion {
  std::set<std::string> names;
  void add(const std::string& name) { names.insert(name); }
  void add_all(const std::vector<std::string>& list) { names.insert(list.begin(), list.end()); }
  std::vector<std::string> list() const { return {names.begin(), names.end()}; }
  std::optional<std::string> shared() const;
};

// Whether an input with this `shared_poi` and `pois` mixes POIs.
bool mixes_pois(const std::optional<std::string>& shared_poi, const std::vector<std::string>& pois);

// ---------------------------------------------------------------------------------------
// Markdown pieces.

// "# <title>" and an empty line.
void append_title(std::string& out, std::string_view title);
// "- <name>: `<value>`" and a line feed.
void append_bullet(std::string& out, std::string_view name, std::string_view value);
// A count in decimal.
std::string count_text(std::uint64_t n);
// Six decimals, ties to even; "NaN", "inf", "-inf".
std::string fixed6(double v);
std::string join(const std::vector<std::string>& items, std::string_view separator);
// The items each between backticks, joined by ", " ("`a`, `b`"); "``" for none.
std::string backticked(const std::vector<std::string>& items);
// The items joined by ", ", or "-" for none (a table cell).
std::string list_or_dash(const std::vector<std::string>& items);
// "yes" / "no".
const char* yes_no(bool flag);
// Appends "| c1 | c2 | ... |" and a line feed.
void append_row(std::string& out, const std::vector<std::string>& cells);
// The POI cell of a table row: the shared POI, else the list joined by ", ".
std::string poi_cell(const std::optional<std::string>& shared_poi, const std::vector<std::string>& pois);
// "- POI: `mu`" for a shared POI, else "- POIs: `a`, `b`" ("- POIs: ``" for none), with
// its line feed.
void append_poi_line(std::string& out, const std::optional<std::string>& shared_poi,
                     const std::vector<std::string>& pois);

}  // namespace kr::combination::report
