"""Artifacts of every plot kind for the plot tests and the gallery script
(scripts/render_gallery.py): small builders with the knobs the tests turn, and one
fixed artifact per kind, made without any fit so that its figure never moves."""
import numpy as np

META = {"tool": "korvalis", "tool_version": "0.1", "created_unix_ms": 1765000000000,
        "parity_mode": {"threads": 1, "stable_ordering": True}}


def pulls_artifact(entries):
    return {"schema_version": "pulls_v1",
            "meta": {"tool": "korvalis", "tool_version": "0.1", "created_unix_ms": 1765000000000,
                     "parity_mode": {"threads": 1, "stable_ordering": True}},
            "entries": [{"name": n, "kind": "nuisance", "pull": p, "constraint": c} for n, p, c in entries]}


def ranking_artifact(n):
    rng = np.random.default_rng(7)
    return {"names": [f"np_{i}" for i in range(n)], "delta_mu_up": list(rng.normal(0, 0.1, n)),
            "delta_mu_down": list(rng.normal(0, 0.1, n)), "pull": list(rng.normal(0, 0.8, n)),
            "constraint": list(rng.uniform(0.5, 1.0, n))}


def corr_artifact(n, value=0.3):
    names = [f"p{i}" for i in range(n)]
    corr = [[1.0 if i == j else value for j in range(n)] for i in range(n)]
    return {"schema_version": "corr_v1", "meta": META, "parameter_names": names, "corr": corr}


def distributions_artifact(blinded=False, band=True, samples=2, bins=3):
    rng = np.random.default_rng(3)
    series = [{"name": f"bkg{k}", "prefit_y": list(rng.uniform(5, 20, bins)), "postfit_y": list(rng.uniform(5, 20, bins))}
              for k in range(samples)]
    total = [sum(s["postfit_y"][b] for s in series) for b in range(bins)]
    data = [round(t + 3.0) for t in total]
    channel = {
        "channel_name": "SR", "bin_edges": [100.0 + 50.0 * b for b in range(bins + 1)], "data_y": data,
        "data_yerr_lo": [d ** 0.5 for d in data], "data_yerr_hi": [d ** 0.5 + 0.5 for d in data],
        "data_is_blinded": blinded, "samples": series, "total_prefit_y": total, "total_postfit_y": total,
        "mc_band_postfit": {"lo": [0.9 * t for t in total], "hi": [1.1 * t for t in total]} if band else None,
        "ratio_policy": {"numerator": "data", "denominator": "postfit", "zero_policy": "skip"},
        "ratio_y": [d / t for d, t in zip(data, total)], "ratio_yerr_lo": [0.1] * bins, "ratio_yerr_hi": [0.1] * bins,
        "ratio_band": {"lo": [0.9] * bins, "hi": [1.1] * bins},
    }
    return {"schema_version": "dist_v1", "meta": META, "channels": [channel]}


def yields_artifact(channels):
    return {"schema_version": "yields_v1", "meta": META, "channels": [
        {"channel_name": name, "data": data, "data_is_blinded": blinded, "total_prefit": 0.0,
         "total_postfit": sum(y for _, y in samples),
         "samples": [{"name": s, "prefit": 0.0, "postfit": y} for s, y in samples]}
        for name, data, blinded, samples in channels]}


def pie_artifact(fractions, channels=1):
    return {"schema_version": "pie_v1", "channels": [
        {"channel_name": f"SR{c}", "total_yield": 100.0,
         "slices": [{"sample_name": f"s{i}", "yield_sum": 100.0 * f, "fraction": f} for i, f in enumerate(fractions)]}
        for c in range(channels)]}


def gammas_artifact(values):
    return {"schema_version": "gammas_v1",
            "meta": {"tool": "korvalis", "tool_version": "0.1", "created_unix_ms": 1, "n_gamma_params": len(values)},
            "entries": [{"name": f"gamma_sr_bin_{i}", "prefit_value": 1.0, "prefit_sigma": 0.1, "postfit_value": v,
                         "postfit_sigma": s} for i, (v, s) in enumerate(values)]}


def summary_artifact(entries):
    return {"schema_version": "summary_v1",
            "meta": {"tool": "korvalis", "tool_version": "0.1", "created_unix_ms": 1, "poi_name": "\u03bc_sig"},
            "entries": [{"label": l, "mu_hat": m, "sigma": s, "nll": 10.0, "converged": True} for l, m, s in entries]}


def uncertainty_artifact(impacts, total):
    return {"schema_version": "unc_v1", "meta": META, "grouping_policy": "by_modifier",
            "groups": [{"name": f"group {i}", "impact": v, "n_parameters": 2} for i, v in enumerate(impacts)],
            "total": total}


def significance_artifact(z_obs, z_exp, label="m_X [GeV]"):
    scan = [100.0 + 10.0 * i for i in range(max(len(z_obs), len(z_exp), 1))]
    return {"scan_label": label, "points": [], "scan_values": scan, "p0_values": [], "z_obs_values": z_obs,
            "z_exp_values": z_exp, "best_index": 0, "best_z_obs": 0.0}


def separation_artifact(signal, background, name="SR", sep=0.123456):
    return {"schema_version": "sep_v1", "channels": [
        {"channel_name": name, "bin_edges": [float(i) for i in range(len(signal) + 1)], "signal_shape": signal,
         "background_shape": background, "separation": sep}]}


def contour_artifact(lines, grid=True):
    return {"x_label": "\u03bc_ggF", "y_label": "\u03bc_VBF", "x_hat": 1.0, "y_hat": 0.9, "nll_min": 12.0,
            "x_values": [0.0, 0.5, 1.0, 1.5, 2.0], "y_values": [0.0, 1.0, 2.0], "twice_delta_nll_grid": [[1.0]],
            "contours": [{"cl_label": label, "threshold": 2.3, "x": xs, "y": ys} for label, xs, ys in lines],
            "grid_points": [{"x": 1.0, "y": 1.0, "twice_delta_nll": 0.1, "converged": True}] if grid else []}


def ellipse(rx, ry, n=40):
    t = np.linspace(0, 2 * np.pi, n)
    return list(1.0 + rx * np.cos(t)), list(0.9 + ry * np.sin(t))


def injection_artifact(injected, slope=1.02, intercept=-0.01):
    points = [{"mu_injected": m, "mu_hat_mean": slope * m + intercept, "mu_hat_std": 0.2, "mu_hat_median": m,
               "pull_mean": 0.0, "pull_std": 1.0, "n_toys": 200, "n_converged": 199} for m in injected]
    return {"poi_label": "\u03bc", "points": points, "mu_injected_values": injected, "mu_hat_mean_values": [],
            "mu_hat_std_values": [], "linearity_slope": slope, "linearity_intercept": intercept}


def morphing_artifact(edges, templates, interpolated):
    return {"parameter_label": "\u03b1_JES", "observable_label": "m_jj [GeV]", "bin_edges": edges,
            "templates": [{"parameter_value": v, "bin_contents": c, "label": f"\u03b1 = {v}"} for v, c in templates],
            "interpolated": interpolated, "target_value": 0.25, "method": "linear"}


def spectrum_artifact(values, truth, edges=None):
    edges = edges if edges is not None else [float(i) for i in range(len(values) + 1)]
    bins = [{"centre": i + 0.5, "low": float(i), "high": i + 1.0, "value": v, "error_total": 0.1 * v + 1,
             "error_stat": 0.05 * v, "error_syst": 0.05 * v, "truth": None} for i, v in enumerate(values)]
    return {"observable_label": "p_T [GeV]", "y_label": "d\u03c3/dp_T", "bins": bins, "bin_edges": edges,
            "values": values, "errors_total": [0.1 * v + 1 for v in values], "truth_values": truth,
            "method": "bayes", "n_iterations": 4}


def matrix_artifact(matrix):
    return {"observable_label": "p_T", "reco_bin_edges": [], "truth_bin_edges": [], "matrix": matrix,
            "normalised": True, "purity": [], "stability": []}


def cls_artifact():
    mu = [0.25 * i for i in range(13)]
    obs = [float(np.exp(-1.6 * m)) for m in mu]
    exp = [[float(np.exp(-k * m)) for m in mu] for k in (0.9, 1.2, 1.6, 2.2, 3.0)]
    return {"alpha": 0.05, "nsigma_order": [2, 1, 0, -1, -2],
            "points": [{"mu": m, "cls": o, "expected": [e[i] for e in exp]} for i, (m, o) in enumerate(zip(mu, obs))],
            "mu_values": mu, "cls_obs": obs, "cls_exp": exp, "obs_limit": 1.87, "exp_limits": [3.3, 2.5, 1.87, 1.36, 1.0]}


def profile_artifact():
    mu = [0.2 * i for i in range(16)]
    twice = [((m - 1.1) / 0.45) ** 2 for m in mu]
    return {"poi_index": 0, "mu_hat": 1.1, "nll_hat": 20.0,
            "points": [{"mu": m, "q_mu": t, "nll_mu": 20.0 + t / 2, "converged": True, "n_iter": 12}
                       for m, t in zip(mu, twice)],
            "mu_values": mu, "q_mu_values": twice, "twice_delta_nll": twice}


def gallery():
    """One artifact per kind."""
    return {
        "cls": cls_artifact(),
        "profile": profile_artifact(),
        "pulls": pulls_artifact([("jes", 0.4, 0.9), ("lumi", -1.3, 0.7), ("bkg_norm", 0.1, 1.1), ("\u03b3_stat", 2.2, 0.5)]),
        "ranking": ranking_artifact(6),
        "corr": corr_artifact(5, -0.45),
        "distributions": distributions_artifact(),
        "yields": yields_artifact([("SR", 40.0, False, [("ttbar", 20.5), ("wjets", 17.25)]),
                                   ("CR", 9.0, True, [("ttbar", 8.0)])]),
        "pie": pie_artifact([0.45, 0.3, 0.15, 0.06, 0.04]),
        "gammas": gammas_artifact([(1.02, 0.05), (0.93, 0.08), (1.11, 0.12)]),
        "summary": summary_artifact([("ggF", 1.1, 0.25), ("VBF", 0.8, 0.4), ("combined", 1.0, 0.2)]),
        "uncertainty": uncertainty_artifact([0.12, -0.08, 0.05], 0.15),
        "significance": significance_artifact([0.5, 1.2, 3.4, 2.2, 0.8], [1.0, 1.5, 2.0, 1.6, 1.1]),
        "separation": separation_artifact([0.05, 0.2, 0.45, 0.3], [0.4, 0.3, 0.2, 0.1]),
        "contour": contour_artifact([("68% CL", *ellipse(0.3, 0.4)), ("95% CL", *ellipse(0.6, 0.7))]),
        "injection": injection_artifact([0.0, 0.5, 1.0, 1.5, 2.0]),
        "morphing": morphing_artifact([0.0, 1.0, 2.0, 3.0, 4.0], [(-1.0, [5.0, 7.0, 4.0, 2.0]),
                                                                 (1.0, [6.0, 8.0, 5.0, 2.5])], [5.5, 7.5, 4.5, 2.2]),
        "unfolding": spectrum_artifact([10.0, 20.0, 15.0, 8.0], [11.0, 19.0, 14.0, 9.0]),
        "response_matrix": matrix_artifact([[0.8, 0.2, 0.0], [0.1, 0.7, 0.2], [0.0, 0.1, 0.9]]),
    }


KINDS = ["cls", "profile", "pulls", "ranking", "corr", "distributions", "yields", "pie", "gammas", "summary",
         "uncertainty", "significance", "separation", "contour", "injection", "morphing", "unfolding",
         "response_matrix"]
