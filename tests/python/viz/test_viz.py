"""render_viz and the plot renderer's foundation: style texts, fonts and text
measurement (fontTools as oracle), PNG and PDF output, and our rasters against
headless Chromium's rendering of the same SVG."""

import io
import re
import shutil
import subprocess
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import korvalis._core as core
from viz_raster import CHROMIUM, assert_png_matches_chromium, png_image

FIGURES = ["axes", "log", "text"]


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


def fonttools_width(font, text, size):
    """The advance sum in 32-bit floats, as the renderer accumulates it."""
    cmap = font.getBestCmap()
    hmtx = font["hmtx"]
    s = np.float32(size) / np.float32(1984 + 494)
    width = np.float32(0)
    for ch in text:
        glyph = cmap.get(ord(ch), ".notdef")
        width = np.float32(width + np.float32(s * np.float32(hmtx[glyph][0])))
    return float(width)


@pytest.mark.parametrize(
    "text",
    ["", "A", "AV", "Signal strength 0.6 [GeV]", "\u03bc", "\u03c3", "fb\u207b\u00b9", "\u221as = 13.6 TeV",
     "\u6f22", "\U0001f600", "mixed \u03bc\u03c3 \u6f22 x"],
)
@pytest.mark.parametrize("face", [0, 1, 2])
def test_measure_text_is_the_fonttools_advance_sum(faces, face, text):
    for size in [8.5, 10.0, 14.3]:
        width, height, ascent = core._viz_measure_text(face, text, size)
        assert width == fonttools_width(faces[face], text, size), (text, size)
        assert height == pytest.approx(size, rel=1e-6)
        assert ascent == pytest.approx(size * 1984 / 2478, rel=1e-6)


def test_missing_glyph_advance(faces):
    assert faces[0]["hmtx"][".notdef"][0] == 1344
    width, _, _ = core._viz_measure_text(0, "\u6f22", 10.0)
    assert width == pytest.approx(1344 * 10 / 2478, rel=1e-6)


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
