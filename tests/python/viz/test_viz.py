"""render_viz and the plot renderer's foundation: style texts, fonts and text
measurement (fontTools as oracle), PNG and PDF output, and our rasters against
headless Chromium's rendering of the same SVG."""

import io
import json
import pathlib
import re
import shutil
import subprocess
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import korvalis._core as core
from conftest import run_fresh
from viz_raster import CHROMIUM, assert_png_matches_chromium, chromium_png, ink_components, png_image

FIGURES = ["axes", "log", "text", "marks"]


@pytest.fixture
def viz(hooks):
    return hooks


# --- render_viz -------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, exc, text",
    [
        ((), {}, TypeError, None),
        (("{}",), {}, TypeError, None),
        ((b"{}", "pulls"), {}, TypeError, "artifact_json"),
        (("{}", 3), {}, TypeError, "kind"),
        (("{}", "pulls", None), {}, TypeError, None),
        (("{}", "pulls", "svg", 5), {}, TypeError, "config_yaml"),
        (("{}", "pulls"), {"dpi": 2.5}, TypeError, "dpi"),
        (("{}", "pulls"), {"dpi": -1}, OverflowError, None),
        (("{}", "pulls"), {"dpi": 2**32}, OverflowError, None),
        (("{}", "pulls"), {"colour": 1}, TypeError, None),
    ],
)
def test_render_viz_arguments(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        core.render_viz(*args, **kwargs)
    if text:
        assert text in str(info.value)


def test_render_viz_order_of_failures():
    # A style that does not read is a ValueError before anything is rendered.
    with pytest.raises(ValueError, match=r"^config error: .*duplicate field `axes`"):
        core.render_viz("not json", "no such kind", "jpg", "axes: {}\naxes: {}\n")
    with pytest.raises(ValueError, match=r"^config error: invalid type: unit value, expected struct VizConfig"):
        core.render_viz("{}", "pulls", config_yaml="null")
    with pytest.raises(ValueError, match="recursion limit exceeded"):
        core.render_viz("{}", "pulls", config_yaml="x: " + "[" * 200 + "]" * 200)
    # The kind is judged before the artifact, and the artifact before the format.
    for fmt in ["svg", "SVG", "jpg", "png", "pdf"]:
        with pytest.raises(RuntimeError, match=r"^unknown artifact kind: Pulls$"):
            core.render_viz("{}", "Pulls", fmt, None, 0)
        with pytest.raises(RuntimeError, match=r"^deserialization error: missing field `schema_version` at line 1 column 2$"):
            core.render_viz("{}", "pulls", fmt, None, 0)
    # A style with unknown keys resolves, and an explicit None is the default style.
    with pytest.raises(RuntimeError, match="missing field `alpha`"):
        core.render_viz("{}", "cls", format="svg", config_yaml="whatever: [1, 2]\naxes: {colour: red}\n", dpi=None)
    assert core.render_viz.__doc__.startswith("render_viz(artifact_json: str, kind: str, format: str = 'svg'")


# --- fonts and measurement ------------------------------------------------------------


@pytest.fixture(scope="module")
def faces():
    ttlib = pytest.importorskip("fontTools.ttLib")
    if not hasattr(core, "_viz_font_file"):
        pytest.skip("korvalis._core was built without KORVALIS_BUILD_TESTS=ON (no test hooks)")
    return [ttlib.TTFont(io.BytesIO(core._viz_font_file(i))) for i in range(3)]


def test_embedded_faces_have_the_layout_metrics(faces):
    names = []
    for font in faces:
        assert font["head"].unitsPerEm == 2048
        os2 = font["OS/2"]
        assert (os2.sTypoAscender, os2.sTypoDescender, os2.sTypoLineGap) == (1984, -494, 0)
        assert (font["hhea"].ascent, font["hhea"].descent) == (1984, -494)
        assert os2.fsSelection & (1 << 7)
        assert "kern" not in font and "fvar" not in font and "glyf" in font
        names.append((font["name"].getDebugName(1), os2.usWeightClass, bool(font["head"].macStyle & 2)))
    assert names == [("Inter", 400, False), ("Inter", 700, False), ("Inter", 400, True)]


def kern_adjustment(font):
    """Pair adjustment (font units) of the GPOS 'kern' feature, read with fontTools from the
    OpenType tables directly: the first matching subtable of each kern lookup, summed over lookups."""
    gpos = font["GPOS"].table
    indices = sorted({i for rec in gpos.FeatureList.FeatureRecord if rec.FeatureTag == "kern"
                      for i in rec.Feature.LookupListIndex})
    lookups = []
    for i in indices:
        lookup = gpos.LookupList.Lookup[i]
        lookups.append([st.ExtSubTable if lookup.LookupType == 9 else st for st in lookup.SubTable])

    def x_advance(value):
        return (getattr(value, "XAdvance", 0) or 0) if value is not None else 0

    def adjust(first, second):
        total = 0
        for subtables in lookups:
            for st in subtables:
                coverage = st.Coverage.glyphs
                if first not in coverage:
                    continue
                if st.Format == 1:
                    hit = [r for r in st.PairSet[coverage.index(first)].PairValueRecord if r.SecondGlyph == second]
                    if not hit:
                        continue
                    total += x_advance(hit[0].Value1)
                else:
                    c1 = st.ClassDef1.classDefs.get(first, 0)
                    c2 = st.ClassDef2.classDefs.get(second, 0)
                    total += x_advance(st.Class1Record[c1].Class2Record[c2].Value1)
                break
        return total

    return adjust


def fonttools_width(font, text, size):
    """The advance sum with pair kerning, at size / units per em (marks have no advance)."""
    cmap = font.getBestCmap()
    hmtx = font["hmtx"]
    adjust = kern_adjustment(font)
    glyphs = [cmap.get(ord(ch), ".notdef") for ch in text]
    units = sum(hmtx[g][0] for g in glyphs) + sum(adjust(a, b) for a, b in zip(glyphs, glyphs[1:]))
    return units * size / font["head"].unitsPerEm


@pytest.mark.parametrize(
    "text",
    ["", "A", "AV", "To", "Wa", "KORVALIS", "Signal strength 0.6 [GeV]", "\u03bc", "\u03c3", "fb\u207b\u00b9",
     "\u221as = 13.6 TeV", "\u03b8\u0302", "\u03bc\u0302", "\u6f22", "\U0001f600", "mixed \u03bc\u03c3 \u6f22 x"],
)
@pytest.mark.parametrize("face", [0, 1, 2])
def test_measure_text_is_the_kerned_advance_sum(faces, face, text):
    # Widths are in em units of the font (2048 per em for Inter); dividing by ascender minus
    # descender (2478) would make every text 17 % short of what is drawn.
    for size in [8.5, 10.0, 14.3]:
        width, height, ascent = core._viz_measure_text(face, text, size)
        assert width == pytest.approx(fonttools_width(faces[face], text, size), rel=1e-12, abs=1e-12), (text, size)
        assert height == pytest.approx(size * 2478 / 2048, rel=1e-12)
        assert ascent == pytest.approx(size * 1984 / 2048, rel=1e-12)


def test_missing_glyph_advance(faces):
    assert faces[0]["hmtx"][".notdef"][0] == 1344
    width, _, _ = core._viz_measure_text(0, "\u6f22", 10.0)
    assert width == pytest.approx(1344 * 10 / 2048, rel=1e-12)


# --- output -------------------------------------------------------------------------


@pytest.mark.parametrize("name", FIGURES)
def test_figures_are_xml(viz, name):
    svg = viz._viz_test_figure(name)
    root = ET.fromstring(svg)
    assert root.tag == "{http://www.w3.org/2000/svg}svg"
    assert svg.startswith("<svg xmlns=") and svg.endswith("</svg>\n")


def test_png_default_size_at_220_dpi(viz):
    pytest.importorskip("PIL")
    image = png_image(viz._viz_svg_to_png(viz._viz_test_figure("axes"), 220))
    assert image.size == (1584, 924)
    assert image.mode == "RGBA"
    assert image.getpixel((0, 0)) == (255, 255, 255, 255)
    assert image.getpixel((1583, 923)) == (255, 255, 255, 255)
    with pytest.raises(RuntimeError, match="^PNG encoding error: failed to create pixmap$"):
        viz._viz_svg_to_png(viz._viz_test_figure("axes"), 0)


def test_pdf_is_one_page_with_embedded_inter_subsets(viz, tmp_path):
    if not (shutil.which("pdfinfo") and shutil.which("pdffonts")):
        pytest.skip("poppler-utils (pdfinfo, pdffonts) not installed")
    path = tmp_path / "figure.pdf"
    path.write_bytes(viz._viz_svg_to_pdf(viz._viz_test_figure("axes")))
    info = subprocess.run(["pdfinfo", str(path)], capture_output=True, text=True, check=True).stdout
    assert "Pages:           1" in info
    assert "Page size:       518.4 x 302.4 pts" in info
    rows = subprocess.run(["pdffonts", str(path)], capture_output=True, text=True, check=True).stdout.splitlines()[2:]
    # Only subsets of the three faces, every one embedded (cairo may split a face into
    # a simple and a CID subset).
    names = set()
    for row in rows:
        assert re.fullmatch(r"[A-Z]{6}\+Inter(Italic)?-(Regular|Bold|Italic)", row.split()[0]), row
        names.add(row.split()[0].split("+", 1)[1])
        emb, sub = row.split()[-5:-3]
        assert (emb, sub) == ("yes", "yes"), row
    assert names == {"Inter-Bold", "InterItalic-Italic", "Inter-Regular"}


@pytest.mark.parametrize("name", FIGURES)
def test_pdf_draws_what_the_png_draws(viz, tmp_path, name):
    if not shutil.which("pdftoppm"):
        pytest.skip("poppler-utils (pdftoppm) not installed")
    pytest.importorskip("PIL")
    svg = viz._viz_test_figure(name)
    (tmp_path / "figure.pdf").write_bytes(viz._viz_svg_to_pdf(svg))
    subprocess.run(["pdftoppm", "-r", "144", "-png", "-singlefile", str(tmp_path / "figure.pdf"),
                    str(tmp_path / "page")], check=True, capture_output=True, timeout=60)
    page = np.asarray(png_image((tmp_path / "page.png").read_bytes()).convert("RGB"), dtype=int)
    ours = np.asarray(png_image(viz._viz_svg_to_png(svg, 144)).convert("RGB"), dtype=int)
    h, w = min(page.shape[0], ours.shape[0]), min(page.shape[1], ours.shape[1])
    assert (h, w) == (604, 1036)
    diff = np.abs(page[:h, :w] - ours[:h, :w]).max(axis=2)
    # poppler widens hairlines (strokes below a pixel) where cairo anti-aliases them.
    assert diff.mean() < 2.0, diff.mean()
    assert (diff > 64).mean() < 0.012, (diff > 64).mean()


@pytest.mark.skipif(CHROMIUM is None, reason="headless Chromium is not installed")
@pytest.mark.parametrize("name", FIGURES)
def test_png_matches_chromium(viz, tmp_path, name):
    pytest.importorskip("PIL")
    assert_png_matches_chromium(viz, viz._viz_test_figure(name), tmp_path)


@pytest.mark.parametrize("renderer", ["ours", "chromium"])
def test_combining_marks_sit_over_their_letters(viz, tmp_path, renderer):
    """θ̂ and μ̂: the face has no anchors for Greek bases, so the circumflex is placed by us;
    in both rasters its ink is centred over the letter's ink and clear above its top, as
    the face's own anchors place it over "a"."""
    if renderer == "chromium" and CHROMIUM is None:
        pytest.skip("headless Chromium is not installed")
    pytest.importorskip("PIL")
    pytest.importorskip("scipy")
    svg = viz._viz_test_figure("marks")
    data = viz._viz_svg_to_png(svg, 144) if renderer == "ours" else chromium_png(svg, tmp_path)
    image = np.asarray(png_image(data).convert("RGB"), dtype=int)
    for i in range(3):          # θ, μ, a
        for j in range(3):      # regular, bold, italic
            # Each text alone in its cell of 160 x 90 pt, baseline 70 + 90 j, pen at 40 + 160 i.
            top, left = 2 * (70 + 90 * j - 60), 2 * (160 * i + 20)
            cell = image[top:top + 2 * 85, left:left + 2 * 140]
            boxes = ink_components(cell)
            assert len(boxes) == 2, (i, j, boxes)
            base, mark = boxes
            assert mark[1] + 2 < base[0], (i, j, base, mark)  # the mark's bottom above the letter's top
            base_centre, mark_centre = (base[2] + base[3]) / 2, (mark[2] + mark[3]) / 2
            width = base[3] - base[2]
            assert abs(mark_centre - base_centre) < (0.12 if i == 2 else 0.06) * width, (i, j, base, mark)


# --- output that documents can use ----------------------------------------------------


def png_chunks(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, out = 8, []
    while pos < len(data):
        n = int.from_bytes(data[pos:pos + 4], "big")
        out.append((data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]))
        pos += 12 + n
    return out


@pytest.mark.parametrize("dpi", [72, 150, 220, 300])
def test_png_states_its_resolution(viz, dpi):
    # Without pHYs, LaTeX and word processors size a PNG at 72 dpi (a 300 dpi figure 4x too large).
    chunks = png_chunks(viz._viz_svg_to_png(viz._viz_test_figure("axes"), dpi))
    assert [c[0] for c in chunks[:2]] == [b"IHDR", b"pHYs"]
    body = chunks[1][1]
    per_metre = round(dpi / 0.0254)
    assert (int.from_bytes(body[:4], "big"), int.from_bytes(body[4:8], "big"), body[8]) == (per_metre, per_metre, 1)
    if pytest.importorskip("PIL"):  # Pillow reads the same resolution
        dpi_read = png_image(viz._viz_svg_to_png(viz._viz_test_figure("axes"), dpi)).info["dpi"]
        assert dpi_read == pytest.approx((dpi, dpi), abs=0.02)  # dots per metre are whole numbers


def test_png_bytes_do_not_depend_on_the_thread_count():
    # The image is packed in pieces side by side on the worker pool; the pieces are cut by
    # row length, so one thread and four give the same file, and it decodes (zlib checks
    # its Adler-32 trailer) to an image of the expected size.
    code = """
        import hashlib, json, sys
        sys.path.insert(0, %r)
        import korvalis._core as core
        from viz_gallery import pulls_artifact
        art = pulls_artifact([(f"alpha_syst_{k:03d}", 0.1 * (k %% 7 - 3), 0.8) for k in range(120)])
        print(hashlib.sha256(core.render_viz(json.dumps(art), "pulls", "png", dpi=150)).hexdigest())
    """ % str(pathlib.Path(__file__).parent)
    assert run_fresh(code, KORVALIS_NUM_THREADS="1") == run_fresh(code, KORVALIS_NUM_THREADS="4")
    pytest.importorskip("PIL")
    from viz_gallery import pulls_artifact

    art = pulls_artifact([(f"alpha_syst_{k:03d}", 0.1 * (k % 7 - 3), 0.8) for k in range(120)])
    image = png_image(core.render_viz(json.dumps(art), "pulls", "png", dpi=150))
    image.load()
    assert image.size[0] == 1080 and image.size[1] > 2000


def test_tall_png_is_drawn_in_strips(viz):
    # Taller than cairo's 32767-pixel surfaces: drawn strip by strip, rows continuous.
    pytest.importorskip("PIL")
    rows = "".join(f'<rect x="0" y="{y}" width="20" height="1" fill="#ff0000"/>' for y in range(0, 2400, 100))
    svg = f'<svg xmlns="http://www.w3.org/2000/svg" width="20" height="2400">{rows}</svg>'
    image = png_image(viz._viz_svg_to_png(svg, 1080)).convert("RGB")
    assert image.size == (300, 36000)
    column = np.asarray(image)[:, 150]
    red = np.flatnonzero((column[:, 0] > 200) & (column[:, 1] < 50))
    # Every 100 pt a red row of 15 pixels, across the strip boundaries.
    starts = red[np.insert(np.diff(red) > 1, 0, True)]
    assert list(starts) == [k * 1500 for k in range(24)]
    assert len(red) == 24 * 15


def test_pdf_is_reproducible_and_its_text_extracts(viz, tmp_path):
    if not shutil.which("pdftotext"):
        pytest.skip("poppler-utils (pdftotext) not installed")
    svg = ('<svg xmlns="http://www.w3.org/2000/svg" width="200" height="60">'
           '<text x="10" y="20" font-size="10">\u03bc\u0302 = 1.20 \u00b1 0.15 (stat)</text>'
           '<text x="10" y="40" font-size="10" font-weight="bold">\u03b8\u0302 [GeV] \u221as = 13.6 TeV</text></svg>')
    first, second = viz._viz_svg_to_pdf(svg), viz._viz_svg_to_pdf(svg)
    assert first == second
    assert re.search(rb"/CreationDate \((D:)?19700101000000", first)
    path = tmp_path / "t.pdf"
    path.write_bytes(first)
    out = subprocess.run(["pdftotext", str(path), "-"], capture_output=True, text=True, check=True).stdout
    assert "\u03bc\u0302 = 1.20 \u00b1 0.15 (stat)" in out
    assert "\u03b8\u0302 [GeV] \u221as = 13.6 TeV" in out


def test_pdf_date_from_source_date_epoch(hooks):
    from conftest import run_fresh
    words = run_fresh("""
        import korvalis._core as core
        pdf = core._viz_svg_to_pdf('<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>')
        import re
        print(bool(re.search(rb"/CreationDate \\((D:)?20230314152000", pdf)),
              bool(re.search(rb"/ModDate \\((D:)?20230314152000", pdf)))
    """, SOURCE_DATE_EPOCH="1678807200")
    assert words == ["True", "True"]


@pytest.mark.parametrize(
    "yaml, text",
    [
        ("figure: {width: .nan}", "figure.width must be finite and > 0, got NaN"),
        ("figure: {width: .inf}", "figure.width must be finite and > 0, got inf"),
        ("figure: {height: -3}", "figure.height must be finite and > 0, got -3"),
        ("figure: {width: 0}", "figure.width must be finite and > 0, got 0"),
        ("font: {tick_size: -1}", "font.tick_size must be finite and > 0, got -1"),
        ("axes: {tick_length: -0.5}", "axes.tick_length must be finite and >= 0, got -0.5"),
        ("grid: {alpha: 2}", "grid.alpha must be within [0, 1], got 2"),
    ],
)
def test_style_lengths_that_no_reader_draws_are_refused(yaml, text):
    artifact = '{"schema_version": "pulls_v1", "meta": {"tool": "korvalis", "tool_version": "0.1", ' \
               '"created_unix_ms": 0, "parity_mode": {"threads": 1, "stable_ordering": true}}, "entries": []}'
    with pytest.raises(ValueError, match="^config error: " + re.escape(text) + "$"):
        core.render_viz(artifact, "pulls", "svg", yaml, None)


def test_plot_data_is_clipped_to_the_frame():
    import viz_gallery
    import json
    svg = core.render_viz(json.dumps(viz_gallery.cls_artifact()), "cls").decode()
    root = ET.fromstring(svg)
    ns = "{http://www.w3.org/2000/svg}"
    clipped = [g for g in root.iter(ns + "g") if g.get("clip-path")]
    assert clipped, "no clipped group"
    # The bands and curves are inside the clipped group, not beside it.
    inside = {el.tag for g in clipped for el in g.iter()}
    assert ns + "polygon" in inside or ns + "path" in inside
    assert ns + "polyline" in inside
