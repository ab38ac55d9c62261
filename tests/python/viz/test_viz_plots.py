"""Plot kinds drawn from their artifacts through render_viz: the analysis-to-plot roads
(cls_curve and profile_scan records read back by the renderer) against pyhf, the
placeholders, the geometry the plots fix (positions parsed from the SVG), and our PNG of
each kind against headless Chromium's rendering of the same SVG."""
import json
import pathlib
import re
import shutil
import subprocess
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import korvalis._core as core
from conftest import pyhf_first_reached
from viz_gallery import (KINDS, META, cls_artifact, contour_artifact, corr_artifact, distributions_artifact, ellipse, gallery,
                         gammas_artifact, injection_artifact, matrix_artifact, morphing_artifact, pie_artifact,
                         pulls_artifact, ranking_artifact, separation_artifact, significance_artifact,
                         spectrum_artifact, summary_artifact, uncertainty_artifact, yields_artifact)
from viz_raster import CHROMIUM, assert_png_matches_chromium, png_image

pyhf = pytest.importorskip("pyhf")

SVG = "{http://www.w3.org/2000/svg}"

WORKSPACE = {
    "channels": [{"name": "sr", "samples": [
        {"name": "signal", "data": [12.0, 11.0, 4.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
        {"name": "background", "data": [50.0, 52.0, 20.0],
         "modifiers": [{"name": "bkg_unc", "type": "shapesys", "data": [3.0, 7.0, 2.0]},
                       {"name": "jes", "type": "normsys", "data": {"hi": 1.05, "lo": 0.94}}]},
    ]}],
    "observations": [{"name": "sr", "data": [51.0, 48.0, 23.0]}],
    "measurements": [{"name": "meas", "config": {"poi": "mu", "parameters": []}}],
    "version": "1.0.0",
}
GRID = [0.0, 0.25, 0.5, 0.75, 1.0, 1.5, 2.0, 2.5, 3.0]


@pytest.fixture(scope="module")
def model():
    return core.HistFactoryModel.from_workspace(json.dumps(WORKSPACE))


@pytest.fixture(scope="module")
def curve(model):
    return core.cls_curve(model, GRID)


@pytest.fixture(scope="module")
def profile(model):
    return core.profile_scan(model, GRID, return_curve=True)


def render(artifact, kind, **kwargs):
    text = artifact if isinstance(artifact, str) else json.dumps(artifact)
    return core.render_viz(text, kind, **kwargs).decode()


def elements(svg, tag):
    return ET.fromstring(svg).iter(SVG + tag)


def texts(svg):
    return ["".join(t.itertext()) for t in elements(svg, "text")]


# --- analysis to plot ----------------------------------------------------------------


def test_cls_curve_record_equals_pyhf_and_renders(curve, oracle):
    # pyhf fits with scipy's optimiser, or with MINUIT's where scipy's fails.
    ws = pyhf.Workspace(WORKSPACE)
    pmodel = ws.model(modifier_settings={"normsys": {"interpcode": "code4"}, "histosys": {"interpcode": "code4p"}})
    name, (obs, exp, (_, results)) = pyhf_first_reached(lambda: pyhf.infer.intervals.upper_limits.upper_limit(
        ws.data(pmodel), pmodel, np.array(GRID), level=0.05, return_results=True), tolerance=1e-12)
    oracle.record(name)
    assert list(curve) == ["alpha", "nsigma_order", "obs_limit", "exp_limits", "mu_values", "cls_obs", "cls_exp",
                           "points"]
    assert curve["nsigma_order"] == [2, 1, 0, -1, -2]
    assert curve["mu_values"] == GRID
    for i, (cls_obs, band) in enumerate(results):
        assert curve["cls_obs"][i] == pytest.approx(float(cls_obs), abs=1e-4)
        assert [c[i] for c in curve["cls_exp"]] == pytest.approx([float(b) for b in band], abs=1e-4)
        assert curve["points"][i] == {"mu": GRID[i], "cls": curve["cls_obs"][i],
                                      "expected": [c[i] for c in curve["cls_exp"]]}
    assert curve["obs_limit"] == pytest.approx(float(obs), rel=1e-3)
    assert curve["exp_limits"] == pytest.approx([float(e) for e in exp], rel=1e-3)
    svg = render(curve, "cls")
    assert svg == render(curve, "cls_curve")
    assert "\u03b1 = 0.05" in texts(svg)
    assert ["Observed", "Expected", "\u00b11\u03c3", "\u00b12\u03c3"] == texts(svg)[-4:]


def test_profile_record_renders(profile):
    assert list(profile) == ["poi_index", "mu_hat", "nll_hat", "mu_values", "q_mu_values", "twice_delta_nll",
                             "points"]
    for i, p in enumerate(profile["points"]):
        assert profile["twice_delta_nll"][i] == 2.0 * (p["nll_mu"] - profile["nll_hat"])
    svg = render(profile, "profile")
    labels = texts(svg)
    assert f"\u03bc\u0302 = {profile['mu_hat']:.3f}" in labels
    assert labels.index("1\u03c3") < labels.index("2\u03c3")
    # The curve is the profile's polyline: one point per scanned value.
    curves = [p for p in elements(svg, "polyline") if p.get("stroke-width") == "1.50"]
    assert len(curves) == 1 and len(curves[0].get("points").split()) == len(GRID)


def test_ranking_rows_render_as_a_ranking_artifact(model):
    # The ranking rows, column by column, are the artifact the ranking plot reads.
    rows = core.ranking(model)
    artifact = {"names": [r["name"] for r in rows]}
    artifact.update({key: [r[key] for r in rows] for key in ["delta_mu_up", "delta_mu_down", "pull", "constraint"]})
    svg = render(artifact, "ranking")
    assert [t for t in texts(svg) if t in artifact["names"]] == artifact["names"]


def test_records_read_back_in_array_form_and_with_keys_reordered(curve, profile):
    arrays = [curve[k] for k in ["alpha", "nsigma_order", "points", "mu_values", "cls_obs", "cls_exp", "obs_limit",
                                 "exp_limits"]]
    assert render(arrays, "cls") == render(curve, "cls")
    reordered = dict(reversed(list(profile.items())), extra={"x": [1, [2]]})
    assert render(reordered, "profile") == render(profile, "profile")


# --- placeholders and failures ---------------------------------------------------------


@pytest.mark.parametrize("kind, artifact, message", [
    ("pulls", pulls_artifact([]), "No pull entries"),
    ("ranking", {"names": [], "delta_mu_up": [1.0], "delta_mu_down": [], "pull": [], "constraint": []},
     "No ranking entries"),
    ("cls", {"alpha": 0.05, "nsigma_order": [2, 1, 0, -1, -2], "points": [], "mu_values": [], "cls_obs": [0.5],
             "cls_exp": [[], [], [], [], []], "obs_limit": 1.0, "exp_limits": [1, 2, 3, 4, 5]}, "No CLs data"),
    ("corr", dict(corr_artifact(0), corr=[[1.0]]), "No correlation data"),
    ("distributions", {"schema_version": "", "meta": META, "channels": []}, "No distribution data"),
    ("distributions", {"schema_version": "", "meta": META, "channels": [
        dict(distributions_artifact()["channels"][0], data_y=[])]}, "No distribution data"),
    ("yields", yields_artifact([]), "No yields data"),
    ("pie", pie_artifact([]), "No pie data"),
    ("pie", {"schema_version": "", "channels": [pie_artifact([])["channels"][0], pie_artifact([1.0])["channels"][0]]},
     "No pie data"),
    ("gammas", gammas_artifact([]), "No gamma entries"),
    ("summary", summary_artifact([]), "No summary data"),
    ("uncertainty", uncertainty_artifact([], 0.5), "No uncertainty data"),
    ("significance", dict(significance_artifact([3.0], [2.0]), scan_values=[]), "No significance data"),
    ("separation", separation_artifact([], [0.5]), "No separation data"),
    ("contour", contour_artifact([], grid=False), "No contour data"),
    ("injection", injection_artifact([]), "No injection data"),
    ("morphing", morphing_artifact([1.0], [(0.0, [1.0, 2.0])], [1.0]), "No morphing data"),
    ("unfolding", spectrum_artifact([], [1.0]), "No unfolding data"),
    ("unfolded_spectrum", spectrum_artifact([], []), "No unfolding data"),
    ("response_matrix", matrix_artifact([]), "No unfolding data"),
    ("profile", {"poi_index": 0, "mu_hat": 1.0, "nll_hat": 2.0, "points": [], "mu_values": [], "q_mu_values": [],
                 "twice_delta_nll": [1.0]}, "No profile data"),
])
def test_empty_artifacts_give_the_placeholder(kind, artifact, message):
    expected = (f'<svg xmlns="http://www.w3.org/2000/svg" width="100" height="50"><text x="10" y="30">{message}'
                "</text></svg>")
    assert render(artifact, kind) == expected
    assert len(expected) == 97 + len(message)
    # Whatever the style.
    assert render(artifact, kind, config_yaml="figure: {width: 300}\nexperiment: {name: ''}\n") == expected


def test_lists_shorter_than_the_drawing_are_layout_errors(curve):
    short = dict(curve, cls_exp=[c[:-1] if k == 3 else c for k, c in enumerate(curve["cls_exp"])])
    with pytest.raises(RuntimeError, match=r"^layout error: cls: expected curve 3 has 8 values for 9 scan points$"):
        render(short, "cls")
    ranking = ranking_artifact(4)
    ranking["constraint"] = ranking["constraint"][:3]
    with pytest.raises(RuntimeError, match=r"^layout error: ranking: `constraint` has 3 values for 4 rows$"):
        render(ranking, "ranking")
    # Only the drawn rows need values.
    assert render(ranking, "ranking", config_yaml="ranking: {top_n: 3}\n")
    small = corr_artifact(3)
    small["corr"][1] = small["corr"][1][:2]
    with pytest.raises(RuntimeError, match=r"^layout error: corr: row 1 has 2 values for 3 parameters$"):
        render(small, "corr")
    with pytest.raises(RuntimeError, match=r"^layout error: corr: 2 rows for 3 parameters$"):
        render(dict(small, corr=small["corr"][:2]), "corr")
    dist = distributions_artifact()
    dist["channels"][0]["bin_edges"].pop()
    with pytest.raises(RuntimeError, match=r"^layout error: distributions: `bin_edges` has 3 values for 4$"):
        render(dist, "distributions")
    dist = distributions_artifact()
    dist["channels"][0]["samples"][1]["postfit_y"].pop()
    with pytest.raises(RuntimeError, match=r"^layout error: distributions: `postfit_y` has 2 values for 3$"):
        render(dist, "distributions")


# --- geometry ----------------------------------------------------------------------


def test_pulls_rows_bars_and_canvas(hooks):
    svg = render(pulls_artifact([("alpha_a", 0.5, 0.8), ("alpha_b", -0.5, 1.0), ("zero", 0.0, 0.3)]), "pulls")
    root = ET.fromstring(svg)
    assert root.get("height") == "140"
    rects = [r for r in root.iter(SVG + "rect") if r.get("height") == "12.00"]
    # The plot area starts 25 points right of the widest label (tick size 8.5) and spans
    # -3..3 over the rest of the width less 15.
    w = max(hooks._viz_measure_text(0, name, 8.5)[0] for name in ["alpha_a", "alpha_b", "zero"])
    x0, plot_w = w + 25, 518.4 - w - 40
    cx, u = x0 + plot_w / 2, plot_w / 6
    band = [r for r in root.iter(SVG + "rect") if r.get("height") == "60.00" and r.get("fill")][0]
    assert (float(band.get("x")), float(band.get("width"))) == pytest.approx((cx - 2 * u, 4 * u), abs=0.01)
    # Error bars of pull +- constraint through each row's middle, capped 1.5 points above
    # and below each end: one path of every row's bar and caps.
    paths = [p.get("d") for p in root.iter(SVG + "path") if p.get("stroke") == "#000000" and p.get("fill") == "none"]
    assert len(paths) == 1
    got = [[float(v) for v in m] for m in re.findall(r"M([-0-9.]+) ([-0-9.]+)[HV]([-0-9.]+)", paths[0])]
    want = []
    for (pull, c), y in zip([(0.5, 0.8), (-0.5, 1.0), (0.0, 0.3)], [45.0, 65.0, 85.0]):
        lo, hi = cx + u * (pull - c), cx + u * (pull + c)
        want += [[lo, y, hi], [lo, y - 1.5, y + 1.5], [hi, y - 1.5, y + 1.5]]
    assert len(got) == len(want) and all(g == pytest.approx(w, abs=0.006) for g, w in zip(got, want))
    # One bar each for the two non-zero pulls, coloured by sign, from the centre by u/2.
    assert len(rects) == 2
    pos, neg = rects
    assert float(pos.get("x")) == pytest.approx(cx, abs=0.01) and float(pos.get("width")) == pytest.approx(u / 2, abs=0.01)
    assert float(neg.get("x")) == pytest.approx(cx - u / 2, abs=0.01)
    assert pos.get("fill").startswith("rgba(29,78,216,") and neg.get("fill").startswith("rgba(220,38,38,")
    assert [float(r.get("y")) for r in rects] == [39.0, 59.0]
    labels = texts(svg)
    assert labels[-8:] == ["-3", "-2", "-1", "0", "1", "2", "3", "(\u03b8\u0302 \u2212 \u03b8\u2080) / \u0394\u03b8"]
    assert "zero" in labels


@pytest.mark.parametrize("n, top_n, rows", [(3, None, 3), (8, None, 8), (10, None, 10), (10, 4, 4), (3, 10, 3),
                                             (3, 0, 0)])
def test_ranking_rows_and_canvas_height(n, top_n, rows):
    style = None if top_n is None else f"ranking: {{top_n: {top_n}}}\n"
    svg = render(ranking_artifact(n), "ranking", config_yaml=style)
    empty = render(ranking_artifact(n), "ranking", config_yaml="ranking: {top_n: 0}\n")
    # 20 points a row; below the rows the scales, their titles and the legend.
    assert float(ET.fromstring(svg).get("height")) == float(ET.fromstring(empty).get("height")) + 20 * rows
    assert sum(1 for t in texts(svg) if t.startswith("np_")) == rows
    assert "\u0394\u03bc" in texts(svg)


def tick_scale(svg, labels):
    """Points per unit of a horizontal scale, from the positions of its tick labels (which
    must be evenly placed), and the position of 0."""
    xs = {}
    for t in elements(svg, "text"):
        if t.text in labels and t.get("dominant-baseline") == "hanging":
            xs.setdefault(t.text, float(t.get("x")))
    values = [float(k) for k in xs]
    per_unit = np.polyfit(values, list(xs.values()), 1)
    assert np.allclose(np.polyval(per_unit, values), list(xs.values()), atol=0.01)
    return per_unit[0], per_unit[1]


def test_ranking_panels_have_their_scales():
    art = ranking_artifact(6)
    svg = render(art, "ranking")
    # The impact panel's scale reads the bar lengths back as the impacts.
    per_unit, zero = tick_scale(svg, ["-0.2", "-0.1", "0.0", "0.1", "0.2"])
    bars = [r for r in elements(svg, "rect") if r.get("height") == "4.40"]
    impacts = [v for pair in zip(art["delta_mu_up"], art["delta_mu_down"]) for v in pair]
    assert len(bars) == len(impacts)
    for bar, v in zip(bars, impacts):
        x, w = float(bar.get("x")), float(bar.get("width"))
        assert w / per_unit == pytest.approx(abs(v), abs=2e-4)
        assert (x + w if v < 0 else x) == pytest.approx(zero, abs=0.01)
    # The pulls panel's scale reads the markers back as the pulls.
    per_unit, zero = tick_scale(svg, ["-2", "-1", "0", "1", "2"])
    markers = [float(c.get("cx")) for c in elements(svg, "circle")]
    assert [(x - zero) / per_unit for x in markers] == pytest.approx(art["pull"], abs=2e-4)
    assert "\u0394\u03bc" in texts(svg) and "(\u03b8\u0302 \u2212 \u03b8\u2080) / \u0394\u03b8" in texts(svg)


def renamed(artifact, key, name):
    artifact[key][0]["name"] = name
    return artifact


@pytest.mark.parametrize("kind, artifact", [
    ("pulls", lambda name: pulls_artifact([(name, 0.5, 0.8), ("b", -1.0, 1.0)])),
    ("ranking", lambda name: dict(ranking_artifact(2), names=[name, "b"])),
    ("summary", lambda name: summary_artifact([(name, 1.0, 0.2), ("b", 0.5, 0.3)])),
    ("gammas", lambda name: renamed(gammas_artifact([(1.0, 0.1), (0.9, 0.2)]), "entries", name)),
    ("uncertainty", lambda name: renamed(uncertainty_artifact([0.2, -0.5], 0.6), "groups", name)),
])
def test_a_long_name_is_cut_so_the_panels_stay_on_the_canvas(kind, artifact):
    name = "very_long_nuisance_parameter_name_from_a_combination_" + "x" * 46
    svg = render(artifact(name), kind)
    width = float(ET.fromstring(svg).get("width"))
    row = next(t for t in elements(svg, "text") if t.text.startswith("very_long"))
    assert row.text.endswith("\u2026") and name.startswith(row.text[:-1])
    size = float(row.get("font-size"))
    assert float(row.get("x")) - core._viz_measure_text(0, row.text, size)[0] >= 0
    assert float(row.get("x")) < 0.4 * width


def corr_cells(root):
    """The correlation cells as drawn: the cell size, the matrix's corner and each cell's
    (row, column) with its colour, from the group of one path per colour whose unit is a
    cell ("M j i h k v 1 h -k z" covers k cells of row i from column j)."""
    group = next(g for g in root.iter(SVG + "g") if (g.get("transform") or "").startswith("matrix("))
    a, b, c, d, e, f = (float(v) for v in group.get("transform")[7:-1].split(","))
    assert a == d and b == c == 0
    cells = {}
    for path in group.iter(SVG + "path"):
        for j, i, k, back in re.findall(r"M(\d+) (\d+)h(\d+)v1h-(\d+)z", path.get("d")):
            assert k == back
            for col in range(int(j), int(j) + int(k)):
                assert (int(i), col) not in cells
                cells[(int(i), col)] = path.get("fill")
    return a, e, f, cells


@pytest.mark.parametrize("n, cell, values", [(3, 22, True), (20, 22, True), (21, 14, False)])
def test_corr_cells_and_canvas(n, cell, values):
    svg = render(corr_artifact(n), "corr")
    root = ET.fromstring(svg)
    width, height = float(root.get("width")), float(root.get("height"))
    scale, x0, y0, cells = corr_cells(root)
    assert scale == cell and sorted(cells) == [(i, j) for i in range(n) for j in range(n)]
    # 1 on the diagonal is RdBu's red end; 0.3 lies 30 % of the way from white to it.
    shade = "#" + "".join(f"{round(255 * 0.7 + 0.3 * e):02x}" for e in (0xB2, 0x18, 0x2B))
    assert {f for (i, j), f in cells.items() if i == j} == {"#b2182b"}
    assert {f for (i, j), f in cells.items() if i != j} == {shade}
    assert x0 + n * cell <= width and y0 + n * cell <= height
    assert ("0.30" in texts(svg)) == values
    # Column labels hang below the matrix, turned so that they run down and to the left
    # from their column (never up over the cells).
    names = [t for t in elements(svg, "text") if t.text == f"p{n - 1}" and t.get("transform")]
    assert len(names) == 1 and names[0].get("transform").startswith("rotate(-45.0,")
    assert float(names[0].get("y")) > y0 + n * cell and names[0].get("text-anchor") == "end"


def test_corr_value_texts_and_colours(hooks):
    art = corr_artifact(4)
    art["corr"][0][1:] = [0.61, 0.6, -0.7]
    art["corr"][1][0] = 1.5
    art["parameter_names"][0] = "x" * 50
    svg = render(art, "corr")
    cells = {t.text: t.get("fill") for t in elements(svg, "text")
             if t.get("text-anchor") == "middle" and t.get("dominant-baseline") == "central"}
    assert cells["0.61"] == "#ffffff" and cells["0.60"] == "#000000" and cells["-0.70"] == "#ffffff"
    assert "1.50" in cells
    # Cell values fit their cells.
    size = float(next(t.get("font-size") for t in elements(svg, "text") if t.text == "-0.70"))
    assert hooks._viz_measure_text(0, "-0.70", size)[0] <= 22
    # A long name is cut with an ellipsis to leave room for the matrix; its row label
    # starts inside the canvas.
    row = next(t for t in elements(svg, "text") if t.text.startswith("xxxx") and not t.get("transform"))
    assert row.text.endswith("\u2026") and len(row.text) < 50
    assert float(row.get("x")) - hooks._viz_measure_text(0, row.text, float(row.get("font-size")))[0] >= 0


def test_distributions_stack_band_and_blinding():
    svg = render(distributions_artifact(), "distributions")
    assert svg.count('fill="url(#mc_band_hatch)"') == 3 and svg.count('<pattern id="mc_band_hatch"') == 1
    legend = texts(svg)
    assert legend[-3:] == ["bkg0", "bkg1", "Data"] and "SR" in legend
    root = ET.fromstring(svg)
    assert float(root.get("height")) == pytest.approx(1.3 * 302.4)
    blinded = render(distributions_artifact(blinded=True), "distributions")
    assert "BLINDED" in texts(blinded) and texts(blinded)[-1] == "Data"
    assert len(list(elements(blinded, "circle"))) < len(list(elements(svg, "circle")))
    for art, style in [(distributions_artifact(band=False), None),
                       (distributions_artifact(), "distributions: {show_mc_band: false}\n")]:
        assert "<pattern" not in render(art, "distributions", config_yaml=style)
    # A palette of ten colours: the eleventh sample is grey.
    many = render(distributions_artifact(samples=11), "distributions")
    assert '#888888' in many
    # A second channel changes nothing.
    two = distributions_artifact()
    two["channels"].append(dict(two["channels"][0], channel_name="CR"))
    assert render(two, "distributions") == svg


def test_yields_table():
    art = yields_artifact([("SR", 12.0, False, [("ttbar", 12.345), ("wjets", 3.0), ("ttbar", 99.0)]),
                           ("CR", 7.5, True, [("zjets", 1.25)])])
    svg = render(art, "yields")
    root = ET.fromstring(svg)
    # The height follows the rows (see the layout test).
    assert root.get("width") == "330"
    cells = [(t.text, t.get("x"), t.get("y"), t.get("font-weight")) for t in root.iter(SVG + "text")]
    rows = [c for c in cells if c[1] in ("221.00", "311.00")]
    # Channel names flush right over their columns of numbers, as a table in a paper sets them.
    heads, rows = rows[:2], rows[2:]
    assert [(c[0], c[3]) for c in heads] == [("SR", "bold"), ("CR", "bold")]
    assert [t.get("text-anchor") for t in root.iter(SVG + "text") if t.text in ("SR", "CR")] == ["end", "end"]
    assert [c[0] for c in rows] == ["12.3", "\u2014", "3.0", "\u2014", "\u2014", "1.2", "114.3", "1.2", "12", "BLIND"]
    assert rows[-2][3] == "bold" and rows[-1][3] is None
    names = [c[0] for c in cells if c[1] == "17.00"]
    assert names == ["ttbar", "wjets", "zjets", "Total MC", "Data"]
    empty = ET.fromstring(render(yields_artifact([("SR", 1.0, False, [])]), "yields"))
    assert [(t.text, t.get("y")) for t in empty.iter(SVG + "text") if t.get("x") == "17.00"] == [
        ("Total MC", "66.00"), ("Data", "84.00")]


def polygons(svg):
    return [[tuple(map(float, xy.split(","))) for xy in p.get("points").split()] for p in elements(svg, "polygon")]


def test_pie_wedges_labels_and_bounded_arcs():
    svg = render(pie_artifact([1.0]), "pie")
    (disc,) = polygons(svg)
    assert len(disc) == 1 + 314 + 1  # centre and 314 arc steps
    label = [t for t in elements(svg, "text") if t.text == "s0 (100.0%)"][0]
    assert label.get("text-anchor") == "middle"
    svg = render(pie_artifact([0.03, 0.031, 0.5]), "pie")
    # Wedge labels only for slices above 3 %; the legend names every slice.
    assert [t.text for t in elements(svg, "text") if "%" in t.text and t.get("font-size") == "7.2"] == \
        ["s1 (3.1%)", "s2 (50.0%)"]
    assert [t.text for t in elements(svg, "text") if "%" in t.text and t.get("font-size") == "8.5"] == \
        ["s0 (3.0%)", "s1 (3.1%)", "s2 (50.0%)"]
    assert [len(p) for p in polygons(svg)][:2] == [1 + 10 + 1, 1 + 10 + 1]
    # A fraction the artifact does not bound: the wedge stops at 10 000 arc steps instead
    # of asking for hundreds of billions of points.
    (huge,) = polygons(render(pie_artifact([1e9]), "pie"))
    assert len(huge) == 1 + 10000 + 1
    # 1e308 is a finite fraction whose angle is not.
    for bad in [1e308, -1e308]:
        art = pie_artifact([0.5])
        art["channels"][0]["slices"][0]["fraction"] = bad
        with pytest.raises(RuntimeError, match=r"^layout error: pie: slice `s0` has fraction -?1e308, beyond any angle$"):
            render(art, "pie")
    # Eleven slices on a ten-colour palette: the eleventh takes the first colour again.
    fills = [p.get("fill") for p in elements(render(pie_artifact([0.05] * 11), "pie"), "polygon")]
    assert fills[10] == fills[0] and len(set(fills[:10])) == 10
    two = render(pie_artifact([0.4, 0.6], channels=2), "pie")
    assert "SR1" not in texts(two) and "SR0" in texts(two)


@pytest.mark.parametrize("n, height", [(1, 230), (7, 230), (8, 244)])
def test_gammas_canvas(n, height):
    svg = render(gammas_artifact([(1.0, 0.1)] * n), "gammas")
    assert ET.fromstring(svg).get("height") == str(height)
    assert texts(svg)[-6:] == ["0.50", "0.75", "1.00", "1.25", "1.50", "\u03b3"]


def test_summary_rows_and_range():
    svg = render(summary_artifact([("combined", 1.0, 0.2)]), "summary")
    root = ET.fromstring(svg)
    assert "1.000 \u00b1 0.200" in texts(svg) and texts(svg)[-1] == "\u03bc_sig"
    # Ticks at round values inside the padded range, which the scale spans.
    per_unit, zero = tick_scale(svg, ["0.4", "0.6", "0.8", "1.0", "1.2", "1.4", "1.6"])
    assert [t for t in texts(svg) if re.fullmatch(r"[01]\.[0-9]", t)] == ["0.6", "0.8", "1.0", "1.2", "1.4"]
    # One entry 1 +- 0.2: the range is [0.48, 1.52], so the marker sits mid-plot.
    marker = [c for c in root.iter(SVG + "circle")][0]
    bar_text = [t for t in root.iter(SVG + "text") if t.text == "1.000 \u00b1 0.200"][0]
    x = float(marker.get("cx"))
    plot_left = float([t for t in root.iter(SVG + "text") if t.text == "combined"][0].get("x")) + 5
    plot_w = 518.4 - (plot_left - 25) - 40
    assert x == pytest.approx(plot_left + plot_w / 2, abs=0.01)
    assert float(bar_text.get("x")) == pytest.approx(plot_left + (1.2 - 0.48) / 1.04 * plot_w + 6, abs=0.01)
    assert per_unit == pytest.approx(plot_w / 1.04, abs=0.02)
    assert zero + 0.48 * per_unit == pytest.approx(plot_left, abs=0.02)
    five = float(ET.fromstring(render(summary_artifact([("a", 0.0, 1.0)] * 5), "summary")).get("height"))
    assert five == float(root.get("height")) + 4 * 28
    # A value that would cross the frame on the right is written left of its bar.
    edge = render(summary_artifact([("a", 0.0, 8.0), ("b", 15.99, 0.005)]), "summary")
    value = next(t for t in elements(edge, "text") if t.text == "15.990 \u00b1 0.005")
    assert value.get("text-anchor") == "end"


def test_uncertainty_bars():
    svg = render(uncertainty_artifact([0.2, -0.5], 0.6), "uncertainty")
    root = ET.fromstring(svg)
    assert root.get("height") == "230"
    bars = [r for r in root.iter(SVG + "rect") if r.get("height") == "13.20"]
    widths = [float(b.get("width")) for b in bars]
    # The total fills five sixths of the plot width; the others scale with it.
    plot_w = widths[2] * 6 / 5
    assert widths[:2] == pytest.approx([plot_w * 0.2 / 0.72, plot_w * 0.5 / 0.72], abs=0.02)
    assert bars[2].get("fill") == "#3c3c3c" or bars[2].get("fill") == "#3C3C3C"
    assert ["0.2000", "-0.5000", "0.6000"] == [t for t in texts(svg) if t[-4:].isdigit() and "." in t]
    assert ET.fromstring(render(uncertainty_artifact([0.1] * 8, 0.2), "uncertainty")).get("height") == "298"


def test_significance_curves_and_levels():
    svg = render(significance_artifact([0.5, 1.5, 3.2, 2.0], []), "significance")
    lines = [p for p in elements(svg, "polyline")]
    assert [len(p.get("points").split()) for p in lines if p.get("stroke-width") in ("1.50", "1.20")] == [4, 0]
    assert ["3\u03c3", "5\u03c3"] == [t for t in texts(svg) if t.endswith("\u03c3")]
    assert texts(svg)[-2:] == ["Z observed", "Z expected"]
    assert "m_X [GeV]" in texts(svg)


def _one_point_profile(n):
    return {"poi_index": 0, "mu_hat": 1.0, "nll_hat": 2.0, "points": [], "mu_values": [1.0 + i for i in range(n)],
            "q_mu_values": [0.5] * n, "twice_delta_nll": [0.5 + i for i in range(n)]}


def _one_point_cls(n):
    a = cls_artifact()
    return dict(a, points=a["points"][:n], mu_values=a["mu_values"][:n], cls_obs=a["cls_obs"][:n],
                cls_exp=[e[:n] for e in a["cls_exp"]])


@pytest.mark.parametrize("kind, make", [
    ("significance", lambda n: significance_artifact([3.2, 1.0][:n], [2.0, 1.0][:n])),
    ("profile", _one_point_profile),
    ("cls", _one_point_cls),
])
def test_a_curve_of_one_point_is_a_dot(kind, make):
    """A scan of one value used to draw an empty frame (a polyline of one point shows
    nothing): each curve is a dot in its colour, within the plot frame, at the height of the
    value (the one-point range is centred on it, so the dots share the middle of the x axis)."""
    colours = {p.get("stroke") for p in elements(render(make(2), kind), "polyline")}
    one = render(make(1), kind)
    assert not [p for p in elements(one, "polyline") if len(p.get("points").split()) == 1]
    dots = {c.get("fill"): (float(c.get("cx")), float(c.get("cy"))) for c in elements(one, "circle")}
    assert colours and colours <= set(dots), (colours, dots)
    frame = next(ET.fromstring(one).iter(SVG + "clipPath")).find(SVG + "rect")  # the plot area
    x0, y0 = float(frame.get("x")), float(frame.get("y"))
    x1, y1 = x0 + float(frame.get("width")), y0 + float(frame.get("height"))
    for colour in colours:
        cx, cy = dots[colour]
        assert abs(cx - (x0 + x1) / 2) < 0.01 and y0 <= cy <= y1, (colour, dots[colour], (x0, y0, x1, y1))
    if kind == "significance":  # the y axis (0 to 6.05) does not depend on the values here
        two = {p.get("stroke"): float(p.get("points").split()[0].split(",")[1])
               for p in elements(render(make(2), kind), "polyline")}
        assert {c: dots[c][1] for c in two} == pytest.approx(two, abs=0.01)


def test_separation_bars_and_label():
    svg = render(separation_artifact([0.2, 0.5, 0.3], [0.4, 0.4, 0.2]), "separation")
    assert "SR: sep = 0.1235" in texts(svg)
    bars = [r for r in elements(svg, "rect") if r.get("stroke-width") == "1.00" or r.get("stroke-width") == "1"]
    assert len(bars) >= 6
    with pytest.raises(RuntimeError, match=r"^layout error: separation: 3 signal bins need 4 edges"):
        render(dict(separation_artifact([0.2, 0.5, 0.3], [0.4, 0.4]), ), "separation")


def test_contour_lines_labels_and_best_fit():
    one_sigma, two_sigma, single = ellipse(0.3, 0.4), ellipse(0.6, 0.7), ([1.8], [1.7])
    svg = render(contour_artifact([("68% CL", *one_sigma), ("95% CL", *two_sigma), ("x", *single), ("empty", [], [1.0]),
                                   ("99% CL", *one_sigma)]), "contour")
    lines = [p for p in elements(svg, "polyline") if p.get("stroke-width") == "1.50"]
    # Position 2 has a single point (label only), position 3 none at all; the colour cycle
    # counts every position.
    assert len(lines) == 3
    labels = {t.text: t.get("fill") for t in elements(svg, "text") if t.text in ("68% CL", "95% CL", "x", "99% CL")}
    assert labels == {"68% CL": "#1d4ed8", "95% CL": "rgba(29,78,216,0.600)", "x": "#dc2626", "99% CL": "rgba(29,78,216,0.600)"}
    assert "empty" not in texts(svg)
    assert len(list(elements(svg, "circle"))) == 1
    # Grid points alone are enough to draw the axes.
    assert render(contour_artifact([]), "contour").startswith('<svg xmlns="http://www.w3.org/2000/svg" width="518.4"')


def test_injection_points_fit_and_text():
    svg = render(injection_artifact([0.0, 0.5, 1.0, 2.0], slope=1.0234567, intercept=-0.0123), "injection")
    assert "slope = 1.0235, intercept = -0.0123" in texts(svg)
    assert texts(svg)[-3:] == ["Data", "Fit", "y = x"]
    assert "\u03bc (injected)" in texts(svg) and "\u03bc (fitted)" in texts(svg)
    with pytest.raises(RuntimeError, match=r"^layout error: injection: `mu_injected_values` holds no finite value$"):
        render(dict(injection_artifact([1.0]), mu_injected_values=[]), "injection")


def test_morphing_step_lines():
    svg = render(morphing_artifact([0.0, 1.0, 2.0, 3.0], [(-1.0, [5.0, 7.0, 4.0, 99.0]), (1.0, [6.0, 8.0])],
                                   [5.5, 7.5, 4.5]), "morphing")
    lines = list(elements(svg, "polyline"))
    steps = [ln for ln in lines if ln.get("stroke-width") in ("1.00", "1.50") and ln.get("stroke-dasharray") != "4 2"]
    counts = [len(ln.get("points").split()) for ln in steps][-3:]
    # Three bins: six corner points; a template of two values: four; extra values are not drawn.
    assert counts == [6, 4, 6]
    pts = [tuple(map(float, xy.split(","))) for xy in steps[-2].get("points").split()]
    assert pts[1][0] == pts[2][0] and pts[0][1] == pts[1][1] and pts[2][1] == pts[3][1] and pts[1][1] > pts[2][1]
    assert texts(svg)[-3:] == ["\u03b1 = -1.0", "\u03b1 = 1.0", "Interp. (\u03b1_JES = 0.25)"]


def test_unfolding_spectrum_and_matrix():
    svg = render(spectrum_artifact([10.0, 20.0, 15.0], [11.0, 19.0, 14.0]), "unfolding")
    assert svg == render(spectrum_artifact([10.0, 20.0, 15.0], [11.0, 19.0, 14.0]), "unfolded_spectrum")
    assert texts(svg)[-2:] == ["Unfolded", "Truth"]
    assert texts(render(spectrum_artifact([10.0, 20.0], []), "unfolding"))[-1] == "Unfolded"
    with pytest.raises(RuntimeError, match=r"^layout error: unfolding: 3 edges for 3 truth bars$"):
        render(spectrum_artifact([10.0, 20.0, 15.0], [11.0, 19.0, 14.0], edges=[0.0, 1.0, 2.0]), "unfolding")
    with pytest.raises(RuntimeError, match=r"^layout error: unfolding: 2 bins for 3 values$"):
        art = spectrum_artifact([10.0, 20.0, 15.0], [])
        render(dict(art, bins=art["bins"][:2]), "unfolding")
    m = render(matrix_artifact([[0.8, 0.2, 0.0, 0.0], [0.1, 0.7, 0.2, 0.0], [0.0, 0.1, 0.9, 0.4]]), "response_matrix")
    root = ET.fromstring(m)
    cells = [r for r in root.iter(SVG + "rect") if r.get("width") == r.get("height") and r.get("x") != "0"]
    assert len(cells) == 12
    assert cells[10].get("fill") == "#1d4ed8" and cells[3].get("fill") == "#ffffff"
    assert "0.90" in texts(m) and texts(m)[-2:] == ["Truth bin", "Reco bin"]
    # Bin numbers under the columns and beside the rows, from 1.
    top = float(cells[0].get("y"))
    bottom = float(cells[-1].get("y")) + float(cells[-1].get("height"))
    numbers = [(t.text, float(t.get("x")), float(t.get("y"))) for t in elements(m, "text") if t.text.isdigit()]
    assert [n for n, _, y in numbers if y > bottom] == ["1", "2", "3", "4"]
    assert [n for n, x, _ in numbers if x < float(cells[0].get("x"))] == ["1", "2", "3"]
    # The colour bar's scale: 0 at the matrix's foot, the largest entry (0.9, the darkest
    # shade) at its top, the tick labels in proportion.
    scale = {t.text: float(t.get("y")) for t in elements(m, "text") if re.fullmatch(r"0\.[0-9]", t.text)}
    assert list(scale) == ["0.0", "0.2", "0.4", "0.6", "0.8"]
    for label, y in scale.items():
        assert y == pytest.approx(bottom - float(label) / 0.9 * (bottom - top), abs=0.01)
    shades = [r for r in root.iter(SVG + "rect") if r.get("width") == "12.00"]
    assert shades[-1].get("fill") == "#1d4ed8" and float(shades[-1].get("y")) == pytest.approx(top, abs=0.01)
    big = render(matrix_artifact([[1.0] * 21] * 21), "response_matrix")
    big_root = ET.fromstring(big)
    assert [r.get("width") for r in big_root.iter(SVG + "rect")].count("14.00") == 21 * 21
    # 21 bins of 14 points: the column numbers that are drawn do not touch, and the
    # first and the last are among them.
    cols = [(t.text, float(t.get("x"))) for t in big_root.iter(SVG + "text")
            if t.text.isdigit() and t.get("dominant-baseline") == "hanging"]
    assert cols[0][0] == "1" and int(cols[-1][0]) >= 20
    for (a, xa), (b, xb) in zip(cols, cols[1:]):
        assert xb - xa >= (core._viz_measure_text(0, a, 8.5)[0] + core._viz_measure_text(0, b, 8.5)[0]) / 2 + 2
    with pytest.raises(RuntimeError, match=r"^layout error: response_matrix: row 1 has 1 values for 2 columns$"):
        render(matrix_artifact([[1.0, 2.0], [1.0]]), "response_matrix")


def test_cls_alpha_label_and_floor(curve):
    svg = render(dict(curve, alpha=0.1), "cls")
    assert "\u03b1 = 0.1" in texts(svg)
    # A CLs of 0 is drawn at the 1e-4 floor, a decade below the bottom of the axis.
    zero = dict(curve, cls_obs=[0.0] * len(GRID))
    line = [p for p in elements(render(zero, "cls"), "polyline") if p.get("stroke-width") == "1.50"][0]
    ys = {float(xy.split(",")[1]) for xy in line.get("points").split()}
    assert len(ys) == 1


# --- every output parses, and our raster matches Chromium's -------------------------------


def all_kinds(curve, profile):
    return dict(gallery(), cls=curve, profile=profile)



@pytest.mark.parametrize("kind", KINDS)
def test_every_kind_is_xml(curve, profile, kind):
    svg = render(all_kinds(curve, profile)[kind], kind)
    assert ET.fromstring(svg).tag == SVG + "svg"


@pytest.mark.skipif(CHROMIUM is None, reason="headless Chromium is not installed")
@pytest.mark.parametrize("kind", KINDS)
def test_png_of_each_kind_matches_chromium(curve, profile, kind, tmp_path, hooks):
    pytest.importorskip("PIL")
    # The matrix and the table are mostly small text over abutting coloured cells, where
    # the two rasterisers' anti-aliasing differs on every glyph and cell edge; a missing
    # or misplaced element still moves them well past these bounds.
    # The ranking's two scales put many glyphs on a short canvas.
    loose = kind in ("corr", "yields", "response_matrix")
    edges = 0.03 if loose else 0.009 if kind == "ranking" else 0.006
    assert_png_matches_chromium(hooks, render(all_kinds(curve, profile)[kind], kind), tmp_path,
                                mean=4.5 if loose else 2.0, edges=edges)


# --- the gallery: golden SVG texts, and each PDF against its PNG ------------------------

GOLDEN = pathlib.Path(__file__).parent / "data" / "viz_golden"


@pytest.mark.parametrize("kind", KINDS)
def test_gallery_svg_matches_its_golden_text(kind):
    # Regenerate with `python scripts/render_gallery.py --golden` after a deliberate change
    # of a figure, and look at the PNGs before committing the new texts.
    svg = render(gallery()[kind], kind)
    stripped = re.sub(r"<style>.*?</style>\n?", "", svg, count=1, flags=re.S)
    assert stripped == (GOLDEN / f"{kind}.svg").read_text()


@pytest.mark.parametrize("kind", KINDS)
def test_gallery_svg_embeds_only_the_glyphs_it_draws(kind):
    """Each face the figure uses is embedded cut down to its texts (fontTools reads it and
    maps every character drawn in that face); the whole SVG stays small."""
    import base64
    import io

    ttlib = pytest.importorskip("fontTools.ttLib")
    svg = render(gallery()[kind], kind)
    assert len(svg.encode()) <= 150 * 1024
    faces = {}
    for weight, style, data in re.findall(r"font-weight: (\d+);\n  font-style: (\w+);\n  src: url\('data:font/ttf;"
                                          r"base64,([^']*)'", svg):
        font = ttlib.TTFont(io.BytesIO(base64.b64decode(data)))
        assert "GPOS" in font and "GSUB" in font  # kerning and the substitutions kept
        faces[(weight, style)] = font.getBestCmap()
    drawn = {}
    for t in elements(svg, "text"):
        face = ("700" if t.get("font-weight") == "bold" else "400",
                "italic" if t.get("font-style") == "italic" else "normal")
        drawn.setdefault(face, set()).update(ord(c) for c in "".join(t.itertext()))
    assert set(faces) == set(drawn)
    for face, chars in drawn.items():
        assert chars <= set(faces[face]), (face, [chr(c) for c in chars - set(faces[face])])


@pytest.mark.parametrize("kind", KINDS)
def test_gallery_pdf_draws_what_the_png_draws(kind, tmp_path):
    if not shutil.which("pdftoppm"):
        pytest.skip("poppler-utils (pdftoppm) not installed")
    pytest.importorskip("PIL")
    text = json.dumps(gallery()[kind])
    (tmp_path / "figure.pdf").write_bytes(core.render_viz(text, kind, "pdf"))
    subprocess.run(["pdftoppm", "-r", "72", "-png", "-singlefile", str(tmp_path / "figure.pdf"), str(tmp_path / "page")],
                   check=True, capture_output=True, timeout=60)
    page = np.asarray(png_image((tmp_path / "page.png").read_bytes()).convert("RGB"), dtype=int)
    ours = np.asarray(png_image(core.render_viz(text, kind, "png", dpi=72)).convert("RGB"), dtype=int)
    h, w = min(page.shape[0], ours.shape[0]), min(page.shape[1], ours.shape[1])
    assert abs(page.shape[0] - ours.shape[0]) <= 1 and abs(page.shape[1] - ours.shape[1]) <= 1
    diff = np.abs(page[:h, :w] - ours[:h, :w]).max(axis=2)
    # At 72 dpi a hairline is under a pixel: poppler widens it where cairo anti-aliases,
    # and small glyphs differ at every edge (most of the small correlation figure is text).
    # The figures have been compared by eye; a missing band, bar or curve is well past this.
    mean, strong = (12.0, 0.035) if kind == "corr" else (6.0, 0.015)
    assert diff.mean() < mean, diff.mean()
    assert (diff > 128).mean() < strong, (diff > 128).mean()


# --- legend placement ---------------------------------------------------------------


def legend_box(svg):
    box = next(r for r in elements(svg, "rect") if r.get("fill") == "rgba(255,255,255,0.900)")
    x, y, w, h = (float(box.get(k)) for k in ("x", "y", "width", "height"))
    return x, y, x + w, y + h


def data_vertices(svg):
    """The markers and the vertices of the lines drawn inside the clipped plot area."""
    root = ET.fromstring(svg)
    out = []
    for g in root.iter(SVG + "g"):
        if not g.get("clip-path"):
            continue
        for c in g.iter(SVG + "circle"):
            out.append((float(c.get("cx")), float(c.get("cy"))))
        for pl in g.iter(SVG + "polyline"):
            v = [float(t) for t in re.split(r"[ ,]+", pl.get("points").strip())]
            out += list(zip(v[::2], v[1::2]))
        for bars in g.iter(SVG + "path"):  # error bars and their caps
            for x, y, hv, to in re.findall(r"M([-0-9.]+) ([-0-9.]+)([HV])([-0-9.]+)", bars.get("d")):
                out += [(float(x), float(y)), (float(to), float(y)) if hv == "H" else (float(x), float(to))]
    return out


def inside(box, p):
    return box[0] <= p[0] <= box[2] and box[1] <= p[1] <= box[3]


@pytest.mark.parametrize("kind, artifact, corner", [
    # Rising data fill the upper right: the legend goes where matplotlib's "best" puts it,
    # the first free place of upper right, upper left, lower left, lower right, ...; the
    # upper left holds the fit's text, so lower right.
    ("injection", injection_artifact([0.0, 0.5, 1.0, 1.5, 2.0]), "lower right"),
    # A curve high on the right: upper left.
    ("significance", significance_artifact([0.5, 1.0, 2.0, 4.0, 6.5], [0.5, 1.0, 2.0, 3.5, 6.0]), "upper left"),
    ("significance", significance_artifact([0.5, 1.2, 3.4, 2.2, 0.8], [1.0, 1.5, 2.0, 1.6, 1.1]), "upper right"),
])
def test_legend_goes_where_it_covers_no_data(kind, artifact, corner):
    svg = render(artifact, kind)
    box = legend_box(svg)
    assert not [p for p in data_vertices(svg) if inside(box, p)]
    frame = [float(v) for v in re.search(r'<clipPath id="clip0"><rect x="([0-9.]+)" y="([0-9.]+)" width="([0-9.]+)" '
                                         r'height="([0-9.]+)"', svg).groups()]
    centre = ((box[0] + box[2]) / 2 - frame[0]) / frame[2], ((box[1] + box[3]) / 2 - frame[1]) / frame[3]
    where = ("upper" if centre[1] < 0.3 else "lower" if centre[1] > 0.7 else "centre") + " " + \
        ("left" if centre[0] < 0.3 else "right" if centre[0] > 0.7 else "centre")
    assert where == corner
    # Never over a text of the page.
    for t in elements(svg, "text"):
        if t.get("transform") or t.text is None:
            continue
        w, h, ascent = core._viz_measure_text(0, t.text, float(t.get("font-size")))
        x = float(t.get("x")) - {"start": 0, "middle": w / 2, "end": w}[t.get("text-anchor", "start")]
        top = float(t.get("y")) - {"auto": ascent, "hanging": 0, "central": h / 2}[t.get("dominant-baseline", "auto")]
        if box[0] <= x and x + w <= box[2] and box[1] <= top and top + h <= box[3]:
            continue  # the legend's own labels
        assert x + w <= box[0] or x >= box[2] or top + h <= box[1] or top >= box[3], t.text


# --- non-finite numbers -------------------------------------------------------------


def float_lists(obj, path=()):
    """Paths of the lists of two floats or more in an artifact."""
    if isinstance(obj, dict):
        for k, v in obj.items():
            yield from float_lists(v, path + (k,))
    elif isinstance(obj, list):
        if len(obj) >= 2 and all(isinstance(x, float) for x in obj):
            yield path
        for i, v in enumerate(obj):
            yield from float_lists(v, path + (i,))


@pytest.mark.parametrize("kind", KINDS)
def test_non_finite_numbers_are_read_and_drawn_as_gaps(kind):
    """NaN and ±inf, as Python's json module writes them (NaN, Infinity, -Infinity), in any
    list of numbers of any kind: the figure is drawn, its SVG parses and no coordinate is
    anything but a number."""
    art = gallery()[kind]
    for path in list(float_lists(art)):
        for value in (float("nan"), float("inf"), float("-inf")):
            a = json.loads(json.dumps(art))
            target = a
            for p in path:
                target = target[p]
            target[1] = value
            text = json.dumps(a)
            assert re.search(r"NaN|Infinity", text)
            svg = render(text, kind)
            ET.fromstring(svg)
            body = re.sub(r"<style>.*?</style>", "", svg, flags=re.S)
            assert not re.findall(r'="[^"]*(?:nan|inf)[^"]*"', body), (path, value)


def test_profile_record_with_an_infinite_value_draws_the_curve_with_a_gap(profile):
    record = json.loads(json.dumps(profile))
    record["twice_delta_nll"][0] = float("inf")
    record["twice_delta_nll"][4] = float("nan")
    svg = render(json.dumps(record), "profile")
    runs = [pl for pl in elements(svg, "polyline")]
    # The points 1..3 and 5.. of the curve, in two runs.
    lengths = sorted(len(re.split(r"[ ,]+", pl.get("points").strip())) // 2 for pl in runs)
    assert lengths[-2:] == sorted([3, len(GRID) - 5])
    # Only the literals Python writes.
    with pytest.raises(RuntimeError, match="^deserialization error: expected ident at line 1 column"):
        render(json.dumps(record).replace("Infinity", "Inf"), "profile")
