"""Regenerates the figures shown in the README (docs/figures/cls_curve.png, profile.svg and
ranking.svg) by running the tour's figure example, examples/viz.py, with docs/figures as its
output folder. Run from the repository root:

    python scripts/render_readme_figure.py
"""

import pathlib
import runpy

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "docs" / "figures"


def main():
    render = runpy.run_path(str(ROOT / "examples" / "viz.py"))["render"]
    render(OUT)
    for name in ("cls_curve.png", "profile.svg", "ranking.svg"):
        print(f"wrote {OUT / name}")


if __name__ == "__main__":
    main()
