"""vesk.rank_genes_groups as a drop-in for scanpy's rank_genes_groups(method="wilcoxon"), on the
pbmc68k_reduced data that ship with scanpy: the same tables, read and drawn by scanpy's own helpers.

Skipped where scanpy is not installed, unless VESK_REQUIRE_SCANPY=1 (CI sets it) makes that a failure.
"""

import warnings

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


def both(adata, **settings):
    """(ours, scanpy's) uns entries for the same settings; scanpy's tie_correct default is False."""
    ours, theirs = adata.copy(), adata.copy()
    vesk.rank_genes_groups(ours, "bulk_labels", **{"tie_correct": False, **settings}, warn=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # scanpy divides 0 by 0 for genes all zero
        warnings.simplefilter("ignore", FutureWarning)  # newer scanpy renames layer/use_raw
        sc.tl.rank_genes_groups(
            theirs, "bulk_labels", **{"method": "wilcoxon", **{k: v for k, v in settings.items() if k not in OURS_ONLY}}
        )
    return ours, theirs


def assert_same_ranking(names, scores, their_names, cut=False):
    """Names equal, except that genes of equal score (equal |score| with rankby_abs: pass |scores|) may
    come in another order; with `cut` (n_genes), the last run of equal scores may be cut differently."""
    start = 0
    for end in range(1, len(scores) + 1):
        if end == len(scores) or scores[end] != scores[start]:
            if not (cut and end == len(scores)):
                assert set(names[start:end]) == set(their_names[start:end])
            start = end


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
    assert set(mine) == set(scanpys)
    for name, value in scanpys["params"].items():  # ours adds the test settings
        assert mine["params"][name] == value, name
    fields = scanpys["names"].dtype.names
    for table in ("names", "scores", "pvals", "pvals_adj", "logfoldchanges"):
        assert type(mine[table]) is type(scanpys[table])
        assert mine[table].dtype == scanpys[table].dtype, table
    for group in fields:
        scores = mine["scores"][group]
        key = np.abs(scores) if settings.get("rankby_abs") else scores
        cut = "n_genes" in settings
        assert_same_ranking(mine["names"][group], key, scanpys["names"][group], cut)
        # Compare gene by gene: within a tie the order may differ (and a tie cut by n_genes be cut apart).
        theirs_by_gene = {gene: i for i, gene in enumerate(scanpys["names"][group])}
        shared = np.array([gene in theirs_by_gene for gene in mine["names"][group]])
        assert shared.all() or cut
        at = np.array([theirs_by_gene[gene] for gene in mine["names"][group][shared]])
        for table in ("scores", "logfoldchanges"):  # float32: equal to the last bit or one off
            np.testing.assert_array_max_ulp(mine[table][group][shared], scanpys[table][group][at], maxulp=1)
        for table in ("pvals", "pvals_adj"):
            np.testing.assert_allclose(mine[table][group][shared], scanpys[table][group][at], rtol=1e-9, atol=0)
    for table in ("pts", "pts_rest"):
        if table in scanpys:
            # anndata cannot write a column name holding "/": ours name such groups with a lookalike.
            renamed = scanpys[table].rename(columns=lambda name: name.replace("/", "\u2215"))
            pd.testing.assert_frame_equal(mine[table], renamed, check_names=False)


def test_anndata_writes_our_results_for_any_group_name(pbmc, tmp_path):
    ours, _ = both(pbmc, pts=True)
    assert any("/" in name for name in ours.uns["rank_genes_groups"]["names"].dtype.names)
    ours.write_h5ad(tmp_path / "with_results.h5ad")
    back = anndata.read_h5ad(tmp_path / "with_results.h5ad").uns["rank_genes_groups"]
    mine = ours.uns["rank_genes_groups"]
    for table in ("names", "scores", "pvals", "pvals_adj", "logfoldchanges"):
        assert back[table].dtype.names == mine[table].dtype.names
        for group in mine[table].dtype.names:
            np.testing.assert_array_equal(back[table][group], mine[table][group])
    for table in ("pts", "pts_rest"):
        pd.testing.assert_frame_equal(back[table], mine[table], check_names=False, check_index_type=False)


def test_scanpy_reads_our_results(pbmc):
    # scanpy's readers find `pts` by the groups' names, which the groups with "/" do not keep there.
    kept = [name for name in pbmc.obs["bulk_labels"].cat.categories if "/" not in name]
    ours, theirs = both(pbmc, pts=True, groups=kept)
    mine = sc.get.rank_genes_groups_df(ours, None)
    scanpys = sc.get.rank_genes_groups_df(theirs, None)
    assert list(mine.columns) == list(scanpys.columns)
    merged = mine.merge(scanpys, on=["group", "names"], suffixes=("", "_scanpy"))
    assert len(merged) == len(mine) == len(scanpys)
    for column in ("scores", "logfoldchanges", "pvals", "pvals_adj", "pct_nz_group", "pct_nz_reference"):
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


@pytest.mark.parametrize("plot", PLOTS)
def test_scanpy_plots_draw_our_results(pbmc, plot):
    import matplotlib.pyplot as plt

    adata = pbmc.copy()
    vesk.rank_genes_groups(adata, "bulk_labels", warn=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # scanpy's own deprecation notices
        getattr(sc.pl, plot)(adata, n_genes=3, show=False)
    assert plt.get_fignums()
    plt.close("all")
