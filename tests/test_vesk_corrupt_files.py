"""Damaged sparse matrices: an .h5ad file whose X, layer or .raw holds arrays that do not make a valid
CSR or CSC matrix is refused with a ValueError naming the file and the matrix, by
`vesk.rank_genes_groups` on the file opened backed and by the command line (one line, exit code 2,
nothing written); the same arrays in memory are refused by `vesk.wilcoxon`; and an engine abort never
reaches the user as it is."""

import hashlib
import shutil
import signal
import subprocess
import sys
import warnings
from types import SimpleNamespace

import anndata
import h5py
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
import vesk
import vesk._sources
import vesk._stored
import zarr
from vesk import _run, cli
from vesk._zarr import open_zarr

import vesk_backend

N_CELLS, N_GENES = 300, 25
TYPES = ["B", "NK", "T", "mono"]
VeskInputError = vesk.VeskInputError  # the package's error for input it cannot test, a ValueError


@pytest.fixture(scope="module")
def cells():
    """log1p of Poisson counts, float32 CSR with about a third of the values stored, 4 cell types."""
    rng = np.random.default_rng(2026)
    x = np.log1p(rng.poisson(0.45, size=(N_CELLS, N_GENES))).astype(np.float32)
    obs = pd.DataFrame(
        {"cell_type": pd.Categorical(rng.choice(TYPES, size=N_CELLS), categories=TYPES)},
        index=[f"cell{i}" for i in range(N_CELLS)],
    )
    return anndata.AnnData(X=sp.csr_matrix(x), obs=obs, var=pd.DataFrame(index=[f"gene{j}" for j in range(N_GENES)]))


ENCODINGS = {"csr": sp.csr_matrix, "csc": sp.csc_matrix}


def everywhere(cells, encoding):
    """`cells` with its values in `encoding` in X, in the layer "log1p" and in .raw."""
    adata = cells.copy()
    adata.X = ENCODINGS[encoding](cells.X)
    adata.layers["log1p"] = adata.X.copy()
    adata.raw = adata.copy()
    return adata


def written(cells, folder, suffix):
    """For each encoding, `cells` in X, the layer "log1p" and .raw, written to `folder` as .h5ad or .zarr."""
    paths = {encoding: folder / f"{encoding}{suffix}" for encoding in ENCODINGS}
    for encoding, path in paths.items():
        adata = everywhere(cells, encoding)
        if suffix == ".h5ad":
            adata.write_h5ad(path)
        else:
            adata.write_zarr(path)
    return paths


@pytest.fixture(scope="module")
def valid_files(cells, tmp_path_factory):
    """For each encoding, a file holding the values in X, in the layer "log1p" and in .raw, all valid."""
    return written(cells, tmp_path_factory.mktemp("valid"), ".h5ad")


# Where the matrix tested is stored, how vesk names it, and what chooses it in the API and the command line.
PLACES = {
    "X": ("X", "adata.X", {"use_raw": False}, ["--no-raw"]),
    "layer": ("layers/log1p", "adata.layers['log1p']", {"layer": "log1p"}, ["--layer", "log1p"]),
    "raw": ("raw/X", "adata.raw.X", {"use_raw": True}, ["--use-raw"]),
}


def replaced(array, position, value):
    changed = array.copy()
    changed[position] = value
    return changed


def swapped_where_rising(indptr):
    """indptr with an entry in the middle and the next one, larger, swapped: it decreases there."""
    k = len(indptr) // 2 + int(np.argmax(np.diff(indptr[len(indptr) // 2 :]) > 0))
    changed = indptr.copy()
    changed[k], changed[k + 1] = indptr[k + 1], indptr[k]
    assert changed[k] > changed[k + 1]
    return changed


def reshaped(rows, columns):
    return lambda s: {"shape": (s.shape[0] + rows, s.shape[1] + columns)}


# Kinds of damage to the arrays `s` (data, indices, indptr, shape) of a CSR or CSC matrix, with
# `s.n_minor` its columns (CSR) or rows (CSC): the arrays changed.
DAMAGES = {
    "index -1": lambda s: {"indices": replaced(s.indices, len(s.indices) // 2, -1)},
    "index n_minor": lambda s: {"indices": replaced(s.indices, len(s.indices) // 2, s.n_minor)},
    "index 2**31-1": lambda s: {"indices": replaced(s.indices, len(s.indices) // 2, 2**31 - 1)},
    "indptr negative": lambda s: {"indptr": replaced(s.indptr, len(s.indptr) // 2, -1)},
    "indptr decreasing": lambda s: {"indptr": swapped_where_rising(s.indptr)},
    "indptr one too long": lambda s: {"indptr": np.append(s.indptr, s.indptr[-1])},
    "indptr one too short": lambda s: {"indptr": s.indptr[:-1]},
    "indptr not from 0": lambda s: {"indptr": replaced(s.indptr, 0, 3)},
    "data one longer": lambda s: {"data": np.append(s.data, s.data[-1])},
    "indices one longer": lambda s: {"indices": np.append(s.indices, s.indices[-1])},
    "shape one row short": reshaped(-1, 0),
    "shape one row long": reshaped(1, 0),
    "shape one column short": reshaped(0, -1),
    "shape one column long": reshaped(0, 1),
}


def damaged_arrays(data, indices, indptr, shape, encoding, damage):
    """The arrays of a matrix with one kind of damage: (data, indices, indptr, shape)."""
    stored = SimpleNamespace(
        data=data, indices=indices, indptr=indptr, shape=tuple(shape), n_minor=shape[1 if encoding == "csr" else 0]
    )
    arrays = {"data": data, "indices": indices, "indptr": indptr, "shape": tuple(shape), **DAMAGES[damage](stored)}
    return arrays["data"], arrays["indices"], arrays["indptr"], arrays["shape"]


def damaged_copy(valid_files, tmp_path, encoding, place, damage):
    """A copy of the valid file of `encoding` with the matrix at `place` damaged (each array rewritten whole,
    in its own type, as HDF5 datasets need not be resizable)."""
    path = tmp_path / f"sample-{encoding}.h5ad"
    shutil.copyfile(valid_files[encoding], path)
    with h5py.File(path, "r+") as file:
        group = file[PLACES[place][0]]
        assert group.attrs["encoding-type"] == f"{encoding}_matrix"
        arrays = [group[name][:] for name in ("data", "indices", "indptr")]
        changed = damaged_arrays(*arrays, group.attrs["shape"], encoding, damage)
        for name, before, after in zip(("data", "indices", "indptr"), arrays, changed):
            if after is not before:
                del group[name]
                group.create_dataset(name, data=np.asarray(after, dtype=before.dtype))
        if changed[3] != tuple(group.attrs["shape"]):
            group.attrs["shape"] = np.asarray(changed[3], dtype=group.attrs["shape"].dtype)
    return path


def refusal(call):
    """The ValueError that `call()` raises; any other outcome (results, another exception, an engine
    abort, which is a BaseException) fails the test, saying which it was."""
    try:
        call()
    except ValueError as error:
        return error
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as error:
        pytest.fail(f"raised {type(error).__module__}.{type(error).__name__} instead of a ValueError: {error}")
    pytest.fail("returned results instead of raising a ValueError")


def assert_names_file_and_matrix(message, path, matrix):
    assert "\n" not in message, f"not one line: {message!r}"
    assert path.name in message, f"the file is not named: {message!r}"
    assert matrix in message, f"{matrix} is not named: {message!r}"


# ---------------------------------------------------------------------------------------------------
# The Python API on a file opened backed


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("encoding", ENCODINGS)
def test_the_undamaged_files_are_tested(valid_files, encoding, place):
    adata = anndata.read_h5ad(valid_files[encoding], backed="r")
    try:
        vesk.rank_genes_groups(adata, "cell_type", memory_budget=2_000, warn=False, **PLACES[place][2])
        assert adata.uns["rank_genes_groups"]["names"].dtype.names == tuple(TYPES)
    finally:
        adata.file.close()


# anndata reads a layer into memory as it opens a backed file, and itself refuses these: the refusal
# comes before vesk is called, and is refusal enough.
ANNDATA_REFUSES = {
    ("layer", damage)
    for damage in DAMAGES
    if damage.startswith(("shape", "data", "indices"))
    or damage in ("indptr one too long", "indptr one too short", "indptr not from 0")
}


@pytest.mark.parametrize("budget", [None, 2_000], ids=["default budget", "budget 2000"])
@pytest.mark.parametrize("damage", DAMAGES)
@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("encoding", ENCODINGS)
def test_a_damaged_file_is_refused_naming_the_file_and_the_matrix(
    valid_files, tmp_path, encoding, place, damage, budget
):
    path = damaged_copy(valid_files, tmp_path, encoding, place, damage)
    _, matrix, choice, _ = PLACES[place]
    try:
        adata = anndata.read_h5ad(path, backed="r")
    except Exception as refused:  # refused before vesk sees it: only where listed, and as a ValueError
        assert (place, damage) in ANNDATA_REFUSES and isinstance(refused, ValueError), (
            f"anndata refused to open the file: {refused!r}"
        )
        return
    try:
        error = refusal(lambda: vesk.rank_genes_groups(adata, "cell_type", memory_budget=budget, warn=False, **choice))
        assert_names_file_and_matrix(str(error), path, matrix)
        assert "rank_genes_groups" not in adata.uns
    finally:
        adata.file.close()


# ---------------------------------------------------------------------------------------------------
# The same damage in a zarr store, opened as the command line opens one (the matrices left in the store)


@pytest.fixture(scope="module")
def valid_stores(cells, tmp_path_factory):
    return written(cells, tmp_path_factory.mktemp("stores"), ".zarr")


def damaged_store(valid_stores, tmp_path, encoding, place, damage):
    path = tmp_path / f"sample-{encoding}.zarr"
    shutil.copytree(valid_stores[encoding], path)
    group = zarr.open_group(path / PLACES[place][0], mode="r+", use_consolidated=False)
    arrays = [group[name][:] for name in ("data", "indices", "indptr")]
    changed = damaged_arrays(*arrays, tuple(group.attrs["shape"]), encoding, damage)
    for name, before, after in zip(("data", "indices", "indptr"), arrays, changed):
        if after is not before:
            del group[name]
            group.create_array(name, data=np.asarray(after, dtype=before.dtype))
    if changed[3] != tuple(group.attrs["shape"]):
        group.update_attributes({"shape": [int(n) for n in changed[3]]})
    with warnings.catch_warnings():  # zarr notes that format 3 does not specify consolidated metadata
        warnings.simplefilter("ignore")
        zarr.consolidate_metadata(path)  # readers see the store through anndata's consolidated metadata
    return path


@pytest.mark.parametrize("damage", DAMAGES)
@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("encoding", ENCODINGS)
def test_a_damaged_zarr_store_is_refused_naming_the_store_and_the_matrix(
    valid_stores, tmp_path, encoding, place, damage
):
    path = damaged_store(valid_stores, tmp_path, encoding, place, damage)
    _, matrix, choice, _ = PLACES[place]
    try:
        adata = open_zarr(str(path))
    except vesk.VeskInputError as refused:  # a shape that is not the tables' is refused as the store is opened
        assert damage.startswith("shape"), f"refused as the store was opened: {refused!r}"
        assert_names_file_and_matrix(str(refused), path, matrix)
        return
    except ValueError as refused:  # anndata checks a layer's shape against the cells and genes
        assert place == "layer" and damage.startswith("shape"), f"anndata refused the store: {refused!r}"
        return
    error = refusal(lambda: vesk.rank_genes_groups(adata, "cell_type", memory_budget=2_000, warn=False, **choice))
    assert_names_file_and_matrix(str(error), path, matrix)
    assert "rank_genes_groups" not in adata.uns


@pytest.mark.parametrize("array", ["data", "indices", "indptr"])
def test_a_zarr_chunk_that_cannot_be_read_is_refused_naming_the_store_and_the_matrix(valid_stores, tmp_path, array):
    path = tmp_path / "sample.zarr"
    shutil.copytree(valid_stores["csr"], path)
    chunks = sorted(p for p in (path / "X" / array).rglob("*") if p.is_file() and not p.name.startswith((".z", "zarr")))
    chunks[len(chunks) // 2].write_bytes(b"not a chunk")
    adata = open_zarr(str(path))
    error = refusal(
        lambda: vesk.rank_genes_groups(
            adata, "cell_type", use_raw=False, memory_budget=2_000, warn=False, method="wilcoxon"
        )
    )
    assert_names_file_and_matrix(str(error), path, "adata.X")


# ---------------------------------------------------------------------------------------------------
# The same arrays in memory

# A CSR matrix one column wider than its arrays is a valid matrix with an empty last gene.
IN_MEMORY = [(e, d) for e in ENCODINGS for d in DAMAGES if (e, d) != ("csr", "shape one column long")]


@pytest.mark.parametrize("encoding, damage", IN_MEMORY)
def test_damaged_arrays_in_memory_are_refused(cells, encoding, damage):
    stored = ENCODINGS[encoding](cells.X)
    data, indices, indptr, shape = damaged_arrays(
        stored.data.copy(), stored.indices.copy(), stored.indptr.copy(), stored.shape, encoding, damage
    )
    try:
        matrix = ENCODINGS[encoding]((data, indices, indptr), shape=shape, copy=False)
    except ValueError:  # scipy's own checks refuse it
        return
    labels = cells.obs["cell_type"].to_numpy()
    refusal(lambda: vesk.wilcoxon(matrix, labels, warn=False))


# ---------------------------------------------------------------------------------------------------
# The command line

# Every kind of damage to X once, the encodings taking turns, and a few to a layer and to .raw (the
# API tests above try every combination; here it is the command line's handling that is tested).
CLI_CASES = [
    *[(("csr", "csc")[k % 2], "X", damage) for k, damage in enumerate(DAMAGES)],
    ("csr", "layer", "index n_minor"),
    ("csc", "layer", "data one longer"),
    ("csc", "raw", "index -1"),
    ("csr", "raw", "shape one column short"),
]


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.mark.slow
@pytest.mark.parametrize("encoding, place, damage", CLI_CASES)
def test_the_command_line_refuses_a_damaged_file_in_one_line(valid_files, tmp_path, encoding, place, damage):
    path = damaged_copy(valid_files, tmp_path, encoding, place, damage)
    before, out = digest(path), tmp_path / "markers.csv"
    _, matrix, _, options = PLACES[place]
    done = subprocess.run(
        [sys.executable, "-m", "vesk", "markers", str(path), "--groupby", "cell_type", "--out", str(out), *options],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
    )
    code = done.returncode
    assert code >= 0 and code not in (134, 139), f"crashed ({signal.Signals(abs(code) % 128).name}): {done.stderr}"
    assert code == 2, done.stderr
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("vesk: error:"), done.stderr
    assert str(path) in done.stderr and matrix in done.stderr, done.stderr
    assert not out.exists()
    assert digest(path) == before


# ---------------------------------------------------------------------------------------------------
# Engine aborts


def corrupting(chunk_test):
    """The chunk test run on a copy of its CSC chunk whose middle row index is out of range, as if the
    matrix had changed after vesk checked it: the engine aborts."""

    def run(x, *args):
        broken = x.copy()
        broken.indices[len(broken.indices) // 2] = x.shape[0] + 5
        return chunk_test(broken, *args)

    return run


def aborting(chunk_test):
    def run(*args):
        raise vesk_backend.PanicException("engine abort")

    return run


def break_engine(monkeypatch, failure):
    """Every chunk test (with or without group statistics) replaced by `failure` of it."""
    for table in (_run.CHUNK_TESTS, _run.WITH_STATS):
        for key, chunk_test in list(table.items()):
            monkeypatch.setitem(table, key, failure(chunk_test))


FAILURES = {"bad row index": corrupting, "PanicException": aborting}


@pytest.fixture(scope="module")
def csc_file(cells, tmp_path_factory):
    adata = cells.copy()
    adata.X = adata.X.tocsc()
    path = tmp_path_factory.mktemp("csc") / "cells.h5ad"
    adata.write_h5ad(path)
    return path


# Entry points over the CSC file, opened backed or read into memory: (backed, call on the AnnData object).
ENTRIES = {
    "wilcoxon": (False, lambda a: vesk.wilcoxon(a.X, a.obs["cell_type"].to_numpy(), warn=False)),
    "rank_genes_groups": (False, lambda a: vesk.rank_genes_groups(a, "cell_type", warn=False, method="wilcoxon")),
    "rank_genes_groups with pts": (
        False,
        lambda a: vesk.rank_genes_groups(a, "cell_type", pts=True, warn=False, method="wilcoxon"),
    ),
    "rank_genes_groups backed": (True, lambda a: vesk.rank_genes_groups(a, "cell_type", warn=False, method="wilcoxon")),
}


@pytest.mark.parametrize("failure", FAILURES)
@pytest.mark.parametrize("entry", ENTRIES)
def test_an_engine_abort_is_an_input_error(csc_file, monkeypatch, entry, failure):
    backed, call = ENTRIES[entry]
    adata = anndata.read_h5ad(csc_file, backed="r" if backed else None)
    break_engine(monkeypatch, FAILURES[failure])
    try:
        error = refusal(lambda: call(adata))
        assert isinstance(error, VeskInputError), f"a plain {type(error).__name__}: {error}"
        assert "rank_genes_groups" not in adata.uns
    finally:
        if backed:
            adata.file.close()


@pytest.mark.parametrize("failure", FAILURES)
def test_an_engine_abort_on_the_command_line_is_one_line(csc_file, tmp_path, monkeypatch, capsys, failure):
    break_engine(monkeypatch, FAILURES[failure])
    out = tmp_path / "markers.csv"
    try:
        code = cli.main(["markers", str(csc_file), "--groupby", "cell_type", "--quiet", "--out", str(out)])
    except vesk_backend.PanicException as abort:
        pytest.fail(f"the engine abort reached the user: {abort}")
    err = capsys.readouterr().err
    assert code == 2, err
    assert err.count("\n") == 1 and err.startswith("vesk: error:"), err
    assert not out.exists()


@pytest.mark.parametrize("budget", [None, 0], ids=["whole copy", "by panels"])
def test_an_engine_abort_while_csr_is_converted_is_an_input_error(cells, monkeypatch, budget):
    def aborted(*args):
        raise vesk_backend.PanicException("the entries of column 3 changed while they were read")

    monkeypatch.setattr(vesk._sources._kernels, "csr_to_csc", aborted)
    monkeypatch.setattr(vesk._stored._kernels, "csr_to_csc", aborted)
    error = refusal(lambda: vesk.wilcoxon(cells.X, cells.obs["cell_type"].to_numpy(), memory_budget=budget))
    assert isinstance(error, VeskInputError) and "column 3 changed" in str(error), error
