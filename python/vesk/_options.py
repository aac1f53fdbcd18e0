"""The settings of a run, checked once: which statistics (test options) and how the work is spread."""

from __future__ import annotations

import math
import os
import sys
from dataclasses import dataclass
from typing import TypeGuard, cast

import numpy as np

from ._budget import Budget
from ._words import ALTERNATIVES, CORR_METHODS, DEFAULT_METHOD, METHODS, Alternative, CorrMethod, MethodName, Words

__all__ = ["ALTERNATIVES", "CORR_METHODS", "Alternative", "CorrMethod", "RunOptions", "TestOptions", "Words"]


def check_bool(name: str, value: object) -> bool:
    """`value` as a bool; only True and False (NumPy's too) are accepted, never 0/1 or strings."""
    if isinstance(value, bool):
        return value
    if isinstance(value, np.bool_):
        return bool(value)
    raise TypeError(f"{name} must be True or False, not {value!r}")


@dataclass(frozen=True)
class TestOptions:
    """What the tests compute: the method (scanpy's name), and the options of the chunk tests, every
    one as the backend's parameter of the same name (the t-tests read `alternative`, `is_log1p` and
    `exp_post_agg`)."""

    tie_correct: bool = True
    use_continuity: bool = False
    exp_post_agg: bool = True
    alternative: Alternative = "two-sided"
    is_log1p: bool = True
    method: MethodName = "wilcoxon"

    __test__ = False  # not a pytest class

    @classmethod
    def checked(
        cls,
        *,
        tie_correct: object,
        use_continuity: object,
        exp_post_agg: object,
        alternative: object,
        is_log1p: object,
        method: MethodName = "wilcoxon",
    ) -> TestOptions:
        if alternative not in ALTERNATIVES:
            raise ValueError(f"alternative must be one of {', '.join(map(repr, ALTERNATIVES))}, not {alternative!r}")
        return cls(
            tie_correct=check_bool("tie_correct", tie_correct),
            use_continuity=check_bool("use_continuity", use_continuity),
            exp_post_agg=check_bool("exp_post_agg", exp_post_agg),
            alternative=cast(Alternative, alternative),
            is_log1p=check_bool("is_log1p", is_log1p),
            method=method,
        )


def is_int(value: object) -> TypeGuard[int]:
    """Whether `value` is an integer (Python's or NumPy's), and not a bool."""
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def available_cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def available_memory() -> int | None:
    """Bytes of memory the system can give without swapping (Linux MemAvailable), or None if unknown."""
    try:
        with open("/proc/meminfo", encoding="ascii") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, ValueError, OSError):
        return None


@dataclass(frozen=True)
class RunOptions:
    """How the genes are spread over threads, and what a run may allocate beyond its input."""

    n_jobs: int
    chunk_size: int | None  # genes per chunk; None chooses by matrix kind and size
    progress: bool | None  # None: a bar on long runs when stderr is a terminal or in a notebook
    memory_budget: int  # bytes a run may spend beyond its input: a CSC copy of CSR input, panels, chunks
    tmp_dir: str | None = None  # where a CSR file's pieces spill beyond the budget; None: the system's

    @property
    def budget(self) -> Budget:
        return Budget(self.memory_budget, self.tmp_dir)

    @classmethod
    def checked(
        cls, *, n_jobs: object, chunk_size: object, progress: object, memory_budget: object, tmp_dir: object = None
    ) -> RunOptions:
        if n_jobs is None or (is_int(n_jobs) and n_jobs == -1):
            jobs = available_cpus()
        elif is_int(n_jobs) and n_jobs >= 1:
            jobs = int(n_jobs)
        else:
            raise ValueError(
                f"n_jobs must be a positive number of threads, or None or -1 for all cores, not {n_jobs!r}"
            )
        size: int | None = None
        if chunk_size is not None:
            if not (is_int(chunk_size) and chunk_size >= 1):
                raise ValueError(
                    f"chunk_size must be a positive number of genes, or None to choose one, not {chunk_size!r}"
                )
            size = int(chunk_size)
        show = None if progress is None else check_bool("progress", progress)
        if memory_budget is None:
            available = available_memory()
            # Half of what is free: the copy must not push the rest of the session into swap.
            budget = available // 2 if available is not None else 0
        elif (
            isinstance(memory_budget, (int, float, np.integer, np.floating))
            and not isinstance(memory_budget, (bool, np.bool_))
            and memory_budget >= 0  # NaN fails this
        ):
            budget = sys.maxsize if math.isinf(memory_budget) else int(memory_budget)
        else:
            raise ValueError(
                f"memory_budget must be a number of bytes >= 0 (math.inf: no limit), or None for half the free "
                f"memory, not {memory_budget!r}"
            )
        return cls(n_jobs=jobs, chunk_size=size, progress=show, memory_budget=budget, tmp_dir=check_folder(tmp_dir))


def check_folder(tmp_dir: object) -> str | None:
    """`tmp_dir` as a path, if it names a folder that exists (None: the system's temporary folder)."""
    if tmp_dir is None:
        return None
    if not isinstance(tmp_dir, (str, os.PathLike)):
        raise TypeError(
            f"tmp_dir must be the path of a folder, or None for the system's temporary folder; not {tmp_dir!r}"
        )
    path = os.fspath(tmp_dir)
    if not isinstance(path, str) or not os.path.isdir(path):
        raise ValueError(f"tmp_dir={path!r} is not a folder; name a folder that exists, or pass None")
    if not os.access(path, os.W_OK | os.X_OK):
        raise ValueError(f"tmp_dir={path!r} is a folder vesk cannot write in; name another, or pass None")
    return path


def check_corr_method(value: object) -> CorrMethod:
    if value not in CORR_METHODS:
        raise ValueError(f"corr_method must be one of {', '.join(map(repr, CORR_METHODS))}, not {value!r}")
    return cast(CorrMethod, value)


def check_method(value: object) -> MethodName:
    """`method` of scanpy's rank_genes_groups: one of the tests vesk runs, None for scanpy's default
    (the t-test)."""
    if value is None:
        return DEFAULT_METHOD
    if value in METHODS:
        return cast(MethodName, value)
    if value == "logreg":
        raise ValueError(
            "method='logreg' fits a classifier rather than testing each gene: use "
            "scanpy.tl.rank_genes_groups(adata, groupby, method='logreg'); vesk runs "
            f"{', '.join(map(repr, METHODS))}"
        )
    raise ValueError(f"method must be one of {', '.join(map(repr, METHODS))} or None (the t-test), not {value!r}")


def check_n_genes(value: object) -> int | None:
    """Genes kept per group in the results; None keeps all."""
    if value is None:
        return None
    if not (is_int(value) and value >= 1):
        raise ValueError(f"n_genes must be a positive number of genes, or None for all genes, not {value!r}")
    return int(value)
