#!/usr/bin/env python3
"""Seeded robustness fuzzer of vesk_backend.

    python tools/fuzz.py --cases 20000 --seed 7        # run cases 0 .. 19999 of seed 7
    python tools/fuzz.py --seed 7 --case 1234          # replay case 1234 alone, in this process

Every exported function is called with random arguments, well-formed and malformed: wrong dtypes,
dimensions and byte orders; strided, reversed, misaligned and zero-size views; non-contiguous group
indices; huge, negative and non-integer sizes; chunk bounds in every order; group containers whose
fields disagree; sparse matrices whose shape, indptr, indices and data disagree; NaN and infinite
values. A call must return or raise one of ALLOWED. Anything else is a fault: another exception type,
a crash, a hang, a result of the wrong kind, an input array changed by a call that does not own it
(or an in-place target changed by a failed call, or updated wrongly by a successful one), or memory
growth far beyond what the small inputs can justify.

The cases run in a child process that reports after every case, so that a crash or hang is pinned to
its case number. Case K of seed S is generated from its own generator, seeded with (S, K): any case
can be regenerated and replayed alone with --case K (keep the same --functions, which changes what
the case numbers mean). Faults are reported with the function, a description of every argument, the
seed and the case number; the exit status is then 1.

Huge declared sizes (shapes, chunk bounds) must not make the module allocate huge memory. The cases
run under an address-space limit (--address-space-mb), so that such an allocation fails with
MemoryError instead of exhausting the machine. Under AddressSanitizer, which cannot run with that
limit, single allocations are capped instead (max_allocation_size_mb); a case that the sanitizer ends
for an allocation above the cap is counted as the MemoryError that a plain build raises, and listed.
"""

from __future__ import annotations

import argparse
import collections
import inspect
import json
import math
import os
import re
import resource
import select
import subprocess
import sys
import tempfile
import time
import warnings
from fractions import Fraction
from types import SimpleNamespace

import numpy as np

import vesk_backend as vb

ALLOWED = (ValueError, TypeError, OverflowError, AttributeError, MemoryError, vb.PanicException)

# Every exported function with its parameter names, read from the module itself, so that a function
# added to the module is fuzzed without being listed here.
PARAMS = {name: tuple(inspect.signature(getattr(vb, name)).parameters) for name in vb.__all__}
CHUNK_PARAMS = PARAMS["dense_ovr_over_contiguous_col_chunk_vesk"]
# The chunk tests have the most ways to go wrong: they are drawn more often.
WEIGHTS = {name: (3 if params == CHUNK_PARAMS else 1) for name, params in PARAMS.items()}

ALTERNATIVES = ["two-sided", "greater", "less"]
BAD_ALTERNATIVES = [
    "",
    "bogus",
    "Two-sided",
    "two_sided",
    " less",
    "GREATER",
    "less\x00",
    "two-sided\x00x",
    "\ud800",
    "\u00e9\u00e8",
    "x" * 5000,
]
HUGE = [2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**53 + 1, 2**62, 2**63 - 1, 2**63, 2**64 - 2, 2**64 - 1]
MISSING = object()  # an attribute left out of a container
UNUSUAL_FLOATS = [np.nan, np.inf, -np.inf, -0.0, 0.0, 1e-45, 1e-38, 3.4e38, -3.4e38, 1.0, -1.0]


class Record:
    """A plain object with the attributes it is given (the module accepts any object with them)."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


GroupTuple = collections.namedtuple(
    "GroupTuple", ["encoded_groups", "counts", "indices", "indptr", "encoded_ref_group"]
)
SparseTuple = collections.namedtuple("SparseTuple", ["data", "indices", "indptr", "shape"])


class Sub(np.ndarray):
    pass


class AsIndex:
    """An integer-like object: converts through __index__ only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"AsIndex({self.value})"


class AsFloat:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __repr__(self):
        return f"AsFloat({self.value!r})"


class FakeArray:
    """Not an array, but with the dtype text of one."""

    def __init__(self, text):
        self.dtype = SimpleNamespace(str=text)

    def __repr__(self):
        return f"FakeArray(dtype.str={self.dtype.str!r})"


# ---------------------------------------------------------------------------------------------
# argument generation


class Gen:
    """Random arguments. `bad` is the probability that an argument has a malformed value (out of range,
    inconsistent with the others, NaN or infinite), `mistype` the probability that it has the wrong type
    (dtype, dimensions, not an array, not an integer, a missing attribute)."""

    def __init__(self, rng: np.random.Generator, bad: float, mistype: float):
        self.rng = rng
        self.bad = bad
        self.mistype = mistype

    def chance(self, p):
        return bool(self.rng.random() < p)

    def broken(self):
        return self.chance(self.bad)

    def mistyped(self):
        return self.chance(self.mistype)

    def pick(self, options):
        return options[int(self.rng.integers(len(options)))]

    def int(self, lo, hi):
        """A uniform integer in [lo, hi]."""
        return int(self.rng.integers(lo, hi + 1))

    def dim(self, most=600):
        """A length of at most `most`: mostly small, sometimes 0 or 1, now and then long (radix sorts,
        long runs of ties)."""
        options = [0, 1, 2, self.int(3, min(12, most)), self.int(3, min(12, most))]
        if most > 12:
            options.append(self.int(13, min(80, most)))
        if most > 100:
            options.append(self.int(100, most))
        return self.pick(options)

    # --- values

    def values(self, shape, dtype=np.float32):
        n = int(np.prod(shape))
        kind = self.pick(["normal", "halves", "counts", "zeros", "constant", "wide"])
        rng = self.rng
        if kind == "normal":
            v = rng.standard_normal(n)
        elif kind == "halves":
            v = rng.integers(-3, 4, n) * 0.5
        elif kind == "counts":
            v = np.log1p(rng.poisson(self.pick([0.05, 0.5, 3.0]), n))
        elif kind == "zeros":
            v = np.where(rng.random(n) < 0.5, -0.0, 0.0)
        elif kind == "constant":
            v = np.full(n, self.pick([0.0, 1.5, -2.0, 1e30]))
        else:
            v = np.sign(rng.standard_normal(n)) * 10.0 ** rng.uniform(-45, 38, n)
        if n and self.chance(0.15):
            at = rng.integers(0, n, self.int(1, max(1, n // 4)))
            v[at] = [self.pick(UNUSUAL_FLOATS) for _ in at]
        with np.errstate(all="ignore"):
            return v.astype(dtype).reshape(shape)

    def sorted_values(self, shape, dtype=np.float32):
        """Columns (axis 0) sorted ascending, NaN last."""
        return np.sort(self.values(shape, dtype), axis=0)

    # --- memory layouts

    def lay_out(self, a, contiguous=False, writable=True):
        """`a`'s values in a random valid memory layout, same dtype and shape. With `contiguous`, 1-d
        results keep stride 1 and 2-d ones keep contiguous columns."""
        a = np.asarray(a)
        kinds = ["C", "C", "offset", "subclass"]
        if a.ndim == 2:
            kinds += ["F", "F"]
        if not contiguous or a.ndim == 2:
            kinds += ["strided", "reversed"]
        kind = self.pick(kinds)
        if contiguous and a.ndim == 2:
            kind = self.pick(["F", "F_strided", "F_reversed"]) if a.shape[0] > 1 else kind
        if kind == "C":
            out = np.array(a, order="C")
        elif kind == "F":
            out = np.array(a, order="F")
        elif kind == "offset":
            k = self.int(1, 3)
            buffer = np.empty(a.size + k, a.dtype)
            out = buffer[k:].reshape(a.shape)
            out[...] = a
        elif kind == "subclass":
            out = a.copy().view(Sub)
        elif kind in ("strided", "F_strided"):
            steps = [self.int(1, 3) for _ in range(a.ndim)]
            if kind == "F_strided":
                steps[0] = 1
            big = np.zeros(tuple(max(1, s * n) for s, n in zip(steps, a.shape)), a.dtype)
            if kind == "F_strided":
                big = np.array(big, order="F")
            out = big[tuple(slice(None, None, s) for s in steps)][tuple(slice(0, n) for n in a.shape)]
            out[...] = a
        else:  # reversed along one or both axes (F_reversed: only along the columns)
            flip = [self.chance(0.7) for _ in range(a.ndim)]
            if kind == "F_reversed":
                flip = [False, True]
            base = np.empty_like(a, order="F" if kind == "F_reversed" else "C")
            index = tuple(slice(None, None, -1) if f else slice(None) for f in flip)
            out = base[index]
            out[...] = a
        if not writable:
            out.flags.writeable = False
        return out

    def malformed(self, a, ndim):
        """Something that a typed array parameter of `ndim` dimensions and a's dtype should refuse (or,
        now and then, an equivalent that it should accept)."""
        a = np.asarray(a)
        kind = self.pick(
            [
                "dtype",
                "dtype",
                "byteorder",
                "ndim_up",
                "ndim_down",
                "list",
                "none",
                "scalar",
                "text",
                "misaligned",
                "odd_stride",
                "broadcast",
                "empty",
                "fake",
            ]
        )
        if kind == "dtype":
            return a.astype(
                self.pick(
                    [
                        np.float64,
                        np.float16,
                        np.float32,
                        np.int32,
                        np.int64,
                        np.uint32,
                        np.uintp,
                        np.uint64,
                        np.intp,
                        np.bool_,
                        np.complex64,
                        object,
                    ]
                )
            )
        if kind == "byteorder":
            return a.astype(a.dtype.newbyteorder(">"))
        if kind == "ndim_up":
            return a[..., None] if self.chance(0.5) else a[None]
        if kind == "ndim_down":
            return a.ravel() if a.ndim > 1 else np.asarray(a.ravel()[0] if a.size else a.dtype.type(0))
        if kind == "list":
            return a.tolist()
        if kind == "none":
            return None
        if kind == "scalar":
            return self.pick([1.0, 2, a.dtype.type(1)])
        if kind == "text":
            return "0.0"
        if kind == "misaligned":
            raw = np.zeros(a.size * a.itemsize + 1, np.uint8)
            return np.frombuffer(raw.data, dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
        if kind == "odd_stride":  # strides that are not a multiple of the element size
            shape = a.shape if a.size else (3,) * max(ndim, 1)
            step = a.itemsize + 1
            strides = tuple(step * int(np.prod(shape[d + 1 :])) for d in range(len(shape)))
            raw = np.zeros(2 * step * int(np.prod(shape)) + a.itemsize, np.uint8)
            return np.lib.stride_tricks.as_strided(
                np.frombuffer(raw.data, dtype=a.dtype, count=1), shape=shape, strides=strides
            )
        if kind == "broadcast":
            shape = a.shape if a.size else (4,) * max(ndim, 1)
            return np.broadcast_to(np.array(a.ravel()[0] if a.size else 0, dtype=a.dtype), shape)
        if kind == "empty":
            return np.empty((0,) * max(ndim, 1), a.dtype)
        return FakeArray(a.dtype.str)

    def array(self, values, ndim, contiguous=False, target=False):
        """A typed array parameter: `values` laid out at random (read-only now and then, unless it is the
        target of an in-place function), or (when mistyped) malformed."""
        if self.mistyped():
            return self.malformed(values, ndim)
        return self.lay_out(values, contiguous=contiguous, writable=target or not self.chance(0.1))

    def uintp(self, values, contiguous=True):
        return self.lay_out(np.array(values, dtype=np.uint64).astype(np.uintp), contiguous=contiguous)

    # --- scalars

    def size(self, typical, bad=None):
        """A size parameter: `typical` (an int), or something huge, negative or not an integer. `bad`
        overrides the probability of a malformed value (for sizes whose value was chosen with care)."""
        if self.mistyped():
            kind = self.pick(["float", "text", "none", "bool", "numpy", "index"])
        elif self.chance(self.bad if bad is None else bad):
            kind = self.pick(["huge", "huge", "huge", "negative", "too_big"])
        else:
            return typical
        if kind == "huge":
            return self.pick(HUGE)
        if kind == "negative":
            return -self.pick([1, 2, 2**63, 2**64])
        if kind == "too_big":
            return self.pick([2**64, 2**65, 10**30])
        if kind == "float":
            return float(typical)
        if kind == "text":
            return str(typical)
        if kind == "none":
            return None
        if kind == "bool":
            return self.chance(0.5)
        if kind == "numpy":
            return self.pick([np.uint64(typical), np.int64(-1), np.uint64(2**64 - 1)])
        return AsIndex(typical)

    def real(self, typical):
        """A float parameter."""
        if self.mistyped():
            return self.pick(
                [
                    "1.0",
                    None,
                    1j,
                    np.float32(typical),
                    np.int64(3),
                    Fraction(1, 3),
                    True,
                    AsIndex(3),
                    AsFloat(typical),
                    b"1",
                    [1.0],
                ]
            )
        if self.broken():
            return self.pick([math.nan, math.inf, -math.inf, -0.0, 1e308, -1e308, 5e-324, 10**400, -(10**400), 2**64])
        return typical

    def flag(self):
        if not self.mistyped():
            return self.pick([True, False, np.True_, np.False_])
        return self.pick([1, 0, None, "yes", 1.0, np.int64(1), AsIndex(1)])

    def alternative(self):
        if self.mistyped():
            return self.pick([b"less", None, 3])
        return self.pick(BAD_ALTERNATIVES) if self.broken() else self.pick(ALTERNATIVES)

    def bounds(self, n_cols, beyond=False):
        """(chunk_lb, chunk_ub): a valid chunk of n_cols columns, or bounds in another order or range."""
        if n_cols > 0 and not self.chance(self.bad / 2):
            lb = self.int(0, n_cols - 1)
            return lb, self.int(lb + 1, n_cols)
        kind = self.pick(["equal", "reversed", "past_end", "past_end", "huge_ub", "huge_lb", "huge_both"])
        if kind == "equal":
            lb = self.int(0, n_cols + 1)
            return lb, lb
        if kind == "reversed":
            ub = self.int(0, max(0, n_cols - 1))
            return ub + self.int(1, 3), ub
        if kind == "past_end":
            return self.int(0, n_cols), n_cols + self.int(1, 3 if not beyond else 40)
        if kind == "huge_ub":
            return self.int(0, n_cols), self.pick(HUGE)
        if kind == "huge_lb":
            return self.pick(HUGE), self.int(0, n_cols)
        return self.pick(HUGE), self.pick(HUGE)

    # --- group container

    def groups(self, n_rows, want_ref):
        """A group container for n_rows rows; `want_ref`: a valid reference code (one-vs-reference),
        else -1 or a group code."""
        n_groups = self.int(1, 5) if not self.chance(0.05) else 0
        labels = self.rng.integers(0, n_groups, n_rows) if n_groups else np.zeros(0, np.int64)
        if n_groups == 0 and n_rows:
            labels = np.zeros(n_rows, np.int64)
        counts = np.bincount(labels, minlength=n_groups)[:n_groups] if n_groups else np.zeros(0, np.int64)
        indices = np.argsort(labels, kind="stable")[: int(counts.sum())]
        indptr = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
        ref = int(self.rng.integers(0, n_groups)) if n_groups and (want_ref or self.chance(0.5)) else -1
        fields = dict(encoded_groups=labels, counts=counts, indices=indices, indptr=indptr)
        laid = {name: self.uintp(v) for name, v in fields.items()}
        if self.chance(0.05):  # the rows of the groups as a strided view
            laid["indices"] = np.repeat(fields["indices"].astype(np.uintp), 2)[::2]
        laid["encoded_ref_group"] = ref
        for _ in range(self.int(1, 3) if self.broken() else 0):
            self.mutate_groups(laid, fields, n_rows, n_groups)
        if self.mistyped():
            if self.chance(0.3):
                laid[self.pick(list(laid))] = MISSING
            else:
                name = self.pick(list(fields))
                laid[name] = self.malformed(np.array(fields[name], dtype=np.uint64).astype(np.uintp), 1)
        return self.container(laid, GroupTuple)

    def mutate_groups(self, laid, fields, n_rows, n_groups):
        kind = self.pick(
            [
                "codes_range",
                "codes_length",
                "counts",
                "counts_length",
                "indices_range",
                "indices_layout",
                "indices_length",
                "indptr_order",
                "indptr_range",
                "indptr_length",
                "ref",
                "ref",
            ]
        )
        name = {
            "codes_range": "encoded_groups",
            "codes_length": "encoded_groups",
            "counts": "counts",
            "counts_length": "counts",
            "indices_range": "indices",
            "indices_layout": "indices",
            "indices_length": "indices",
            "indptr_order": "indptr",
            "indptr_range": "indptr",
            "indptr_length": "indptr",
        }.get(kind)
        v = np.array(fields[name], dtype=np.uint64) if name else None
        if kind in ("codes_range", "indices_range", "indptr_range", "counts"):
            if v.size == 0:
                v = np.zeros(1, np.uint64)
            limit = {
                "codes_range": n_groups,
                "indices_range": n_rows,
                "indptr_range": len(fields["indices"]),
                "counts": n_rows,
            }[kind]
            v[self.int(0, v.size - 1)] = self.pick([limit, limit + 1, limit + 7, 2**31, 2**63, 2**64 - 1])
        elif kind in ("codes_length", "counts_length", "indices_length", "indptr_length"):
            change = self.pick([-2, -1, 1, 3, "empty"])
            if change == "empty":
                v = v[:0]
            elif change < 0:
                v = v[: max(0, v.size + change)]
            else:
                v = np.concatenate([v, self.rng.integers(0, max(1, n_rows), change).astype(np.uint64)])
        elif kind == "indptr_order":
            if v.size >= 2:
                i = self.int(0, v.size - 2)
                v[i], v[i + 1] = v[i + 1] + self.int(1, 3), v[i]
        elif kind == "indices_layout":  # strided or reversed: not one run of memory
            if v.size < 2:
                v = np.concatenate([v, np.zeros(2, np.uint64)])
            v = v.astype(np.uintp)
            laid[name] = np.repeat(v, 2)[::2] if self.chance(0.5) else v[::-1].copy()[::-1]
            return
        else:  # the reference code
            laid["encoded_ref_group"] = self.pick(
                [
                    -1,
                    -2,
                    n_groups,
                    n_groups + 1,
                    2**63 - 1,
                    -(2**63),
                    2**63,
                    -(2**63) - 1,
                    np.int64(0),
                    np.uint64(2**64 - 1),
                    True,
                    AsIndex(0),
                    1.5,
                    "0",
                    None,
                ]
            )
            return
        fields[name] = v
        laid[name] = self.uintp(v)

    def container(self, fields, namedtuple_type):
        """An object with the attributes `fields`, except those set to MISSING."""
        present = {k: v for k, v in fields.items() if v is not MISSING}
        kind = self.pick(["namespace", "record", "tuple"])
        if kind == "tuple" and len(present) == len(fields):
            return namedtuple_type(**present)
        return SimpleNamespace(**present) if kind == "namespace" else Record(**present)

    # --- sparse matrices

    def sparse(self, layout, n_rows, n_cols):
        """A CSC ("csc") or CSR ("csr") matrix object of n_rows x n_cols, possibly malformed."""
        dense = self.values((n_rows, n_cols), np.float64)
        density = self.pick([0.0, 0.05, 0.3, 0.7, 1.0])
        mask = self.rng.random((n_rows, n_cols)) < density
        majors = dense if layout == "csr" else dense.T
        mask = mask if layout == "csr" else mask.T
        indptr = np.concatenate([[0], np.cumsum(mask.sum(axis=1))]).astype(np.int64)
        indices = np.nonzero(mask)[1].astype(np.int64)
        data = majors[mask]
        data_type = self.pick([np.float32, np.float64])
        index_type = self.pick([np.int32, np.int64])
        if self.chance(0.15):  # a view into larger arrays: pointers that do not start at 0
            k = self.int(1, 4)
            data = np.concatenate([self.values((k,), np.float64), data])
            indices = np.concatenate([self.rng.integers(0, 3, k), indices])
            indptr = indptr + k
        fields = {"data": data, "indices": indices, "indptr": indptr}
        shape = (n_rows, n_cols)
        if self.broken():
            for _ in range(self.int(1, 3)):
                shape = self.mutate_sparse(fields, shape, layout, n_rows, n_cols)
        with np.errstate(all="ignore"):
            laid = {
                "data": self.lay_out(np.asarray(fields["data"]).astype(data_type), contiguous=not self.chance(0.2)),
                "indices": self.lay_out(
                    np.asarray(fields["indices"]).astype(index_type), contiguous=not self.chance(0.1)
                ),
                "indptr": self.lay_out(
                    np.asarray(fields["indptr"]).astype(index_type), contiguous=not self.chance(0.1)
                ),
                "shape": shape,
            }
        if self.mistyped():
            if self.chance(0.3):
                laid["shape"] = self.mutate_sparse(fields, shape, layout, n_rows, n_cols, kind="shape_type")
            else:
                self.retype_sparse(laid)
        elif self.broken() and self.chance(0.2):
            self.retype_sparse(laid, dtype_only=True)
        return self.container(laid, SparseTuple)

    def mutate_sparse(self, fields, shape, layout, n_rows, n_cols, kind=None):
        n_major, n_minor = (n_rows, n_cols) if layout == "csr" else (n_cols, n_rows)
        indptr, indices, data = (np.array(fields[k]) for k in ("indptr", "indices", "data"))
        kind = kind or self.pick(
            [
                "shape",
                "shape",
                "indptr_order",
                "indptr_beyond",
                "indptr_negative",
                "indptr_length",
                "indptr_huge",
                "indices_negative",
                "indices_range",
                "indices_unsorted",
                "indices_huge",
                "data_length",
                "unusual_values",
            ]
        )
        if kind == "shape" and isinstance(shape, tuple) and len(shape) == 2:
            rows, cols = shape
            choices = [0, 1, self.int(0, 3), self.int(n_rows, n_rows + 5), self.pick(HUGE)]
            if self.chance(0.5):
                rows = self.pick(choices)
            else:
                cols = self.pick(choices)
            return rows, cols
        if kind == "shape":
            return shape
        if kind == "shape_type":
            rows, cols = shape
            return self.pick(
                [
                    [rows, cols],
                    (rows, cols, 1),
                    (rows,),
                    (-1, cols),
                    (rows, -(2**63)),
                    (float(rows), cols),
                    (np.uint64(rows % 2**64), np.uint64(cols % 2**64)),
                    (2**64, cols),
                    (rows, None),
                    None,
                    "3x3",
                    (AsIndex(rows), cols),
                ]
            )
        if indptr.size == 0 and kind.startswith("indptr"):
            kind = "indptr_length"
        if kind == "indptr_order" and indptr.size >= 2:
            i = self.int(0, indptr.size - 2)
            indptr[i] = indptr[i + 1] + self.int(1, 3)
        elif kind == "indptr_beyond":
            indptr[self.int(0, indptr.size - 1)] = len(data) + self.int(1, 5)
        elif kind == "indptr_negative":
            indptr[self.int(0, indptr.size - 1)] = -self.int(1, 3)
        elif kind == "indptr_length":
            change = self.pick([-2, -1, 1, 4])
            indptr = (
                indptr[: max(0, indptr.size + change)]
                if change < 0
                else np.concatenate([indptr, np.full(change, indptr[-1] if indptr.size else 0)])
            )
        elif kind == "indptr_huge":
            indptr[self.int(0, indptr.size - 1)] = self.pick([2**31 - 1, 2**62, 2**63 - 1])
        elif kind == "indices_negative" and indices.size:
            indices[self.int(0, indices.size - 1)] = -self.int(1, 3)
        elif kind == "indices_range" and indices.size:
            indices[self.int(0, indices.size - 1)] = n_minor + self.int(0, 4)
        elif kind == "indices_unsorted" and indices.size >= 2:
            indices = indices[self.rng.permutation(indices.size)]
        elif kind == "indices_huge" and indices.size:
            indices[self.int(0, indices.size - 1)] = self.pick([2**31 - 1, 2**62, 2**63 - 1])
        elif kind == "data_length":
            data = data[: self.int(0, data.size)] if self.chance(0.6) else np.concatenate([data, [1.0, 2.0]])
        elif kind == "unusual_values" and data.size:
            data[self.rng.integers(0, data.size, self.int(1, 3))] = self.pick([np.nan, np.inf, -np.inf, -0.0, 0.0])
        fields.update(indptr=indptr, indices=indices, data=data)
        return shape

    def retype_sparse(self, laid, dtype_only=False):
        """A wrong type for one of the three arrays (dtype, byte order, dimensions, not an array), or
        a missing attribute. With dtype_only, another dtype or byte order only."""
        name = self.pick(["data", "indices", "indptr"] + ([] if dtype_only else ["shape"]))
        if name == "shape" or (not dtype_only and self.chance(0.15)):
            laid[name] = MISSING
            return
        a = laid[name]
        kind = self.pick(["dtype", "dtype", "byteorder"] + ([] if dtype_only else ["malformed"]))
        if kind == "dtype":
            options = {
                "data": [np.float16, np.int32, np.float64, np.float32, np.uint32, np.complex64],
                "indices": [np.uint32, np.int16, np.uint64, np.float32, np.int64, np.int32],
                "indptr": [np.int64, np.int32, np.uint32, np.uint64, np.float64],
            }[name]
            with np.errstate(all="ignore"):
                laid[name] = a.astype(self.pick(options))
        elif kind == "byteorder":
            laid[name] = a.astype(a.dtype.newbyteorder(">"))
        else:
            laid[name] = self.malformed(a, 1)


# ---------------------------------------------------------------------------------------------
# one argument list per function


def gen_sort(g):
    rows, cols = g.dim(), g.pick([0, 1, g.int(2, 6)])
    values = g.values((rows, cols))
    if g.mistyped():
        x = g.malformed(values, 2)
    elif g.broken():
        x = np.array(values, order="C") if g.chance(0.6) else g.lay_out(values, contiguous=True, writable=False)
    else:
        x = g.lay_out(values, contiguous=True)
        if rows and cols > 1 and g.chance(0.05):  # columns that share memory
            x = np.lib.stride_tricks.as_strided(
                np.asfortranarray(values), shape=(rows, cols), strides=(4, g.pick([0, 4])), writeable=True
            )
    return [x]


def gen_rank_sum(g):
    return [g.array(g.sorted_values((g.dim(2000),)), 1), g.array(g.sorted_values((g.dim(2000),)), 1)]


def gen_argsort(g):
    return [g.array(g.values((g.dim(3000),)), 1)]


def gen_pvalue(g):
    n_ref, n_tgt = g.int(0, 50), g.int(0, 50)
    n = n_ref + n_tgt
    mu = n_ref * n_tgt / 2
    return [
        g.size(n_ref),
        g.size(n_tgt),
        g.size(n),
        g.real(float(g.pick([0, 6, n**3 - n]))),
        g.real(float(g.rng.uniform(0, max(1, 2 * mu)))),
        g.real(mu),
        g.real(g.pick([0.0, 0.5])),
        g.alternative(),
    ]


def gen_chunk_and_fortranize(g):
    rows, cols = g.dim(), g.dim(12)
    x = g.array(g.values((rows, cols)), 2)
    lb, ub = g.bounds(cols)
    indices = None
    if g.chance(0.6):
        picked = g.rng.integers(0, max(1, rows), g.dim(40)) if rows else np.zeros(g.pick([0, 0, 2]), np.int64)
        if g.broken():
            picked = np.concatenate([picked, [g.pick([rows, rows + 1, 2**63, 2**64 - 1])]]).astype(np.uint64)
        indices = g.array(np.asarray(picked, np.uint64).astype(np.uintp), 1, contiguous=not g.chance(0.2))
    return [x, g.size(lb, g.bad / 5), g.size(ub, g.bad / 5), indices]


def gen_add_at(g):
    n, k = g.dim(2000), g.dim(2000)
    positions = g.rng.integers(0, max(1, n), k) if n else np.zeros(0, np.int64)
    y_values = g.values((k,))
    if g.broken():
        kind = g.pick(["position", "lengths", "empty_indices", "alias_values", "alias_indices", "readonly"])
        if kind == "position":
            positions = np.concatenate([positions, [g.pick([n, n + 1, 2**63, 2**64 - 1])]]).astype(np.uint64)
            y_values = g.values((len(positions),))
        elif kind == "lengths":
            y_values = g.values((max(0, k + g.pick([-2, -1, 1, 3])),))
        elif kind == "empty_indices":
            positions = positions[:0]
        elif kind == "alias_values":  # y inside x's buffer, overlapping x or just after it
            backing = np.zeros(n + k + 4, np.float32)
            start = g.int(0, n + 4)
            y = backing[start : start + k]
            y[...] = y_values
            return [backing[:n], y, g.uintp(positions)]
        elif kind == "alias_indices":  # indices in the same memory as x
            words = np.zeros(max(n, k) + 2, np.uintp)
            return [words.view(np.float32)[:n], y_values, words[:k]]
        else:
            return [g.lay_out(g.values((n,)), writable=False), y_values, g.uintp(positions)]
    x = g.array(g.values((n,)), 1, target=True)
    return [x, g.array(y_values, 1), g.array(np.asarray(positions, np.uint64).astype(np.uintp), 1)]


def gen_dense_fold_change(g):
    rows, cols = g.dim(), g.dim(10)
    x = g.array(g.values((rows, cols), np.float64), 2)
    return [x, g.groups(rows, want_ref=False), g.flag(), g.flag()]


def gen_fold_change_from_summed(g):
    rows = g.dim(200)
    grpc = g.groups(rows, want_ref=False)
    counts = getattr(grpc, "counts", None)
    n_groups = len(counts) if isinstance(counts, np.ndarray) and counts.ndim == 1 else 3
    sum_rows = n_groups if not g.chance(0.3) else g.pick([0, 1, n_groups + 1, 2])
    summed = np.abs(g.values((sum_rows, g.dim(10)), np.float64)) * rows
    return [g.array(summed, 2), grpc, g.flag()]


def gen_searchsorted(g):
    n = g.dim(2000)
    values = np.sort(g.rng.integers(-50, 50, n)).astype(np.int32)
    if g.chance(0.2):
        values = g.rng.integers(-(2**31), 2**31, n).astype(np.int32)  # unsorted, extremes
    value = g.pick([0, 1, 7, 49, 2**31 - 1, 2**31, 2**63])
    return [g.array(values, 1, contiguous=not g.chance(0.2)), g.size(value)]


def gen_dense_ovo_kernel(g):
    cols = g.dim(10)
    tgt_cols = cols if not g.chance(0.25) else max(0, cols + g.pick([-2, -1, 1, 3]))
    controls = g.array(g.sorted_values((g.dim(), cols)), 2)
    target = g.array(g.sorted_values((g.dim(), tgt_cols)), 2)
    if g.chance(0.05):
        target = controls
    return [controls, target, g.flag(), g.flag(), g.alternative()]


def chunk_options(g):
    return [g.flag(), g.flag(), g.flag(), g.flag(), g.alternative()]


def dense_matrix(g, rows, cols):
    dtype = g.pick([np.float32, np.float64])
    values = g.values((rows, cols), dtype)
    if g.mistyped():
        return values.tolist() if g.chance(0.2) else g.malformed(values, 2)
    if g.broken() and g.chance(0.15):  # dispatched by the dtype text
        return g.pick(
            [
                values.astype(np.float16),
                values.astype(values.dtype.newbyteorder(">")),
                values.astype(np.int64),
                values.astype(np.complex64),
                FakeArray("<f4"),
                FakeArray("f64"),
                FakeArray(b"<f4"),
                FakeArray("f32"),
            ]
        )
    return g.lay_out(values, writable=g.chance(0.9))


def gen_dense_chunk(want_ref):
    def gen(g):
        rows, cols = g.dim(), g.dim(10)
        x = dense_matrix(g, rows, cols)
        lb, ub = g.bounds(cols)
        return [x, g.size(lb, g.bad / 5), g.size(ub, g.bad / 5), g.groups(rows, want_ref)] + chunk_options(g)

    return gen


def gen_sparse_chunk(layout, want_ref):
    def gen(g):
        rows, cols = g.dim(), g.dim(10)
        x = g.sparse(layout, rows, cols)
        lb, ub = g.bounds(cols, beyond=layout == "csr")
        return [x, g.size(lb, g.bad / 5), g.size(ub, g.bad / 5), g.groups(rows, want_ref)] + chunk_options(g)

    return gen


def gen_erfc(g):
    return [g.real(float(g.rng.standard_normal() * g.pick([1, 3, 40])))]


GENERATORS = {
    "sort_along_axis_0_inplace_vesk": gen_sort,
    "rank_sum_and_ties_vesk": gen_rank_sum,
    "argsort_vesk": gen_argsort,
    "compute_pvalue_vesk": gen_pvalue,
    "chunk_and_fortranize_vesk": gen_chunk_and_fortranize,
    "add_at_vec_vesk": gen_add_at,
    "dense_fold_change_vesk": gen_dense_fold_change,
    "fold_change_from_summed_expr_vesk": gen_fold_change_from_summed,
    "searchsorted_left_vesk": gen_searchsorted,
    "dense_ovo_over_contiguous_col_chunk_vesk": gen_dense_chunk(want_ref=True),
    "dense_ovo_kernel_vesk": gen_dense_ovo_kernel,
    "dense_ovr_over_contiguous_col_chunk_vesk": gen_dense_chunk(want_ref=False),
    "csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk": gen_sparse_chunk("csc", want_ref=True),
    "csr_ovo_mwu_kernel_over_contiguous_col_chunk_vesk": gen_sparse_chunk("csr", want_ref=True),
    "csc_ovr_mwu_kernel_over_contiguous_col_chunk_vesk": gen_sparse_chunk("csc", want_ref=False),
    "csr_ovr_mwu_kernel_over_contiguous_col_chunk_vesk": gen_sparse_chunk("csr", want_ref=False),
    "erfc_vesk": gen_erfc,
}
# A function of the module without a generator here is a fault of this fuzzer, reported at once.
_unfuzzed = sorted(set(PARAMS) - set(GENERATORS))
if _unfuzzed:
    raise SystemExit(f"fuzz.py: no argument generator for {', '.join(_unfuzzed)}")

# The functions that write their argument `x` in place.
IN_PLACE = {"sort_along_axis_0_inplace_vesk", "add_at_vec_vesk"}


class Case:
    def __init__(self, seed, number, name, args, keywords, call_error):
        self.seed, self.number, self.name = seed, number, name
        self.args = args  # one value per parameter, in order
        self.keywords = keywords  # pass by keyword, in this order of parameter names (None: by position)
        self.call_error = call_error  # None, or how the call's argument list is broken

    def call_arguments(self):
        params = PARAMS[self.name]
        if self.keywords is None:
            args, kwargs = list(self.args), {}
        else:
            args, kwargs = [], {params[i]: self.args[i] for i in self.keywords}
        if self.call_error == "missing":
            if kwargs:
                kwargs.pop(next(iter(kwargs)))
            else:
                args.pop()
        elif self.call_error == "unknown":
            kwargs["bogus"] = 1
        elif self.call_error == "extra":
            args = list(self.args) + [0]
            kwargs = {}
        elif self.call_error == "duplicate":
            args, kwargs = list(self.args), {params[0]: self.args[0]}
        return args, kwargs

    def describe(self):
        args, kwargs = self.call_arguments()
        parts = [describe(a) for a in args] + [f"{k}={describe(v)}" for k, v in kwargs.items()]
        return f"{self.name}({', '.join(parts)})"


def make_case(seed, number, names):
    rng = np.random.default_rng([seed, number])
    weights = np.array([WEIGHTS[n] for n in names], dtype=float)
    name = names[int(rng.choice(len(names), p=weights / weights.sum()))]
    g = Gen(
        rng, bad=float(rng.choice([0.0, 0.0, 0.1, 0.3, 0.6])), mistype=float(rng.choice([0.0, 0.0, 0.0, 0.02, 0.1]))
    )
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        args = GENERATORS[name](g)
    keywords = None
    if g.chance(0.2):
        keywords = [int(i) for i in rng.permutation(len(args))]
    call_error = g.pick(["missing", "unknown", "extra", "duplicate"]) if g.chance(0.02) else None
    return Case(seed, number, name, args, keywords, call_error)


# ---------------------------------------------------------------------------------------------
# describing arguments


def describe(value):
    if isinstance(value, np.ndarray):
        with np.printoptions(threshold=40, edgeitems=4, precision=9, floatmode="maxprec"):
            body = repr(value.tolist()) if value.dtype == object else np.array2string(value, separator=", ")
        notes = [f"dtype={value.dtype.str!r}", f"shape={value.shape}", f"strides={value.strides}"]
        if not value.flags.writeable:
            notes.append("read-only")
        if not value.flags.aligned:
            notes.append("misaligned")
        if type(value) is not np.ndarray:
            notes.append(type(value).__name__)
        return f"array({body}, {', '.join(notes)})"
    if isinstance(value, (SimpleNamespace, Record)):
        fields = ", ".join(f"{k}={describe(v)}" for k, v in vars(value).items())
        return f"{type(value).__name__}({fields})"
    if isinstance(value, tuple) and hasattr(value, "_fields"):
        fields = ", ".join(f"{k}={describe(v)}" for k, v in zip(value._fields, value))
        return f"{type(value).__name__}({fields})"
    if isinstance(value, str) and len(value) > 60:
        return f"{value[:20]!r} * ... ({len(value)} characters)"
    return repr(value)


# ---------------------------------------------------------------------------------------------
# running and checking one case


def arrays_in(value):
    """Every NumPy array reachable from an argument (directly, or as an attribute of a container)."""
    if isinstance(value, np.ndarray):
        yield value
    elif isinstance(value, (SimpleNamespace, Record)):
        for v in vars(value).values():
            yield from arrays_in(v)
    elif isinstance(value, tuple) and hasattr(value, "_fields"):
        for v in value:
            yield from arrays_in(v)


def root_of(a):
    while isinstance(a.base, np.ndarray):
        a = a.base
    return a


def root_bytes(root):
    """The bytes of an array in memory order (for contiguous arrays: the whole buffer as it lies)."""
    if root.dtype == object:
        return repr(root.tolist()).encode()
    if root.flags.c_contiguous or root.flags.f_contiguous:
        return root.tobytes(order="A")
    return np.ascontiguousarray(root).tobytes()


def same_view(root_copy, root, view):
    """`view` (an array inside the memory of the contiguous array `root`) re-made inside root_copy, a
    byte copy of root."""
    offset = view.__array_interface__["data"][0] - root.__array_interface__["data"][0]
    return np.ndarray(view.shape, view.dtype, buffer=root_copy, offset=offset, strides=view.strides)


def spans_disjoint_elements(a):
    """True when no two elements of `a` share memory (so that an in-place result has one meaning)."""
    if a.size <= 1:
        return True
    if a.ndim == 1:
        return a.strides[0] != 0
    rows, cols = a.shape
    s0, s1 = (abs(s) for s in a.strides)
    if rows == 1:
        return cols == 1 or s1 != 0
    if cols == 1:
        return s0 != 0
    return s0 == a.itemsize and s1 >= rows * a.itemsize


def in_place_result(name, args, before):
    """What a successful in-place call must leave in its target, from the target's values before."""
    if name == "add_at_vec_vesk":
        after = np.array(before)
        np.add.at(after, np.asarray(args[2], dtype=np.intp), np.asarray(args[1]))
        return after
    return np.sort(np.array(before), axis=0)  # NaN last; -0.0 and 0.0 compare equal in either order


class Snapshot:
    """The bytes of every array that a case's arguments reach, to tell afterwards what a call wrote."""

    def __init__(self, case):
        self.roots = {}
        for a in (a for arg in case.args for a in arrays_in(arg)):
            root = root_of(a)
            if id(root) not in self.roots and root.size:
                self.roots[id(root)] = (root, root_bytes(root))

    def changes(self, case, succeeded):
        """Problems with the input arrays after the call, or an empty list. Only the in-place target of
        a successful call may change, and only as its function says."""
        problems = []
        target = case.args[0] if case.name in IN_PLACE and isinstance(case.args[0], np.ndarray) else None
        target_root = id(root_of(target)) if target is not None else None
        for key, (root, before) in self.roots.items():
            if key != target_root or not succeeded:
                if root_bytes(root) != before:
                    what = "the in-place target of a failed call" if key == target_root else "an input array"
                    problems.append(f"{what} changed: it now holds {describe(root)}")
                continue
            if not spans_disjoint_elements(target) or not (root.flags.c_contiguous or root.flags.f_contiguous):
                continue  # no single correct result, or no plain buffer to compare
            expected = bytearray(before)
            view = same_view(expected, root, target)
            want = in_place_result(case.name, case.args, view)
            if not np.array_equal(np.asarray(target), want, equal_nan=True):
                problems.append(f"the in-place target holds {describe(np.asarray(target))}, expected {describe(want)}")
            view[...] = target
            if root_bytes(root) != bytes(expected):
                problems.append(f"memory around the in-place target changed: {describe(root)}")
        return problems


def check_result(case, result):
    """Problems with the result of a successful call, or an empty list."""
    name, args = case.name, case.args
    p = []

    def is_float_array(a, shape, ndim=None):
        return (
            isinstance(a, np.ndarray)
            and type(a) is np.ndarray
            and a.dtype == np.float64
            and (a.shape == shape if shape is not None else a.ndim == ndim)
        )

    if name in IN_PLACE:
        if result is not None:
            p.append(f"returned {result!r} instead of None")
    elif name in ("rank_sum_and_ties_vesk", "compute_pvalue_vesk"):
        if not (type(result) is tuple and len(result) == 2 and all(type(v) is float for v in result)):
            p.append(f"expected a tuple of two floats, got {result!r}")
    elif name == "erfc_vesk":
        want = math.erfc(float(args[0]) / 1.4142135623730951)
        if type(result) is not float or not (result == want or (math.isnan(result) and math.isnan(want))):
            p.append(f"expected {want!r}, got {result!r}")
    elif name == "argsort_vesk":
        want = np.argsort(np.asarray(args[0]), kind="stable")
        if not (
            type(result) is np.ndarray
            and result.dtype == np.uintp
            and result.ndim == 1
            and result.flags.c_contiguous
            and np.array_equal(result.astype(np.intp), want)
        ):
            p.append(f"expected the stable argsort {describe(want)}, got {describe(result)}")
    elif name == "searchsorted_left_vesk":
        a = np.asarray(args[0])
        if type(result) is not int:
            p.append(f"expected an int, got {result!r}")
        elif np.all(a[:-1] <= a[1:]) and int(args[1]) < 2**31:
            want = int(np.searchsorted(a, int(args[1]), side="left"))
            if result != want:
                p.append(f"expected {want}, got {result}")
    elif name == "chunk_and_fortranize_vesk":
        x, lb, ub, rows = np.asarray(args[0]), int(args[1]), int(args[2]), args[3]
        want = (x if rows is None else x[np.asarray(rows, dtype=np.intp)])[:, lb:ub]
        if not (
            type(result) is np.ndarray
            and result.dtype == np.float32
            and result.shape == want.shape
            and result.flags.f_contiguous
            and np.array_equal(result.view(np.uint32), want.view(np.uint32))
        ):
            p.append(f"expected the chunk {describe(want)}, got {describe(result)}")
    elif name == "dense_fold_change_vesk":
        shape = (len(args[1].counts), np.asarray(args[0]).shape[1])
        if not is_float_array(result, shape):
            p.append(f"expected a float64 array of shape {shape}, got {describe(result)}")
    elif name == "fold_change_from_summed_expr_vesk":
        if not (is_float_array(result, None, 2) and result.shape[1] == np.asarray(args[0]).shape[1]):
            p.append(f"expected a 2-d float64 array of {np.asarray(args[0]).shape[1]} columns, got {describe(result)}")
    elif name == "dense_ovo_kernel_vesk":
        shape = (np.asarray(args[0]).shape[1],)
        if not (type(result) is tuple and len(result) == 2 and all(is_float_array(a, shape) for a in result)):
            p.append(f"expected two float64 arrays of shape {shape}, got {describe(result)}")
    else:  # the six chunk tests
        shape = (len(args[3].counts), int(args[2]) - int(args[1]))
        if not (
            type(result) is tuple
            and len(result) == 4
            and all(is_float_array(a, shape) and a.flags.c_contiguous for a in result)
        ):
            p.append(f"expected four C-contiguous float64 arrays of shape {shape}, got {describe(result)}")
        elif "_ovo_" in name:
            ref = int(args[3].encoded_ref_group)
            if 0 <= ref < shape[0] and not (
                np.all(result[0][ref] == 1.0) and np.all(result[1][ref] == -1.0) and np.all(result[2][ref] == 0.0)
            ):
                p.append(f"the reference group's row is not (p 1, U -1, z 0): {describe(result)}")
    return p


def run_case(case):
    """Runs one case: (outcome, fault). outcome is "ok" or the exception type's name; fault is None or
    a dict describing what went wrong."""
    fn = getattr(vb, case.name)
    snapshot = Snapshot(case)
    args, kwargs = case.call_arguments()
    problems = []
    error = None
    try:
        with np.errstate(all="ignore"):
            result = fn(*args, **kwargs)
    except KeyboardInterrupt:
        raise
    except BaseException as e:  # noqa: B036 - PanicException derives from BaseException
        error = e
        outcome = type(e).__name__
        if not isinstance(e, ALLOWED):
            problems.append(f"raised {type(e).__module__}.{type(e).__qualname__}: {e}")
    else:
        outcome = "ok"
        if case.call_error is not None:
            problems.append(f"a call with a {case.call_error} argument succeeded")
        else:
            with warnings.catch_warnings(), np.errstate(all="ignore"):
                warnings.simplefilter("ignore")
                problems += check_result(case, result)
    problems += snapshot.changes(case, succeeded=error is None)
    if not problems:
        return outcome, None
    message = str(error)[:300] if error is not None else None
    return outcome, {
        "case": case.number,
        "seed": case.seed,
        "function": case.name,
        "kind": "; ".join(problems),
        "message": message,
        "call": case.describe(),
    }


# ---------------------------------------------------------------------------------------------
# processes


def under_address_sanitizer():
    return "asan" in os.environ.get("LD_PRELOAD", "")


# How AddressSanitizer ends a process whose allocation is refused (where a plain build raises MemoryError).
SANITIZER_ALLOCATION_FAILURE = re.compile(
    r"AddressSanitizer: (requested allocation size .* exceeds maximum supported size|allocator is out of memory"
    r"|out of memory|allocation-size-too-big)"
)


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def worker(options, names):
    """Runs cases first .. first + cases - 1 and reports on stdout after every case: "R number name
    outcome", then "F json" if the case found a fault that did not end the process; "S" at the end."""
    if options.address_space_mb and not under_address_sanitizer():
        limit = options.address_space_mb * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    warnings.simplefilter("ignore")
    out = sys.stdout.buffer
    baseline = None
    for number in range(options.first, options.first + options.cases):
        case = make_case(options.seed, number, names)
        outcome, fault = run_case(case)
        if baseline is None or number - options.first == 20:  # after the first cases have warmed up
            baseline = peak_rss_mb()
        grown = peak_rss_mb() - baseline
        if fault is None and grown > options.max_rss_growth_mb:
            fault = {
                "case": number,
                "seed": options.seed,
                "function": case.name,
                "kind": f"peak memory grew by {grown:.0f} MB over the baseline",
                "message": None,
                "call": case.describe(),
            }
            baseline = peak_rss_mb()
        out.write(f"R {number} {case.name} {outcome}\n".encode())
        if fault is not None:
            out.write(b"F " + json.dumps(fault).encode() + b"\n")
        out.flush()
    out.write(b"S\n")
    out.flush()


def worker_environment(options):
    env = dict(os.environ)
    asan = env.get("ASAN_OPTIONS", "")
    if under_address_sanitizer() and options.address_space_mb and "max_allocation_size_mb" not in asan:
        # The address-space limit cannot be used under the sanitizer: cap single allocations instead, so
        # that a huge one fails at once instead of exhausting the machine.
        env["ASAN_OPTIONS"] = f"{asan}:max_allocation_size_mb={options.address_space_mb}".lstrip(":")
    return env


def supervise(options, names):
    """Runs the cases in child processes. Returns (outcome counts per function, faults, numbers of the
    cases that the sanitizer ended for a refused allocation)."""
    counts = collections.defaultdict(collections.Counter)
    faults, refused_allocations = [], []
    first, stop = options.first, options.first + options.cases
    env = worker_environment(options)
    while first < stop:
        cmd = [
            sys.executable,
            os.path.abspath(__file__),
            "--worker",
            "--seed",
            str(options.seed),
            "--first",
            str(first),
            "--cases",
            str(stop - first),
            "--max-rss-growth-mb",
            str(options.max_rss_growth_mb),
            "--address-space-mb",
            str(options.address_space_mb),
        ]
        if options.functions:
            cmd += ["--functions", options.functions]
        with tempfile.TemporaryFile() as err:
            proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err, env=env)
            last, finished, hung, pending = first - 1, False, False, b""
            while not finished:
                ready, _, _ = select.select([proc.stdout], [], [], options.timeout)
                if not ready:
                    hung = True
                    proc.kill()
                    break
                chunk = os.read(proc.stdout.fileno(), 1 << 16)
                if not chunk:
                    break
                *lines, pending = (pending + chunk).split(b"\n")
                for line in lines:
                    kind, _, rest = line.decode().partition(" ")
                    if kind == "R":
                        number, name, outcome = rest.split(" ")
                        last = int(number)
                        counts[name][outcome] += 1
                    elif kind == "F":
                        faults.append(json.loads(rest))
                    elif kind == "S":
                        finished = True
                if faults and not options.keep_going:
                    proc.kill()
                    break
            proc.wait()
            proc.stdout.close()
            err.seek(0)
            stderr = err.read().decode(errors="replace")
        if finished or (faults and not options.keep_going):
            break
        number = last + 1
        case = make_case(options.seed, number, names)
        first = number + 1
        if not hung and SANITIZER_ALLOCATION_FAILURE.search(stderr):
            counts[case.name]["MemoryError"] += 1
            refused_allocations.append(number)
            continue
        counts[case.name]["HANG" if hung else "CRASH"] += 1
        what = (
            f"no answer within {options.timeout:g} s (hang)"
            if hung
            else f"the process died (exit status {proc.returncode})"
        )
        faults.append(
            {
                "case": number,
                "seed": options.seed,
                "function": case.name,
                "kind": what,
                "message": "\n".join(stderr.strip().splitlines()[-40:]),
                "call": case.describe(),
            }
        )
        if not options.keep_going:
            break
    return counts, faults, refused_allocations


def print_summary(options, counts, faults, refused_allocations, seconds):
    total = sum(sum(c.values()) for c in counts.values())
    outcomes = sorted({o for c in counts.values() for o in c}, key=lambda o: (o != "ok", o))
    width = max(len(n) for n in PARAMS)
    print(
        f"vesk_backend fuzz: seed {options.seed}, cases {options.first}..{options.first + options.cases - 1}: "
        f"{total} run in {seconds:.1f} s"
    )
    print(f"{'function':<{width}}  " + "  ".join(f"{o:>{max(len(o), 6)}}" for o in outcomes))
    for name in PARAMS:
        if name in counts:
            print(f"{name:<{width}}  " + "  ".join(f"{counts[name][o]:>{max(len(o), 6)}}" for o in outcomes))
    if refused_allocations:
        shown = ", ".join(map(str, refused_allocations[:20])) + (" ..." if len(refused_allocations) > 20 else "")
        print(
            f"counted as MemoryError: {len(refused_allocations)} cases ended by the sanitizer for an allocation "
            f"above {options.address_space_mb} MB: {shown}"
        )
    groups = collections.defaultdict(list)
    for f in faults:
        groups[(f["function"], f["kind"])].append(f)
    print(f"faults: {len(faults)}" + (f" ({len(groups)} kinds)" if faults else ""))
    for (name, kind), similar in groups.items():
        f = similar[0]
        replay = f"python tools/fuzz.py --seed {f['seed']} --case {f['case']}"
        if options.functions:
            replay += f" --functions {options.functions}"
        print(f"\nFAULT in case {f['case']} (seed {f['seed']}): {name}: {kind}")
        if len(similar) > 1:
            others = ", ".join(str(g["case"]) for g in similar[1:21]) + (" ..." if len(similar) > 21 else "")
            print(f"  the same in {len(similar) - 1} more cases: {others}")
        if f.get("message"):
            print("  message: " + f["message"].replace("\n", "\n    "))
        print(f"  call: {f['call']}")
        print(f"  replay: {replay}")


def replay(options, names):
    case = make_case(options.seed, options.case, names)
    print(f"case {options.case} of seed {options.seed}:")
    print(f"  {case.describe()}")
    outcome, fault = run_case(case)
    print(f"  outcome: {outcome}")
    if fault is not None:
        print(f"  FAULT: {fault['kind']}")
        if fault["message"]:
            print(f"  message: {fault['message']}")
        return 1
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--cases", type=int, default=2000, help="number of cases (default 2000)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the run (default 0)")
    parser.add_argument("--first", type=int, default=0, help="number of the first case (default 0)")
    parser.add_argument("--case", type=int, help="replay this one case in this process, then stop")
    parser.add_argument("--functions", help="comma-separated names: fuzz only these (changes the cases)")
    parser.add_argument(
        "--timeout",
        type=float,
        default=60.0,
        help="seconds without progress after which a case counts as hung (default 60)",
    )
    parser.add_argument("--keep-going", action="store_true", help="go on after a fault and report all of them")
    parser.add_argument(
        "--max-rss-growth-mb",
        type=float,
        default=1024.0,
        help="peak memory growth that counts as a fault (default 1024 MB)",
    )
    parser.add_argument(
        "--address-space-mb",
        type=int,
        default=4096,
        help="address-space limit of the process running the cases, so that a huge "
        "allocation fails instead of exhausting the machine (0: none; not applied "
        "under AddressSanitizer; default 4096)",
    )
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args(argv)

    names = list(PARAMS)
    if options.functions:
        names = options.functions.split(",")
        unknown = [n for n in names if n not in PARAMS]
        if unknown:
            parser.error(f"unknown functions: {', '.join(unknown)}")
    if options.case is not None:
        return replay(options, names)
    if options.worker:
        worker(options, names)
        return 0
    start = time.perf_counter()
    counts, faults, refused_allocations = supervise(options, names)
    print_summary(options, counts, faults, refused_allocations, time.perf_counter() - start)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
