"""References for the analytic event-level pdfs.

Usage: pdf_oracle.py eval EVALUATIONS.txt | pdf_oracle.py sample SAMPLES.txt

eval: every case ("case kind low high n_params n_events", the parameters, then per event
"x ln_p grad...") is checked
  - ln p against scipy (truncnorm; truncexpon or expon, mirrored for rising slopes;
    crystalball renormalised on the bounds) to 1e-12 relative (absolute where |ln p| < 1);
    and every ln p against 34-digit mpmath (quadrature for the Crystal Balls), which alone
    judges the double Crystal Ball (scipy lacks it) and Crystal Ball ranges above the peak
    (where scipy's cdf loses digits);
  - every gradient entry against 34-digit mpmath: derivatives of the closed-form log shape,
    minus the derivative of the log normalisation, which for the Crystal Balls is
    numerical quadrature differentiated numerically (independent of the closed-form tail
    integrals and their derivatives), tolerance 1e-12 relative (absolute below 1).
sample: a Kolmogorov-Smirnov test of each sample against the truncated distribution's
CDF; the seeds are fixed, so a sound sampler passes the 1e-4 floor every time.
"""
import functools
import math
import sys

import mpmath as mp
import numpy as np
from scipy import integrate, special, stats

mp.mp.dps = 34
RTOL = 1e-12
P_FLOOR = 1e-4


def read_cases(path):
    with open(path) as f:
        lines = [ln.split() for ln in f if ln.strip()]
    i = 0
    while i < len(lines):
        head = lines[i]
        assert head[0] == "case", head
        kind, low, high, k, n = head[1], float(head[2]), float(head[3]), int(head[4]), int(head[5])
        params = [float(v) for v in lines[i + 1]]
        assert len(params) == k
        yield kind, params, low, high, n, lines, i + 2
        i += 2 + (n if sys.argv[1] == "eval" else 1)


# ---- log shapes in x (mpmath), unnormalised ----

def cb_tail_log(t, alpha, n):
    # A (b - t)^-n with A = (n/alpha)^n exp(-alpha^2/2), b = n/alpha - alpha
    return n * mp.log(n / alpha) - alpha * alpha / 2 - n * mp.log(n / alpha - alpha - t)


@functools.lru_cache(maxsize=None)
def voigt_widths(sigma, gamma):
    """(eta, Gaussian sd, Lorentzian half-width) of the pseudo-Voigt, both components at
    the combined FWHM f."""
    c = mp.sqrt(2 * mp.log(2))
    fg, fl = 2 * sigma * c, 2 * gamma
    f = (fg**5 + mp.mpf("2.69269") * fg**4 * fl + mp.mpf("2.42843") * fg**3 * fl**2
         + mp.mpf("4.47163") * fg**2 * fl**3 + mp.mpf("0.07842") * fg * fl**4 + fl**5) ** mp.mpf("0.2")
    r = fl / f
    e = mp.mpf("1.36603") * r - mp.mpf("0.47719") * r**2 + mp.mpf("0.11116") * r**3
    return min(max(e, 0), 1), f / (2 * c), f / 2


def voigt_shape(p, x, m=mp):
    mu, (e, s, g) = p[0], voigt_widths(mp.mpf(p[1]), mp.mpf(p[2]))
    if m is math:
        e, s, g = float(e), float(s), float(g)
    d = x - mu
    return ((1 - e) * m.exp(-d * d / (2 * s * s)) / (s * m.sqrt(2 * m.pi))
            + e * g / ((g * g + d * d) * m.pi))


def log_shape(kind, p, x, bounds):
    x = mp.mpf(x)
    if kind == "exponential":
        return p[0] * x
    if kind == "argus":
        t = 1 - (x / mp.mpf(bounds[1])) ** 2
        return p[0] * t + p[1] * mp.log(t) + mp.log(x) if x > 0 and t > 0 else mp.ninf
    if kind == "chebyshev":
        lo, hi = bounds
        xp = min(max((2 * x - (lo + hi)) / (hi - lo), -1), 1)
        return mp.log(1 + sum(c * mp.chebyt(k + 1, xp) for k, c in enumerate(p)))
    if kind == "voigtian":
        return mp.log(voigt_shape(p, x))
    mu, sigma = p[0], p[1]
    t = (x - mu) / sigma
    if kind == "gaussian":
        return -t * t / 2
    if kind == "crystal_ball":
        return -t * t / 2 if t > -p[2] else cb_tail_log(t, p[2], p[3])
    al, nl, ar, nr = p[2], p[3], p[4], p[5]
    if t < -al:
        return cb_tail_log(t, al, nl)
    if t > ar:
        return cb_tail_log(-t, ar, nr)
    return -t * t / 2


@functools.lru_cache(maxsize=None)
def log_norm_cached(kind, p, low, high):
    return log_norm(kind, list(p), low, high)


def log_norm(kind, p, low, high):
    """ln of the integral of exp(log_shape) over [low, high] in x."""
    lo, hi = mp.mpf(low), mp.mpf(high)
    if kind == "exponential":
        lam = p[0]
        if lam == 0:
            return mp.log(hi - lo)
        # ln |e^(lam hi) - e^(lam lo)| - ln |lam|, relative to the larger exponent
        a, b = lam * lo, lam * hi
        big, small = max(a, b), min(a, b)
        return big + mp.log(-mp.expm1(small - big)) - mp.log(abs(lam))
    if kind == "argus":
        a = max(lo, 0)
        return mp.log(mp.quad(lambda x: mp.exp(log_shape(kind, p, x, (low, high))), [a, (a + hi) / 2, hi]))
    if kind == "chebyshev":
        return mp.log(mp.quad(lambda x: mp.exp(log_shape(kind, p, x, (low, high))), [lo, hi]))
    mu, sigma = p[0], p[1]
    if kind == "voigtian":
        # quadrature split at the peak and at +-20 widths around it
        w = 20 * (sigma + p[2])
        pts = [lo] + sorted(c for c in (mu - w, mu, mu + w) if lo < c < hi) + [hi]
        return mp.log(mp.quad(lambda x: voigt_shape(p, x), pts))
    if kind == "gaussian":
        zl, zh = (lo - mu) / sigma, (hi - mu) / sigma
        mass = mp.ncdf(zh) - mp.ncdf(zl) if zl < 0 else mp.ncdf(-zl) - mp.ncdf(-zh)
        return mp.log(sigma * mp.sqrt(2 * mp.pi) * mass)
    cuts = [mu]
    if kind == "crystal_ball":
        cuts.append(mu - p[2] * sigma)
    else:
        cuts += [mu - p[2] * sigma, mu + p[4] * sigma]
    pts = [lo] + sorted(c for c in cuts if lo < c < hi) + [hi]
    val = mp.quad(lambda x: mp.exp(log_shape(kind, p, x, (low, high))), pts)
    return mp.log(val)


def partial(f, p, m):
    """d f / d p[m] by a central difference at 34 digits with a step of 1e-14 relative
    (1e-16 absolute at least): the truncation error is ~1e-14 even where the second
    derivative jumps (an event at a Crystal Ball switch point), the rounding error ~1e-18."""
    h = mp.mpf("1e-14") * max(abs(p[m]), mp.mpf("1e-2"))

    def at(v):
        q = [mp.mpf(c) for c in p]
        q[m] = v
        return f(q)
    return (at(p[m] + h) - at(p[m] - h)) / (2 * h)


def scipy_logp(kind, p, low, high, x):
    if kind == "gaussian":
        mu, s = p
        return stats.truncnorm.logpdf(x, (low - mu) / s, (high - mu) / s, loc=mu, scale=s)
    if kind == "exponential":
        lam = p[0]
        if lam == 0:
            return -math.log(high - low)
        r = abs(lam)
        # rising slopes are the falling distribution mirrored at 0
        y, lo, hi = (x, low, high) if lam < 0 else (-x, -high, -low)
        if math.isinf(hi):
            return stats.expon.logpdf(y, loc=lo, scale=1 / r)
        return stats.truncexpon.logpdf(y, (hi - lo) * r, loc=lo, scale=1 / r)
    if kind == "crystal_ball":
        mu, s, a, n = p
        if low > mu:
            # scipy's crystalball cdf and sf are both 1 - (tail mass) there: their difference
            # over a range above the peak keeps only ~1e-10 relative; mpmath alone judges.
            return None
        d = stats.crystalball(a, n, loc=mu, scale=s)
        return d.logpdf(x) - math.log(d.cdf(high) - d.cdf(low))
    return None


def voigt_profile_check(p, x, low, high, lp):
    """The pseudo-Voigt approximates the Voigt profile to about 1 % near the peak, where
    the approximation is meant to hold: compare the full-line shape with scipy's
    voigt_profile within 2 % for |x - mu| up to the larger width."""
    mu, sigma, gamma = p
    if abs(x - mu) > max(sigma, gamma):
        return None
    v = float(voigt_shape(p, x))
    ref = special.voigt_profile(x - mu, sigma, gamma)
    return None if abs(v / ref - 1) < 0.02 else f"pseudo-Voigt {v!r} vs voigt_profile {ref!r}"


# Every density's gradient is exact (the Argus's normalisation derivatives are series, the
# Voigtian's the chain through its FWHM and weight), held to RTOL against the 34-digit
# central differences.
LP_RTOL = {}


def close(a, b, rtol):
    return abs(a - b) <= rtol * max(1.0, abs(b))


def check_eval(path):
    bad = []
    for kind, p, low, high, n, lines, start in read_cases(path):
        k = len(p)
        rows = [[float(v) for v in lines[start + i]] for i in range(n)]
        logz = log_norm(kind, p, low, high)
        dlogz = [partial(lambda q: log_norm(kind, q, low, high), p, m) for m in range(k)]
        for row in rows:
            x, lp, grad = row[0], row[1], row[2:]
            label = f"{kind}{p} on ({low}, {high}) at x={x}"
            if lp == -math.inf or float(log_shape(kind, p, x, (low, high))) == -math.inf:
                # the shape vanishes there (the Argus at and beyond its ends)
                if lp != float(log_shape(kind, p, x, (low, high))):
                    bad.append(f"{label}: ln p {lp!r} where the shape is {float(log_shape(kind, p, x, (low, high)))!r}")
                continue
            ref = scipy_logp(kind, p, low, high, x)
            mp_lp = float(log_shape(kind, p, x, (low, high)) - logz)
            if ref is None:
                ref = mp_lp
            rtol = LP_RTOL.get(kind, RTOL)
            if not close(lp, float(ref), rtol):
                bad.append(f"{label}: ln p {lp!r} vs reference {float(ref)!r}")
            if not close(lp, mp_lp, rtol):
                bad.append(f"{label}: ln p {lp!r} vs mpmath {mp_lp!r}")
            if kind == "voigtian" and (msg := voigt_profile_check(p, x, low, high, lp)):
                bad.append(f"{label}: {msg}")
            for m in range(k):
                want = float(partial(lambda q: log_shape(kind, q, x, (low, high)), p, m) - dlogz[m])
                if not close(grad[m], want, RTOL):
                    bad.append(f"{label}: d/dp{m} {grad[m]!r} vs mpmath {want!r}")
    return bad


# ---- samples ----

def numeric_cdf(f, low, high, peak):
    """CDF of the shape f on (low, high) from adaptive quadrature over 2000 cells (a node
    at the peak), interpolated linearly between cell edges."""
    xs = np.union1d(np.linspace(low, high, 2001), [peak] if low < peak < high else [])
    cells = [integrate.quad(f, a, b, epsabs=0, epsrel=1e-12)[0] for a, b in zip(xs[:-1], xs[1:])]
    c = np.concatenate([[0.0], np.cumsum(cells)])
    c /= c[-1]
    return lambda x: np.interp(x, xs, c)


def dcb_cdf(p, low, high):
    mu, s, al, nl, ar, nr = p

    def f(x):
        t = (x - mu) / s
        if t < -al:
            return (nl / al) ** nl * math.exp(-al * al / 2) * (nl / al - al - t) ** -nl
        if t > ar:
            return (nr / ar) ** nr * math.exp(-ar * ar / 2) * (nr / ar - ar + t) ** -nr
        return math.exp(-t * t / 2)
    return numeric_cdf(f, low, high, mu)


def sample_cdf(kind, p, low, high):
    if kind == "gaussian":
        mu, s = p
        return stats.truncnorm((low - mu) / s, (high - mu) / s, loc=mu, scale=s).cdf
    if kind == "exponential":
        lam = p[0]
        if lam == 0:
            return stats.uniform(loc=low, scale=high - low).cdf
        r = abs(lam)
        if lam < 0:
            return stats.truncexpon((high - low) * r, loc=low, scale=1 / r).cdf
        d = stats.truncexpon((high - low) * r, loc=-high, scale=1 / r)
        return lambda x: d.sf(-np.asarray(x))
    if kind == "crystal_ball":
        mu, s, a, n = p
        d = stats.crystalball(a, n, loc=mu, scale=s)
        c0, c1 = d.cdf(low), d.cdf(high)
        return lambda x: (d.cdf(x) - c0) / (c1 - c0)
    if kind == "argus":
        c, pw = p
        top = c if c > 0 else 0.0  # c t <= c: keeps exp in range

        def f(x):
            t = 1 - (x / high) ** 2
            return x * t**pw * math.exp(c * t - top) if x > 0 and t > 0 else 0.0
        return numeric_cdf(f, low, high, (low + high) / 2)
    if kind == "chebyshev":
        coef = np.concatenate([[1.0], p])
        return numeric_cdf(lambda x: float(np.polynomial.chebyshev.chebval((2 * x - (low + high)) / (high - low), coef)),
                           low, high, (low + high) / 2)
    if kind == "voigtian":
        mu = p[0]

        def f(x):
            return voigt_shape(p, x, math)
        return numeric_cdf(f, low, high, mu)
    return dcb_cdf(p, low, high)


def check_samples(path):
    bad = []
    for kind, p, low, high, n, lines, start in read_cases(path):
        x = np.array([float(v) for v in lines[start]])
        label = f"{kind}{p} on ({low}, {high})"
        if len(x) != n or x.min() < low or x.max() > high:
            bad.append(f"{label}: {len(x)} draws in [{x.min()}, {x.max()}]")
            continue
        res = stats.kstest(x, sample_cdf(kind, p, low, high))
        print(f"{label}: KS D={res.statistic:.5f} p={res.pvalue:.3g}")
        if res.pvalue < P_FLOOR:
            bad.append(f"{label}: KS p-value {res.pvalue:.3g} (D={res.statistic:.5f})")
    return bad


if __name__ == "__main__":
    mode, path = sys.argv[1], sys.argv[2]
    problems = check_eval(path) if mode == "eval" else check_samples(path)
    for line in problems:
        print(line)
    sys.exit(1 if problems else 0)
