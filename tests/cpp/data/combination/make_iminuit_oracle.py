#!/usr/bin/env python3
"""Reference numbers for the combination tests, written to iminuit_oracle.json.

Each specification below is combined by iminuit (MIGRAD, then MINOS on mu) on the
gamma-variance negative log-likelihood written here in numpy:

  f = 1/2 r^T W r + sum_k [(r_k/2 + 1/(4 e_k^2)) ln v_k + S_k/(2 v_k) + 1/(4 e_k^2 v_k)]

with r the residual after the systematic shifts, W the inverse of the fixed covariance
(statistical plus the systematics of known size), v_k = exp(lambda_k), and S_k the squared
distance of the nuisance parameters from their auxiliary mean. Two forms of the same model:
the eigenbasis form (theta_k = F_k z_k, z_k with identity prior, r_k = rank) and the
measurement basis form (n parameters per systematic with the precision C_k^-1; only for
full-rank correlations). MINOS runs with errordef q/2, q the chi-square quantile (1 dof) at
the confidence level, so its ends are where the profile rises by q/2. The profile ends are
then polished with brentq on MIGRAD profiles at fixed mu, and both are stored.

Run: python3 make_iminuit_oracle.py  (iminuit, numpy, scipy as pinned).
"""
import json
import pathlib

import numpy as np
from iminuit import Minuit
from scipy import optimize, stats

CI = 0.68
Q = stats.chi2.ppf(CI, 1)
LOGV = np.log(1e6)


def spec_a():
    return {
        "y": [172.5, 173.4, 171.9],
        "stat": [[0.25, 0.05, 0.0], [0.05, 0.49, 0.1], [0.0, 0.1, 0.81]],
        "systematics": [
            {"name": "jes", "mag": [0.6, 0.5, 0.8], "corr": [[1, 0.5, 0.3], [0.5, 1, 0.4], [0.3, 0.4, 1]],
             "eoe": 0.3, "aux": 0.0},
            {"name": "model", "mag": [0.4, 0.3, 0.5], "corr": np.eye(3).tolist(), "eoe": 0.0, "aux": 0.0},
            {"name": "bkg", "mag": [0.2, 0.5, 0.3], "corr": np.ones((3, 3)).tolist(), "eoe": 0.5, "aux": 0.0},
        ],
    }


def spec_d():
    # Full-rank correlations only, with a tension between the measurements.
    return {
        "y": [10.0, 11.8, 9.1, 10.6],
        "stat": np.diag([0.3, 0.5, 0.4, 0.6]).tolist(),
        "systematics": [
            {"name": "a", "mag": [0.5, 0.7, 0.4, 0.6], "corr": [[1, 0.2, 0.1, 0.0], [0.2, 1, 0.3, 0.1],
                                                                [0.1, 0.3, 1, 0.2], [0.0, 0.1, 0.2, 1]],
             "eoe": 0.4, "aux": 0.0},
            {"name": "b", "mag": [0.3, 0.2, 0.6, 0.4], "corr": np.eye(4).tolist(), "eoe": 0.25, "aux": 0.1},
        ],
    }


def spec_tension():
    # Two measurements in strong tension with a large error on error: outside the validity
    # radius of the order-eps^2 expansion.
    return {
        "y": [0.0, 6.0],
        "stat": np.eye(2).tolist(),
        "systematics": [{"name": "s", "mag": [1.0, 1.0], "corr": np.eye(2).tolist(), "eoe": 1.5, "aux": 0.0}],
    }


def prepare(spec):
    y = np.array(spec["y"], float)
    n = len(y)
    v = np.array(spec["stat"], float)
    unc = []
    for s in spec["systematics"]:
        mag = np.array(s["mag"], float)
        c = np.array(s["corr"], float)
        if s["eoe"] > 0:
            lam, vec = np.linalg.eigh(c)
            keep = lam > 1e-10
            f = vec[:, keep] * np.sqrt(lam[keep])
            unc.append({"mag": mag, "corr": c, "F": f, "Cinv": np.linalg.pinv(c), "eoe": s["eoe"], "aux": s["aux"]})
        else:
            v = v + np.outer(mag, mag) * c
    return y, np.linalg.inv(v), unc, n


def eigen_nll(spec):
    y, w, unc, n = prepare(spec)

    def f(x):
        mu = x[0]
        pos = 1
        pred = np.full(n, mu)
        pen = 0.0
        for s in unc:
            r = s["F"].shape[1]
            z = np.asarray(x[pos:pos + r])
            lam = x[pos + r]
            pos += r + 1
            pred = pred + s["mag"] * (s["F"] @ z)
            vv = np.exp(lam)
            big_s = np.sum((z - s["aux"]) ** 2)
            c = 1.0 / (4 * s["eoe"] ** 2)
            pen += (r / 2 + c) * np.log(vv) + big_s / (2 * vv) + c / vv
        res = y - pred
        return 0.5 * res @ w @ res + pen

    sizes = [s["F"].shape[1] for s in unc]
    return f, sizes, unc


def paper_nll(spec):
    y, w, unc, n = prepare(spec)

    def f(x):
        mu = x[0]
        pos = 1
        res = y - mu
        pen = 0.0
        for s in unc:
            th = np.asarray(x[pos:pos + n])
            lam = x[pos + n]
            pos += n + 1
            res = res - s["mag"] * th
            vv = np.exp(lam)
            d = th - s["aux"]
            h = 0.5 * d @ s["Cinv"] @ d
            c = 1.0 / (4 * s["eoe"] ** 2)
            pen += (n / 2 + c) * np.log(vv) + h / vv + c / vv
        return 0.5 * res @ w @ res + pen

    return f, [n] * len(unc), unc


def limits(sizes, mu0):
    lim = [(mu0 - 1000, mu0 + 1000)]
    for r in sizes:
        lim += [(-50, 50)] * r + [(-LOGV, LOGV)]
    return lim


def run(f, sizes, mu0):
    npar = 1 + sum(r + 1 for r in sizes)
    x0 = np.zeros(npar)
    x0[0] = mu0
    m = Minuit(f, x0)
    m.limits = limits(sizes, mu0)
    m.errordef = Q / 2
    m.strategy = 2
    m.tol = 1e-12
    m.migrad(ncall=200000)
    m.migrad(ncall=200000)
    assert m.valid, m.fmin
    m.minos(0)
    me = m.merrors["x0"]
    mu_hat = m.values[0]
    fmin = m.fval

    def profile(mu):
        g = Minuit(f, np.array(m.values))
        g.limits = limits(sizes, mu0)
        g.values[0] = mu
        g.fixed[0] = True
        g.errordef = Q / 2
        g.strategy = 2
        g.tol = 1e-10
        g.migrad(ncall=200000)
        return g.fval - fmin - Q / 2

    lo_m, hi_m = mu_hat + me.lower, mu_hat + me.upper
    lo = optimize.brentq(profile, lo_m - 0.05, lo_m + 0.05, xtol=1e-12)
    hi = optimize.brentq(profile, hi_m - 0.05, hi_m + 0.05, xtol=1e-12)
    return {"mu_hat": mu_hat, "fmin": fmin, "minos_lower": lo_m, "minos_upper": hi_m, "lower": lo, "upper": hi,
            "values": list(map(float, m.values))}


def blue(spec):
    y = np.array(spec["y"], float)
    v = np.array(spec["stat"], float)
    for s in spec["systematics"]:
        mag = np.array(s["mag"], float)
        v = v + np.outer(mag, mag) * np.array(s["corr"], float)
    vi = np.linalg.inv(v)
    one = np.ones(len(y))
    d = one @ vi @ one
    mu = one @ vi @ y / d
    r = y - mu
    chi2 = r @ vi @ r
    return {"mu_hat": mu, "sigma": np.sqrt(1 / d), "chi2": chi2, "p_value": stats.chi2.sf(chi2, len(y) - 1)}


def main():
    out = {"ci_level": CI, "q": Q}
    a, d = spec_a(), spec_d()
    mu0_a = float(np.mean(a["y"]))
    f, sizes, _ = eigen_nll(a)
    out["spec_a_eigen"] = run(f, sizes, mu0_a)
    mu0_d = float(np.mean(d["y"]))
    f, sizes, _ = eigen_nll(d)
    out["spec_d_eigen"] = run(f, sizes, mu0_d)
    f, sizes, _ = paper_nll(d)
    out["spec_d_paper"] = run(f, sizes, mu0_d)
    # The limit of a tiny error on error is the systematic at its nominal size.
    d0 = spec_d()
    d0["systematics"][0]["eoe"] = 0.0
    f, sizes, _ = eigen_nll(d0)
    out["spec_d_a_known_eigen"] = run(f, sizes, mu0_d)
    t = spec_tension()
    f, sizes, _ = paper_nll(t)
    out["spec_tension_paper"] = run(f, sizes, 3.0)
    out["spec_a_blue"] = blue(a)
    out["spec_d_blue"] = blue(d)
    path = pathlib.Path(__file__).with_name("iminuit_oracle.json")
    path.write_text(json.dumps(out, indent=1, sort_keys=True) + "\n")
    print(json.dumps({k: {kk: vv for kk, vv in v.items() if kk != "values"} if isinstance(v, dict) else v
                      for k, v in out.items()}, indent=1))


if __name__ == "__main__":
    main()
