/*
 * Ranks named values from highest to lowest and builds the Markdown pieces that reports print.
 * Each double first becomes an integer key, so that sorting and leader picking share one
 * comparison and agree on NaN, signed zeros and ties. The sorted index list then feeds the rank
 * numbers and the ordered names. The text helpers append to a string the caller owns or return a
 * new one, and the file keeps no mutable state.
 */
#include "combination/report_rank.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <string>

#include "platform/number_text.hpp"

namespace kr::combination::report {

namespace {

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
constexpr double kScaleFloor = 1e-12;
constexpr double kTieTolerance = 1e-12;

// Whether a comes before b in a ranking (strictly).
bool ranks_before(std::uint64_t key_a, std::string_view name_a, std::uint64_t key_b, std::string_view name_b) {
  // Keys are compared as integers, so NaN cannot break the strict ordering std::stable_sort needs.
  // Equal keys fall back to the smaller name.
  if (key_a != key_b) return key_a > key_b;
  return name_a < name_b;
}

}  // namespace

// Maps a double to an integer whose unsigned order is the numeric order: 1.0 (0x3FF0000000000000)
// gives 0xBFF0000000000000, while -1.0 gives 0x400FFFFFFFFFFFFF. +0.0 lands just above -0.0, and a
// NaN lands beyond the infinity of its own sign.
std::uint64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  // Negative values (sign set) reverse their magnitude order; positive ones go above them.
  return (bits & kSignBit) != 0 ? ~bits : bits | kSignBit;
}

// Returns candidate indices, best first. Entries equal in both key and name keep their input
// order.
std::vector<std::size_t> rank_order(const std::vector<Candidate>& candidates) {
  const std::size_t n = candidates.size();
  std::vector<std::uint64_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = total_order_key(candidates[i].value);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return ranks_before(keys[a], candidates[a].name, keys[b], candidates[b].name);
  });
  return order;
}

// Inverts the order into 1-based ranks by candidate index: {2, 0, 1} gives {2, 3, 1}. The order
// must be a permutation of 0 to n-1, since its entries index the result. Tied values still get
// distinct ranks.
std::vector<std::uint64_t> ranks_of(const std::vector<std::size_t>& order) {
  std::vector<std::uint64_t> rank(order.size());
  for (std::size_t pos = 0; pos < order.size(); ++pos) rank[order[pos]] = pos + 1;
  return rank;
}

std::vector<std::string> names_in_order(const std::vector<Candidate>& candidates,
                                        const std::vector<std::size_t>& order) {
  std::vector<std::string> out;
  out.reserve(order.size());
  for (std::size_t i : order) out.emplace_back(candidates[i].name);
  return out;
}

// Finds the first entry of rank_order in one pass without sorting; the strict comparison keeps the
// earliest of full duplicates.
std::optional<std::size_t> leader_index(const std::vector<Candidate>& candidates) {
  if (candidates.empty()) return std::nullopt;
  std::size_t best = 0;
  std::uint64_t best_key = total_order_key(candidates[0].value);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const std::uint64_t key = total_order_key(candidates[i].value);
    if (ranks_before(key, candidates[i].name, best_key, candidates[best].name)) {
      best = i;
      best_key = key;
    }
  }
  return best;
}

// A NaN scale fails the comparison and so also yields the floor.
double floored(double scale) { return scale > kScaleFloor ? scale : kScaleFloor; }

const char* dominance(double x, double y) {
  // The tolerance is absolute and inclusive, whatever the size of x and y.
  if (std::fabs(x - y) <= kTieTolerance) return "tie";
  if (x > y) return "lhs_higher";
  return "rhs_higher";
}

std::optional<std::string> PoiUnion::shared() const {
  // An empty union gives no shared name, just as several names do.
  if (names.size() == 1) return *names.begin();
  return std::nullopt;
}

bool mixes_pois(const std::optional<std::string>& shared_poi, const std::vector<std::string>& pois) {
  return !shared_poi.has_value() && pois.size() >= 2;
}

void append_title(std::string& out, std::string_view title) {
  out += "# ";
  out += title;
  out += "\n\n";
}

void append_bullet(std::string& out, std::string_view name, std::string_view value) {
  out += "- ";
  out += name;
  out += ": `";
  out += value;
  out += "`\n";
}

std::string count_text(std::uint64_t n) { return std::to_string(n); }

std::string list_or_dash(const std::vector<std::string>& items) {
  return items.empty() ? std::string("-") : join(items, ", ");
}

std::string fixed6(double v) { return kr::platform::fixed_float(v, 6); }

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += separator;
    out += items[i];
  }
  return out;
}

// The separator closes one code span and opens the next, so the outer backticks complete the first
// and last items.
std::string backticked(const std::vector<std::string>& items) { return "`" + join(items, "`, `") + "`"; }

const char* yes_no(bool flag) { return flag ? "yes" : "no"; }

void append_row(std::string& out, const std::vector<std::string>& cells) {
  out += "| ";
  out += join(cells, " | ");
  out += " |\n";
}

std::string poi_cell(const std::optional<std::string>& shared_poi, const std::vector<std::string>& pois) {
  return shared_poi ? *shared_poi : join(pois, ", ");
}

void append_poi_line(std::string& out, const std::optional<std::string>& shared_poi,
                     const std::vector<std::string>& pois) {
  if (shared_poi) {
    out += "- POI: `" + *shared_poi + "`\n";
  } else {
    out += "- POIs: " + backticked(pois) + "\n";
  }
}

}  // namespace kr::combination::report
