"""The same figures drawn with matplotlib from the same artifacts, for bench/viz.py and the
gallery (scripts/render_gallery.py --docs): each function draws one kind onto a new figure
of the size of ours (7.2 x 4.2 inches) and returns it."""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

SIZE = (7.2, 4.2)


def header(ax):
    ax.set_title("KORVALIS Internal", loc="left", fontweight="bold", fontsize=12)
    ax.set_title("\u221as = 13.6 TeV, 140 fb\u207b\u00b9", loc="right", fontsize=8, color="#505050")


def rows_figure(n, row=0.28):
    return plt.figure(figsize=(SIZE[0], max(SIZE[1], 1.2 + row * n)))


def cls(a):
    fig, ax = plt.subplots(figsize=SIZE)
    mu, exp = a["mu_values"], np.array(a["cls_exp"])
    ax.fill_between(mu, exp[0], exp[4], color="#F2D95C", label="\u00b12\u03c3")
    ax.fill_between(mu, exp[1], exp[3], color="#7BD389", label="\u00b11\u03c3")
    ax.plot(mu, exp[2], "--", color="#1D4ED8", label="Expected")
    ax.plot(mu, a["cls_obs"], color="#111827", label="Observed")
    ax.axhline(a["alpha"], color="#DC2626", ls="--", lw=0.8)
    ax.set_yscale("log")
    ax.set_ylim(1e-3, 1)
    ax.set(xlabel="\u03bc", ylabel="CL$_s$")
    ax.legend(loc="best")
    header(ax)
    return fig


def profile(a):
    fig, ax = plt.subplots(figsize=SIZE)
    ax.plot(a["mu_values"], a["twice_delta_nll"], color="#111827")
    for level, name in ((1.0, "1\u03c3"), (3.84, "2\u03c3")):
        ax.axhline(level, color="#DC2626", ls="--", lw=0.8)
    ax.axvline(a["mu_hat"], color="#1D4ED8", ls="--")
    ax.set_ylim(0, 10)
    ax.set(xlabel="\u03bc", ylabel="2\u0394NLL")
    header(ax)
    return fig


def pulls(a):
    e = a["entries"]
    fig = rows_figure(len(e), 0.2)
    ax = fig.add_subplot()
    y = np.arange(len(e))[::-1]
    ax.axvspan(-2, 2, color="#F2D95C", alpha=0.35)
    ax.axvspan(-1, 1, color="#7BD389", alpha=0.35)
    p = np.array([x["pull"] for x in e])
    ax.barh(y, p, color=np.where(p >= 0, "#1D4ED8", "#DC2626"), alpha=0.7, height=0.6)
    ax.errorbar(p, y, xerr=[x["constraint"] for x in e], fmt="o", color="k", ms=3, capsize=2)
    ax.set_yticks(y, [x["name"] for x in e], fontsize=7)
    ax.set_xlim(-3, 3)
    ax.set_xlabel("($\\hat{\\theta}-\\theta_0$) / $\\Delta\\theta$")
    header(ax)
    fig.tight_layout()
    return fig


def ranking(a):
    n = len(a["names"])
    fig = rows_figure(n, 0.2)
    ax1, ax2 = fig.subplots(1, 2, sharey=True, gridspec_kw={"width_ratios": [0.65, 0.35]})
    y = np.arange(n)[::-1]
    ax1.barh(y + 0.2, a["delta_mu_up"], height=0.4, color="#1D4ED8", alpha=0.7, label="+1\u03c3 post-fit impact")
    ax1.barh(y - 0.2, a["delta_mu_down"], height=0.4, color="#DC2626", alpha=0.7, label="\u22121\u03c3 post-fit impact")
    ax1.set_yticks(y, a["names"], fontsize=7)
    ax1.set_xlabel("\u0394\u03bc")
    ax1.legend(loc="best", fontsize=7)
    ax2.axvspan(-1, 1, color="#7BD389", alpha=0.3)
    ax2.errorbar(a["pull"], y, xerr=a["constraint"], fmt="o", color="k", ms=3, capsize=2)
    ax2.set_xlim(-2, 2)
    ax2.set_xlabel("($\\hat{\\theta}-\\theta_0$) / $\\Delta\\theta$")
    header(ax1)
    fig.tight_layout()
    return fig


def corr(a):
    n = len(a["parameter_names"])
    side = max(SIZE[1], 2.0 + 0.16 * n)
    fig, ax = plt.subplots(figsize=(side + 1.5, side))
    im = ax.imshow(np.array(a["corr"]), cmap="RdBu_r", vmin=-1, vmax=1)
    ax.set_xticks(range(n), a["parameter_names"], rotation=45, ha="right", fontsize=6)
    ax.set_yticks(range(n), a["parameter_names"], fontsize=6)
    if n <= 20:
        for i in range(n):
            for j in range(n):
                ax.text(j, i, f"{a['corr'][i][j]:.2f}", ha="center", va="center", fontsize=6)
    fig.colorbar(im)
    header(ax)
    fig.tight_layout()
    return fig


def distributions(a):
    chans = a["channels"]
    fig = plt.figure(figsize=(SIZE[0], SIZE[1] * 1.3 * len(chans)))
    grid = fig.add_gridspec(2 * len(chans), 1, height_ratios=[3, 1] * len(chans))
    for k, ch in enumerate(chans):
        ax, rx = fig.add_subplot(grid[2 * k]), fig.add_subplot(grid[2 * k + 1])
        edges = ch["bin_edges"]
        bottom = np.zeros(len(edges) - 1)
        for s in ch["samples"]:
            ax.stairs(bottom + np.array(s["postfit_y"]), edges, baseline=bottom, fill=True, label=s["name"])
            bottom += np.array(s["postfit_y"])
        centres = 0.5 * (np.array(edges[1:]) + np.array(edges[:-1]))
        ax.errorbar(centres, ch["data_y"], yerr=[ch["data_yerr_lo"], ch["data_yerr_hi"]], fmt="o", color="k",
                    label="Data")
        ax.legend(loc="best", fontsize=7)
        ax.set_ylabel("Events")
        ax.set_title(ch["channel_name"], loc="left", fontsize=9)
        rx.errorbar(centres, ch["ratio_y"], yerr=[ch["ratio_yerr_lo"], ch["ratio_yerr_hi"]], fmt="o", color="k", ms=3)
        rx.set_ylim(0.5, 1.5)
        rx.set_ylabel("Data / MC")
        rx.set_xlabel(ch.get("observable_label") or "Observable")
        if k == 0:
            header(ax)
    fig.tight_layout()
    return fig


def yields(a):
    chans = a["channels"]
    names = []
    for c in chans:
        names += [s["name"] for s in c["samples"] if s["name"] not in names]
    cells = [[next((f"{s['postfit']:.1f}" for s in c["samples"] if s["name"] == n), "\u2014") for c in chans]
             for n in names]
    cells.append([f"{c['total_postfit']:.1f}" for c in chans])
    cells.append(["BLIND" if c["data_is_blinded"] else f"{c['data']:g}" for c in chans])
    fig, ax = plt.subplots(figsize=SIZE)
    ax.axis("off")
    ax.table(cellText=cells, rowLabels=names + ["Total MC", "Data"], colLabels=[c["channel_name"] for c in chans],
             loc="upper center")
    header(ax)
    return fig


def pie(a):
    chans = a["channels"]
    fig, axes = plt.subplots(1, len(chans), figsize=(SIZE[0] * max(1, len(chans) / 1.5), SIZE[1]), squeeze=False)
    for ax, c in zip(axes[0], chans):
        f = [s["fraction"] for s in c["slices"]]
        labels = [f"{s['sample_name']} ({100 * s['fraction']:.1f}%)" for s in c["slices"]]
        ax.pie(f, labels=[lab if x > 0.03 else "" for lab, x in zip(labels, f)], startangle=90, counterclock=False)
        ax.set_title(c["channel_name"], fontweight="bold")
        ax.legend(labels, loc="center left", bbox_to_anchor=(1.0, 0.5), fontsize=7)
    return fig


def gammas(a):
    e = a["entries"]
    fig = rows_figure(len(e), 0.18)
    ax = fig.add_subplot()
    y = np.arange(len(e))[::-1]
    ax.axvspan(0.75, 1.25, color="#7BD389", alpha=0.3)
    ax.errorbar([x["postfit_value"] for x in e], y, xerr=[x["postfit_sigma"] for x in e], fmt="o", ms=3, capsize=2)
    ax.set_yticks(y, [x["name"] for x in e], fontsize=7)
    ax.set_xlim(0.5, 1.5)
    ax.set_xlabel("\u03b3")
    header(ax)
    fig.tight_layout()
    return fig


def summary(a):
    e = a["entries"]
    fig = rows_figure(len(e), 0.4)
    ax = fig.add_subplot()
    y = np.arange(len(e))[::-1]
    for k, x in enumerate(e):
        ax.errorbar(x["mu_hat"], y[k], xerr=x["sigma"], fmt="o", capsize=4)
        ax.text(x["mu_hat"] + x["sigma"], y[k], f"  {x['mu_hat']:.3f} \u00b1 {x['sigma']:.3f}", va="center", fontsize=7)
    ax.set_yticks(y, [x["label"] for x in e])
    ax.set_xlabel(a["meta"]["poi_name"])
    header(ax)
    fig.tight_layout()
    return fig


def uncertainty(a):
    g = a["groups"]
    fig, ax = plt.subplots(figsize=SIZE)
    names = [x["name"] for x in g] + ["Total"]
    values = [abs(x["impact"]) for x in g] + [abs(a["total"])]
    y = np.arange(len(names))[::-1]
    ax.barh(y, values)
    for yy, v in zip(y, values):
        ax.text(v, yy, f" {v:.4f}", va="center", fontsize=7)
    ax.set_yticks(y, names)
    header(ax)
    fig.tight_layout()
    return fig


def significance(a):
    fig, ax = plt.subplots(figsize=SIZE)
    ax.plot(a["scan_values"], a["z_obs_values"], color="#111827", label="Z observed")
    ax.plot(a["scan_values"], a["z_exp_values"], "--", color="#1D4ED8", label="Z expected")
    for z in (3, 5):
        ax.axhline(z, color="#DC2626", ls="--", lw=0.8)
    ax.set(xlabel=a["scan_label"], ylabel="Local significance (Z)")
    ax.legend(loc="best")
    header(ax)
    return fig


def separation(a):
    c = a["channels"][0]
    fig, ax = plt.subplots(figsize=SIZE)
    ax.stairs(c["signal_shape"], c["bin_edges"], fill=True, alpha=0.3, color="#1D4ED8", label="Signal")
    ax.stairs(c["background_shape"], c["bin_edges"], fill=True, alpha=0.3, color="#DC2626", label="Background")
    ax.set_ylabel("Normalised")
    ax.legend(loc="best")
    header(ax)
    return fig


def contour(a):
    fig, ax = plt.subplots(figsize=SIZE)
    for line in a["contours"]:
        ax.plot(line["x"], line["y"], label=line["cl_label"])
    ax.plot(a["x_hat"], a["y_hat"], "*", ms=10, color="k")
    ax.set(xlabel=a["x_label"], ylabel=a["y_label"])
    header(ax)
    return fig


def injection(a):
    fig, ax = plt.subplots(figsize=SIZE)
    p = a["points"]
    x = [q["mu_injected"] for q in p]
    ax.errorbar(x, [q["mu_hat_mean"] for q in p], yerr=[q["mu_hat_std"] for q in p], fmt="o", color="k", label="Data")
    lim = [min(x) - 0.5, max(x) + 0.5]
    ax.plot(lim, [a["linearity_slope"] * v + a["linearity_intercept"] for v in lim], label="Fit")
    ax.plot(lim, lim, "--", color="#b4b4b4", label="y = x")
    ax.text(0.02, 0.95, f"slope = {a['linearity_slope']:.4f}, intercept = {a['linearity_intercept']:.4f}",
            transform=ax.transAxes, fontsize=8, va="top")
    ax.set(xlabel="\u03bc (injected)", ylabel="\u03bc (fitted)")
    ax.legend(loc="best")
    header(ax)
    return fig


def morphing(a):
    fig, ax = plt.subplots(figsize=SIZE)
    for t in a["templates"]:
        ax.stairs(t["bin_contents"], a["bin_edges"], label=t["label"])
    ax.stairs(a["interpolated"], a["bin_edges"], ls="--", color="k", label="Interp.")
    ax.set(xlabel=a["observable_label"], ylabel="Events")
    ax.legend(loc="best")
    header(ax)
    return fig


def unfolding(a):
    fig, ax = plt.subplots(figsize=SIZE)
    if a["truth_values"]:
        ax.stairs(a["truth_values"], a["bin_edges"], fill=True, alpha=0.2, label="Truth")
    e = np.array(a["bin_edges"])
    ax.errorbar(0.5 * (e[1:] + e[:-1]), a["values"], yerr=a["errors_total"], fmt="o", color="k", label="Unfolded")
    ax.set(xlabel=a["observable_label"], ylabel=a["y_label"])
    ax.legend(loc="best")
    header(ax)
    return fig


def response_matrix(a):
    fig, ax = plt.subplots(figsize=SIZE)
    m = np.array(a["matrix"])
    im = ax.imshow(m, cmap="Blues")
    if max(m.shape) <= 15:
        for (i, j), v in np.ndenumerate(m):
            ax.text(j, i, f"{v:.2f}", ha="center", va="center", fontsize=7)
    fig.colorbar(im)
    ax.set(xlabel="Truth bin", ylabel="Reco bin")
    header(ax)
    return fig


DRAW = {"cls": cls, "profile": profile, "pulls": pulls, "ranking": ranking, "corr": corr,
        "distributions": distributions, "yields": yields, "pie": pie, "gammas": gammas, "summary": summary,
        "uncertainty": uncertainty, "significance": significance, "separation": separation, "contour": contour,
        "injection": injection, "morphing": morphing, "unfolding": unfolding, "response_matrix": response_matrix}


def save(kind, artifact, path):
    """Draws the kind and writes it (the format from the suffix); closes the figure."""
    fig = DRAW[kind](artifact)
    fig.savefig(path, dpi=80 if str(path).endswith(".png") else None)
    plt.close(fig)
