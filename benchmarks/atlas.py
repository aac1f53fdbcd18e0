"""Atlas-scale files: vesk.rank_genes_groups on .h5ad files several times the memory budget, opened with
backed="r" and stored CSR or CSC, against the in-memory run on the part of the cells that fits; and a
narrow matrix of many cells tested gene by gene against SciPy.

    python benchmarks/atlas.py [--quick] [--cells N] [--genes N] [--density F] [--budget MB] [--threads N]
                               [--memory-cells N] [--tracemalloc] [--repeat N] [--folder DIR]
    python benchmarks/atlas.py --narrow [--quick] [--narrow-cells N] [--narrow-genes N]

The matrix follows the model of data.py (negative-binomial counts over per-gene means spread across
orders of magnitude, per-cell size factors, normalised to 1e4 per cell and log1p-transformed, 20 groups
of uneven sizes, a few raised genes each), drawn a block of cells at a time from a seed of its own, so
that no more than a block is ever in memory. The blocks are appended to an .h5ad file with h5py in
anndata's layout (CSR float32 values, int32 indices, int64 pointers; obs and var written by anndata);
the CSC file is made from the CSR file in one pass over blocks of its rows, each block's columns written
to their places.

Each measurement runs in a fresh process: the file is opened (anndata.read_h5ad(path, backed="r")), then
the call is timed while a thread samples the resident memory every 5 ms; "extra" is the peak during the
call above the memory before it, "x budget" that against the budget. "read" and "written" are
/proc/self/io's rchar and wchar over the call (every read and write system call: the file, and the
temporary file in which vesk keeps the pieces of a CSR matrix beyond the budget), "disk" its read_bytes
(what came from the device rather than the page cache). The pieces are written once and read back once,
so read - written is what was read of the file: "file readings" divides it by the file's size, "X
readings" by the bytes of X's stored arrays (data, indices, indptr; the rest of the file is mostly obs).
With --tracemalloc, every run is made a second time with tracemalloc on (what Python and NumPy
allocated, not the engine's own C++ buffers), whose time is not reported. The in-memory row is the first
--memory-cells cells of the CSR file, read into memory before the call. The CSR and CSC files' results
must be equal, bit for bit.

--narrow draws 20,000,000 cells x 8 genes (dense float32 640 MB, and CSR): half the genes raised in
some groups as above, whose p-values mostly underflow at this size, half drawn alike in every group, whose
p-values do not. It runs vesk.wilcoxon on both inputs (U equal, z and p within 1e-9 relative of each
other) and compares every gene of three groups (the smallest, a middle one, the largest) with
scipy.stats.mannwhitneyu (two-sided, asymptotic, no continuity correction: vesk's defaults, with the tie
correction that mannwhitneyu always applies): U must be equal, p within 1e-9 relative (or both below
1e-300 where they underflow), and z (from the tie counts of np.unique) within 1e-9 relative.

--quick runs both on tiny sizes (20,000 cells x 50 genes in blocks of 5,000, a budget of 0.5 MB so that
the file is still larger than it; narrow 100,000 cells) in a few seconds. Files go to a temporary folder
under --folder (default: the system's), removed at the end; the pieces vesk spills go to --tmp-dir
(default: the system's temporary folder).
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import N_GROUPS, WILCOXON, PeakResident, categories, make_adata, print_machine, table  # noqa: E402

FULL = {"cells": 5_000_000, "genes": 1_000, "block_rows": 250_000, "memory_cells": 1_000_000, "budget": 512.0}
QUICK = {"cells": 20_000, "genes": 50, "block_rows": 5_000, "memory_cells": 5_000, "budget": 0.5}
NARROW = {"cells": 20_000_000, "genes": 8}
NARROW_QUICK = {"cells": 100_000, "genes": 8}
# Density of the atlas matrix: 6 % of 5 M x 1,000 is about 300 M stored values, a CSR file of about 2.3 GiB.
DENSITY = 0.06
NARROW_DENSITY = 0.3
# Relative tolerance of p and z against SciPy; p below this counts as underflowed.
RTOL = 1e-9
TINY = 1e-300
# Values drawn at once within a block: the uniform draws of this many entries (cells x genes).
DRAW_ENTRIES = 1 << 24
# vesk's least share for the chunk tests (vesk._budget.CHUNKS_FLOOR): a budget below twice it allows this.
CHUNKS_FLOOR = 8 << 20
# Elements per chunk of the CSR file's datasets (4 MiB of float32 values).
CHUNK = 1 << 20


class Atlas:
    """data.py's single-cell-like model, drawn a block of cells at a time: the per-gene parameters, the
    group sizes and the raised genes come from `seed`, each block's labels and values from a seed of
    its own, so any block can be drawn alone and the whole matrix never is."""

    def __init__(self, n_cells, n_genes, density, n_groups=N_GROUPS, seed=0, block_rows=250_000, raised=3.0):
        self.n_cells, self.n_genes, self.n_groups = n_cells, n_genes, n_groups
        self.seed, self.block_rows = seed, block_rows
        rng = np.random.default_rng(seed)
        self.group_p = rng.dirichlet(np.full(n_groups, 2.0))
        gene_mean = np.exp(rng.uniform(np.log(0.05), np.log(20.0), size=n_genes))
        share = 1.0 - np.exp(-gene_mean)
        share = np.clip(share * density / share.mean(), 0.001, 0.95)
        per_group = max(1, min(5, n_genes // n_groups))
        markers = rng.choice(n_genes, size=(n_groups, per_group), replace=n_groups * per_group > n_genes)
        # Chance that a cell of each group expresses each gene.
        self.expressed = np.tile(share.astype(np.float32), (n_groups, 1))
        for group in range(n_groups):
            self.expressed[group, markers[group]] = np.minimum(0.95, raised * share[markers[group]])
        self.nb_p = 2 / (2 + gene_mean)

    @property
    def n_blocks(self):
        return -(-self.n_cells // self.block_rows)

    def rows(self, block):
        lo = block * self.block_rows
        return lo, min(lo + self.block_rows, self.n_cells)

    def labels(self, block):
        lo, hi = self.rows(block)
        rng = np.random.default_rng([self.seed, 1, block])
        return rng.choice(self.n_groups, size=hi - lo, p=self.group_p).astype(np.int8)

    def all_labels(self):
        return np.concatenate([self.labels(b) for b in range(self.n_blocks)])

    def block(self, block):
        """The block's rows as CSR arrays: values (float32), column indices (int32), stored per row (int64)."""
        lo, hi = self.rows(block)
        labels = self.labels(block)
        rng = np.random.default_rng([self.seed, 2, block])
        size_factor = rng.lognormal(0.0, 0.4, size=hi - lo).astype(np.float32)
        step = max(1, DRAW_ENTRIES // self.n_genes)
        data, indices, per_row = [], [], []
        for start in range(0, hi - lo, step):
            stop = min(start + step, hi - lo)
            drawn = rng.random((stop - start, self.n_genes), dtype=np.float32)
            rows, columns = np.nonzero(drawn < self.expressed[labels[start:stop]])
            del drawn
            counts = 1 + rng.negative_binomial(2, self.nb_p[columns])
            values = (counts * size_factor[start + rows]).astype(np.float32)
            library = np.bincount(rows, weights=values, minlength=stop - start)
            values = np.log1p(values / library[rows].clip(min=1e-9) * 1e4).astype(np.float32)
            data.append(values)
            indices.append(columns.astype(np.int32))
            per_row.append(np.bincount(rows, minlength=stop - start))
        return np.concatenate(data), np.concatenate(indices), np.concatenate(per_row).astype(np.int64)


def write_obs_var(path, labels, n_genes, n_groups):
    """obs (the categorical "cell_type") and var, written by anndata, without X."""
    import scipy.sparse as sp

    adata = make_adata(sp.csr_matrix((len(labels), n_genes), dtype=np.float32), labels, n_groups, var_names=True)
    adata.X = None
    adata.write_h5ad(path)


def sparse_group(f, kind, shape):
    group = f.create_group("X")
    group.attrs["encoding-type"] = f"{kind}_matrix"
    group.attrs["encoding-version"] = "0.1.0"
    group.attrs["shape"] = np.array(shape, dtype=np.int64)
    return group


def write_csr(path, atlas):
    """The CSR file, block by block. Returns the number of stored values."""
    import h5py

    write_obs_var(path, atlas.all_labels(), atlas.n_genes, atlas.n_groups)
    with h5py.File(path, "a") as f:
        x = sparse_group(f, "csr", (atlas.n_cells, atlas.n_genes))
        indptr = x.create_dataset("indptr", shape=(atlas.n_cells + 1,), dtype=np.int64)
        indptr[0] = 0
        nnz = 0
        for block in range(atlas.n_blocks):
            lo, hi = atlas.rows(block)
            values, columns, per_row = atlas.block(block)
            if not block:
                # Resizable datasets are stored in chunks: no larger than a block, so a small file stays small.
                chunks = (max(1, min(CHUNK, values.size)),)
                data = x.create_dataset("data", shape=(0,), maxshape=(None,), dtype=np.float32, chunks=chunks)
                indices = x.create_dataset("indices", shape=(0,), maxshape=(None,), dtype=np.int32, chunks=chunks)
            data.resize((nnz + values.size,))
            indices.resize((nnz + values.size,))
            data[nnz:] = values
            indices[nnz:] = columns
            indptr[lo + 1 : hi + 1] = nnz + np.cumsum(per_row)
            nnz += values.size
    return nnz


def row_spans(indptr, entries):
    """Consecutive row ranges [lo, hi) of about `entries` stored values each."""
    lo, n_rows = 0, len(indptr) - 1
    while lo < n_rows:
        hi = int(np.searchsorted(indptr, indptr[lo] + entries, side="right")) - 1
        hi = min(n_rows, max(hi, lo + 1))
        yield lo, hi
        lo = hi


def write_csc(csr_path, csc_path, entries=1 << 24):
    """The CSC file of the CSR file's matrix, in one pass over blocks of its rows: each block made CSC and
    each of its columns written to its place (after the same column's runs of the blocks before it).
    The datasets are contiguous, so that these writes go straight to their places."""
    import h5py
    import scipy.sparse as sp

    with h5py.File(csr_path, "r") as src, h5py.File(csc_path, "w") as dst:
        for name, value in src.attrs.items():
            dst.attrs[name] = value
        for key in src:
            if key != "X":
                src.copy(src[key], dst, name=key)
        n_rows, n_genes = (int(n) for n in src["X"].attrs["shape"])
        s_data, s_indices = src["X/data"], src["X/indices"]
        row_ptr = src["X/indptr"][:]
        nnz = int(row_ptr[-1])
        per_column = np.zeros(n_genes, dtype=np.int64)
        for start in range(0, nnz, entries):
            per_column += np.bincount(s_indices[start : start + entries], minlength=n_genes)
        col_ptr = np.concatenate([[0], np.cumsum(per_column)])
        x = sparse_group(dst, "csc", (n_rows, n_genes))
        data = x.create_dataset("data", shape=(nnz,), dtype=np.float32)
        indices = x.create_dataset("indices", shape=(nnz,), dtype=np.int32)
        x.create_dataset("indptr", data=col_ptr)
        cursor = col_ptr[:-1].copy()
        for lo, hi in row_spans(row_ptr, entries):
            a, b = int(row_ptr[lo]), int(row_ptr[hi])
            block = sp.csr_matrix(
                (s_data[a:b], s_indices[a:b], row_ptr[lo : hi + 1] - a), shape=(hi - lo, n_genes)
            ).tocsc()
            rows = block.indices.astype(np.int32) + np.int32(lo)
            for column in np.flatnonzero(np.diff(block.indptr)):
                first, last = int(block.indptr[column]), int(block.indptr[column + 1])
                at = int(cursor[column])
                data[at : at + last - first] = block.data[first:last]
                indices[at : at + last - first] = rows[first:last]
                cursor[column] += last - first
        assert np.array_equal(cursor, col_ptr[1:]), "the CSC file's columns are not filled"


def check_files(paths, atlas, nnz, whole):
    """anndata reads both files back (backed="r"): shape, groups, the first block's rows and, for the CSC
    file, the first block's part of two columns; with `whole`, both matrices read whole and compared."""
    import anndata
    import scipy.sparse as sp

    values, columns, per_row = atlas.block(0)
    lo, hi = atlas.rows(0)
    first = sp.csr_matrix((values, columns, np.concatenate([[0], np.cumsum(per_row)])), shape=(hi, atlas.n_genes))
    for storage, path in paths.items():
        adata = anndata.read_h5ad(path, backed="r")
        assert adata.shape == (atlas.n_cells, atlas.n_genes), adata.shape
        assert list(adata.obs["cell_type"].cat.categories) == categories(atlas.n_groups)
        assert np.array_equal(adata.obs["cell_type"].cat.codes.to_numpy(), atlas.all_labels())
        if storage == "csr":
            part = adata.X[lo:hi]
            assert (part != first).nnz == 0, "the CSR file's first block differs from the drawn one"
        else:
            for gene in (0, atlas.n_genes - 1):
                column = adata.X[:, [gene]]
                assert (column[:hi] != first[:, [gene]]).nnz == 0, f"the CSC file's column {gene} differs"
        adata.file.close()
    if whole:
        csr = anndata.read_h5ad(paths["csr"]).X
        csc = anndata.read_h5ad(paths["csc"]).X
        assert sp.issparse(csc) and csc.format == "csc" and csr.format == "csr" and csr.nnz == nnz
        assert (csr != csc.tocsr()).nnz == 0, "the CSR and CSC files differ"


def io_counters():
    with open("/proc/self/io") as io:
        return {name: int(value) for name, value in (line.split(":") for line in io)}


def digest(uns):
    """A digest of the results of every group: names, scores, p-values, adjusted p-values, fold changes."""
    h = hashlib.sha256()
    for group in uns["names"].dtype.names:
        h.update("\n".join(map(str, uns["names"][group])).encode())
        for field in ("scores", "pvals", "pvals_adj", "logfoldchanges"):
            h.update(np.ascontiguousarray(uns[field][group]).tobytes())
    return h.hexdigest()[:16]


def child(options):
    """In the child process: one timed call; prints a JSON line with the time, memory, I/O and digest."""
    import anndata
    import vesk

    if options["memory_cells"]:
        adata = anndata.read_h5ad(options["path"], backed="r")[: options["memory_cells"]].to_memory()
    else:
        adata = anndata.read_h5ad(options["path"], backed="r")
    traced = options["tracemalloc"]
    if traced:
        import tracemalloc

        tracemalloc.start()
        traced_before = tracemalloc.get_traced_memory()[0]
    load = os.getloadavg()[0]
    with PeakResident() as memory:
        io_before = io_counters()
        started = time.perf_counter()
        vesk.rank_genes_groups(
            adata,
            "cell_type",
            **WILCOXON,
            memory_budget=options["budget"],
            n_jobs=options["threads"],
            progress=False,
            warn=False,
            tmp_dir=options["tmp_dir"],
        )
        seconds = time.perf_counter() - started
        io_after = io_counters()
    traced_peak = None
    if traced:
        traced_peak = tracemalloc.get_traced_memory()[1] - traced_before
        tracemalloc.stop()
    io = {name: io_after[name] - io_before[name] for name in ("rchar", "wchar", "read_bytes", "write_bytes")}
    result = {"seconds": seconds, "extra": memory.extra, "traced": traced_peak, "load": load, **io}
    print(json.dumps(result | {"digest": digest(adata.uns["rank_genes_groups"])}))


def measure(path, memory_cells, budget, threads, tmp_dir, traced=False):
    options = {
        "path": path,
        "memory_cells": memory_cells,
        "budget": budget,
        "threads": threads,
        "tmp_dir": tmp_dir,
        "tracemalloc": traced,
    }
    done = subprocess.run(
        [sys.executable, __file__, "--child", json.dumps(options)], capture_output=True, text=True, check=False
    )
    if done.returncode:
        sys.exit(f"the measuring process failed ({done.returncode}):\n{done.stderr[-4000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def mib(n):
    return f"{n / 2**20:,.0f}" if n >= 10 * 2**20 else f"{n / 2**20:.1f}"


def atlas_run(args, folder):
    import h5py

    atlas = Atlas(args.cells, args.genes, args.density, args.groups, args.seed, args.block_rows)
    paths = {"csr": os.path.join(folder, "atlas_csr.h5ad"), "csc": os.path.join(folder, "atlas_csc.h5ad")}
    started = time.perf_counter()
    nnz = write_csr(paths["csr"], atlas)
    made = {"CSR file written": time.perf_counter() - started}
    started = time.perf_counter()
    write_csc(paths["csr"], paths["csc"])
    made["CSC file made from it"] = time.perf_counter() - started
    started = time.perf_counter()
    check_files(paths, atlas, nnz, whole=args.quick)
    made["both read back and checked"] = time.perf_counter() - started
    sizes, stored = {}, {}
    for storage, path in paths.items():
        sizes[storage] = os.path.getsize(path)
        with h5py.File(path, "r") as f:
            stored[storage] = sum(f[f"X/{name}"].nbytes for name in ("data", "indices", "indptr"))
    budget = int(args.budget * 2**20)
    # What vesk allows: half the budget for the matrix, half (at least its floor) for the chunk tests.
    allowed = budget - budget // 2 + max(budget // 2, CHUNKS_FLOOR)
    memory_cells = min(args.memory_cells, args.cells)
    with h5py.File(paths["csr"], "r") as f:
        memory_nnz = int(f["X/indptr"][memory_cells])
    print(
        f"\nmatrix: {args.cells:,} cells x {args.genes:,} genes, {nnz:,} stored values "
        f"({nnz / (args.cells * args.genes):.1%}), {args.groups} groups; blocks of {args.block_rows:,} cells"
    )
    print(
        f"files: CSR {mib(sizes['csr'])} MiB, CSC {mib(sizes['csc'])} MiB "
        f"({sizes['csr'] / budget:.1f} times the budget of {args.budget:g} MiB), in {folder}; "
        f"X (data, indices, indptr) {mib(stored['csr'])} and {mib(stored['csc'])} MiB of them"
    )
    table("making the files (seconds)", ["step", "seconds"], [[k, f"{v:.1f}"] for k, v in made.items()])

    runs = {
        "backed, CSR file": (paths["csr"], 0, args.cells, nnz, sizes["csr"], stored["csr"]),
        "backed, CSC file": (paths["csc"], 0, args.cells, nnz, sizes["csc"], stored["csc"]),
        f"in memory, first {memory_cells:,} cells": (paths["csr"], memory_cells, memory_cells, memory_nnz, 0, 0),
    }
    got = {name: [] for name in runs}
    for _ in range(args.repeat):
        for name, (path, part, *_) in runs.items():
            got[name].append(measure(path, part, budget, args.threads, args.tmp_dir))
    traced = {}
    if args.tracemalloc:
        for name, (path, part, *_) in runs.items():
            traced[name] = measure(path, part, budget, args.threads, args.tmp_dir, traced=True)["traced"]

    rows, flags = [], []
    for name, (_, _, cells, values, size, x_bytes) in runs.items():
        best = min(r["seconds"] for r in got[name])
        extra = max(r["extra"] for r in got[name])
        last = got[name][-1]
        file_reads = f"{(last['rchar'] - last['wchar']) / size:.2f}" if size else "-"
        x_reads = f"{(last['rchar'] - last['wchar']) / x_bytes:.2f}" if size else "-"
        rows.append(
            [
                name,
                f"{best:.1f}",
                f"{best / cells * 1e6:.2f}",
                f"{best / values * 1e9:.1f}",
                mib(extra),
                f"{extra / allowed:.2f}",
                mib(traced[name]) if name in traced else "-",
                mib(last["rchar"]),
                mib(last["wchar"]),
                mib(last["read_bytes"]),
                file_reads,
                x_reads,
                f"{max(r['load'] for r in got[name]):.1f}",
            ]
        )
        if extra > 1.1 * allowed:
            flags.append(f"{name}: peak {mib(extra)} MiB above the start, {extra / allowed:.2f} times the budget")
        if size and (last["rchar"] - last["wchar"]) > 1.05 * x_bytes:
            flags.append(f"{name}: X's stored arrays read {(last['rchar'] - last['wchar']) / x_bytes:.2f} times")
    floor = "" if allowed == budget else f" ({allowed / 2**20:g} MiB with the chunk tests' floor)"
    table(
        f"vesk.rank_genes_groups, one-vs-rest, budget {args.budget:g} MiB{floor}, {args.threads} threads "
        f"(seconds: best of {args.repeat}; extra: largest peak resident memory above the start; "
        "I/O of the last run)",
        [
            "run",
            "seconds",
            "us/cell",
            "ns/value",
            "extra MiB",
            "x budget",
            "tracemalloc MiB",
            "read MiB",
            "written MiB",
            "disk MiB",
            "file readings",
            "X readings",
            "load",
        ],
        rows,
    )
    digests = {name: {r["digest"] for r in got[name]} for name in runs}
    backed = digests["backed, CSR file"] | digests["backed, CSC file"]
    assert len(backed) == 1, f"the CSR and CSC files gave different results: {digests}"
    assert all(len(d) == 1 for d in digests.values()), f"repeated runs differ: {digests}"
    print("the CSR and CSC files' results are equal, bit for bit")
    for flag in flags:
        print(f"note: {flag}")


def tie_term(values):
    """sum(t^3 - t) over the runs of equal values."""
    _, t = np.unique(values, return_counts=True)
    t = t.astype(np.float64)
    return float(np.sum(t**3 - t))


def narrow_run(args):
    import pandas as pd
    import scipy.sparse as sp
    import scipy.stats as st
    import vesk

    n_cells, n_genes = args.narrow_cells, args.narrow_genes
    # Half the genes as data.py draws them, each group raising its own: at millions of cells their p-values
    # underflow to 0, and what is compared is U and z. The other half are drawn alike in every group (a
    # model of their own, normalised among themselves): their p-values spread over (0, 1).
    n_null = n_genes // 2
    models = [
        Atlas(n_cells, n_genes - n_null, NARROW_DENSITY, args.groups, args.seed + 1, max(1, n_cells // 8)),
        Atlas(n_cells, n_null, NARROW_DENSITY, args.groups, args.seed + 2, max(1, n_cells // 8), raised=1.0),
    ]
    started = time.perf_counter()
    halves = []
    for model in models:
        if not model.n_genes:
            continue
        parts = [model.block(b) for b in range(model.n_blocks)]
        indptr = np.concatenate([[0], np.cumsum(np.concatenate([p[2] for p in parts]))])
        halves.append(
            sp.csr_matrix(
                (np.concatenate([p[0] for p in parts]), np.concatenate([p[1] for p in parts]), indptr),
                shape=(n_cells, model.n_genes),
            )
        )
        del parts
    labels = models[0].all_labels()
    csr = sp.hstack(halves, format="csr")
    del halves
    dense = csr.toarray()
    drawn = time.perf_counter() - started
    names = [f"g{j}" for j in range(n_genes - n_null)] + [f"null{j}" for j in range(n_null)]
    groups = pd.Categorical.from_codes(labels.astype(np.int64), categories(args.groups))
    print(
        f"\nnarrow: {n_cells:,} cells x {n_genes} genes, {csr.nnz:,} stored values ({csr.nnz / dense.size:.1%}), "
        f"dense float32 {mib(dense.nbytes)} MiB, {args.groups} groups; genes null0.. alike in every group; "
        f"drawn in {drawn:.1f} s"
    )
    tables, seconds = {}, {}
    for name, x in (("CSR", csr), ("dense", dense)):
        started = time.perf_counter()
        tables[name] = vesk.wilcoxon(x, groups, genes=names, n_jobs=args.threads, progress=False, warn=False)
        seconds[name] = time.perf_counter() - started
    ours = tables["CSR"].set_index(["group", "gene"]).sort_index()
    dense_ours = tables["dense"].set_index(["group", "gene"]).sort_index()
    assert ours.index.equals(dense_ours.index)
    assert np.array_equal(ours["U"].to_numpy(), dense_ours["U"].to_numpy()), "CSR and dense U differ"
    between = []
    for column in ("z", "pvalue"):
        a, b = ours[column].to_numpy(), dense_ours[column].to_numpy()
        scale = np.maximum(np.abs(a), np.abs(b))
        rel = np.divide(np.abs(a - b), scale, out=np.zeros_like(scale), where=scale >= TINY)
        assert rel.max() <= RTOL, f"CSR and dense {column} differ by {rel.max():.1e} relative"
        between.append(f"{column} differs in {np.count_nonzero(a != b)} of {a.size}, by {rel.max():.1e} relative")

    sizes = np.bincount(labels, minlength=args.groups)
    order = np.argsort(sizes, kind="stable")
    picked = [int(order[0]), int(order[len(order) // 2]), int(order[-1])]
    rows, worst_p, worst_z, failures = [], 0.0, 0.0, []
    scipy_seconds = 0.0
    for gene in range(n_genes):
        column = dense[:, gene].astype(np.float64)
        ties = tie_term(column)
        for code in picked:
            inside = labels == code
            x, y = column[inside], column[~inside]
            started = time.perf_counter()
            ref = st.mannwhitneyu(x, y, alternative="two-sided", method="asymptotic", use_continuity=False)
            scipy_seconds += time.perf_counter() - started
            n1, n2 = x.size, y.size
            n = n1 + n2
            sigma = np.sqrt(n1 * n2 / 12.0 * ((n + 1) - ties / (n * (n - 1))))
            z_ref = (float(ref.statistic) - n1 * n2 / 2.0) / sigma
            row = ours.loc[(categories(args.groups)[code], names[gene])]
            u, z, p = float(row["U"]), float(row["z"]), float(row["pvalue"])
            p_ref = float(ref.pvalue)
            u_ok = u == float(ref.statistic)
            if p_ref < TINY or p < TINY:
                p_rel, p_ok = float("nan"), p < TINY and p_ref < TINY
            else:
                p_rel = abs(p - p_ref) / p_ref
                p_ok = p_rel <= RTOL
                worst_p = max(worst_p, p_rel)
            z_rel = abs(z - z_ref) / abs(z_ref) if z_ref else abs(z)
            worst_z = max(worst_z, z_rel)
            z_ok = z_rel <= RTOL
            if not (u_ok and p_ok and z_ok):
                failures.append((code, gene))
            rows.append(
                [
                    categories(args.groups)[code],
                    f"{n1:,}",
                    names[gene],
                    f"{u:.1f}",
                    "yes" if u_ok else f"NO ({float(ref.statistic):.1f})",
                    f"{z:.6f}",
                    f"{z_rel:.1e}",
                    f"{p:.6e}",
                    f"{p_ref:.6e}",
                    "underflow" if np.isnan(p_rel) else f"{p_rel:.1e}",
                ]
            )
    print(f"vesk.wilcoxon on CSR against dense, all {len(ours)} pairs: U equal; " + "; ".join(between))
    table(
        "vesk.wilcoxon (CSR input) against scipy.stats.mannwhitneyu(group, rest, "
        'alternative="two-sided", method="asymptotic", use_continuity=False)',
        ["group", "cells", "gene", "U", "U equal", "z", "z rel diff", "p", "scipy p", "p rel diff"],
        rows,
    )
    print(
        f"vesk.wilcoxon, all {args.groups} groups x {n_genes} genes: CSR {seconds['CSR']:.1f} s, dense "
        f"{seconds['dense']:.1f} s ({args.threads} threads); scipy.stats.mannwhitneyu, {len(rows)} pairs: "
        f"{scipy_seconds:.1f} s"
    )
    print(f"largest relative difference: p {worst_p:.1e}, z {worst_z:.1e} (tolerance {RTOL:g})")
    assert not failures, f"vesk differs from SciPy in (group, gene) {failures}"
    print(f"all {len(rows)} pairs agree: U equal, p and z within {RTOL:g} relative")


def cpu_model():
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    fields = dict(line.split(":", 1) for line in out.splitlines() if ":" in line)
    flags = fields.get("Flags", "").split()
    vector = "AVX-512" if "avx512f" in flags else "AVX2" if "avx2" in flags else "no AVX2"
    return f"{fields.get('Model name', 'unknown').strip()} ({vector})"


def revision(folder):
    """ ", commit abc1234" of the git work tree holding `folder` (", with changes" when it has some), or ""."""
    try:
        commit = subprocess.run(
            ["git", "-C", folder, "rev-parse", "--short", "HEAD"], capture_output=True, text=True, check=True
        ).stdout.strip()
        changed = subprocess.run(
            ["git", "-C", folder, "status", "--porcelain", "--", "."], capture_output=True, text=True, check=True
        ).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return ""
    return f", commit {commit}" + (" with changes in the working tree" if changed else "")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="tiny sizes, a few seconds")
    parser.add_argument("--narrow", action="store_true", help="only the narrow matrix against SciPy")
    parser.add_argument("--cells", type=int, default=None, help=f"default {FULL['cells']:,}")
    parser.add_argument("--genes", type=int, default=None, help=f"default {FULL['genes']:,}")
    parser.add_argument("--density", type=float, default=DENSITY)
    parser.add_argument("--groups", type=int, default=N_GROUPS)
    parser.add_argument("--block-rows", type=int, default=None, help="cells drawn at once (one seed each)")
    parser.add_argument("--memory-cells", type=int, default=None, help="cells of the in-memory run")
    parser.add_argument("--budget", type=float, default=None, help="MiB (default 512)")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--tracemalloc", action="store_true", help="each run once more under tracemalloc")
    parser.add_argument("--narrow-cells", type=int, default=None, help=f"default {NARROW['cells']:,}")
    parser.add_argument("--narrow-genes", type=int, default=None, help=f"default {NARROW['genes']}")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--folder", default=None, help="where the files go (in a temporary folder of their own)")
    parser.add_argument("--tmp-dir", default=None, help="vesk's tmp_dir (default: the system's temporary folder)")
    args = parser.parse_args(argv)
    sizes = QUICK if args.quick else FULL
    for name, value in sizes.items():
        if getattr(args, name) is None:
            setattr(args, name, value)
    narrow = NARROW_QUICK if args.quick else NARROW
    args.narrow_cells = args.narrow_cells or narrow["cells"]
    args.narrow_genes = args.narrow_genes or narrow["genes"]

    from importlib.metadata import version

    import h5py
    import scipy
    import vesk

    started = time.perf_counter()
    print_machine(scipy=scipy.__version__, anndata=version("anndata"), h5py=h5py.__version__, vesk=vesk.__version__)
    print(f"cpu: {cpu_model()}; memory {os.sysconf('SC_PHYS_PAGES') * os.sysconf('SC_PAGE_SIZE') / 2**30:.1f} GiB")
    print(f"vesk from {os.path.dirname(vesk.__file__)}{revision(os.path.dirname(vesk.__file__))}")
    print(f"load average at the start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    if not args.narrow:
        with tempfile.TemporaryDirectory(prefix="vesk-atlas-", dir=args.folder) as folder:
            atlas_run(args, folder)
    if args.narrow or args.quick:
        narrow_run(args)
    print(f"\ntotal {time.perf_counter() - started:.0f} s; load average at the end: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(json.loads(sys.argv[2]))
    else:
        main()
