// Bit-for-bit agreement of the random streams and variates with golden vectors written
// by tools/rand_golden (the Rust rand_chacha / rand_distr crates that Debian packages).

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/chacha_rng.hpp"
#include "platform/variates.hpp"

namespace {

using kr::platform::ChaCha12Rng;

// The kind decides which fields are filled: a "key" record has only seed and key, the others leave
// key empty.
struct GoldenRecord {
  std::string kind;
  std::uint64_t seed = 0;
  // Mean of a "poisson" record; for "u64_stream" its bits hold an integer stream number instead.
  double param = 0.0;
  std::uint64_t count = 0;
  std::uint64_t checksum = 0;
  // The 64-bit word that follows the last draw, which pins down the stream position.
  std::uint64_t next_after = 0;
  std::vector<std::uint64_t> first;
  std::vector<std::uint64_t> key;  // "key" lines only
};

// A file that cannot be opened yields an empty vector, which the test refuses before its loop.
std::vector<GoldenRecord> read_golden() {
  std::ifstream in(std::string(KR_TEST_DATA_DIR) + "/rand_golden.txt");
  std::vector<GoldenRecord> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ss(line);
    GoldenRecord r;
    // The hex setting sticks, so the seed and all key words are read as hexadecimal. Each line has
    // its own stream, so no base carries over to the next record.
    ss >> r.kind >> std::hex >> r.seed;
    std::uint64_t v = 0;
    if (r.kind == "key") {
      while (ss >> v) r.key.push_back(v);
    } else {
      std::uint64_t param_bits = 0;
      // Only the count is decimal: a count of 10 would come out as 16 without the switch, and the
      // switch back serves the fields after it.
      ss >> param_bits >> std::dec >> r.count >> std::hex >> r.checksum >> r.next_after;
      // Carrying the parameter as bits avoids decimal rounding: 0x3ff0000000000000 is exactly 1.0.
      r.param = std::bit_cast<double>(param_bits);
      while (ss >> v) r.first.push_back(v);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// FNV-1a over the 64-bit patterns of the draws, as the generator computes it.
struct Fnv {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Takes a whole 64-bit word per step, so the result differs from the usual bytewise FNV-1a. The
  // product wraps modulo 2^64, and the order of the draws matters.
  void add(std::uint64_t bits) {
    h ^= bits;
    h *= 0x100000001b3ULL;
  }
};

// Replays one record: `draw` gives the next draw's 64-bit pattern.
void check_record(const GoldenRecord& r, const std::function<std::uint64_t(ChaCha12Rng&)>& draw,
                  ChaCha12Rng rng) {
  Fnv fnv;
  for (std::uint64_t i = 0; i < r.count; ++i) {
    const std::uint64_t bits = draw(rng);
    // Only the leading draws are stored, to name the first one that differs. A mismatch leaves
    // this function alone, and the caller goes on to the next record.
    if (i < r.first.size()) {
      ASSERT_EQ(bits, r.first[i]) << r.kind << " seed " << r.seed << " param " << r.param << " draw " << i;
    }
    fnv.add(bits);
  }
  // Covers the draws past the stored ones, without telling which of them differs.
  EXPECT_EQ(fnv.h, r.checksum) << r.kind << " seed " << r.seed << " param " << r.param;
  // Equal draws do not prove equal consumption; a surplus word taken by the last draw would show
  // only here.
  EXPECT_EQ(rng.next_u64(), r.next_after) << r.kind << " seed " << r.seed << " param " << r.param
                                          << ": words consumed differ";
}

TEST(RandomGolden, StreamsAndVariatesMatchTheReferenceCrates) {
  const auto records = read_golden();
  ASSERT_FALSE(records.empty()) << "tests/cpp/data/rand_golden.txt missing or empty";
  int checked = 0;
  int streams = 0;
  for (const auto& r : records) {
    SCOPED_TRACE(r.kind);
    auto rng = ChaCha12Rng::seed_from_u64(r.seed);
    if (r.kind == "key") {
      ASSERT_EQ(r.key.size(), 8u);
      for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(rng.key()[i], r.key[i]) << "seed " << r.seed << " word " << i;
    } else if (r.kind == "u32") {
      // Widened with zero upper bits, so that 32-bit draws pass through the same comparison and
      // checksum.
      check_record(r, [](ChaCha12Rng& g) { return std::uint64_t{g.next_u32()}; }, rng);
    } else if (r.kind == "u64") {
      check_record(r, [](ChaCha12Rng& g) { return g.next_u64(); }, rng);
    } else if (r.kind == "u32_then_u64") {
      // Declared inside the branch, so it starts afresh for each record. One 32-bit draw moves the
      // stream to an odd word, and the 64-bit draws after it start at words 1, 3, 5 and so on; the
      // one at word 15 spans two 16-word blocks.
      bool first = true;
      check_record(r, [&first](ChaCha12Rng& g) {
        if (first) {
          first = false;
          return std::uint64_t{g.next_u32()};
        }
        return g.next_u64();
      }, rng);
    } else if (r.kind == "uniform") {
      // Comparing bit patterns allows no tolerance and tells -0.0 from 0.0.
      check_record(r, [](ChaCha12Rng& g) { return std::bit_cast<std::uint64_t>(g.uniform01()); }, rng);
    } else if (r.kind == "normal") {
      check_record(r, [](ChaCha12Rng& g) { return std::bit_cast<std::uint64_t>(kr::platform::standard_normal(g)); }, rng);
    } else if (r.kind == "exponential") {
      check_record(r, [](ChaCha12Rng& g) {
        return std::bit_cast<std::uint64_t>(kr::platform::standard_exponential(g));
      }, rng);
    } else if (r.kind == "poisson") {
      const double lambda = r.param;
      check_record(r, [lambda](ChaCha12Rng& g) {
        return std::bit_cast<std::uint64_t>(kr::platform::poisson(g, lambda));
      }, rng);
    } else if (r.kind == "u64_stream") {
      // Known answers of a selected stream: the param column is the stream number.
      const auto stream = std::bit_cast<std::uint64_t>(r.param);
      // Uses its own generator in place of rng, which is seeded alike but not set to the selected
      // stream.
      check_record(r, [](ChaCha12Rng& g) { return g.next_u64(); }, ChaCha12Rng::from_seed_and_stream(r.seed, stream));
      ++streams;
    } else {
      ADD_FAILURE() << "unknown record kind " << r.kind;
      // Skips the count below, so an unknown kind also upsets the total.
      continue;
    }
    ++checked;
  }
  // 5 seeds x (key, u32, u64, u32_then_u64, uniform, normal, exponential, 5 Poisson means),
  // then 6 selected streams.
  EXPECT_EQ(checked, 66);
  // These six count in both totals: 5 seeds x 12 records = 60, plus 6 = 66. A truncated data file
  // therefore fails even if each record left in it matches.
  EXPECT_EQ(streams, 6);
}

}  // namespace
