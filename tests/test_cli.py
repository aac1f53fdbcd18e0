"""The `vesk` command line: every mistake ends in one line and exit code 2 before any work, the
tables and files hold the package's results, and the pbmc68k_reduced top genes are scanpy-layout
`vesk.rank_genes_groups`'s."""

import os
import re
import shutil
import signal
import subprocess
import sys
import time
import warnings

import anndata
import numpy as np
import pandas as pd
import pytest
import vesk
from helpers import pbmc68k_reduced
from vesk import _pipeline, _report, cli, demo

READ_H5AD = anndata.read_h5ad


@pytest.fixture(scope="module")
def data():
    return demo.synthetic_data(400, 40, 3, 3, seed=2, marker_fold=(6.0, 10.0))


def write_h5ad(data, path, storage="csr", categories=None, unlabelled=(), raw=False):
    x = {"csr": lambda m: m, "csc": lambda m: m.tocsc(), "dense": lambda m: m.toarray()}[storage](data.x)
    labels = pd.Categorical(np.asarray(data.labels), categories=categories or list(data.labels.categories))
    for row in unlabelled:
        labels[row] = np.nan
    adata = anndata.AnnData(
        X=x,
        obs=pd.DataFrame(
            {"cell_type": labels, "batch": "b1", "depth": np.arange(x.shape[0]) % 397},
            index=[f"c{i}" for i in range(x.shape[0])],
        ),
        var=pd.DataFrame(index=data.gene_names),
    )
    adata.layers["lognorm"] = data.x.copy()
    if raw:
        adata.raw = adata.copy()
    adata.write_h5ad(path)
    return path


@pytest.fixture(scope="module")
def h5ad(data, tmp_path_factory):
    return str(write_h5ad(data, tmp_path_factory.mktemp("h5ad") / "cells.h5ad"))


def run(argv, capsys):
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


MARKERS = ["markers", "{h5ad}", "--groupby", "cell_type"]
DEMO = ["demo", "--cells", "300", "--genes", "30", "--types", "3", "--markers", "2"]
FIGS = [*MARKERS, "--figures", "{tmp}/figs"]

MISTAKES = {
    "missing file": (["markers", "{tmp}/none.h5ad", "--groupby", "cell_type"], "does not exist"),
    "folder as file": (["markers", "{tmp}", "--groupby", "cell_type"], "is a folder"),
    "not hdf5": (["markers", "{text}", "--groupby", "cell_type"], "is not an .h5ad (HDF5) file"),
    "no groupby": (["markers", "{h5ad}"], "the following arguments are required: --groupby"),
    "unknown column": (
        ["markers", "{h5ad}", "--groupby", "celltype"],
        "adata.obs has no column 'celltype'; its columns are 'cell_type', 'batch', 'depth'",
    ),
    "unknown group": (
        [*MARKERS, "--groups", "type0,typeX"],
        "--groups: 'typeX' not found in adata.obs['cell_type']; its groups are",
    ),
    "empty groups": ([*MARKERS, "--groups", " , "], "--groups is empty"),
    "group of 0 cells": (
        ["markers", "{unused}", "--groupby", "cell_type"],
        "these have fewer: 'unused' (0 cells). Leave them out (--groups naming",
    ),
    "group of 1 cell": (
        ["markers", "{single}", "--groupby", "cell_type", "--groups", "type0,lone"],
        "a group needs at least 2 cells to be tested; in adata.obs['cell_type'] these have fewer: 'lone' (1 cell)",
    ),
    "reference of 1 cell": (
        ["markers", "{single}", "--groupby", "cell_type", "--groups", "type0", "--reference", "lone"],
        "these have fewer: 'lone' (1 cell)",
    ),
    "unknown reference": (
        [*MARKERS, "--reference", "B"],
        "reference 'B' is not a group of adata.obs['cell_type']; its groups are 'type0', 'type1', 'type2' "
        "(leaving out --reference",
    ),
    "unknown layer": ([*MARKERS, "--layer", "counts"], "no layer of that name; its layers are 'lognorm'"),
    "layer and raw": ([*MARKERS, "--layer", "lognorm", "--use-raw"], "not allowed with argument --layer"),
    "no raw": ([*MARKERS, "--use-raw"], "--use-raw, but adata.raw is empty; pass --no-raw"),
    "out folder missing": ([*MARKERS, "--out", "{tmp}/no/such/dir/x.csv"], "does not exist; create it first"),
    "out under a file": ([*MARKERS, "--out", "{text}/x.csv"], "does not exist; create it first"),
    "out suffix": ([*MARKERS, "--out", "{tmp}/x.xlsx"], "must end in .csv or .tsv or .parquet"),
    "out is folder": ([*MARKERS, "--out", "{tmp}/folder.csv"], "folder.csv': is a folder; give a file name"),
    "h5ad suffix": ([*MARKERS, "--write-h5ad", "{tmp}/x.h5"], "must end in .h5ad"),
    "h5ad over input": (
        [*MARKERS, "--write-h5ad", "{h5ad}"],
        "cells.h5ad' is the input file; write the results to another file",
    ),
    "figures is a file": ([*MARKERS, "--figures", "{text}"], "is a file; give a folder"),
    "figures parent missing": ([*MARKERS, "--figures", "{tmp}/a/b"], "does not exist; create it first"),
    "figure format": ([*MARKERS, "--figures", "{tmp}/figs", "--format", "xyz"], "not a figure format"),
    "format alone": ([*MARKERS, "--format", "pdf"], "add --figures DIR"),
    "threads 0": ([*MARKERS, "--threads", "0"], "argument --threads: must be at least 1, not 0"),
    "threads word": ([*MARKERS, "--threads", "many"], "argument --threads: expected a whole number, not 'many'"),
    "top negative": ([*MARKERS, "--top", "-3"], "argument --top: must be at least 1"),
    "alternative": ([*MARKERS, "--alternative", "two_sided"], "invalid choice: 'two_sided'"),
    "unknown option": ([*MARKERS, "--plot", "v.png"], "unrecognized arguments: --plot v.png"),
    "unknown command": (["mark"], "invalid choice: 'mark'"),
    "input a named pipe": (["markers", "{fifo}", "--groupby", "cell_type"], "is not a regular file"),
    "numbers as groups": ([*MARKERS[:3], "depth"], "adata.obs['depth'] holds numbers: group by a column of labels"),
    "comma-free --group": ([*MARKERS, "--group", "type0,type1"], "--group: 'type0,type1' not found"),
    "--group twice": ([*MARKERS, "--group", "type0", "--group", "type0"], "--group names 'type0' more than once"),
    "--groups twice": ([*MARKERS, "--groups", "type0,type1,type0"], "--groups lists 'type0' more than once"),
    "--groups and --group alike": (
        [*MARKERS, "--groups", "type0,type1", "--group", "type1"],
        "'type1' is named by both --groups and --group; name each group once",
    ),
    "unknown --group beside --groups": (
        [*MARKERS, "--groups", "type0", "--group", "typeX"],
        "error: --groups/--group: 'typeX' not found in adata.obs['cell_type']",
    ),
    "h5ad a link of the input": ([*MARKERS, "--write-h5ad", "{symlink}"], "is the input file; write the results"),
    "out a hard link of the input": ([*MARKERS, "--out", "{hardlink}"], "is the input file; write the results"),
    "out onto the input": (
        ["markers", "{csv_input}", "--groupby", "cell_type", "--out", "{csv_input}"],
        "is the input",
    ),
    "figure onto the input": (
        ["markers", "{png_input}", "--groupby", "cell_type", "--figures", "{tmp}"],
        "would write dotplot.png, which is the input file",
    ),
    "h5ad and out alike": ([*MARKERS, "--out", "{tmp}/r.csv", "--write-h5ad", "{tmp}/r.csv"], "must end in .h5ad"),
    "out in /proc": ([*MARKERS, "--out", "/proc/x.csv"], "cannot create a file in '/proc'"),
    "out a link to a device": ([*MARKERS, "--out", "{tmp}/device.csv"], "device.csv' is not a regular file"),
    "out a named pipe": ([*MARKERS, "--out", "{tmp}/pipe.csv"], "pipe.csv' is not a regular file"),
    "h5ad a link to a device": ([*MARKERS, "--write-h5ad", "{tmp}/device.h5ad"], "is not a regular file"),
    "figure a link to a device": (
        [*MARKERS, "--figures", "{tmp}/devices"],
        "would write dotplot.png, which is not a regular file",
    ),
    "figures a dangling link": (
        [*MARKERS, "--figures", "{tmp}/dangling"],
        "dangling' is a symbolic link to a missing",
    ),
    "out name not UTF-8": ([*MARKERS, "--out", "{tmp}/r\udcff.csv"], "the name is not valid UTF-8"),
    "h5ad name not UTF-8": ([*MARKERS, "--write-h5ad", "{tmp}/r\udce9.h5ad"], "the name is not valid UTF-8"),
    "figures name not UTF-8": ([*MARKERS, "--figures", "{tmp}/f\udcff"], "the name is not valid UTF-8"),
    "memory budget word": ([*MARKERS, "--memory-budget", "lots"], "expected bytes such as 512M or 4G, not 'lots'"),
    "memory budget negative": ([*MARKERS, "--memory-budget=-1G"], "must be a number of bytes >= 0"),
    "memory budget unit": ([*MARKERS, "--memory-budget", "4X"], "expected bytes such as 512M or 4G, not '4X'"),
    "tmp dir missing": (
        [*MARKERS, "--tmp-dir", "{tmp}/nowhere"],
        "/nowhere' is not a folder; name a folder that exists",
    ),
    "tmp dir a file": ([*MARKERS, "--tmp-dir", "{text}"], "is not a folder"),
    "n-genes 0": ([*MARKERS, "--n-genes", "0"], "argument --n-genes: must be at least 1, not 0"),
    "corr method": ([*MARKERS, "--corr-method", "holm"], "argument --corr-method: invalid choice: 'holm'"),
    "demo cells 0": ([*DEMO, "--cells", "0"], "argument --cells: must be at least 1, not 0"),
    "demo cells few": ([*DEMO, "--cells", "5"], "--cells must be at least 4 per type"),
    "demo one type": ([*DEMO, "--types", "1"], "--types must be at least 2"),
    "demo genes few": ([*DEMO, "--genes", "8"], "--genes must be at least 12"),
    "demo seed": ([*DEMO, "--seed", "-1"], "argument --seed: must be at least 0"),
    "demo cells float": ([*DEMO, "--cells", "1e4"], "expected a whole number, not '1e4'"),
    "demo reference": ([*DEMO, "--reference", "type7"], "not a cell type of the demo; they are 'type0'"),
    "fc cutoff negative": ([*FIGS, "--fc-cutoff", "-1"], "argument --fc-cutoff: must be a finite number >= 0, not -1"),
    "fc cutoff nan": ([*FIGS, "--fc-cutoff", "nan"], "argument --fc-cutoff: must be a finite number >= 0, not nan"),
    "fc cutoff inf": ([*FIGS, "--fc-cutoff", "inf"], "argument --fc-cutoff: must be a finite number >= 0, not inf"),
    "fc cutoff word": ([*FIGS, "--fc-cutoff", "two"], "argument --fc-cutoff: expected a number, not 'two'"),
    "p cutoff 0": ([*FIGS, "--p-cutoff", "0"], "argument --p-cutoff: must be above 0 and at most 1, not 0"),
    "p cutoff above 1": ([*FIGS, "--p-cutoff", "1.5"], "argument --p-cutoff: must be above 0 and at most 1, not 1.5"),
    "p cutoff percent": ([*FIGS, "--p-cutoff", "5%"], "argument --p-cutoff: expected a number, not '5%'"),
    "label negative": ([*FIGS, "--label", "-1"], "argument --label: must be at least 0, not -1"),
    "label fraction": ([*FIGS, "--label", "2.5"], "argument --label: expected a whole number, not '2.5'"),
    "label too many": ([*FIGS, "--label", "101"], "argument --label: must be at most 100 (more labels than fit"),
    "dot genes 0": ([*FIGS, "--dot-genes", "0"], "argument --dot-genes: must be at least 1, not 0"),
    "dot genes too many": (
        [*FIGS, "--dot-genes", "70"],
        "--dot-genes 70 makes 210 columns of the dot plot for 3 groups; at most 200 fit a figure, so at most 66",
    ),
    "fc cutoff alone": ([*MARKERS, "--fc-cutoff", "2"], "--fc-cutoff sets the figures; add --figures DIR"),
    "p cutoff alone": ([*DEMO, "--p-cutoff", "0.01"], "--p-cutoff sets the figures; add --figures DIR"),
    "label alone": ([*MARKERS, "--label", "0"], "--label sets the figures; add --figures DIR"),
    "dot genes alone": ([*MARKERS, "--dot-genes", "2"], "--dot-genes sets the figures; add --figures DIR"),
}


@pytest.fixture(scope="module")
def small_groups(data, tmp_path_factory):
    """Files with a category of no cell ('unused'), and with a group of one cell ('lone')."""
    folder = tmp_path_factory.mktemp("small")
    unused = write_h5ad(data, folder / "unused.h5ad", categories=["type2", "type0", "type1", "unused"])
    lone = write_h5ad(data, folder / "lone.h5ad", categories=["type0", "type1", "type2", "lone"])
    adata = anndata.read_h5ad(lone)
    adata.obs.loc[adata.obs_names[7], "cell_type"] = "lone"
    adata.write_h5ad(lone)
    return {"unused": str(unused), "single": str(lone)}


@pytest.fixture
def places(tmp_path, h5ad, small_groups):
    text = tmp_path / "notes.txt"
    text.write_text("not an h5ad file\n")
    (tmp_path / "folder.csv").mkdir()
    os.mkfifo(tmp_path / "cells.fifo")
    os.symlink(h5ad, tmp_path / "link.h5ad")
    os.link(h5ad, tmp_path / "hard.csv")
    for name in ("data.csv", "dotplot.png"):  # HDF5 files by other names
        shutil.copy(h5ad, tmp_path / name)
    for name in ("device.csv", "device.h5ad", "devices/dotplot.png"):  # outputs that would replace a device
        (tmp_path / name).parent.mkdir(exist_ok=True)
        os.symlink(os.devnull, tmp_path / name)
    os.mkfifo(tmp_path / "pipe.csv")
    os.symlink(tmp_path / "gone", tmp_path / "dangling")
    return {
        "tmp": str(tmp_path),
        "h5ad": h5ad,
        "text": str(text),
        "fifo": str(tmp_path / "cells.fifo"),
        "symlink": str(tmp_path / "link.h5ad"),
        "hardlink": str(tmp_path / "hard.csv"),
        "csv_input": str(tmp_path / "data.csv"),
        "png_input": str(tmp_path / "dotplot.png"),
        **small_groups,
    }


@pytest.mark.parametrize("argv, message", MISTAKES.values(), ids=MISTAKES.keys())
def test_mistake_is_one_line_and_exit_code_2_before_any_work(argv, message, places, capsys, monkeypatch):
    def no_work(*args, **kwargs):
        raise AssertionError("the work started before the mistake was reported")

    def read_backed_only(path, backed=None, **kwargs):
        if backed is None:
            no_work()
        return READ_H5AD(path, backed=backed, **kwargs)

    monkeypatch.setattr(_pipeline, "find_markers", no_work)
    monkeypatch.setattr(demo, "synthetic_data", no_work)
    monkeypatch.setattr(anndata, "read_h5ad", read_backed_only)
    code, out, err = run([a.format(**places) for a in argv], capsys)
    assert code == 2
    assert out == ""
    assert err.startswith("vesk: error: ") and err.count("\n") == 1, err
    assert message in err


def test_interrupt_is_one_line_and_exit_code_130(h5ad, capsys, monkeypatch):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(_pipeline, "find_markers", interrupted)
    code, out, err = run([a.format(h5ad=h5ad) for a in MARKERS], capsys)
    assert (code, err) == (130, "vesk: interrupted\n")


def interruptible():
    """In a child process before it starts Python: SIGINT as a terminal gives it, even where the test
    runner was started with SIGINT ignored (in the background), which a child would inherit."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.mark.slow
def test_ctrl_c_stops_a_run_with_one_line(tmp_path):
    # A real SIGINT once the demo has started making its data (after the imports, which it cannot guard).
    done = subprocess.Popen(
        [sys.executable, "-m", "vesk", "demo", "--cells", "100000", "--quiet"],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=interruptible,
    )
    assert done.stdout.readline().startswith("making synthetic data")
    time.sleep(0.2)
    done.send_signal(signal.SIGINT)
    out, err = done.communicate(timeout=120)
    assert (done.returncode, err) == (130, "vesk: interrupted\n")


def test_debug_shows_the_traceback(places, capsys):
    with pytest.raises(cli.UsageError, match="does not exist"):
        cli.main(["markers", places["tmp"] + "/none.h5ad", "--groupby", "cell_type", "--debug"])


def test_version_is_printed_on_standard_output(capsys):
    with pytest.raises(SystemExit) as done:
        cli.main(["--version"])
    assert done.value.code == 0
    assert capsys.readouterr() == (f"vesk {cli.package_version()}\n", "")


@pytest.mark.parametrize("argv", [["--help"], ["markers", "--help"], ["demo", "--help"]])
def test_help_fits_a_screen(argv, capsys):
    with pytest.raises(SystemExit) as done:
        cli.main(argv)
    assert done.value.code == 0
    lines = capsys.readouterr().out.splitlines()
    assert 5 < len(lines) <= 45 and max(map(len, lines)) <= 100


def printed_top_genes(out):
    """{group: [genes]} from the printed top-gene tables (planted-marker stars removed)."""
    tables, group = {}, None
    for line in out.splitlines():
        heading = re.match(r"^(\S.*): [\d,]+ cells? vs ", line)
        if heading:
            group = heading.group(1)
            tables[group] = []
        elif group is not None and line.startswith("  ") and not line.strip().startswith("gene "):
            tables[group].append(line.split()[0].rstrip("*"))
        elif not line.strip():
            group = None
    return tables


@pytest.mark.parametrize("storage", ["csr", "csc", "dense"])
def test_markers_prints_and_writes_what_the_package_computes(data, tmp_path, capsys, storage):
    path = write_h5ad(data, tmp_path / "cells.h5ad", storage, categories=["type2", "type0", "type1"], unlabelled=[5])
    out_csv, out_h5ad = tmp_path / "all.csv", tmp_path / "with_results.h5ad"
    code, out, err = run(
        [
            "markers",
            path,
            "--groupby",
            "cell_type",
            "--top",
            "4",
            "--out",
            out_csv,
            "--write-h5ad",
            out_h5ad,
            "--threads",
            "2",
        ],
        capsys,
    )
    assert code == 0, err
    assert (
        err == "vesk: warning: 1 of 400 cells have no label in adata.obs['cell_type'] (NaN/None); they are "
        "left out of the tests. Label them, or pass only labelled cells, to silence this\n"
    )

    adata = anndata.read_h5ad(path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vesk.VeskInputWarning)
        vesk.rank_genes_groups(adata, "cell_type", tie_correct=True, method="wilcoxon")  # as the command line's default
    names = adata.uns["rank_genes_groups"]["names"]
    assert printed_top_genes(out) == {g: list(names[g][:4]) for g in ["type2", "type0", "type1"]}

    written = anndata.read_h5ad(out_h5ad).uns["rank_genes_groups"]
    for field in ("names", "scores", "pvals", "pvals_adj", "logfoldchanges"):
        for group in names.dtype.names:
            np.testing.assert_array_equal(written[field][group], adata.uns["rank_genes_groups"][field][group])
    table = pd.read_csv(out_csv)
    assert list(dict.fromkeys(table["group"])) == ["type2", "type0", "type1"]  # category order
    assert len(table) == 3 * 40


@pytest.mark.parametrize("suffix", [".csv", ".tsv", ".parquet"])
def test_full_table_at_full_precision(data, h5ad, tmp_path, capsys, suffix):
    if suffix == ".parquet":  # pyarrow's wheels need NumPy 2 (ImportError under NumPy 1)
        pytest.importorskip("pyarrow", exc_type=ImportError)
    target = tmp_path / f"all{suffix}"
    code, _, err = run(
        [
            *[a.format(h5ad=h5ad) for a in MARKERS],
            "--reference",
            "type1",
            "--alternative",
            "greater",
            "--continuity",
            "--quiet",
            "--out",
            target,
        ],
        capsys,
    )
    assert code == 0, err
    # The text is exact (shortest round-trip digits); read as text, it is parsed by Python's float, as
    # older pandas parsers may miss the last bit.
    table = (
        pd.read_parquet(target)
        if suffix == ".parquet"
        else pd.read_csv(target, sep="\t" if suffix == ".tsv" else ",", dtype=str)
    )
    expected = vesk.wilcoxon(
        data.x, data.labels, genes=data.gene_names, reference="type1", alternative="greater", use_continuity=True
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
    assert table["group"].astype(str).tolist() == expected["group"].astype(str).tolist()
    assert table["gene"].tolist() == expected["gene"].tolist()
    for column in ("U", "auc", "z", "pvalue", "pvalue_adj", "log2fc", "pct_group", "pct_rest"):
        written = np.array([float(v) for v in table[column]])
        np.testing.assert_array_equal(written, expected[column].to_numpy(), err_msg=column)


@pytest.mark.slow
def test_demo_finds_its_planted_markers(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    code, out, err = run(
        [*DEMO, "--cells", "600", "--top", "3", "--out", tmp_path / "t.tsv", "--figures", tmp_path / "figs"], capsys
    )
    assert code == 0, err
    assert "found 6 of 6 planted markers" in out
    assert all(len(genes) == 3 for genes in printed_top_genes(out).values())
    assert sorted(os.listdir(tmp_path / "figs")) == [
        "dotplot.png",
        "volcano_type0.png",
        "volcano_type1.png",
        "volcano_type2.png",
    ]
    assert re.search(r"total [\d.]+ s: data [\d.]+ s, tests [\d.]+ s", out)


FIGURE_SETTINGS = {
    "defaults": ([], {}, "log1p expression"),
    "all set": (
        ["--fc-cutoff", "0.5", "--p-cutoff", "1e-3", "--label", "0", "--dot-genes", "4", "--threads", "3"],
        {"fc_cutoff": 0.5, "p_cutoff": 1e-3, "n_labels": 0, "dot_genes": 4, "n_jobs": 3},
        "log1p expression",
    ),
    "values as given": (["--not-log1p", "--label", "20"], {"n_labels": 20}, "value (as given)"),
}


@pytest.mark.parametrize("options, keywords, values", FIGURE_SETTINGS.values(), ids=FIGURE_SETTINGS.keys())
def test_figure_options_reach_the_figures(h5ad, tmp_path, capsys, monkeypatch, options, keywords, values):
    pytest.importorskip("matplotlib")
    from vesk import figures

    calls = []
    monkeypatch.setattr(figures, "write_figures", lambda *args, **kwargs: calls.append((args, kwargs)) or [])
    code, out, err = run([*[a.format(h5ad=h5ad) for a in MARKERS], "--quiet", "--figures", tmp_path, *options], capsys)
    assert code == 0, err
    ((args, kwargs),) = calls
    from vesk._options import available_cpus

    assert args[3] == str(tmp_path) and kwargs == {"n_jobs": available_cpus(), **keywords, "values": values}


@pytest.mark.parametrize("reference", [None, "type1"])
def test_figures_get_the_size_of_every_row(h5ad, tmp_path, capsys, monkeypatch, reference):
    pytest.importorskip("matplotlib")
    from vesk import figures

    calls = []
    monkeypatch.setattr(figures, "write_figures", lambda *args, **kwargs: calls.append(args) or [])
    argv = [*[a.format(h5ad=h5ad) for a in MARKERS], "--quiet", "--figures", tmp_path]
    code, out, err = run(argv + (["--reference", reference] if reference else []), capsys)
    assert code == 0, err
    counts = anndata.read_h5ad(h5ad).obs["cell_type"].value_counts()
    assert calls[0][1] == {name: int(n) for name, n in counts.items()}  # the reference's row too
    assert calls[0][2] == (reference or "rest")


PBMC_SETTINGS = {
    "raw": [],
    "reference": ["--reference", "CD14+ Monocyte", "--groups", "CD19+ B,Dendritic,CD34+"],
    "layer": ["--layer", "lognorm", "--alternative", "less", "--no-tie-correct"],
}


@pytest.mark.parametrize("settings", PBMC_SETTINGS.values(), ids=PBMC_SETTINGS.keys())
@pytest.mark.slow
def test_pbmc68k_top_genes_are_rank_genes_groups(tmp_path, capsys, settings):
    adata = pbmc68k_reduced()
    path = tmp_path / "pbmc68k_reduced.h5ad"
    adata.write_h5ad(path)

    results = tmp_path / "with_results.h5ad"  # group names with "/" among them
    code, out, err = run(
        ["markers", path, "--groupby", "bulk_labels", "--top", "8", *settings, "--write-h5ad", results], capsys
    )
    assert code == 0
    if "--groups" in settings:  # none named with "/"
        assert err == ""
    else:
        assert err.startswith("vesk: UserWarning: pts and pts_rest are left out of") and "'CD4+/CD25 T Reg'" in err
    option = dict(zip(settings[::2], settings[1::2]))
    vesk.rank_genes_groups(
        adata,
        "bulk_labels",
        reference=option.get("--reference", "rest"),
        groups=option["--groups"].split(",") if "--groups" in option else "all",
        layer=option.get("--layer"),
        alternative=option.get("--alternative", "two-sided"),
        tie_correct="--no-tie-correct" not in settings,
        method="wilcoxon",
    )
    names = adata.uns["rank_genes_groups"]["names"]
    printed = printed_top_genes(out)
    assert list(printed) == list(names.dtype.names)
    assert printed == {group: list(names[group][:8]) for group in names.dtype.names}
    back = anndata.read_h5ad(results)
    written = back.uns["rank_genes_groups"]["names"]
    assert written.dtype.names == names.dtype.names
    assert all(list(written[group]) == list(names[group]) for group in names.dtype.names)
    sc = pytest.importorskip("scanpy")  # scanpy's readers on the file: every group's rows
    assert set(sc.get.rank_genes_groups_df(back, None)["group"]) == set(names.dtype.names)
    sc.tl.filter_rank_genes_groups(back)


@pytest.mark.slow
def test_console_script_and_module_run(tmp_path):
    script = os.path.join(os.path.dirname(sys.executable), "vesk")
    for command in ([script], [sys.executable, "-m", "vesk"]):
        done = subprocess.run([*command, "demo", "--cells", "0"], capture_output=True, text=True, cwd=tmp_path)
        assert (done.returncode, done.stdout) == (2, "")
        assert done.stderr == "vesk: error: argument --cells: must be at least 1, not 0 (see 'vesk demo --help')\n"


# ---------------------------------------------------------------------------------------------------
# Numbers as printed and written


@pytest.mark.parametrize(
    "value, text",
    [
        (0.0, "< 1e-308"),
        (5e-320, "< 1e-308"),
        (2.3e-300, "2.3e-300"),
        (0.00042, "4.2e-4"),
        (0.0123, "0.012"),
        (1.0, "1.000"),
        (float("nan"), "nan"),
    ],
)
def test_p_values_as_printed(value, text):
    assert _report.format_p(value) == text


@pytest.mark.parametrize(
    "text, size",
    [
        ("0", 0),
        ("100", 100),
        ("64K", 65_536),
        ("64kb", 65_536),
        ("512M", 512 << 20),
        ("1.5GiB", 3 << 29),
        ("2T", 2 << 40),
    ],
)
def test_memory_budget_in_bytes_with_suffixes(text, size):
    assert cli.byte_size(text) == size


@pytest.mark.parametrize("storage", ["csr", "csc", "dense"])
def test_a_zarr_store_gives_the_table_of_the_h5ad_file(data, tmp_path, capsys, storage):
    h5ad = write_h5ad(data, tmp_path / "cells.h5ad", storage)
    anndata.read_h5ad(h5ad).write_zarr(tmp_path / "cells.zarr")
    tables = []
    for path in (h5ad, tmp_path / "cells.zarr"):
        out = tmp_path / f"table{len(tables)}.csv"
        code, printed, err = run(["markers", path, "--groupby", "cell_type", "--quiet", "--out", out], capsys)
        assert code == 0, err
        assert "read from disk" in printed
        tables.append(pd.read_csv(out))
    pd.testing.assert_frame_equal(*tables)


def test_a_small_memory_budget_and_a_spill_folder_give_the_same_table(h5ad, tmp_path, capsys):
    tables = []
    for options in ([], ["--memory-budget", "20K", "--tmp-dir", tmp_path]):
        out = tmp_path / f"table{len(tables)}.csv"
        code, _, err = run([*(a.format(h5ad=h5ad) for a in MARKERS), "--quiet", "--out", out, *options], capsys)
        assert code == 0, err
        tables.append(pd.read_csv(out))
    pd.testing.assert_frame_equal(*tables)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["table0.csv", "table1.csv"]  # nothing left behind


@pytest.mark.parametrize("n, text", [(1, "1 cell"), (0, "0 cells"), (2, "2 cells"), (12345, "12,345 cells")])
def test_plurals(n, text):
    assert _report.plural(n, "cell") == text


def test_package_warnings_speak_in_options(data, tmp_path, capsys):
    path = tmp_path / "counts.h5ad"
    write_h5ad(data, path)
    adata = anndata.read_h5ad(path)
    adata.X = adata.X.copy()
    adata.X.data = np.ceil(adata.X.data * 3)  # whole numbers, as counts are
    adata.write_h5ad(path)
    code, _, err = run(["markers", path, "--groupby", "cell_type", "--quiet"], capsys)
    assert code == 0
    assert err.count("\n") == 1 and err.startswith("vesk: warning: adata.X does not look log1p-transformed")
    assert "--layer 'lognorm'" in err and "--not-log1p" in err and "=" not in err


# ---------------------------------------------------------------------------------------------------
# Outputs: complete or absent, never the input


def interrupted_writer(at):
    """A writer that writes part of its file (its argument `at`), then is interrupted (as by Ctrl-C)."""

    def write(*args, **kwargs):
        with open(args[at], "wb") as partial:
            partial.write(b"half a file")
        raise KeyboardInterrupt

    return write


@pytest.mark.parametrize(
    "option, target, patch",
    [
        ("--out", "all.csv", (pd.DataFrame, "to_csv", interrupted_writer(1))),
        ("--write-h5ad", "with_results.h5ad", (cli, "with_results", interrupted_writer(1))),
    ],
)
@pytest.mark.parametrize("existing", [False, True])
def test_an_interrupted_output_leaves_nothing_partial(
    h5ad, tmp_path, capsys, monkeypatch, option, target, patch, existing
):
    path = tmp_path / target
    if existing:
        path.write_bytes(b"the earlier results")
    monkeypatch.setattr(*patch)
    code, _, err = run([*[a.format(h5ad=h5ad) for a in MARKERS], "--quiet", option, path], capsys)
    assert (code, err) == (130, "vesk: interrupted\n")
    assert os.listdir(tmp_path) == ([target] if existing else [])
    if existing:
        assert path.read_bytes() == b"the earlier results"


def test_an_output_with_a_long_name_in_a_wide_script_is_written(h5ad, tmp_path, capsys):
    out = tmp_path / ("\u8868" * 80 + ".csv")  # 243 bytes: the temporary name beside it must fit too
    code, _, err = run([*[a.format(h5ad=h5ad) for a in MARKERS], "--quiet", "--out", out], capsys)
    assert code == 0, err
    assert os.listdir(tmp_path) == [out.name]


def test_outputs_replace_what_was_there_whole(h5ad, tmp_path, capsys):
    out = tmp_path / "all.tsv"
    out.write_text("old\n")
    os.chmod(out, 0o640)
    code, _, err = run([*[a.format(h5ad=h5ad) for a in MARKERS], "--quiet", "--out", out], capsys)
    assert code == 0, err
    assert pd.read_csv(out, sep="\t").shape == (3 * 40, 14)
    assert os.stat(out).st_mode & 0o777 == 0o640  # the replaced file's permissions
    assert os.listdir(tmp_path) == ["all.tsv"]


def test_new_outputs_are_created_with_the_umask(h5ad, tmp_path, capsys):
    before = os.umask(0o027)
    try:
        code, _, err = run(
            [*[a.format(h5ad=h5ad) for a in MARKERS], "--quiet", "--out", tmp_path / "t.csv"]
            + ["--write-h5ad", tmp_path / "t.h5ad"],
            capsys,
        )
    finally:
        os.umask(before)
    assert code == 0, err
    assert {name: os.stat(tmp_path / name).st_mode & 0o777 for name in os.listdir(tmp_path)} == {
        "t.csv": 0o640,
        "t.h5ad": 0o640,
    }


# The step a Ctrl-C interrupts (done first on call `at`), and the files that are whole by then.
STEPS_AFTER_A_WRITE = {
    "between two outputs": ("with_results", 1, ["t.csv"]),
    "after the last output": ("close_input", 2, ["t.csv", "t.h5ad"]),  # the first call ends the checks
}


@pytest.mark.parametrize("step, at, whole", STEPS_AFTER_A_WRITE.values(), ids=STEPS_AFTER_A_WRITE.keys())
def test_an_interrupt_after_a_write_is_one_line_and_leaves_whole_files(
    h5ad, tmp_path, capsys, monkeypatch, step, at, whole
):
    real, calls = getattr(cli, step), []

    def interrupted(*args, **kwargs):
        calls.append(args)
        if len(calls) < at:
            return real(*args, **kwargs)
        if step == "close_input":
            real(*args, **kwargs)
        raise KeyboardInterrupt

    monkeypatch.setattr(cli, step, interrupted)
    argv = [*[a.format(h5ad=h5ad) for a in MARKERS], "--quiet", "--out", tmp_path / "t.csv"]
    code, out, err = run(argv + ["--write-h5ad", tmp_path / "t.h5ad"], capsys)
    assert (code, err) == (130, "vesk: interrupted\n")
    assert sorted(os.listdir(tmp_path)) == whole
    assert len(pd.read_csv(tmp_path / "t.csv")) == 120
    assert out.count("\nwrote ") == len(whole)


def test_group_names_with_commas_slashes_and_300_letters(data, tmp_path, capsys):
    pytest.importorskip("matplotlib")
    long = "L" * 300
    names = {"type0": "B, naive", "type1": "CD4+/CD25 T", "type2": long}
    path = write_h5ad(data, tmp_path / "cells.h5ad")
    adata = anndata.read_h5ad(path)
    adata.obs["cell_type"] = adata.obs["cell_type"].cat.rename_categories(names)
    adata.write_h5ad(path)
    figures, results = tmp_path / "figs", tmp_path / "with_results.h5ad"
    code, out, err = run(
        ["markers", path, "--groupby", "cell_type", "--group", "B, naive", "--group", long, "--groups", "CD4+/CD25 T"]
        + ["--top", "2", "--figures", figures, "--write-h5ad", results],
        capsys,
    )
    assert code == 0, err
    assert list(printed_top_genes(out)) == ["CD4+/CD25 T", "B, naive", long]
    written = sorted(os.listdir(figures))
    assert len(written) == 4 and all(len(name.encode()) <= 200 for name in written), written
    uns = anndata.read_h5ad(results).uns["rank_genes_groups"]
    assert uns["names"].dtype.names == ("CD4+/CD25 T", "B, naive", long)
    assert "pts" not in uns and "pts_rest" not in uns  # anndata cannot write the column of "CD4+/CD25 T"
    assert "'CD4+/CD25 T'" in err


@pytest.mark.parametrize("reference", [None, "type1"])
def test_each_group_is_said_to_be_compared_with_its_real_other_side(h5ad, capsys, reference):
    argv = [*[a.format(h5ad=h5ad) for a in MARKERS], "--groups", "type0", "--top", "1"]
    code, out, err = run(argv + (["--reference", reference] if reference else []), capsys)
    assert code == 0, err
    adata = anndata.read_h5ad(h5ad)
    counts = adata.obs["cell_type"].value_counts()
    other = f"the rest ({counts.sum() - counts['type0']:,} cells)" if reference is None else "'type1' (%d cells)"
    assert f"type0: {counts['type0']:,} cells vs {other.replace('%d', str(counts['type1']))}" in out
    assert ("in rest" in out) == (reference is None) and ("in ref" in out) == (reference is not None)


def test_files_hold_what_the_package_computes_with_scanpys_keywords(data, h5ad, tmp_path, capsys):
    out_csv, out_h5ad = tmp_path / "top.csv", tmp_path / "top.h5ad"
    settings = ["--n-genes", "5", "--corr-method", "bonferroni", "--rankby-abs", "--reference", "type2"]
    code, _, err = run(
        [*[a.format(h5ad=h5ad) for a in MARKERS], *settings, "--quiet", "--out", out_csv, "--write-h5ad", out_h5ad],
        capsys,
    )
    assert code == 0, err
    adata = anndata.read_h5ad(h5ad)
    vesk.rank_genes_groups(
        adata,
        "cell_type",
        n_genes=5,
        corr_method="bonferroni",
        rankby_abs=True,
        reference="type2",
        pts=True,
        tie_correct=True,  # as the command line's default
        method="wilcoxon",
    )
    expected = adata.uns["rank_genes_groups"]
    written = anndata.read_h5ad(out_h5ad).uns["rank_genes_groups"]
    table = pd.read_csv(out_csv, dtype=str)  # parsed by Python's float: older pandas parsers may miss the last bit
    for group in ("type0", "type1"):
        rows = table[table["group"] == group]
        assert rows["gene"].tolist() == list(expected["names"][group])
        adjusted, neg_log10 = (np.array([float(v) for v in rows[c]]) for c in ("pvalue_adj", "neg_log10_pvalue_adj"))
        np.testing.assert_array_equal(adjusted, expected["pvals_adj"][group])
        np.testing.assert_allclose(neg_log10, -np.log10(expected["pvals_adj"][group]), rtol=1e-12)
        for field in ("names", "scores", "pvals", "pvals_adj", "logfoldchanges"):
            np.testing.assert_array_equal(written[field][group], expected[field][group])
    assert written["params"]["corr_method"] == "bonferroni"


# ---------------------------------------------------------------------------------------------------
# Start-up and interrupts


@pytest.mark.parametrize("argv", [["--version"], ["--help"], ["markers", "--help"]])
def test_version_and_help_import_nothing_heavy(argv):
    code = (
        "import sys\nfrom vesk.cli import main\n"
        f"try:\n    main({argv!r})\nexcept SystemExit:\n    pass\n"
        "heavy = [m for m in ('anndata', 'scanpy', 'matplotlib', 'pandas', 'scipy', 'dask') if m in sys.modules]\n"
        "print('heavy:', heavy)"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "heavy: []"


# Python run by `vesk` in a child process: the command line, with a Ctrl-C (a real SIGINT) once its
# work is done, where the interpreter would otherwise end killed by the signal, without a word.
CTRL_C_AFTER_THE_WORK = {
    "after the last output": "signal.raise_signal(signal.SIGINT)\n",
    "as the output is flushed": (
        "class Out:\n"
        "    def __init__(self, stream): self.stream = stream\n"
        "    def __getattr__(self, name): return getattr(self.stream, name)\n"
        "    def flush(self): signal.raise_signal(signal.SIGINT)\n"
        "sys.stdout = Out(sys.stdout)\n"
    ),
}


@pytest.mark.slow
@pytest.mark.parametrize("then", CTRL_C_AFTER_THE_WORK.values(), ids=CTRL_C_AFTER_THE_WORK.keys())
def test_ctrl_c_once_the_work_is_done_is_one_line(h5ad, tmp_path, then):
    script = (
        "import signal, sys\nfrom vesk import cli\nreal = cli.main\n"
        "def main(argv=None):\n    code = real(argv)\n"
        + "".join(f"    {line}\n" for line in then.splitlines())
        + "    return code\ncli.main = main\ncli.run()\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script, "markers", h5ad, "--groupby", "cell_type", "--quiet", "--out", "t.csv"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        preexec_fn=interruptible,
    )
    assert (done.returncode, done.stderr) == (130, "vesk: interrupted\n")
    assert os.listdir(tmp_path) == ["t.csv"]
    assert len(pd.read_csv(tmp_path / "t.csv")) == 120


@pytest.mark.slow
@pytest.mark.parametrize("delay", [0.3, 0.8, 1.0, 1.2, 1.5])
def test_ctrl_c_at_any_moment_is_one_line(h5ad, tmp_path, delay):
    started = subprocess.Popen(
        [sys.executable, "-m", "vesk", "markers", h5ad, "--groupby", "cell_type", "--out", tmp_path / "t.csv"],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=interruptible,
    )
    time.sleep(delay)
    started.send_signal(signal.SIGINT)
    out, err = started.communicate(timeout=120)
    if started.returncode == 130:
        assert err == "vesk: interrupted\n"
        assert os.listdir(tmp_path) in ([], ["t.csv"])  # nothing, or the whole table
    else:  # finished before the signal
        assert started.returncode == 0 and "wrote" in out
        assert os.listdir(tmp_path) == ["t.csv"]
