#include "unbinned/pdf/crystal_ball.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "core/try.hpp"
#include "platform/number_text.hpp"

namespace kr::unbinned::pdf {

using kr::platform::plain_float;

namespace {

constexpr std::string_view kSingle = "CrystalBallPdf";
constexpr std::string_view kDouble = "DoubleCrystalBallPdf";
// Limit per event, not per call; reaching it ends the whole sampling call with an error.
constexpr int kMaxAttempts = 100001;

Error tail_error(const char* side, double value) {
  return Error::validation(std::string("CrystalBall tail integral (") + side +
                           ") is not finite/positive: " + plain_float(value));
}

// Powers of u, the distance from the pole, at one limit of a tail integral: the integral is
// A / (n - 1) times the difference of p at its two limits.
struct TailEnd {
  double p;  // u^(1-n)
  double r;  // u^-n
  double j;  // p (-ln u - (n - 1) / (alpha u)); 0 in the limit u -> inf
};

// Needs u > 0 and n > 1. At u = inf both powers are already 0.
TailEnd tail_end(const CbTail& tl, double u) {
  const double p = std::pow(u, 1.0 - tl.n);
  const double r = std::pow(u, -tl.n);
  // The bracket is d ln p / dn: u itself moves with n, because b = n/alpha - alpha gives du/dn =
  // 1/alpha. An infinite u would make this 0 times infinity, a NaN, so the limit is put in by
  // hand.
  const double j = std::isinf(u) ? 0.0 : p * (-std::log(u) - (tl.n - 1.0) / (tl.alpha * u));
  return {p, r, j};
}

// (I, dI/dalpha, dI/dn) of the tail between u_near (the end nearer the core, smaller u)
// and u_far.
std::array<double, 3> tail_integral(const CbTail& tl, double u_near, double u_far) {
  const double a = std::exp(tl.log_a);
  const double nm1 = tl.n - 1.0;
  const double c = a / nm1;
  const TailEnd near = tail_end(tl, u_near);
  const TailEnd far = tail_end(tl, u_far);
  const double i = (near.p - far.p) * c;
  const double n_over_a = tl.n / tl.alpha;
  // The first term comes from d ln A / d alpha = -(alpha + n/alpha). The second comes from the
  // pole moving, du/d alpha = -(n/alpha^2 + 1); its factor n - 1 cancels the one in c, so a
  // appears here and not c.
  const double d_alpha = -i * (tl.alpha + n_over_a) + a * (tl.n / (tl.alpha * tl.alpha) + 1.0) * (near.r - far.r);
  // Three sources in turn: A through d ln A / dn = ln(n/alpha) + 1, the factor 1 / (n - 1), and
  // the powers of u at the two limits.
  const double d_n = i * (std::log(n_over_a) + 1.0) - i / nm1 + c * (near.j - far.j);
  return {i, d_alpha, d_n};
}

// Per-call constants of a tail's per-event terms at distance u from its pole:
// d ln g / d alpha = c_alpha0 + c_alpha1 / u, d ln g / d n = c_n0 - ln u - n_over_a / u.
struct TailConsts {
  double n_over_a;
  double c_alpha0;  // -(alpha + n/alpha)
  double c_alpha1;  // n (n/alpha^2 + 1)
  double c_n0;      // ln(n/alpha) + 1
};

// Both derivatives vanish at the switch point u = n/alpha. With alpha = 1 and n = 2, u is 2: the
// alpha term is -3 + 6/2 = 0 and the n term is ln 2 + 1 - ln 2 - 2/2 = 0. So an event on the
// boundary gets the same gradient from either branch.
TailConsts tail_consts(const CbTail& tl) {
  const double n_over_a = tl.n / tl.alpha;
  return {n_over_a, -(tl.alpha + n_over_a), tl.n * (tl.n / (tl.alpha * tl.alpha) + 1.0), std::log(n_over_a) + 1.0};
}

// mu and sigma with their checks, and the reciprocal every t is formed with.
struct Location {
  double mu;
  double sigma;
  double inv;
};

Result<Location> check_location(std::string_view type, std::span<const double> params, std::size_t count,
                                const char* names) {
  // The count has to be tested before params[0] and params[1] are read, and callers rely on it
  // before they index the tail parameters.
  if (params.size() != count)
    return fail(Error::validation(std::string(type) + " expects " + std::to_string(count) + " params (" + names +
                                  "), got " + std::to_string(params.size())));
  const double mu = params[0];
  const double sigma = params[1];
  // Written as a negated conjunction so that a NaN sigma, for which every comparison is false, is
  // rejected too.
  if (!(std::isfinite(mu) && std::isfinite(sigma) && sigma > 0.0))
    return fail(Error::validation(std::string(type) + " parameters must be finite with sigma > 0, got mu=" +
                                  plain_float(mu) + ", sigma=" + plain_float(sigma)));
  return Location{mu, sigma, 1.0 / sigma};
}

constexpr const char* kSingleNames = "mu, sigma, alpha, n";
constexpr const char* kDoubleNames = "mu, sigma, alpha_l, n_l, alpha_r, n_r";

// The tails are integrated with g(0) = 1 as their scale, not as a unit-area normal, so the normal
// probability is multiplied by sqrt(2 pi) before it can be added to them.
double core_mass(double lo, double hi) { return normal_mass(lo, hi) * kSqrt2Pi; }

Result<double> checked_norm(std::string_view type, double integral) {
  if (std::isfinite(integral) && integral > 0.0) return integral;
  return fail(Error::validation(std::string(type) + " normalization integral is not finite/positive: " +
                                plain_float(integral)));
}

// ---- single-tail density ----

struct Single {
  Location loc;
  CbTail tail;
};

// The location check runs first because it also proves there are four values, which makes
// params[2] and params[3] valid to read.
Result<Single> check_single(std::span<const double> params) {
  auto loc = check_location(kSingle, params, 4, kSingleNames);
  KR_TRY(loc);
  auto tail = CbTail::make(params[2], params[3]);
  KR_TRY(tail);
  return Single{*loc, *tail};
}

// The boundary t = -alpha goes to the tail here. In that branch u = b - t is at least n/alpha,
// hence positive, so the logarithm is defined.
double single_log_g(const CbTail& tl, double t) { return t > -tl.alpha ? -0.5 * t * t : tl.log_shape(tl.b - t); }

enum class Side { Left, Right };

// A tail's integral over [t1, t2], with its (alpha, n) derivatives when asked (else 0).
Result<std::array<double, 3>> tail_piece(const CbTail& tl, Side side, double t1, double t2, bool with_derivatives) {
  // Callers that need only the value skip the extra logarithms and powers. Either route fails when
  // the integral is not finite and positive, so callers must not pass an empty range.
  if (with_derivatives)
    return side == Side::Left ? tl.integral_and_derivatives_left(t1, t2) : tl.integral_and_derivatives_right(t1, t2);
  auto i = side == Side::Left ? tl.integral_left(t1, t2) : tl.integral_right(t1, t2);
  KR_TRY(i);
  return std::array<double, 3>{*i, 0.0, 0.0};
}

// I and its (alpha, n) derivatives over [t_lo, t_hi].
Result<std::array<double, 3>> single_norm(const CbTail& tl, double t_lo, double t_hi, bool with_derivatives) {
  std::array<double, 3> out{0.0, 0.0, 0.0};
  const double switch_t = -tl.alpha;
  // Three cases: range wholly in the tail, wholly in the core, or across the switch point. For
  // alpha = 1.5 and a range of [-3, 2] the last applies: tail over [-3, -1.5] plus core over
  // [-1.5, 2].
  if (switch_t >= t_hi) {
    auto tail = tail_piece(tl, Side::Left, t_lo, t_hi, with_derivatives);
    KR_TRY(tail);
    out = *tail;
  } else if (switch_t <= t_lo) {
    // The core shape does not depend on alpha or n, so their derivatives stay 0.
    out[0] = core_mass(t_lo, t_hi);
  } else {
    auto tail = tail_piece(tl, Side::Left, t_lo, switch_t, with_derivatives);
    KR_TRY(tail);
    out = *tail;
    // Only the value gains a core part. Moving alpha shifts the tail's upper limit and the core's
    // lower limit together, and because g is continuous there the two effects cancel, leaving the
    // tail's derivatives complete.
    out[0] = out[0] + core_mass(switch_t, t_hi);
  }
  auto norm = checked_norm(kSingle, out[0]);
  KR_TRY(norm);
  return out;
}

// ---- double-tail density ----

struct Double {
  Location loc;
  CbTail left;
  CbTail right;
};

// Both alphas are required to be positive, so -alpha_l < alpha_r and the two tails cannot overlap;
// the branch tests and the piecewise integral depend on that.
Result<Double> check_double(std::span<const double> params) {
  auto loc = check_location(kDouble, params, 6, kDoubleNames);
  KR_TRY(loc);
  auto left = CbTail::make(params[2], params[3]);
  KR_TRY(left);
  auto right = CbTail::make(params[4], params[5]);
  KR_TRY(right);
  return Double{*loc, *left, *right};
}

// The strict comparisons leave both switch points in the core, and the event loop of the gradient
// method must split in the same way.
double double_log_g(const CbTail& l, const CbTail& r, double t) {
  if (t < -l.alpha) return l.log_shape(l.b - t);
  if (t > r.alpha) return r.log_shape(r.b + t);
  return -0.5 * t * t;
}

// I and its (alpha_l, n_l, alpha_r, n_r) derivatives over [t_lo, t_hi], summed low tail,
// core, high tail.
Result<std::array<double, 5>> double_norm(const Double& d, double t_lo, double t_hi, bool with_derivatives) {
  // Layout is I, then alpha_l, n_l, alpha_r, n_r. Slots of a tail that the range does not reach
  // stay 0.
  std::array<double, 5> out{0.0, 0.0, 0.0, 0.0, 0.0};
  // Adds a tail piece to I and puts its two derivatives at out[slot], out[slot + 1].
  const auto add_tail = [&](const CbTail& tl, Side side, double t1, double t2, std::size_t slot) -> Result<void> {
    auto piece = tail_piece(tl, side, t1, t2, with_derivatives);
    KR_TRY(piece);
    out[0] = out[0] + (*piece)[0];
    out[slot] = (*piece)[1];
    out[slot + 1] = (*piece)[2];
    return {};
  };
  // The min covers a range that ends inside the low tail. With alpha_l = 1, alpha_r = 2 and a
  // range of [-3, -2], the tail is integrated over [-3, -2], then lo = -1 exceeds hi = -2 so the
  // core is skipped, and the high tail is not reached.
  if (-d.left.alpha > t_lo) {
    KR_TRY(add_tail(d.left, Side::Left, t_lo, std::min(-d.left.alpha, t_hi), 1));
  }
  const double lo = std::max(-d.left.alpha, t_lo);
  const double hi = std::min(d.right.alpha, t_hi);
  // Without this test a range lying wholly in one tail would add a core mass over reversed limits.
  if (hi > lo) out[0] = out[0] + core_mass(lo, hi);
  if (d.right.alpha < t_hi) {
    KR_TRY(add_tail(d.right, Side::Right, std::max(d.right.alpha, t_lo), t_hi, 3));
  }
  auto norm = checked_norm(kDouble, out[0]);
  KR_TRY(norm);
  return out;
}

// The Hessian of a tail's antiderivative F(u) = A u^(1-n) / (n - 1) by (alpha, n) at a fixed
// t (u = B - t or B + t): F_ij = F ((ln F)_ij + (ln F)_i (ln F)_j), with P = n / alpha^2 + 1,
//   (ln F)_alpha = -(n / alpha + alpha) + (n - 1) P / u,
//   (ln F)_n = ln(n / alpha) + 1 - ln u - (n - 1) / (alpha u) - 1 / (n - 1),
//   (ln F)_alpha,alpha = n / alpha^2 - 1 - 2 n (n - 1) / (alpha^3 u) + (n - 1) P^2 / u^2,
//   (ln F)_alpha,n = -1 / alpha + P / u + (n - 1) (1 / (alpha^2 u) - P / (alpha u^2)),
//   (ln F)_n,n = 1 / n - 2 / (alpha u) + (n - 1) / (alpha^2 u^2) + 1 / (n - 1)^2;
// 0 at an infinite u.
std::array<double, 3> tail_end_hessian(const CbTail& tl, double u) {
  // The power tends to 0 while ln u tends to infinity, and their product would be NaN rather than
  // the limit.
  if (std::isinf(u)) return {0.0, 0.0, 0.0};
  const double al = tl.alpha, n = tl.n, nm1 = n - 1.0;
  // F is positive because n > 1, which allows the second derivatives to be built from those of ln
  // F.
  const double f = std::exp(tl.log_a) * std::pow(u, -nm1) / nm1;
  const double pp = n / (al * al) + 1.0, iu = 1.0 / u;
  const double la = -(n / al + al) + nm1 * pp * iu;
  const double ln = std::log(n / al) + 1.0 - std::log(u) - nm1 / al * iu - 1.0 / nm1;
  const double laa = n / (al * al) - 1.0 - 2.0 * n * nm1 / (al * al * al) * iu + nm1 * pp * pp * iu * iu;
  const double lan = -1.0 / al + pp * iu + nm1 * (iu / (al * al) - pp / al * iu * iu);
  const double lnn = 1.0 / n - 2.0 / al * iu + nm1 / (al * al) * iu * iu + 1.0 / (nm1 * nm1);
  // Order of the entries: alpha-alpha, alpha-n, n-n.
  return {f * (laa + la * la), f * (lan + la * ln), f * (lnn + ln * ln)};
}

// One end t of the range: g, its slope g' and its derivatives by the tail parameters of the
// tail t lies in (alpha, n at `slot` and `slot` + 1 of the parameter list, slot 0: in the
// core), each with the powers of t the second derivatives take; all 0 at an infinite t.
struct RangeEnd {
  double g = 0.0, tg = 0.0, gp = 0.0, tgp = 0.0, ttgp = 0.0;
  double ga = 0.0, gn = 0.0;
  std::size_t slot = 0;
};

// A null high means there is no upper tail, so large t counts as core. An end exactly on a switch
// point is also treated as core, which loses nothing because g's alpha and n derivatives are 0
// there.
RangeEnd range_end(const CbTail& low, const CbTail* high, double t) {
  RangeEnd e;
  // Returning early keeps products such as t * g from becoming infinity times 0.
  if (std::isinf(t)) return e;
  const CbTail* tl = nullptr;
  double u = 0.0, sign = 1.0;
  if (t < -low.alpha) {
    tl = &low, u = low.b - t, e.slot = 2;
  } else if (high && t > high->alpha) {
    tl = high, u = high->b + t, sign = -1.0, e.slot = 4;
  }
  if (tl) {
    e.g = std::exp(tl->log_shape(u));
    // On the low side u shrinks as t grows, so g rises with slope +n/u * g; on the high side u
    // grows with t and sign turns the slope negative.
    e.gp = sign * tl->n / u * e.g;
    const TailConsts k = tail_consts(*tl);
    e.ga = e.g * (k.c_alpha0 + k.c_alpha1 / u);
    e.gn = e.g * (k.c_n0 - std::log(u) - k.n_over_a / u);
  } else {
    e.g = std::exp(-0.5 * t * t);
    e.gp = -t * e.g;
  }
  e.tg = t * e.g, e.tgp = t * e.gp, e.ttgp = t * e.tgp;
  return e;
}

// The Hessian of ln I by (mu, sigma, alpha_l, n_l[, alpha_h, n_h]) (ns x ns, row after row)
// from I, its gradient and the second derivatives of I: at the ends t_lo, t_hi (dt/dmu =
// -1/sigma, dt/dsigma = -t/sigma)
//   I_mu,mu = (g'_hi - g'_lo) / sigma^2,
//   I_mu,sigma = (g_hi - g_lo + t_hi g'_hi - t_lo g'_lo) / sigma^2,
//   I_sigma,sigma = (2 t_hi g_hi - 2 t_lo g_lo + t_hi^2 g'_hi - t_lo^2 g'_lo) / sigma^2,
//   I_mu,tau = (g_tau(t_lo) - g_tau(t_hi)) / sigma, I_sigma,tau = (t_lo g_tau(t_lo) - t_hi g_tau(t_hi)) / sigma,
// and by the tail parameters the tails' integrals of the second derivatives of g with the
// limits held (g and its derivatives by alpha and n are continuous at the switch points,
// so their moving adds nothing).
template <std::size_t Ns>
std::array<double, Ns * Ns> log_i_hessian(const CbTail& low, const CbTail* high, double sigma, double t_lo,
                                          double t_hi, double integral, const std::array<double, Ns>& grad_i) {
  // Starts at zero because entries are accumulated with +=. Up to the last loop only the upper
  // triangle is filled, which works because slot is at least 2 and so lies to the right of rows 0
  // and 1.
  std::array<double, Ns * Ns> h{};
  auto at = [&](std::size_t r, std::size_t c) -> double& { return h[r * Ns + c]; };
  const double is = 1.0 / sigma, is2 = is * is;
  const RangeEnd lo = range_end(low, high, t_lo), hi = range_end(low, high, t_hi);
  at(0, 0) = (hi.gp - lo.gp) * is2;
  at(0, 1) = (hi.g - lo.g + hi.tgp - lo.tgp) * is2;
  at(1, 1) = (2.0 * (hi.tg - lo.tg) + hi.ttgp - lo.ttgp) * is2;
  // The sign is + for the lower end and - for the upper one, since raising mu or sigma moves both
  // limits and they enter the integral with opposite signs.
  for (const auto& [e, sign, t] : {std::tuple{lo, 1.0, t_lo}, std::tuple{hi, -1.0, t_hi}}) {
    // A core end does not depend on the tail parameters. An infinite end also has slot 0 and is
    // skipped here.
    if (e.slot == 0) continue;
    const double tt = std::isinf(t) ? 0.0 : t;
    at(0, e.slot) += sign * e.ga * is;
    at(0, e.slot + 1) += sign * e.gn * is;
    at(1, e.slot) += sign * tt * e.ga * is;
    at(1, e.slot + 1) += sign * tt * e.gn * is;
  }
  const auto add_tail = [&](const CbTail& tl, double u_near, double u_far, std::size_t slot) {
    const auto near = tail_end_hessian(tl, u_near), far = tail_end_hessian(tl, u_far);
    // The antiderivative falls as u grows, so the integral is its value at the near end minus that
    // at the far end, and the second derivatives follow the same order.
    at(slot, slot) += near[0] - far[0];
    at(slot, slot + 1) += near[1] - far[1];
    at(slot + 1, slot + 1) += near[2] - far[2];
  };
  if (-low.alpha > t_lo) add_tail(low, low.b - std::min(-low.alpha, t_hi), low.b - t_lo, 2);
  if (high && high->alpha < t_hi) add_tail(*high, high->b + std::max(high->alpha, t_lo), high->b + t_hi, 4);
  for (std::size_t r = 0; r < Ns; ++r) {
    for (std::size_t c = r; c < Ns; ++c) {
      const double v = at(r, c) / integral - (grad_i[r] / integral) * (grad_i[c] / integral);
      at(r, c) = v;
      at(c, r) = v;
    }
  }
  return h;
}

// Rejection sampling of t on [t_a, t_b] under the envelope 1, x = t sigma + mu.
template <class LogG>
Result<std::vector<double>> rejection_sample(std::string_view type, const Location& loc, double low, double high,
                                             std::uint64_t n_events, kr::platform::ChaCha12Rng& rng,
                                             LogG&& log_g) {
  const double t_a = (low - loc.mu) * loc.inv;
  const double t_b = (high - loc.mu) * loc.inv;
  // Also catches bounds that differ in x but collapse in t. With mu = 1e20, low = 0 and high = 1
  // both subtractions round to -1e20, so there is no width to draw from. NaN limits fail here as
  // well.
  if (!(t_a < t_b))
    return fail(Error::validation(std::string(type) + " sample has degenerate t-range: t_a=" + plain_float(t_a) +
                                  ", t_b=" + plain_float(t_b)));
  std::vector<double> draws;
  draws.reserve(n_events);
  for (std::uint64_t i = 0; i < n_events; ++i) {
    bool accepted = false;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      // The position must be drawn before the acceptance number; swapping them would change the
      // events obtained from a given generator state.
      const double t = uniform_open_closed(rng) * (t_b - t_a) + t_a;
      const double g = std::exp(log_g(t));
      // Accepts with probability g, which is valid because g peaks at 1 at t = 0. The mean
      // acceptance is I / (t_b - t_a): a nearly Gaussian shape on [-10, 10] gives about 2.507 /
      // 20, or roughly eight attempts per event, and wide ranges cost proportionally more.
      if (g >= uniform_open_closed(rng)) {
        // Going back from t to x can round just past a bound, so the result is clamped to keep
        // events within the support.
        draws.push_back(std::min(std::max(t * loc.sigma + loc.mu, low), high));
        accepted = true;
        break;
      }
    }
    // One event without an accepted proposal discards all draws made so far, while the generator
    // stays advanced.
    if (!accepted)
      return fail(Error::computation(std::string(type) + " sample rejection loop exceeded max iterations"));
  }
  return draws;
}

}  // namespace

// ---- CbTail ----

Result<CbTail> CbTail::make(double alpha, double n) {
  if (!(std::isfinite(alpha) && alpha > 0.0))
    return fail(Error::validation("CrystalBall alpha must be finite and > 0, got " + plain_float(alpha)));
  // At n = 1 the factor 1 / (n - 1) is undefined, and for smaller n a tail reaching to infinity
  // would have no finite integral.
  if (!(std::isfinite(n) && n > 1.0))
    return fail(Error::validation("CrystalBall n must be finite and > 1, got " + plain_float(n)));
  // A is kept as a logarithm because (n/alpha)^n overflows easily: n = 200 with alpha = 0.01 is
  // about 1e860, while its logarithm is near 1981. With alpha = 1 and n = 2, log_a = -0.5 + 2 ln 2
  // = 0.886 and b = 1; at t = -1, u = 2 and log_shape gives 0.886 - 1.386 = -0.5, the core's value
  // there.
  return CbTail{alpha, n, -0.5 * alpha * alpha + std::log(n / alpha) * n, n / alpha - alpha};
}

double CbTail::log_shape(double u) const { return log_a - n * std::log(u); }

Result<double> CbTail::integral_left(double t1, double t2) const {
  // t2 lies nearer the core, so its power is the larger and comes first. For alpha = 1, n = 2 over
  // (-inf, -1] the powers are 1/2 and 0 and A is 2.426, giving 1.213. If both powers round to the
  // same number the result is 0, which is reported as an error.
  const double i = (std::pow(b - t2, -(n - 1.0)) - std::pow(b - t1, -(n - 1.0))) * (std::exp(log_a) / (n - 1.0));
  if (std::isfinite(i) && i > 0.0) return i;
  return fail(tail_error("left", i));
}

Result<double> CbTail::integral_right(double t1, double t2) const {
  // Mirror of the low side: u = b + t grows with t, so here t1 is the end nearer the core.
  const double i = (std::pow(t1 + b, -(n - 1.0)) - std::pow(t2 + b, -(n - 1.0))) * (std::exp(log_a) / (n - 1.0));
  if (std::isfinite(i) && i > 0.0) return i;
  return fail(tail_error("right", i));
}

Result<std::array<double, 3>> CbTail::integral_and_derivatives_left(double t1, double t2) const {
  // On this side the near end is t2, so the limits are passed in swapped order.
  const auto out = tail_integral(*this, b - t2, b - t1);
  if (std::isfinite(out[0]) && out[0] > 0.0) return out;
  return fail(tail_error("left", out[0]));
}

Result<std::array<double, 3>> CbTail::integral_and_derivatives_right(double t1, double t2) const {
  const auto out = tail_integral(*this, t1 + b, t2 + b);
  if (std::isfinite(out[0]) && out[0] > 0.0) return out;
  return fail(tail_error("right", out[0]));
}

// ---- CrystalBallPdf ----

Result<void> CrystalBallPdf::log_prob_batch(const EventStore& events, std::span<const double> params,
                                            std::span<double> out) const {
  auto s = check_single(params);
  KR_TRY(s);
  // Parameter, length, column and normalisation failures return before the loop, so out is not
  // written on those paths.
  if (auto ok = check_length(kSingle, "out", events.n_events(), out.size()); !ok) return ok;
  auto col = lookup(events);
  KR_TRY(col);
  const Location& loc = s->loc;
  const CbTail& tl = s->tail;
  auto norm = single_norm(tl, (col->low - loc.mu) * loc.inv, (col->high - loc.mu) * loc.inv, false);
  KR_TRY(norm);
  // The integral is taken in t, and dx = sigma dt, so the density in x needs this extra term.
  const double ln_sigma = std::log(loc.sigma);
  const double ln_i = std::log((*norm)[0]);

  const double* x = col->x.data();
  double* o = out.data();
  const std::size_t n = col->x.size();
  const double switch_t = -tl.alpha;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = (x[i] - loc.mu) * loc.inv;
    // Same split as single_log_g, written out for the loop; a change to the shape has to be made
    // in both, and in the gradient loop.
    const double ln_g = t > switch_t ? -0.5 * t * t : tl.log_a - tl.n * std::log(tl.b - t);
    o[i] = (ln_g - ln_sigma) - ln_i;
  }
  return {};
}

Result<void> CrystalBallPdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                                 std::span<double> out_logp, std::span<double> out_grad) const {
  auto s = check_single(params);
  KR_TRY(s);
  if (auto ok = check_grad_lengths(kSingle, events.n_events(), 4, out_logp.size(), out_grad.size()); !ok) return ok;
  auto col = lookup(events);
  KR_TRY(col);
  const Location& loc = s->loc;
  const CbTail& tl = s->tail;
  const double t_lo = (col->low - loc.mu) * loc.inv;
  const double t_hi = (col->high - loc.mu) * loc.inv;
  auto norm = single_norm(tl, t_lo, t_hi, true);
  KR_TRY(norm);
  const double integral = (*norm)[0];
  const double ln_sigma = std::log(loc.sigma);
  const double ln_i = std::log(integral);
  const double inv = loc.inv;
  const double g_lo = std::exp(single_log_g(tl, t_lo));
  const double g_hi = std::exp(single_log_g(tl, t_hi));
  // Only the limits of the t range depend on mu, each moving by -1/sigma per unit, which leaves
  // the difference of g at the two ends.
  const double d_mu = inv * (g_lo - g_hi) / integral;
  // The limits move by -t/sigma here. An infinite bound pairs an infinite t with g = 0, and the
  // helper supplies the limit 0 for that product.
  const double d_sigma = inv * (times_vanishing(t_lo, g_lo) - times_vanishing(t_hi, g_hi)) / integral;
  const double d_alpha = (*norm)[1] / integral;
  const double d_n = (*norm)[2] / integral;
  const TailConsts k = tail_consts(tl);

  const double* x = col->x.data();
  double* lp = out_logp.data();
  double* g = out_grad.data();
  const std::size_t n = col->x.size();
  const double switch_t = -tl.alpha;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = (x[i] - loc.mu) * inv;
    double ln_g, slope, w_alpha, w_n;
    if (t > switch_t) {
      ln_g = -0.5 * t * t;
      // slope is d ln g / dt, from which both the mu and the sigma derivatives are formed.
      slope = -t;
      w_alpha = 0.0;
      w_n = 0.0;
    } else {
      const double u = tl.b - t;
      const double ln_u = std::log(u);
      ln_g = tl.log_a - tl.n * ln_u;
      slope = tl.n / u;
      w_alpha = k.c_alpha0 + k.c_alpha1 / u;
      w_n = k.c_n0 - ln_u - k.n_over_a / u;
    }
    lp[i] = (ln_g - ln_sigma) - ln_i;
    g[4 * i] = slope * -inv - d_mu;
    // The middle -inv comes from -ln sigma. For mu = 0, sigma = 2 and x = 2, t = 1 and slope = -1,
    // so 0.5 - 0.5 leaves just -d_sigma.
    g[4 * i + 1] = ((-t * inv * slope) - inv) - d_sigma;
    g[4 * i + 2] = w_alpha - d_alpha;
    g[4 * i + 3] = w_n - d_n;
  }
  return {};
}

Result<EventStore> CrystalBallPdf::sample(std::span<const double> params, std::uint64_t n_events, Support support,
                                          kr::platform::ChaCha12Rng& rng) const {
  // Makes a wrong count the first error reported, ahead of any support problem; with this size
  // check_location is certain to fail, so taking its error is valid.
  if (params.size() != 4) return fail(check_location(kSingle, params, 4, kSingleNames).error());
  KR_TRY(check_support_count(kSingle, support));
  auto s = check_single(params);
  KR_TRY(s);
  // Reading the first interval depends on the support count check above.
  const auto [low, high] = support.front();
  // The density accepts infinite bounds but uniform proposals need a finite width.
  KR_TRY(check_finite_support(kSingle, low, high));
  const CbTail tl = s->tail;
  auto draws = rejection_sample(kSingle, s->loc, low, high, n_events, rng,
                                [&tl](double t) { return single_log_g(tl, t); });
  KR_TRY(draws);
  return sample_store(low, high, std::move(*draws));
}

// ---- DoubleCrystalBallPdf ----

Result<void> DoubleCrystalBallPdf::log_prob_batch(const EventStore& events, std::span<const double> params,
                                                  std::span<double> out) const {
  auto d = check_double(params);
  KR_TRY(d);
  if (auto ok = check_length(kDouble, "out", events.n_events(), out.size()); !ok) return ok;
  auto col = lookup(events);
  KR_TRY(col);
  const Location& loc = d->loc;
  auto norm = double_norm(*d, (col->low - loc.mu) * loc.inv, (col->high - loc.mu) * loc.inv, false);
  KR_TRY(norm);
  const double ln_sigma = std::log(loc.sigma);
  const double ln_i = std::log((*norm)[0]);

  const double* x = col->x.data();
  double* o = out.data();
  const std::size_t n = col->x.size();
  const CbTail l = d->left;
  const CbTail r = d->right;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = (x[i] - loc.mu) * loc.inv;
    o[i] = (double_log_g(l, r, t) - ln_sigma) - ln_i;
  }
  return {};
}

Result<DoubleCrystalBallPdf::Norm> DoubleCrystalBallPdf::log_norm(double low, double high,
                                                                 std::span<const double> params) {
  auto d = check_double(params);
  KR_TRY(d);
  const Location& loc = d->loc;
  const double inv = loc.inv;
  const double t_lo = (low - loc.mu) * inv;
  const double t_hi = (high - loc.mu) * inv;
  auto norm = double_norm(*d, t_lo, t_hi, true);
  KR_TRY(norm);
  const double integral = (*norm)[0];
  const double g_lo = std::exp(double_log_g(d->left, d->right, t_lo));
  const double g_hi = std::exp(double_log_g(d->left, d->right, t_hi));
  Norm out{std::log(loc.sigma), std::log(integral), {}};
  out.d[0] = inv * (g_lo - g_hi) / integral;
  out.d[1] = inv * (times_vanishing(t_lo, g_lo) - times_vanishing(t_hi, g_hi)) / integral;
  for (std::size_t q = 0; q < 4; ++q) out.d[q + 2] = (*norm)[q + 1] / integral;
  return out;
}

Result<std::array<double, 36>> DoubleCrystalBallPdf::log_norm_hessian(double low, double high,
                                                                      std::span<const double> params) {
  auto d = check_double(params);
  KR_TRY(d);
  auto norm = log_norm(low, high, params);
  KR_TRY(norm);
  const double inv = d->loc.inv;
  const double integral = std::exp(norm->ln_i);
  std::array<double, 6> grad_i;
  for (std::size_t q = 0; q < 6; ++q) grad_i[q] = norm->d[q] * integral;
  const auto h = log_i_hessian<6>(d->left, &d->right, d->loc.sigma, (low - d->loc.mu) * inv, (high - d->loc.mu) * inv,
                                  integral, grad_i);
  // A single non-finite entry rejects the whole matrix, using the normalisation error with
  // infinity as the reported value.
  for (double v : h)
    if (!std::isfinite(v)) return fail(checked_norm(kDouble, HUGE_VAL).error());
  return h;
}

Result<std::array<double, 16>> CrystalBallPdf::log_norm_hessian(double low, double high,
                                                                std::span<const double> params) {
  auto s = check_single(params);
  KR_TRY(s);
  const Location& loc = s->loc;
  const double t_lo = (low - loc.mu) * loc.inv, t_hi = (high - loc.mu) * loc.inv;
  auto norm = single_norm(s->tail, t_lo, t_hi, true);
  KR_TRY(norm);
  const double integral = (*norm)[0];
  const double g_lo = std::exp(single_log_g(s->tail, t_lo)), g_hi = std::exp(single_log_g(s->tail, t_hi));
  // Derivatives of I, not of ln I: unlike in the gradient method there is no division by the
  // integral here.
  const std::array<double, 4> grad_i{loc.inv * (g_lo - g_hi),
                                     loc.inv * (times_vanishing(t_lo, g_lo) - times_vanishing(t_hi, g_hi)),
                                     (*norm)[1], (*norm)[2]};
  const auto h = log_i_hessian<4>(s->tail, nullptr, loc.sigma, t_lo, t_hi, integral, grad_i);
  for (double v : h)
    if (!std::isfinite(v)) return fail(checked_norm(kSingle, HUGE_VAL).error());
  return h;
}

Result<void> DoubleCrystalBallPdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                                       std::span<double> out_logp,
                                                       std::span<double> out_grad) const {
  auto d = check_double(params);
  KR_TRY(d);
  if (auto ok = check_grad_lengths(kDouble, events.n_events(), 6, out_logp.size(), out_grad.size()); !ok) return ok;
  auto col = lookup(events);
  KR_TRY(col);
  const Location& loc = d->loc;
  const double inv = loc.inv;
  auto norm = log_norm(col->low, col->high, params);
  KR_TRY(norm);
  const double ln_sigma = norm->ln_sigma;
  const double ln_i = norm->ln_i;
  const double d_mu = norm->d[0];
  const double d_sigma = norm->d[1];
  // Points into norm, which must stay alive until the event loop has finished.
  const double* d_tail = norm->d.data() + 2;
  const CbTail l = d->left;
  const CbTail r = d->right;
  const TailConsts kl = tail_consts(l);
  const TailConsts kr = tail_consts(r);

  const double* x = col->x.data();
  double* lp = out_logp.data();
  double* g = out_grad.data();
  const std::size_t n = col->x.size();
  for (std::size_t i = 0; i < n; ++i) {
    const double t = (x[i] - loc.mu) * inv;
    double ln_g, slope;
    // An event in one tail, or in the core, keeps zeros for the parameters that do not shape g
    // there; their gradient is still non-zero in general through the normalisation subtracted
    // below.
    double w[4] = {0.0, 0.0, 0.0, 0.0};
    if (t < -l.alpha) {
      const double u = l.b - t;
      const double ln_u = std::log(u);
      ln_g = l.log_a - l.n * ln_u;
      slope = l.n / u;
      w[0] = kl.c_alpha0 + kl.c_alpha1 / u;
      w[1] = kl.c_n0 - ln_u - kl.n_over_a / u;
    } else if (t > r.alpha) {
      const double u = r.b + t;
      const double ln_u = std::log(u);
      ln_g = r.log_a - r.n * ln_u;
      // Negative, as g falls with growing t on this side.
      slope = -r.n / u;
      w[2] = kr.c_alpha0 + kr.c_alpha1 / u;
      w[3] = kr.c_n0 - ln_u - kr.n_over_a / u;
    } else {
      ln_g = -0.5 * t * t;
      slope = -t;
    }
    lp[i] = (ln_g - ln_sigma) - ln_i;
    double* gi = g + 6 * i;
    gi[0] = slope * -inv - d_mu;
    gi[1] = ((-t * inv * slope) - inv) - d_sigma;
    gi[2] = w[0] - d_tail[0];
    gi[3] = w[1] - d_tail[1];
    gi[4] = w[2] - d_tail[2];
    gi[5] = w[3] - d_tail[3];
  }
  return {};
}

Result<EventStore> DoubleCrystalBallPdf::sample(std::span<const double> params, std::uint64_t n_events,
                                                Support support, kr::platform::ChaCha12Rng& rng) const {
  // Same order of checks as in the single-tail sampler: count, support, parameter values, then
  // finite bounds.
  if (params.size() != 6) return fail(check_location(kDouble, params, 6, kDoubleNames).error());
  KR_TRY(check_support_count(kDouble, support));
  auto d = check_double(params);
  KR_TRY(d);
  const auto [low, high] = support.front();
  KR_TRY(check_finite_support(kDouble, low, high));
  const CbTail l = d->left;
  const CbTail r = d->right;
  auto draws = rejection_sample(kDouble, d->loc, low, high, n_events, rng,
                                [&l, &r](double t) { return double_log_g(l, r, t); });
  KR_TRY(draws);
  return sample_store(low, high, std::move(*draws));
}

}  // namespace kr::unbinned::pdf
