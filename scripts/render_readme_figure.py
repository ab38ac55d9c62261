"""Regenerates the figure shown in the README: docs/figures/cls_curve.png.

An asymptotic CLs scan of a small three-bin workspace (cls_curve), drawn by render_viz as
the CLs curve with its expected band. Run from the repository root:

    python scripts/render_readme_figure.py
"""

import json
import pathlib

import korvalis._core as core

OUT = pathlib.Path(__file__).resolve().parent.parent / "docs" / "figures" / "cls_curve.png"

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


def main():
    model = core.HistFactoryModel.from_workspace(json.dumps(WORKSPACE))
    curve = core.cls_curve(model, [0.1 * i for i in range(31)])
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_bytes(core.render_viz(json.dumps(curve), "cls", "png", dpi=144))
    print(f"wrote {OUT}")


if __name__ == "__main__":
    main()
