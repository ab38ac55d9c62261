"""Renders one figure of every plot kind to SVG, PNG and PDF, from the fixed artifacts of
tests/python/viz/viz_gallery.py, into build/gallery/ (or the folder given). With --golden it
also rewrites the golden SVG texts the tests compare against
(tests/python/viz/data/viz_golden/<kind>.svg, the font style block stripped).

With --docs it writes docs/gallery/ instead: every kind drawn from real fit output (a
fitted, ranked and scanned 57-parameter model of 25 bins, 300-parameter pulls; see
realistic_gallery) as our SVG and PNG beside matplotlib's PNG of the same artifact
(bench/viz_matplotlib.py), and an index page. Run from the repository root:

    python scripts/render_gallery.py [out_dir] [--golden]
    python scripts/render_gallery.py --docs
"""

import json
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python" / "viz"))
sys.path.insert(0, str(ROOT / "bench"))

import korvalis._core as core  # noqa: E402
from viz_gallery import KINDS, gallery, realistic_gallery  # noqa: E402

GOLDEN = ROOT / "tests" / "python" / "viz" / "data" / "viz_golden"


def strip_style(svg):
    """The SVG text without its font style block (the embedded faces)."""
    return re.sub(r"<style>.*?</style>\n?", "", svg, count=1, flags=re.S)


DOCS = ROOT / "docs" / "gallery"


def docs():
    from viz_matplotlib import save

    DOCS.mkdir(parents=True, exist_ok=True)
    figures = realistic_gallery()
    lines = ["# Gallery", "",
             "Every plot kind drawn from real fit output (a fitted, ranked and scanned 57-parameter model of two "
             "channels and 25 bins; pulls of 300 parameters), by korvalis (SVG and PNG) and by matplotlib from the "
             "same artifact. Regenerate with `python scripts/render_gallery.py --docs`.", "",
             "| kind | korvalis | matplotlib |", "|---|---|---|"]
    for name in KINDS + ["pulls300"]:
        kind = "pulls" if name == "pulls300" else name
        text = json.dumps(figures[name])
        svg = core.render_viz(text, kind).decode()
        (DOCS / f"{name}.svg").write_text(svg)
        (DOCS / f"{name}.png").write_bytes(core.render_viz(text, kind, "png", dpi=80))
        save(kind, figures[name], DOCS / f"{name}.matplotlib.png")
        lines.append(f"| {name} ([svg]({name}.svg), {len(svg.encode()) // 1024} KB) | ![]({name}.png) | "
                     f"![]({name}.matplotlib.png) |")
    (DOCS / "README.md").write_text("\n".join(lines) + "\n")
    print(f"wrote {len(KINDS) + 1} figures to {DOCS}")


def main():
    if "--docs" in sys.argv:
        docs()
        return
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
