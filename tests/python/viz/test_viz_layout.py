"""The layout of every plot kind on realistic inputs: a 57-parameter model of two channels
and 25 bins with the names analyses give their parameters (fitted, ranked, scanned),
300-parameter pulls, the pyhf validation workspaces, and labels of 100 characters. From
each SVG: the box of every text (its glyph advances measured by the font, its anchor,
baseline and rotation) stays inside the canvas and overlaps no other text, and every data
element outside a clipped plot area stays on the canvas. The table at the end holds a
small example of each layout fault these figures had."""

import json
import math
import pathlib
import re
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import korvalis._core as core
from conftest import shared_fixtures_dir
from viz_gallery import (KINDS, META, distributions_from, gallery, matrix_artifact, morphing_artifact, pie_artifact,
                         pulls_artifact, realistic_gallery, spectrum_artifact, summary_artifact,
                         yields_artifact)

SVG = "{http://www.w3.org/2000/svg}"
LONG = "alpha_JET_EffectiveNP_Modelling_Pythia8_vs_Herwig7_in_the_forward_region_of_the_high_mass_signal_region_"


# --- the realistic inputs -----------------------------------------------------------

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


@pytest.fixture(scope="module")
def realistic():
    figures = realistic_gallery()
    grid = [0.25 * i for i in range(13)]
    v = core.HistFactoryModel.from_workspace(json.dumps(validation_workspace()))
    figures["cls_validation"] = core.cls_curve(v, grid)
    figures["profile_validation"] = core.profile_scan(v, grid, return_curve=True)
    figures["distributions_validation"] = distributions_from(v, list(core.fit(v).parameters))
    # Names of 100 characters.
    nps = figures["pulls"]["entries"]
    figures["pulls_long"] = pulls_artifact([(LONG, 0.5, 0.8)] + [(e["name"], e["pull"], e["constraint"]) for e in nps[:5]])
    ranking = figures["ranking"]
    figures["ranking_long"] = dict(ranking, names=[LONG] + ranking["names"][1:])
    figures["summary_long"] = summary_artifact([(LONG, 1.0, 0.2), ("VBF", 0.8, 0.4)])
    long_dist = json.loads(json.dumps(figures["distributions"]))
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
        elif e.tag == SVG + "path" and re.fullmatch(r"(M[-0-9.]+ [-0-9.]+[HV][-0-9.]+)+", e.get("d")):
            # An error bar with its caps: moves, each followed by a horizontal or vertical line.
            for x, y, hv, to in re.findall(r"M([-0-9.]+) ([-0-9.]+)([HV])([-0-9.]+)", e.get("d")):
                pts += [(float(x), float(y)), (float(to), float(y)) if hv == "H" else (float(x), float(to))]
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
    # Values near 1e19 and 1e300: tick labels saturated at 9223372036854775807 and ran into
    # each other; table cells and annotations of hundreds of digits ran off the canvas.
    ("morphing", morphing_artifact([0.0, 2.5e18, 5e18, 7.5e18, 1e19], [(-1.0, [5e299, 7e299, 4e299, 2e299]),
                                                                        (1.0, [6e299, 8e299, 5e299, 2.5e299])],
                                   [5.5e299, 7.5e299, 4.5e299, 2.2e299])),
    ("yields", yields_artifact([("SR", 1e300, False, [("ttbar", 4e299), ("wjets", 1.25e22)]),
                                ("CR", 3e-300, False, [("ttbar", 8.0)])])),
    ("summary", summary_artifact([("ggF", 1.1e300, 2.5e299), ("VBF", 0.8, 0.4)])),
]


@pytest.mark.parametrize("kind, artifact", FAULTS)
def test_layout_faults_seen_before(kind, artifact):
    assert layout_faults(render(artifact, kind)) == []


def wide_tick_label_figures():
    """An x axis of 0 .. 10^6 in each kind whose x axis comes from the data: the last tick
    label, "1000000", is centred on the frame's right edge."""
    g = gallery()
    edges = [2.5e5 * i for i in range(5)]
    sep = json.loads(json.dumps(g["separation"]))
    sep["channels"][0]["bin_edges"] = edges
    dist = json.loads(json.dumps(g["distributions"]))
    dist["channels"][0]["bin_edges"] = [1e6 * i / 3 for i in range(4)]
    return [
        ("significance", dict(g["significance"], scan_values=edges)),
        ("profile", dict(g["profile"], mu_values=[1e6 * i / 15 for i in range(16)])),
        ("cls", dict(g["cls"], mu_values=[1e6 * i / 12 for i in range(13)])),
        ("morphing", morphing_artifact(edges, [(-1.0, [5.0, 7.0, 4.0, 2.0]), (1.0, [6.0, 8.0, 5.0, 2.5])],
                                       [5.5, 7.5, 4.5, 2.2])),
        ("separation", sep),
        ("unfolding", spectrum_artifact([10.0, 20.0, 15.0, 8.0], [11.0, 19.0, 14.0, 9.0], edges=edges)),
        ("distributions", dist),
        # The padded range ends 0.15 of the span past the bars: 1000000 sits on the frame.
        ("summary", summary_artifact([("ggF", 435000.0, 217500.0), ("VBF", 4e5, 1e5)])),
    ]


@pytest.mark.parametrize("kind, artifact", wide_tick_label_figures())
def test_wide_last_tick_label_inside_the_canvas(kind, artifact):
    # The right margin was 15 points whatever the label: "1000000", 35.6 points wide at the
    # tick size, ran 2.8 points past the canvas edge.
    svg = render(artifact, kind)
    assert layout_faults(svg) == []
    width = float(ET.fromstring(svg).get("width"))
    assert max(c[:, 0].max() for _, c in text_boxes(svg)) <= width


def test_distributions_x_title_under_the_ratio_panel(realistic):
    """The shared x axis carries a title, the observable's name where the artifact gives one
    and a neutral one otherwise, below every tick label of the ratio panel and on the canvas."""
    named = json.loads(json.dumps(realistic["distributions"]))
    named["channels"][0]["observable_label"] = "m_{jj} [GeV]"
    # A model read from HS3 knows its observables.
    hs3 = core.HistFactoryModel.from_hs3(
        (pathlib.Path(__file__).resolve().parents[2] / "cpp" / "data" / "hs3" / "two_channels.root_export.json")
        .read_text(), "simPdf_obsData")
    from_hs3 = distributions_from(hs3, hs3.suggested_init())
    first = from_hs3["channels"][0]["channel_name"]
    for art, title in [(named, "m_{jj} [GeV]"), (from_hs3, {"model_cr": "obs_x_cr", "model_sr": "obs_x_sr"}[first]),
                       (realistic["distributions_validation"], "Observable"),
                       (dict(named, channels=[dict(named["channels"][0], observable_label="")]), "Observable")]:
        svg = render(art, "distributions")
        assert layout_faults(svg) == []
        boxes = text_boxes(svg)
        (corners,) = [c for s, c in boxes if s == title]
        others = [c for s, c in boxes if s != title]
        # Lowest of all texts, centred under the panels.
        assert corners[:, 1].min() > max(c[:, 1].max() for c in others)
        # The panels' clip rectangles give the frame.
        x, w = map(float, re.search(r'<clipPath id="[^"]*"><rect x="([-0-9.]+)" y="[-0-9.]+" width="([-0-9.]+)"',
                                    svg).groups())
        assert corners[:, 0].mean() == pytest.approx(x + w / 2, abs=0.5)


@pytest.mark.parametrize("rows", [1, 2, 30])
def test_yields_table_sized_from_its_rows(rows):
    """However few rows, the canvas ends a small margin below the table's last line; nothing
    overlaps and everything stays inside, with or without the experiment header."""
    art = {"schema_version": "yields_v1", "meta": META, "channels": [
        {"channel_name": name, "data": 10.0, "data_is_blinded": False, "total_prefit": 0.0, "total_postfit": 9.5,
         "samples": [{"name": f"sample_{k}", "prefit": 0.0, "postfit": 9.5 / rows} for k in range(rows)]}
        for name in ("SR", "CR")]}
    for style in (None, "experiment: {name: ''}\n"):
        svg = core.render_viz(json.dumps(art), "yields", config_yaml=style).decode()
        assert layout_faults(svg) == []
        height = float(ET.fromstring(svg).get("height"))
        boxes = text_boxes(svg)
        assert height - max(c[:, 1].max() for _, c in boxes) < 20.0
        assert min(c[:, 1].min() for _, c in boxes) < 20.0


def test_pulls_of_1000_rows_render_to_png_at_the_default_dpi():
    # Failed with "failed to create pixmap" past 532 rows.
    pytest.importorskip("PIL")
    from viz_raster import png_image

    art = pulls_artifact([(f"alpha_syst_{k:04d}", 0.1 * (k % 7 - 3), 0.8) for k in range(1000)])
    height = float(ET.fromstring(render(art, "pulls")).get("height"))
    image = png_image(core.render_viz(json.dumps(art), "pulls", "png"))
    assert image.size == (int(518.4 * 220 / 72), int(height * 220 / 72))
