"""Pharmacometrics: a one-compartment oral PK fit, an Emax PD model and an ODE-based PK model
with saturable (Michaelis-Menten) elimination.

The same numbers from scipy:
    PK fit: with an additive error of fixed sigma the maximum-likelihood estimate is the least
        squares fit, scipy.optimize.curve_fit(c, t, y, p0=[1, 10, 1]) with
        c(t, cl, v, ka) = dose * ka / (v * (ka - cl / v)) * (exp(-cl / v * t) - exp(-ka * t))
        (our standard errors come from the observed information; curve_fit's with
        sigma=0.05, absolute_sigma=True from J'J, which lacks the residual curvature: 2% apart)
    Emax: e0 + emax * c / (ec50 + c)
    Michaelis-Menten bolus: amount v * C(t), C(t) = km * lambertw(c0 / km * exp((c0 - vmax / v * t) / km))
"""
import math

import numpy as np
from scipy.special import lambertw

import korvalis


def one_compartment(t, cl, v, ka, dose):
    k = cl / v
    return dose * ka / (v * (ka - k)) * (np.exp(-k * t) - np.exp(-ka * t))


# One subject, one oral dose of 100 at time 0, sampled after the dose.
rng = np.random.default_rng(5)
times = np.array([0.25, 0.5, 1.0, 2.0, 3.0, 4.0, 6.0, 8.0, 12.0, 24.0])
conc = one_compartment(times, 2.0, 20.0, 1.2, 100.0) + rng.normal(0.0, 0.05, times.size)
model = korvalis.OneCompartmentOralPkModel(times.tolist(), conc.tolist(), dose=100.0, sigma=0.05)
fit = korvalis.MaximumLikelihoodEstimator(tol=1e-10).fit(model)
print("one-compartment oral PK fit, converged:", fit.converged)
for name, value, se in zip(model.parameter_names(), fit.parameters, fit.uncertainties):
    print(f"  {name:3s} {value:8.4f}  (se {se:.4f})")
print(f"  predicted concentration at t = 2: {model.predict(fit.parameters)[3]:.4f}")

# Emax model of an effect against concentration.
pd = korvalis.emax_predict(1.0, 10.0, 5.0, [1.0, 5.0, 20.0])
print("Emax predictions at c = 1, 5, 20:", " ".join(f"{v:.4f}" for v in pd["predictions"]))

# ODE-based PK: a bolus of 100 into V = 5 eliminated at rate vmax * C / (km + C). The solver
# reports the state of the observed compartment (key "concentrations"): here its amount.
vmax, km, v = 8.0, 2.5, 5.0
obs = [0.5, 2.0, 6.0]
sol = korvalis.ode_pk_solve("mm_1cpt", [vmax, km, v], [0.0], [100.0], ["iv"], obs, solver="lsoda",
                            rtol=1e-10, atol=1e-12)
c0 = 100.0 / v
exact = [v * km * lambertw(c0 / km * math.exp((c0 - vmax / v * t) / km)).real for t in obs]
print("Michaelis-Menten elimination, central amount (transit, 2-cpt and TMDD models work alike):")
for t, got, want in zip(obs, sol["concentrations"], exact):
    print(f"  t = {t:4.1f}: {got:.6f}   Lambert W closed form {want:.6f}")
