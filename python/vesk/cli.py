"""The `vesk` command line: marker genes of an .h5ad file (`vesk markers`) or of seeded synthetic
data with planted markers (`vesk demo`), as tables, files and figures.

Every mistake a user can make on the command line is found before the data are loaded or tested and
reported in one line on standard error, with exit code 2; an interrupt ends with one line and exit
code 130. `--debug` shows the traceback of any failure instead.
"""

from __future__ import annotations

import argparse
import os
import re
import sys
import time
import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, NoReturn, TextIO

import numpy as np

from ._options import ALTERNATIVES, RunOptions, TestOptions
from ._warnings import VeskInputWarning

TABLE_SUFFIXES = (".csv", ".tsv", ".parquet")
USAGE_ERROR = 2
INTERRUPTED = 130
BROKEN_PIPE = 141  # 128 + SIGPIPE


class UsageError(Exception):
    """A mistake on the command line: its text is the whole message shown."""


class Parser(argparse.ArgumentParser):
    """argparse, with its errors in one line that points to --help."""

    def error(self, message: str) -> NoReturn:
        raise UsageError(f"{message} (see '{self.prog} --help')")


def whole_number(minimum: int) -> Any:
    def parse(text: str) -> int:
        try:
            value = int(text.replace("_", "").replace(",", ""))
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a whole number, not {text!r}") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, not {value}")
        return value

    return parse


def add_test_options(parser: argparse.ArgumentParser) -> None:
    test = parser.add_argument_group("test")
    test.add_argument("--reference", metavar="G", help="test each group against group G, not the rest")
    test.add_argument("--alternative", choices=ALTERNATIVES, default="two-sided", help="(default: %(default)s)")
    test.add_argument("--continuity", action="store_true", help="apply the continuity correction")
    test.add_argument(
        "--no-tie-correct", dest="tie_correct", action="store_false", help="no tie correction of the variance"
    )
    test.add_argument(
        "--not-log1p",
        dest="is_log1p",
        action="store_false",
        help="values are not log1p: fold changes of the values as they are",
    )
    test.add_argument("--threads", type=whole_number(1), metavar="N", help="default: one per core")


def add_output_options(parser: argparse.ArgumentParser) -> None:
    out = parser.add_argument_group("output")
    out.add_argument("--top", type=whole_number(1), default=10, metavar="N", help="genes shown per group (default: 10)")
    out.add_argument("--out", metavar="FILE", help="full table of every group and gene: .csv, .tsv or .parquet")
    out.add_argument("--write-h5ad", metavar="FILE", help="the data with results in scanpy's layout")
    out.add_argument("--figures", metavar="DIR", help="volcano plot per group and a dot plot (needs matplotlib)")
    out.add_argument(
        "--format",
        dest="figure_format",
        default="png",
        metavar="EXT",
        help="figure file format: png, pdf, svg, ... (default: png)",
    )
    out.add_argument("--quiet", action="store_true", help="no progress bar, no top-gene tables")


def build_parser() -> Parser:
    parser = Parser(
        prog="vesk",
        description="Marker genes of single-cell data by exact Wilcoxon rank-sum tests.",
        epilog="'vesk COMMAND --help' describes each command.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {package_version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)

    markers = commands.add_parser(
        "markers",
        help="marker genes of every group of cells in an .h5ad file",
        description="Test every group of cells against the rest (or a reference group) for every gene.",
    )
    markers.add_argument("file", metavar="FILE.h5ad", help="AnnData file with log1p-normalised values")
    markers.add_argument("--groupby", required=True, metavar="COL", help="obs column holding the groups")
    markers.add_argument("--groups", metavar="A,B,...", help="test only these groups (default: all)")
    matrix = markers.add_mutually_exclusive_group()
    matrix.add_argument("--layer", metavar="L", help="test this layer instead of .X or .raw")
    matrix.add_argument(
        "--use-raw", dest="use_raw", action="store_const", const=True, help="test .raw (the default when it exists)"
    )
    matrix.add_argument("--no-raw", dest="use_raw", action="store_const", const=False, help="test .X, not .raw")
    add_test_options(markers)
    add_output_options(markers)
    markers.add_argument("--debug", action="store_true", help="show tracebacks")

    demo = commands.add_parser(
        "demo",
        help="the same on seeded synthetic data with planted marker genes",
        description="Make seeded synthetic data with planted marker genes, find them and report how many.",
    )
    sizes = demo.add_argument_group("synthetic data")
    sizes.add_argument("--cells", type=whole_number(1), default=30_000, metavar="N", help="(default: 30,000)")
    sizes.add_argument("--genes", type=whole_number(1), default=3_000, metavar="N", help="(default: 3,000)")
    sizes.add_argument("--types", type=whole_number(1), default=10, metavar="N", help="cell types (default: 10)")
    sizes.add_argument(
        "--markers", type=whole_number(1), default=5, metavar="N", help="planted markers per type (default: 5)"
    )
    sizes.add_argument("--seed", type=whole_number(0), default=0, metavar="S", help="(default: 0)")
    add_test_options(demo)
    add_output_options(demo)
    demo.add_argument("--debug", action="store_true", help="show tracebacks")
    return parser


def package_version() -> str:
    from . import __version__

    return __version__


# ---------------------------------------------------------------------------------------------------
# Checks of everything named on the command line, before any heavy work


def check_writable_file(path: str, option: str, suffixes: Sequence[str]) -> None:
    if not path.lower().endswith(tuple(suffixes)):
        raise UsageError(f"{option} {path!r}: the file name must end in {' or '.join(suffixes)}")
    if os.path.isdir(path):
        raise UsageError(f"{option} {path!r} is a directory; give a file name")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise UsageError(f"{option} {path!r}: the folder {folder!r} does not exist; create it first")
    if not os.access(folder, os.W_OK) or (os.path.exists(path) and not os.access(path, os.W_OK)):
        raise UsageError(f"{option} {path!r}: not allowed to write there; choose another place")


def check_outputs(args: argparse.Namespace) -> None:
    if args.out is not None:
        check_writable_file(args.out, "--out", TABLE_SUFFIXES)
        if args.out.lower().endswith(".parquet"):
            try:
                import pyarrow  # noqa: F401
            except ImportError as problem:  # missing, or built for another NumPy
                raise UsageError(
                    f"--out: writing .parquet needs pyarrow ({one_line(problem)}); install it "
                    f"(python3 -m pip install pyarrow), or write .csv or .tsv"
                ) from None
    if args.write_h5ad is not None:
        check_writable_file(args.write_h5ad, "--write-h5ad", (".h5ad",))
        if getattr(args, "file", None) and os.path.abspath(args.write_h5ad) == os.path.abspath(args.file):
            raise UsageError("--write-h5ad names the input file; write the results to another file")
    if args.figures is not None:
        try:
            from . import figures
        except ImportError:
            raise UsageError("--figures needs matplotlib: python3 -m pip install 'vesk[plot]'") from None
        formats = figures.supported_formats()
        if args.figure_format.lower().lstrip(".") not in formats:
            raise UsageError(
                f"--format {args.figure_format!r} is not a figure format matplotlib writes; use one "
                f"of {', '.join(sorted(formats))}"
            )
        if os.path.exists(args.figures) and not os.path.isdir(args.figures):
            raise UsageError(f"--figures {args.figures!r} is a file; give a folder for the figures")
        parent = os.path.dirname(os.path.abspath(args.figures))
        existing = args.figures if os.path.isdir(args.figures) else parent
        if not os.path.isdir(existing):
            raise UsageError(f"--figures {args.figures!r}: the folder {parent!r} does not exist; create it first")
        if not os.access(existing, os.W_OK):
            raise UsageError(f"--figures {args.figures!r}: not allowed to write there; choose another folder")
    elif args.figure_format != "png":
        raise UsageError("--format chooses the format of --figures; add --figures DIR")


def options(args: argparse.Namespace) -> tuple[TestOptions, RunOptions]:
    test = TestOptions.checked(
        tie_correct=args.tie_correct,
        use_continuity=args.continuity,
        exp_post_agg=True,
        alternative=args.alternative,
        is_log1p=args.is_log1p,
    )
    run = RunOptions.checked(
        n_jobs=args.threads, chunk_size=None, progress=False if args.quiet else None, memory_budget=None
    )
    return test, run


def quoted_list(names: Sequence[str], limit: int = 12) -> str:
    shown = ", ".join(repr(name) for name in names[:limit])
    return shown + (f", ... ({len(names)} in all)" if len(names) > limit else "")


def split_groups(text: str | None) -> list[str] | None:
    if text is None:
        return None
    groups = [name.strip() for name in text.split(",") if name.strip()]
    if not groups:
        raise UsageError("--groups is empty; name groups separated by commas, e.g. --groups 'B cells,T cells'")
    return groups


@dataclass
class Input:
    """What `vesk markers` found in the file, checked against the command line."""

    path: str
    groups: list[str] | None


def check_h5ad(args: argparse.Namespace) -> Input:
    """The file, the obs column, the groups, the layer and .raw named on the command line, checked on
    the file opened backed (the matrix is not read)."""
    path = args.file
    if not os.path.exists(path):
        raise UsageError(f"{path!r} does not exist; give the path of an .h5ad file")
    if os.path.isdir(path):
        raise UsageError(f"{path!r} is a folder; give the path of an .h5ad file")
    if not os.access(path, os.R_OK):
        raise UsageError(f"{path!r} cannot be read (permission denied)")
    with open(path, "rb") as head:
        signature = head.read(8)
    if signature != b"\x89HDF\r\n\x1a\n":
        raise UsageError(
            f"{path!r} is not an .h5ad (HDF5) file; write your data with anndata's write_h5ad "
            f"(zarr, loom or csv: read them with anndata and write .h5ad)"
        )
    import anndata

    try:
        adata = anndata.read_h5ad(path, backed="r")
    except Exception as problem:  # h5py and anndata raise many kinds for a damaged file
        raise UsageError(f"{path!r} cannot be read as AnnData: {one_line(problem)}") from None
    try:
        obs = adata.obs
        if args.groupby not in obs.columns:
            columns = [str(c) for c in obs.columns]
            have = f"its columns are {quoted_list(columns)}" if columns else "it has no obs columns"
            raise UsageError(f"--groupby {args.groupby!r}: {path} has no obs column of that name; {have}")
        from ._groups import as_categorical
        from ._report import plural

        labels = as_categorical(obs[args.groupby])
        names = [str(c) for c in labels.categories]
        wanted = split_groups(args.groups)
        unknown = [g for g in wanted or [] if g not in names]
        if unknown:
            raise UsageError(
                f"--groups: {quoted_list(unknown)} not in column {args.groupby!r}; its groups are {quoted_list(names)}"
            )
        if args.reference is not None and args.reference not in names:
            raise UsageError(
                f"--reference {args.reference!r} is not a group of column {args.groupby!r}; its "
                f"groups are {quoted_list(names)} (leave out --reference to test against the rest)"
            )
        tested = wanted or names
        counts = np.bincount(labels.codes[labels.codes >= 0], minlength=len(names))
        small = [
            (name, int(counts[names.index(name)]))
            for name in [*tested, *([args.reference] if args.reference else [])]
            if counts[names.index(name)] < 2
        ]
        if small:
            listed = " and ".join(f"{name!r} has {plural(n, 'cell')}" for name, n in dict(small).items())
            raise UsageError(
                f"in column {args.groupby!r}, {listed}; a group needs at least 2 cells to be tested: "
                f"name the others with --groups (and another --reference)"
            )
        layers = [str(name) for name in adata.layers.keys() if name is not None]
        if args.layer is not None and args.layer not in layers:
            have = f"its layers are {quoted_list(layers)}" if layers else "it has no layers"
            raise UsageError(
                f"--layer {args.layer!r}: {path} has no layer of that name; {have} (leave out "
                f"--layer to test .raw or .X)"
            )
        if args.use_raw and adata.raw is None:
            raise UsageError(f"--use-raw: {path} has no .raw; leave out --use-raw to test .X, or use --layer")
        return Input(path, wanted)
    finally:
        adata.file.close()


def check_demo(args: argparse.Namespace) -> None:
    from .demo import check_sizes

    try:
        check_sizes(args.cells, args.genes, args.types, args.markers)
    except ValueError as problem:
        raise UsageError(str(problem)) from None
    if args.reference is not None:
        from .demo import type_names

        names = type_names(args.types)
        if args.reference not in names:
            raise UsageError(
                f"--reference {args.reference!r} is not a cell type of the demo; they are {quoted_list(names)}"
            )


# ---------------------------------------------------------------------------------------------------
# Running


def one_line(problem: BaseException) -> str:
    text = " ".join(str(problem).split())
    return text or type(problem).__name__


def describe_run(markers: Any, test: TestOptions, run: RunOptions, seconds: float) -> str:
    from ._report import plural

    mode = "one-vs-rest" if markers.versus == "rest" else f"one-vs-reference ({markers.versus})"
    n_groups = markers.table["group"].nunique()
    n_genes = len(markers.table) // max(n_groups, 1)
    corrections = ", ".join(
        name for name, on in (("tie-corrected", test.tie_correct), ("continuity-corrected", test.use_continuity)) if on
    )
    return (
        f"{mode}, {test.alternative}{', ' + corrections if corrections else ''}: "
        f"{plural(n_groups, 'group')} x {plural(n_genes, 'gene')} of {markers.what} "
        f"({LAYOUTS.get(markers.layout, markers.layout)}) in {seconds:.2f} s on {plural(run.n_jobs, 'thread')}"
    )


def write_outputs(args: argparse.Namespace, markers: Any, adata: Any, out: TextIO) -> None:
    from ._report import plural, write_table

    if args.out:
        write_table(markers.table, args.out)
        print(f"wrote {plural(len(markers.table), 'row')} to {args.out}", file=out)
    if args.write_h5ad:
        adata.uns["rank_genes_groups"] = markers.uns
        adata.write_h5ad(args.write_h5ad)
        print(f"wrote {args.write_h5ad} (results in .uns['rank_genes_groups'])", file=out)
    if args.figures:
        from .figures import write_figures

        paths = write_figures(
            markers.table, markers.sizes, markers.versus, args.figures, args.figure_format.lower().lstrip(".")
        )
        print(f"wrote {plural(len(paths), 'figure')} to {args.figures}/", file=out)


def markers_command(args: argparse.Namespace, out: TextIO) -> int:
    checked = check_h5ad(args)
    check_outputs(args)
    test, run = options(args)
    from ._report import plural, print_top_genes, run_markers

    started = time.perf_counter()
    import anndata

    adata = anndata.read_h5ad(checked.path)
    loaded = time.perf_counter()
    print(
        f"{checked.path}: {plural(adata.n_obs, 'cell')} x {plural(adata.n_vars, 'gene')}, groups in "
        f"{args.groupby!r} (read in {loaded - started:.1f} s)",
        file=out,
    )
    markers = run_markers(
        adata,
        args.groupby,
        groups=checked.groups,
        reference=args.reference,
        layer=args.layer,
        use_raw=args.use_raw,
        test=test,
        run=run,
    )
    print(describe_run(markers, test, run, time.perf_counter() - loaded), file=out)
    if not args.quiet:
        print_top_genes(markers.table, markers.sizes, markers.versus, args.top, file=out)
        print(file=out)
    write_outputs(args, markers, adata, out)
    return 0


def demo_command(args: argparse.Namespace, out: TextIO) -> int:
    check_demo(args)
    check_outputs(args)
    test, run = options(args)
    from ._report import plural, print_top_genes, run_markers
    from .demo import as_anndata, marker_recovery, synthetic_data

    print(
        f"making synthetic data (seed {args.seed}): {plural(args.cells, 'cell')} of "
        f"{plural(args.types, 'type')} x {plural(args.genes, 'gene')}, "
        f"{plural(args.markers, 'planted marker')} per type ...",
        file=out,
        flush=True,
    )
    started = time.perf_counter()
    data = synthetic_data(args.cells, args.genes, args.types, args.markers, args.seed)
    adata = as_anndata(data)
    made = time.perf_counter()
    x = data.x
    print(
        f"  made in {made - started:.2f} s: sparse CSR float32, "
        f"{x.nnz / max(1, x.shape[0] * x.shape[1]):.1%} of the values stored",
        file=out,
    )
    markers = run_markers(
        adata, "cell_type", groups=None, reference=args.reference, layer=None, use_raw=None, test=test, run=run
    )
    tested = time.perf_counter()
    print(describe_run(markers, test, run, tested - made), file=out)
    planted = {name: set(data.gene_names[genes]) for name, genes in data.markers.items()}
    if not args.quiet:
        print_top_genes(markers.table, markers.sizes, markers.versus, args.top, file=out, planted=planted)
    recovery = marker_recovery(markers.table, data.markers, data.gene_names, args.top)
    found = sum(hit for hit, _ in recovery.values())
    total = sum(of for _, of in recovery.values())
    print(f"\nplanted markers among each type's top {args.top} (marked * above):", file=out)
    print("  " + "  ".join(f"{name} {hit}/{of}" for name, (hit, of) in recovery.items()), file=out)
    print(f"  found {found} of {plural(total, 'planted marker')}\n", file=out)
    write_outputs(args, markers, adata, out)
    print(
        f"total {time.perf_counter() - started:.2f} s: data {made - started:.2f} s, tests {tested - made:.2f} s",
        file=out,
    )
    return 0


LAYOUTS = {
    "csc": "sparse CSC",
    "csr": "sparse CSR",
    "dense": "dense",
    "csc (converted from csr)": "sparse CSR, tested as CSC",
    "csc (read from disk)": "sparse CSC, read from disk",
}
COMMANDS = {"markers": markers_command, "demo": demo_command}


# The package's messages name its keyword arguments; on the command line they are options.
OPTION_WORDS = [
    (re.compile(r" ?\(?warn=False silences this\)?"), ""),
    (re.compile(r"is_log1p=False"), "--not-log1p"),
    (re.compile(r"use_raw=True"), "--use-raw"),
    (re.compile(r"use_raw=False"), "--no-raw"),
    (re.compile(r"layer='([^']*)'"), r"--layer '\1'"),
    (re.compile(r"groups=\[\.\.\.\]"), "--groups"),
]


def in_option_words(text: str) -> str:
    for pattern, option in OPTION_WORDS:
        text = pattern.sub(option, text)
    return text


def show_warning(
    message: Warning | str,
    category: type[Warning],
    filename: str,
    lineno: int,
    file: TextIO | None = None,
    line: str | None = None,
) -> None:
    """Warnings in one line each, as the rest of the command's messages."""
    kind = "warning" if issubclass(category, VeskInputWarning) else category.__name__
    print(f"vesk: {kind}: {in_option_words(one_line(Warning(str(message))))}", file=sys.stderr)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line with `argv` (default: sys.argv[1:]); returns the exit code.

    Parameters
    ----------
    argv
        The arguments after the program name.

    Returns
    -------
    int
        0 on success, 2 for a mistake on the command line or in the input, 130 on an interrupt, 1 for
        any other failure.
    """
    argv = list(sys.argv[1:] if argv is None else argv)
    debug = "--debug" in argv
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
        if args.command is None:
            parser.print_help()
            return USAGE_ERROR
        with warnings.catch_warnings():
            if not debug:
                warnings.showwarning = show_warning
            return int(COMMANDS[args.command](args, sys.stdout))
    except UsageError as problem:
        if debug:
            raise
        print(f"vesk: error: {problem}", file=sys.stderr)
        return USAGE_ERROR
    except (ValueError, TypeError) as problem:
        # The package's checks of the data: their text names the problem and the fix.
        if debug:
            raise
        print(f"vesk: error: {in_option_words(one_line(problem))}", file=sys.stderr)
        return USAGE_ERROR
    except KeyboardInterrupt:
        if debug:
            raise
        print("vesk: interrupted", file=sys.stderr)
        return INTERRUPTED
    except BrokenPipeError:
        # The reader of the output went away (`vesk ... | head`): stop quietly, as other tools do.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return BROKEN_PIPE
    except Exception as problem:
        if debug:
            raise
        print(
            f"vesk: error: {type(problem).__name__}: {one_line(problem)} (--debug shows the traceback)", file=sys.stderr
        )
        return 1
