"""Figures of marker-gene results (matplotlib, the optional `plot` extra): a volcano plot per group and
a dot plot of the top markers of every group.

Both read the tidy table of a run (`vesk.wilcoxon`, or the command line's full table with its
`neg_log10_pvalue_adj` column). Axes are set by the data that mean something: fold changes that come
from the pseudocount (a gene expressed on one side only) or lie far out are drawn at the edge of the
axis with their own marker instead of stretching it.

Both are sized for print, text of 6 to 8 points at the size a journal prints them: a volcano fits one
column (85 mm), the dot plot takes 4 mm per gene. The volcano's y axis gets as many ticks as its height
holds at any range of -log10 p, and its gene labels keep clear of every point, the cut-off lines and
each other.
"""

from __future__ import annotations

import math
import os
import textwrap
from collections.abc import Mapping, Sequence
from typing import Any

import matplotlib

matplotlib.use("Agg")  # files only: no display is needed or wanted

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from matplotlib.axes import Axes  # noqa: E402
from matplotlib.collections import PathCollection  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402
from matplotlib.lines import Line2D  # noqa: E402
from matplotlib.text import Text  # noqa: E402
from matplotlib.ticker import Formatter, FuncFormatter, Locator, NullFormatter  # noqa: E402
from matplotlib.transforms import Bbox  # noqa: E402

from ._files import figure_names, written  # noqa: E402

P_CUTOFF = 0.05  # default adjusted p-value of the significance line
FC_CUTOFF = 1.0  # default |log2 fold change| that colours a significant gene
N_LABELS = 12  # default genes labelled per volcano: two thirds up-regulated, one third down
MIN_EXPRESSING = 0.01  # fraction of cells expressing a gene on one side for its fold change to set the x axis
UP, DOWN, OTHER = "#c0392b", "#2e6fb7", "#b8b8b8"
SYMLOG_ABOVE = 60.0  # -log10 p beyond which the y axis turns logarithmic above LINEAR_UP_TO
LINEAR_UP_TO = 10.0
# Sizes for print: a volcano fits one journal column (85 mm); text is 6 to 8 points at that size.
VOLCANO_SIZE = (3.35, 3.6)
TEXT, SMALL, LABEL = 7.0, 6.5, 6.0
TITLE_LETTERS = 44  # letters in a line of a volcano's title
TICK_GAP = 2.0  # least distance between two tick labels of the y axis, in font sizes
# Label positions tried around a point, in points: near first, then further out with a leader line;
# wider than high, as labels are.
LABEL_OFFSETS = [
    (round(5.0 * r * math.cos(math.radians(angle)), 2), round(3.5 * r * math.sin(math.radians(angle)), 2))
    for r in (1.0, 2.0, 3.2, 4.6, 6.4, 8.6, 11.5, 15.0, 19.5)
    for angle in (30, -30, 150, -150, 90, -90, 0, 180, 60, -60, 120, -120, 15, -15, 165, -165)
]
LEADER_CROWD = 12.0  # points from its point within which a leader line may pass other points
LABEL_HALO = 1.0  # points around a label's text kept clear
MINUS = "\u2212"
Y_LABEL = f"{MINUS}log\u2081\u2080 adjusted p"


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


# ---------------------------------------------------------------------------------------------------
# The y axis of a volcano: -log10 p from 0 to a few, to hundreds, to tens of thousands (p below the
# smallest double, from the z-score)


def nice_steps() -> list[float]:
    return [k * 10.0**e for e in range(-2, 9) for k in (1.0, 2.0, 5.0)]


def linear_ticks(top: float, position: Any, least_gap: float, most: int = 8) -> list[float]:
    """Ticks 0, s, 2s, ... up to `top` for the smallest nice step s whose ticks are `least_gap` apart
    (in the units of `position`, which maps values to places on the axis) and at most `most`."""
    ticks = [0.0, top]
    for step in nice_steps():
        if top / step >= most:
            continue
        ticks = list(np.arange(0.0, top * (1 + 1e-9) + step * 1e-9, step))
        ticks = [round(t / step) * step for t in ticks]
        places = position(np.array(ticks))
        if len(ticks) <= most and (len(ticks) < 2 or float(np.min(np.diff(places))) >= least_gap):
            return ticks
    return ticks


def log_ticks(low: float, high: float, position: Any, least_gap: float) -> tuple[list[float], list[float]]:
    """(major, minor) ticks of a logarithmic stretch from `low` (a power of ten, already a tick) to
    `high`: 1-2-5 in every decade if they are `least_gap` apart, else 1-3, else every decade, every
    second decade, ...; the minor ticks are the other whole multiples of each decade (or the decades
    left out)."""
    first = round(math.log10(low))
    last = math.floor(math.log10(high)) if high > 0 else first
    decades = range(first, last + 1)
    candidates = [((1, 2, 5), 1), ((1, 3), 1)] + [((1,), every) for every in range(1, max(2, last - first + 1))]
    for mantissas, every in candidates:
        major = [m * 10.0**d for d in decades if (d - first) % every == 0 for m in mantissas]
        major = [t for t in major if low <= t <= high]
        places = position(np.array(major))
        if len(major) < 2 or float(np.min(np.diff(places))) >= least_gap:
            break
    if every == 1:
        minor = [m * 10.0**d for d in decades for m in range(1, 10) if m * 10.0**d not in major]
    else:
        minor = [10.0**d for d in decades if 10.0**d not in major]
    return major, [t for t in minor if low < t <= high]


class NegLog10Locator(Locator):
    """Ticks of the volcano's y axis (linear, or linear to LINEAR_UP_TO and logarithmic above), as
    many as fit the axis' height with `TICK_GAP` font sizes between labels."""

    def __init__(self, fontsize: float, minor: bool = False) -> None:
        self.fontsize, self.minor = fontsize, minor

    def __call__(self) -> Any:
        assert self.axis is not None
        low, high = self.axis.get_view_interval()
        return self.tick_values(low, high)

    def tick_values(self, vmin: float, vmax: float) -> Any:
        major, minor = y_ticks(self.axis, vmin, vmax, self.fontsize)
        return np.array(minor if self.minor else major)


def y_ticks(axis: Any, vmin: float, vmax: float, fontsize: float) -> tuple[list[float], list[float]]:
    """(major, minor) ticks of a volcano's y axis from 0 to `vmax` as drawn on `axis` now."""
    ax = axis.axes
    scale = axis.get_transform()
    low, high = scale.transform([vmin, vmax])
    points_high = ax.bbox.height * 72.0 / ax.figure.dpi

    def position(values: Any) -> Any:  # in points along the axis
        return (scale.transform(np.asarray(values, dtype=np.float64)) - low) / (high - low) * points_high

    gap = TICK_GAP * fontsize
    if axis.get_scale() != "symlog" or vmax <= LINEAR_UP_TO:
        major = linear_ticks(vmax, position, gap)
        return major, between(major, vmax, position)
    below = linear_ticks(LINEAR_UP_TO, position, gap)
    above, minor = log_ticks(LINEAR_UP_TO, vmax, position, gap)
    return sorted(set(below) | set(above)), between(below, LINEAR_UP_TO, position) + minor


def between(major: list[float], top: float, position: Any) -> list[float]:
    """Unlabelled ticks between evenly spaced labelled ones: fifths of a step of 1 or 5, halves of a
    step of 2, if they are at least 2 points apart."""
    if len(major) < 2:
        return []
    step = major[1] - major[0]
    leading = round(step / 10.0 ** math.floor(math.log10(step) + 1e-9))
    small = step / (2 if leading == 2 else 5)
    ticks = [k * small for k in range(int(top / small + 1e-9) + 1)]
    ticks = [t for t in ticks if min(abs(t - m) for m in major) > small / 2]
    if len(ticks) and float(position([small])[0] - position([0.0])[0]) < 2.0:
        return []
    return ticks


def tick_text(value: float, powers_from: float = 1e5) -> str:
    """A tick label of -log10 p: plain numbers with thousands separators below `powers_from`, powers
    of ten (and multiples of them) from there on."""
    if value == 0:
        return "0"
    if value >= powers_from:
        exponent = math.floor(math.log10(value) + 1e-9)
        mantissa = value / 10.0**exponent
        head = "" if abs(mantissa - 1) < 1e-9 else f"{mantissa:g}" + r"\times"
        return f"${head}10^{{{exponent}}}$"
    if abs(value - round(value)) < 1e-9:
        return f"{round(value):,}"
    return f"{value:g}"


class NegLog10Formatter(Formatter):
    """Tick labels of the volcano's y axis: plain numbers, or powers of ten from 1,000 up when the axis
    reaches 10^5 (one style for all its large numbers)."""

    def __call__(self, x: float, pos: int | None = None) -> str:
        assert self.axis is not None
        return tick_text(x, 1e3 if self.axis.get_view_interval()[1] >= 1e5 else 1e5)


# ---------------------------------------------------------------------------------------------------
# Labels of genes


def marker_boxes(ax: Axes) -> Any:
    """(x0, y0, x1, y1) in display pixels of every point drawn by the scatter plots of `ax`: its
    marker's extents at its size."""
    boxes = [np.empty((0, 4))]
    scale = ax.figure.dpi / 72.0
    for collection in ax.collections:
        if not isinstance(collection, PathCollection):  # scatter plots only
            continue
        offsets = np.asarray(collection.get_offsets(), dtype=np.float64)
        paths, sizes = collection.get_paths(), np.asarray(collection.get_sizes(), dtype=np.float64)
        if not len(offsets) or not paths or not len(sizes):
            continue
        centres = collection.get_offset_transform().transform(offsets)
        shapes = np.array([path.get_extents().extents for path in paths])
        unit = shapes[np.arange(len(centres)) % len(shapes)]
        side = np.sqrt(np.resize(sizes, len(centres))) * scale
        boxes.append(np.column_stack([centres, centres]) + unit * side[:, None])
    out = np.concatenate(boxes)
    return out[np.all(np.isfinite(out), axis=1)]


def line_boxes(ax: Axes, lines: Sequence[Line2D]) -> list[Bbox]:
    """The display boxes of straight lines, as wide as they are drawn."""
    renderer = ax.figure.canvas.get_renderer()  # type: ignore[attr-defined]
    out = []
    for line in lines:
        half = line.get_linewidth() * ax.figure.dpi / 72.0 / 2.0
        out.append(line.get_window_extent(renderer).padded(half))
    return out


def text_box(label: Any, renderer: Any) -> Bbox:
    """The box of a label's text (without its leader line)."""
    if hasattr(label, "update_positions"):
        label.update_positions(renderer)
    return Text.get_window_extent(label, renderer)


def place_labels(
    ax: Axes,
    xs: Sequence[float],
    ys: Sequence[float],
    texts: Sequence[str],
    fontsize: float = LABEL,
    avoid: Sequence[Line2D] = (),
) -> list[Any]:
    """Labels next to their points, none covering another label, any point drawn on the axes or a line
    of `avoid`, nor leaving the axes; a label with no free place near its point is left out. Needs
    the axes in their final place (layout done)."""
    fig = ax.figure
    renderer = fig.canvas.get_renderer()  # type: ignore[attr-defined]
    frame = ax.get_window_extent(renderer).padded(-3.0 * fig.dpi / 72.0)  # clear of the axis lines
    halo = LABEL_HALO * fig.dpi / 72.0
    points = marker_boxes(ax)
    placed: list[Bbox] = line_boxes(ax, avoid)
    legend = ax.get_legend()
    if legend is not None:
        placed.append(legend.get_window_extent(renderer))
    leaders: list[tuple[Any, Any]] = []  # leader lines drawn, (start, end) in display pixels
    pixels = fig.dpi / 72.0
    crowd = LEADER_CROWD * pixels
    shown = []
    for x, y, text in zip(xs, ys, texts):
        anchor = ax.transData.transform((x, y))
        probe = ax.text(0, 0, text, fontsize=fontsize)
        size = Text.get_window_extent(probe, renderer)
        probe.remove()
        width, height = size.width, size.height
        for dx, dy in LABEL_OFFSETS:
            ha = "left" if dx > 0.5 else "right" if dx < -0.5 else "center"
            va = "bottom" if dy > 0.5 else "top" if dy < -0.5 else "center"
            ox, oy = anchor + np.array([dx, dy]) * pixels
            x0 = ox - {"left": 0.0, "center": width / 2, "right": width}[ha]
            y0 = oy - {"bottom": 0.0, "center": height / 2, "top": height}[va]
            far = math.hypot(dx, dy) > 9
            leader = (anchor, np.array([ox, oy])) if far else None
            predicted = Bbox.from_bounds(x0, y0, width, height).padded(halo)
            if not free(predicted, leader, frame, points, placed, leaders, crowd):
                continue
            label = ax.annotate(
                text,
                (x, y),
                xytext=(dx, dy),
                textcoords="offset points",
                fontsize=fontsize,
                ha=ha,
                va=va,
                arrowprops={"arrowstyle": "-", "lw": 0.4, "color": "0.35", "shrinkA": 1, "shrinkB": 2} if far else None,
                zorder=5,
                gid=f"label {text}",  # names the label's group in SVG files
            )
            box = text_box(label, renderer).padded(halo)
            if free(box, leader, frame, points, placed, leaders, crowd):  # as measured, not only as predicted
                placed.append(box)
                if leader is not None:
                    leaders.append(leader)
                shown.append(label)
                break
            label.remove()
    return shown


def free(
    box: Bbox, leader: Any, frame: Bbox, points: Any, placed: list[Bbox], leaders: list[Any], crowd: float = 0.0
) -> bool:
    """Whether a label's box lies inside `frame`, clear of every marker box in `points`, every box in
    `placed` and every leader line drawn, and whether its own leader line (if any) crosses no placed
    box, no leader line and, beyond `crowd` pixels from its point, no marker."""
    if not (frame.x0 <= box.x0 and box.x1 <= frame.x1 and frame.y0 <= box.y0 and box.y1 <= frame.y1):
        return False
    x0, y0, x1, y1 = points.T
    if np.any((x0 < box.x1) & (x1 > box.x0) & (y0 < box.y1) & (y1 > box.y0)):
        return False
    if any(box.overlaps(other) for other in placed) or any(crosses_box(a, b, box) for a, b in leaders):
        return False
    if leader is None:
        return True
    a, b = leader
    if any(crosses_box(a, b, other) for other in placed) or any(segments_cross(a, b, c, d) for c, d in leaders):
        return False
    # Beyond the crowd right around its point, a leader line passes no other point.
    length = float(np.hypot(*(b - a)))
    start = min(0.9, crowd / max(length, 1e-9))
    along = a + np.linspace(start, 1.0, 24)[:, None] * (b - a)
    x0, y0, x1, y1 = (column[:, None] for column in points.T)
    hits = (x0 < along[:, 0]) & (along[:, 0] < x1) & (y0 < along[:, 1]) & (along[:, 1] < y1)
    return not bool(np.any(hits))


def crosses_box(a: Any, b: Any, box: Bbox, samples: int = 32) -> bool:
    """Whether the segment from `a` to `b` passes through `box` (sampled along its length)."""
    t = np.linspace(0.0, 1.0, samples)[:, None]
    along = a + t * (b - a)
    return bool(np.any(inside(box, along)))


def inside(box: Bbox, xy: Any) -> Any:
    return (box.x0 < xy[:, 0]) & (xy[:, 0] < box.x1) & (box.y0 < xy[:, 1]) & (xy[:, 1] < box.y1)


def segments_cross(a: Any, b: Any, c: Any, d: Any) -> bool:
    """Whether the segments ab and cd cross (touching ends do not count)."""

    def turn(p: Any, q: Any, r: Any) -> float:
        return float((q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0]))

    return turn(a, b, c) * turn(a, b, d) < 0 and turn(c, d, a) * turn(c, d, b) < 0


def chosen_labels(z: Any, up: Any, down: Any, n_labels: int) -> list[int]:
    """The rows to label: the strongest coloured genes, two thirds of `n_labels` up-regulated and a
    third down (rounded towards up); a side with fewer genes leaves its share to the other."""
    ups = [int(i) for i in np.argsort(-z, kind="stable") if up[i]]
    downs = [int(i) for i in np.argsort(z, kind="stable") if down[i]]
    n_down = min(len(downs), n_labels // 3)
    n_up = min(len(ups), n_labels - n_down)
    n_down = min(len(downs), n_labels - n_up)
    return ups[:n_up] + downs[:n_down]


def volcano(
    rows: pd.DataFrame,
    title: str,
    *,
    fc_cutoff: float = FC_CUTOFF,
    p_cutoff: float = P_CUTOFF,
    n_labels: int = N_LABELS,
    figsize: tuple[float, float] = VOLCANO_SIZE,
) -> Figure:
    """A volcano plot of one group: log2 fold change against -log10 adjusted p-value.

    Parameters
    ----------
    rows
        The group's rows of a tidy table, strongest genes first: columns ``gene``, ``log2fc``,
        ``pvalue_adj``, ``pct_group``, ``pct_rest``, ``z``, and ``neg_log10_pvalue_adj`` where p-values
        underflow (without it, p-values of 0 are drawn at their -log10 from the z-score, two-sided).
    title
        Shown above the plot.
    fc_cutoff
        |log2 fold change| from which a significant gene is coloured (dotted lines at +-it).
    p_cutoff
        Adjusted p-value below which a gene is significant (dashed line).
    n_labels
        How many of the strongest coloured genes are labelled: two thirds up-regulated, one third down
        (a side with fewer gives its share to the other). A label that finds no free place beside
        its point (clear of every point, the cut-off lines and the other labels) is left out.
    figsize
        Size in inches; the default fits one journal column (85 mm), with text of 6 to 8 points.

    Returns
    -------
    matplotlib.figure.Figure
        Significant genes with |log2FC| >= fc_cutoff in red (up) and blue (down); fold changes beyond
        the x axis (among them those from the pseudocount, a gene expressed on one side only) as
        triangles at its edge. Above -log10 p = 60 the y axis turns logarithmic (from 10 up), so that
        the cut-off line stays clear of the bottom; its ticks are as many as its height holds.
    """
    if not (fc_cutoff >= 0 and math.isfinite(fc_cutoff)):
        raise ValueError(f"fc_cutoff must be a finite number >= 0, not {fc_cutoff!r}")
    if not 0 < p_cutoff <= 1:
        raise ValueError(f"p_cutoff must be in (0, 1], not {p_cutoff!r}")
    if n_labels < 0:
        raise ValueError(f"n_labels must be >= 0, not {n_labels!r}")
    log2fc = rows["log2fc"].to_numpy(dtype=np.float64)
    y = neg_log10_adjusted(rows)
    limit = fold_change_limit(log2fc, rows["pct_group"], rows["pct_rest"])
    beyond = np.abs(log2fc) > limit
    x = np.clip(log2fc, -limit, limit)
    significant = rows["pvalue_adj"].to_numpy() < p_cutoff
    up = significant & (log2fc >= fc_cutoff)
    down = significant & (log2fc <= -fc_cutoff)
    other = ~(up | down)
    p_text, fc_text = f"{p_cutoff:g}", f"{fc_cutoff:g}"

    fig, ax = plt.subplots(figsize=figsize, layout="constrained")
    for mask, colour, label in (
        (up, UP, f"up: adj. p < {p_text}, log2FC \u2265 {fc_text}"),
        (down, DOWN, f"down: adj. p < {p_text}, log2FC \u2264 {MINUS}{fc_text}"),
        (other, OTHER, "other"),
    ):
        inner = mask & ~beyond
        ax.scatter(
            x[inner],
            y[inner],
            s=5 if colour == OTHER else 7,
            c=colour,
            linewidths=0,
            label=label,
            rasterized=True,
            zorder=2 if colour == OTHER else 3,
        )
        for side, marker in ((1, ">"), (-1, "<")):
            edge = mask & beyond & (np.sign(log2fc) == side)
            ax.scatter(x[edge], y[edge], s=12, c=colour, marker=marker, linewidths=0, zorder=3, rasterized=True)
    n_beyond = int(np.count_nonzero(beyond))
    if n_beyond:
        ax.scatter(
            [],
            [],
            s=12,
            c="0.3",
            marker=">",
            linewidths=0,
            label=f"beyond \u00b1{limit:g} ({n_beyond:,} genes)",
        )

    finite = y[np.isfinite(y)]
    top = float(finite.max()) if finite.size else 1.0
    threshold = -math.log10(p_cutoff)
    ax.set_xlim(-limit * 1.04, limit * 1.04)
    if max(top, threshold) > SYMLOG_ABOVE:
        high = max(top, threshold) * 1.8
        # The linear part (0 to 10, where the cut-off line and most genes are) keeps a third of the axis.
        linscale = max(1.5, 0.45 * math.log10(high / LINEAR_UP_TO))
        ax.set_yscale("symlog", linthresh=LINEAR_UP_TO, linscale=linscale)
        ax.set_ylim(0, high)
        ax.set_ylabel(f"{Y_LABEL} (log scale above {LINEAR_UP_TO:g})", fontsize=TEXT)
    else:
        ax.set_ylim(0, max(top, threshold) * 1.1 + 0.3)
        ax.set_ylabel(Y_LABEL, fontsize=TEXT)
    ax.yaxis.set_major_locator(NegLog10Locator(SMALL))
    ax.yaxis.set_minor_locator(NegLog10Locator(SMALL, minor=True))
    ax.yaxis.set_major_formatter(NegLog10Formatter())
    ax.yaxis.set_minor_formatter(NullFormatter())
    ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}".replace("-", MINUS)))
    lines = [ax.axhline(threshold, color="0.25", lw=0.7, ls="--", zorder=4, label=f"adj. p = {p_text}")]
    for edge in sorted({-fc_cutoff, fc_cutoff}):
        if edge < ax.get_xlim()[1]:
            lines.append(ax.axvline(edge, color="0.55", lw=0.5, ls=":", zorder=1))
    ax.set_xlabel("log2 fold change", fontsize=TEXT)
    ax.set_title(title, fontsize=TEXT + 1)
    ax.tick_params(labelsize=SMALL, width=0.6, length=2.5)
    ax.tick_params(which="minor", width=0.4, length=1.5)
    for spine in ax.spines.values():
        spine.set_linewidth(0.6)
    ax.spines[["top", "right"]].set_visible(False)
    fig.legend(
        *ax.get_legend_handles_labels(),
        loc="outside lower center",
        ncols=2,
        fontsize=LABEL,
        frameon=False,
        markerscale=1.4,
        handletextpad=0.3,
        handlelength=1.5,
        columnspacing=1.0,
        labelspacing=0.3,
    )

    # Labels need the final layout: draw once, then keep the axes where they are.
    fig.canvas.draw()
    fig.set_layout_engine("none")
    z = rows["z"].to_numpy(dtype=np.float64) if "z" in rows else np.where(log2fc >= 0, y, -y)
    genes = rows["gene"].astype(str).to_numpy()
    chosen = chosen_labels(np.nan_to_num(z), up, down, n_labels)
    place_labels(ax, [x[i] for i in chosen], [y[i] for i in chosen], [genes[i] for i in chosen], avoid=lines)
    return fig


def neg_log10_adjusted(rows: pd.DataFrame) -> Any:
    """-log10 of the adjusted p-values: the table's column when it has one, else computed, from the
    z-score (two-sided) where the adjusted p-value underflows. NaN where there is none."""
    if "neg_log10_pvalue_adj" in rows:
        y = rows["neg_log10_pvalue_adj"].to_numpy(dtype=np.float64)
    else:
        from ._report import neg_log10_bh, neg_log10_p

        p = rows["pvalue_adj"].to_numpy(dtype=np.float64)
        with np.errstate(divide="ignore"):
            y = -np.log10(p)
        if "z" in rows and "pvalue" in rows and np.any(p < np.finfo(np.float64).tiny):
            from_z = neg_log10_bh(
                neg_log10_p(rows["pvalue"].to_numpy(dtype=np.float64), rows["z"].to_numpy(), "two-sided")
            )
            y = np.where(p < np.finfo(np.float64).tiny, from_z, y)
    return np.where(np.isfinite(y), y, np.nan)


def top_markers(table: pd.DataFrame, n_genes: int) -> list[tuple[str, list[str]]]:
    """(group, its n_genes strongest genes not already taken by an earlier group), groups in order."""
    taken: set[str] = set()
    out = []
    for group, rows in table.groupby("group", observed=True, sort=False):
        genes = [g for g in rows["gene"].astype(str) if g not in taken][:n_genes]
        taken.update(genes)
        out.append((str(group), genes))
    return out


DOT_COLUMN = 0.16  # inches per gene column and per group row of the dot plot
DOT_BIGGEST = 100.0  # marker area (points^2) of a dot of 100 % expressing cells
VALUES_LOG1P = "log1p expression"


def default_dot_genes(n_groups: int) -> int:
    """Markers per group in the dot plot by default: 5 for up to 6 groups, then 3, then 2 beyond 15."""
    return 5 if n_groups <= 6 else 3 if n_groups <= 15 else 2


def dotplot(
    table: pd.DataFrame,
    sizes: Mapping[str, int],
    versus: str = "rest",
    *,
    n_genes: int | None = None,
    values: str = VALUES_LOG1P,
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
        Markers per group (a gene already shown for an earlier group is not repeated); default 5 for
        up to 6 groups, then 3, then 2 beyond 15 groups.
    values
        What the tested values are, for the colour bar's label "mean VALUES in group": the means of
        the table are those of the values as given, log1p of normalised counts by default.

    Returns
    -------
    matplotlib.figure.Figure
        Sized for print: 0.16 inch (4 mm) per gene column and per group row, text of 6 to 8 points;
        30 genes fit a double journal column (180 mm) beside group names of up to about 20 letters.
    """
    if n_genes is not None and n_genes < 1:
        raise ValueError(f"n_genes must be >= 1, not {n_genes!r}")
    groups = (
        [str(g) for g in table["group"].cat.categories]
        if hasattr(table["group"], "cat")
        else list(dict.fromkeys(table["group"].astype(str)))
    )
    if n_genes is None:
        n_genes = default_dot_genes(len(groups))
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

    row_names = [shorten(f"{name} ({sizes.get(name, 0):,})", 40) for name in rows]
    # A first size with room for the names (7 points of letter or less), made exact by fit_axes below.
    longest_row = max((len(name) for name in row_names), default=0)
    longest_column = max((len(gene) for gene in genes), default=0) + max((len(group) for group, _ in blocks), default=0)
    first = (DOT_COLUMN * len(genes) + 0.07 * longest_row + 2.0, DOT_COLUMN * len(rows) + 0.06 * longest_column + 1.5)
    fig, ax = plt.subplots(figsize=first, layout="constrained")
    gx, gy = np.meshgrid(np.arange(len(genes)), np.arange(len(rows)))
    dots = ax.scatter(
        gx.ravel(),
        gy.ravel(),
        s=np.nan_to_num(pct.ravel()) * DOT_BIGGEST,
        c=mean.ravel(),
        cmap="Reds",
        vmin=0.0,
        edgecolors="0.4",
        linewidths=0.3,
        zorder=3,
    )
    ax.set_xticks(np.arange(len(genes)), genes, rotation=90, fontsize=SMALL)
    ax.set_yticks(np.arange(len(rows)), row_names, fontsize=SMALL)
    ax.set_xlim(-0.6, len(genes) - 0.4)
    ax.set_ylim(len(rows) - 0.5, -0.5)
    start = 0
    for group, block in blocks:  # which group's markers each run of columns is
        if block:
            ax.annotate(
                shorten(group, 28),
                ((start + start + len(block) - 1) / 2, -0.5),
                xytext=(0, 4),
                textcoords="offset points",
                ha="left",
                va="bottom",
                rotation=45,
                rotation_mode="anchor",
                fontsize=SMALL,
                annotation_clip=False,
            )
            ax.plot([start - 0.3, start + len(block) - 0.7], [-0.62, -0.62], color="0.3", lw=0.6, clip_on=False)
        start += len(block)
    ax.grid(True, color="0.92", lw=0.4, zorder=0)
    ax.tick_params(length=0, pad=2)
    for spine in ax.spines.values():
        spine.set_linewidth(0.6)
    ax.spines[["top", "right"]].set_visible(False)
    bar = fig.colorbar(dots, ax=ax, shrink=min(1.0, 4.5 / max(len(rows), 1)), pad=0.02, aspect=10)
    bar.set_label(f"mean {values}\nin group", fontsize=SMALL)
    bar.ax.tick_params(labelsize=LABEL, width=0.5, length=2)
    bar.outline.set_linewidth(0.5)
    handles = [
        Line2D(
            [],
            [],
            ls="",
            marker="o",
            markersize=math.sqrt(f * DOT_BIGGEST),
            markerfacecolor="0.75",
            markeredgecolor="0.4",
            markeredgewidth=0.3,
        )
        for f in (0.25, 0.5, 0.75, 1.0)
    ]
    ax.legend(
        handles,
        ["25%", "50%", "75%", "100%"],
        title="cells\nexpressing",
        title_fontsize=SMALL,
        fontsize=LABEL,
        loc="upper left",
        bbox_to_anchor=(1.01, 1.0),
        frameon=False,
        labelspacing=0.7,
        borderaxespad=0.0,
        alignment="left",
    )
    against = "" if versus == "rest" else f" (vs {shorten(versus, 40)})"
    fig.suptitle(f"top markers per group{against}", fontsize=TEXT + 1)
    fit_axes(fig, ax, DOT_COLUMN * len(genes), DOT_COLUMN * len(rows))
    return fig


def fit_axes(fig: Figure, ax: Axes, width: float, height: float) -> None:
    """Resizes `fig` (laid out by its layout engine) so that `ax` is `width` x `height` inches."""
    for _ in range(4):
        fig.canvas.draw()
        box = ax.get_position()
        now = fig.get_size_inches()
        missing = np.array([width - box.width * now[0], height - box.height * now[1]])
        if np.all(np.abs(missing) < 0.01):
            break
        fig.set_size_inches(np.maximum(now + missing, 1.0))


def shorten(text: str, most: int) -> str:
    """`text`, cut to `most` characters with an ellipsis if longer."""
    return text if len(text) <= most else text[: most - 1].rstrip() + "\u2026"


def volcano_title(group: str, size: int, versus: str) -> str:
    """A volcano's title in lines that fit its width: the group (cut to 70 letters) and its size,
    against what."""
    other = "the rest" if versus == "rest" else shorten(versus, 40)
    lines = textwrap.wrap(f"{shorten(group, 70)} ({size:,} cells)", TITLE_LETTERS)
    last = f"{lines[-1]} vs {other}"
    return "\n".join(lines[:-1] + ([last] if len(last) <= TITLE_LETTERS else [lines[-1], f"vs {other}"]))


def write_figures(
    table: pd.DataFrame,
    sizes: Mapping[str, int],
    versus: str,
    folder: str,
    fmt: str = "png",
    dpi: int = 300,
    *,
    fc_cutoff: float = FC_CUTOFF,
    p_cutoff: float = P_CUTOFF,
    n_labels: int = N_LABELS,
    dot_genes: int | None = None,
    values: str = VALUES_LOG1P,
) -> list[str]:
    """A volcano plot per tested group (``volcano_GROUP.FMT``) and the dot plot (``dotplot.FMT``) in
    `folder`, created if missing; `fc_cutoff`, `p_cutoff` and `n_labels` go to `volcano`, `dot_genes`
    (markers per group) and `values` to `dotplot`. Bitmaps are `dpi` dots per inch (the scatter
    points of PDF and SVG too); text in PDF is TrueType text. Each file is written under a temporary
    name and renamed when complete. Returns the paths written."""
    os.makedirs(folder, exist_ok=True)
    groups = [str(group) for group in table["group"].unique()]
    names = figure_names(groups, fmt)
    paths = []
    for group, rows in table.groupby("group", observed=True, sort=False):
        title = volcano_title(str(group), sizes.get(str(group), 0), versus)
        fig = volcano(rows, title, fc_cutoff=fc_cutoff, p_cutoff=p_cutoff, n_labels=n_labels)
        paths.append(save(fig, os.path.join(folder, names[str(group)]), fmt, dpi))
    fig = dotplot(table, sizes, versus, n_genes=dot_genes, values=values)
    paths.append(save(fig, os.path.join(folder, names[""]), fmt, dpi))
    return paths


def save(fig: Figure, path: str, fmt: str, dpi: int) -> str:
    try:
        with written(path) as temporary, matplotlib.rc_context({"pdf.fonttype": 42, "ps.fonttype": 42}):
            fig.savefig(temporary, format=fmt, dpi=dpi)
    finally:
        plt.close(fig)
    return path
