"""The figures: volcano axes set by the fold changes that mean something, pseudocount ones at the edge,
the significance line clear of the bottom, labels that do not overlap; the dot plot's dots; files."""

import os

import numpy as np
import pytest

pytest.importorskip("matplotlib")

import matplotlib  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import matplotlib.text  # noqa: E402
import pandas as pd  # noqa: E402
import vesk  # noqa: E402
from vesk import demo, figures  # noqa: E402
from vesk._report import add_log_columns  # noqa: E402


@pytest.fixture(scope="module")
def table():
    """A tidy table of demo data in which gene g39 is expressed only in type0 and g38 only outside it,
    so that their fold changes are the pseudocount's (about +-30 in log2)."""
    data = demo.synthetic_data(3000, 40, 3, 3, seed=4)
    x = data.x.tolil()
    in_type0 = np.asarray(data.labels) == "type0"
    x[np.flatnonzero(~in_type0), 39] = 0
    x[np.flatnonzero(in_type0), 38] = 0
    x = x.tocsr()
    x.eliminate_zeros()
    table = vesk.wilcoxon(x, data.labels, genes=data.gene_names)
    return add_log_columns(table, "two-sided")


def tick_labels(axis):
    """The labels of the ticks of `axis` as they are drawn, with their values."""
    ticks = figures.axis_ticks(axis)
    assert ticks is not None
    return ticks.labels()


def key_of(fig):
    """The figure's legend (`figures.Key`)."""
    return next(a for a in fig.artists if isinstance(a, figures.Key))


def volcano_of(table, group="type0"):
    rows = table[table["group"] == group]
    return rows, figures.volcano(rows, f"{group} vs the rest")


def test_volcano_axes_are_finite_and_not_driven_by_the_pseudocount(table):
    rows, fig = volcano_of(table)
    ax = fig.axes[0]
    pseudo = ((rows["pct_group"] == 0) != (rows["pct_rest"] == 0)).to_numpy()  # expressed on one side only
    assert set(rows["gene"][pseudo]) >= {"g38", "g39"}
    assert np.abs(rows["log2fc"].to_numpy()[pseudo]).min() > 20
    pseudo = pseudo | (rows["pct_group"] == 0).to_numpy()
    real = np.abs(rows["log2fc"].to_numpy()[~pseudo]).max()
    left, right = ax.get_xlim()
    assert left == -right and real <= right <= max(2.2, 1.2 * real)
    # The pseudocount genes are drawn at the edge: no point lies outside the axis.
    xs = np.concatenate([c.get_offsets()[:, 0] for c in ax.collections if len(c.get_offsets())])
    assert np.all(np.abs(xs) <= right)
    bottom, top = ax.get_ylim()
    assert bottom == 0 and np.isfinite(top) and top >= rows["neg_log10_pvalue_adj"].max()
    plt.close(fig)


def test_significance_line_is_visible(table):
    rows, fig = volcano_of(table)
    ax = fig.axes[0]
    assert rows["neg_log10_pvalue_adj"].max() > figures.SYMLOG_ABOVE  # the strong case
    lines = [line for line in ax.get_lines() if line.get_linestyle() == "--"]
    assert len(lines) == 1
    y = lines[0].get_ydata()[0]
    assert y == pytest.approx(-np.log10(0.05))
    # In axes fraction, the line is well above the bottom and below the top.
    fraction = ax.transLimits.transform(ax.transScale.transform((0.0, y)))[1]
    assert 0.05 < fraction < 0.5
    plt.close(fig)


def test_volcano_labels_do_not_overlap_and_stay_inside(table):
    rows, fig = volcano_of(table)
    ax = fig.axes[0]
    renderer = fig.canvas.get_renderer()
    labels = [t for t in ax.texts if t.get_text() in set(rows["gene"])]
    assert len(labels) >= 3
    boxes = [t.get_window_extent(renderer) for t in labels]
    frame = ax.get_window_extent(renderer)
    for i, box in enumerate(boxes):
        assert frame.x0 <= box.x0 and box.x1 <= frame.x1 and frame.y0 <= box.y0 and box.y1 <= frame.y1
        assert not any(box.overlaps(other) for other in boxes[i + 1 :])
    # The strongest gene is labelled; the up-regulated significant genes are red.
    assert rows["gene"].iloc[0] in {t.get_text() for t in labels}
    plt.close(fig)


def test_dotplot_dots_are_fractions_and_means(table):
    sizes = {"type0": 1, "type1": 1, "type2": 1}
    fig = figures.dotplot(table, sizes, n_genes=2)
    ax = fig.axes[0]
    dots = ax.collections[0]
    genes = [t.get_text() for _, t in tick_labels(ax.xaxis)]
    assert len(genes) == 6 and len(set(genes)) == 6
    assert ax.get_xlim() == (-0.6, 5.6) and ax.get_ylim() == (2.5, -0.5)
    expected = table.set_index(["group", "gene"])
    for k, (x, y) in enumerate(dots.get_offsets()):
        group, gene = ["type0", "type1", "type2"][int(y)], genes[int(x)]
        row = expected.loc[(group, gene)]
        assert dots.get_sizes()[k] == pytest.approx(row["pct_group"] * figures.DOT_BIGGEST)
        assert dots.get_array()[k] == pytest.approx(row["mean_group"])
    plt.close(fig)


@pytest.mark.slow
def test_write_figures_names_a_file_per_group(table, tmp_path):
    renamed = table.copy()
    renamed["group"] = renamed["group"].cat.rename_categories(["CD4+/CD25 T", "B cells", "CD4+ CD25 T"])
    paths = figures.write_figures(
        renamed, {"CD4+/CD25 T": 5, "B cells": 5, "CD4+ CD25 T": 5}, "rest", str(tmp_path / "new"), "svg"
    )
    assert sorted(os.listdir(tmp_path / "new")) == [
        "dotplot.svg",
        "volcano_B_cells.svg",
        "volcano_CD4+_CD25_T.svg",
        "volcano_CD4+_CD25_T_.svg",
    ]
    assert all(os.path.getsize(p) > 1000 for p in paths)


@pytest.mark.skipif(not figures.forks(), reason="figures are drawn in forked processes on Linux only")
def test_write_figures_in_parallel_writes_the_same_files(table, tmp_path):
    """Drawn by two forked processes, the figures are those drawn one after another, byte for byte;
    a figure that fails raises its error here."""
    sizes = {"type0": 5, "type1": 6, "type2": 7}
    one = figures.write_figures(table, sizes, "rest", str(tmp_path / "one"), dpi=50)
    two = figures.write_figures(table, sizes, "rest", str(tmp_path / "two"), dpi=50, n_jobs=2)
    assert [os.path.basename(p) for p in one] == [os.path.basename(p) for p in two]
    for a, b in zip(one, two):
        assert open(a, "rb").read() == open(b, "rb").read(), b
    with pytest.raises(ValueError, match="fc_cutoff must be"):
        figures.write_figures(table, sizes, "rest", str(tmp_path / "bad"), dpi=50, n_jobs=2, fc_cutoff=-1.0)
    assert not [name for name in os.listdir(tmp_path / "bad") if name.startswith(".")]  # no file half-written


@pytest.mark.skipif(not figures.forks(), reason="figures are drawn in forked processes on Linux only")
def test_write_figures_fails_when_a_drawing_process_dies(table, tmp_path, monkeypatch):
    """A forked process that ends without reporting (killed, crashed) fails the call."""
    parent, drawn = os.getpid(), figures.drawn

    def dies_in_a_child(job, path, fmt, dpi):
        if os.getpid() != parent:
            os._exit(3)
        return drawn(job, path, fmt, dpi)

    monkeypatch.setattr(figures, "drawn", dies_in_a_child)
    with pytest.raises(RuntimeError, match="a process drawing figures ended with 3"):
        figures.write_figures(table, {"type0": 5, "type1": 6, "type2": 7}, "rest", str(tmp_path), dpi=50, n_jobs=2)


def synthetic_rows(top, n=3000, seed=0, up_fraction=0.3):
    """One group's rows of a tidy table, strongest first: -log10 adjusted p spread from 0 to `top`
    (finite beyond the smallest double when top > 308, as the command line's column is), fold
    changes growing with it, a share of the genes significant on each side."""
    rng = np.random.default_rng(seed)
    y = top * rng.random(n) ** 3
    y[0] = top
    sign = np.where(rng.random(n) < up_fraction + 0.5 * (1 - up_fraction), 1.0, -1.0)
    log2fc = sign * (0.2 + 3.0 * np.sqrt(y / top) + rng.normal(0, 0.3, n))
    with np.errstate(under="ignore"):
        p = 10.0 ** -np.minimum(y, 400.0)
    rows = pd.DataFrame(
        {
            "group": "A",
            "gene": [f"gene{i}" for i in range(n)],
            "z": sign * np.sqrt(2 * np.log(10) * y + 1),
            "pvalue": p,
            "pvalue_adj": p,
            "neg_log10_pvalue_adj": y,
            "log2fc": log2fc,
            "pct_group": rng.uniform(0.05, 0.9, n),
            "pct_rest": rng.uniform(0.05, 0.9, n),
        }
    )
    return rows.sort_values("z", ascending=False, key=np.abs, kind="stable").reset_index(drop=True)


def drawn(fig):
    fig.canvas.draw()
    return fig.canvas.get_renderer()


# -log10 p of the strongest gene: a few, tens, hundreds, and thousands (p far below the smallest double).
Y_RANGES = [0.4, 2.7, 9.0, 38.0, 59.0, 61.0, 290.0, 1300.0, 31000.0, 2.5e6]


@pytest.mark.parametrize("top", Y_RANGES)
def test_volcano_y_axis_is_readable_at_every_scale(top):
    fig = figures.volcano(synthetic_rows(top, n=400), "A vs the rest")
    ax = fig.axes[0]
    renderer = drawn(fig)
    low, high = ax.get_ylim()
    assert low == 0 and high >= top and np.isfinite(high)
    ticks = tick_labels(ax.yaxis)
    values = np.array([v for v, _ in ticks])
    texts = [t.get_text() for _, t in ticks]
    assert np.all((low <= values) & (values <= high))
    assert values[0] == 0 and np.all(np.diff(values) > 0)
    assert 4 <= len(ticks) <= 14, texts
    assert len(set(texts)) == len(texts) and all(texts), texts
    # The labels are readable: none overlaps another, and large numbers are all plain or all powers of ten.
    boxes = [t.get_window_extent(renderer) for _, t in ticks]
    assert not any(a.overlaps(b) for a, b in zip(boxes, boxes[1:]))
    assert all("^" not in text for text, v in zip(texts, values) if v < 1e3)
    assert len({"^" in text for text, v in zip(texts, values) if v >= 1e3}) <= 1  # one style for large numbers
    # The top of the data can be read off: a labelled tick within a factor of 5 of it (a third, linear).
    assert values[-1] >= (top / 5 if ax.get_yscale() == "symlog" else top / 3)
    if ax.get_yscale() == "symlog":
        # Between 0 and 10, where the linear part is, there are ticks to read, and the axis says where
        # it turns logarithmic.
        assert np.count_nonzero((values > 0) & (values < 10)) >= 1
        minor = ax.yaxis.get_minorticklocs()
        marks = np.union1d(values[values <= 10], minor[minor <= 10])
        assert np.max(np.diff(marks)) <= 2
        assert 10 in values and "log scale above 10" in ax.get_ylabel()
    else:
        assert top <= figures.SYMLOG_ABOVE
    plt.close(fig)


@pytest.mark.parametrize("top", [0.4, 61.0, 31000.0, 2.5e6])
@pytest.mark.parametrize("name", ["B", "a long cell type name " * 6])
@pytest.mark.parametrize("dpi", [72, 300])
def test_volcano_text_stays_inside_the_figure_and_clear_of_each_other(top, name, dpi):
    """The axes are placed from the measured text around them: at any range of the y axis, title
    length and resolution, the title, axis labels, tick labels and legend are inside the figure and
    none covers another or the axes."""
    fig = figures.volcano(synthetic_rows(top, n=300), figures.volcano_title(name, 1234, "rest"), dpi=dpi)
    ax = fig.axes[0]
    renderer = drawn(fig)
    axes = ax.get_window_extent(renderer)
    inside = fig.bbox.padded(-renderer.points_to_pixels(1.0))
    ticks = [t.get_window_extent(renderer) for axis in (ax.xaxis, ax.yaxis) for _, t in tick_labels(axis)]
    around = {
        "title": ax.title.get_window_extent(renderer),
        "x label": ax.xaxis.label.get_window_extent(renderer),
        "y label": ax.yaxis.label.get_window_extent(renderer),
        "legend": key_of(fig).get_window_extent(renderer),
    }
    for what, box in [*around.items(), *(("tick label", box) for box in ticks)]:
        assert inside.x0 <= box.x0 and box.x1 <= inside.x1 and inside.y0 <= box.y0 and box.y1 <= inside.y1, what
        assert not box.overlaps(axes), what
    named = list(around.items())
    for i, (what, box) in enumerate(named):
        assert not any(box.overlaps(other) for _, other in named[i + 1 :]), what
        assert not any(box.overlaps(tick) for tick in ticks), what
    plt.close(fig)


@pytest.mark.parametrize("laid_out, saved", [(100, 250), (300, 72)])
def test_volcano_keeps_its_places_at_another_dpi(laid_out, saved):
    """Laid out at one resolution and drawn at another (savefig's dpi), the legend, the tick labels and
    the axis labels keep their places: inside the figure, under the axes, clear of each other."""
    fig = figures.volcano(synthetic_rows(61.0, n=300), "A vs the rest", dpi=laid_out)
    fig.set_dpi(saved)
    ax = fig.axes[0]
    renderer = drawn(fig)
    legend = key_of(fig).get_window_extent(renderer)
    x_label = ax.xaxis.label.get_window_extent(renderer)
    ticks = [t.get_window_extent(renderer) for _, t in tick_labels(ax.xaxis)]
    inside = fig.bbox.padded(-renderer.points_to_pixels(1.0))
    assert inside.x0 <= legend.x0 and legend.x1 <= inside.x1 and inside.y0 <= legend.y0
    assert legend.y1 <= x_label.y0 and all(x_label.y1 <= t.y0 for t in ticks)
    assert all(t.y1 <= ax.get_window_extent(renderer).y0 for t in ticks)
    plt.close(fig)


TICK_TEXTS = [
    (0, 1e5, "0"),
    (0.5, 1e5, "0.5"),
    (2, 1e5, "2"),
    (1000, 1e5, "1,000"),
    (20000, 1e5, "20,000"),
    (1e5, 1e5, "$10^{5}$"),
    (2e6, 1e5, r"$2\times10^{6}$"),
    (100, 1e3, "100"),
    (1000, 1e3, "$10^{3}$"),
    (50000, 1e3, r"$5\times10^{4}$"),
]


@pytest.mark.parametrize("value, powers_from, text", TICK_TEXTS)
def test_y_tick_text(value, powers_from, text):
    assert figures.tick_text(value, powers_from) == text


def marker_extents(ax):
    """Every drawn scatter point's marker box in display pixels, from the renderer's transforms."""
    from matplotlib.transforms import Affine2D

    boxes = []
    for collection in ax.collections:
        offsets = collection.get_offsets()
        if not len(offsets):
            continue
        centres = collection.get_offset_transform().transform(offsets)
        transforms, path = collection.get_transforms(), collection.get_paths()[0]
        extents = {}  # one per marker size
        for k, (cx, cy) in enumerate(centres):
            transform = transforms[k % len(transforms)]
            key = transform.tobytes()
            if key not in extents:
                extents[key] = path.get_extents(Affine2D(transform)).extents
            x0, y0, x1, y1 = extents[key]
            boxes.append((cx + x0, cy + y0, cx + x1, cy + y1))
    return np.array(boxes)


def assert_labels_tied(ax, renderer, labels):
    """Every label reads as its own point's: a leader line ends at that point, else that point is the
    nearest labelled point to the label's text."""
    points = {t.get_text(): np.asarray(ax.transData.transform(t.xy)) for t in labels}
    names, xy = list(points), np.array(list(points.values()))
    leaders = {line.get_gid(): line for line in ax.get_lines() if (line.get_gid() or "").startswith("leader ")}
    pixels = renderer.points_to_pixels(3.0)
    for label in labels:
        own = points[label.get_text()]
        leader = leaders.pop(f"leader {label.get_text()}", None)
        if leader is not None:
            ends = leader.get_transform().transform(leader.get_xydata())  # display pixels
            box = figures.Text.get_window_extent(label, renderer)
            start, end = sorted(ends, key=lambda v: np.hypot(*(v - own)), reverse=True)
            assert np.hypot(*(end - own)) <= pixels, label.get_text()  # at its point
            assert figures.box_distances(box, start[None, :])[0] <= pixels, label.get_text()  # and its text
            continue
        box = figures.Text.get_window_extent(label, renderer)
        distances = figures.box_distances(box, xy)
        assert names[int(np.argmin(distances))] == label.get_text(), (label.get_text(), dict(zip(names, distances)))
    assert not leaders  # no leader line without its label


CROWDS = {
    "hundreds": dict(top=290.0, n=3000, n_labels=30),
    "a few, most genes significant": dict(top=3.0, n=3000, n_labels=40),
    "tens of thousands": dict(top=31000.0, n=5000, n_labels=20),
    "all up": dict(top=60.0, n=2000, n_labels=25, up_fraction=1.0),
}


@pytest.mark.parametrize("case", CROWDS.values(), ids=CROWDS.keys())
def test_labels_cover_no_point_no_cut_off_line_and_no_other_label(case):
    case = dict(case)
    n_labels = case.pop("n_labels")
    rows = synthetic_rows(**case)
    fig = figures.volcano(rows, "A vs the rest", n_labels=n_labels, fc_cutoff=1.5, p_cutoff=0.01)
    ax = fig.axes[0]
    renderer = drawn(fig)
    labels = [t for t in ax.texts if t.get_text() in set(rows["gene"])]
    assert 4 <= len(labels) <= n_labels
    frame = ax.get_window_extent(renderer)
    points = marker_extents(ax)
    assert len(points) >= len(rows)  # every gene is drawn
    lines = [line for line in ax.get_lines() if line.get_linestyle() in ("--", ":")]
    assert len(lines) == 3
    line_boxes = [line.get_window_extent(renderer) for line in lines]
    text_boxes = [figures.Text.get_window_extent(t, renderer) for t in labels]
    for i, box in enumerate(text_boxes):
        assert frame.x0 <= box.x0 and box.x1 <= frame.x1 and frame.y0 <= box.y0 and box.y1 <= frame.y1
        covered = (points[:, 0] < box.x1) & (points[:, 2] > box.x0) & (points[:, 1] < box.y1) & (points[:, 3] > box.y0)
        assert not covered.any(), (labels[i].get_text(), points[covered][:3], box)
        assert not any(box.overlaps(line) for line in line_boxes), labels[i].get_text()
        assert not any(box.overlaps(other) for other in text_boxes[i + 1 :])
    assert_labels_tied(ax, renderer, labels)
    plt.close(fig)


@pytest.mark.parametrize("widths", [(4.0, 4.0), (1.0, 30.0)], ids=["one size", "sizes far apart"])
def test_marker_boxes_near_a_rectangle_are_those_overlapping_it(widths):
    rng = np.random.default_rng(5)
    left, bottom = rng.uniform(0, 200, 2000), rng.uniform(0, 200, 2000)
    width = rng.choice(widths, 2000)
    boxes = np.column_stack([left, bottom, left + width, bottom + width])
    index = figures.MarkerBoxes(boxes)
    # Random rectangles, and some whose edges touch a box's (touching counts as overlapping).
    rectangles = [(*xy, *(xy + rng.uniform(0, 60, 2))) for xy in rng.uniform(-20, 220, (200, 2))]
    rectangles += [(b[2], b[3], b[2] + 5.0, b[3] + 5.0) for b in boxes[:50]]
    rectangles += [(b[0] - 5.0, b[1] - 5.0, b[0], b[1]) for b in boxes[50:100]]
    for rectangle in rectangles:
        expected = figures.overlapping_boxes(boxes, *rectangle)
        found = index.near(*rectangle)
        assert sorted(map(tuple, found)) == sorted(map(tuple, expected)), rectangle


@pytest.fixture(scope="module")
def demo_table():
    """The demo's own run (as `vesk demo` draws it): strong markers crowd the top right corner."""
    data = demo.synthetic_data(10_000, 1_000, 6, 5, seed=0)
    return add_log_columns(vesk.wilcoxon(data.x, data.labels, genes=data.gene_names), "two-sided")


def test_demo_volcano_labels_are_nearest_their_own_points(demo_table):
    for group, rows in demo_table.groupby("group", observed=True):
        fig = figures.volcano(rows, str(group))
        ax = fig.axes[0]
        renderer = drawn(fig)
        labels = [t for t in ax.texts if t.get_text() in set(rows["gene"])]
        assert len(labels) >= 6
        assert_labels_tied(ax, renderer, labels)
        plt.close(fig)


CUT_OFFS = {
    "defaults": ({}, 1.0, 0.05, 12),
    "strict": ({"fc_cutoff": 2.0, "p_cutoff": 1e-10, "n_labels": 3}, 2.0, 1e-10, 3),
    "any fold change": ({"fc_cutoff": 0.0, "p_cutoff": 0.5, "n_labels": 0}, 0.0, 0.5, 0),
    "cut-off beyond double range": ({"p_cutoff": 1e-320, "n_labels": 5}, 1.0, 1e-320, 5),
}


@pytest.mark.parametrize("keywords, fc, p, n", CUT_OFFS.values(), ids=CUT_OFFS.keys())
def test_volcano_cut_offs_colour_draw_and_label(keywords, fc, p, n):
    rows = synthetic_rows(80.0, n=600)
    fig = figures.volcano(rows, "A", **keywords)
    ax = fig.axes[0]
    significant = rows["pvalue_adj"].to_numpy() < p
    up = significant & (rows["log2fc"].to_numpy() >= fc)
    down = significant & (rows["log2fc"].to_numpy() <= -fc)
    colours = {}
    for collection in ax.collections:
        for colour in np.unique(collection.get_facecolors()[:, :3], axis=0):
            colours[tuple(np.round(colour, 3))] = colours.get(tuple(np.round(colour, 3)), 0) + len(
                collection.get_offsets()
            )
    red = tuple(np.round(matplotlib.colors.to_rgb(figures.UP), 3))
    blue = tuple(np.round(matplotlib.colors.to_rgb(figures.DOWN), 3))
    assert colours.get(red, 0) == up.sum() and colours.get(blue, 0) == down.sum()
    dashed = [line.get_ydata()[0] for line in ax.get_lines() if line.get_linestyle() == "--"]
    dotted = sorted(line.get_xdata()[0] for line in ax.get_lines() if line.get_linestyle() == ":")
    assert dashed == [pytest.approx(-np.log10(p))] and dotted == sorted({-fc, fc})
    labelled = [t.get_text() for t in ax.texts if t.get_text() in set(rows["gene"])]
    strongest = set(rows["gene"][up | down])
    assert len(labelled) <= n and set(labelled) <= strongest
    if n:
        assert len(labelled) >= min(n, len(strongest)) // 2
    plt.close(fig)


@pytest.mark.parametrize(
    "n_labels, n_up, n_down, expected",
    [(12, 50, 50, (8, 4)), (12, 50, 1, (11, 1)), (12, 2, 50, (2, 10)), (3, 50, 50, (2, 1)), (0, 5, 5, (0, 0))],
)
def test_labels_two_thirds_up_and_the_rest_spills_over(n_labels, n_up, n_down, expected):
    z = np.concatenate([np.arange(n_up, 0, -1.0), -np.arange(1.0, n_down + 1)])
    up, down = z > 0, z < 0
    chosen = figures.chosen_labels(z, up, down, n_labels)
    assert (int(up[chosen].sum()), int(down[chosen].sum())) == expected
    assert list(z[chosen][up[chosen]]) == sorted(z[up], reverse=True)[: expected[0]]


@pytest.mark.parametrize(
    "keywords, message",
    [
        ({"fc_cutoff": -1.0}, "fc_cutoff"),
        ({"fc_cutoff": float("inf")}, "fc_cutoff"),
        ({"p_cutoff": 0.0}, "p_cutoff"),
        ({"p_cutoff": 1.5}, "p_cutoff"),
        ({"n_labels": -1}, "n_labels"),
    ],
)
def test_volcano_refuses_cut_offs_out_of_range(keywords, message):
    with pytest.raises(ValueError, match=message):
        figures.volcano(synthetic_rows(5.0, n=50), "A", **keywords)


def test_volcano_of_a_table_without_log_columns_draws_underflowed_genes():
    rows = synthetic_rows(1300.0, n=300).drop(columns=["neg_log10_pvalue_adj"])
    assert (rows["pvalue_adj"] == 0).sum() > 10
    fig = figures.volcano(rows, "A")
    ax = fig.axes[0]
    ys = np.concatenate([c.get_offsets()[:, 1] for c in ax.collections if len(c.get_offsets())])
    assert len(ys) == len(rows) and np.all(np.isfinite(ys))
    assert ys.max() > 1000 and ax.get_ylim()[1] >= ys.max()
    plt.close(fig)


@pytest.mark.parametrize("n_genes", [1, 2, 4])
@pytest.mark.parametrize("values", [figures.VALUES_LOG1P, "value (as given)"])
def test_dotplot_genes_per_group_and_colour_bar_scale(table, n_genes, values):
    fig = figures.dotplot(table, {"type0": 5, "type1": 6, "type2": 7}, n_genes=n_genes, values=values)
    ax, bar = fig.axes[0], fig.axes[1]
    genes = [t.get_text() for _, t in tick_labels(ax.xaxis)]
    assert len(genes) == 3 * n_genes and len(set(genes)) == len(genes)
    for k, group in enumerate(["type0", "type1", "type2"]):  # each group's strongest genes, in order
        block = genes[k * n_genes : (k + 1) * n_genes]
        ranked = table[table["group"] == group]["gene"].tolist()
        assert block == [g for g in ranked if g not in genes[: k * n_genes]][:n_genes]
    assert " ".join(bar.get_ylabel().split()) == f"mean {values} in group"
    # Sized for print: a fixed width per gene column, so that dots keep their size.
    width = ax.get_position().width * fig.get_size_inches()[0]
    assert width == pytest.approx(figures.DOT_COLUMN * len(genes), abs=0.02)
    plt.close(fig)


@pytest.mark.parametrize("name", ["B", "CD8+/CD45RA+ Naive Cytotoxic", "L" * 300, "a long cell type name " * 6])
@pytest.mark.parametrize("versus", ["rest", "CD4+/CD45RA+/CD25- Naive T"])
def test_volcano_title_fits_the_figure(name, versus):
    fig = figures.volcano(synthetic_rows(20.0, n=100), figures.volcano_title(name, 1234, versus))
    renderer = drawn(fig)
    title = fig.axes[0].title.get_window_extent(renderer)
    assert fig.bbox.x0 <= title.x0 and title.x1 <= fig.bbox.x1 and title.y1 <= fig.bbox.y1
    plt.close(fig)


def test_dotplot_text_stays_inside_the_figure(table):
    renamed = table.copy()
    long = "a group whose name is much longer than any column of dots " * 3
    renamed["group"] = renamed["group"].cat.rename_categories(["B", long, "CD8+/CD45RA+ Naive Cytotoxic"])
    fig = figures.dotplot(renamed, {"B": 5, long: 6}, n_genes=1)
    renderer = drawn(fig)
    page = fig.bbox
    for text in fig.findobj(matplotlib.text.Text):
        if text.get_visible() and text.get_text():
            box = text.get_window_extent(renderer)
            assert (
                page.x0 - 1 <= box.x0 and box.x1 <= page.x1 + 1 and page.y0 - 1 <= box.y0 and box.y1 <= page.y1 + 1
            ), text.get_text()
    plt.close(fig)


def pdf_text(data):
    """The text drawn by a PDF's content streams (matplotlib's TrueType text: UTF-16 strings)."""
    import re
    import zlib

    shown = []
    for stream in re.findall(rb"stream\r?\n(.*?)\r?\nendstream", data, re.S):
        try:
            content = zlib.decompress(stream)
        except zlib.error:
            continue
        for array in re.findall(rb"\[(.*?)\]\s*TJ", content, re.S):
            raw = b"".join(re.findall(rb"\(((?:\\.|[^\\)])*)\)", array, re.S))
            raw = re.sub(rb"\\([0-7]{1,3})", lambda m: bytes([int(m.group(1), 8)]), raw)
            raw = re.sub(rb"\\(.)", rb"\1", raw, flags=re.S)
            shown.append(raw.decode("utf-16-be", "replace"))
    return shown


@pytest.mark.parametrize("fmt", ["pdf", "svg"])
def test_vector_figures_are_valid_with_their_text(table, tmp_path, fmt):
    import xml.etree.ElementTree as ET

    paths = figures.write_figures(table, {"type0": 5, "type1": 6, "type2": 7}, "rest", str(tmp_path), fmt)
    assert sorted(os.listdir(tmp_path)) == sorted(
        f"{n}.{fmt}" for n in ["dotplot", "volcano_type0", "volcano_type1", "volcano_type2"]
    )
    rows = table[table["group"] == "type0"]
    volcano_file = [p for p in paths if p.endswith(f"volcano_type0.{fmt}")][0]
    data = open(volcano_file, "rb").read()
    if fmt == "pdf":
        assert data.startswith(b"%PDF-") and data.rstrip().endswith(b"%%EOF")
        assert b"/FontFile2" in data and b"/Type3" not in data  # TrueType text, not outlines
        text = pdf_text(data)
        assert "log2 fold change" in text and any("adjusted p" in t for t in text)
        assert set(text) & set(rows["gene"])  # the gene labels are text too
    else:
        root = ET.fromstring(data)
        assert root.tag.endswith("svg")
        assert "log2 fold change" in data.decode()  # matplotlib's default: outlines, named in comments
        ids = {element.get("id") for element in root.iter()}
        assert {f"label {gene}" for gene in rows["gene"]} & ids
    dot = open([p for p in paths if "dotplot" in p][0], "rb").read()
    assert dot.startswith(b"%PDF-") if fmt == "pdf" else ET.fromstring(dot).tag.endswith("svg")


def test_importing_figures_keeps_the_backend(tmp_path):
    """A notebook's backend (here pdf, set before the import) stays; files are still written."""
    import subprocess
    import sys

    script = (
        "import matplotlib; matplotlib.use('pdf'); import matplotlib.pyplot as plt\n"
        "import pandas as pd; from vesk import figures\n"
        "assert matplotlib.get_backend() == 'pdf', matplotlib.get_backend()\n"
        "rows = pd.DataFrame({'gene': ['a', 'b'], 'log2fc': [2.0, -2.0], 'pvalue_adj': [1e-5, 1e-3],\n"
        "    'pct_group': [0.5, 0.1], 'pct_rest': [0.1, 0.5], 'z': [4.0, -3.0]})\n"
        "figures.save(figures.volcano(rows, 'A'), 'out.png', 'png', 50)\n"
        "assert matplotlib.get_backend() == 'pdf' and not plt.get_fignums()\n"
    )
    env = {**os.environ, "MPLBACKEND": "svg"}
    done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "out.png").stat().st_size > 1000


def dot_table(n_groups, n_genes=12, long_names=False, seed=0):
    """A tidy table of `n_groups` groups testing the same `n_genes` genes (each in its own order), and
    the groups' sizes."""
    rng = np.random.default_rng(seed)
    names = [f"{'a cell type with a long name ' if long_names else 'type'}{g:02d}" for g in range(n_groups)]
    frames = [
        pd.DataFrame(
            {
                "group": name,
                "gene": [f"g{j:04d}" for j in rng.permutation(n_genes)],
                "pct_group": rng.random(n_genes),
                "mean_group": 3 * rng.random(n_genes),
                "pct_rest": rng.random(n_genes),
                "mean_rest": rng.random(n_genes),
            }
        )
        for name in names
    ]
    table = pd.concat(frames, ignore_index=True)
    table["group"] = pd.Categorical(table["group"], categories=names)
    return table, {name: 100 + k for k, name in enumerate(names)}


DOT_CASES = {
    "1 group": (1, {}),
    "1 group vs a reference": (1, {"versus": "reference"}),
    "2 groups": (2, {}),
    "20 groups": (20, {}),
    "20 long names": (20, {"long_names": True}),
    "60 groups": (60, {}),
    "8 groups of 25 genes": (8, {"n_genes": 25}),
}


@pytest.mark.parametrize("n_groups, case", DOT_CASES.values(), ids=DOT_CASES.keys())
def test_dotplot_fits_a_double_column_with_nothing_cut(n_groups, case):
    import warnings

    case = dict(case)
    versus, n_genes = case.pop("versus", "rest"), case.pop("n_genes", None)
    table, sizes = dot_table(n_groups, n_genes=n_groups * (n_genes or 5) + 5, **case)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fig = figures.dotplot(table, {**sizes, "reference": 50}, versus, n_genes=n_genes)
        renderer = drawn(fig)
    assert fig.get_size_inches()[0] <= figures.PAGE_WIDTH + 1e-9  # 180 mm
    page = fig.bbox
    texts = [t for t in fig.findobj(matplotlib.text.Text) if t.get_visible() and t.get_text()]
    for text in texts:
        box = text.get_window_extent(renderer)
        assert page.x0 <= box.x0 and box.x1 <= page.x1 and page.y0 <= box.y0 and box.y1 <= page.y1, text.get_text()
    # Every gene is a column once, its name clear of the next one's; the dots and keys do not overlap.
    panels, bar = fig.axes[:-1], fig.axes[-1]
    columns = [t for ax in panels for _, t in tick_labels(ax.xaxis)]
    expected = n_groups * (n_genes or figures.default_dot_genes(n_groups))
    assert len(columns) == expected and len({t.get_text() for t in columns}) == expected
    for ax in panels:
        boxes = [t.get_window_extent(renderer) for _, t in tick_labels(ax.xaxis)]
        assert not any(a.overlaps(b) for a, b in zip(boxes, boxes[1:]))
        assert not ax.get_window_extent(renderer).overlaps(bar.get_window_extent(renderer))
        assert not ax.get_window_extent(renderer).overlaps(key_of(fig).get_window_extent(renderer))
    # Upright group names (over narrow runs of columns) are clear of each other (slanted ones' boxes
    # overlap whatever their letters do).
    names = [t.get_window_extent(renderer) for ax in panels for t in ax.texts if t.get_rotation() == 90]
    assert not any(a.overlaps(b) for a, b in zip(names, names[1:]))
    plt.close(fig)
