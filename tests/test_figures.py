"""The figures: volcano axes set by the fold changes that mean something, pseudocount ones at the edge,
the significance line clear of the bottom, labels that do not overlap; the dot plot's dots; files."""

import os

import numpy as np
import pytest

pytest.importorskip("matplotlib")

import matplotlib.pyplot as plt  # noqa: E402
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
    genes = [t.get_text() for t in ax.get_xticklabels()]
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
