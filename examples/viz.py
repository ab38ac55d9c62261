"""Figures from a fit: the CLs curve (PNG), the profile likelihood scan (SVG) and the ranking
of nuisance parameters (SVG) of the quick-start workspace, drawn by korvalis' own renderer.

    python examples/viz.py [out_dir]        (default: ./korvalis-figures)

The numbers behind the figures are pyhf's (see binned.py); the CLs curve is the one of
pyhf.infer.intervals.upper_limits.upper_limit(data, model, scan, return_results=True).
scripts/render_readme_figure.py runs this script to redraw the figure the README shows.
"""
import json
import pathlib
import sys

import korvalis

HERE = pathlib.Path(__file__).resolve().parent


def render(out_dir):
    out_dir = pathlib.Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    model = korvalis.HistFactoryModel.from_workspace((HERE / "simple_workspace.json").read_text())
    grid = [0.1 * i for i in range(41)]

    # cls_curve and profile_scan(return_curve=True) return plot artifacts (plain dictionaries);
    # render_viz draws one as SVG, PNG or PDF bytes.
    cls = korvalis.cls_curve(model, grid)
    (out_dir / "cls_curve.png").write_bytes(korvalis.render_viz(json.dumps(cls), "cls", "png", dpi=144))
    profile = korvalis.profile_scan(model, grid, return_curve=True)
    (out_dir / "profile.svg").write_bytes(korvalis.render_viz(json.dumps(profile), "profile", "svg"))

    # The ranking artifact gathers the rows of korvalis.ranking column by column.
    rows = korvalis.ranking(model)
    ranking = {"names": [r["name"] for r in rows]}
    ranking.update({k: [r[k] for r in rows] for k in ("delta_mu_up", "delta_mu_down", "pull", "constraint")})
    (out_dir / "ranking.svg").write_bytes(korvalis.render_viz(json.dumps(ranking), "ranking", "svg"))
    return cls, profile, rows


if __name__ == "__main__":
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "korvalis-figures")
    cls, profile, rows = render(out)
    print(f"profile scan: mu_hat = {profile['mu_hat']:.4f}, {len(profile['mu_values'])} points")
    print(f"largest impact on mu: {rows[0]['name']} (up {rows[0]['delta_mu_up']:+.4f}, "
          f"down {rows[0]['delta_mu_down']:+.4f})")
    for name in ("cls_curve.png", "profile.svg", "ranking.svg"):
        print(f"wrote {out / name} ({(out / name).stat().st_size} bytes)")
