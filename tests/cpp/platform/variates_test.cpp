#include "platform/variates.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/chacha_rng.hpp"
#include "platform/number_text.hpp"
#include "support/test_paths.hpp"

namespace {

using kr::platform::ChaCha12Rng;
using kr::platform::poisson;

constexpr double kInf = std::numeric_limits<double>::infinity();

// One ChaCha block with 12 rounds as Bernstein defines it (state words 12-13 the block
// counter, 14-15 the stream), one quarter round at a time.
std::vector<std::uint32_t> reference_block(const ChaCha12Rng::Key& key, std::uint64_t counter, std::uint64_t stream) {
  std::uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
  in[12] = static_cast<std::uint32_t>(counter);
  in[13] = static_cast<std::uint32_t>(counter >> 32);
  in[14] = static_cast<std::uint32_t>(stream);
  in[15] = static_cast<std::uint32_t>(stream >> 32);
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = in[i];
  auto rotl = [](std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
  auto qr = [&](int a, int b, int c, int d) {
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
  };
  for (int r = 0; r < 6; ++r) {
    qr(0, 4, 8, 12), qr(1, 5, 9, 13), qr(2, 6, 10, 14), qr(3, 7, 11, 15);
    qr(0, 5, 10, 15), qr(1, 6, 11, 12), qr(2, 7, 8, 13), qr(3, 4, 9, 14);
  }
  std::vector<std::uint32_t> out(16);
  for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
  return out;
}

TEST(ChaCha12Rng, ToyStreamsAreTheNonceOfTheSeedsKey) {
  // Stream 0 is the plain seeded generator (checked against rand_chacha elsewhere); stream s
  // is the same key with nonce s, block after block.
  for (const std::uint64_t stream : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x123456789abcdefULL},
                                     std::uint64_t{1} << 63}) {
    auto rng = ChaCha12Rng::from_seed_and_stream(42, stream);
    for (std::uint64_t block = 0; block < 6; ++block) {
      const auto want = reference_block(rng.key(), block, stream);
      for (int w = 0; w < 16; ++w) ASSERT_EQ(rng.next_u32(), want[w]) << stream << " block " << block << " word " << w;
    }
  }
  auto plain = ChaCha12Rng::seed_from_u64(9);
  auto zero = ChaCha12Rng::from_seed_and_stream(9, 0);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(plain.next_u64(), zero.next_u64());
}

TEST(ChaCha12Rng, SeedsGiveDistinctReproducibleStreams) {
  std::set<std::uint64_t> firsts;
  for (std::uint64_t seed = 0; seed < 64; ++seed) {
    auto a = ChaCha12Rng::seed_from_u64(seed);
    auto b = ChaCha12Rng::seed_from_u64(seed);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(a.next_u64(), b.next_u64());
    firsts.insert(ChaCha12Rng::seed_from_u64(seed).next_u64());
  }
  EXPECT_EQ(firsts.size(), 64u);

  // A copy continues the stream independently from where it was copied.
  auto rng = ChaCha12Rng::seed_from_u64(7);
  for (int i = 0; i < 70; ++i) rng.next_u32();
  auto copy = rng;
  EXPECT_EQ(rng.next_u64(), copy.next_u64());
}

TEST(ChaCha12Rng, UniformIsTheTop53BitsOfTheNextU64) {
  auto a = ChaCha12Rng::seed_from_u64(99);
  auto b = ChaCha12Rng::seed_from_u64(99);
  for (int i = 0; i < 1000; ++i) {
    const double u = a.uniform01();
    EXPECT_EQ(u, static_cast<double>(b.next_u64() >> 11) / 9007199254740992.0);
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

TEST(ChaCha12Rng, WordsAtAndSeekFollowTheSequentialStream) {
  auto seq = ChaCha12Rng::from_seed_and_stream(5, 3);
  const auto fixed = seq;
  std::vector<std::uint32_t> want(1000);
  for (auto& w : want) w = seq.next_u32();
  EXPECT_EQ(seq.word_position(), 1000u);
  // Stretches starting inside, at and across block-group edges (64 words).
  for (const auto& [pos, n] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 1000}, {0, 64}, {63, 2}, {64, 64}, {17, 300}, {999, 1}, {128, 0}}) {
    std::vector<std::uint32_t> got(n);
    fixed.words_at(pos, got.data(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], want[pos + i]) << pos << "+" << i;
    auto moved = fixed;
    moved.seek_word(pos);
    EXPECT_EQ(moved.word_position(), pos);
    if (pos < want.size()) {
      EXPECT_EQ(moved.next_u32(), want[pos]) << pos;
    }
  }
}

TEST(Variates, FilledNormalsAreTheSequentialDraws) {
  // Small requests take the sequential road, large ones the pool's; either must give the
  // draws of standard_normal one after the other and leave the generator where they do,
  // from an odd word position too (a 64-bit draw then straddles a word pair).
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{8191}, std::size_t{8192},
                              std::size_t{100003}, std::size_t{1000000}}) {
    for (const int odd_words : {0, 1, 3}) {
      auto seq = ChaCha12Rng::seed_from_u64(2024 + n);
      for (int k = 0; k < odd_words; ++k) seq.next_u32();
      auto par = seq;
      std::vector<double> got(n);
      ASSERT_TRUE(kr::platform::fill_standard_normal(par, got.data(), n));
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(kr::platform::standard_normal(seq)))
            << "n " << n << " draw " << i;
      }
      EXPECT_EQ(par.word_position(), seq.word_position()) << n;
      EXPECT_EQ(par.next_u64(), seq.next_u64()) << n;
    }
  }
}

TEST(Variates, JoinedStretchesAreTheSequentialDraws) {
  // Stretches decoded apart (out of order here) and joined in order give the draws of
  // standard_normal one after the other, each draw once, with the stream position where
  // those draws leave it; from an odd word position too, and with the draws asked for
  // ending inside a stretch.
  for (const int odd_words : {0, 3}) {
    auto seq = ChaCha12Rng::seed_from_u64(77);
    for (int k = 0; k < odd_words; ++k) seq.next_u32();
    const std::uint64_t base = seq.word_position();
    const std::size_t n_stretches = 9;
    std::vector<kr::platform::NormalStretch> stretches(n_stretches);
    for (std::size_t s = n_stretches; s-- > 0;) kr::platform::decode_normal_stretch(seq, base, s, stretches[s]);
    const std::size_t want = 5 * kr::platform::kNormalStretchWords + 123;
    kr::platform::NormalJoin join(seq, base);
    std::vector<double> got;
    for (std::size_t s = 0; s < n_stretches && got.size() < want; ++s) {
      const auto r = join.join(stretches[s], s, want - got.size(), got);
      got.insert(got.end(), stretches[s].values + r.from, stretches[s].values + r.to);
    }
    ASSERT_EQ(got.size(), want);
    for (std::size_t i = 0; i < want; ++i) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(kr::platform::standard_normal(seq)))
          << "draw " << i;
    }
    EXPECT_EQ(base + 2 * join.position(), seq.word_position());
    EXPECT_EQ(join.next(), kr::platform::standard_normal(seq));
  }
}

TEST(Variates, NormalGroupsAreTheSequentialDraws) {
  // Groups of normals each followed by a uniform, from even and odd word positions; long
  // runs cross many of the words' stretches (with rejected first steps and tail draws
  // among them), one group longer than a stretch, groups of uniforms alone.
  struct Case {
    std::size_t groups, normals;
  };
  for (const Case c : {Case{0, 5}, Case{1, 0}, Case{7, 0}, Case{200, 5}, Case{30000, 5}, Case{4000, 1},
                       Case{2, 700}, Case{5000, 12}}) {
    for (const int odd_words : {0, 1, 3}) {
      auto seq = ChaCha12Rng::seed_from_u64(77 + c.groups + c.normals);
      for (int k = 0; k < odd_words; ++k) seq.next_u32();
      auto filled = seq;
      std::vector<double> got(c.groups * (c.normals + 1));
      kr::platform::fill_normal_groups(filled, c.groups, c.normals, got.data());
      std::size_t at = 0;
      for (std::size_t g = 0; g < c.groups; ++g) {
        for (std::size_t j = 0; j <= c.normals; ++j, ++at) {
          const double want = j < c.normals ? kr::platform::standard_normal(seq) : seq.uniform01();
          ASSERT_EQ(std::bit_cast<std::uint64_t>(got[at]), std::bit_cast<std::uint64_t>(want))
              << c.groups << "x" << c.normals << " group " << g << " draw " << j;
        }
      }
      EXPECT_EQ(filled.word_position(), seq.word_position()) << c.groups << "x" << c.normals;
      EXPECT_EQ(filled.next_u64(), seq.next_u64()) << c.groups << "x" << c.normals;
    }
  }
}

TEST(PoissonVariate, MeansThatAreNotPositiveFiniteGiveZeroAndDrawNothing) {
  for (double lambda : {0.0, -0.0, -3.0, kInf, -kInf, std::nan("")}) {
    auto rng = ChaCha12Rng::seed_from_u64(5);
    auto untouched = ChaCha12Rng::seed_from_u64(5);
    EXPECT_EQ(poisson(rng, lambda), 0.0) << kr::platform::plain_float(lambda);
    EXPECT_EQ(rng.next_u64(), untouched.next_u64()) << kr::platform::plain_float(lambda);
  }
}

TEST(PoissonVariate, MultiplicationMethodBelowTwelveUsesCountPlusOneUniforms) {
  // 1e-300: e^-lambda rounds to 1, yet one uniform is taken and the count is 0.
  {
    auto rng = ChaCha12Rng::seed_from_u64(11);
    auto ref = ChaCha12Rng::seed_from_u64(11);
    EXPECT_EQ(poisson(rng, 1e-300), 0.0);
    ref.uniform01();
    EXPECT_EQ(rng.next_u64(), ref.next_u64());
  }
  // 11.999 still takes the multiplication method: replay it by hand.
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    auto rng = ChaCha12Rng::seed_from_u64(seed);
    auto ref = ChaCha12Rng::seed_from_u64(seed);
    const double k = poisson(rng, 11.999);
    const double limit = std::exp(-11.999);
    double count = 0.0;
    double p = ref.uniform01();
    while (p > limit) {
      p *= ref.uniform01();
      count += 1.0;
    }
    ASSERT_EQ(k, count);
    ASSERT_EQ(rng.next_u64(), ref.next_u64());
  }
}

TEST(PoissonVariate, LargeMeansGiveWholeNonNegativeCounts) {
  auto rng = ChaCha12Rng::seed_from_u64(3);
  for (double lambda : {12.0, 12.5, 100.0, 1e9, 1.844e19}) {
    for (int i = 0; i < 200; ++i) {
      const double k = poisson(rng, lambda);
      ASSERT_TRUE(std::isfinite(k));
      ASSERT_GE(k, 0.0);
      ASSERT_EQ(k, std::floor(k));
    }
  }
  // At 1.844e19 a count lies within a few standard deviations (~4.3e9) of the mean.
  const double k = poisson(rng, 1.844e19);
  EXPECT_LT(std::fabs(k - 1.844e19), 10.0 * std::sqrt(1.844e19));
}

void write_samples(const std::filesystem::path& path, const std::vector<double>& v) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(double)));
}

// Kolmogorov-Smirnov (continuous) and chi-squared (Poisson) tests and moments against
// scipy, on samples from fixed seeds.
TEST(Variates, DistributionsAgreeWithScipy) {
  const auto dir = kr::test::scratch_dir("variates_oracle");
  constexpr int kN = 200'000;
  {
    auto rng = ChaCha12Rng::seed_from_u64(2024);
    std::vector<double> v(kN);
    for (auto& x : v) x = kr::platform::standard_normal(rng);
    write_samples(dir / "normal.bin", v);
    for (auto& x : v) x = kr::platform::standard_exponential(rng);
    write_samples(dir / "exponential.bin", v);
  }
  const double lambdas[] = {0.05, 0.5, 3.7, 11.999, 12.0, 15.5, 40.0, 1000.0, 1e6, 1e12};
  for (std::size_t j = 0; j < std::size(lambdas); ++j) {
    const double lambda = lambdas[j];
    std::vector<double> v(kN / 2);
    // One stream per sample, each seeded seed + i as the toys do.
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto rng = ChaCha12Rng::seed_from_u64(1000 * j + i);
      v[i] = poisson(rng, lambda);
    }
    write_samples(dir / ("poisson_" + kr::platform::plain_float(lambda) + ".bin"), v);
  }
  const std::string script = std::string(KR_TEST_SOURCE_DIR) + "/tests/cpp/platform/variates_oracle.py";
  const std::string code = "import runpy, sys\nsys.argv = ['oracle', r'''" + dir.string() +
                           "''']\nrunpy.run_path(r'''" + script + "''', run_name='__main__')\n";
  EXPECT_EQ(kr::test::run_python(code), 0) << "see the oracle's output above";
}

}  // namespace
