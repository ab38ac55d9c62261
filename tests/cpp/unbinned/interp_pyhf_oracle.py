"""pyhf's code0 and code4p interpolators as the reference of histosys_interp.

Usage: interp_pyhf_oracle.py TABLE.txt   (rows: code alpha down nominal up value derivative)

Values: nominal + pyhf's delta, to 1e-12 relative (absolute below 1). Derivatives: pyhf
gives none, so they are checked against central differences of pyhf's values with step
1e-6. At alpha = 0 code0 bends, and there the difference is one-sided, on the side the
interpolation assigns the point to (code4p joins its pieces at +-1 with equal first and
second derivatives). Tolerance 1e-6 relative (absolute below 1), above the difference's
own error.
"""
import sys

import numpy as np
import pyhf

pyhf.set_backend("numpy", precision="64b")
H = 1e-6


def pyhf_value(code, alpha, down, nominal, up):
    interp = pyhf.interpolators.get(0 if code == "0" else "4p")([[[[down], [nominal], [up]]]], subscribe=False)
    return nominal + float(interp(np.array([[alpha]]))[0, 0, 0, 0])


def reference_derivative(code, alpha, t):
    f = lambda a: pyhf_value(code, a, *t)
    if code == "0" and abs(alpha) < 2 * H:
        # code0 bends at 0 and puts alpha = 0 (and -0.0) on the upper piece
        if alpha >= 0:
            return (-3 * f(alpha) + 4 * f(alpha + H) - f(alpha + 2 * H)) / (2 * H)
        return (3 * f(alpha) - 4 * f(alpha - H) + f(alpha - 2 * H)) / (2 * H)
    return (f(alpha + H) - f(alpha - H)) / (2 * H)


def main(path):
    bad = []
    for line in open(path):
        code, *nums = line.split()
        alpha, down, nominal, up, value, deriv = map(float, nums)
        t = (down, nominal, up)
        want = pyhf_value(code, alpha, *t)
        if abs(value - want) > 1e-12 * max(1.0, abs(want)):
            bad.append(f"code{code} alpha={alpha} {t}: value {value!r} vs pyhf {want!r}")
        dwant = reference_derivative(code, alpha, t)
        if abs(deriv - dwant) > 1e-6 * max(1.0, abs(dwant)):
            bad.append(f"code{code} alpha={alpha} {t}: derivative {deriv!r} vs pyhf differences {dwant!r}")
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
