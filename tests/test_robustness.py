"""Robustness: a bounded run of the fuzzer, leaks on success and error paths, and chunk tests on
threads racing in-place writers of their inputs."""

import gc
import os
import subprocess
import sys
import threading
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
import reference
import scipy.sparse
from helpers import uintp as u
from helpers import with_attr

import vesk_backend as vb

FUZZ = Path(__file__).resolve().parents[1] / "tools" / "fuzz.py"
UNDER_SANITIZER = "asan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.slow
def test_bounded_fuzz_run_finds_no_fault():
    # A child process: a crash ends the run, not pytest. The fuzzer runs its cases in a child of its own
    # and reports any fault with the seed and case number to replay it (`--seed S --case K`).
    run = subprocess.run(
        [sys.executable, str(FUZZ), "--cases", "5000", "--seed", "20261214"],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert run.returncode == 0, run.stdout[-20000:] + run.stderr[-5000:]
    assert "5000 run" in run.stdout


# ---------------------------------------------------------------------------------------------
# leaks

CALLS = 2000
# The success cases of the chunk tests, argsort and chunk extraction allocate and free tens of KB per
# call (working copies of the chunk, sorted blocks, argsorts, results): 2000 calls move well over 30 MB
# through the allocator, so keeping what one call allocates would show as tens of MB. After the warm-up
# calls the allocator reuses its memory, and the resident size moves by well under 1 MB. 8 MB leaves
# room for that noise and still catches a leak of 4 KB or more per call. (Calls that allocate little,
# such as the p-value or a failed argument conversion, are checked by the reference counts.)
RSS_GROWTH_LIMIT = 8 * 2**20


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def sparse(matrix, data_dtype=None, indptr_dtype=None, **changes):
    """A plain object with the four attributes of a scipy sparse matrix, dtypes changed as asked."""
    fields = dict(data=matrix.data, indices=matrix.indices, indptr=matrix.indptr, shape=tuple(matrix.shape))
    if data_dtype is not None:
        fields["data"] = fields["data"].astype(data_dtype)
    if indptr_dtype is not None:
        fields["indptr"] = fields["indptr"].astype(indptr_dtype)
    return SimpleNamespace(**{**fields, **changes})


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    n_rows, n_cols = 100, 32
    x32 = np.asfortranarray(np.log1p(rng.poisson(1.0, (n_rows, n_cols))).astype(np.float32))
    labels = rng.integers(0, 5, n_rows)
    d = SimpleNamespace(
        x32=x32,
        x64=x32.astype(np.float64),
        c_order=np.ascontiguousarray(x32),
        readonly=x32.copy(order="F"),
        vector=rng.standard_normal(5000).astype(np.float32),
        sorted_a=np.sort(rng.standard_normal(3000).astype(np.float32)),
        sorted_b=np.sort(rng.standard_normal(2000).astype(np.float32)),
        rows=rng.integers(0, n_rows, 400).astype(np.uintp),
        ovo=reference.make_groups(labels, ref=1),
        ovr=reference.make_groups(labels, ref=-1),
        csr=sparse(scipy.sparse.csr_matrix(x32)),
        csc=sparse(scipy.sparse.csc_matrix(x32)),
        ints=np.sort(rng.integers(-1000, 1000, 3000)).astype(np.int32),
        target=np.zeros(5000, np.float32),
        positions=rng.integers(0, 5000, 5000).astype(np.uintp),
    )
    d.readonly.flags.writeable = False
    d.summed = np.abs(rng.standard_normal((5, n_cols))) * 20
    # A reference code beyond the groups, with indptr long enough to look it up: the tests run, then
    # the fold change aborts.
    d.ref_past_groups = with_attr(d.ovo, encoded_ref_group=5, indptr=np.append(d.ovo.indptr, d.ovo.indptr[-1]))
    return d


OPTIONS = (True, True, True, False, "two-sided")
DENSE_OVO = vb.dense_ovo_over_contiguous_col_chunk_vesk
DENSE_OVR = vb.dense_ovr_over_contiguous_col_chunk_vesk
CSC_OVO = vb.csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk
CSR_OVO = vb.csr_ovo_mwu_kernel_over_contiguous_col_chunk_vesk
CSC_OVR = vb.csc_ovr_mwu_kernel_over_contiguous_col_chunk_vesk
CSR_OVR = vb.csr_ovr_mwu_kernel_over_contiguous_col_chunk_vesk
PANIC = vb.PanicException

# id -> (function, arguments from the data fixture, expected exception type or None for success)
LEAK_CASES = {
    "sort ok": lambda d: (vb.sort_along_axis_0_inplace_vesk, (d.x32,), None),
    "sort C-order": lambda d: (vb.sort_along_axis_0_inplace_vesk, (d.c_order,), ValueError),
    "sort read-only": lambda d: (vb.sort_along_axis_0_inplace_vesk, (d.readonly,), PANIC),
    "rank sums ok": lambda d: (vb.rank_sum_and_ties_vesk, (d.sorted_a, d.sorted_b), None),
    "rank sums float64": lambda d: (vb.rank_sum_and_ties_vesk, (d.sorted_a, d.x64[:, 0]), TypeError),
    "argsort ok": lambda d: (vb.argsort_vesk, (d.vector,), None),
    "argsort 2-d": lambda d: (vb.argsort_vesk, (d.x32,), TypeError),
    "pvalue ok": lambda d: (vb.compute_pvalue_vesk, (40, 60, 100, 66.0, 1000.0, 1200.0, 0.5, "less"), None),
    "pvalue alternative": lambda d: (vb.compute_pvalue_vesk, (40, 60, 100, 6.0, 1e3, 1.2e3, 0.5, "bogus"), ValueError),
    "pvalue negative size": lambda d: (
        vb.compute_pvalue_vesk,
        (-1, 60, 100, 6.0, 1e3, 1.2e3, 0.5, "less"),
        OverflowError,
    ),
    "fortranize ok": lambda d: (vb.chunk_and_fortranize_vesk, (d.x32, 2, 30, d.rows), None),
    "fortranize row out of range": lambda d: (vb.chunk_and_fortranize_vesk, (d.x32, 2, 30, u(0, 100)), ValueError),
    "fortranize strided rows": lambda d: (vb.chunk_and_fortranize_vesk, (d.x32, 2, 30, d.rows[::2]), ValueError),
    "fortranize bounds reversed": lambda d: (vb.chunk_and_fortranize_vesk, (d.x32, 30, 2, None), PANIC),
    "add_at ok": lambda d: (vb.add_at_vec_vesk, (d.target, d.vector, d.positions), None),
    "add_at sizes differ": lambda d: (vb.add_at_vec_vesk, (d.target, d.vector[:10], d.positions), ValueError),
    "add_at overlapping": lambda d: (vb.add_at_vec_vesk, (d.target, d.target[:5], d.positions[:5]), PANIC),
    "add_at int64 indices": lambda d: (
        vb.add_at_vec_vesk,
        (d.target, d.vector, d.positions.astype(np.int64)),
        TypeError,
    ),
    "dense fold change ok": lambda d: (vb.dense_fold_change_vesk, (d.x64, d.ovr, True, False), None),
    "dense fold change codes": lambda d: (
        vb.dense_fold_change_vesk,
        (d.x64, with_attr(d.ovr, counts=d.ovr.counts[:3]), True, False),
        ValueError,
    ),
    "dense fold change reference": lambda d: (
        vb.dense_fold_change_vesk,
        (d.x64, d.ref_past_groups, True, False),
        PANIC,
    ),
    "dense fold change grpc type": lambda d: (
        vb.dense_fold_change_vesk,
        (d.x64, with_attr(d.ovr, indptr=d.ovr.indptr.astype(np.int64)), True, False),
        TypeError,
    ),
    "summed fold change ok": lambda d: (vb.fold_change_from_summed_expr_vesk, (d.summed, d.ovo, True), None),
    "summed fold change reference": lambda d: (
        vb.fold_change_from_summed_expr_vesk,
        (d.summed, with_attr(d.ovo, encoded_ref_group=-2), True),
        ValueError,
    ),
    "summed fold change rows": lambda d: (vb.fold_change_from_summed_expr_vesk, (d.summed[:3], d.ovo, True), PANIC),
    "searchsorted ok": lambda d: (vb.searchsorted_left_vesk, (d.ints, 17), None),
    "searchsorted strided": lambda d: (vb.searchsorted_left_vesk, (d.ints[::2], 17), ValueError),
    "searchsorted value": lambda d: (vb.searchsorted_left_vesk, (d.ints, 2**31), PANIC),
    "kernel ok": lambda d: (vb.dense_ovo_kernel_vesk, (d.x32, d.x32[:60], True, True, "greater"), None),
    "kernel target narrower": lambda d: (vb.dense_ovo_kernel_vesk, (d.x32, d.x32[:, :5], True, True, "greater"), PANIC),
    "kernel alternative": lambda d: (vb.dense_ovo_kernel_vesk, (d.x32, d.x32, True, False, "bogus"), ValueError),
    "erfc ok": lambda d: (vb.erfc_vesk, (1.5,), None),
    "erfc text": lambda d: (vb.erfc_vesk, ("1.5",), TypeError),
    "erfc huge": lambda d: (vb.erfc_vesk, (10**400,), OverflowError),
    "dense ovo ok": lambda d: (DENSE_OVO, (d.x32, 0, 32, d.ovo, *OPTIONS), None),
    "dense ovo float64 ok": lambda d: (DENSE_OVO, (d.x64, 0, 32, d.ovo, *OPTIONS), None),
    "dense ovo alternative": lambda d: (
        DENSE_OVO,
        (d.x32, 0, 32, d.ovo, True, True, False, False, "bogus"),
        ValueError,
    ),
    "dense ovo dtype": lambda d: (DENSE_OVO, (d.x32.astype(np.float16), 0, 32, d.ovo, *OPTIONS), ValueError),
    "dense ovo reference": lambda d: (DENSE_OVO, (d.x32, 0, 32, d.ref_past_groups, *OPTIONS), PANIC),
    "dense ovo grpc attribute": lambda d: (
        DENSE_OVO,
        (d.x32, 0, 32, SimpleNamespace(counts=d.ovo.counts), *OPTIONS),
        AttributeError,
    ),
    "dense ovr ok": lambda d: (DENSE_OVR, (d.x32, 0, 32, d.ovr, *OPTIONS), None),
    "dense ovr codes": lambda d: (
        DENSE_OVR,
        (d.x32, 0, 32, with_attr(d.ovr, encoded_groups=d.ovr.encoded_groups[1:]), *OPTIONS),
        ValueError,
    ),
    "dense ovr reference": lambda d: (DENSE_OVR, (d.x32, 0, 32, d.ref_past_groups, *OPTIONS), PANIC),
    "dense ovr bounds reversed": lambda d: (DENSE_OVR, (d.x32, 9, 3, d.ovr, *OPTIONS), PANIC),
}
SPARSE_FUNCTIONS = {
    "csc ovo": (CSC_OVO, "csc", "ovo"),
    "csr ovo": (CSR_OVO, "csr", "ovo"),
    "csc ovr": (CSC_OVR, "csc", "ovr"),
    "csr ovr": (CSR_OVR, "csr", "ovr"),
}
for _label, (_fn, _layout, _groups) in SPARSE_FUNCTIONS.items():
    LEAK_CASES.update(
        {
            f"{_label} ok": lambda d, f=_fn, m=_layout, g=_groups: (
                f,
                (getattr(d, m), 0, 32, getattr(d, g), *OPTIONS),
                None,
            ),
            f"{_label} float64 ok": lambda d, f=_fn, m=_layout, g=_groups: (
                f,
                (sparse(getattr(d, m), np.float64), 0, 32, getattr(d, g), *OPTIONS),
                None,
            ),
            # raised by the first test, after the chunk (or its reference and first group blocks) was cut out
            f"{_label} alternative": lambda d, f=_fn, m=_layout, g=_groups: (
                f,
                (getattr(d, m), 0, 32, getattr(d, g), True, True, False, False, "bogus"),
                ValueError,
            ),
            f"{_label} dtype": lambda d, f=_fn, m=_layout, g=_groups: (
                f,
                (sparse(getattr(d, m), np.float16), 0, 32, getattr(d, g), *OPTIONS),
                ValueError,
            ),
            # data and indices taken, then indptr refused
            f"{_label} indptr type": lambda d, f=_fn, m=_layout, g=_groups: (
                f,
                (sparse(getattr(d, m), indptr_dtype=np.int64), 0, 32, getattr(d, g), *OPTIONS),
                TypeError,
            ),
            f"{_label} indptr beyond data": lambda d, f=_fn, m=_layout, g=_groups: (
                f,
                (
                    sparse(getattr(d, m), data=getattr(d, m).data[:-7], indices=getattr(d, m).indices[:-7]),
                    0,
                    32,
                    getattr(d, g),
                    *OPTIONS,
                ),
                PANIC,
            ),
        }
    )


def objects_reached(args):
    """The arguments, and the attributes of those that are plain containers (groups, sparse matrices)."""
    reached = []
    for a in args:
        reached.append(a)
        if isinstance(a, SimpleNamespace):
            reached.extend(vars(a).values())
    return reached


def call_repeatedly(fn, args, expected, times):
    for _ in range(times):
        if expected is None:
            fn(*args)
            continue
        try:
            fn(*args)
        except expected:
            pass
        else:
            raise AssertionError(f"{fn.__name__} did not raise {expected.__name__}")


@pytest.mark.parametrize("case", list(LEAK_CASES))
@pytest.mark.slow
def test_repeated_calls_leak_nothing(data, case):
    fn, args, expected = LEAK_CASES[case](data)
    reached = objects_reached(args)
    with np.errstate(all="ignore"):
        call_repeatedly(fn, args, expected, 100)  # warm-up: caches, allocator pools
        gc.collect()
        refcounts = [sys.getrefcount(o) for o in reached]
        before = resident_bytes()
        call_repeatedly(fn, args, expected, CALLS)
        gc.collect()
        grown = resident_bytes() - before
    assert [sys.getrefcount(o) for o in reached] == refcounts
    if not UNDER_SANITIZER:  # the sanitizer holds freed memory in quarantine: resident size means nothing
        assert grown < RSS_GROWTH_LIMIT, f"resident memory grew by {grown / 2**20:.1f} MB over {CALLS} calls"
    # No access registration outlives the calls: an exclusive one on each array's first bytes succeeds
    # (sorting a 1 x 1 matrix writes nothing).
    for a in reached:
        if isinstance(a, np.ndarray) and a.nbytes >= 4 and a.flags.writeable and a.flags.forc:
            first = a.ravel(order="K").view(np.uint8)[:4].view(np.float32).reshape(1, 1)
            assert np.shares_memory(first, a)
            vb.sort_along_axis_0_inplace_vesk(first)


# ---------------------------------------------------------------------------------------------
# threads against in-place writers


def test_chunk_tests_on_threads_with_refused_writers():
    rng = np.random.default_rng(11)
    n_rows, n_cols = 4000, 48
    # Columns sorted, without -0.0: sorting the matrix again, if it is ever allowed, changes no bit.
    dense = np.asfortranarray(np.sort(np.log1p(rng.poisson(0.7, (n_rows, n_cols))), axis=0).astype(np.float32))
    csr = scipy.sparse.csr_matrix(dense)
    csc = scipy.sparse.csc_matrix(dense)
    assert csr.data.dtype == csc.data.dtype == np.float32
    labels = rng.integers(0, 5, n_rows)
    ovo, ovr = reference.make_groups(labels, ref=2), reference.make_groups(labels, ref=-1)
    originals = [dense.copy(), csr.data.copy(), csc.data.copy()]
    chunks = [(lb, min(lb + 8, n_cols)) for lb in range(0, n_cols, 8)]
    tasks = [
        (fn, x, grpc, lb, ub)
        for fn, x, grpc in [
            (DENSE_OVO, dense, ovo),
            (DENSE_OVR, dense, ovr),
            (CSC_OVO, csc, ovo),
            (CSC_OVR, csc, ovr),
            (CSR_OVO, csr, ovo),
            (CSR_OVR, csr, ovr),
        ]
        for lb, ub in chunks
    ]

    def run(task):
        fn, x, grpc, lb, ub = task
        return fn(x, lb, ub, grpc, True, True, True, False, "two-sided")

    serial = [run(task) for task in tasks]

    failures = []  # assertion errors and unexpected exceptions, from every thread
    done = threading.Event()

    def worker(offset):
        try:
            for i in range(3 * len(tasks)):  # each worker in its own order, three times over
                k = (offset + 7 * i) % len(tasks)
                for got, want in zip(run(tasks[k]), serial[k]):
                    np.testing.assert_array_equal(got, want)
        except BaseException as e:  # noqa: B036 - PanicException derives from BaseException
            failures.append(e)

    zeros = [np.zeros_like(csr.data), np.zeros_like(csc.data)]
    positions = [np.arange(len(csr.data), dtype=np.uintp), np.arange(len(csc.data), dtype=np.uintp)]
    writes = [
        lambda: vb.sort_along_axis_0_inplace_vesk(dense),
        lambda: vb.add_at_vec_vesk(csr.data, zeros[0], positions[0]),
        lambda: vb.add_at_vec_vesk(csc.data, zeros[1], positions[1]),
    ]
    refused, accepted = [0, 0, 0], [0, 0, 0]

    def writer():
        try:
            i = 0
            while not done.is_set():
                w = i % 3
                try:
                    writes[w]()
                except vb.PanicException as e:
                    assert str(e).endswith("AlreadyBorrowed"), str(e)
                    refused[w] += 1
                else:
                    accepted[w] += 1
                i += 1
                done.wait(0.0005)
        except BaseException as e:  # noqa: B036
            failures.append(e)

    workers = [threading.Thread(target=worker, args=(offset,)) for offset in range(4)]
    writing = threading.Thread(target=writer)
    writing.start()
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    done.set()
    writing.join()

    if failures:
        raise failures[0]
    for now, before in zip([dense, csr.data, csc.data], originals):
        np.testing.assert_array_equal(now, before)
    assert sum(refused) > 0, f"no write was refused (accepted: {accepted})"


# ---------------------------------------------------------------------------------------------
# writers that bypass the access registry, and interpreter shutdown
#
# Plain NumPy writes are not seen by the access registry: while a chunk test runs without the lock,
# another thread can rewrite any caller array that holds indices or codes. The racing call may return
# any numbers or refuse, but must never read or write outside an array. Both tests run in a child
# process, which a fault kills instead of pytest (and which the sanitizer build watches too).

RACE_CHILD = r"""
import sys, threading, time
from types import SimpleNamespace
import numpy as np, scipy.sparse
import vesk_backend as vb

fmt, kind = sys.argv[1], sys.argv[2]
fn = getattr(vb, {"dense": f"dense_{kind}_over_contiguous_col_chunk_vesk"}.get(
    fmt, f"{fmt}_{kind}_mwu_kernel_over_contiguous_col_chunk_vesk"))
rng = np.random.default_rng(5)
n_rows, n_cols = 6000, 12
values = np.log1p(rng.poisson(0.8, (n_rows, n_cols))).astype(np.float32)
labels = rng.integers(0, 4, n_rows)
counts = np.bincount(labels, minlength=4)

def fresh_groups():
    return SimpleNamespace(encoded_groups=labels.astype(np.uintp), counts=counts.astype(np.uintp),
                           indices=np.argsort(labels, kind="stable").astype(np.uintp),
                           indptr=np.concatenate([[0], np.cumsum(counts)]).astype(np.uintp),
                           encoded_ref_group=1 if kind == "ovo" else -1)

def fresh_matrix():
    if fmt == "dense":
        return np.asfortranarray(values)
    m = (scipy.sparse.csc_matrix if fmt == "csc" else scipy.sparse.csr_matrix)(values)
    return SimpleNamespace(data=m.data, indices=m.indices.copy(), indptr=m.indptr.copy(), shape=m.shape)

big = np.iinfo(np.uintp).max
HOSTILE = {np.dtype(np.uintp): [big, big - 1, 2**40, n_rows, n_rows + 1, 4, 5, 0],
           np.dtype(np.int32): [-1, -(2**31), 2**31 - 1, n_rows, n_cols, 0, 10**6]}
targets = ["encoded_groups", "counts", "indices", "indptr"]
if fmt != "dense":
    targets += ["x.indices", "x.indptr"]
calls = 0
for target in targets:
    grpc, x = fresh_groups(), fresh_matrix()
    array = getattr(x, target[2:]) if target.startswith("x.") else getattr(grpc, target)
    original = array.copy()
    hostile = HOSTILE[array.dtype]
    stop = threading.Event()

    def scribble(array=array, original=original, hostile=hostile, stop=stop):
        r = np.random.default_rng(1)
        while not stop.is_set():
            for pos, value in zip(r.integers(0, len(array), 64), r.choice(hostile, 64)):
                array[pos] = value
                array[pos] = original[pos]  # mostly valid: calls get past their checks, then race

    writers = [threading.Thread(target=scribble) for _ in range(2)]
    for w in writers:
        w.start()
    deadline = time.monotonic() + 0.4
    while time.monotonic() < deadline:
        try:
            fn(x, 0, n_cols, grpc, True, True, True, False, "two-sided")
        except (ValueError, vb.PanicException, MemoryError):
            pass
        calls += 1
    stop.set()
    for w in writers:
        w.join()
print("calls", calls)
"""


@pytest.mark.parametrize("fmt", ["dense", "csc", "csr"])
@pytest.mark.parametrize("kind", ["ovo", "ovr"])
@pytest.mark.slow
def test_chunk_tests_survive_writers_that_bypass_the_registry(fmt, kind):
    run = subprocess.run([sys.executable, "-c", RACE_CHILD, fmt, kind], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-5000:]
    assert run.stdout.startswith("calls ")


SHUTDOWN_CHILD = r"""
import threading, time
from types import SimpleNamespace
import numpy as np
import vesk_backend as vb

n = 20_000
codes = np.arange(n) % 4
counts = np.bincount(codes)
grpc = SimpleNamespace(encoded_groups=codes.astype(np.uintp), counts=counts.astype(np.uintp),
                       indices=np.argsort(codes, kind="stable").astype(np.uintp),
                       indptr=np.concatenate([[0], np.cumsum(counts)]).astype(np.uintp), encoded_ref_group=-1)
x = np.random.default_rng(0).random((n, 16), dtype=np.float32)

def loop():
    while True:
        vb.dense_ovr_over_contiguous_col_chunk_vesk(x, 0, 16, grpc, True, False, True, True, "two-sided")

class SlowToFinalise:  # keeps the interpreter finalising while the threads' calls end
    def __del__(self):
        time.sleep(0.5)

keep = SlowToFinalise()
for _ in range(2):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.2)
print("main thread done")
"""


def test_interpreter_exits_normally_with_a_daemon_thread_inside_a_chunk_test():
    # A thread that wants the lock back once the interpreter is finalising is ended by CPython with a
    # forced unwind; it must not take the process down on its way out.
    run = subprocess.run([sys.executable, "-c", SHUTDOWN_CHILD], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-5000:]
    assert run.stdout == "main thread done\n"
    assert run.stderr == ""
