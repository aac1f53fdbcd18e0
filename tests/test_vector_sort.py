"""The sorts of the ranking under every instruction-set level: VESK_SIMD forces one (a level the CPU lacks
falls back to the best it has), and the level is read once per process, so each runs in a subprocess.

Checked through argsort (against NumPy's stable argsort: the items are (key, position)) and through the
sparse one-vs-rest test (against SciPy's mannwhitneyu: the items are (key, group); its fold changes
against NumPy's expm1), on inputs that a
quicksort gets wrong (all equal, sorted, reversed, organ pipes, few distinct values), the special
values, lengths around every vector width and sorting-network size, keys narrow enough for compact
32-bit items and keys too wide for them, and few and many groups.
"""

import os
import subprocess
import sys

import numpy as np
import pytest
import reference
import scipy.sparse as sps
import scipy.stats as stats

import vesk_backend as vb

LEVELS = ["avx512", "avx2", "portable"]
LENGTHS = [*range(0, 300), 511, 512, 513, 1023, 1025, 2047, 2049, 4097, 10007, 70001]


def column(pattern, n, rng):
    """n float32 values in one of the patterns below."""
    ramp = np.arange(n, dtype=np.float64)
    values = {
        "random": lambda: rng.normal(size=n),  # keys too wide for compact items
        "log1p counts": lambda: np.log1p(rng.poisson(3.0, n)),
        "all equal": lambda: np.full(n, 1.5),
        "sorted": lambda: ramp,
        "reversed": lambda: ramp[::-1],
        "organ pipe": lambda: np.minimum(ramp, ramp[::-1]),
        "two values": lambda: rng.integers(0, 2, n) * 2.5,
        # Few enough levels to count, too many to match with vector compares.
        "sixty levels": lambda: rng.integers(1, 61, n) / 2.0,
        # Too many levels to count, in runs of about nine that cross every block of vector lanes.
        "long runs": lambda: rng.integers(0, max(200, n // 9), n) / 4.0,
        "special": lambda: rng.choice([np.nan, -np.inf, np.inf, -0.0, 0.0, -1.0, 3.0, 1e30], n),
    }[pattern]()
    return np.asarray(values, dtype=np.float32)


PATTERNS = ["random", "log1p counts", "all equal", "sorted", "reversed", "organ pipe", "two values", "special"]


def check_argsort(rng):
    for n in LENGTHS:
        for pattern in PATTERNS:
            x = column(pattern, n, rng)
            np.testing.assert_array_equal(
                vb.argsort_vesk(x), np.argsort(x, kind="stable"), err_msg=f"argsort of {n} {pattern}"
            )


def check_against_scipy(test, p, U, labels, ranked, g, others, where):
    """U of group g's values against the others' (rows of `ranked`), and p where SciPy defines it as we do."""
    n_group, n_others = np.count_nonzero(labels == g), np.count_nonzero(others)
    for j in range(ranked.shape[1]):
        want = stats.mannwhitneyu(ranked[labels == g, j], ranked[others, j], method="asymptotic")
        assert U[g, j] == want.statistic, f"{test} {where}: group {g} column {j}"
        # Within 0.5 of its mean, the continuity correction flips z where SciPy clips p at 1.
        if abs(U[g, j] - n_group * n_others / 2) >= 0.5:
            np.testing.assert_allclose(p[g, j], want.pvalue, rtol=1e-9, err_msg=f"{test} {where}: group {g} column {j}")


def check_ranking(rng):
    """Sparse one-vs-rest and one-vs-reference U and p against mannwhitneyu on a dense copy ranked the
    sparse way: implicit zeros lowest (as -inf), stored NaN highest (as +inf; no stored infinity here)."""
    sizes = [(60, 3, 0.9), (257, 5, 0.6), (3000, 300, 0.5), (20000, 4, 0.3), (140000, 3, 0.95)]
    for n_rows, n_groups, density in sizes:
        labels = rng.integers(0, n_groups, n_rows)
        grpc = reference.make_groups(labels, n_groups)
        against_0 = reference.make_groups(labels, n_groups, ref=0)
        patterns = ["random", "log1p counts", "two values", "sorted", "special", "sixty levels", "long runs"]
        for pattern in patterns if n_rows < 100000 else ["long runs"]:  # columns past the vector passes' size
            stored = rng.random((n_rows, 3)) < density
            x = np.zeros((n_rows, 3), dtype=np.float32)
            x[stored] = column(pattern, n_rows * 3, rng).reshape(n_rows, 3)[stored]
            if pattern == "special":
                x[np.isinf(x)] = 7.0
            matrix = sps.csc_matrix((x[stored], np.nonzero(stored)), shape=x.shape)
            assert matrix.nnz == stored.sum()
            p, U, _, fold_changes = vb.csc_ovr_mwu_kernel_over_contiguous_col_chunk_vesk(
                matrix, 0, 3, grpc, True, True, True, False, "two-sided"
            )
            if pattern == "log1p counts":  # expm1 of every stored value, vectorised for the level too
                want = reference.fold_changes(x, grpc, is_log1p=True, exp_post_agg=False)
                np.testing.assert_allclose(fold_changes, want, rtol=2e-6, err_msg=f"{n_rows} rows fold changes")
            ranked = np.where(stored, np.where(np.isnan(x), np.inf, x), -np.inf).astype(np.float64)
            where = f"{n_rows} rows, {n_groups} groups, {pattern}"
            for g in np.unique(labels):
                check_against_scipy("one-vs-rest", p, U, labels, ranked, g, labels != g, where)
            if n_groups > 10:  # the one-vs-reference tests of a few groups are enough
                continue
            p, U, _, _ = vb.csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk(
                matrix, 0, 3, against_0, True, True, True, False, "two-sided"
            )
            for g in range(1, n_groups):
                check_against_scipy("against group 0", p, U, labels, ranked, g, labels == 0, where)


def check_every_case():
    rng = np.random.default_rng(2027)
    check_argsort(rng)
    check_ranking(rng)


# Where the level has a vector sort, the engine runs it, AVX2's or the radix sort by size, whichever the
# first columns of that size ran fastest (unset: the first columns take them in turn): VESK_SORT makes
# the level's vector sort or the radix sort run wherever it can, so that each is checked at every length.
@pytest.mark.parametrize(
    ("level", "sort"),
    [
        ("avx512", "vector"),
        ("avx512", "radix"),
        ("avx512", ""),
        ("avx2", "vector"),
        ("avx2", "radix"),
        ("avx2", ""),
        ("portable", ""),
    ],
)
def test_sorts_and_ranks_at_every_level(level, sort):
    here = os.path.dirname(os.path.abspath(__file__))
    code = f"import sys; sys.path.insert(0, {here!r}); import test_vector_sort; test_vector_sort.check_every_case()"
    done = subprocess.run(
        [sys.executable, "-c", code],
        env={**os.environ, "VESK_SIMD": level, "VESK_SORT": sort},
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stderr[-3000:]


@pytest.mark.parametrize(
    ("module", "setting", "refused"),
    [
        ("vesk_backend", "avx-512", True),  # a misspelt level once meant "best"
        ("vesk_backend", "AVX2", True),  # names are exact
        ("vesk_backend", "best", True),
        ("vesk._kernels", "avx-512", True),  # imports vesk_backend, which refuses it
        ("vesk_backend", "", False),  # set but empty: as if unset
        ("vesk._kernels", "portable", False),
    ],
)
def test_unknown_level_refused_at_import(module, setting, refused):
    done = subprocess.run(
        [sys.executable, "-c", f"import {module}"],
        env={**os.environ, "VESK_SIMD": setting},
        capture_output=True,
        text=True,
    )
    if refused:
        assert done.returncode != 0
        levels = "avx512, avx2 or portable (or unset for the best level of the CPU)"
        assert f"ValueError: VESK_SIMD must be {levels}, not '{setting}'" in done.stderr
    else:
        assert done.returncode == 0, done.stderr[-3000:]


@pytest.mark.parametrize(("setting", "refused"), [("vectors", True), ("Radix", True), ("", False), ("radix", False)])
def test_unknown_sort_refused_at_import(setting, refused):
    done = subprocess.run(
        [sys.executable, "-c", "import vesk_backend"],
        env={**os.environ, "VESK_SORT": setting},
        capture_output=True,
        text=True,
    )
    if refused:
        choices = "vector or radix (or unset for the faster on this CPU, measured)"
        assert f"ValueError: VESK_SORT must be {choices}, not '{setting}'" in done.stderr
    else:
        assert done.returncode == 0, done.stderr[-3000:]
