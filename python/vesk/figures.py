"""Figures of marker-gene results (matplotlib, the optional `plot` extra): a volcano plot per group and
a dot plot of the top markers of every group.

Both read the tidy table of a run (`vesk.wilcoxon`, or the command line's full table with its
`neg_log10_pvalue_adj` column). Axes are set by the data that mean something: fold changes that come
from the pseudocount (a gene expressed on one side only) or lie far out are drawn at the edge of the
axis with their own marker instead of stretching it.

Both are sized for print, text of 6 to 8 points at the size a journal prints them: a volcano fits one
column (85 mm), the dot plot takes 4 mm per gene and never more than a double column (180 mm). The
volcano's y axis gets as many ticks as its height holds at any range of -log10 p, and its gene labels
keep clear of every point, the cut-off lines and each other, each nearest its own point or joined to
it by a leader line.

Figures are drawn on their own canvas, outside pyplot: importing this module or writing files leaves
the session's backend (a notebook's) alone.
"""

from __future__ import annotations

import gc
import math
import multiprocessing
import os
import pickle
import signal
import struct
import sys
import textwrap
import traceback
import warnings
import zlib
from collections.abc import Callable, Mapping, Sequence
from contextlib import suppress
from typing import Any

import matplotlib
import numpy as np
import pandas as pd
from matplotlib.artist import Artist
from matplotlib.axes import Axes
from matplotlib.backends.backend_agg import FigureCanvasAgg, RendererAgg, get_hinting_flag
from matplotlib.cm import ScalarMappable
from matplotlib.collections import PathCollection
from matplotlib.colors import Normalize
from matplotlib.figure import Figure
from matplotlib.font_manager import findfont
from matplotlib.lines import Line2D
from matplotlib.markers import TICKDOWN, TICKLEFT, TICKRIGHT, TICKUP, MarkerStyle
from matplotlib.text import Text
from matplotlib.ticker import FixedFormatter, FixedLocator, Formatter, FuncFormatter, Locator, NullFormatter
from matplotlib.transforms import Affine2D, Bbox, IdentityTransform, ScaledTranslation

from ._files import figure_names, written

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
OFFSETS = np.array(LABEL_OFFSETS)
# What a label's text is shifted by from its place, in its width and height: it lies right of, left of
# or centred on it, above, below or centred as the place lies from the point.
SHIFTS = np.select([OFFSETS > 0.5, OFFSETS < -0.5], [0.0, 1.0], 0.5)
RING = 16  # places tried at once: the angles at one distance
REACH = max(math.hypot(dx, dy) for dx, dy in LABEL_OFFSETS)  # points from its point to a label's furthest place
LEADER_CROWD = 16.0  # points from its point within which a leader line may pass other points
LABEL_HALO = 1.0  # points around a label's text kept clear
LEADER_SHRINK = (1.0, 2.0)  # points between a leader line and its label's text, and its point
OWN_NEAREST = 1.5  # a label beside its point (no leader) is this many times nearer it than any other labelled point
MINUS = "\u2212"
Y_LABEL = f"{MINUS}log\u2081\u2080 adjusted p"


def supported_formats() -> set[str]:
    """File formats (suffixes without the dot) that figures can be written in."""
    return set(FigureCanvasAgg.get_supported_filetypes())


def new_figure(size: tuple[float, float], dpi: float | None = None) -> Figure:
    """A figure of its own canvas, outside pyplot: drawing and saving it needs no backend switch and
    leaves pyplot's figures and the session's backend alone (a notebook's included). Laid out at the
    `dpi` it is saved at, its text is measured once, at the size it is drawn."""
    fig = Figure(figsize=size, dpi=dpi)
    Canvas(fig)
    return fig


# What the Agg renderer works out for a text from the text alone: its size, and the glyphs' layout,
# kept for the life of the process (matplotlib keeps the sizes for one renderer, that is one figure,
# and lays the glyphs out anew at each draw, which costs more than drawing them). Bounded.
TEXT_SIZES: dict[Any, tuple[float, float, float]] = {}
GLYPH_LAYOUTS: dict[Any, list[Any]] = {}
KEPT_TEXTS = 20000


# The layouts hold the fonts they were laid out in, which a forked process must not share (matplotlib
# drops its fonts in a forked child too).
os.register_at_fork(after_in_child=GLYPH_LAYOUTS.clear)


hinting: Callable[[], Any] = get_hinting_flag  # the Agg renderer's hinting, from rcParams


def text_key(s: str, prop: Any, dpi: float) -> Any:
    """What a text's size and layout depend on: the string, its font file and properties, the dpi and
    the hinting."""
    return (
        s,
        findfont(prop),
        tuple(prop.get_family()),
        prop.get_style(),
        prop.get_variant(),
        prop.get_weight(),
        prop.get_stretch(),
        prop.get_size_in_points(),
        dpi,
        hinting(),
    )


def kept(cache: dict[Any, Any], key: Any, value: Any) -> Any:
    if len(cache) >= KEPT_TEXTS:
        cache.clear()
    cache[key] = value
    return value


class Renderer(RendererAgg):
    """Matplotlib's Agg renderer, keeping each text's size and glyph layout (`TEXT_SIZES`,
    `GLYPH_LAYOUTS`) from figure to figure; what it draws is the same. Texts are drawn through
    matplotlib's own glyph drawing where it has one (3.11 on), else as `RendererAgg` draws them."""

    def get_text_width_height_descent(self, s: str, prop: Any, ismath: Any) -> Any:
        agg: Any = super()
        if ismath is not False:
            return agg.get_text_width_height_descent(s, prop, ismath)
        key = text_key(s, prop, self.dpi)
        size = TEXT_SIZES.get(key)
        if size is None:
            size = kept(TEXT_SIZES, key, tuple(agg.get_text_width_height_descent(s, prop, ismath)))
        return size

    def draw_text(
        self, gc: Any, x: float, y: float, s: str, prop: Any, angle: float, ismath: Any = False, mtext: Any = None
    ) -> None:
        agg: Any = super()
        glyph_drawing: Any = getattr(self, "_draw_text_glyphs_and_boxes", None)
        if ismath is not False or glyph_drawing is None:
            agg.draw_text(gc, x, y, s, prop, angle, ismath, mtext)
            return
        features = mtext.get_fontfeatures() if mtext is not None else None
        language = mtext.get_language() if mtext is not None else None
        key = (text_key(s, prop, self.dpi), None if features is None else tuple(features), language)
        glyphs = GLYPH_LAYOUTS.get(key)
        if glyphs is None:
            font = agg._prepare_font(prop)
            if not hasattr(font, "_layout"):
                agg.draw_text(gc, x, y, s, prop, angle, ismath, mtext)
                return
            items = font._layout(s, flags=hinting(), features=features, language=language)
            size = prop.get_size_in_points()
            glyphs = [(item.ft_object, size, item.glyph_index, 0, 1, item.x, item.y) for item in items]
            kept(GLYPH_LAYOUTS, key, glyphs)
        glyph_drawing(gc, x, y, angle, glyphs, [])


class Canvas(FigureCanvasAgg):
    """An Agg canvas drawing with `Renderer`."""

    def get_renderer(self) -> Any:
        w, h = self.get_width_height(physical=True)
        key = (w, h, self.figure.dpi)
        if getattr(self, "renderer_key", None) != key:
            made: Any = Renderer
            self.renderer = made(w, h, self.figure.dpi)
            self.renderer_key = key
        return self.renderer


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

    def __init__(self, fontsize: float, minor: bool = False, memo: dict[Any, Any] | None = None) -> None:
        # The ticks of an axis as laid out now, shared by its major and minor locator: one draw or
        # layout asks for them many times over, always at the same view and height.
        self.fontsize, self.minor, self.memo = fontsize, minor, {} if memo is None else memo

    def __call__(self) -> Any:
        assert self.axis is not None
        low, high = self.axis.get_view_interval()
        return self.tick_values(low, high)

    def tick_values(self, vmin: float, vmax: float) -> Any:
        key = tick_key(self.axis, vmin, vmax, self.fontsize)
        ticks = self.memo.get(key) if key is not None else None
        if ticks is None:
            ticks = y_ticks(self.axis, vmin, vmax, self.fontsize)
            if key is not None:
                if len(self.memo) >= 16:
                    self.memo.clear()
                self.memo[key] = ticks
        major, minor = ticks
        return np.array(minor if self.minor else major)


def tick_key(axis: Any, vmin: float, vmax: float, fontsize: float) -> Any:
    """What the ticks of `y_ticks` depend on (the view, the scale and its parameters, the axis' height
    in points and the font size), or None for a scale other than linear and symlog."""
    if axis is None or axis.get_scale() not in ("linear", "symlog"):
        return None
    scale = axis.get_transform()
    ax = axis.axes
    parameters = tuple(getattr(scale, name, None) for name in ("base", "linthresh", "linscale"))
    return (float(vmin), float(vmax), fontsize, axis.get_scale(), parameters, ax.bbox.height, ax.figure.dpi)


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
# Ticks drawn as a few artists: matplotlib makes every tick of an axis two lines and two texts (and a
# grid line), anew for every figure, which costs more than the rest of a volcano takes to draw.


class AxisTicks(Artist):
    """The tick marks, tick labels and grid lines of one side of an axis, from the axis' own locators
    and formatters at each draw (so that they follow its limits, as matplotlib's do): the marks of each
    kind as one line of markers, the labels as plain texts. The axis' own ticks are switched off (none
    is made); it still draws its label, which is placed beside these tick labels as matplotlib places
    it beside its own."""

    def __init__(
        self,
        axis: Any,
        side: str,
        *,
        length: float,
        width: float,
        labelsize: float,
        pad: float | None = None,
        minor: tuple[float, float] | None = None,
        rotation: float = 0.0,
        grid: Mapping[str, Any] | None = None,
    ) -> None:
        super().__init__()
        ax = axis.axes
        self.axis, self.side, self.length, self.rotation = axis, side, length, rotation
        name = axis.axis_name
        rc: Any = matplotlib.rcParams
        self.pad = pad if pad is not None else rc[f"{name}tick.major.pad"]
        self.minor = minor  # (length, width) of the minor marks, or None for none
        self.labelsize = labelsize
        self.set_figure(ax.figure)
        self.set_zorder(axis.get_zorder() - 0.01)
        first = side in ("bottom", "left")
        ends = ("bottom", "top") if name == "x" else ("left", "right")
        # Off, all of them: the axis makes no tick. The size stays its labels' (the automatic locators
        # fit as many ticks as labels of that size leave room for).
        axis.set_tick_params(
            which="both", labelsize=labelsize, **{end: False for end in ends}, **{f"label{end}": False for end in ends}
        )
        axis.grid(False, which="both")
        axis.set_label_coords(0.0, 0.0, IdentityTransform())  # placed at each draw (`place_label`)
        marker: Any = {"bottom": TICKDOWN, "top": TICKUP, "left": TICKLEFT, "right": TICKRIGHT}[side]
        where = "tick1" if first else "tick2"
        mark_transform = ax.get_xaxis_transform(where) if name == "x" else ax.get_yaxis_transform(where)
        colour = rc[f"{name}tick.color"]

        def marks(size: float, line_width: float) -> Line2D:
            line = Line2D([], [], ls="none", marker=marker, markersize=size, markeredgewidth=line_width, color=colour)
            line.set_markeredgecolor(colour)
            line.set_transform(mark_transform)
            line.set_figure(ax.figure)
            return line

        self.major_marks = marks(length, width)
        self.minor_marks = marks(*minor) if minor is not None else None
        self.grid_line = None
        if grid is not None:
            self.grid_line = Line2D([], [], **grid)
            self.grid_line.set_transform(
                ax.get_xaxis_transform("grid") if name == "x" else ax.get_yaxis_transform("grid")
            )
            self.grid_line.set_figure(ax.figure)
            self.grid_line.set_clip_path(ax.patch)
        self.texts: list[Text] = []  # made as needed and kept from draw to draw
        self.shown: list[Text] = []  # those labelling a tick now
        ax.add_artist(self)
        self.set_clip_on(False)  # its labels lie outside the axes

    def room(self) -> float:
        """Points between the axis line and its tick labels: the marks' length and the pad."""
        return float(self.length + self.pad)

    def locations(self) -> tuple[list[float], list[float]]:
        """(major, minor) tick values within the axis' view now, minor ones on a major one left out."""
        axis = self.axis
        transform = axis.get_transform()
        low, high = sorted(transform.transform(axis.get_view_interval()))
        tolerance = 1e-10 * (high - low)

        def within(values: Any) -> Any:
            values = np.asarray(values, dtype=np.float64)
            if not values.size:
                return values
            places = transform.transform(values)
            return values[(places >= low - tolerance) & (places <= high + tolerance)]

        major = within(axis.get_major_locator()())
        minor = within(axis.get_minor_locator()()) if self.minor is not None else np.empty(0)
        if minor.size and major.size:
            near = np.isclose(
                transform.transform(minor)[:, None],
                transform.transform(major)[None, :],
                atol=(high - low) * 1e-5,
                rtol=0,
            )
            minor = minor[~near.any(axis=1)]
        return [float(v) for v in major], [float(v) for v in minor]

    def labels(self) -> list[tuple[float, Text]]:
        """(value, label) of every labelled major tick as the axis stands now, the labels set up to draw."""
        ax, name = self.axis.axes, self.axis.axis_name
        major, _ = self.locations()
        texts = self.axis.get_major_formatter().format_ticks(major)
        points = self.room()
        first = self.side in ("bottom", "left")
        if name == "x":
            transform, va, ha = (ax.get_xaxis_text1_transform if first else ax.get_xaxis_text2_transform)(points)
        else:
            transform, va, ha = (ax.get_yaxis_text1_transform if first else ax.get_yaxis_text2_transform)(points)
        while len(self.texts) < len(texts):
            self.texts.append(Text(0, 0, "", fontsize=self.labelsize, rotation=self.rotation, figure=ax.figure))
        out = []
        for value, text, label in zip(major, texts, self.texts):
            label.set(text=text, transform=transform, va=va, ha=ha)
            label.set_position((value, 0.0 if first else 1.0) if name == "x" else (0.0 if first else 1.0, value))
            if text:
                out.append((value, label))
        self.shown = [label for _, label in out]
        return out

    def get_children(self) -> list[Any]:
        lines = [self.major_marks, self.minor_marks, self.grid_line]
        return [line for line in lines if line is not None] + list(self.shown)

    def label_boxes(self, renderer: Any) -> list[Bbox]:
        return [Text.get_window_extent(label, renderer) for _, label in self.labels()]

    def place_label(self, renderer: Any, boxes: list[Bbox]) -> None:
        """Puts the axis' label beside the tick labels' boxes and the axis line, `labelpad` away, where
        matplotlib puts it beside its own ticks."""
        axis, ax = self.axis, self.axis.axes
        if not axis.label.get_text():
            return
        bbox = Bbox.union([*boxes, ax.spines[self.side].get_window_extent(renderer)])
        pad = axis.labelpad * ax.figure.dpi / 72.0
        centre = ax.bbox
        if self.side == "bottom":
            axis.label.set_position((centre.x0 + centre.width / 2.0, bbox.y0 - pad))
        elif self.side == "top":
            axis.label.set_position((centre.x0 + centre.width / 2.0, bbox.y1 + pad))
        elif self.side == "left":
            axis.label.set_position((bbox.x0 - pad, centre.y0 + centre.height / 2.0))
        else:
            axis.label.set_position((bbox.x1 + pad, centre.y0 + centre.height / 2.0))

    def get_window_extent(self, renderer: Any = None) -> Bbox:
        if renderer is None:
            renderer = self.axis.axes.figure.canvas.get_renderer()
        boxes = self.label_boxes(renderer)
        self.place_label(renderer, boxes)
        return Bbox.union(boxes) if boxes else Bbox.null()

    def draw(self, renderer: Any) -> None:
        if not self.get_visible():
            return
        name = self.axis.axis_name
        major, minor = self.locations()

        def at(values: list[float], line: Line2D) -> None:
            zeros = [0.0 if self.side in ("bottom", "left") else 1.0] * len(values)
            line.set_data((values, zeros) if name == "x" else (zeros, values))
            line.draw(renderer)

        if self.grid_line is not None and major:
            ends = [0.0, 1.0, np.nan] * len(major)
            runs = [v for v in major for _ in range(3)]
            self.grid_line.set_data((runs, ends) if name == "x" else (ends, runs))
            self.grid_line.draw(renderer)
        if self.length > 0:
            at(major, self.major_marks)
        if self.minor_marks is not None and minor:
            at(minor, self.minor_marks)
        labelled = self.labels()
        for _, label in labelled:
            label.draw(renderer)
        self.place_label(renderer, [Text.get_window_extent(label, renderer) for _, label in labelled])
        self.stale = False


def axis_ticks(axis: Any) -> AxisTicks | None:
    """The `AxisTicks` drawing the ticks of `axis`, if any."""
    return next((a for a in axis.axes.artists if isinstance(a, AxisTicks) and a.axis is axis), None)


def tight_box(ax: Axes, renderer: Any) -> Bbox:
    """`ax.get_tightbbox` with the labels of its axes placed beside their `AxisTicks` first."""
    for artist in ax.artists:
        if isinstance(artist, AxisTicks):
            artist.get_window_extent(renderer)
    box = ax.get_tightbbox(renderer)
    assert box is not None  # visible axes
    return box


class Key(Artist):
    """A legend laid out by `Legend`'s rules (entries filled into columns in turn, each a handle and
    its text on one baseline, `labelspacing` between entries and `columnspacing` between columns,
    `borderpad` around), measured once when placed and drawn as the handles' lines and plain texts:
    matplotlib's legend packs its boxes anew, and measures every text several times over, at each draw.
    Handles are `Line2D`s, set up as `key_marker` and `key_line` make them; a marker sits where
    matplotlib puts a scatter plot's (`marker_at` 0.375 of the handle's height) or a line's (0.5). A
    title, if any, goes above the entries, `labelspacing` from them. It is laid out in points from a
    point of the figure, so that it keeps its place at any dpi the figure is saved at."""

    def __init__(
        self,
        fig: Figure,
        entries: Sequence[tuple[Line2D, str]],
        *,
        fontsize: float,
        ncols: int = 1,
        handlelength: float = 2.0,
        handletextpad: float = 0.8,
        columnspacing: float = 2.0,
        labelspacing: float = 0.5,
        borderpad: float = 0.4,
        marker_at: float = 0.375,
        title: str = "",
        title_fontsize: float | None = None,
    ) -> None:
        super().__init__()
        self.set_figure(fig)
        self.title = Text(0, 0, title, fontsize=title_fontsize or fontsize, va="baseline", ha="left") if title else None
        if self.title is not None:
            self.title.set_figure(fig)
        self.marker_at = marker_at
        self.entries = [
            (handle, Text(0, 0, label, fontsize=fontsize, va="baseline", ha="left")) for handle, label in entries
        ]
        for handle, text in self.entries:
            handle.set_figure(fig)
            text.set_figure(fig)
        self.fontsize, self.ncols = fontsize, ncols
        self.spacing = (handlelength, handletextpad, columnspacing, labelspacing, borderpad)
        self.box = Bbox.null()  # in points from the anchor
        self.points: Any = IdentityTransform()  # points from the anchor to display pixels, once placed
        self.set_zorder(5)
        fig.add_artist(self)

    def place(self, renderer: Any, anchor: tuple[float, float], loc: str = "lower center") -> Bbox:
        """Lays the entries out with the key's `loc` corner or edge ("lower center", "upper left") at
        `anchor` (a fraction of the figure's width and height); returns its box (padding included) in
        display pixels."""
        fig = self.figure
        assert isinstance(fig, Figure)
        handlelength, handletextpad, columnspacing, labelspacing, borderpad = (v * self.fontsize for v in self.spacing)
        handle_height = 0.7 * self.fontsize  # matplotlib's handleheight
        to_points = 72.0 / fig.dpi
        sizes = []  # (width, ascent, descent) of each entry around its baseline, in points
        for _, text in self.entries:
            text.set_transform(IdentityTransform())
            text.set_position((0.0, 0.0))
            box = text.get_window_extent(renderer)
            ascent, descent = box.y1 * to_points, max(0.0, -box.y0 * to_points)
            sizes.append((handlelength + handletextpad + box.width * to_points, max(handle_height, ascent), descent))
        title = None  # (its box at the origin, in points)
        if self.title is not None:
            self.title.set_transform(IdentityTransform())
            self.title.set_position((0.0, 0.0))
            title = self.title.get_window_extent(renderer).transformed(Affine2D().scale(to_points))
        columns = [[int(k) for k in c] for c in np.array_split(np.arange(len(self.entries)), self.ncols) if len(c)]
        places: dict[int, tuple[float, float]] = {}  # each entry's (left, baseline), from the first baseline
        x, bottom, top = 0.0, 0.0, 0.0
        for column in columns:
            y = 0.0
            for n, k in enumerate(column):
                _, ascent, descent = sizes[k]
                if n:
                    y -= ascent
                else:
                    top = max(top, ascent)
                places[k] = (x, y)
                bottom = min(bottom, y - descent)
                y -= descent + labelspacing
            x += max(sizes[k][0] for k in column) + columnspacing
        width = x - columnspacing if columns else 0.0
        title_place = (0.0, 0.0)  # the title's anchor, from the first baseline
        if title is not None:
            title_place = (0.0, top + labelspacing - title.y0)
            width = max(width, title.width)
            top += labelspacing + title.height
        box_width, box_height = width + 2 * borderpad, top - bottom + 2 * borderpad
        left, low = (-box_width / 2.0, 0.0) if loc == "lower center" else (0.0, -box_height)
        origin = (left + borderpad, low + borderpad - bottom)  # the first baseline's left end
        to_anchor = ScaledTranslation(*anchor, fig.transFigure)  # type: ignore[arg-type]
        self.points = Affine2D().scale(1.0 / 72.0) + fig.dpi_scale_trans + to_anchor
        if self.title is not None:
            self.title.set_transform(self.points)
            self.title.set_position((origin[0] + title_place[0], origin[1] + title_place[1]))
        for k, (handle, text) in enumerate(self.entries):
            px, py = origin[0] + places[k][0], origin[1] + places[k][1]
            text.set_transform(self.points)
            text.set_position((px + handlelength + handletextpad, py))
            handle.set_transform(self.points)
            if handle.get_linestyle() not in ("None", "none", "", " "):  # a line across the handle's box
                handle.set_data([px, px + handlelength], [py + handle_height / 2.0] * 2)
            else:  # a marker at matplotlib's place
                handle.set_data([px + handlelength / 2.0], [py + self.marker_at * handle_height])
        self.box = Bbox.from_bounds(left, low, box_width, box_height)
        return self.get_window_extent(renderer)

    def get_window_extent(self, renderer: Any = None) -> Bbox:
        return self.box.transformed(self.points) if np.all(np.isfinite(self.box.extents)) else Bbox.null()

    def get_children(self) -> list[Any]:
        return [artist for entry in self.entries for artist in entry] + ([self.title] if self.title else [])

    def draw(self, renderer: Any) -> None:
        if not self.get_visible():
            return
        if self.title is not None:
            self.title.draw(renderer)
        for handle, text in self.entries:
            handle.draw(renderer)
            text.draw(renderer)
        self.stale = False


def key_marker(marker: str, area: float, colour: Any, **style: Any) -> Line2D:
    """A key's handle: one marker of `area` points^2 (as a scatter plot's `s`) in `colour`."""
    style = {"markeredgewidth": 0.0, **style}
    return Line2D([], [], ls="none", marker=marker, markersize=math.sqrt(area), color=colour, **style)


def key_line(line: Line2D) -> Line2D:
    """A key's handle: a stretch of `line` as drawn."""
    return Line2D([], [], color=line.get_color(), lw=line.get_linewidth(), ls=line.get_linestyle())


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
        shapes = np.array([path_extents(path) for path in paths])
        unit = shapes[np.arange(len(centres)) % len(shapes)]
        side = np.sqrt(np.resize(sizes, len(centres))) * scale
        boxes.append(np.column_stack([centres, centres]) + unit * side[:, None])
    out = np.concatenate(boxes)
    return out[np.all(np.isfinite(out), axis=1)]


# The paths of the markers that `scatter_points` draws, made once, with their extents (the extents of
# a path through Bezier curves take a tenth of a millisecond to work out).
MARKER_PATHS: dict[str, Any] = {}
PATH_EXTENTS: dict[int, Any] = {}  # by id of a path of MARKER_PATHS, which live as long as the process


def marker_path(marker: str) -> Any:
    path = MARKER_PATHS.get(marker)
    if path is None:
        style = MarkerStyle(marker)
        path = MARKER_PATHS[marker] = style.get_path().transformed(style.get_transform())
        PATH_EXTENTS[id(path)] = path.get_extents().extents
    return path


def path_extents(path: Any) -> Any:
    extents = PATH_EXTENTS.get(id(path))
    return path.get_extents().extents if extents is None else extents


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
    of `avoid`, nor leaving the axes; a label with no free place near its point is left out. A label
    right beside its point is nearer it than any other labelled point (OWN_NEAREST times), else it
    is moved away with a leader line to its point. Needs the axes in their final place (layout
    done)."""
    fig = ax.figure
    renderer = fig.canvas.get_renderer()  # type: ignore[attr-defined]
    frame = ax.get_window_extent(renderer).padded(-3.0 * fig.dpi / 72.0)  # clear of the axis lines
    markers = MarkerBoxes(marker_boxes(ax))
    placed: list[Bbox] = line_boxes(ax, avoid)
    legend = ax.get_legend()  # one inside the axes, if someone adds one
    if legend is not None:
        placed.append(legend.get_window_extent(renderer))
    leaders: list[tuple[Any, Any]] = []  # leader lines drawn, (start, end) in display pixels
    anchors = ax.transData.transform(np.column_stack([xs, ys])) if len(xs) else np.empty((0, 2))
    dropped = np.zeros(len(anchors), dtype=bool)  # points whose label found no place: unlabelled
    beside: list[tuple[Bbox, int]] = []  # labels placed without leader line, with their point
    shown: dict[int, Any] = {}
    measured: dict[str, tuple[float, float]] = {}  # text size of each label, kept for the second round
    # A second round tries the labels left out again: fewer points to keep clear of by then.
    for k in [*range(len(texts)), *range(len(texts))]:
        if k in shown:
            continue
        label = place_label(
            ax, k, xs, ys, texts, fontsize, anchors, dropped, beside, frame, markers, placed, leaders, measured
        )
        if label is None:
            dropped[k] = True
        else:
            shown[k], dropped[k] = label, False
    return [shown[k] for k in sorted(shown)]


def place_label(
    ax: Axes,
    k: int,
    xs: Sequence[float],
    ys: Sequence[float],
    texts: Sequence[str],
    fontsize: float,
    anchors: Any,
    dropped: Any,
    beside: list[tuple[Bbox, int]],
    frame: Bbox,
    markers: MarkerBoxes,
    placed: list[Bbox],
    leaders: list[Any],
    measured: dict[str, tuple[float, float]] | None = None,
) -> Any:
    """Label `k` at its first free place (see `place_labels`), or None. `measured` keeps the sizes of
    the texts measured (in display pixels, at `fontsize`) for later calls."""
    fig = ax.figure
    renderer = fig.canvas.get_renderer()  # type: ignore[attr-defined]
    pixels = fig.dpi / 72.0
    halo, crowd = LABEL_HALO * pixels, LEADER_CROWD * pixels
    x, y, anchor, text = xs[k], ys[k], anchors[k], texts[k]
    # Another label beside its point must stay nearer its own point than this one.
    for box, own in beside:
        mine, theirs = box_distances(box, anchors[[k, own]])
        if mine < OWN_NEAREST * theirs:
            return None
    if measured is None:
        measured = {}
    if text not in measured:
        probe = Text(0, 0, text, fontsize=fontsize, figure=fig)  # measured, not added to the axes
        size = probe.get_window_extent(renderer)
        measured[text] = (size.width, size.height)
    width, height = measured[text]
    # Only the points within reach of the furthest place tried can be in the way of this label.
    reach = REACH * pixels + width + height + halo
    points = markers.near(anchor[0] - reach, anchor[1] - reach, anchor[0] + reach, anchor[1] + reach)
    # The text's box at every place, and which of them are clear of the frame, the points, the labels
    # and the leader lines (`free`'s tests of the box), tested a ring of places at a time (most labels
    # find their place in the first rings).
    corners = anchor + OFFSETS * pixels - SHIFTS * (width, height)
    # As `Bbox.from_bounds(*corner, width, height).padded(halo)` has them, to the last bit.
    boxes = np.hstack([corners - halo, (corners + (width, height)) + halo])
    others = np.array([box.extents for box in placed]).reshape(-1, 4)
    samples = sampled(leaders).reshape(-1, 2) if leaders else np.empty((0, 2))
    clear = np.zeros(len(boxes), dtype=bool)
    for i, (dx, dy) in enumerate(LABEL_OFFSETS):
        if i % RING == 0:  # against the points near the ring's boxes only
            ring = boxes[i : i + RING]
            near = markers.near(*ring[:, :2].min(axis=0), *ring[:, 2:].max(axis=0))
            clear[i : i + RING] = clear_boxes(ring, frame, near, others, samples)
        if not clear[i]:
            continue
        ha = "left" if dx > 0.5 else "right" if dx < -0.5 else "center"
        va = "bottom" if dy > 0.5 else "top" if dy < -0.5 else "center"
        ox, oy = anchor + np.array([dx, dy]) * pixels
        x0, y0 = corners[i]
        far = math.hypot(dx, dy) > 9
        leader = (anchor, np.array([ox, oy])) if far else None
        predicted = Bbox.from_bounds(x0, y0, width, height)
        if leader is None and not nearest_own(predicted, k, anchors, dropped):
            continue  # beside it but as near another labelled point: only a leader line tells them apart
        if leader is not None and not free(
            predicted.padded(halo), leader, frame, points, placed, leaders, crowd, (others, samples), box_clear=True
        ):
            continue
        label = ax.annotate(
            text,
            (x, y),
            xytext=(dx, dy),
            textcoords="offset points",
            fontsize=fontsize,
            ha=ha,
            va=va,
            zorder=5,
            annotation_clip=False,  # its point is inside the axes: no need to check it at each draw
            gid=f"label {text}",  # names the label's group in SVG files
        )
        box = text_box(label, renderer)
        unambiguous = leader is not None or nearest_own(box, k, anchors, dropped)
        padded = box.padded(halo)
        if unambiguous and free(
            padded, leader, frame, points, placed, leaders, crowd, (others, samples)
        ):  # as measured
            placed.append(padded)
            if leader is None:
                beside.append((box, k))
            else:
                leaders.append(leader)
                leader_line(ax, text, (x, y), (dx, dy))
            return label
        label.remove()
    return None


def leader_line(ax: Axes, text: str, xy: tuple[float, float], offset: tuple[float, float]) -> Line2D:
    """The line from a label's text (its corner or edge at `offset` points from its point) to its point
    `xy` (data), LEADER_SHRINK points short of either end; in points from the point, so that it stays
    joined at any resolution the figure is saved at."""
    dx, dy = offset
    length = math.hypot(dx, dy)
    start, end = 1.0 - LEADER_SHRINK[0] / length, LEADER_SHRINK[1] / length
    points = Affine2D().scale(1.0 / 72.0) + ax.figure.dpi_scale_trans
    # Moved to where the data transform puts the point (a logarithmic axis' too: only the point is
    # transformed, and the move follows the transform when the view changes).
    to_point = ScaledTranslation(xy[0], xy[1], ax.transData)  # type: ignore[arg-type]
    line = Line2D(
        [dx * start, dx * end],
        [dy * start, dy * end],
        transform=points + to_point,
        lw=0.4,
        color="0.35",
        zorder=5,
        gid=f"leader {text}",
    )
    ax.add_artist(line)
    return line


def box_distances(box: Bbox, xy: Any) -> Any:
    """Distance from `box` to every point of `xy` (n x 2, display pixels), 0 inside it."""
    dx = np.maximum(np.maximum(box.x0 - xy[:, 0], xy[:, 0] - box.x1), 0.0)
    dy = np.maximum(np.maximum(box.y0 - xy[:, 1], xy[:, 1] - box.y1), 0.0)
    return np.hypot(dx, dy)


def nearest_own(box: Bbox, own: int, anchors: Any, dropped: Any) -> bool:
    """Whether a label's box (without leader line) reads as the label of point `own` of `anchors` (the
    points to label): every other one, but those `dropped`, lies at least OWN_NEAREST times as far
    from it."""
    distances = box_distances(box, anchors)
    others = distances[(np.arange(len(anchors)) != own) & ~dropped]
    return not others.size or float(others.min()) >= OWN_NEAREST * float(distances[own])


def free(
    box: Bbox,
    leader: Any,
    frame: Bbox,
    points: Any,
    placed: list[Bbox],
    leaders: list[Any],
    crowd: float = 0.0,
    known: tuple[Any, Any] | None = None,
    box_clear: bool = False,
) -> bool:
    """Whether a label's box lies inside `frame`, clear of every marker box in `points`, every box in
    `placed` and every leader line drawn, and whether its own leader line (if any) crosses no placed
    box, no leader line and, beyond `crowd` pixels from its point, no marker. With `box_clear`, the
    box is known to be clear (`clear_boxes` found it so) and only the leader line is tested."""
    # All at once: a box per row, every leader line at the points of `sampled` (`known` holds both,
    # made once by a caller testing many boxes against the same).
    if known is None:
        known = (
            np.array([other.extents for other in placed]).reshape(-1, 4),
            sampled(leaders).reshape(-1, 2) if leaders else np.empty((0, 2)),
        )
    others, samples = known
    if not box_clear:
        if not (frame.x0 <= box.x0 and box.x1 <= frame.x1 and frame.y0 <= box.y0 and box.y1 <= frame.y1):
            return False
        x0, y0, x1, y1 = points.T
        if np.any((x0 < box.x1) & (x1 > box.x0) & (y0 < box.y1) & (y1 > box.y0)):
            return False
        if overlapping(box, others) or (len(samples) and np.any(inside(box, samples))):
            return False
    if leader is None:
        return True
    a, b = leader
    along = sampled([leader])[0]
    x0, y0, x1, y1 = (column[:, None] for column in others.T)
    if np.any((x0 < along[:, 0]) & (along[:, 0] < x1) & (y0 < along[:, 1]) & (along[:, 1] < y1)):
        return False
    if any(segments_cross(a, b, c, d) for c, d in leaders):
        return False
    # Beyond the crowd right around its point, a leader line passes no other point (of those near it).
    length = float(np.hypot(*(b - a)))
    start = min(0.9, crowd / max(length, 1e-9))
    along = a + np.linspace(start, 1.0, 24)[:, None] * (b - a)
    near = overlapping_boxes(points, *along.min(axis=0), *along.max(axis=0))
    x0, y0, x1, y1 = (column[:, None] for column in near.T)
    hits = (x0 < along[:, 0]) & (along[:, 0] < x1) & (y0 < along[:, 1]) & (along[:, 1] < y1)
    return not bool(np.any(hits))


class MarkerBoxes:
    """Marker boxes (n x 4 extents, as `marker_boxes` gives them) sorted by their left edge, so that
    those near a rectangle come from a slice of them instead of a pass over all."""

    def __init__(self, boxes: Any) -> None:
        self.boxes = boxes[np.argsort(boxes[:, 0], kind="stable")]
        self.left = np.ascontiguousarray(self.boxes[:, 0])
        self.widest = float(np.max(self.boxes[:, 2] - self.boxes[:, 0])) if len(boxes) else 0.0

    def near(self, x0: float, y0: float, x1: float, y1: float) -> Any:
        """`overlapping_boxes(boxes, x0, y0, x1, y1)` (in the sorted order): a box reaching x0 starts at
        most its width before it (a pixel more, for rounding)."""
        first = int(np.searchsorted(self.left, x0 - self.widest - 1.0, side="left"))
        last = int(np.searchsorted(self.left, x1, side="right"))
        return overlapping_boxes(self.boxes[first:last], x0, y0, x1, y1)


def overlapping_boxes(boxes: Any, x0: float, y0: float, x1: float, y1: float) -> Any:
    """The rows of `boxes` (n x 4 extents) that reach into the rectangle x0..x1, y0..y1 (edges
    touching included): all that a test of anything inside the rectangle needs."""
    return boxes[(boxes[:, 2] >= x0) & (boxes[:, 0] <= x1) & (boxes[:, 3] >= y0) & (boxes[:, 1] <= y1)]


def clear_boxes(boxes: Any, frame: Bbox, points: Any, others: Any, samples: Any) -> Any:
    """For each box of `boxes` (n x 4 extents), whether it lies inside `frame` and is clear of the
    marker boxes `points`, the boxes `others` (edges touching count as overlapping) and the points
    `samples` along the leader lines: `free`'s tests of the box itself, for many boxes at once."""
    x0, y0, x1, y1 = (column[:, None] for column in boxes.T)
    ok = (frame.x0 <= x0[:, 0]) & (x1[:, 0] <= frame.x1) & (frame.y0 <= y0[:, 0]) & (y1[:, 0] <= frame.y1)
    ok &= ~np.any((points[:, 0] < x1) & (points[:, 2] > x0) & (points[:, 1] < y1) & (points[:, 3] > y0), axis=1)
    bx0, bx1 = np.minimum(others[:, 0], others[:, 2]), np.maximum(others[:, 0], others[:, 2])
    by0, by1 = np.minimum(others[:, 1], others[:, 3]), np.maximum(others[:, 1], others[:, 3])
    ok &= ~np.any((bx1 >= x0) & (bx0 <= x1) & (by1 >= y0) & (by0 <= y1), axis=1)
    ok &= ~np.any((x0 < samples[:, 0]) & (samples[:, 0] < x1) & (y0 < samples[:, 1]) & (samples[:, 1] < y1), axis=1)
    return ok


def overlapping(box: Bbox, others: Any) -> bool:
    """Whether `box` overlaps any of the boxes `others` (n x 4 extents), edges touching included, as
    `Bbox.overlaps` has it."""
    if not len(others):
        return False
    ax0, ax1 = sorted((box.x0, box.x1))
    ay0, ay1 = sorted((box.y0, box.y1))
    bx0, bx1 = np.minimum(others[:, 0], others[:, 2]), np.maximum(others[:, 0], others[:, 2])
    by0, by1 = np.minimum(others[:, 1], others[:, 3]), np.maximum(others[:, 1], others[:, 3])
    return bool(np.any((bx1 >= ax0) & (bx0 <= ax1) & (by1 >= ay0) & (by0 <= ay1)))


SAMPLES = np.linspace(0.0, 1.0, 32)[:, None]  # places along a segment tested for passing through a box


def sampled(segments: Sequence[Any]) -> Any:
    """32 points evenly along each segment (a, b), ends included, n x 32 x 2: a segment passes through
    a box if one of them lies inside it."""
    a = np.array([segment[0] for segment in segments], dtype=np.float64)
    b = np.array([segment[1] for segment in segments], dtype=np.float64)
    return a[:, None, :] + SAMPLES[None, :, :] * (b - a)[:, None, :]


def inside(box: Bbox, xy: Any) -> Any:
    return (box.x0 < xy[:, 0]) & (xy[:, 0] < box.x1) & (box.y0 < xy[:, 1]) & (xy[:, 1] < box.y1)


def segments_cross(a: Any, b: Any, c: Any, d: Any) -> bool:
    """Whether the segments ab and cd cross (touching ends do not count)."""

    def turn(p: Any, q: Any, r: Any) -> float:
        return float((q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0]))

    return turn(a, b, c) * turn(a, b, d) < 0 and turn(c, d, a) * turn(c, d, b) < 0


def scatter_points(ax: Axes, x: Any, y: Any, marker: str, area: float, colour: Any, zorder: float) -> PathCollection:
    """What `ax.scatter(x, y, s=area, c=colour, marker=marker, linewidths=0, zorder=zorder,
    rasterized=True)` adds to `ax`, made directly: scatter's checks of its many forms of arguments
    cost more than the points. The axes' limits are set by the caller, not from the points."""
    points = PathCollection(
        (marker_path(marker),),
        sizes=[area],
        offsets=np.column_stack([x, y]),
        offset_transform=ax.transData,
        facecolors=[colour],
        edgecolors="face",
        linewidths=[0],
        zorder=zorder,
        rasterized=True,
    )
    points.set_transform(IdentityTransform())
    ax.add_collection(points, autolim=False)
    return points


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
    dpi: float | None = None,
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
        ``|log2 fold change|`` from which a significant gene is coloured (dotted lines at +-it).
    p_cutoff
        Adjusted p-value below which a gene is significant (dashed line).
    n_labels
        How many of the strongest coloured genes are labelled: two thirds up-regulated, one third down
        (a side with fewer gives its share to the other). A label that finds no free place beside
        its point (clear of every point, the cut-off lines and the other labels) is left out.
    figsize
        Size in inches; the default fits one journal column (85 mm), with text of 6 to 8 points.
    dpi
        Dots per inch of the figure (matplotlib's ``figure.dpi`` if None); laying it out at the
        resolution it is saved at measures its text once.

    Returns
    -------
    matplotlib.figure.Figure
        Significant genes with ``|log2FC| >= fc_cutoff`` in red (up) and blue (down); fold changes beyond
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

    fig = new_figure(figsize, dpi)
    ax = fig.add_subplot()
    keys = []  # the key's entries, in its order: the colours, then the edge markers and the cut-off line
    markerscale = 1.4  # the key's markers are this much larger across than the plot's
    for mask, colour, label in (
        (up, UP, f"up: adj. p < {p_text}, log2FC \u2265 {fc_text}"),
        (down, DOWN, f"down: adj. p < {p_text}, log2FC \u2264 {MINUS}{fc_text}"),
        (other, OTHER, "other"),
    ):
        inner = mask & ~beyond
        area = 5 if colour == OTHER else 7
        scatter_points(ax, x[inner], y[inner], "o", area, colour, zorder=2 if colour == OTHER else 3)
        keys.append((key_marker("o", area * markerscale**2, colour), label))
        for side, marker in ((1, ">"), (-1, "<")):
            edge = mask & beyond & (np.sign(log2fc) == side)
            scatter_points(ax, x[edge], y[edge], marker, 12, colour, zorder=3)
    n_beyond = int(np.count_nonzero(beyond))
    if n_beyond:
        keys.append((key_marker(">", 12 * markerscale**2, "0.3"), f"beyond \u00b1{limit:g} ({n_beyond:,} genes)"))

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
    memo: dict[Any, Any] = {}
    ax.yaxis.set_major_locator(NegLog10Locator(SMALL, memo=memo))
    ax.yaxis.set_minor_locator(NegLog10Locator(SMALL, minor=True, memo=memo))
    ax.yaxis.set_major_formatter(NegLog10Formatter())
    ax.yaxis.set_minor_formatter(NullFormatter())
    ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}".replace("-", MINUS)))
    lines = [ax.axhline(threshold, color="0.25", lw=0.7, ls="--", zorder=4)]
    keys.append((key_line(lines[0]), f"adj. p = {p_text}"))
    for edge in sorted({-fc_cutoff, fc_cutoff}):
        if edge < ax.get_xlim()[1]:
            lines.append(ax.axvline(edge, color="0.55", lw=0.5, ls=":", zorder=1))
    ax.set_xlabel("log2 fold change", fontsize=TEXT)
    ax.set_title(title, fontsize=TEXT + 1, y=1.0)  # where matplotlib would put it, unmeasured at each draw
    AxisTicks(ax.xaxis, "bottom", length=2.5, width=0.6, labelsize=SMALL)
    AxisTicks(ax.yaxis, "left", length=2.5, width=0.6, labelsize=SMALL, minor=(1.5, 0.4))
    for spine in ax.spines.values():
        spine.set_linewidth(0.6)
    ax.spines[["top", "right"]].set_visible(False)
    legend = Key(
        fig, keys, fontsize=LABEL, ncols=2, handletextpad=0.3, handlelength=1.5, columnspacing=1.0, labelspacing=0.3
    )

    # Labels need the final layout; the figure keeps no layout engine, so that saving it draws it
    # once (an engine makes savefig draw the whole figure a second time first).
    arrange_volcano(fig, ax, legend)
    z = rows["z"].to_numpy(dtype=np.float64) if "z" in rows else np.where(log2fc >= 0, y, -y)
    genes = texts_of(rows["gene"])
    chosen = chosen_labels(np.nan_to_num(z), up, down, n_labels)
    place_labels(ax, [x[i] for i in chosen], [y[i] for i in chosen], [genes[i] for i in chosen], avoid=lines)
    return fig


VOLCANO_PAD = 3.0 / 72.0  # inches of margin around a volcano's text
VOLCANO_GAP = 4.0 / 72.0  # inches between the x axis' label and the legend under it


def arrange_volcano(fig: Figure, ax: Axes, legend: Key) -> None:
    """Places a volcano's axes from the measured extents of the text around them: the title above,
    the y axis' label and tick labels on the left, the x axis' below and the legend under them,
    nothing cut and nothing overlapping. The tick labels are measured from the locators and
    formatters directly (no tick is made), after the axes' height is known, as the y axis' ticks
    depend on it."""
    renderer = fig.canvas.get_renderer()  # type: ignore[attr-defined]
    inch = fig.dpi
    width, height = fig.get_figwidth() * inch, fig.get_figheight() * inch
    points = inch / 72.0
    pad = VOLCANO_PAD * inch

    x_ticks, y_ticks = axis_ticks(ax.xaxis), axis_ticks(ax.yaxis)
    assert x_ticks is not None and y_ticks is not None

    def tick_room(ticks: AxisTicks) -> float:  # the ticks' length outside the axes and the gap to their labels
        return ticks.room() * points

    title = ax.title.get_window_extent(renderer).height if ax.title.get_text() else 0.0
    x_label = ax.xaxis.label.get_window_extent(renderer).height
    y_label = ax.yaxis.label.get_window_extent(renderer).width
    x_high = Text(0, 0, "0123456789" + MINUS, fontsize=SMALL, figure=fig).get_window_extent(renderer).height
    legend_height = legend.place(renderer, (0.5, pad / height)).height
    label_pad = (ax.xaxis.labelpad * points, ax.yaxis.labelpad * points)
    top = pad + title + matplotlib.rcParams["axes.titlepad"] * points
    bottom = pad + legend_height + VOLCANO_GAP * inch + x_label + label_pad[0] + x_high + tick_room(x_ticks)
    ax.set_position((0.2, bottom / height, 0.7, (height - top - bottom) / height))
    widest = max((box.width for box in y_ticks.label_boxes(renderer)), default=0.0)
    left = pad + y_label + label_pad[1] + widest + tick_room(y_ticks)
    right = pad
    for _ in range(2):  # the x axis' ticks depend on its length, which the labels at its end shorten
        ax.set_position(
            (left / width, bottom / height, (width - left - right) / width, (height - top - bottom) / height)
        )
        x_boxes = x_ticks.label_boxes(renderer)
        right = pad + max((box.width / 2.0 for box in x_boxes), default=0.0)
    ax.set_position((left / width, bottom / height, (width - left - right) / width, (height - top - bottom) / height))


def neg_log10_adjusted(rows: pd.DataFrame) -> Any:
    """-log10 of the adjusted p-values: the table's column when it has one, else computed, from the
    z-score (two-sided) where the adjusted p-value underflows. NaN where there is none."""
    if "neg_log10_pvalue_adj" in rows:
        y = rows["neg_log10_pvalue_adj"].to_numpy(dtype=np.float64)
    else:
        from ._logp import neg_log10_bh, neg_log10_p

        p = rows["pvalue_adj"].to_numpy(dtype=np.float64)
        with np.errstate(divide="ignore"):
            y = -np.log10(p)
        if "z" in rows and "pvalue" in rows and np.any(p < np.finfo(np.float64).tiny):
            from_z = neg_log10_bh(
                neg_log10_p(rows["pvalue"].to_numpy(dtype=np.float64), rows["z"].to_numpy(), "two-sided")
            )
            y = np.where(p < np.finfo(np.float64).tiny, from_z, y)
    return np.where(np.isfinite(y), y, np.nan)


def texts_of(column: pd.Series) -> Any:
    """The values of a column as an array of str (a categorical column's through its categories)."""
    if isinstance(column.dtype, pd.CategoricalDtype):
        names = np.array([str(c) for c in column.cat.categories] + ["nan"], dtype=object)
        return names[column.cat.codes.to_numpy()]  # code -1 (missing) is the last
    return column.astype(str).to_numpy()


def top_markers(table: pd.DataFrame, n_genes: int) -> list[tuple[str, list[str]]]:
    """(group, its n_genes strongest genes not already taken by an earlier group), groups in order."""
    taken: set[str] = set()
    out = []
    genes_of = texts_of(table["gene"])
    for group, where in table.groupby("group", observed=True, sort=False).indices.items():
        genes: list[str] = []
        for gene in genes_of[where]:  # the group's rows in the table's order, strongest first
            if len(genes) == n_genes:
                break
            if gene not in taken:
                genes.append(gene)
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
    dpi: float | None = None,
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
    dpi
        Dots per inch of the figure (matplotlib's ``figure.dpi`` if None).

    Returns
    -------
    matplotlib.figure.Figure
        Sized for print, text of 6 to 8 points: 0.16 inch (4 mm) per group row and per gene column,
        never wider than a double journal column (180 mm): columns narrow down to 2.8 mm to fit it,
        and beyond that wrap onto panels one under another.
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
    group_of, gene_of = texts_of(table["group"]), texts_of(table["gene"])
    wanted = set(genes)  # (a set, not an Index: pandas would make one of Arrow strings first)
    shown = np.flatnonzero(np.fromiter((gene in wanted for gene in gene_of), bool, len(gene_of)))  # their rows
    column = {gene: j for j, gene in enumerate(genes)}
    row = {group: r for r, group in enumerate(groups)}
    r = np.array([row.get(group, -1) for group in group_of[shown]], dtype=np.int64)
    j = np.array([column[gene] for gene in gene_of[shown]], dtype=np.int64)
    shown, r, j = shown[r >= 0], r[r >= 0], j[r >= 0]
    pct[r, j] = table["pct_group"].to_numpy(dtype=np.float64)[shown]
    mean[r, j] = table["mean_group"].to_numpy(dtype=np.float64)[shown]
    if versus != "rest":  # the reference's own values, from the first group's tests against it
        first = r == 0
        pct[-1, j[first]] = table["pct_rest"].to_numpy(dtype=np.float64)[shown[first]]
        mean[-1, j[first]] = table["mean_rest"].to_numpy(dtype=np.float64)[shown[first]]

    row_names = [shorten(f"{name} ({sizes.get(name, 0):,})", 40) for name in rows]
    finite = mean[np.isfinite(mean)]
    norm = Normalize(0.0, float(finite.max()) if finite.size and finite.max() > 0 else 1.0)
    fig = new_figure((PAGE_WIDTH, 4.0), dpi)
    renderer = fig.canvas.get_renderer()  # type: ignore[attr-defined]
    inch = fig.dpi
    title = "top markers per group" + ("" if versus == "rest" else f" (vs {shorten(versus, 40)})")

    # The columns take what the page width leaves beside the group names and the side column (legend
    # and colour bar, measured at full size); if that is too narrow for the genes' names, they wrap
    # onto panels one under another.
    names_width = max((text_size(fig, name, SMALL)[0] for name in row_names), default=0.0)
    legend, bar = dot_keys(fig, norm, values, 1.0)
    side_width = max(legend.place(renderer, (0.0, 1.0), "upper left").width / inch, bar_size(bar, renderer)[0])
    room = PAGE_WIDTH - 2 * DOT_PAD - names_width - DOT_TICK_PAD - DOT_GAP - side_width
    per_panel = max(1, len(genes)) if len(genes) * DOT_COLUMN <= room else max(1, int(room // DOT_NARROWEST))
    panels = dot_panels(blocks, per_panel)
    widest = max(sum(len(block) for _, block in panel) for panel in panels)
    pitch = min(DOT_COLUMN, room / max(widest, 1))
    scale = min(pitch, DOT_COLUMN) / DOT_COLUMN

    axes, group_names = [], []
    for panel in panels:
        ax = fig.add_axes((0.0, 0.0, 1.0, 1.0))
        columns = [gene for _, block in panel for gene in block]
        index = [genes.index(gene) for gene in columns]
        gx, gy = np.meshgrid(np.arange(len(columns)), np.arange(len(rows)))
        ax.scatter(
            gx.ravel(),
            gy.ravel(),
            s=np.nan_to_num(pct[:, index].ravel()) * DOT_BIGGEST * scale**2,
            c=mean[:, index].ravel(),
            cmap=DOT_COLOURS,
            norm=norm,
            edgecolors="0.4",
            linewidths=0.3,
            zorder=3,
        )
        ax.xaxis.set_major_locator(FixedLocator(list(range(len(columns)))))
        ax.xaxis.set_major_formatter(FixedFormatter(columns))
        ax.yaxis.set_major_locator(FixedLocator(list(range(len(rows)))))
        ax.yaxis.set_major_formatter(FixedFormatter(row_names))
        ax.set_xlim(-0.6, len(columns) - 0.4)
        ax.set_ylim(len(rows) - 0.5, -0.5)
        start = 0
        for group, block in panel:  # which group's markers each run of columns is
            group_names.append(
                ax.annotate(
                    shorten(group, 28),
                    ((start + start + len(block) - 1) / 2, -0.5),
                    xytext=(0, 4),
                    textcoords="offset points",
                    fontsize=SMALL,
                    annotation_clip=False,
                )
            )
            ax.plot([start - 0.3, start + len(block) - 0.7], [-0.62, -0.62], color="0.3", lw=0.6, clip_on=False)
            start += len(block)
        grid = {"color": "0.92", "lw": 0.4}
        for axis, side, rotation in ((ax.xaxis, "bottom", 90.0), (ax.yaxis, "left", 0.0)):
            AxisTicks(
                axis,
                side,
                length=0.0,
                width=0.0,
                labelsize=SMALL,
                pad=DOT_TICK_PAD * 72.0,
                rotation=rotation,
                grid=grid,
            )
        for spine in ax.spines.values():
            spine.set_linewidth(0.6)
        ax.spines[["top", "right"]].set_visible(False)
        axes.append(ax)
    if scale != 1.0:  # the keys' dots as narrowed as the columns'
        legend.remove()
        bar.remove()
        legend, bar = dot_keys(fig, norm, values, scale)
    else:  # those measured serve: the colour bar's axes moved after the panels', as made
        fig.delaxes(bar.ax)
        fig.add_axes(bar.ax)
    suptitle = fig.suptitle(title, fontsize=TEXT + 1, va="top")

    # Group names slant at 45 degrees over runs wide enough for them not to touch, else stand upright;
    # upright too if slanted ones would reach beyond the page.
    narrowest = min((len(block) for panel in panels for _, block in panel), default=1) * pitch
    for slant in [45, 90] if narrowest >= DOT_SLANT_RUN else [90]:
        for name in group_names:
            name.set(rotation=slant, rotation_mode="anchor", ha="left", va="bottom" if slant == 45 else "center")
        if arrange_dots(fig, axes, legend, bar, suptitle, pitch, len(rows)) <= PAGE_WIDTH + 1e-6:
            break
    return fig


PAGE_WIDTH = 180.0 / 25.4  # a double journal column: no dot plot is wider
DOT_NARROWEST = 0.11  # inches per gene column at the least: a gene's name (6.5 points) clear of the next
DOT_SLANT_RUN = 0.2  # inches of columns under a group's name for it to slant; narrower runs get upright names
DOT_PAD = 0.05  # inches of margin around the dot plot
DOT_TICK_PAD = 2.0 / 72.0  # between the dots and the names of genes and groups
DOT_GAP = 0.15  # inches between the dots and the side column, and between panels
DOT_BAR = (0.1, 0.8)  # the colour bar, inches
DOT_COLOURS = "Reds"


def text_size(fig: Figure, text: str, fontsize: float) -> tuple[float, float]:
    """(width, height) in inches of `text` drawn at `fontsize` on `fig`."""
    probe = Text(0, 0, text, fontsize=fontsize, figure=fig)  # measured, not added to the figure
    box = probe.get_window_extent(fig.canvas.get_renderer())  # type: ignore[attr-defined]
    return box.width / fig.dpi, box.height / fig.dpi


def dot_keys(fig: Figure, norm: Normalize, values: str, scale: float) -> tuple[Key, Any]:
    """The dot plot's keys: the legend of dot sizes (dots `scale` times the full size across) and the
    colour bar of the means, both to be placed by `arrange_dots`."""
    handles = [
        Line2D(
            [],
            [],
            ls="",
            marker="o",
            markersize=math.sqrt(f * DOT_BIGGEST) * scale,
            markerfacecolor="0.75",
            markeredgecolor="0.4",
            markeredgewidth=0.3,
        )
        for f in (0.25, 0.5, 0.75, 1.0)
    ]
    legend = Key(
        fig,
        list(zip(handles, ["25%", "50%", "75%", "100%"])),
        title="cells\nexpressing",
        title_fontsize=SMALL,
        fontsize=LABEL,
        labelspacing=0.7 * max(scale, 0.5),
        borderpad=0.0,
        marker_at=0.5,
    )
    bar = fig.colorbar(ScalarMappable(norm=norm, cmap=DOT_COLOURS), cax=fig.add_axes((0.0, 0.0, 0.05, 0.3)))
    bar.set_label(f"mean {values}\nin group", fontsize=SMALL)
    AxisTicks(bar.ax.yaxis, "right", length=2.0, width=0.5, labelsize=LABEL)
    bar.outline.set_linewidth(0.5)
    return legend, bar


def bar_size(bar: Any, renderer: Any) -> tuple[float, float]:
    """(across, tall): inches a colour bar takes across with its ticks and label, and its height, that
    of DOT_BAR or of its label if longer (the label is never longer than the bar). Leaves it that
    high."""
    fig = bar.ax.figure
    label = bar.ax.yaxis.label.get_window_extent(renderer).height / fig.dpi
    tall = max(DOT_BAR[1], label + 0.05)
    bar.ax.set_position((0.0, 0.0, DOT_BAR[0] / fig.get_figwidth(), tall / fig.get_figheight()))
    return float(tight_box(bar.ax, renderer).width / fig.dpi), tall


def dot_panels(blocks: list[tuple[str, list[str]]], most: int) -> list[list[tuple[str, list[str]]]]:
    """The groups' runs of genes cut into panels of at most `most` columns: a run that fits a panel
    starts a new one rather than being cut, a longer one is cut."""
    panels: list[list[tuple[str, list[str]]]] = [[]]
    used = 0
    for group, genes in blocks:
        rest = list(genes)
        while rest:
            if used and len(rest) > most - used and (len(rest) <= most or used == most):
                panels.append([])
                used = 0
            take = rest[: most - used]
            panels[-1].append((group, take))
            used += len(take)
            rest = rest[len(take) :]
    return [panel for panel in panels if panel] or [[]]


def arrange_dots(
    fig: Figure, axes: list[Axes], legend: Key, bar: Any, suptitle: Text, pitch: float, n_rows: int
) -> float:
    """Sizes `fig` and places the dot plot's panels (one under another, `pitch` inches per column,
    DOT_COLUMN per row), their keys beside the first and the title above, from the measured extents
    of their text: nothing overlaps and nothing is cut. Returns the figure's width in inches."""
    renderer = fig.canvas.get_renderer()  # type: ignore[attr-defined]
    inch = fig.dpi
    fig.set_size_inches(20.0, 20.0)
    height = DOT_COLUMN * n_rows
    margins = []  # (left, right, top, bottom) of each panel's text around its dots, inches
    for ax in axes:
        width = pitch * (ax.get_xlim()[1] - ax.get_xlim()[0] - 0.2)
        ax.set_position((0.25, 0.25, width / 20.0, height / 20.0))
        box, tight = ax.get_window_extent(renderer), tight_box(ax, renderer)
        margins.append(
            (
                max(0.0, box.x0 - tight.x0) / inch,
                max(0.0, tight.x1 - box.x1) / inch,
                max(0.0, tight.y1 - box.y1) / inch,
                max(0.0, box.y0 - tight.y0) / inch,
            )
        )
    widths = [ax.get_position().width * 20.0 for ax in axes]
    legend_box = legend.place(renderer, (0.0, 1.0), "upper left")
    legend_size = (legend_box.width / inch, legend_box.height / inch)
    across, tall = bar_size(bar, renderer)
    title_height = Text.get_window_extent(suptitle, renderer).height / inch

    left = DOT_PAD + max(m[0] for m in margins)
    tops, y = [], DOT_PAD + title_height + DOT_PAD  # inches from the top of the figure
    for _, _, top, bottom in margins:
        y += top
        tops.append(y)
        y += height + bottom + DOT_GAP
    side = left + widths[0] + DOT_GAP
    bar_top = tops[0] + legend_size[1] + DOT_GAP
    fig_height = max(y - DOT_GAP, bar_top + tall + 0.06) + DOT_PAD
    fig_width = DOT_PAD + max(side + max(legend_size[0], across), *(left + w + m[1] for w, m in zip(widths, margins)))
    fig.set_size_inches(fig_width, fig_height)
    for ax, w, top in zip(axes, widths, tops):
        ax.set_position((left / fig_width, 1.0 - (top + height) / fig_height, w / fig_width, height / fig_height))
    legend.place(renderer, (side / fig_width, 1.0 - tops[0] / fig_height), "upper left")
    bar.ax.set_position(
        (side / fig_width, 1.0 - (bar_top + tall) / fig_height, DOT_BAR[0] / fig_width, tall / fig_height)
    )
    suptitle.set_y(1.0 - DOT_PAD / fig_height)
    return float(fig_width)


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
    n_jobs: int = 1,
) -> list[str]:
    """A volcano plot per tested group and the dot plot of a run, written to files.

    Parameters
    ----------
    table
        The tidy table of a run (:func:`vesk.wilcoxon`'s, or the command line's with its
        ``neg_log10_pvalue_adj`` column), each group's genes strongest first.
    sizes
        Cells per group (with a reference group, its size too: it gets a row of the dot plot).
    versus
        ``"rest"`` or the reference group, for the titles.
    folder
        Where the files go, created if missing: ``volcano_GROUP.FMT`` per group (the group's name made
        safe for a file name) and ``dotplot.FMT``.
    fmt
        A format matplotlib writes: ``png`` (default), ``pdf`` (text as TrueType text), ``svg``, ...
    dpi
        Dots per inch of bitmaps, and of the scatter points of PDF and SVG files.
    fc_cutoff, p_cutoff, n_labels
        As for :func:`volcano`.
    dot_genes
        Markers per group of the dot plot (``n_genes`` of :func:`dotplot`).
    values
        As for :func:`dotplot`.
    n_jobs
        Processes drawing the figures at once, forked from this one (on Linux; elsewhere they are drawn
        one after another). The files are the same whatever the number.

    Returns
    -------
    list of str
        The paths written, the volcanos first. Each file is written under a temporary name and renamed
        when complete: a failure or an interrupt leaves no half-written file.
    """
    os.makedirs(folder, exist_ok=True)
    groups = [str(group) for group in table["group"].unique()]
    names = figure_names(groups, fmt)
    # The dot plot first: the longest to draw, it is not left to the end when drawn in parallel.
    jobs: list[Job] = [
        (dotplot, (table, sizes, versus), {"n_genes": dot_genes, "values": values}, names[""]),
    ]
    for group, rows in table.groupby("group", observed=True, sort=False):
        title = volcano_title(str(group), sizes.get(str(group), 0), versus)
        cut_offs = {"fc_cutoff": fc_cutoff, "p_cutoff": p_cutoff, "n_labels": n_labels}
        jobs.append((volcano, (rows, title), cut_offs, names[str(group)]))
    paths = [os.path.join(folder, name) for *_, name in jobs]
    if n_jobs > 1 and len(jobs) > 1 and forks():
        in_parallel(jobs, paths, fmt, dpi, min(n_jobs, len(jobs)))
    else:
        for job, path in zip(jobs, paths):
            drawn(job, path, fmt, dpi)
    return paths[1:] + paths[:1]


# A figure to draw: the function drawing it, its arguments and keywords but the dpi, and its file's name.
Job = tuple[Callable[..., Figure], tuple[Any, ...], dict[str, Any], str]


DOT_COST = 2.0  # a dot plot takes about twice a volcano's time to draw


def shares_of(costs: Sequence[float], n: int) -> list[list[int]]:
    """The jobs of `costs` (their indices) shared out among `n` processes, each job to the share with
    the least work so far, longest jobs first; the shares heaviest first."""
    shares: list[list[int]] = [[] for _ in range(n)]
    loads = [0.0] * n
    for k in sorted(range(len(costs)), key=lambda k: -costs[k]):
        least = loads.index(min(loads))
        shares[least].append(k)
        loads[least] += costs[k]
    order = sorted(range(n), key=lambda i: -loads[i])
    return [sorted(shares[i]) for i in order if shares[i]]


def in_parallel(jobs: list[Job], paths: list[str], fmt: str, dpi: int, n: int) -> None:
    """Draws `jobs` on `n` processes: this one and n - 1 forked from it, each with its share given up
    front (`shares_of`), the heaviest forked first and this process taking the lightest, so that the
    dot plot starts at once and no process waits for work. A job that fails stops the others before
    their next figure; its error is raised here (with its traceback as a note)."""
    shares = shares_of([DOT_COST if job[0] is dotplot else 1.0 for job in jobs], n)
    stop = multiprocessing.get_context("fork").Event()
    children: dict[int, int] = {}  # process id: the read end of its pipe, for its error if it fails
    # The objects made so far are left out of the garbage collector's passes, here and in the
    # children: a child's pass over them would write to every page of the heap it shares with this
    # process, copying it.
    gc.freeze()
    try:
        with warnings.catch_warnings():
            # Python warns that a child forked from a process with threads may deadlock on a lock one
            # of them held. Ours touch none of those locks: they draw with matplotlib and NumPy on
            # their one thread, then end without running this process' exit handlers; the threads
            # left here are the idle ones of the libraries.
            warnings.filterwarnings("ignore", r"This process \(pid=\d+\) is multi-threaded", DeprecationWarning)
            for share in shares[:-1]:
                read, write = os.pipe()
                pid = os.fork()
                if pid == 0:  # pragma: no cover (a child: its coverage is not gathered)
                    os.close(read)
                    draw_share(jobs, paths, fmt, dpi, share, stop, write)
                os.close(write)
                children[pid] = read
        error: BaseException | None = None
        try:
            for k in shares[-1]:
                if stop.is_set():
                    break
                drawn(jobs[k], paths[k], fmt, dpi)
        except Exception as failed:
            stop.set()
            error = failed
        for pid, read in list(children.items()):
            with os.fdopen(read, "rb") as pipe:
                message = pipe.read()
            _, status = os.waitpid(pid, 0)
            del children[pid]
            if not message and status and error is None:  # ended without a word: killed, or crashed
                stop.set()
                error = RuntimeError(f"a process drawing figures ended with {os.waitstatus_to_exitcode(status)}")
            if message and error is None:
                (k,) = struct.unpack(">I", message[:4])
                error, trace = pickle.loads(message[4:])
                assert error is not None
                error.add_note(f"(raised drawing {os.path.basename(paths[k])} in a forked process)\n{trace}")
        if error is not None:
            raise error
    finally:  # an interrupt here stops the children too: each removes the file it was writing
        for pid, read in children.items():
            with suppress(OSError):
                os.kill(pid, signal.SIGINT)
            with suppress(OSError):
                os.close(read)
            with suppress(ChildProcessError):
                os.waitpid(pid, 0)
        gc.unfreeze()


def draw_share(
    jobs: list[Job], paths: list[str], fmt: str, dpi: int, share: list[int], stop: Any, write: int
) -> None:  # pragma: no cover (runs in a forked child)
    """A forked child's work: the figures of `share`, one after another until `stop` is set; the
    first error, pickled with its traceback and the job's index, goes to the pipe `write`. Ends the
    process without running the parent's exit handlers."""
    status, current = 0, share[0]
    try:
        for k in share:
            if stop.is_set():
                break
            current = k
            drawn(jobs[k], paths[k], fmt, dpi)
    except BaseException as failed:
        stop.set()
        status = 1
        trace = "".join(traceback.format_exception(failed))
        try:
            message = pickle.dumps((failed, trace))
        except Exception:  # an error that does not pickle: its text
            message = pickle.dumps((RuntimeError(f"{type(failed).__name__}: {failed}"), trace))
        with suppress(OSError), os.fdopen(write, "wb") as pipe:
            pipe.write(struct.pack(">I", current) + message)
    finally:
        os._exit(status)


def forks() -> bool:
    """Whether worker processes can be forked from this one: on Linux (elsewhere forking is unsafe or
    missing)."""
    return sys.platform.startswith("linux") and "fork" in multiprocessing.get_all_start_methods()


def drawn(job: Job, path: str, fmt: str, dpi: int) -> str:
    """Draws the figure of `job` at `dpi` and saves it at `path`."""
    draw, args, keywords, _ = job
    return save(draw(*args, **keywords, dpi=dpi), path, fmt, dpi)


def save(fig: Figure, path: str, fmt: str, dpi: int) -> str:
    with written(path) as temporary, matplotlib.rc_context({"pdf.fonttype": 42, "ps.fonttype": 42}):
        if fmt == "png" and plainly_saved(fig, dpi):
            fig.canvas.draw()
            with open(temporary, "wb") as file:
                file.write(png_bytes(np.asarray(fig.canvas.buffer_rgba()), dpi))  # type: ignore[attr-defined]
        else:
            fig.savefig(temporary, format=fmt, dpi=dpi)
    return path


def plainly_saved(fig: Figure, dpi: float) -> bool:
    """Whether `savefig` would save `fig` as it draws on its canvas: at the dpi it is laid out at, in its
    own colours, the whole figure."""
    rc: Any = matplotlib.rcParams
    return (
        fig.dpi == dpi
        and isinstance(fig.canvas, FigureCanvasAgg)
        and all(rc[f"savefig.{key}"] == "auto" for key in ("facecolor", "edgecolor"))
        and not rc["savefig.transparent"]
        and rc["savefig.bbox"] is None
    )


PNG_LEVEL = 3  # zlib's level: most of a figure is background, which any level packs; 6 costs twice the time


def png_bytes(rgba: Any, dpi: float) -> bytes:
    """A PNG file of an RGBA image (height x width x 4, uint8) as matplotlib writes it (RGBA, 8 bits, its
    dpi and Software entry), with no row filters and a fast zlib level: a figure is mostly flat colour,
    which packs better unfiltered, and this takes a fifth of the time of Pillow's adaptive filters."""
    height, width, _ = rgba.shape
    rows = np.empty((height, width * 4 + 1), dtype=np.uint8)
    rows[:, 0] = 0  # filter type None
    rows[:, 1:] = rgba.reshape(height, width * 4)

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    per_metre = int(dpi / 0.0254 + 0.5)
    software = f"Matplotlib version{matplotlib.__version__}, https://matplotlib.org/"
    return b"".join(
        [
            b"\x89PNG\r\n\x1a\n",
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)),
            chunk(b"tEXt", b"Software\0" + software.encode("latin-1")),
            chunk(b"pHYs", struct.pack(">IIB", per_metre, per_metre, 1)),
            chunk(b"IDAT", zlib.compress(rows, PNG_LEVEL)),
            chunk(b"IEND", b""),
        ]
    )
