"""Figures of marker-gene results (matplotlib, the optional `plot` extra): a volcano plot per group and
a dot plot of the top markers of every group.

Both read the tidy table of a run (`vesk.wilcoxon`, or the command line's full table with its
`neg_log10_pvalue_adj` column). Axes are set by the data that mean something: fold changes that come
from the pseudocount (a gene expressed on one side only) or lie far out are drawn at the edge of the
axis with their own marker instead of stretching it.
"""

from __future__ import annotations

import math
import os
from collections.abc import Mapping, Sequence
from typing import Any

import matplotlib

matplotlib.use("Agg")  # files only: no display is needed or wanted

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from matplotlib.axes import Axes  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402
from matplotlib.lines import Line2D  # noqa: E402
from matplotlib.patheffects import withStroke  # noqa: E402
from matplotlib.transforms import Bbox  # noqa: E402

from ._files import figure_names, written  # noqa: E402

ALPHA = 0.05  # adjusted p-value of the significance line
MIN_LOG2FC = 1.0  # fold change (log2) that colours a significant gene
MIN_EXPRESSING = 0.01  # fraction of cells expressing a gene on one side for its fold change to set the x axis
UP, DOWN, OTHER = "#c0392b", "#2e6fb7", "#b8b8b8"
SYMLOG_ABOVE = 60.0  # -log10 p beyond which the y axis turns logarithmic above LINEAR_UP_TO
LINEAR_UP_TO = 10.0
# Label positions tried around a point, in points: near first, then further out with a leader line.
LABEL_OFFSETS = [
    (dx * r, dy * r)
    for r in (1.0, 2.2, 3.6, 5.2)
    for dx, dy in ((5, 3), (5, -3), (-5, 3), (-5, -3), (0, 5), (0, -5), (7, 0), (-7, 0))
]


def supported_formats() -> set[str]:
    """File formats (suffixes without the dot) that figures can be written in."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    return set(FigureCanvasAgg.get_supported_filetypes())


def fold_change_limit(log2fc: Any, pct_group: Any, pct_rest: Any) -> float:
    """Half-width of the x axis: what holds the fold changes of every gene that at least 1 % of the
    cells express on its higher side and some cell expresses on both sides, and at least 2 (so that
    +-1 shows). The rest (pseudocount ratios, a handful of cells) may lie beyond it."""
    x = np.asarray(log2fc, dtype=np.float64)
    group, rest = np.asarray(pct_group, dtype=np.float64), np.asarray(pct_rest, dtype=np.float64)
    meaningful = (group > 0) & (rest > 0) & (np.maximum(group, rest) >= MIN_EXPRESSING) & np.isfinite(x)
    if not np.any(meaningful):
        return 2.0
    return float(max(2.0, math.ceil(1.08 * float(np.max(np.abs(x[meaningful]))) * 2.0) / 2.0))


def place_labels(
    ax: Axes, xs: Sequence[float], ys: Sequence[float], texts: Sequence[str], fontsize: float = 7.0
) -> list[Any]:
    """Labels next to their points, none overlapping another or leaving the axes; a label with no free
    place near its point is left out. Needs the axes in their final place (layout done)."""
    fig = ax.figure
    renderer = fig.canvas.get_renderer()  # type: ignore[attr-defined]
    frame = ax.get_window_extent(renderer)
    legend = ax.get_legend()
    placed: list[Bbox] = [legend.get_window_extent(renderer)] if legend is not None else []
    # The labelled points themselves: no label covers one.
    radius = 3.5 * fig.dpi / 72.0
    for px, py in ax.transData.transform(np.column_stack([xs, ys])) if len(xs) else []:
        placed.append(Bbox.from_extents(px - radius, py - radius, px + radius, py + radius))
    shown = []
    for x, y, text in zip(xs, ys, texts):
        for dx, dy in LABEL_OFFSETS:
            far = abs(dx) > 8 or abs(dy) > 8
            label = ax.annotate(
                text,
                (x, y),
                xytext=(dx, dy),
                textcoords="offset points",
                fontsize=fontsize,
                ha="left" if dx > 0 else "right" if dx < 0 else "center",
                va="bottom" if dy > 0 else "top" if dy < 0 else "center",
                arrowprops={"arrowstyle": "-", "lw": 0.5, "color": "0.35", "shrinkA": 0, "shrinkB": 2} if far else None,
                zorder=5,
                path_effects=[withStroke(linewidth=2.2, foreground="white")],
            )
            box = label.get_window_extent(renderer)
            inside = frame.x0 <= box.x0 and box.x1 <= frame.x1 and frame.y0 <= box.y0 and box.y1 <= frame.y1
            if inside and not any(box.overlaps(other) for other in placed):
                placed.append(box)
                shown.append(label)
                break
            label.remove()
    return shown


def volcano(
    rows: pd.DataFrame, title: str, *, n_up: int = 8, n_down: int = 4, figsize: tuple[float, float] = (5.0, 4.2)
) -> Figure:
    """A volcano plot of one group: log2 fold change against -log10 adjusted p-value.

    Parameters
    ----------
    rows
        The group's rows of a tidy table, strongest genes first: columns ``gene``, ``log2fc``,
        ``pvalue_adj``, ``pct_group``, ``pct_rest``, and ``neg_log10_pvalue_adj`` where p-values
        underflow (otherwise computed from ``pvalue_adj``).
    title
        Shown above the plot.
    n_up, n_down
        How many of the strongest significant up- and down-regulated genes are labelled.
    figsize
        Size in inches.

    Returns
    -------
    matplotlib.figure.Figure
        Significant genes with |log2FC| >= 1 in red (up) and blue (down); fold changes beyond the
        x axis (among them those from the pseudocount, a gene expressed on one side only) as triangles
        at its edge; the dashed line at adjusted p = 0.05. Above -log10 p = 60 the y axis turns
        logarithmic (from 10 up), so that the line stays clear of the bottom.
    """
    log2fc = rows["log2fc"].to_numpy(dtype=np.float64)
    if "neg_log10_pvalue_adj" in rows:
        y = rows["neg_log10_pvalue_adj"].to_numpy(dtype=np.float64)
    else:
        with np.errstate(divide="ignore"):
            y = -np.log10(rows["pvalue_adj"].to_numpy(dtype=np.float64))
    y = np.where(np.isfinite(y), y, np.nan)
    limit = fold_change_limit(log2fc, rows["pct_group"], rows["pct_rest"])
    beyond = np.abs(log2fc) > limit
    x = np.clip(log2fc, -limit, limit)
    significant = rows["pvalue_adj"].to_numpy() < ALPHA
    up = significant & (log2fc >= MIN_LOG2FC)
    down = significant & (log2fc <= -MIN_LOG2FC)
    other = ~(up | down)

    fig, ax = plt.subplots(figsize=figsize, layout="constrained")
    for mask, colour, label in (
        (other, OTHER, "other"),
        (up, UP, f"up (adj. p < {ALPHA:g}, log2FC ≥ 1)"),
        (down, DOWN, f"down (adj. p < {ALPHA:g}, log2FC ≤ -1)"),
    ):
        inner = mask & ~beyond
        ax.scatter(
            x[inner],
            y[inner],
            s=7 if colour == OTHER else 10,
            c=colour,
            linewidths=0,
            label=label,
            rasterized=True,
            zorder=2 if colour == OTHER else 3,
        )
        for side, marker in ((1, ">"), (-1, "<")):
            edge = mask & beyond & (np.sign(log2fc) == side)
            ax.scatter(x[edge], y[edge], s=16, c=colour, marker=marker, linewidths=0, zorder=3, rasterized=True)
    n_beyond = int(np.count_nonzero(beyond))
    if n_beyond:
        ax.scatter(
            [],
            [],
            s=16,
            c="0.3",
            marker=">",
            linewidths=0,
            label=f"beyond ±{limit:g} ({n_beyond:,}: few cells or none on one side)",
        )

    finite = y[np.isfinite(y)]
    top = float(finite.max()) if finite.size else 1.0
    threshold = -math.log10(ALPHA)
    ax.set_xlim(-limit * 1.04, limit * 1.04)
    if top > SYMLOG_ABOVE:
        ax.set_yscale("symlog", linthresh=LINEAR_UP_TO, linscale=1.5)
        ax.set_ylim(0, top * 1.6)
        ax.set_ylabel(f"-log10 adjusted p (log scale above {LINEAR_UP_TO:g})")
    else:
        ax.set_ylim(0, max(top, threshold) * 1.08 + 0.5)
        ax.set_ylabel("-log10 adjusted p")
    ax.axhline(threshold, color="0.25", lw=0.8, ls="--", zorder=4, label=f"adj. p = {ALPHA:g}")
    for edge in (-MIN_LOG2FC, MIN_LOG2FC):
        ax.axvline(edge, color="0.6", lw=0.6, ls=":", zorder=1)
    ax.set_xlabel("log2 fold change")
    ax.set_title(title, fontsize=10)
    ax.tick_params(labelsize=8)
    ax.spines[["top", "right"]].set_visible(False)
    ax.legend(fontsize=6.5, loc="best", frameon=False, markerscale=1.3, handletextpad=0.4, handlelength=1.6)

    # Labels need the final layout: draw once, then keep the axes where they are.
    fig.canvas.draw()
    fig.set_layout_engine("none")
    z = rows["z"].to_numpy(dtype=np.float64) if "z" in rows else -y
    genes = rows["gene"].astype(str).to_numpy()
    chosen = [i for i in np.argsort(-z, kind="stable") if up[i]][:n_up] + [
        i for i in np.argsort(z, kind="stable") if down[i]
    ][:n_down]
    place_labels(ax, [x[i] for i in chosen], [y[i] for i in chosen], [genes[i] for i in chosen])
    return fig


def top_markers(table: pd.DataFrame, n_genes: int) -> list[tuple[str, list[str]]]:
    """(group, its n_genes strongest genes not already taken by an earlier group), groups in order."""
    taken: set[str] = set()
    out = []
    for group, rows in table.groupby("group", observed=True, sort=False):
        genes = [g for g in rows["gene"].astype(str) if g not in taken][:n_genes]
        taken.update(genes)
        out.append((str(group), genes))
    return out


def dotplot(
    table: pd.DataFrame, sizes: Mapping[str, int], versus: str = "rest", *, n_genes: int | None = None
) -> Figure:
    """A dot plot of the top markers of every group: one row per group, one column per gene; dot size
    is the fraction of the group's cells expressing the gene, colour its mean expression in the group.

    Parameters
    ----------
    table
        A tidy table of a run (columns ``group``, ``gene``, ``pct_group``, ``mean_group``,
        ``pct_rest``, ``mean_rest``), each group's genes strongest first.
    sizes
        Cells per group; with a reference group it gets a row of its own (its values are the
        comparison side of every test).
    versus
        ``"rest"`` or the reference group.
    n_genes
        Markers per group; default 5 for up to 6 groups, then 3, then 2 beyond 15 groups.

    Returns
    -------
    matplotlib.figure.Figure
    """
    groups = (
        [str(g) for g in table["group"].cat.categories]
        if hasattr(table["group"], "cat")
        else list(dict.fromkeys(table["group"].astype(str)))
    )
    if n_genes is None:
        n_genes = 5 if len(groups) <= 6 else 3 if len(groups) <= 15 else 2
    blocks = top_markers(table, n_genes)
    genes = [gene for _, block in blocks for gene in block]
    rows = groups + ([versus] if versus != "rest" else [])
    pct = np.full((len(rows), len(genes)), np.nan)
    mean = np.full((len(rows), len(genes)), np.nan)
    for r, group in enumerate(groups):
        part = table[table["group"].astype(str) == group].set_index(
            table["gene"].astype(str)[table["group"].astype(str) == group]
        )
        pct[r] = part["pct_group"].reindex(genes).to_numpy()
        mean[r] = part["mean_group"].reindex(genes).to_numpy()
    if versus != "rest":
        first = table[table["group"].astype(str) == groups[0]]
        part = first.set_index(first["gene"].astype(str))
        pct[-1] = part["pct_rest"].reindex(genes).to_numpy()
        mean[-1] = part["mean_rest"].reindex(genes).to_numpy()

    width = max(4.5, 0.32 * len(genes) + 2.8)
    height = max(3.6, 0.34 * len(rows) + 1.9)
    fig, ax = plt.subplots(figsize=(width, height), layout="constrained")
    gx, gy = np.meshgrid(np.arange(len(genes)), np.arange(len(rows)))
    biggest = 150.0
    dots = ax.scatter(
        gx.ravel(),
        gy.ravel(),
        s=np.nan_to_num(pct.ravel()) * biggest,
        c=mean.ravel(),
        cmap="Reds",
        vmin=0.0,
        edgecolors="0.4",
        linewidths=0.3,
        zorder=3,
    )
    ax.set_xticks(np.arange(len(genes)), genes, rotation=90, fontsize=7)
    ax.set_yticks(np.arange(len(rows)), [f"{name} ({sizes.get(name, 0):,})" for name in rows], fontsize=7.5)
    ax.set_xlim(-0.6, len(genes) - 0.4)
    ax.set_ylim(len(rows) - 0.5, -0.5)
    start = 0
    for group, block in blocks:  # which group's markers each run of columns is
        if block:
            ax.annotate(
                group,
                ((start + start + len(block) - 1) / 2, -0.5),
                xytext=(0, 4),
                textcoords="offset points",
                ha="left",
                va="bottom",
                rotation=45,
                fontsize=7,
                annotation_clip=False,
            )
            ax.plot([start - 0.3, start + len(block) - 0.7], [-0.62, -0.62], color="0.3", lw=0.8, clip_on=False)
        start += len(block)
    ax.grid(True, color="0.92", lw=0.5, zorder=0)
    ax.tick_params(length=0)
    ax.spines[["top", "right"]].set_visible(False)
    bar = fig.colorbar(dots, ax=ax, shrink=0.5, pad=0.02, aspect=12)
    bar.set_label("mean expression in group", fontsize=7)
    bar.ax.tick_params(labelsize=6.5)
    handles = [
        Line2D(
            [],
            [],
            ls="",
            marker="o",
            markersize=math.sqrt(f * biggest),
            markerfacecolor="0.75",
            markeredgecolor="0.4",
            markeredgewidth=0.3,
        )
        for f in (0.2, 0.4, 0.6, 0.8, 1.0)
    ]
    ax.legend(
        handles,
        ["20%", "40%", "60%", "80%", "100%"],
        title="cells expressing",
        title_fontsize=7,
        fontsize=6.5,
        loc="upper left",
        bbox_to_anchor=(1.01, 1.0),
        frameon=False,
        labelspacing=0.9,
        borderaxespad=0.0,
    )
    fig.suptitle("top markers per group" + ("" if versus == "rest" else f" (vs {versus})"), fontsize=9)
    return fig


def write_figures(
    table: pd.DataFrame, sizes: Mapping[str, int], versus: str, folder: str, fmt: str = "png", dpi: int = 150
) -> list[str]:
    """A volcano plot per tested group (``volcano_GROUP.FMT``) and the dot plot (``dotplot.FMT``) in
    `folder`, created if missing. Each file is written under a temporary name and renamed when complete.
    Returns the paths written."""
    os.makedirs(folder, exist_ok=True)
    groups = [str(group) for group in table["group"].unique()]
    names = figure_names(groups, fmt)
    paths = []
    for group, rows in table.groupby("group", observed=True, sort=False):
        other = "the rest" if versus == "rest" else versus
        title = f"{group} ({sizes.get(str(group), 0):,} cells) vs {other}"
        if len(title) > 48:
            title = title.replace(" vs ", "\nvs ", 1)
        paths.append(save(volcano(rows, title), os.path.join(folder, names[str(group)]), fmt, dpi))
    paths.append(save(dotplot(table, sizes, versus), os.path.join(folder, names[""]), fmt, dpi))
    return paths


def save(fig: Figure, path: str, fmt: str, dpi: int) -> str:
    try:
        with written(path) as temporary:
            fig.savefig(temporary, format=fmt, dpi=dpi)
    finally:
        plt.close(fig)
    return path
