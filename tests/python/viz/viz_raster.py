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


def chromium_png(svg, tmp_path, scale=2):
    """Headless Chromium's screenshot of the SVG at the given device scale."""
    width, height = svg_size(svg)
    (tmp_path / "figure.svg").write_text(svg)
    shot = tmp_path / "chromium.png"
    subprocess.run(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--hide-scrollbars",
         f"--force-device-scale-factor={scale}", f"--window-size={int(width)},{int(height)}",
         f"--user-data-dir={tmp_path / 'profile'}", f"--screenshot={shot}", (tmp_path / "figure.svg").as_uri()],
        capture_output=True, timeout=120, check=True)
    return shot.read_bytes()


def assert_png_matches_chromium(core, svg, tmp_path, mean=2.0, edges=0.006):
    """Our raster at 144 dpi against Chromium's screenshot at device scale 2. Anti-aliasing
    differs along edges; misplaced text, a wrong baseline, a missing element or a wrong
    colour moves these figures by an order of magnitude."""
    width, height = svg_size(svg)
    shot = chromium_png(svg, tmp_path)
    ours = np.asarray(png_image(core._viz_svg_to_png(svg, 144)).convert("RGB"), dtype=int)
    theirs = np.asarray(png_image(shot).convert("RGB"), dtype=int)
    h, w = min(ours.shape[0], theirs.shape[0]), min(ours.shape[1], theirs.shape[1])
    assert (h, w) == (int(height) * 2, int(width) * 2), (ours.shape, theirs.shape)
    diff = np.abs(ours[:h, :w] - theirs[:h, :w]).max(axis=2)
    assert diff.mean() < mean, diff.mean()
    assert (diff > 64).mean() < edges, (diff > 64).mean()


def ink_components(rgb, threshold=128):
    """The ink boxes (top, bottom, left, right; pixels, inclusive) of the connected dark
    areas of an RGB array, largest first."""
    from scipy import ndimage

    labels, n = ndimage.label(np.asarray(rgb).min(axis=2) < threshold)
    boxes = []
    for k, sl in enumerate(ndimage.find_objects(labels), start=1):
        area = int((labels[sl] == k).sum())
        boxes.append((area, (sl[0].start, sl[0].stop - 1, sl[1].start, sl[1].stop - 1)))
    return [b for _, b in sorted(boxes, reverse=True)]
