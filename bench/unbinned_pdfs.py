"""Event-level pdfs: log density and gradient over 10^6 events, korvalis against numpy.

usage: python bench/unbinned_pdfs.py [--events 1000000] [--repeats 7]
       (KR_BENCH_FLAGS adds compiler flags to the driver, e.g. "-fvect-cost-model=dynamic")

For the Gaussian, exponential, Crystal Ball, double Crystal Ball, Voigtian, Argus,
Chebyshev, histogram, spline and kernel density (1000 centres) pdfs, times one call of
log_prob_batch and of log_prob_grad_batch over all events (single thread, best of the
repeats) through a small C++ driver (bench/unbinned_pdfs_bench.cpp, compiled here with
-O2 -ffp-contract=off from the pdf sources), and the same formulas written as vectorised
numpy (normalisation terms once with scipy.special, per-event work as whole-array
operations, the gradient laid out event-major as korvalis writes it). Both sides' ln p
and gradients are checked to agree before the ratios are printed.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy import special  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HALF_LN_2PI = 0.9189385332046727


def build_driver(out_dir):
    exe = os.path.join(out_dir, "unbinned_pdfs_bench")
    srcs = [os.path.join(ROOT, "bench", "unbinned_pdfs_bench.cpp")]
    for rel in ["unbinned/event_store.cpp", "unbinned/pdf/one_dim.cpp", "unbinned/pdf/gaussian.cpp",
                "unbinned/pdf/exponential.cpp", "unbinned/pdf/crystal_ball.cpp", "unbinned/pdf/voigtian.cpp",
                "unbinned/pdf/argus.cpp", "unbinned/pdf/chebyshev.cpp", "unbinned/pdf/histogram.cpp",
                "unbinned/pdf/spline.cpp", "unbinned/pdf/kde.cpp", "core/error.cpp",
                "platform/number_text.cpp", "platform/chacha_rng.cpp"]:
        srcs.append(os.path.join(ROOT, "src", rel))
    cxx = os.environ.get("CXX", "g++")
    subprocess.run([cxx, "-std=c++23", "-O2", *os.environ.get("KR_BENCH_FLAGS", "").split(), "-ffp-contract=off", "-I", os.path.join(ROOT, "src"), *srcs,
                    "-o", exe], check=True)
    return exe


# ---- numpy forms of the same formulas ----

def np_gaussian(x, p, low, high, grad):
    mu, sigma = p
    inv = 1.0 / sigma
    z_lo, z_hi = (low - mu) * inv, (high - mu) * inv
    zmass = special.ndtr(z_hi) - special.ndtr(z_lo)
    c = HALF_LN_2PI + np.log(sigma) + np.log(zmass)
    z = (x - mu) * inv
    lp = -0.5 * z * z - c
    if not grad:
        return lp, None
    d_lo = np.exp(-HALF_LN_2PI - 0.5 * z_lo * z_lo)
    d_hi = np.exp(-HALF_LN_2PI - 0.5 * z_hi * z_hi)
    d_mu = (d_lo - d_hi) * inv / zmass
    d_sigma = (z_lo * d_lo - z_hi * d_hi) * inv / zmass
    g = np.empty((len(x), 2))
    g[:, 0] = z * inv - d_mu
    g[:, 1] = (z * z - 1.0) * inv - d_sigma
    return lp, g


def np_exponential(x, p, low, high, grad):
    lam = p[0]
    s = abs(lam) * (high - low)
    big = max(lam * low, lam * high)
    ln_z = big + np.log(-np.expm1(-s)) - np.log(abs(lam))
    lp = lam * x - ln_z
    if not grad:
        return lp, None
    x_big, x_small = (high, low) if lam > 0 else (low, high)
    mean = x_big - (x_big - x_small) * (1.0 / s - 1.0 / np.expm1(s))
    return lp, (x - mean)[:, None]


def cb_tail(alpha, n):
    return -0.5 * alpha * alpha + np.log(n / alpha) * n, n / alpha - alpha


def np_crystal_ball(x, p, low, high, grad):
    mu, sigma, alpha, n = p
    inv = 1.0 / sigma
    log_a, b = cb_tail(alpha, n)
    a = np.exp(log_a)
    t_lo, t_hi = (low - mu) * inv, (high - mu) * inv
    # normalisation with its alpha, n derivatives (range spans tail and core)
    u1, u2 = b - t_lo, b + alpha
    i_tail = (u2 ** (1 - n) - u1 ** (1 - n)) * a / (n - 1)
    integral = i_tail + (special.ndtr(t_hi) - special.ndtr(-alpha)) * np.sqrt(2 * np.pi)
    t = (x - mu) * inv
    tail = t <= -alpha
    u = np.where(tail, b - t, 1.0)
    ln_u = np.log(u)
    ln_g = np.where(tail, log_a - n * ln_u, -0.5 * t * t)
    lp = ln_g - np.log(sigma) - np.log(integral)
    if not grad:
        return lp, None
    d_ia = -i_tail * (alpha + n / alpha) + a * (n / alpha ** 2 + 1) * (u2 ** -n - u1 ** -n)
    j = lambda uu: uu ** (1 - n) * (-np.log(uu) - (n - 1) / (alpha * uu))
    d_in = i_tail * (np.log(n / alpha) + 1) - i_tail / (n - 1) + a / (n - 1) * (j(u2) - j(u1))
    g_lo = np.exp(log_a - n * np.log(b - t_lo)) if t_lo <= -alpha else np.exp(-0.5 * t_lo ** 2)
    g_hi = np.exp(-0.5 * t_hi ** 2)
    d_mu = inv * (g_lo - g_hi) / integral
    d_sigma = inv * (t_lo * g_lo - t_hi * g_hi) / integral
    slope = np.where(tail, n / u, -t)
    g = np.empty((len(x), 4))
    g[:, 0] = -slope * inv - d_mu
    g[:, 1] = -t * inv * slope - inv - d_sigma
    g[:, 2] = np.where(tail, -(alpha + n / alpha) + n * (n / alpha ** 2 + 1) / u, 0.0) - d_ia / integral
    g[:, 3] = np.where(tail, np.log(n / alpha) + 1 - ln_u - (n / alpha) / u, 0.0) - d_in / integral
    return lp, g


def np_double_crystal_ball(x, p, low, high, grad):
    mu, sigma, al, nl, ar, nr = p
    inv = 1.0 / sigma
    la_l, b_l = cb_tail(al, nl)
    la_r, b_r = cb_tail(ar, nr)
    A_l, A_r = np.exp(la_l), np.exp(la_r)
    t_lo, t_hi = (low - mu) * inv, (high - mu) * inv

    def piece(A, b, alpha, n, near, far):
        i = (near ** (1 - n) - far ** (1 - n)) * A / (n - 1)
        da = -i * (alpha + n / alpha) + A * (n / alpha ** 2 + 1) * (near ** -n - far ** -n)
        j = lambda uu: uu ** (1 - n) * (-np.log(uu) - (n - 1) / (alpha * uu))
        dn = i * (np.log(n / alpha) + 1) - i / (n - 1) + A / (n - 1) * (j(near) - j(far))
        return i, da, dn

    il, dal, dnl = piece(A_l, b_l, al, nl, b_l + al, b_l - t_lo)
    ir, dar, dnr = piece(A_r, b_r, ar, nr, b_r + ar, b_r + t_hi)
    integral = il + (special.ndtr(ar) - special.ndtr(-al)) * np.sqrt(2 * np.pi) + ir
    t = (x - mu) * inv
    lo_t, hi_t = t < -al, t > ar
    u = np.where(lo_t, b_l - t, np.where(hi_t, b_r + t, 1.0))
    ln_u = np.log(u)
    ln_g = np.where(lo_t, la_l - nl * ln_u, np.where(hi_t, la_r - nr * ln_u, -0.5 * t * t))
    lp = ln_g - np.log(sigma) - np.log(integral)
    if not grad:
        return lp, None
    g_lo = np.exp(la_l - nl * np.log(b_l - t_lo))
    g_hi = np.exp(la_r - nr * np.log(b_r + t_hi))
    d_mu = inv * (g_lo - g_hi) / integral
    d_sigma = inv * (t_lo * g_lo - t_hi * g_hi) / integral
    slope = np.where(lo_t, nl / u, np.where(hi_t, -nr / u, -t))
    g = np.empty((len(x), 6))
    g[:, 0] = -slope * inv - d_mu
    g[:, 1] = -t * inv * slope - inv - d_sigma
    g[:, 2] = np.where(lo_t, -(al + nl / al) + nl * (nl / al ** 2 + 1) / u, 0.0) - dal / integral
    g[:, 3] = np.where(lo_t, np.log(nl / al) + 1 - ln_u - (nl / al) / u, 0.0) - dnl / integral
    g[:, 4] = np.where(hi_t, -(ar + nr / ar) + nr * (nr / ar ** 2 + 1) / u, 0.0) - dar / integral
    g[:, 5] = np.where(hi_t, np.log(nr / ar) + 1 - ln_u - (nr / ar) / u, 0.0) - dnr / integral
    return lp, g


def fd_grad(log_shape, log_norm, x, p, steps):
    """ln p and forward-difference gradient, steps as the pdf takes them."""
    lz0 = log_norm(p)
    l0 = log_shape(x, p)
    g = np.empty((len(x), len(p)))
    for m, h in enumerate(steps):
        q = list(p)
        q[m] += h
        g[:, m] = (log_shape(x, q) - l0) / h - (log_norm(q) - lz0) / h
    return l0 - lz0, g


def voigt_widths(sigma, gamma):
    fg, fl = 2 * sigma * 1.1774100225154747, 2 * gamma
    f = (fg**5 + 2.69269 * fg**4 * fl + 2.42843 * fg**3 * fl**2 + 4.47163 * fg**2 * fl**3 + 0.07842 * fg * fl**4
         + fl**5) ** 0.2
    r = fl / f
    return min(max(1.36603 * r - 0.47719 * r * r + 0.11116 * r**3, 0.0), 1.0), f / (2 * 1.1774100225154747), f / 2


def np_voigtian(x, p, low, high, grad):
    def log_shape(x, p):
        e, s, g = voigt_widths(p[1], p[2])
        d = x - p[0]
        return np.log((1 - e) * np.exp(-0.5 * d * d / (s * s)) / (s * np.sqrt(2 * np.pi))
                      + e * g / ((g * g + d * d) * np.pi))

    def log_norm(p):
        e, s, g = voigt_widths(p[1], p[2])
        gm = special.ndtr((high - p[0]) / s) - special.ndtr((low - p[0]) / s)
        cm = (np.arctan((high - p[0]) / g) - np.arctan((low - p[0]) / g)) / np.pi
        return np.log((1 - e) * gm + e * cm)
    if not grad:
        return log_shape(x, p) - log_norm(p), None
    return fd_grad(log_shape, log_norm, x, p, [(abs(p[0]) + 1) * 1e-6, p[1] * 1e-6, p[2] * 1e-6])


def np_argus(x, p, low, high, grad):
    c, pw = p
    t = 1 - (x / high) ** 2
    ok = (x > 0) & (t > 0)
    ts = np.where(ok, t, 1.0)

    def log_norm(q):  # falling exponentials only (c < 0)
        a = -q[0] * (1 - (max(low, 0.0) / high) ** 2)
        return (np.log(0.5 * high * high) + special.gammaln(q[1] + 1) + np.log(special.gammainc(q[1] + 1, a))
                - (q[1] + 1) * np.log(-q[0]))
    lz = log_norm(p)
    lp = np.where(ok, c * ts + pw * np.log(ts) + np.log(np.where(ok, x, 1.0)), -np.inf) - lz
    if not grad:
        return lp, None
    h_c, h_p = (abs(c) + 1) * 1e-6, (abs(pw) + 1) * 1e-6
    d_c = (log_norm([c + h_c, pw]) - lz) / h_c
    d_p = (log_norm([c, pw + h_p]) - lz) / h_p
    g = np.stack([np.where(t > 0, t, 0.0) - d_c, np.where(t > 0, np.log(np.where(t > 0, t, 1.0)), 0.0) - d_p], axis=1)
    return lp, g


def np_chebyshev(x, p, low, high, grad):
    xp = np.clip((2 * x - (low + high)) / (high - low), -1, 1)
    coef = np.concatenate([[1.0], p])
    f = np.polynomial.chebyshev.chebval(xp, coef)
    w = high - low
    integral = w + sum(p[k - 1] * w / (1 - k * k) for k in range(2, len(p) + 1, 2))
    lp = np.log(f) - np.log(integral)
    if not grad:
        return lp, None
    t = np.polynomial.chebyshev.chebvander(xp, len(p))[:, 1:]
    dlogi = np.array([(w / (1 - k * k)) / integral if k % 2 == 0 else 0.0 for k in range(1, len(p) + 1)])
    return lp, t / f[:, None] - dlogi


def np_histogram(x, p, low, high, grad):
    edges = np.linspace(low, high, 51)
    c = 1.0 + np.arange(50) % 7
    dens = np.log(c / c.sum() / np.diff(edges))
    k = np.minimum(np.searchsorted(edges, x, side="right") - 1, 49)
    return dens[k], (np.empty((len(x), 0)) if grad else None)


def np_spline(x, p, low, high, grad):
    from scipy import interpolate
    kx = np.linspace(low, high, 20)
    ky = 1.5 + np.sin(np.arange(20.0))
    d = np.diff(ky) / np.diff(kx)
    m = np.concatenate([[d[0]], np.where(np.sign(d[:-1]) == np.sign(d[1:]), (d[:-1] + d[1:]) / 2, 0.0), [d[-1]]])
    for k in range(len(d)):
        a, b = m[k] / d[k], m[k + 1] / d[k]
        if a * a + b * b > 9:
            t = 3 / np.sqrt(a * a + b * b)
            m[k], m[k + 1] = t * a * d[k], t * b * d[k]
    h = interpolate.CubicHermiteSpline(kx, ky, m)
    return np.log(h(x)) - np.log(h.integrate(low, high)), (np.empty((len(x), 0)) if grad else None)


def np_kde(x, p, low, high, grad):
    c = np.linspace(low, high, 1000)
    h = (high - low) / 200
    lognorm = -np.log(h) - np.log(special.ndtr((high - c) / h) - special.ndtr((low - c) / h)) - HALF_LN_2PI
    out = np.empty(len(x))
    for s in range(0, len(x), 2000):  # chunks keep the events x centres table small
        z = (x[s:s + 2000, None] - c[None, :]) / h
        out[s:s + 2000] = special.logsumexp(lognorm - 0.5 * z * z, axis=1)
    return out - np.log(len(c)), (np.empty((len(x), 0)) if grad else None)


CASES = [
    ("gaussian", np_gaussian, [91.0, 2.5], 80.0, 100.0, lambda r, n: r.normal(91.0, 2.5, n)),
    ("exponential", np_exponential, [-0.05], 0.0, 100.0, lambda r, n: r.exponential(20.0, n)),
    ("crystal_ball", np_crystal_ball, [5.28, 0.01, 1.5, 3.0], 5.2, 5.35, lambda r, n: r.normal(5.28, 0.012, n)),
    ("double_crystal_ball", np_double_crystal_ball, [5.28, 0.01, 1.5, 3.0, 2.0, 4.0], 5.2, 5.35,
     lambda r, n: r.normal(5.28, 0.013, n)),
    ("voigtian", np_voigtian, [91.19, 1.2, 1.25], 80.0, 100.0, lambda r, n: r.normal(91.19, 2.0, n)),
    ("argus", np_argus, [-20.0, 0.5], 5.2, 5.29, lambda r, n: r.uniform(5.2, 5.2899, n)),
    ("chebyshev", np_chebyshev, [0.2, -0.1, 0.05, 0.02], 0.0, 10.0, lambda r, n: r.uniform(0.0, 10.0, n)),
]
# Forward-difference gradients (Voigtian, Argus) are compared with a looser tolerance: the
# two sides' normalisations differ in their last digits, which a step of 1e-6 amplifies.
CASES += [
    ("histogram", np_histogram, [], 0.0, 10.0, lambda r, n: r.uniform(0.0, 10.0, n)),
    ("spline", np_spline, [], 0.0, 10.0, lambda r, n: r.uniform(0.0, 10.0, n)),
    # 10^6 events against 1000 kernels: 10^9 terms per evaluation.
    ("kde", np_kde, [], 0.0, 10.0, lambda r, n: r.uniform(0.0, 10.0, n)),
]
GRAD_TOL = {"voigtian": 1e-6, "argus": 1e-6}


def best_of(f, repeats):
    best = 1e300
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        best = min(best, (time.perf_counter() - t0) * 1e3)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--repeats", type=int, default=7)
    args = ap.parse_args()
    rng = np.random.default_rng(7)
    with tempfile.TemporaryDirectory() as tmp:
        exe = build_driver(tmp)
        print(f"{args.events} events, single thread, best of {args.repeats} (ms)")
        print(f"{'pdf':22s} {'numpy lp':>9s} {'kr lp':>8s} {'ratio':>6s} {'numpy lp+g':>11s} {'kr lp+g':>8s} {'ratio':>6s}")
        ok = True
        for kind, np_form, params, low, high, draw in CASES:
            x = np.clip(draw(rng, args.events), low, high)
            xs_path, out_path = os.path.join(tmp, "x.bin"), os.path.join(tmp, "out.bin")
            x.astype(np.float64).tofile(xs_path)
            res = subprocess.run([exe, kind, xs_path, repr(low), repr(high), str(args.repeats), out_path,
                                  *map(repr, params)], check=True, capture_output=True, text=True)
            kr_lp_ms, kr_grad_ms = map(float, res.stdout.split())
            raw = np.fromfile(out_path)
            k = len(params)
            kr_lp, kr_g = raw[:args.events], raw[args.events:].reshape(args.events, k)
            lp, g = np_form(x, params, low, high, True)
            agree = np.allclose(kr_lp, lp, rtol=1e-10, atol=1e-10) and np.allclose(kr_g, g, rtol=1e-8, atol=GRAD_TOL.get(kind, 1e-8))
            ok &= agree
            np_lp_ms = best_of(lambda: np_form(x, params, low, high, False), args.repeats)
            np_grad_ms = best_of(lambda: np_form(x, params, low, high, True), args.repeats)
            print(f"{kind:22s} {np_lp_ms:9.2f} {kr_lp_ms:8.2f} {np_lp_ms / kr_lp_ms:6.1f} {np_grad_ms:11.2f} "
                  f"{kr_grad_ms:8.2f} {np_grad_ms / kr_grad_ms:6.1f}" + ("" if agree else "  DISAGREE"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
