"""Artifacts of every plot kind for the plot tests and the gallery script
(scripts/render_gallery.py): small builders with the knobs the tests turn, and one
fixed artifact per kind, made without any fit so that its figure never moves; and
realistic_gallery, every kind from the fit output of a model of analysis size."""
import json
import math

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


SYSTEMATICS = ([f"alpha_JET_EffectiveNP_{k}" for k in range(1, 9)] + [f"alpha_JET_EtaIntercalibration_{k}" for k in
               range(1, 5)] + [f"alpha_EG_SCALE_{k}" for k in range(1, 4)] + [f"alpha_MUON_ID_{k}" for k in range(1, 4)]
               + [f"alpha_FT_EFF_B_systematics_{k}" for k in range(1, 6)] + ["alpha_ttbar_PS", "alpha_ttbar_ME",
               "alpha_ttbar_ISR", "alpha_Wjets_norm", "alpha_Wjets_shape", "alpha_pileup", "alpha_lumi_2024",
               "alpha_MET_SoftTrk"])


def workspace_57():
    """Two channels of 13 and 12 bins; a signal strength, 31 systematics and 25 bin-wise
    statistical parameters: 57 parameters."""
    rng = np.random.default_rng(11)
    channels, observations = [], []
    for name, bins in (("SR_highMjj_2jet", 13), ("CR_ttbar_1lep", 12)):
        shape = np.exp(-np.arange(bins) / 5.0)
        sig = list(20.0 * np.exp(-0.5 * ((np.arange(bins) - 6) / 1.5) ** 2) + 0.5)
        ttbar = list(400.0 * shape + 5.0)
        wjets = list(150.0 * shape[::-1] * 0.3 + 10.0)
        mods = [{"name": s, "type": "normsys", "data": {"hi": 1.0 + 0.02 * (k % 5 + 1), "lo": 1.0 - 0.02 * (k % 4 + 1)}}
                for k, s in enumerate(SYSTEMATICS)]
        channels.append({"name": name, "samples": [
            {"name": "signal", "data": sig, "modifiers": [{"name": "mu_sig", "type": "normfactor", "data": None}]},
            {"name": "ttbar", "data": ttbar, "modifiers": mods[:20] + [
                {"name": f"staterror_{name}", "type": "staterror", "data": [0.03 * t for t in ttbar]}]},
            {"name": "wjets", "data": wjets, "modifiers": mods[20:] + [
                {"name": f"staterror_{name}", "type": "staterror", "data": [0.04 * w for w in wjets]}]},
        ]})
        total = np.array(sig) + np.array(ttbar) + np.array(wjets)
        observations.append({"name": name, "data": list(np.round(total + rng.normal(0, np.sqrt(total))))})
    return {"channels": channels, "observations": observations,
            "measurements": [{"name": "meas", "config": {"poi": "mu_sig", "parameters": []}}], "version": "1.0.0"}


def distributions_from(model, params, blinded=()):
    observed = {c["channel_name"]: c["y"] for c in model.observed_main_by_channel()}
    observables = {c["channel_name"]: c.get("observable") for c in model.observed_main_by_channel()}
    channels = []
    for ch in model.expected_main_by_channel_sample(params):
        n = len(ch["total"])
        total = ch["total"]
        data = observed[ch["channel_name"]]
        channels.append({
            "channel_name": ch["channel_name"], "bin_edges": [float(200 + 50 * b) for b in range(n + 1)], "data_y": data,
            "data_yerr_lo": [math.sqrt(d) for d in data], "data_yerr_hi": [math.sqrt(d) + 0.5 for d in data],
            "data_is_blinded": ch["channel_name"] in blinded,
            "samples": [{"name": s["sample_name"], "prefit_y": s["y"], "postfit_y": s["y"]} for s in ch["samples"]],
            "total_prefit_y": total, "total_postfit_y": total,
            "mc_band_postfit": {"lo": [0.95 * t for t in total], "hi": [1.05 * t for t in total]},
            "ratio_policy": {"numerator": "data", "denominator": "postfit", "zero_policy": "skip"},
            "ratio_y": [d / t for d, t in zip(data, total)], "ratio_yerr_lo": [math.sqrt(d) / t for d, t in zip(data, total)],
            "ratio_yerr_hi": [math.sqrt(d) / t for d, t in zip(data, total)],
            "ratio_band": {"lo": [0.95] * n, "hi": [1.05] * n},
            "observable_label": observables[ch["channel_name"]]})
    return {"schema_version": "dist_v1", "meta": META, "channels": channels}


def realistic_gallery():
    """Every kind from real fit output: a 57-parameter model of two channels and 25 bins
    (fitted, ranked, scanned), 300-parameter pulls, and the other kinds at analysis size."""
    import korvalis._core as core

    model = core.HistFactoryModel.from_workspace(json.dumps(workspace_57()))
    names = list(model.parameter_names())
    assert len(names) == 57
    fit = core.fit(model)
    pars, errs = list(fit.parameters), list(fit.uncertainties)
    rows = core.ranking(model)
    ranking = {"names": [r["name"] for r in rows]}
    ranking.update({k: [r[k] for r in rows] for k in ["delta_mu_up", "delta_mu_down", "pull", "constraint"]})
    grid = [0.25 * i for i in range(13)]
    nps = [(n, p, e) for n, p, e in zip(names, pars, errs) if n.startswith("alpha")]
    gammas = [(n, p, e) for n, p, e in zip(names, pars, errs) if n.startswith("staterror")]
    rng = np.random.default_rng(5)
    a = rng.normal(size=(57, 80))
    cov = a @ a.T
    corr = cov / np.sqrt(np.outer(np.diag(cov), np.diag(cov)))
    dist = distributions_from(model, pars)
    yields = {"schema_version": "yields_v1", "meta": META, "channels": [
        {"channel_name": c["channel_name"], "data": float(sum(c["data_y"])), "data_is_blinded": False,
         "total_prefit": float(sum(c["total_prefit_y"])), "total_postfit": float(sum(c["total_postfit_y"])),
         "samples": [{"name": s["name"], "prefit": float(sum(s["prefit_y"])), "postfit": float(sum(s["postfit_y"]))}
                     for s in c["samples"]]} for c in dist["channels"]]}
    pie = {"schema_version": "pie_v1", "channels": [
        {"channel_name": c["channel_name"], "total_yield": float(sum(c["total_postfit_y"])),
         "slices": [{"sample_name": s["name"], "yield_sum": float(sum(s["postfit_y"])),
                     "fraction": float(sum(s["postfit_y"]) / sum(c["total_postfit_y"]))} for s in c["samples"]]}
        for c in dist["channels"]]}
    pulls300 = pulls_artifact([(f"alpha_{['JET', 'EG', 'MUON', 'FT_EFF', 'TAU'][k % 5]}_syst_{k:03d}",
                                float(rng.normal(0, 0.7)), float(rng.uniform(0.4, 1.0))) for k in range(300)])
    figures = {
        "cls": core.cls_curve(model, grid),
        "profile": core.profile_scan(model, grid, return_curve=True),
        "pulls": pulls_artifact(nps),
        "pulls300": pulls300,
        "ranking": ranking,
        "corr": {"schema_version": "corr_v1", "meta": META, "parameter_names": names, "corr": corr.tolist()},
        "distributions": dist,
        "yields": yields,
        "pie": pie,
        "gammas": {"schema_version": "gammas_v1", "meta": dict(META, n_gamma_params=len(gammas)), "entries": [
            {"name": n, "prefit_value": 1.0, "prefit_sigma": 0.03, "postfit_value": p, "postfit_sigma": e}
            for n, p, e in gammas]},
        "summary": summary_artifact([("ggF 0-jet", 1.1, 0.25), ("ggF 1-jet", 0.9, 0.3), ("VBF", 0.8, 0.4),
                                     ("VH", 1.4, 0.6), ("ttH", 0.7, 0.5), ("combined", 1.0, 0.12)]),
        "uncertainty": uncertainty_artifact([0.08, -0.05, 0.12, 0.03, -0.02, 0.06], 0.18),
        "significance": significance_artifact(list(np.round(3.5 * np.exp(-0.5 * ((np.arange(30) - 12) / 3) ** 2), 4)),
                                              list(np.round(2.0 * np.exp(-0.5 * ((np.arange(30) - 12) / 4) ** 2), 4))),
        "separation": separation_artifact(list(np.linspace(0.01, 0.2, 12)), list(np.linspace(0.2, 0.01, 12))),
        "contour": gallery()["contour"],
        "injection": injection_artifact([0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 5.0]),
        "morphing": gallery()["morphing"],
        "unfolding": spectrum_artifact(list(np.linspace(100, 10, 12)), list(np.linspace(95, 12, 12)),
                                       edges=[float(20 * k) for k in range(13)]),
        "response_matrix": matrix_artifact((np.eye(25) * 0.7 + np.eye(25, k=1) * 0.15 + np.eye(25, k=-1) * 0.15).tolist()),
    }
    return figures
