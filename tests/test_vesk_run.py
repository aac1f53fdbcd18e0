"""How vesk runs the chunk tests: which test a matrix gets (CSR tested as CSC, one-vs-rest and against a
reference alike: a CSC copy when it fits the memory budget, else converted a panel of genes at a time),
the progress bar, and stopping promptly on Ctrl-C or a failed chunk."""

import io
import logging
import os
import signal
import sys
import threading
import time
import types

import numpy as np
import pytest
import scipy.sparse as sp
import vesk
import vesk._budget
import vesk._run
from helpers import unsorted_csr

import vesk_backend as vb

N_CELLS, N_GENES = 200, 64


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    x = np.log1p(rng.poisson(0.8, size=(N_CELLS, N_GENES))).astype(np.float32)
    return x, rng.choice(["a", "b", "c"], size=N_CELLS)


def recording(monkeypatch, delay=0.0, fail_on=None):
    """Replaces every chunk test by a wrapper that records (test name, chunk_lb) and can sleep or fail. A
    test with the group statistics is recorded under the name of the chunk test it runs."""
    calls = []
    lock = threading.Lock()

    def wrap(name, test):
        def run(x, lb, ub, *args):
            with lock:
                calls.append((name, lb))
                number = len(calls)
            if fail_on is not None and number == fail_on:
                raise vb.PanicException("a chunk aborted")
            time.sleep(delay)  # sleeping releases the interpreter lock, as the chunk tests do
            return test(x, lb, ub, *args)

        return run

    names = {key: test.__name__ for key, test in vesk._run.CHUNK_TESTS.items()}
    for table in ("CHUNK_TESTS", "WITH_STATS"):
        tests = {key: wrap(names[key], test) for key, test in getattr(vesk._run, table).items()}
        monkeypatch.setattr(vesk._run, table, tests)
    return calls


@pytest.mark.parametrize(
    "make, budget, reference, expected",
    [
        (sp.csr_matrix, None, None, "csc_ovr_mwu_kernel_over_contiguous_col_chunk_vesk"),  # a copy, when it fits
        # without room for the copy, a panel of genes at a time (tested as CSC all the same)
        (sp.csr_matrix, 0, None, "csc_ovr_mwu_kernel_over_contiguous_col_chunk_vesk"),
        (sp.csc_matrix, 0, None, "csc_ovr_mwu_kernel_over_contiguous_col_chunk_vesk"),
        (np.asarray, None, None, "dense_ovr_over_contiguous_col_chunk_vesk"),
        (sp.csr_matrix, None, "b", "csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk"),
        (sp.csr_matrix, 0, "b", "csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk"),
        (unsorted_csr, None, "b", "csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk"),
        (sp.csc_matrix, None, "b", "csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk"),
    ],
)
def test_matrix_kind_chooses_the_chunk_test(data, monkeypatch, make, budget, reference, expected):
    calls = recording(monkeypatch)
    vesk.wilcoxon(make(data[0]), data[1], reference=reference, memory_budget=budget, chunk_size=16)
    assert {name for name, _ in calls} == {expected}
    if not (make is sp.csr_matrix and budget == 0):  # panels of a gene or two, each its own chunk
        assert sorted(lb for _, lb in calls) == [0, 16, 32, 48]


def test_a_budget_below_the_floor_is_taken_as_the_floor(monkeypatch):
    monkeypatch.setattr(vesk._budget, "FLOOR", 16 << 20)
    for total in (0, 1_000, 16 << 20):
        budget = vesk._budget.Budget(total)
        assert (budget.chunks, budget.data) == (8 << 20, 8 << 20)
    assert vesk._budget.Budget(64 << 20).data == 32 << 20


def test_progress_bar_only_when_asked(data, capsys):
    x, labels = data
    shown = vesk.wilcoxon(x, labels, progress=True, chunk_size=8)
    assert "genes" in capsys.readouterr().err
    hidden = vesk.wilcoxon(x, labels, progress=False, chunk_size=8)
    assert capsys.readouterr().err == ""
    assert shown.equals(hidden)


@pytest.mark.parametrize("kernel", [True, False])
def test_a_notebook_shows_the_bar_where_standard_error_is_no_terminal(monkeypatch, kernel):
    config = {"IPKernelApp": {}} if kernel else {}  # a Jupyter kernel, or the IPython console
    shell = types.SimpleNamespace(config=config)
    monkeypatch.setitem(sys.modules, "IPython", types.SimpleNamespace(get_ipython=lambda: shell))
    assert vesk._run.show_progress(None) is kernel
    assert vesk._run.show_progress(False) is False


@pytest.mark.parametrize("widgets", [True, False])
def test_a_notebook_bar_is_a_widget_only_with_ipywidgets(monkeypatch, recwarn, widgets):
    """In a Jupyter kernel the bar is tqdm's widget where ipywidgets is installed, else text on
    standard error, without the warning the widget gives when ipywidgets is missing."""
    import importlib.util

    import tqdm.auto

    shell = types.SimpleNamespace(config={"IPKernelApp": {}})
    monkeypatch.setitem(sys.modules, "IPython", types.SimpleNamespace(get_ipython=lambda: shell))
    found = importlib.util.find_spec
    monkeypatch.setattr(
        importlib.util,
        "find_spec",
        lambda name, *a: (found("tqdm") if widgets else None) if name == "ipywidgets" else found(name, *a),
    )
    monkeypatch.setattr(tqdm.auto, "tqdm", type("Widget", (vesk._run.tqdm,), {}))
    run = vesk._options.RunOptions.checked(n_jobs=1, chunk_size=None, progress=False, memory_budget=None)
    bar = vesk._run.progress_bar(10, run)
    assert (type(bar).__name__ == "Widget") is widgets
    bar.close()
    assert not [w for w in recwarn if "IProgress" in str(w.message)]


@pytest.mark.parametrize("scanpy", [True, False])
def test_each_run_logs_one_line(data, monkeypatch, caplog, scanpy):
    x, labels = data
    log = io.StringIO()
    if scanpy:
        sc = pytest.importorskip("scanpy")
        verbosity, logfile = sc.settings.verbosity, sc.settings.logfile
        sc.settings.verbosity, sc.settings.logfile = "info", log
    else:
        monkeypatch.delitem(sys.modules, "scanpy", raising=False)
    try:
        with caplog.at_level(logging.INFO, logger="vesk"):
            vesk.wilcoxon(x, labels, reference="b", progress=False)
    finally:
        if scanpy:
            sc.settings.verbosity, sc.settings.logfile = verbosity, logfile
    lines = log.getvalue().splitlines() if scanpy else caplog.messages
    assert [line for line in lines if "Wilcoxon" in line] == [
        f"{'vesk: ' if scanpy else ''}Wilcoxon rank-sum tests of {len(set(labels)) - 1} groups against 'b' over "
        f"{x.shape[1]} genes of X, tested as dense, in " + lines[-1].rsplit(" in ", 1)[1]
    ]


@pytest.mark.slow
def test_ctrl_c_stops_the_run_and_cancels_what_has_not_started(data, monkeypatch):
    x, labels = data
    calls = recording(monkeypatch, delay=0.05)
    # Python's own Ctrl-C handler, even where the test runner was started with SIGINT ignored.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            vesk.wilcoxon(x, labels, chunk_size=1, n_jobs=2)  # 64 chunks of 0.05 s on 2 threads: 1.6 s
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)
    started = len(calls)
    assert 0 < started < N_GENES
    time.sleep(0.2)
    assert len(calls) == started  # nothing starts after the interrupt
    assert not [t for t in threading.enumerate() if t.name.startswith("vesk")]  # the pool is gone


def test_a_failed_chunk_fails_the_run(data, monkeypatch):
    x, labels = data
    calls = recording(monkeypatch, delay=0.01, fail_on=3)
    # An abort of the engine reaches the caller as the package's own error, in one line.
    with pytest.raises(vesk.VeskInputError, match=r"^X cannot be tested: a chunk aborted \(is the file damaged"):
        vesk.wilcoxon(x, labels, chunk_size=1, n_jobs=2)
    assert len(calls) < N_GENES
