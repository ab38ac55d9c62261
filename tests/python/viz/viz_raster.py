"""Raster comparisons shared by the plot tests: our PNG of an SVG against headless
Chromium's rendering of the same SVG, and PNG decoding."""

import io
import shutil
import subprocess

import numpy as np

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


def png_image(data):
    from PIL import Image

    image = Image.open(io.BytesIO(data))
    image.load()
    return image


def svg_size(svg):
    import re

    m = re.match(r'<svg xmlns="[^"]*" width="([0-9.]+)" height="([0-9.]+)"', svg)
    return float(m.group(1)), float(m.group(2))


def assert_png_matches_chromium(core, svg, tmp_path, mean=2.0, edges=0.006):
    """Our raster at 144 dpi against Chromium's screenshot at device scale 2. Anti-aliasing
    differs along edges; misplaced text, a wrong baseline, a missing element or a wrong
    colour moves these figures by an order of magnitude."""
    width, height = svg_size(svg)
    (tmp_path / "figure.svg").write_text(svg)
    shot = tmp_path / "chromium.png"
    subprocess.run(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--hide-scrollbars",
         "--force-device-scale-factor=2", f"--window-size={int(width)},{int(height)}",
         f"--user-data-dir={tmp_path / 'profile'}", f"--screenshot={shot}", (tmp_path / "figure.svg").as_uri()],
        capture_output=True, timeout=120, check=True)
    ours = np.asarray(png_image(core._viz_svg_to_png(svg, 144)).convert("RGB"), dtype=int)
    theirs = np.asarray(png_image(shot.read_bytes()).convert("RGB"), dtype=int)
    h, w = min(ours.shape[0], theirs.shape[0]), min(ours.shape[1], theirs.shape[1])
    assert (h, w) == (int(height) * 2, int(width) * 2), (ours.shape, theirs.shape)
    diff = np.abs(ours[:h, :w] - theirs[:h, :w]).max(axis=2)
    assert diff.mean() < mean, diff.mean()
    assert (diff > 64).mean() < edges, (diff > 64).mean()
