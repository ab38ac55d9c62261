"""The logistic model's per-row loss log(1 + e^eta) - eta y and its derivative sigmoid(eta) - y.

The row terms use the model's own exp and log1p kernels, so they are checked row by row
against 50-digit values from mpmath across the whole range of the linear predictor: tiny
and huge |eta|, e^-|eta| underflowing into the subnormals and to zero, both labels. A
one-row model whose intercept is eta (and whose one column is 0) gives one row's terms: the
loss as its nll, the residual as the intercept's gradient.

Bounds: the loss is log1p(e^-|eta|) + max(eta, 0) - eta y, so besides two units in the last
place of the exact loss it carries the rounding of adding and removing |eta| (one unit of
|eta|), as any evaluation in that form does; the residual is the sigmoid (within two units
of its last place) minus the label.
"""

import math

import numpy as np
import pytest

import korvalis as kv

mpmath = pytest.importorskip("mpmath")

ETAS = [0.0, 5e-324, 1e-300, 1e-17, 1e-8, 0.1, 0.3465, 0.5, 1.0, 2.0, 3.7, 10.0, 17.5, 36.0, 37.5,
        100.0, 300.0, 700.0, 708.5, 709.8, 740.0, 745.0, 745.2, 750.0, 1e4, 1e300]


def one_row(eta, y):
    m = kv.LogisticRegressionModel([[0.0]], [y], include_intercept=True)
    return m.nll([eta, 0.0]), m.grad_nll([eta, 0.0])[0]


def exact_terms(eta, y):
    with mpmath.workdps(60):
        e = mpmath.mpf(eta)
        loss = mpmath.log1p(mpmath.exp(e)) - e * y
        sig = 1 / (1 + mpmath.exp(-e))
        return float(loss), float(sig), float(sig - y)


@pytest.mark.parametrize("y", [0, 1])
@pytest.mark.parametrize("sign", [1.0, -1.0], ids=["eta>=0", "eta<0"])
def test_row_terms_against_exact_values(sign, y):
    for magnitude in ETAS:
        eta = sign * magnitude
        loss, resid = one_row(eta, y)
        exact_loss, sig, exact_resid = exact_terms(eta, y)
        loss_bound = 2 * math.ulp(exact_loss) + math.ulp(magnitude)
        assert abs(loss - exact_loss) <= loss_bound, (eta, y, loss, exact_loss)
        assert abs(resid - exact_resid) <= 2 * math.ulp(sig), (eta, y, resid, exact_resid)


def test_loss_keeps_relative_accuracy_without_cancellation():
    # y = 0 with eta >= 0, or y = 1 with eta <= 0: the loss is |eta| + log1p(e^-|eta|), a sum of
    # two positive terms, so it keeps full relative accuracy (three units in the last place).
    for magnitude in ETAS:
        for y, s in ((0, 1.0), (1, -1.0)):
            exact_loss, _, _ = exact_terms(s * magnitude, y)
            assert one_row(s * magnitude, y)[0] == pytest.approx(exact_loss, rel=6.7e-16, abs=0.0), magnitude


def test_sigmoid_tail_keeps_relative_accuracy():
    # The residual of y = 0 at eta < 0 is sigmoid(eta) = e^eta / (1 + e^eta) itself: its
    # relative accuracy tests the exponential down to the subnormals and to zero.
    for magnitude in ETAS:
        _, sig, _ = exact_terms(-magnitude, 0)
        got = one_row(-magnitude, 0)[1]
        if sig >= 2.2250738585072014e-308:
            assert got == pytest.approx(sig, rel=6.7e-16, abs=0.0), magnitude
        else:
            assert abs(got - sig) <= math.ulp(0.0), magnitude


@pytest.mark.parametrize("p", [3, 80], ids=["row-loop", "matrix-products"])
def test_model_sums_match_exact_row_sums(p):
    rng = np.random.default_rng(3)
    n = 41
    x = rng.normal(scale=3.0, size=(n, p))
    y = (rng.uniform(size=n) < 0.5).astype(int)
    beta = rng.normal(size=p)
    m = kv.LogisticRegressionModel(x.tolist(), y.tolist(), include_intercept=False)
    exact = [exact_terms(e, int(t)) for e, t in zip(x @ beta, y)]
    loss = math.fsum(t[0] for t in exact)
    grad = x.T @ np.array([t[2] for t in exact])
    assert m.nll(beta.tolist()) == pytest.approx(loss, rel=1e-13)
    np.testing.assert_allclose(m.grad_nll(beta.tolist()), grad, rtol=1e-12, atol=1e-12)
