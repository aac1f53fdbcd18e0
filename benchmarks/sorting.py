"""Benchmark the float32 sorting kernels of vesk_backend against NumPy.

Usage:
    python benchmarks/sorting.py [--quick]

Timed:
  * ``argsort_vesk(x)`` vs ``np.argsort(x, kind="stable")`` on 1-d float32.
  * ``sort_along_axis_0_inplace_vesk(x)`` vs NumPy sorting the columns of a
    Fortran-ordered float32 matrix.
  * a small-n argsort probe to locate where the comparison-sort / radix
    switch point should sit.

Two kinds of data are used:
  * ``uniform``: uniform random float32 in [0, 1).
  * ``sc``: single-cell-like expression values, i.e. log1p of
    library-size-normalised gamma-Poisson (negative-binomial) counts with
    ~85-90 % zeros.  These are very tie-heavy: most entries are exactly 0.

Every timing is the best of several repetitions measured with
``time.perf_counter``; fast calls are looped many times per repetition so
that the clock resolution and call overhead do not dominate.  All results
are checked against NumPy before anything is timed.

Calls cycle through a pool of distinct inputs of the same size and kind
rather than sorting one array over and over: for small n the branch
predictor otherwise learns the comparison outcomes of that one input and
comparison sorts (ours and NumPy's) look up to ~3x faster than they are.
"""

from __future__ import annotations

import argparse
import gc
import os
import platform
import sys
import time

import numpy as np
from common import table

import vesk_backend

SEED = 20240611


# --------------------------------------------------------------------------
# data
# --------------------------------------------------------------------------


def make_uniform(rng: np.random.Generator, shape) -> np.ndarray:
    return rng.random(shape, dtype=np.float32)


def make_sc(rng: np.random.Generator, shape) -> np.ndarray:
    """log1p(counts / library_size * 1e4) with ~85-90 % zeros, as float32.

    Rows are cells, columns are genes.  Counts are gamma-Poisson (i.e.
    negative binomial) with a per-cell library size; the per-gene mean is
    chosen so that the fraction of zeros lands between 85 % and 90 %.
    """
    if isinstance(shape, int):
        n_cells, n_genes, squeeze = shape, 1, True
    else:
        (n_cells, n_genes), squeeze = shape, False

    # Integer library sizes (total counts per cell), log-normal around ~5000.
    lib = np.maximum(np.rint(rng.lognormal(np.log(5000.0), 0.5, n_cells)), 200.0)
    size_factor = lib / np.median(lib)

    k = 0.3  # gamma shape (NB size); smaller -> more over-dispersed
    target_zero = rng.uniform(0.85, 0.90, n_genes)
    # For NB(mean m, size k): P(0) = (1 + m/k)^-k  =>  m = k (P0^(-1/k) - 1)
    gene_mean = k * (target_zero ** (-1.0 / k) - 1.0)

    out = np.empty((n_cells, n_genes), dtype=np.float32, order="F")
    for j in range(n_genes):
        mu = gene_mean[j] * size_factor
        lam = rng.gamma(k, mu / k)
        counts = rng.poisson(lam).astype(np.float64)
        out[:, j] = np.log1p(counts / lib * 1e4).astype(np.float32)
    return out[:, 0].copy() if squeeze else out


MAKERS = {"uniform": make_uniform, "sc": make_sc}


# --------------------------------------------------------------------------
# timing helpers
# --------------------------------------------------------------------------


POOL_ELEMENTS = 1 << 18  # ~1 MiB of float32 per pool: distinct inputs, still cache-friendly
MAX_POOL = 1024


def pool_size(elements_per_input: int) -> int:
    return max(1, min(MAX_POOL, POOL_ELEMENTS // max(1, elements_per_input)))


def make_pool(make, rng, n: int) -> list[np.ndarray]:
    """Distinct contiguous 1-d inputs of length n, drawn as one sample."""
    count = pool_size(n)
    big = make(rng, n * count)
    return [big[i * n : (i + 1) * n].copy() for i in range(count)]


def best_of_looped(fn, pool, repeat: int, min_batch_s: float) -> float:
    """Best per-call time (seconds) of ``fn(a)`` for ``a`` cycling over ``pool``.

    ``fn`` must not mutate its argument.  The number of calls per
    repetition is calibrated so that one repetition lasts at least
    ``min_batch_s``; the minimum over ``repeat`` repetitions is returned.
    """
    for a in pool:  # warm-up (page faults, lazy init, caches)
        fn(a)

    def run(number):
        seq = [pool[i % len(pool)] for i in range(number)]
        t0 = time.perf_counter()
        for a in seq:
            fn(a)
        return (time.perf_counter() - t0) / number

    number = len(pool)
    while True:
        per_call = run(number)
        if per_call * number >= min_batch_s:
            break
        number = max(2 * number, int(1.2 * min_batch_s / max(per_call, 1e-9)) + 1)
    best = per_call
    gcold = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeat - 1):
            best = min(best, run(number))
    finally:
        if gcold:
            gc.enable()
    return best


def best_of_fresh(fn, srcs, work: np.ndarray, min_reps: int, budget_s: float, max_reps: int = 500) -> float:
    """Best time of ``fn(work)`` where ``work`` is refilled (untimed) from
    the next input in ``srcs`` before every call.  Used for in-place sorts,
    where the input has to be restored between calls.  Each call is timed
    individually; these calls take tens of microseconds or more, far above
    the clock resolution.
    """
    np.copyto(work, srcs[0])
    fn(work)  # warm-up
    best = float("inf")
    reps = 0
    start = time.perf_counter()
    gcold = gc.isenabled()
    gc.disable()
    try:
        while reps < min_reps or (time.perf_counter() - start < budget_s and reps < max_reps):
            np.copyto(work, srcs[reps % len(srcs)])
            t0 = time.perf_counter()
            fn(work)
            best = min(best, time.perf_counter() - t0)
            reps += 1
    finally:
        if gcold:
            gc.enable()
    return best


def fmt_us(seconds: float) -> str:
    us = seconds * 1e6
    if us < 10:
        return f"{us:.3f}"
    if us < 1000:
        return f"{us:.1f}"
    return f"{us:.0f}"


# --------------------------------------------------------------------------
# benchmarks
# --------------------------------------------------------------------------


def np_stable_argsort(x):
    return np.argsort(x, kind="stable")


def check_argsort(x: np.ndarray, kind: str) -> None:
    ours = vesk_backend.argsort_vesk(x)
    ref = np.argsort(x, kind="stable")
    if ours.dtype != np.uintp or not np.array_equal(ours, ref):
        raise SystemExit(f"argsort_vesk mismatch: n={x.size} kind={kind} dtype={ours.dtype}")


def bench_argsort(sizes, cfg, rng, title):
    rows = []
    for n in sizes:
        for kind, make in MAKERS.items():
            pool = make_pool(make, rng, n)
            for x in pool:
                check_argsort(x, kind)
            t_ours = best_of_looped(vesk_backend.argsort_vesk, pool, cfg.repeat, cfg.min_batch_s)
            t_np = best_of_looped(np_stable_argsort, pool, cfg.repeat, cfg.min_batch_s)
            zeros = f"{np.mean([np.mean(x == 0) for x in pool]) * 100:.0f}%"
            rows.append([f"{n:,}", kind, zeros, str(len(pool)), fmt_us(t_ours), fmt_us(t_np), f"{t_np / t_ours:.2f}"])
    table(title, ["n", "kind", "zeros", "inputs", "ours (us)", "numpy (us)", "numpy/ours"], rows)


def bench_columns(shapes, cfg, rng):
    # Fairness: our sort works in place, so every repetition first restores
    # a Fortran-ordered working buffer from the pristine input (untimed) and
    # then times only the sort call.  NumPy's in-place ndarray.sort(axis=0)
    # is timed exactly the same way on its own Fortran buffer; that is the
    # like-for-like comparison.  np.sort(x, axis=0) is timed as-is; it makes
    # its own copy internally, so the cost of a plain Fortran copy of the
    # input is reported alongside for reference.
    rows = []
    for n_rows, n_cols in shapes:
        for kind, make in MAKERS.items():
            count = min(8, pool_size(n_rows * n_cols))
            srcs = [np.asfortranarray(make(rng, (n_rows, n_cols))) for _ in range(count)]
            work = np.empty_like(srcs[0], order="F")
            for src in srcs:
                ref = np.sort(src, axis=0)
                np.copyto(work, src)
                vesk_backend.sort_along_axis_0_inplace_vesk(work)
                if not np.array_equal(work, ref):
                    raise SystemExit(f"sort_along_axis_0_inplace_vesk mismatch: {n_rows}x{n_cols} {kind}")
                np.copyto(work, src)
                work.sort(axis=0)
                if not np.array_equal(work, ref):
                    raise SystemExit("ndarray.sort(axis=0) disagrees with np.sort")

            t_ours = best_of_fresh(vesk_backend.sort_along_axis_0_inplace_vesk, srcs, work, cfg.min_reps, cfg.budget_s)
            t_np_inplace = best_of_fresh(lambda a: a.sort(axis=0), srcs, work, cfg.min_reps, cfg.budget_s)
            t_np_sort = best_of_looped(lambda a: np.sort(a, axis=0), srcs, cfg.repeat, cfg.min_batch_s)
            t_copy = best_of_looped(lambda a: np.copy(a, order="F"), srcs, cfg.repeat, cfg.min_batch_s)
            rows.append(
                [
                    f"{n_rows:,}",
                    str(n_cols),
                    kind,
                    fmt_us(t_ours),
                    fmt_us(t_np_inplace),
                    fmt_us(t_np_sort),
                    fmt_us(t_copy),
                    f"{t_np_inplace / t_ours:.2f}",
                    f"{t_np_sort / t_ours:.2f}",
                ]
            )
    table(
        "column sort: sort_along_axis_0_inplace_vesk vs NumPy (float32, Fortran order)\n"
        "  ours / np inplace: time of the in-place sort only, buffer refilled untimed each rep\n"
        "  np.sort: np.sort(x, axis=0) including its internal copy; copy: np.copy(x, order='F')",
        [
            "rows",
            "cols",
            "kind",
            "ours (us)",
            "np inplace (us)",
            "np.sort (us)",
            "copy (us)",
            "inplace/ours",
            "np.sort/ours",
        ],
        rows,
    )


# --------------------------------------------------------------------------
# main
# --------------------------------------------------------------------------


class Config:
    def __init__(self, quick: bool):
        self.quick = quick
        if quick:
            self.repeat = 3  # repetitions of looped timings
            self.min_batch_s = 0.004  # minimum length of one looped repetition
            self.min_reps = 3  # minimum repetitions of in-place timings
            self.budget_s = 0.05  # time budget per in-place timing
            self.argsort_sizes = [10**2, 10**3, 10**4, 10**5]
            self.column_shapes = [(10**3, 10), (10**4, 10), (10**5, 5)]
        else:
            self.repeat = 7
            self.min_batch_s = 0.05
            self.min_reps = 7
            self.budget_s = 0.4
            self.argsort_sizes = [10**2, 10**3, 10**4, 10**5, 10**6]
            self.column_shapes = [(10**3, 20), (10**4, 20), (10**5, 20)]
        self.probe_sizes = [32, 64, 128, 192, 256, 384, 512, 1024, 2048]


def print_machine():
    u = platform.uname()
    print("machine")
    print(f"  processor : {platform.processor() or u.machine}")
    print(f"  uname     : {u.system} {u.release} {u.machine} ({u.node})")
    print(f"  cpus      : {os.cpu_count()}")
    print(f"  python    : {platform.python_version()} ({platform.python_implementation()})")
    print(f"  numpy     : {np.__version__}")
    try:
        from numpy._core._multiarray_umath import __cpu_features__ as feats

        wanted = ["SSE42", "AVX2", "AVX512F", "AVX512_SKX", "AVX512_ICL", "AVX512_SPR"]
        have = [f for f in wanted if feats.get(f)]
        print(f"  numpy SIMD: {' '.join(have) if have else 'baseline only'}")
    except Exception:
        pass
    print(f"  module    : {vesk_backend.__file__}")
    print()


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repetitions and smaller sizes")
    args = parser.parse_args(argv)
    cfg = Config(args.quick)
    rng = np.random.default_rng(SEED)

    print_machine()
    t_start = time.perf_counter()
    mode = "quick" if cfg.quick else "full"
    print(
        f"mode: {mode}; looped timings best of {cfg.repeat} reps of >= {cfg.min_batch_s * 1e3:g} ms;"
        f" in-place timings best of >= {cfg.min_reps} reps / {cfg.budget_s:g} s"
    )

    bench_argsort(cfg.argsort_sizes, cfg, rng, 'argsort: argsort_vesk vs np.argsort(kind="stable") (float32)')
    bench_columns(cfg.column_shapes, cfg, rng)
    bench_argsort(cfg.probe_sizes, cfg, rng, "small-n argsort probe (comparison-sort / radix switch point)")

    print(f"\ntotal benchmark time: {time.perf_counter() - t_start:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
