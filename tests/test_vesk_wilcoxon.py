"""vesk.wilcoxon, the tidy table, against SciPy's mannwhitneyu and plain NumPy on random data."""

import numpy as np
import pandas as pd
import pytest
import reference
import scipy.sparse as sp
import vesk
import vesk._stats
from scipy import stats

N_CELLS, N_GENES = 240, 30
GROUPS = ["c2", "c10", "b", "a"]  # natural order: a, b, c2, c10
EPS = 1e-9


@pytest.fixture(scope="module")
def data():
    """log1p of Poisson counts: many tied zeros and tied small values; uneven groups, one of 5 cells."""
    rng = np.random.default_rng(7)
    labels = rng.choice(GROUPS, size=N_CELLS, p=[0.5, 0.25, 0.2, 0.05])
    labels[:5] = "a"
    labels[5:] = np.where(labels[5:] == "a", "b", labels[5:])
    rates = rng.gamma(0.6, 1.0, size=N_GENES) * np.where(labels[:, None] == "c2", 1.0, 0.3) + 0.05
    counts = rng.poisson(rates, size=(N_CELLS, N_GENES)) * 2.0
    counts[:, 0] = 0.0  # a gene with no expression at all
    return np.log1p(counts).astype(np.float32), labels


FORMATS = {
    "dense-f32": lambda x: x,
    "dense-f64-fortran": lambda x: np.asfortranarray(x, dtype=np.float64),
    "csr-f32": sp.csr_matrix,
    "csc-f64-int64": lambda x: sp.csc_matrix(x, dtype=np.float64),
}


def comparison(x, labels, group, ref):
    inside = labels == group
    return x[inside], x[labels == ref] if ref is not None else x[~inside]


def expected_rows(x, labels, ref, *, use_continuity, tie_correct, alternative, exp_post_agg):
    """The table computed group by group and gene by gene with SciPy and NumPy."""
    rows = []
    for group in sorted(set(labels) - {ref}, key=lambda g: (g[0], int(g[1:] or 0))):
        g_x, o_x = comparison(x.astype(np.float64), labels, group, ref)
        for j in range(x.shape[1]):
            if tie_correct:
                res = stats.mannwhitneyu(
                    g_x[:, j], o_x[:, j], use_continuity=use_continuity, alternative=alternative, method="asymptotic"
                )
                p_ref, _, z = reference.mwu(g_x[:, j], o_x[:, j], use_continuity, True, alternative)
                # SciPy gives NaN when every value ties; the tests report p = 1 and z = 0 there.
                U, p = res.statistic, res.pvalue if not np.isnan(res.pvalue) else p_ref
            else:  # mannwhitneyu always corrects for ties
                p, U, z = reference.mwu(g_x[:, j], o_x[:, j], use_continuity, False, alternative)
            m_g, m_o = g_x[:, j].mean(), o_x[:, j].mean()
            if exp_post_agg:
                fc = (np.expm1(m_g) + EPS) / (np.expm1(m_o) + EPS)
            else:
                fc = (np.expm1(g_x[:, j]).mean() + EPS) / (np.expm1(o_x[:, j]).mean() + EPS)
            rows.append(
                dict(
                    group=group,
                    gene=f"g{j}",
                    U=U,
                    auc=U / (len(g_x) * len(o_x)),
                    z=z,
                    pvalue=p,
                    log2fc=np.log2(fc),
                    mean_group=m_g,
                    mean_rest=m_o,
                    pct_group=np.mean(g_x[:, j] != 0),
                    pct_rest=np.mean(o_x[:, j] != 0),
                )
            )
    table = pd.DataFrame(rows)
    table["pvalue_adj"] = table.groupby("group")["pvalue"].transform(stats.false_discovery_control)
    return table


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize(
    "ref, use_continuity, tie_correct, alternative, exp_post_agg",
    [
        (None, False, True, "two-sided", True),
        (None, True, True, "greater", False),
        (None, False, False, "less", True),
        ("c10", False, True, "two-sided", False),
        ("c10", True, False, "greater", True),
    ],
)
def test_table_matches_scipy(data, fmt, ref, use_continuity, tie_correct, alternative, exp_post_agg):
    x, labels = data
    genes = [f"g{j}" for j in range(N_GENES)]
    table = vesk.wilcoxon(
        FORMATS[fmt](x),
        labels,
        reference=ref,
        genes=genes,
        use_continuity=use_continuity,
        tie_correct=tie_correct,
        alternative=alternative,
        exp_post_agg=exp_post_agg,
        chunk_size=7,
        n_jobs=2,
    )
    expected = expected_rows(
        x,
        labels,
        ref,
        use_continuity=use_continuity,
        tie_correct=tie_correct,
        alternative=alternative,
        exp_post_agg=exp_post_agg,
    )

    assert list(table.columns) == [
        "group",
        "gene",
        "U",
        "auc",
        "z",
        "pvalue",
        "pvalue_adj",
        "neg_log10_pvalue",
        "neg_log10_pvalue_adj",
        "log2fc",
        "mean_group",
        "mean_rest",
        "pct_group",
        "pct_rest",
    ]
    assert list(table["group"].cat.categories) == [g for g in ["a", "b", "c2", "c10"] if g != ref]
    assert len(table) == len(expected)
    for _, rows in table.groupby("group", observed=True):  # strongest first
        z = rows["z"].to_numpy()
        assert np.all(np.diff(z) >= 0) if alternative == "less" else np.all(np.diff(z) <= 0)
    merged = expected.merge(table.astype({"group": str}), on=["group", "gene"], suffixes=("", "_vesk"))
    assert len(merged) == len(expected)
    np.testing.assert_array_equal(merged["U_vesk"], merged["U"])
    close = {
        "auc": 1e-12,
        "z": 1e-9,
        "pvalue": 1e-8,
        "pvalue_adj": 1e-8,
        "mean_group": 1e-6,
        "mean_rest": 1e-6,
        "pct_group": 1e-12,
        "pct_rest": 1e-12,
    }
    for column, rtol in close.items():
        np.testing.assert_allclose(merged[f"{column}_vesk"], merged[column], rtol=rtol, atol=1e-300, err_msg=column)
    for column in ("pvalue", "pvalue_adj"):  # the log10 columns, taken from z, against SciPy's p-values
        np.testing.assert_allclose(10.0 ** -merged[f"neg_log10_{column}"], merged[column], rtol=1e-8, err_msg=column)
    # The sparse one-vs-rest tests take expm1 of each value in single precision (the backend's
    # definition); every other fold change is computed in double.
    rtol = 1e-6 if (not exp_post_agg and ref is None and not fmt.startswith("dense")) else 1e-12
    np.testing.assert_allclose(2.0 ** merged["log2fc_vesk"], 2.0 ** merged["log2fc"], rtol=rtol)


def test_chunks_threads_and_layout_do_not_change_results(data):
    x, labels = data
    csr = sp.csr_matrix(x)
    one = vesk.wilcoxon(csr, labels, chunk_size=N_GENES, n_jobs=1)
    pd.testing.assert_frame_equal(vesk.wilcoxon(csr, labels, chunk_size=4, n_jobs=3), one)
    # memory_budget=0 keeps CSR as it is instead of testing a CSC copy
    pd.testing.assert_frame_equal(vesk.wilcoxon(csr, labels, chunk_size=4, memory_budget=0), one, rtol=1e-12)
    pd.testing.assert_frame_equal(vesk.wilcoxon(x, labels), one, rtol=1e-12)


@pytest.mark.parametrize("reference", [None, "b"])
@pytest.mark.parametrize("budget", [None, 0])
def test_sparse_layouts_and_row_blocks_give_the_same_bits(data, monkeypatch, reference, budget):
    """CSR statistics are summed over blocks of rows, CSC ones over columns: the same bits however the
    rows are cut into blocks, and whichever layout or copy the run chooses."""
    x, labels = data
    expected = vesk.wilcoxon(sp.csc_matrix(x), labels, reference=reference, exp_post_agg=False)
    monkeypatch.setattr(vesk._stats, "ENTRIES", 97)  # many blocks of rows
    got = vesk.wilcoxon(sp.csr_matrix(x), labels, reference=reference, exp_post_agg=False, memory_budget=budget)
    pd.testing.assert_frame_equal(got, expected, check_exact=True)


def test_group_order_and_gene_names(data):
    x, labels = data
    ordered = pd.Categorical(labels, categories=["c10", "a", "c2", "b"])
    table = vesk.wilcoxon(pd.DataFrame(x, columns=[f"gene{j}" for j in range(N_GENES)]), pd.Series(ordered))
    assert list(table["group"].cat.categories) == ["c10", "a", "c2", "b"]
    assert list(table["group"].unique()) == ["c10", "a", "c2", "b"]
    assert set(table["gene"]) == {f"gene{j}" for j in range(N_GENES)}

    numbered = vesk.wilcoxon(x, labels, groups=["c2", "a"])
    assert list(numbered["group"].cat.categories) == ["c2", "a"]
    assert sorted(numbered.loc[numbered["group"] == "a", "gene"]) == list(range(N_GENES))
    # Against the rest, cells of groups not tested still belong to the rest.
    full = vesk.wilcoxon(x, labels)
    pd.testing.assert_frame_equal(
        numbered[numbered["group"] == "a"].reset_index(drop=True).astype({"group": str}),
        full[full["group"] == "a"].reset_index(drop=True).astype({"group": str}),
    )


def test_all_equal_gene_is_not_significant(data):
    x, labels = data
    table = vesk.wilcoxon(x, labels)
    silent = table[table["gene"] == 0]
    assert (silent["z"] == 0).all() and (silent["pvalue"] == 1).all() and (silent["log2fc"] == 0).all()
    assert (silent["auc"] == 0.5).all()


def test_benjamini_hochberg_matches_scipy(rng):
    p = rng.uniform(size=(3, 200)) ** 3
    p[:, ::7] = p[:, 1::7]  # ties
    p[2] = 0.4
    np.testing.assert_allclose(vesk.benjamini_hochberg(p), stats.false_discovery_control(p, axis=-1), rtol=1e-12)
    p[0, [3, 50]] = np.nan
    adjusted = vesk.benjamini_hochberg(p[0])
    tested = ~np.isnan(p[0])
    assert np.isnan(adjusted[~tested]).all()
    np.testing.assert_allclose(adjusted[tested], stats.false_discovery_control(p[0][tested]), rtol=1e-12)


def test_benjamini_hochberg_rows_each_their_own_family(rng):
    p = rng.uniform(size=(4, 60)) ** 2
    p[1, [0, 9, 33]] = np.nan  # adjusted over its other 57 p-values
    p[2] = np.nan
    adjusted = vesk.benjamini_hochberg(p)
    for row, out in zip(p, adjusted):
        tested = ~np.isnan(row)
        assert np.isnan(out[~tested]).all()
        if tested.any():
            np.testing.assert_allclose(out[tested], stats.false_discovery_control(row[tested]), rtol=1e-12)


@pytest.mark.parametrize("kind", ["csc", "csr"])
@pytest.mark.parametrize("stored_zeros", [False, True])
@pytest.mark.parametrize("expm1_scale", [None, np.log(2.0)])
def test_group_stats_match_numpy(data, kind, stored_zeros, expm1_scale):
    from vesk._stats import column_stats, csr_stats

    x, labels = data
    codes = np.unique(labels, return_inverse=True)[1].astype(np.uintp)
    matrix = sp.csc_matrix(x) if kind == "csc" else sp.csr_matrix(x)
    if stored_zeros:  # explicit zeros must not count as expressing cells
        matrix.data[::3] = 0
    dense = matrix.toarray().astype(np.float64)
    if kind == "csc":
        found = column_stats(matrix, "csc", 3, 17, codes, 4, None, expm1_scale)
        dense = dense[:, 3:17]
    else:
        found = csr_stats(matrix, codes, 4, expm1_scale)
    for g in range(4):
        rows = dense[codes == g]
        np.testing.assert_allclose(found.sums[g], rows.sum(axis=0), rtol=1e-12)
        np.testing.assert_array_equal(found.nonzero[g], (rows != 0).sum(axis=0))
        if expm1_scale is not None:
            np.testing.assert_allclose(found.expm1_sums[g], np.expm1(rows * expm1_scale).sum(axis=0), rtol=1e-12)
