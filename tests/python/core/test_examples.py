"""Every script of the tour (examples/) runs as a user runs it, `python examples/<name>.py` in a
fresh interpreter and a scratch folder, exits with status 0 and prints one number a reader can
check against a peer or a closed form (the value and its source are in the table). A script
added to examples/ without a row here fails the completeness check."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[3] / "examples"

# script -> (pattern whose group is the printed number, expected value, tolerance, source).
# Tolerances are the printed rounding, except for the samplers (Monte Carlo error).
CHECKS = {
    "quickstart.py": (r"mu\s+([-+]?[0-9.]+) \+/-", 0.9584, 1e-4, "pyhf.infer.mle.fit on the same workspace"),
    "binned.py": (r"observed ([-+]?[0-9.]+), expected", 1.9358, 1e-4,
                  "pyhf upper_limit(data, model, scan=linspace(0, 5, 21)): 1.93584"),
    "unbinned.py": (r"nsig \+ nbkg = ([-+]?[0-9.]+)", 1000.0, 1e-4,
                    "extended maximum likelihood: the fitted yields add up to the event count"),
    "sampling.py": (r"ArviZ R-hat of tau: ([-+]?[0-9.]+)", 1.0, 0.01 / 1.5,
                    "az.summary of the converted draws: converged chains have R-hat near 1"),
    "samplers.py": (r"WALNUTS, mean of normal data: mu mean ([-+]?[0-9.]+),", 2.48333, 0.06,
                    "exact posterior mean mean(y) (sd of the estimate about 0.015)"),
    "regression.py": (r"beta1\s+([-+]?[0-9.]+)\s+\(se 0\.12", 0.9511, 1e-4, "sm.Logit(...).fit().params[1]: 0.951055"),
    "mixed.py": (r"beta1\s+([-+]?[0-9.]+)", 0.5940, 1e-4, "smf.mixedlm(...).fit(reml=True).fe_params[1]: 0.594011"),
    "survival.py": (r"log-rank test: chi2 = ([-+]?[0-9.]+),", 27.8993, 1e-4,
                    "lifelines.statistics.logrank_test(...).test_statistic: 27.899343"),
    "ode.py": (r"B\(t\)\s+= ([-+]?[0-9.]+)", 0.54174667, 1e-8, "closed form of the linear chain"),
    "viz.py": (r"mu_hat = ([-+]?[0-9.]+),", 0.9584, 1e-4, "pyhf.infer.mle.fit on the same workspace"),
    "pharma.py": (r"t =  6\.0: ([-+]?[0-9.]+)", 58.666308, 1e-6, "Lambert W closed form of Michaelis-Menten elimination"),
    "timeseries.py": (r"Kalman filter: log-likelihood ([-+]?[0-9.]+)", -155.642386, 1e-6,
                      "statsmodels MLEModel(...).ssm.filter().llf: -155.64238595"),
    "econometrics.py": (r"\n  x\s+([-+]?[0-9.]+)", 0.5476, 1e-4, "linearmodels IV2SLS(...).fit().params: 0.547598"),
    "combination.py": (r"BLUE: mt = ([-+]?[0-9.]+) \+-", 172.711157, 1e-6,
                       "numpy BLUE with the summed covariance: 172.711157"),
    "data_files.py": (r"sum of AVAL read back: ([-+]?[0-9.]+)", 42.5613, 1e-4,
                      "pyreadstat.read_xport of the written file: AVAL sums to 42.5613"),
    "design.py": (r"P\(treatment > control\) = ([-+]?[0-9.]+)", 0.829604, 1e-6, "scipy quadrature of the two beta posteriors"),
}


def test_every_example_has_a_check():
    assert sorted(p.name for p in EXAMPLES.glob("*.py")) == sorted(CHECKS)


@pytest.mark.parametrize("script", sorted(CHECKS))
def test_example_runs_and_prints_the_peer_number(script, tmp_path):
    pattern, expected, tol, source = CHECKS[script]
    env = dict(os.environ)
    env.pop("KORVALIS_NUM_THREADS", None)
    proc = subprocess.run([sys.executable, str(EXAMPLES / script)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    match = re.search(pattern, proc.stdout)
    assert match, proc.stdout
    assert abs(float(match.group(1)) - expected) <= tol * 1.5, (source, proc.stdout)


def test_figure_example_writes_the_readme_figures(tmp_path):
    """viz.py writes a PNG and two SVGs into the folder it is given (the README's figures
    are regenerated this way by scripts/render_readme_figure.py)."""
    proc = subprocess.run([sys.executable, str(EXAMPLES / "viz.py"), str(tmp_path / "out")],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "out" / "cls_curve.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    for name in ("profile.svg", "ranking.svg"):
        assert (tmp_path / "out" / name).read_text().lstrip().startswith(("<svg", "<?xml"))
