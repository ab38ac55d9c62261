"""The MAMS leapfrog against BlackJAX's isokinetic velocity Verlet (jax, x64): the same
start point, velocity, step and preconditioner scale give the same positions, velocities
and summed kinetic-energy change, step after step.

Conventions: BlackJAX works with the log density and its gradient, we with the potential
U = -log density and its gradient; its `inverse_mass_matrix` is the square of our scale
(it applies sqrt(M^-1) to the gradient and to the position step, as we apply the scale).
Its kinetic_energy_change has our sign: the energy error is (U_end - U_start) + sum of it."""

import numpy as np
import pytest

import korvalis as kr
import korvalis._core as core

jax = pytest.importorskip("jax")
blackjax = pytest.importorskip("blackjax")
jax.config.update("jax_enable_x64", True)
jnp = jax.numpy

if not hasattr(core, "_test_mams_trajectory"):
    pytest.skip("test hooks not built", allow_module_level=True)


def aniso_gaussian(d):
    # Linear regression with X = diag(a), y = 0, sigma 1: nll = 0.5 * sum (a_i b_i)^2. The
    # trajectory runs on the unconstrained scale, where b = unit * z (each coefficient in
    # the power of two nearest its column's inverse spread).
    a = np.array([1.0 if i % 2 == 0 else 0.01 for i in range(d)]) * (1.0 + 0.1 * np.arange(d))
    model = kr.LinearRegressionModel(np.diag(a).tolist(), [0.0] * d, include_intercept=False)
    unit = np.asarray(kr.Posterior(model).to_constrained([1.0] * d))
    return model, (lambda z: -0.5 * jnp.sum((jnp.asarray(a * unit) * z) ** 2))


def funnel(d):
    # FunnelModel: y ~ N(0, 3), x_i | y ~ N(0, e^y); constants dropped (they cancel).
    def logdensity(x):
        y = x[0]
        return -(y * y / 18.0 + 0.5 * (d - 1) * y + 0.5 * jnp.exp(-y) * jnp.sum(x[1:] ** 2))

    return kr.FunnelModel(d), logdensity


@pytest.mark.parametrize("make", [aniso_gaussian, funnel], ids=["aniso-gaussian", "funnel"])
def test_trajectory_equals_blackjax_isokinetic_velocity_verlet(make):
    d = 10
    model, logdensity = make(d)
    rng = np.random.default_rng(3)
    q0 = rng.normal(size=d) * 0.5
    u0 = rng.normal(size=d)
    u0 /= np.linalg.norm(u0)
    scale = np.exp(rng.normal(size=d) * 0.5)
    if make is aniso_gaussian:
        scale = scale * np.array([1.0 if i % 2 == 0 else 100.0 for i in range(d)])
    eps, n = 0.15, 25

    ours = core._test_mams_trajectory(model, q0.tolist(), u0.tolist(), scale.tolist(), eps, n)
    assert len(ours["q"]) == n

    step = blackjax.mcmc.integrators.isokinetic_velocity_verlet(logdensity, inverse_mass_matrix=jnp.asarray(scale**2))
    ld, grad = jax.value_and_grad(logdensity)(jnp.asarray(q0))
    state = blackjax.mcmc.integrators.IntegratorState(jnp.asarray(q0), jnp.asarray(u0), ld, grad)
    kin_ours = 0.0
    kin_bj = 0.0
    for i in range(n):
        state, dk = step(state, eps)
        kin_bj += float(dk)
        kin_ours += ours["kinetic"][i]
        np.testing.assert_allclose(ours["q"][i], np.asarray(state.position), rtol=1e-10, atol=1e-12)
        np.testing.assert_allclose(ours["u"][i], np.asarray(state.momentum), rtol=1e-10, atol=1e-12)
        np.testing.assert_allclose(kin_ours, kin_bj, rtol=1e-10, atol=1e-12)
        # The potential differences (constants of the log density cancel).
        np.testing.assert_allclose(
            ours["potential"][i] - ours["potential0"], -(float(state.logdensity) - float(ld)), rtol=1e-10, atol=1e-10
        )
    # The velocity stays on the unit sphere.
    assert abs(np.linalg.norm(ours["u"][-1]) - 1.0) < 1e-13
