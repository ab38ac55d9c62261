"""The layout of every plot kind on realistic inputs: a 57-parameter model of two channels
and 25 bins with the names analyses give their parameters (fitted, ranked, scanned),
300-parameter pulls, the pyhf validation workspaces, and labels of 100 characters. From
each SVG: the box of every text (its glyph advances measured by the font, its anchor,
baseline and rotation) stays inside the canvas and overlaps no other text, and every data
element outside a clipped plot area stays on the canvas. The table at the end holds a
small example of each layout fault these figures had."""

import json
import math
import os
import pathlib
import re
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import korvalis._core as core
from conftest import shared_fixtures_dir
from viz_gallery import (KINDS, META, contour_artifact, ellipse, gallery, injection_artifact, matrix_artifact,
                         morphing_artifact, pie_artifact, pulls_artifact, separation_artifact, significance_artifact,
                         spectrum_artifact, summary_artifact, uncertainty_artifact)

SVG = "{http://www.w3.org/2000/svg}"
LONG = "alpha_JET_EffectiveNP_Modelling_Pythia8_vs_Herwig7_in_the_forward_region_of_the_high_mass_signal_region_"


# --- the realistic inputs -----------------------------------------------------------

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


def validation_workspace():
    """The two-channel coupled-histosys validation case of pyhf, as a workspace."""
    d = shared_fixtures_dir()
    path = None if d is None else d / "pyhf-validation" / "data" / "2bin_2channel_coupledhisto.json"
    if path is None or not path.is_file():
        pytest.skip("pyhf validation fixtures not found (set KORVALIS_FIXTURES or place ../shared/fixtures)")
    src = json.loads(path.read_text())["channels"]
    channels, observations = [], []
    for name, ch in src.items():
        b = ch["bindata"]
        samples = [{"name": "signal", "data": b["sig"], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]}
                   ] if "sig" in b else []
        for bkg in ("bkg1", "bkg2"):
            if bkg in b:
                mods = []
                if bkg + "_up" in b:
                    mods.append({"name": "coupled_histosys", "type": "histosys",
                                 "data": {"hi_data": b[bkg + "_up"], "lo_data": b[bkg + "_dn"]}})
                samples.append({"name": bkg, "data": b[bkg], "modifiers": mods})
        channels.append({"name": name, "samples": samples})
        observations.append({"name": name, "data": b["data"]})
    return {"channels": channels, "observations": observations,
            "measurements": [{"name": "meas", "config": {"poi": "mu", "parameters": []}}], "version": "1.0.0"}


def distributions_from(model, params, blinded=()):
    observed = {c["channel_name"]: c["y"] for c in model.observed_main_by_channel()}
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
            "ratio_band": {"lo": [0.95] * n, "hi": [1.05] * n}})
    return {"schema_version": "dist_v1", "meta": META, "channels": channels}


@pytest.fixture(scope="module")
def realistic():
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
    v = core.HistFactoryModel.from_workspace(json.dumps(validation_workspace()))
    figures["cls_validation"] = core.cls_curve(v, grid)
    figures["profile_validation"] = core.profile_scan(v, grid, return_curve=True)
    figures["distributions_validation"] = distributions_from(v, list(core.fit(v).parameters))
    # Names of 100 characters.
    figures["pulls_long"] = pulls_artifact([(LONG, 0.5, 0.8)] + [(n, p, e) for n, p, e in nps[:5]])
    figures["ranking_long"] = dict(ranking, names=[LONG] + ranking["names"][1:])
    figures["summary_long"] = summary_artifact([(LONG, 1.0, 0.2), ("VBF", 0.8, 0.4)])
    long_dist = json.loads(json.dumps(dist))
    long_dist["channels"][0]["samples"][0]["name"] = LONG
    figures["distributions_long"] = long_dist
    return figures


def kind_of(name):
    return name.split("_validation")[0].split("_long")[0].replace("pulls300", "pulls")


# --- boxes from the SVG ---------------------------------------------------------------


def text_boxes(svg):
    """Each text's box as four corners (after its rotation), with its text."""
    out = []
    for t in ET.fromstring(svg).iter(SVG + "text"):
        s = "".join(t.itertext())
        if not s.strip():
            continue
        face = 1 if t.get("font-weight") == "bold" else 2 if t.get("font-style") == "italic" else 0
        size = float(t.get("font-size"))
        w, h, ascent = core._viz_measure_text(face, s, size)
        x, y = float(t.get("x")), float(t.get("y"))
        x0 = x - {"start": 0.0, "middle": w / 2, "end": w}[t.get("text-anchor", "start")]
        # The baselines as drawn: "central" puts the box's middle on y, "hanging" the
        # baseline 0.8 of the ascent below y.
        top = y - {"auto": ascent, "central": h / 2, "hanging": 0.2 * ascent}[t.get("dominant-baseline", "auto")]
        corners = np.array([(x0, top), (x0 + w, top), (x0 + w, top + h), (x0, top + h)])
        m = re.match(r"rotate\(([-0-9.]+),([-0-9.]+),([-0-9.]+)\)", t.get("transform") or "")
        if m:
            a, cx, cy = math.radians(float(m.group(1))), float(m.group(2)), float(m.group(3))
            rot = np.array([[math.cos(a), -math.sin(a)], [math.sin(a), math.cos(a)]])
            corners = (corners - (cx, cy)) @ rot.T + (cx, cy)
        out.append((s, corners))
    return out


def separated(a, b, slack=0.3):
    """Whether two convex quadrilaterals are apart (separating axis), allowing `slack`
    points of contact (ascenders and descenders leave room the boxes do not show)."""
    for poly in (a, b):
        for i in range(4):
            edge = poly[(i + 1) % 4] - poly[i]
            axis = np.array([-edge[1], edge[0]]) / np.hypot(*edge)
            pa, pb = a @ axis, b @ axis
            if pa.max() <= pb.min() + slack or pb.max() <= pa.min() + slack:
                return True
    return False


def layout_faults(svg):
    root = ET.fromstring(svg)
    width, height = float(root.get("width")), float(root.get("height"))
    faults = []
    boxes = text_boxes(svg)
    for s, c in boxes:
        if c[:, 0].min() < -0.5 or c[:, 0].max() > width + 0.5 or c[:, 1].min() < -0.5 or c[:, 1].max() > height + 0.5:
            faults.append(f"off the canvas: {s!r}")
    lo = np.array([c.min(axis=0) for _, c in boxes])
    hi = np.array([c.max(axis=0) for _, c in boxes])
    for i in range(len(boxes)):
        near = np.nonzero((lo[i + 1:, 0] < hi[i, 0]) & (hi[i + 1:, 0] > lo[i, 0]) & (lo[i + 1:, 1] < hi[i, 1])
                          & (hi[i + 1:, 1] > lo[i, 1]))[0]
        for j in near + i + 1:
            if not separated(boxes[i][1], boxes[j][1]):
                faults.append(f"overlap: {boxes[i][0]!r} and {boxes[j][0]!r}")
    # Data outside a clipped plot area stays on the canvas.
    clipped = {id(e) for g in root.iter(SVG + "g") if g.get("clip-path") for e in g.iter()}
    for e in root.iter():
        if id(e) in clipped:
            continue
        pts = []
        if e.tag in (SVG + "polyline", SVG + "polygon"):
            v = [float(t) for t in re.split(r"[ ,]+", e.get("points").strip())]
            pts = list(zip(v[::2], v[1::2]))
        elif e.tag == SVG + "circle":
            pts = [(float(e.get("cx")), float(e.get("cy")))]
        elif e.tag == SVG + "line":
            pts = [(float(e.get("x1")), float(e.get("y1"))), (float(e.get("x2")), float(e.get("y2")))]
        for x, y in pts:
            if not (-0.5 <= x <= width + 0.5 and -0.5 <= y <= height + 0.5):
                faults.append(f"data off the canvas: {e.tag[len(SVG):]} at ({x:.1f}, {y:.1f})")
                break
    return faults


def render(artifact, kind):
    return core.render_viz(json.dumps(artifact), kind).decode()


REALISTIC = ["cls", "profile", "pulls", "pulls300", "ranking", "corr", "distributions", "yields", "pie", "gammas",
             "summary", "uncertainty", "significance", "separation", "contour", "injection", "morphing", "unfolding",
             "response_matrix", "cls_validation", "profile_validation", "distributions_validation", "pulls_long",
             "ranking_long", "summary_long", "distributions_long"]


def test_every_kind_is_covered():
    assert {kind_of(n) for n in REALISTIC} == set(KINDS)


@pytest.mark.parametrize("name", REALISTIC)
def test_layout_of_realistic_figures(realistic, name):
    svg = render(realistic[name], kind_of(name))
    assert layout_faults(svg) == []


# --- the faults these figures had, each in a small example ------------------------------

FAULTS = [
    # Header: the title measured 17 % short let the status run into it.
    ("pulls", pulls_artifact([("a", 0.1, 1.0)])),
    # Corr: column labels turned up over the cells and the row labels.
    ("corr", {"schema_version": "corr_v1", "meta": META, "parameter_names": [f"alpha_param_{k}" for k in range(6)],
              "corr": np.eye(6).tolist()}),
    # Distributions: main-panel tick labels on the ratio panel's frame and its "1.5".
    ("distributions", gallery()["distributions"]),
    # Pie: title on the header and the top wedge labels.
    ("pie", pie_artifact([0.5, 0.3, 0.15, 0.03, 0.02])),
    # A name of 100 characters pushed panels and legends off the canvas.
    ("ranking", dict(gallery()["ranking"], names=[LONG] + gallery()["ranking"]["names"][1:])),
    ("pulls", pulls_artifact([(LONG, 0.5, 0.8), ("b", -1.0, 1.0)])),
    ("distributions", dict(gallery()["distributions"], channels=[dict(
        gallery()["distributions"]["channels"][0], samples=[dict(gallery()["distributions"]["channels"][0]["samples"][0],
                                                                 name=LONG)] +
        gallery()["distributions"]["channels"][0]["samples"][1:])])),
    # The header's right text ran into the title on a narrow figure.
    ("response_matrix", matrix_artifact([[0.9, 0.1], [0.1, 0.9]])),
    # Y titles cut at the canvas edge (profile, significance).
    ("profile", gallery()["profile"]),
    ("significance", gallery()["significance"]),
]


@pytest.mark.parametrize("kind, artifact", FAULTS)
def test_layout_faults_seen_before(kind, artifact):
    assert layout_faults(render(artifact, kind)) == []


def test_pulls_of_1000_rows_render_to_png_at_the_default_dpi():
    # Failed with "failed to create pixmap" past 532 rows.
    pytest.importorskip("PIL")
    from viz_raster import png_image

    art = pulls_artifact([(f"alpha_syst_{k:04d}", 0.1 * (k % 7 - 3), 0.8) for k in range(1000)])
    height = float(ET.fromstring(render(art, "pulls")).get("height"))
    image = png_image(core.render_viz(json.dumps(art), "pulls", "png"))
    assert image.size == (int(518.4 * 220 / 72), int(height * 220 / 72))
