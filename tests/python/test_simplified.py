"""Simplified-likelihood documents from Python: the workspace audit and (with the model
class) HistFactoryModel.from_workspace, against numpy and pyhf."""

import copy
import json

import numpy as np
import pytest

import korvalis._core as core

SCHEMA = "korvalis_simplified_likelihood_v0"


def basis_doc():
    return {
        "schema_version": SCHEMA,
        "metadata": {"experiment": "EXP", "analysis_id": "ANA-01", "source_format": "basis", "reference": "ref"},
        "poi": {"name": "mu", "init": 1.0, "bounds": [0.0, 10.0]},
        "bins": [
            {"channel": "SR", "name": "b0"},
            {"channel": "CR", "name": "b1"},
            {"channel": "SR", "name": "b2"},
        ],
        "observed": [12.0, 48.0, 7.0],
        "background_nominal": [10.0, 50.0, 5.5],
        "signal_nominal": [3.0, 0.5, 2.0],
        "uncertainty_model": {
            "kind": "basis",
            "components": [
                {"name": "jes", "hi": [11.0, 53.0, 6.0], "lo": [9.2, 47.5, 5.1]},
                {"name": "lumi", "hi": [10.5, 52.0, 5.8], "lo": [9.5, 48.0, 5.2]},
            ],
        },
    }


def covariance_doc():
    doc = basis_doc()
    doc["metadata"]["source_format"] = "covariance"
    rng = np.random.default_rng(7)
    a = rng.normal(size=(3, 3))
    cov = 0.3 * (a @ a.T) + 0.05 * np.eye(3)
    doc["uncertainty_model"] = {"kind": "covariance", "total_covariance": cov.tolist()}
    return doc


AUDIT_KEYS = [
    "analysis_id", "channel_count", "channel_names", "diagnostics", "experiment", "has_signal",
    "input_has_factorization_diagnostics", "input_has_fidelity_diagnostics", "input_schema_version",
    "parameter_count_estimate", "poi_name", "reduced_nuisance_count", "schema_version", "source_format",
    "total_background_yield", "total_bins", "total_observed_yield", "total_signal_yield", "uncertainty_model_kind",
]


def test_audit_of_a_basis_document():
    doc = basis_doc()
    doc["diagnostics"] = {"fidelity": {"qmu_delta_smoke": 0.25, "bins_count": 3}}
    report = core.workspace_audit(json.dumps(doc))
    assert list(report) == AUDIT_KEYS
    assert report["schema_version"] == "korvalis_simplified_likelihood_audit_v0"
    assert report["input_schema_version"] == SCHEMA
    assert report["channel_names"] == ["SR", "CR"]
    assert report["channel_count"] == 2 and report["total_bins"] == 3
    assert report["reduced_nuisance_count"] == 2 and report["parameter_count_estimate"] == 3
    assert report["total_observed_yield"] == 67.0
    assert report["total_background_yield"] == 65.5
    assert report["total_signal_yield"] == 5.5
    assert report["uncertainty_model_kind"] == "basis"
    assert report["input_has_factorization_diagnostics"] is False
    assert report["input_has_fidelity_diagnostics"] is True
    assert report["diagnostics"]["factorization"] is None
    fidelity = report["diagnostics"]["fidelity"]
    assert list(fidelity) == sorted(fidelity)
    assert len(fidelity) == 10
    assert fidelity["qmu_delta_smoke"] == 0.25 and fidelity["bins_count"] == 3
    assert fidelity["upper_limit_ratio_smoke"] is None


def test_audit_of_a_covariance_document_matches_numpy():
    doc = covariance_doc()
    doc["uncertainty_model"]["stat_covariance"] = (0.01 * np.eye(3)).tolist()
    del doc["signal_nominal"]
    report = core.workspace_audit(json.dumps(doc))
    assert report["has_signal"] is False and report["total_signal_yield"] is None
    f = report["diagnostics"]["factorization"]
    assert list(f) == sorted(f)
    cov = np.asarray(doc["uncertainty_model"]["total_covariance"])
    w = np.linalg.eigvalsh(cov)
    assert f["method"] == "symmetric_eigendecomposition"
    assert f["original_rank"] == f["retained_rank"] == 3
    assert report["reduced_nuisance_count"] == 3 and report["parameter_count_estimate"] == 4
    assert f["input_trace"] == pytest.approx(np.trace(cov), rel=1e-15)
    assert f["retained_trace"] == pytest.approx(w.sum(), rel=1e-12)
    assert f["explained_variance_fraction"] == pytest.approx(1.0, rel=1e-12)
    assert f["frobenius_residual"] < 1e-12
    assert f["stat_covariance_trace"] == pytest.approx(0.03, rel=1e-15)
    assert f["shared_systematic_trace"] == pytest.approx(np.trace(cov) - 0.03, rel=1e-14)
    assert f["clipped_negative_eigenvalues"] == 0


def test_audit_errors_and_format_choice():
    doc = basis_doc()
    doc["background_nominal"][1] = -3
    with pytest.raises(ValueError) as err:
        core.workspace_audit(json.dumps(doc))
    assert str(err.value) == "workspace_audit failed: Validation error: background_nominal[1] must be >= 0, got -3"

    with pytest.raises(ValueError, match=r"^workspace_audit failed: JSON error: trailing characters at line 1 column "):
        core.workspace_audit(json.dumps(basis_doc()) + "]")

    with pytest.raises(ValueError) as err:
        core.workspace_audit(json.dumps({"distributions": [], "metadata": {"hs3_version": "0.2"}}))
    assert str(err.value) == ("workspace_audit failed: Not implemented: workspace audit supports pyhf or "
                              "simplified-likelihood JSON; HS3 is not supported")

    # The simplified identifier past the first 2000 bytes is found by the whole-text test.
    padded = {"padding": "x" * 3000, **basis_doc()}
    assert core.workspace_audit(json.dumps(padded))["schema_version"] == "korvalis_simplified_likelihood_audit_v0"
    # Both pyhf keys in the first 2000 bytes make the text pyhf.
    as_pyhf = {"channels": [], "measurements": [], **basis_doc()}
    report = core.workspace_audit(json.dumps(as_pyhf))
    assert "schema_version" not in report and report["channel_count"] == 0
