"""Every chunk test on a table of inputs, saved by one build and compared by another.

    python tools/compare_builds.py save before.npz      # with the build before a change installed
    python tools/compare_builds.py compare before.npz   # with the build after it

The inputs cover both dtypes, C, F and strided dense layouts, negative values, NaN, signed zeros, long
tie runs, empty and full columns, one to twenty groups, three flag sets and two alternatives. The
comparison counts the outputs whose p, U or z differ in any bit and prints the largest relative change
of the fold changes per test. Speed work must leave p, U and z alone.
"""

import sys

import numpy as np
import scipy.sparse as sp

import vesk_backend as vb


def groups(labels, G, ref):
    counts = np.bincount(labels, minlength=G).astype(np.uintp)
    from types import SimpleNamespace

    return SimpleNamespace(
        encoded_groups=labels.astype(np.uintp),
        counts=counts,
        indices=np.argsort(labels, kind="stable").astype(np.uintp),
        indptr=np.concatenate([[0], np.cumsum(counts)]).astype(np.uintp),
        encoded_ref_group=ref,
    )


def cases():
    rng = np.random.default_rng(7)
    for n, m, density, G, kind in [
        (300, 7, 0.1, 3, "pos"),
        (1000, 13, 0.08, 5, "pos"),
        (257, 9, 0.5, 4, "neg"),
        (3000, 11, 0.05, 7, "ties"),
        (500, 6, 0.3, 3, "nan"),
        (129, 5, 0.9, 2, "negzero"),
        (5, 3, 0.5, 2, "pos"),
        (2000, 4, 0.0, 3, "pos"),
        (2000, 4, 1.0, 3, "ties"),
        (40000, 3, 0.08, 20, "ties"),
        (100, 8, 0.2, 1, "pos"),
    ]:
        x = np.zeros((n, m))
        mask = rng.random((n, m)) < density
        if kind == "pos":
            vals = rng.gamma(1.0, 1.0, mask.sum())
        elif kind == "neg":
            vals = rng.normal(size=mask.sum())
        elif kind == "ties":
            vals = np.log1p(rng.integers(1, 6, mask.sum()).astype(float))
        elif kind == "nan":
            vals = rng.normal(size=mask.sum())
            vals[rng.random(vals.size) < 0.1] = np.nan
        else:
            vals = rng.choice([-1.0, -0.0, 0.0, 2.0, -3.5], mask.sum())
        x[mask] = vals
        labels = rng.integers(0, G, n)
        yield f"{n}x{m}-{kind}-{density}-G{G}", x, labels, G


TESTS = {
    "dense_ovo": vb.dense_ovo_over_contiguous_col_chunk_vesk,
    "dense_ovr": vb.dense_ovr_over_contiguous_col_chunk_vesk,
    "csc_ovo": vb.csc_ovo_mwu_kernel_over_contiguous_col_chunk_vesk,
    "csr_ovo": vb.csr_ovo_mwu_kernel_over_contiguous_col_chunk_vesk,
    "csc_ovr": vb.csc_ovr_mwu_kernel_over_contiguous_col_chunk_vesk,
    "csr_ovr": vb.csr_ovr_mwu_kernel_over_contiguous_col_chunk_vesk,
}


def run():
    out = {}
    for name, x, labels, G in cases():
        for dt in (np.float32, np.float64):
            xd = x.astype(dt)
            for tname, fn in TESTS.items():
                ovo = tname.endswith("ovo")
                ref = int(np.bincount(labels, minlength=G).argmax()) if ovo else -1
                g = groups(labels, G, ref)
                if tname.startswith("dense"):
                    inputs = {
                        "C": xd,
                        "F": np.asfortranarray(xd),
                        "strided": np.ascontiguousarray(np.repeat(xd, 2, axis=1))[:, ::2],
                    }
                else:
                    if "nan" in name or "negzero" in name:
                        continue
                    s = sp.csr_matrix(xd)
                    inputs = {"": s.tocsc() if tname.startswith("csc") else s}
                for lay, xi in inputs.items():
                    for flags in [(True, True, True, False), (False, False, True, False), (True, False, False, True)]:
                        for alt in ["two-sided", "less"]:
                            lb, ub = (1, x.shape[1]) if x.shape[1] > 2 else (0, x.shape[1])
                            res = fn(xi, lb, ub, g, *flags, alt)
                            out[f"{name}|{dt.__name__}|{tname}|{lay}|{flags}|{alt}"] = np.stack(res)
    return out


if sys.argv[1] == "save":
    np.savez(sys.argv[2], **run())
else:
    old = np.load(sys.argv[2])
    new = run()
    bad = 0
    fcmax = 0.0
    per = {}
    for k, v in new.items():
        o = old[k]
        if not np.array_equal(o[:3], v[:3], equal_nan=True):
            bad += 1
            if bad < 10:
                print("DIFF", k, np.nanmax(np.abs(o[:3] - v[:3])))
        with np.errstate(all="ignore"):
            r = np.abs(v[3] / o[3] - 1)
            r = r[np.isfinite(r)]
        if r.size:
            fcmax = max(fcmax, r.max())
            kind = k.split("|")[2]
            per[kind] = max(per.get(kind, 0), r.max())
        if not np.array_equal(np.isnan(o[3]), np.isnan(v[3])):
            print("FC NaN pattern differs", k)
    print({k: float(f"{v:.3g}") for k, v in per.items()})
    print(f"{len(new)} outputs, {bad} with p/U/z differing; fold changes max rel diff {fcmax:.3g}")
