"""Regenerates the figure shown in the README: docs/figures/plot_foundation.png.

The figure is drawn by the renderer's canvas, axes, legend and header alone, through the
private test functions of a test build (pip install with
-Ccmake.define.KORVALIS_BUILD_TESTS=ON). Run from the repository root:

    python scripts/render_readme_figure.py
"""

import pathlib
import sys

import korvalis._core as core

OUT = pathlib.Path(__file__).resolve().parent.parent / "docs" / "figures" / "plot_foundation.png"


def main():
    if not hasattr(core, "_viz_test_figure"):
        sys.exit("korvalis was built without KORVALIS_BUILD_TESTS=ON; rebuild a test build to draw the figure")
    svg = core._viz_test_figure("axes")
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_bytes(core._viz_svg_to_png(svg, 144))
    print(f"wrote {OUT}")


if __name__ == "__main__":
    main()
