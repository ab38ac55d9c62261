"""Renders one figure of every plot kind to SVG, PNG and PDF, from the fixed artifacts of
tests/python/viz/viz_gallery.py, into build/gallery/ (or the folder given). With --golden it
also rewrites the golden SVG texts the tests compare against
(tests/python/viz/data/viz_golden/<kind>.svg, the font style block stripped). Run from the
repository root:

    python scripts/render_gallery.py [out_dir] [--golden]
"""

import json
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python" / "viz"))

import korvalis._core as core  # noqa: E402
from viz_gallery import KINDS, gallery  # noqa: E402

GOLDEN = ROOT / "tests" / "python" / "viz" / "data" / "viz_golden"


def strip_style(svg):
    """The SVG text without its font style block (the embedded faces)."""
    return re.sub(r"<style>.*?</style>\n?", "", svg, count=1, flags=re.S)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    out = pathlib.Path(args[0]) if args else ROOT / "build" / "gallery"
    out.mkdir(parents=True, exist_ok=True)
    artifacts = gallery()
    for kind in KINDS:
        text = json.dumps(artifacts[kind])
        svg = core.render_viz(text, kind).decode()
        (out / f"{kind}.svg").write_text(svg)
        (out / f"{kind}.png").write_bytes(core.render_viz(text, kind, "png", dpi=144))
        (out / f"{kind}.pdf").write_bytes(core.render_viz(text, kind, "pdf"))
        if "--golden" in sys.argv:
            GOLDEN.mkdir(parents=True, exist_ok=True)
            (GOLDEN / f"{kind}.svg").write_text(strip_style(svg))
    print(f"wrote {len(KINDS)} figures to {out}")


if __name__ == "__main__":
    main()
