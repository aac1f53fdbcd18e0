"""Helpers shared by the test modules: the alternatives, exact error matching, group containers with a
field replaced, test data (log1p counts, memory layouts, CSR with unsorted indices), optional imports
that CI requires, and the mypy run of the typing tests.

Imported as `import helpers` (pytest puts this folder on sys.path, as for reference.py).
"""

import os
import re
import subprocess
import sys
import warnings
from types import SimpleNamespace

import numpy as np
import pytest
import scipy.sparse as sp

ALTERNATIVES = ["two-sided", "greater", "less"]


def raises_exactly(exc, message):
    """pytest.raises that wants the whole message, not a part of it."""
    return pytest.raises(exc, match="^" + re.escape(message) + "$")


def with_attr(obj, **changes):
    """A plain object with the attributes of `obj` (a group container or a sparse record), some replaced."""
    return SimpleNamespace(**{**vars(obj), **changes})


def uintp(*values):
    return np.array(values, dtype=np.uintp)


def chunk_test(
    fn,
    x,
    lb,
    ub,
    grpc,
    *,
    is_log1p=False,
    use_continuity=True,
    tie_correct=True,
    exp_post_agg=False,
    alternative="two-sided",
):
    """Calls a chunk test with the flags by name (defaults: continuity and tie correction on)."""
    with np.errstate(all="ignore"):
        return fn(x, lb, ub, grpc, is_log1p, use_continuity, tie_correct, exp_post_agg, alternative)


def log_counts(rng, n_rows, n_cols, dtype=np.float64):
    """log1p of Poisson counts, mostly zeros and many ties: column 0 nearly empty, column 1 nearly full,
    the last one all zero."""
    lam = rng.choice([0.05, 0.3, 1.0, 5.0], size=n_cols)
    lam[0], lam[1], lam[-1] = 0.02, 5.0, 0.0
    return np.log1p(rng.poisson(lam, size=(n_rows, n_cols))).astype(dtype)


def _strided(values):
    """A view every 2nd row and 3rd column of a larger array whose other entries are NaN."""
    n, m = values.shape
    big = np.full((2 * n, 3 * m), np.nan, dtype=values.dtype)
    big[::2, ::3] = values
    return big[::2, ::3]


# Arrays equal to the given 2-d array, laid out in memory in four ways.
LAYOUTS = {
    "C": np.ascontiguousarray,
    "F": np.asfortranarray,
    "strided": _strided,
    "reversed": lambda values: values[::-1, ::-1].copy()[::-1, ::-1],
}


def unsorted_csr(x):
    """A new CSR matrix of `x` whose column indices run backwards within every row (`x` is left as it is)."""
    csr = sp.csr_matrix(x, copy=True)
    for r in range(csr.shape[0]):
        row = slice(csr.indptr[r], csr.indptr[r + 1])
        csr.indices[row], csr.data[row] = csr.indices[row][::-1].copy(), csr.data[row][::-1].copy()
    csr.has_sorted_indices = False
    return csr


def required_import(name, variable):
    """Imports the module `name`; where it is missing the test module is skipped, unless the environment
    variable `variable` is 1 (CI sets it), which makes that a failure."""
    if os.environ.get(variable) == "1":
        return __import__(name, fromlist=["_"])
    return pytest.importorskip(name)


def mypy(tmp_path, *arguments):
    """Runs mypy --no-incremental from `tmp_path` (outside the checkout) with a cache there; asserts it passes."""
    pytest.importorskip("mypy")
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"), *arguments],
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stdout + done.stderr


def pbmc68k_reduced():
    """scanpy's pbmc68k_reduced (.X scaled, .raw log-normalised), with .raw's values also as the layer
    "lognorm"; scanpy as `required_import` takes it."""
    sc = required_import("scanpy", "VESK_REQUIRE_SCANPY")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        adata = sc.datasets.pbmc68k_reduced()
    adata.layers["lognorm"] = adata.raw.X.copy()
    return adata


# The tables of a rank_genes_groups result in .uns that are compared between runs.
RESULT_TABLES = ("names", "scores", "pvals", "pvals_adj", "logfoldchanges")


def uns_tables(adata, key="rank_genes_groups"):
    return {table: adata.uns[key][table] for table in RESULT_TABLES}


def assert_same_uns(got, expected):
    """Two uns_tables results are equal bit for bit, field by field (dtypes too)."""
    for table in RESULT_TABLES:
        assert got[table].dtype == expected[table].dtype
        for field in expected[table].dtype.names:
            np.testing.assert_array_equal(got[table][field], expected[table][field], err_msg=f"{table} {field}")
