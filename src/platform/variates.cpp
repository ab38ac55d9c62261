// Variates on the ChaCha12 streams: normal and exponential by the ziggurat method
// (G. Marsaglia and W. W. Tsang, "The ziggurat method for generating random
// variables", J. Stat. Softw. 5(8), 2000), Poisson by products of uniforms for small means and by
// J. H. Ahrens and U. Dieter's method PD ("Computer generation of Poisson deviates
// from modified normal distributions", ACM Trans. Math. Softw. 8 (1982) 163-179).

#include "platform/variates.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "platform/pool.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace kr::platform {
namespace {

#include "platform/ziggurat_tables.inc"

constexpr double kEpsilon = 0x1p-52;

// Uniform in the open interval (0, 1) from the top 52 bits: the mantissa of a double
// in [1, 2) minus (1 - 2^-53). `Words` is the generator or a WordReader below.
template <class Words>
double open01(Words& rng) noexcept {
  const std::uint64_t bits = (rng.next_u64() >> 12) | (std::uint64_t{1023} << 52);
  return std::bit_cast<double>(bits) - (1.0 - kEpsilon / 2.0);
}

// One ziggurat draw. Box index from the low 8 bits of a 64-bit word, the position in
// the box from its top 52 bits ([-1, 1) when symmetric, (0, 1) otherwise).
template <bool Symmetric, class Words, class Pdf, class Tail>
double ziggurat(Words& rng, const double* x_tab, const double* f_tab, Pdf pdf, Tail tail) noexcept {
  for (;;) {
    const std::uint64_t bits = rng.next_u64();
    const std::size_t i = static_cast<std::size_t>(bits & 0xff);
    double u;
    if constexpr (Symmetric) {
      u = std::bit_cast<double>((bits >> 12) | (std::uint64_t{1024} << 52)) - 3.0;
    } else {
      u = std::bit_cast<double>((bits >> 12) | (std::uint64_t{1023} << 52)) - (1.0 - kEpsilon / 2.0);
    }
    const double x = u * x_tab[i];
    const double test_x = Symmetric ? std::fabs(x) : x;
    if (test_x < x_tab[i + 1]) return x;
    if (i == 0) return tail(u);
    if (f_tab[i + 1] + (f_tab[i] - f_tab[i + 1]) * rng.uniform01() < pdf(x)) return x;
  }
}

template <class Words>
double normal_from(Words& rng) noexcept {
  auto pdf = [](double x) { return std::exp(-x * x / 2.0); };
  auto tail = [&rng](double u) {
    double x = 1.0;
    double y = 0.0;
    while (-2.0 * y < x * x) {
      const double x_ = open01(rng);
      const double y_ = open01(rng);
      x = std::log(x_) / kZigNormR;
      y = std::log(y_);
    }
    return u < 0.0 ? x - kZigNormR : kZigNormR - x;
  };
  return ziggurat<true>(rng, kZigNormX, kZigNormF, pdf, tail);
}

// 64-bit draws from a stretch of the stream computed ahead: words[0] is word `base` of
// `rng`'s stream, and draw k takes words 2k and 2k + 1 after it. Past the stretch the
// words are computed from the generator's key, a block group at a time.
class WordReader {
 public:
  WordReader(const ChaCha12Rng& rng, std::uint64_t base, const std::uint32_t* words, std::size_t n_words) noexcept
      : rng_(rng), base_(base), words_(words), n_words_(n_words) {}

  std::uint64_t next_u64() noexcept {
    const std::size_t w = 2 * index_++;
    if (w + 2 <= n_words_) return (static_cast<std::uint64_t>(words_[w + 1]) << 32) | words_[w];
    std::uint32_t pair[2];
    rng_.words_at(base_ + w, pair, 2);
    return (static_cast<std::uint64_t>(pair[1]) << 32) | pair[0];
  }
  double uniform01() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1p-53; }

  std::size_t index() const noexcept { return index_; }
  void set_index(std::size_t index) noexcept { index_ = index; }

 private:
  const ChaCha12Rng& rng_;
  std::uint64_t base_;
  const std::uint32_t* words_;
  std::size_t n_words_;
  std::size_t index_ = 0;
};

// Words computed past a stretch for its last draws.
constexpr std::size_t kSegmentSlack = 32;

static_assert(kNormalStretchWords <= 65536, "draw starts are kept in 16 bits");
constexpr std::size_t kKeptDraws = std::size_t{1} << 21;

// Stretches of fill_standard_normal, grown as needed and never shrunk.
struct FillScratch {
  std::unique_ptr<NormalStretch[]> stretches;
  std::size_t size = 0;
  bool busy = false;

  void reserve(std::size_t n) {
    if (n <= size) return;
    stretches.reset(new NormalStretch[n]);
    size = n;
  }
};

// The 64-bit word k of a stretch of 32-bit words (low half first).
inline std::uint64_t word64(const std::uint32_t* w, std::size_t k) noexcept {
  return (static_cast<std::uint64_t>(w[2 * k + 1]) << 32) | w[2 * k];
}

// The ziggurat's first step from one word: the point inside its box, true when it lies in
// the box's inner part (almost every draw: x is the draw); else the full method runs from
// the same word.
inline bool normal_first_step(std::uint64_t bits, double& x) noexcept {
  const std::size_t box = static_cast<std::size_t>(bits & 0xff);
  x = (std::bit_cast<double>((bits >> 12) | (std::uint64_t{1024} << 52)) - 3.0) * kZigNormX[box];
  return std::fabs(x) < kZigNormX[box + 1];
}

#if defined(__x86_64__) && defined(__GNUC__)
bool have_avx2() noexcept {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// The ziggurat's first step on four words at once, as long as all four are draws of one
// word (the same IEEE operations as one at a time, so the same values): from word `at` of
// the stretch on, with the draws stored from `k` on; both are moved past the draws taken.
__attribute__((target("avx2"))) void first_steps_avx2(const std::uint32_t* w, double* values, std::uint16_t* starts,
                                                      std::size_t& k_io, std::size_t& at_io) noexcept {
  std::size_t k = k_io;
  std::size_t at = at_io;
  const __m256i exponent = _mm256_set1_epi64x(static_cast<long long>(std::uint64_t{1024} << 52));
  const __m256d three = _mm256_set1_pd(3.0);
  const __m256d sign = _mm256_set1_pd(-0.0);
  while (at + 4 <= kNormalStretchWords) {
    const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 2 * at));
    // The boxes are the low bytes of the four words (gathers are slow on some processors).
    const auto* bytes = reinterpret_cast<const unsigned char*>(w + 2 * at);
    const double* x0 = kZigNormX + bytes[0];
    const double* x1 = kZigNormX + bytes[8];
    const double* x2 = kZigNormX + bytes[16];
    const double* x3 = kZigNormX + bytes[24];
    const __m256d width = _mm256_set_pd(x3[0], x2[0], x1[0], x0[0]);
    const __m256d inner = _mm256_set_pd(x3[1], x2[1], x1[1], x0[1]);
    const __m256i in_box = _mm256_or_si256(_mm256_srli_epi64(bits, 12), exponent);
    const __m256d u = _mm256_sub_pd(_mm256_castsi256_pd(in_box), three);
    const __m256d x = _mm256_mul_pd(u, width);
    if (_mm256_movemask_pd(_mm256_cmp_pd(_mm256_andnot_pd(sign, x), inner, _CMP_LT_OQ)) != 0xf) break;
    _mm256_storeu_pd(values + k, x);
    const std::uint64_t four = at | ((at + 1) << 16) | ((at + 2) << 32) | ((at + 3) << 48);
    std::memcpy(starts + k, &four, sizeof four);
    k += 4;
    at += 4;
  }
  k_io = k;
  at_io = at;
}
#else
bool have_avx2() noexcept { return false; }
void first_steps_avx2(const std::uint32_t*, double*, std::uint16_t*, std::size_t&, std::size_t&) noexcept {}
#endif

}  // namespace

double standard_normal(ChaCha12Rng& rng) noexcept { return normal_from(rng); }

void decode_normal_stretch(const ChaCha12Rng& rng, std::uint64_t base, std::uint64_t s, NormalStretch& out) noexcept {
  thread_local std::vector<std::uint32_t> words(2 * (kNormalStretchWords + kSegmentSlack));
  const std::uint64_t first = base + 2 * s * kNormalStretchWords;
  rng.words_at(first, words.data(), words.size());
  WordReader reader(rng, first, words.data(), words.size());
  const std::uint32_t* w = words.data();  // once: every use of the thread-local looks it up
  double* values = out.values;
  std::uint16_t* starts = out.starts;
  std::size_t k = 0;
  std::size_t at = 0;
  const bool four_at_once = have_avx2();
  while (at < kNormalStretchWords) {  // every draw takes a word at least: k < kNormalStretchWords
    if (four_at_once) {
      first_steps_avx2(w, values, starts, k, at);
      if (at >= kNormalStretchWords) break;
    }
    starts[k] = static_cast<std::uint16_t>(at);
    if (double x; normal_first_step(word64(w, at), x)) {
      values[k++] = x;
      ++at;
      continue;
    }
    reader.set_index(at);
    values[k++] = normal_from(reader);
    at = reader.index();
  }
  out.count = k;
  out.end = at;
}

// Where the true next draw starts at a draw of the stretch, the stretch's draws from there
// on are the true ones; where it does not (a draw of the previous stretch ran past the
// start of this one and the two decodings have not met), true draws are decoded one at a
// time until they meet.
NormalJoin::Range NormalJoin::join(const NormalStretch& st, std::uint64_t s, std::size_t want,
                                   std::vector<double>& before) {
  const std::uint64_t k0 = s * kNormalStretchWords;
  std::size_t i = 0;
  std::size_t done = 0;
  while (done < want && pos_ < k0 + kNormalStretchWords) {
    while (i < st.count && k0 + st.starts[i] < pos_) ++i;
    if (i < st.count && k0 + st.starts[i] == pos_) {
      const std::size_t take = std::min(st.count - i, want - done);
      pos_ = k0 + (i + take < st.count ? st.starts[i + take] : st.end);
      return {i, i + take};
    }
    before.push_back(next());
    ++done;
  }
  return {};
}

double NormalJoin::next() noexcept {
  WordReader stream(rng_, base_, nullptr, 0);
  stream.set_index(pos_);
  const double x = normal_from(stream);
  pos_ = stream.index();
  return x;
}

kr::Result<void> fill_standard_normal(ChaCha12Rng& rng, double* out, std::size_t n) {
  if (n < 2 * kNormalStretchWords) {
    for (std::size_t i = 0; i < n; ++i) out[i] = normal_from(rng);
    return {};
  }
  // Every draw starts at a 64-bit word and the decoding from a word depends on nothing
  // before it, so stretches of the stream are decoded on the pool, then joined in order.
  const std::uint64_t base = rng.word_position();
  // About 1.02 words a draw: n / 16 is room to spare.
  const std::size_t n_seg = (n + n / 16 + 64 + kNormalStretchWords - 1) / kNormalStretchWords;
  // The calling thread keeps the scratch from call to call (fresh pages for every call
  // cost more than the draws) up to kKeptDraws; a call nested on the same thread, or a
  // larger one, takes its own.
  thread_local FillScratch kept;
  FillScratch fresh;
  FillScratch& scratch = kept.busy || n_seg * kNormalStretchWords > kKeptDraws ? fresh : kept;
  scratch.busy = true;
  struct Release {
    FillScratch& s;
    ~Release() { s.busy = false; }
  } release{scratch};
  scratch.reserve(n_seg);
  auto decoded = parallel_map(n_seg, [&](std::size_t s) {
    decode_normal_stretch(rng, base, s, scratch.stretches[s]);
    return 0;
  });
  if (!decoded) return kr::fail(decoded.error());

  struct Copy {
    std::size_t seg, from, count, to;
  };
  std::vector<Copy> copies;
  std::vector<double> before;
  NormalJoin join(rng, base);
  std::size_t done = 0;
  for (std::size_t s = 0; s < n_seg && done < n; ++s) {
    before.clear();
    const NormalJoin::Range r = join.join(scratch.stretches[s], s, n - done, before);
    std::copy(before.begin(), before.end(), out + done);
    done += before.size();
    if (r.to > r.from) copies.push_back({s, r.from, r.to - r.from, done});
    done += r.to - r.from;
  }
  while (done < n) out[done++] = join.next();
  auto copied = parallel_map(copies.size(), [&](std::size_t c) {
    const Copy& k = copies[c];
    std::copy_n(scratch.stretches[k.seg].values + k.from, k.count, out + k.to);
    return 0;
  });
  if (!copied) return kr::fail(copied.error());
  rng.seek_word(base + 2 * join.position());
  return {};
}

void fill_normal_groups(ChaCha12Rng& rng, std::size_t n_groups, std::size_t normals, double* out) noexcept {
  // Stretches of kStretch words; a draw that runs past the stretch reads its words from the
  // generator's key (WordReader), and the next stretch starts where it ended.
  constexpr std::size_t kStretch = 1024;
  alignas(64) std::uint32_t words[kStretch];
  std::uint64_t base = rng.word_position();
  std::size_t n_words = 0;  // of the stretch at base
  std::size_t at = 0;       // 64-bit word where the next draw starts, from base
  auto fetch = [&] {
    base += 2 * static_cast<std::uint64_t>(at);
    at = 0;
    rng.words_at(base, words, kStretch);
    n_words = kStretch;
  };
  for (std::size_t g = 0; g < n_groups; ++g) {
    for (std::size_t c = 0; c < normals; ++c) {
      if (2 * at + 2 > n_words) fetch();
      if (double x; normal_first_step(word64(words, at), x)) {
        *out++ = x;
        ++at;
        continue;
      }
      WordReader reader(rng, base, words, n_words);
      reader.set_index(at);
      *out++ = normal_from(reader);
      at = reader.index();
    }
    if (2 * at + 2 > n_words) fetch();
    *out++ = static_cast<double>(word64(words, at) >> 11) * 0x1p-53;
    ++at;
  }
  rng.seek_word(base + 2 * static_cast<std::uint64_t>(at));
}

double standard_exponential(ChaCha12Rng& rng) noexcept {
  auto pdf = [](double x) { return std::exp(-x); };
  auto tail = [&rng](double) { return kZigExpR - std::log(rng.uniform01()); };
  return ziggurat<false>(rng, kZigExpX, kZigExpF, pdf, tail);
}

namespace {

double poisson_knuth(ChaCha12Rng& rng, double lambda) noexcept {
  const double limit = std::exp(-lambda);
  double count = 0.0;
  double p = rng.uniform01();
  while (p > limit) {
    p *= rng.uniform01();
    count += 1.0;
  }
  return count;
}

// Ahrens, J. H. and Dieter, U. (1982), "Computer generation of Poisson deviates from
// modified normal distributions", ACM TOMS 8(2), algorithm PD, for mu >= 10.
double poisson_pd(ChaCha12Rng& rng, double mu) noexcept {
  const double s = std::sqrt(mu);
  const double d = 6.0 * mu * mu;
  const double big_l = std::floor(mu - 1.1484);
  // Step P constants.
  const double omega = 1.0 / (std::sqrt(2.0 * std::numbers::pi) * s);
  const double b1 = 1.0 / (24.0 * mu);
  const double b2 = 0.3 * b1 * b1;
  const double c3 = b1 * b2 / 7.0;
  const double c2 = b2 - 15.0 * c3;
  const double c1 = b1 - 6.0 * b2 + 45.0 * c3;
  const double c0 = 1.0 - b1 + 3.0 * b2 - 15.0 * c3;
  const double c = 0.1069 / mu;

  struct Fx {
    double px, py, fx, fy;
  };
  // Procedure F: px, py (log and factor of the Poisson probability of k) and fx, fy
  // (the same for the modified normal density).
  auto procedure_f = [&](double k) {
    static constexpr double kFact[10] = {1.0, 1.0, 2.0, 6.0, 24.0, 120.0, 720.0, 5040.0, 40320.0, 362880.0};
    // Coefficients of the series for ln(1 + v) - v (Table 1 of the paper).
    static constexpr double kA[10] = {-0.5000000002, 0.3333333343, -0.2499998565, 0.1999997049,
                                      -0.1666848753, 0.1428833286, -0.1241963125, 0.1101687109,
                                      -0.1142650302, 0.1055093006};
    Fx r{};
    if (k < 10.0) {
      r.px = -mu;
      r.py = std::pow(mu, k) / kFact[static_cast<int>(k)];
    } else {
      double delta = 1.0 / (12.0 * k);
      delta = delta - 4.8 * delta * delta * delta;
      const double v = (mu - k) / k;
      if (std::fabs(v) <= 0.25) {
        double poly = 0.0;
        for (int i = 9; i >= 0; --i) poly = poly * v + kA[i];
        r.px = k * v * v * poly - delta;
      } else {
        r.px = k * std::log(1.0 + v) - (mu - k) - delta;
      }
      r.py = 1.0 / std::sqrt(2.0 * std::numbers::pi) / std::sqrt(k);
    }
    const double x = (k - mu + 0.5) / s;
    const double x2 = x * x;
    r.fx = -0.5 * x2;
    r.fy = omega * (((c3 * x2 + c2) * x2 + c1) * x2 + c0);
    return r;
  };

  // Step N: a normal sample, accepted at once when it falls where the Poisson density
  // certainly dominates (step I), or by the squeeze and the comparison (steps S, P, Q).
  const double g = mu + s * standard_normal(rng);
  if (g >= 0.0) {
    const double k = std::floor(g);
    if (k >= big_l) return k;
    const double u = rng.uniform01();
    const double diff = mu - k;
    if (d * u >= diff * diff * diff) return k;
    const Fx f = procedure_f(k);
    if (f.fy * (1.0 - u) <= f.py * std::exp(f.px - f.fx)) return k;
  }
  // Steps E and H: double exponential rejection.
  for (;;) {
    const double e = standard_exponential(rng);
    const double u = 2.0 * rng.uniform01() - 1.0;
    const double t = 1.8 + std::copysign(e, u);
    if (t > -0.6744) {
      const double k = std::floor(mu + s * t);
      const Fx f = procedure_f(k);
      if (c * std::fabs(u) <= f.py * std::exp(f.px + e) - f.fy * std::exp(f.fx + e)) return k;
    }
  }
}

}  // namespace

double poisson(ChaCha12Rng& rng, double lambda) noexcept {
  if (!(lambda > 0.0) || !std::isfinite(lambda)) return 0.0;
  if (lambda < 12.0) return poisson_knuth(rng, lambda);
  return poisson_pd(rng, lambda);
}

double uniform_open01(ChaCha12Rng& rng) noexcept {
  return (static_cast<double>(rng.next_u64() >> 12) + 0.5) * 0x1p-52;
}

namespace {

// v = beta * logit(u1) and w = scale * e^v, with w held at the largest double when the
// exponential overflows.
struct LogitScale {
  double v;
  double w;
};
LogitScale logit_scale(double beta, double u1, double scale) noexcept {
  constexpr double kExpMax = 709.782712893384;  // log(DBL_MAX)
  const double v = beta * std::log(u1 / (1.0 - u1));
  double w = std::numeric_limits<double>::max();
  if (v <= kExpMax) {
    w = scale * std::exp(v);
    if (std::isinf(w)) w = std::numeric_limits<double>::max();
  }
  return {v, w};
}

}  // namespace

double beta(ChaCha12Rng& rng, double a, double b) noexcept {
  constexpr double kLog4 = 1.3862943611198906;
  const double lo = std::fmin(a, b);
  const double hi = std::fmax(a, b);
  const double alpha = lo + hi;
  if (lo <= 1.0) {
    // Algorithm BC.
    const double beta_c = 1.0 / lo;
    const double delta = 1.0 + hi - lo;
    const double k1 = delta * (0.0138889 + 0.0416667 * lo) / (hi * beta_c - 0.777778);
    const double k2 = 0.25 + (0.5 + 0.25 / delta) * lo;
    LogitScale vw{0.0, 0.0};
    for (;;) {
      const double u1 = uniform_open01(rng);
      const double u2 = uniform_open01(rng);
      double z = 0.0;
      if (u1 < 0.5) {
        const double y = u1 * u2;
        z = u1 * y;
        if (0.25 * u2 + z - y >= k1) continue;
      } else {
        z = u1 * u1 * u2;
        if (z <= 0.25) {
          vw = logit_scale(beta_c, u1, hi);
          break;
        }
        if (z >= k2) continue;
      }
      vw = logit_scale(beta_c, u1, hi);
      if (alpha * (std::log(alpha / (lo + vw.w)) + vw.v) - kLog4 >= std::log(z)) break;
    }
    return a == lo ? lo / (lo + vw.w) : vw.w / (lo + vw.w);
  }
  // Algorithm BB.
  const double beta_b = std::sqrt((alpha - 2.0) / (2.0 * lo * hi - alpha));
  const double gamma = lo + 1.0 / beta_b;
  LogitScale vw{0.0, 0.0};
  for (;;) {
    const double u1 = uniform_open01(rng);
    const double u2 = uniform_open01(rng);
    vw = logit_scale(beta_b, u1, lo);
    const double z = u1 * u1 * u2;
    const double r = gamma * vw.v - kLog4;
    const double s = lo + r - vw.w;
    if (s + 2.609438 >= 5.0 * z) break;
    const double t = std::log(z);
    if (s > t) break;
    if (r + alpha * std::log(alpha / (hi + vw.w)) >= t) break;
  }
  return a != lo ? hi / (hi + vw.w) : vw.w / (hi + vw.w);
}

namespace {

// Inversion for n q < 30: walk the probabilities up from 0; a walk that passes 110 is
// restarted with a new uniform (the tail beyond is negligible for n q < 30).
double binomial_inversion(ChaCha12Rng& rng, double n, double q) noexcept {
  const double r = q / (1.0 - q);
  const double g = r * (n + 1.0);
  const double qn = std::exp(n * std::log1p(-q));
  for (;;) {
    double ix = 0.0;
    double f = qn;
    double u = rng.uniform01();
    for (;;) {
      if (u < f) return ix;
      if (ix > 110.0) break;
      u -= f;
      ix += 1.0;
      f *= g / ix - r;
    }
  }
}

double stirling_tail(double x) noexcept {
  const double x2 = x * x;
  return (13860.0 - (462.0 - (132.0 - (99.0 - 140.0 / x2) / x2) / x2) / x2) / x / 166320.0;
}

// BTPE for n q >= 30: triangle, parallelogram and exponential tails over the mode, with
// the squeeze and the Stirling acceptance test.
double binomial_btpe(ChaCha12Rng& rng, double n, double p) noexcept {
  const double q = 1.0 - p;
  const double np = n * p;
  const double r = p / q;
  const double g = r * (n + 1.0);
  const double ffm = np + p;
  const double m = std::floor(ffm);
  const double npq = np * q;
  const double p1 = std::floor(2.195 * std::sqrt(npq) - 4.6 * q) + 0.5;
  const double xm = m + 0.5;
  const double xl = xm - p1;
  const double xr = xm + p1;
  const double c = 0.134 + 20.5 / (15.3 + m);
  double al = (ffm - xl) / (ffm - xl * p);
  const double xll = al * (1.0 + 0.5 * al);
  al = (xr - ffm) / (xr * q);
  const double xlr = al * (1.0 + 0.5 * al);
  const double p2 = p1 * (1.0 + c + c);
  const double p3 = p2 + c / xll;
  const double p4 = p3 + c / xlr;
  for (;;) {
    const double u = rng.uniform01() * p4;
    double v = rng.uniform01();
    double ix = 0.0;
    if (u <= p1) return std::floor(xm - p1 * v + u);
    if (u <= p2) {
      const double x = xl + (u - p1) / c;
      v = v * c + 1.0 - std::fabs(xm - x) / p1;
      if (v > 1.0 || v <= 0.0) continue;
      ix = std::floor(x);
    } else if (u > p3) {
      ix = std::floor(xr - std::log(v) / xlr);
      if (ix > n) continue;
      v = v * (u - p3) * xlr;
    } else {
      ix = std::floor(xl + std::log(v) / xll);
      if (ix < 0.0) continue;
      v = v * (u - p2) * xll;
    }
    const double k = std::fabs(ix - m);
    if (k <= 20.0 || k >= npq / 2.0 - 1.0) {
      // Explicit ratio of the probabilities at ix and at the mode.
      double f = 1.0;
      if (m < ix) {
        for (double i = m + 1.0; i <= ix; i += 1.0) f *= g / i - r;
      } else if (m > ix) {
        for (double i = ix + 1.0; i <= m; i += 1.0) f /= g / i - r;
      }
      if (v <= f) return ix;
    } else {
      const double amaxp = (k / npq) * ((k * (k / 3.0 + 0.625) + 0.1666666666666) / npq + 0.5);
      const double ynorm = -k * k / (2.0 * npq);
      const double alv = std::log(v);
      if (alv < ynorm - amaxp) return ix;
      if (alv <= ynorm + amaxp) {
        const double x1 = ix + 1.0;
        const double f1 = m + 1.0;
        const double z = n + 1.0 - m;
        const double w = n - ix + 1.0;
        const double bound = xm * std::log(f1 / x1) + (n - m + 0.5) * std::log(z / w) +
                             (ix - m) * std::log(w * p / (x1 * q)) + stirling_tail(f1) + stirling_tail(z) +
                             stirling_tail(x1) + stirling_tail(w);
        if (alv <= bound) return ix;
      }
    }
  }
}

}  // namespace

std::uint64_t binomial(ChaCha12Rng& rng, std::uint64_t n, double p) noexcept {
  if (n == 0 || p <= 0.0) return 0;
  if (p >= 1.0) return n;
  const double q = std::fmin(p, 1.0 - p);
  const double nd = static_cast<double>(n);
  const double x = nd * q < 30.0 ? binomial_inversion(rng, nd, q) : binomial_btpe(rng, nd, q);
  std::uint64_t count = x <= 0.0 ? 0 : (x >= nd ? n : static_cast<std::uint64_t>(x));
  return p > 0.5 ? n - count : count;
}

}  // namespace kr::platform
