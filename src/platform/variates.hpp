#pragma once
// Variates drawn from a ChaCha12Rng. Each takes words from the stream in a fixed
// order, so a seed fixes every draw.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/error.hpp"

#include "platform/chacha_rng.hpp"

namespace kr::platform {

// Standard normal by the ziggurat method (256 boxes, Marsaglia's tail).
double standard_normal(ChaCha12Rng& rng) noexcept;

// out[0..n) = n calls of standard_normal(rng), leaving rng where those calls leave it;
// large requests compute and decode the stream on the pool. Fails only on a cancel
// request, after which `out` and the position of `rng` are unspecified.
kr::Result<void> fill_standard_normal(ChaCha12Rng& rng, double* out, std::size_t n);

// The draws of standard_normal from one stream, decoded in stretches apart (e.g. on several
// threads) and joined in order, for callers that read them where they were decoded. Stretch
// s covers the 64-bit words [s K, (s + 1) K) after the stream position `base` (K =
// kNormalStretchWords) and is decoded as though a draw started at its first word.
inline constexpr std::size_t kNormalStretchWords = std::size_t{1} << 12;

struct NormalStretch {
  double values[kNormalStretchWords];
  std::uint16_t starts[kNormalStretchWords];  // 64-bit word where each draw starts, from the stretch's start
  std::size_t count = 0;                      // draws decoded
  std::size_t end = 0;                        // where the draw after the last one starts (may pass the stretch)
};

void decode_normal_stretch(const ChaCha12Rng& rng, std::uint64_t base, std::uint64_t s, NormalStretch& out) noexcept;

// Follows the true draws from `base` through the stretches 0, 1, 2, ... in order.
class NormalJoin {
 public:
  NormalJoin(const ChaCha12Rng& rng, std::uint64_t base) noexcept : rng_(rng), base_(base) {}

  struct Range {
    std::size_t from = 0;
    std::size_t to = 0;
  };
  // The true draws met in stretch s, the next one in order, at most `want` of them: those
  // before the stretch's decoding meets the true draws are decoded one at a time and
  // appended to `before`; then values [from, to) of the stretch follow.
  Range join(const NormalStretch& stretch, std::uint64_t s, std::size_t want, std::vector<double>& before);
  // The next true draw, decoded on its own.
  double next() noexcept;
  // The 64-bit word after `base` where the next true draw starts.
  std::uint64_t position() const noexcept { return pos_; }

 private:
  const ChaCha12Rng& rng_;
  std::uint64_t base_;
  std::uint64_t pos_ = 0;
};

// n_groups groups of `normals` standard_normal draws followed by one uniform01 draw, the
// values of those calls on rng in that order, leaving rng where they leave it. The stream's
// words are computed ahead in long stretches, so this runs faster than the calls one by one.
void fill_normal_groups(ChaCha12Rng& rng, std::size_t n_groups, std::size_t normals, double* out) noexcept;

// Standard exponential (rate 1) by the ziggurat method.
double standard_exponential(ChaCha12Rng& rng) noexcept;

// Largest mean for which a Poisson draw is defined.
inline constexpr double kPoissonMaxLambda = 1.844e19;

// Poisson count with mean `lambda`, as a whole number stored in a double.
// - lambda not a positive finite number: 0, and nothing is drawn;
// - 0 < lambda < 12: Knuth's multiplication method (p = U; while p > e^-lambda,
//   p *= U and count one more), count + 1 uniforms;
// - lambda >= 12: Ahrens and Dieter's method PD (1982), normal, exponential and
//   uniform variates from `rng`. Means above kPoissonMaxLambda are drawn the same
//   way; callers that need the bound enforce it.
double poisson(ChaCha12Rng& rng, double lambda) noexcept;

// Index uniform in [0, n) by a widening multiply with one correction step. For n < 2^32:
// the next 32-bit word u gives the 64-bit product u * n, whose high half is the index;
// only when its low half exceeds 2^32 - n is a second word v drawn, and the index grows
// by one when that low half plus the high half of v * n overflows 32 bits. For n >= 2^32
// the same with 64-bit words and 128-bit products. n = 0 gives 0 and draws nothing.
// `next32` and `next64` give the stream's next words.
template <class Next32, class Next64>
std::uint64_t uniform_index_from(Next32&& next32, Next64&& next64, std::uint64_t n) noexcept {
  if (n == 0) return 0;
  if (n <= 0xffffffffULL) {
    const std::uint64_t m = static_cast<std::uint64_t>(next32()) * n;
    std::uint64_t result = m >> 32;
    const std::uint64_t lo = m & 0xffffffffULL;
    if (lo > (std::uint64_t{1} << 32) - n) {
      const std::uint64_t hi2 = (static_cast<std::uint64_t>(next32()) * n) >> 32;
      if (lo + hi2 > 0xffffffffULL) ++result;
    }
    return result;
  }
  const unsigned __int128 m = static_cast<unsigned __int128>(next64()) * n;
  std::uint64_t result = static_cast<std::uint64_t>(m >> 64);
  const std::uint64_t lo = static_cast<std::uint64_t>(m);
  if (lo > 0 - n) {  // 2^64 - n
    const std::uint64_t hi2 = static_cast<std::uint64_t>((static_cast<unsigned __int128>(next64()) * n) >> 64);
    if (lo + hi2 < lo) ++result;
  }
  return result;
}

inline std::uint64_t uniform_index(ChaCha12Rng& rng, std::uint64_t n) noexcept {
  return uniform_index_from([&rng] { return rng.next_u32(); }, [&rng] { return rng.next_u64(); }, n);
}

// Uniform double strictly between 0 and 1: ((u64 >> 12) + 0.5) * 2^-52.
double uniform_open01(ChaCha12Rng& rng) noexcept;

// Beta(a, b) variate for finite a > 0 and b > 0 (callers check) by Cheng's rejection
// algorithms (1978): BB when both parameters exceed 1, BC otherwise. Every attempt takes
// two uniform_open01 draws.
double beta(ChaCha12Rng& rng, double a, double b) noexcept;

// Largest trial count the binomial method takes (2^53: every count is exact in a double).
inline constexpr std::uint64_t kBinomialMaxTrials = std::uint64_t{1} << 53;

// Binomial count of successes in n trials with success probability p, for p in [0, 1]
// and n <= kBinomialMaxTrials (callers check). n = 0 or p = 0 gives 0 and p = 1 gives n,
// with nothing drawn. Otherwise with q = min(p, 1 - p): inversion (two-sided search from
// 0, restarted after 110 steps) when n q < 30, else Kachitvichyanukul and Schmeiser's
// BTPE (1988); the count for 1 - q is n minus the count for q.
std::uint64_t binomial(ChaCha12Rng& rng, std::uint64_t n, double p) noexcept;

}  // namespace kr::platform
