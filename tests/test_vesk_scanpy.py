"""vesk.rank_genes_groups as a drop-in for scanpy's rank_genes_groups(method="wilcoxon"), on the
pbmc68k_reduced data that ship with scanpy: the same tables, read and drawn by scanpy's own helpers.

Skipped where scanpy is not installed, unless VESK_REQUIRE_SCANPY=1 (CI sets it) makes that a failure.
"""

import warnings
from importlib.metadata import version

import anndata
import numpy as np
import pandas as pd
import pytest
import vesk
from helpers import pbmc68k_reduced, required_import

sc = required_import("scanpy", "VESK_REQUIRE_SCANPY")

import matplotlib  # noqa: E402  (a scanpy dependency)

matplotlib.use("Agg")

# Every test here runs scanpy on pbmc68k_reduced or draws with it: seconds each.
pytestmark = pytest.mark.slow


@pytest.fixture(scope="module")
def pbmc():
    # .X holds scaled values; .raw the log-normalised ones, also given as layers in both storages.
    adata = pbmc68k_reduced()
    adata.layers["lognorm_dense"] = adata.raw.X.toarray()
    return adata


OURS_ONLY = {"allow_negative"}


def both(adata, groupby="bulk_labels", **settings):
    """(ours, scanpy's) AnnData objects with the results of the same call, each with its defaults (the
    Wilcoxon test unless a method is given)."""
    settings = {"method": "wilcoxon", **settings}
    ours, theirs = adata.copy(), adata.copy()
    vesk.rank_genes_groups(ours, groupby, **settings, warn=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # scanpy divides 0 by 0 for genes all zero
        warnings.simplefilter("ignore", FutureWarning)  # newer scanpy renames layer/use_raw
        sc.tl.rank_genes_groups(theirs, groupby, **{k: v for k, v in settings.items() if k not in OURS_ONLY})
    return ours, theirs


OURS_TOO = {"pvals_log10", "pvals_adj_log10"}


SETTINGS = {
    "default": {},
    "tie_correct": {"tie_correct": True},
    "reference": {"reference": "Dendritic"},
    "groups": {"groups": ["CD34+", "CD19+ B", "Dendritic"]},
    "groups-reference": {"groups": ["CD34+", "CD19+ B"], "reference": "CD14+ Monocyte", "tie_correct": True},
    "layer-csr": {"layer": "lognorm", "use_raw": False, "pts": True},
    "layer-dense-reference": {"layer": "lognorm_dense", "use_raw": False, "reference": "CD19+ B", "pts": True},
    "raw-pts": {"pts": True, "key_added": "wilcoxon"},
    "scaled-X": {"use_raw": False, "allow_negative": True},  # dense, negative: refused unless allowed
    "method": {"method": "wilcoxon", "groups": ["CD34+", "Dendritic"]},
    "n_genes": {"n_genes": 25, "pts": True},
    "n_genes-rankby_abs": {"n_genes": 40, "rankby_abs": True, "reference": "CD19+ B"},
    "bonferroni": {"corr_method": "bonferroni", "tie_correct": True},
    "mask_var-column": {"mask_var": "highly_variable", "use_raw": False, "layer": "lognorm", "pts": True},
    "mask_var-array": {"mask_var": np.arange(765) % 3 == 0, "n_genes": 30, "corr_method": "bonferroni"},
}


@pytest.mark.parametrize("settings", SETTINGS.values(), ids=SETTINGS.keys())
def test_same_tables_as_scanpy(pbmc, settings):
    ours, theirs = both(pbmc, **settings)
    key = settings.get("key_added", "rank_genes_groups")
    mine, scanpys = ours.uns[key], theirs.uns[key]
    assert set(mine) == set(scanpys) | OURS_TOO
    for name, value in scanpys["params"].items():  # ours adds the test settings
        assert mine["params"][name] == value, name
    fields = scanpys["names"].dtype.names
    for table in ("names", "scores", "pvals", "pvals_adj", "logfoldchanges"):
        assert type(mine[table]) is type(scanpys[table])
        assert mine[table].dtype == scanpys[table].dtype, table
    for group in fields:
        # The same genes in the same order, equal scores too.
        np.testing.assert_array_equal(mine["names"][group], scanpys["names"][group])
        for table in ("scores", "logfoldchanges"):  # float32: equal to the last bit or one off
            np.testing.assert_array_max_ulp(mine[table][group], scanpys[table][group], maxulp=1)
        for table in ("pvals", "pvals_adj"):
            np.testing.assert_allclose(mine[table][group], scanpys[table][group], rtol=1e-9, atol=0)
            logs = mine[f"{table}_log10"][group]
            normal = mine[table][group] >= np.finfo(np.float64).tiny
            np.testing.assert_allclose(10.0 ** logs[normal], mine[table][group][normal], rtol=1e-13)
            assert np.all(np.isfinite(logs))
    for table in ("pts", "pts_rest"):
        if table in scanpys:  # keyed by the groups' own names, "/" and all
            pd.testing.assert_frame_equal(mine[table], scanpys[table], check_names=False)


# From 1.12 scanpy gathers each group's mean and variance in float64 (Welford's algorithm), and its t-tests
# agree with ours to the last digits; before, float32 values gave float32 means and variances, and the
# t-tests agree to float32's precision only.
SCANPY_FLOAT64_STATS = tuple(int(part) for part in version("scanpy").split(".")[:2]) >= (1, 12)

T_TESTS = {
    "default is the t-test": {"method": None},
    "t-test": {"method": "t-test", "pts": True},
    "overestim_var": {"method": "t-test_overestim_var"},
    "reference": {"method": "t-test", "reference": "CD14+ Monocyte"},
    "overestim_var-reference-groups": {
        "method": "t-test_overestim_var",
        "groups": ["CD34+", "CD19+ B", "Dendritic"],
        "reference": "Dendritic",
    },
    "dense-layer": {"method": "t-test", "layer": "lognorm_dense", "use_raw": False, "n_genes": 30},
    "scaled-X": {"method": "t-test", "use_raw": False, "allow_negative": True},
    "bonferroni-rankby_abs": {"method": "t-test", "corr_method": "bonferroni", "rankby_abs": True},
}


@pytest.mark.parametrize("settings", T_TESTS.values(), ids=T_TESTS.keys())
def test_t_tests_as_scanpys(pbmc, settings):
    """scanpy's t-tests from the engine's group sums and sums of squares: scanpy's scores, p-values and
    fold changes for every gene, and its gene order but among scores equal up to rounding (a score of
    exactly 1, a gene with one expressing cell against none, comes out a bit above or below it)."""
    if settings.get("allow_negative") and not SCANPY_FLOAT64_STATS:
        pytest.skip("scanpy before 1.12 scores half the genes of these scaled values 0; 1.12 agrees with ours")
    ours, theirs = both(pbmc, **settings)
    mine, scanpys = ours.uns["rank_genes_groups"], theirs.uns["rank_genes_groups"]
    assert set(mine) == set(scanpys) | OURS_TOO
    assert mine["params"]["method"] == scanpys["params"]["method"] == (settings["method"] or "t-test")
    for group in scanpys["names"].dtype.names:
        names, scores = mine["names"][group], mine["scores"][group].astype(np.float64)
        close = 1e-6 if SCANPY_FLOAT64_STATS else 1e-5  # float32 scores, or float32 statistics
        np.testing.assert_allclose(scores, scanpys["scores"][group], rtol=close, atol=1e-6)
        tied = np.isclose(scores[:, None], scores[None, :], rtol=close, atol=0).sum(axis=1) > 1
        np.testing.assert_array_equal(names[~tied], scanpys["names"][group][~tied])
        assert sorted(names) == sorted(scanpys["names"][group])
        # Per gene: p-values, adjusted ones and fold changes.
        theirs_of = {
            table: dict(zip(scanpys["names"][group], scanpys[table][group]))
            for table in scanpys
            if table in ("pvals", "pvals_adj", "logfoldchanges")
        }
        for table, values in theirs_of.items():
            expected = np.array([values[name] for name in names])
            if table == "logfoldchanges" and SCANPY_FLOAT64_STATS:
                np.testing.assert_array_max_ulp(mine[table][group], expected.astype(np.float32), maxulp=1)
            elif table == "logfoldchanges":
                np.testing.assert_allclose(mine[table][group], expected, rtol=1e-4, atol=1e-5)
            else:
                # p varies as t^2 times t's relative error: float32 means and variances move it by 1e-4.
                rtol = 1e-9 if SCANPY_FLOAT64_STATS else 1e-3
                np.testing.assert_allclose(mine[table][group], expected, rtol=rtol, atol=0)
                logs = mine[f"{table}_log10"][group]
                assert np.all(np.isfinite(logs))
                normal = mine[table][group] >= np.finfo(np.float64).tiny
                np.testing.assert_allclose(10.0 ** logs[normal], mine[table][group][normal], rtol=1e-13)
    for table in ("pts", "pts_rest"):
        if table in scanpys:
            pd.testing.assert_frame_equal(mine[table], scanpys[table], check_names=False)


@pytest.mark.parametrize("tie_correct", [False, True])
def test_equal_scores_come_in_scanpys_order(tie_correct):
    # Few distinct values: many genes share their ranks and so their scores, exactly.
    rng = np.random.default_rng(7)
    counts = rng.poisson(rng.uniform(0.05, 0.6, 400), (3000, 400)).clip(0, 3)
    counts[:, ::7] = counts[:, :1]  # whole columns repeated: scores equal across genes
    labels = pd.Categorical(rng.choice([f"c{i}" for i in range(6)], 3000))
    obs = pd.DataFrame({"cluster": labels}, index=[f"cell{i}" for i in range(3000)])
    adata = anndata.AnnData(np.log1p(counts).astype(np.float32), obs=obs)
    ours, theirs = both(adata, "cluster", tie_correct=tie_correct)
    mine, scanpys = ours.uns["rank_genes_groups"], theirs.uns["rank_genes_groups"]
    repeated = 0
    for group in scanpys["names"].dtype.names:
        np.testing.assert_array_equal(mine["names"][group], scanpys["names"][group])
        repeated += len(mine["scores"][group]) - len(np.unique(mine["scores"][group]))
    assert repeated > 100


def read_back(adata, path):
    """`adata` with its results as the package writes them to a file, read back by anndata."""
    from vesk._results import writable

    copy = adata.copy()
    copy.uns["rank_genes_groups"], left_out = writable(copy.uns["rank_genes_groups"])
    copy.write_h5ad(path)
    return anndata.read_h5ad(path), left_out


@pytest.mark.parametrize("where", ["in memory", "read back"])
def test_scanpy_reads_our_results_for_any_group_name(pbmc, where, tmp_path):
    ours, theirs = both(pbmc, pts=True)
    names = ours.uns["rank_genes_groups"]["names"].dtype.names
    assert any("/" in name for name in names)
    if where == "read back":
        ours, left_out = read_back(ours, tmp_path / "with_results.h5ad")
        assert left_out == [name for name in pbmc.obs["bulk_labels"].cat.categories if "/" in name]
        assert "pts" not in ours.uns["rank_genes_groups"]
        del theirs.uns["rank_genes_groups"]["pts"], theirs.uns["rank_genes_groups"]["pts_rest"]
    mine = sc.get.rank_genes_groups_df(ours, None)
    scanpys = sc.get.rank_genes_groups_df(theirs, None)
    assert list(mine.columns) == list(scanpys.columns)
    merged = mine.merge(scanpys, on=["group", "names"], suffixes=("", "_scanpy"))
    assert len(merged) == len(mine) == len(scanpys)
    assert set(merged["group"]) == set(names)
    compared = {"scores", "logfoldchanges", "pvals", "pvals_adj", "pct_nz_group", "pct_nz_reference"}
    for column in compared & set(mine.columns):
        np.testing.assert_allclose(merged[column], merged[f"{column}_scanpy"], rtol=1e-6)

    sc.tl.filter_rank_genes_groups(ours, min_fold_change=1)
    sc.tl.filter_rank_genes_groups(theirs, min_fold_change=1)
    filtered = pd.DataFrame(ours.uns["rank_genes_groups_filtered"]["names"]).notna().sum()
    expected = pd.DataFrame(theirs.uns["rank_genes_groups_filtered"]["names"]).notna().sum()
    pd.testing.assert_series_equal(filtered, expected)


PLOTS = [
    "rank_genes_groups",
    "rank_genes_groups_dotplot",
    "rank_genes_groups_violin",
    "rank_genes_groups_heatmap",
    "rank_genes_groups_matrixplot",
    "rank_genes_groups_stacked_violin",
    "rank_genes_groups_tracksplot",
]


@pytest.mark.parametrize("where", ["in memory", "read back"])
@pytest.mark.parametrize("plot", PLOTS)
def test_scanpy_plots_draw_our_results(pbmc, plot, where, tmp_path):
    import matplotlib.pyplot as plt

    adata = pbmc.copy()
    vesk.rank_genes_groups(adata, "bulk_labels", pts=True, warn=False, method="wilcoxon")
    if where == "read back":
        adata, _ = read_back(adata, tmp_path / "with_results.h5ad")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # scanpy's own deprecation notices
        getattr(sc.pl, plot)(adata, n_genes=3, show=False)
    assert plt.get_fignums()
    plt.close("all")
