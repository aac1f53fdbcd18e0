"""The `vesk` command line: marker genes of an .h5ad file (`vesk markers`) or of seeded synthetic
data with planted markers (`vesk demo`), as tables, files and figures.

Every mistake a user can make on the command line is found before the data are loaded or tested and
reported in one line on standard error, with exit code 2; an interrupt ends with one line and exit
code 130. `--debug` shows the traceback of any failure instead.
"""

from __future__ import annotations

import argparse
import math
import os
import re
import signal
import stat
import sys
import time
import warnings
from collections import Counter
from collections.abc import Sequence
from contextlib import suppress
from dataclasses import replace
from typing import TYPE_CHECKING, Any, NoReturn, TextIO

from ._files import creatable_problem, figure_names, regular_file_problem, same_file
from ._version import package_version
from ._words import ALTERNATIVES, CORR_METHODS, Words

if TYPE_CHECKING:
    from ._pipeline import Markers, Settings

TABLE_SUFFIXES = (".csv", ".tsv", ".parquet")
# Figure options and the keywords of `figures.write_figures` they set.
FIGURE_OPTIONS = {
    "--fc-cutoff": "fc_cutoff",
    "--p-cutoff": "p_cutoff",
    "--label": "n_labels",
    "--dot-genes": "dot_genes",
}
MOST_LABELS = 100  # gene labels per volcano: more find no free place in a journal column
MOST_DOT_COLUMNS = 200  # genes in a dot plot: 32 inches wide at 0.16 inch a gene
USAGE_ERROR = 2
INTERRUPTED = 130
BROKEN_PIPE = 141  # 128 + SIGPIPE

# How the package's messages name the settings here: as options.
CLI_WORDS = Words(
    groups="--groups",
    rest="leaving out --reference",
    use_raw="--use-raw",
    no_raw="--no-raw",
    layer="--layer {!r}",
    not_log1p="--not-log1p",
    allow_negative="--allow-negative",
    silence="",
)


class UsageError(Exception):
    """A mistake on the command line: its text is the whole message shown."""


class Parser(argparse.ArgumentParser):
    """argparse, with its errors in one line that points to --help."""

    def error(self, message: str) -> NoReturn:
        raise UsageError(f"{message} (see '{self.prog} --help')")


def whole_number(minimum: int, maximum: int | None = None, why: str = "") -> Any:
    def parse(text: str) -> int:
        try:
            value = int(text.replace("_", "").replace(",", ""))
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a whole number, not {text!r}") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, not {value}")
        if maximum is not None and value > maximum:
            raise argparse.ArgumentTypeError(f"must be at most {maximum}{why}, not {value}")
        return value

    return parse


def number_in(low: float, high: float, low_open: bool, text_range: str) -> Any:
    """A parser of a finite decimal number in [low, high] (`low` excluded if `low_open`)."""

    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a number, not {text!r}") from None
        if not (math.isfinite(value) and (value > low if low_open else value >= low) and value <= high):
            raise argparse.ArgumentTypeError(f"must be {text_range}, not {text}")
        return value

    return parse


SIZE_SUFFIXES = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}


def byte_size(text: str) -> int:
    """A number of bytes: digits, optionally with a fraction and a binary suffix K, M, G or T (KiB...)."""
    cleaned = text.strip().upper().removesuffix("IB").removesuffix("B")
    number, suffix = (cleaned[:-1], cleaned[-1]) if cleaned[-1:] in SIZE_SUFFIXES else (cleaned, "")
    try:
        value = float(number.replace("_", "").replace(",", ""))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected bytes such as 512M or 4G, not {text!r}") from None
    if not (math.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError(f"must be a number of bytes >= 0, such as 512M or 4G, not {text!r}")
    return int(value * SIZE_SUFFIXES[suffix])


def add_test_options(parser: argparse.ArgumentParser) -> None:
    test = parser.add_argument_group("test")
    test.add_argument("--reference", metavar="G", help="test each group against group G, not the rest")
    test.add_argument(
        "--alternative",
        choices=ALTERNATIVES,
        default="two-sided",
        metavar="ALT",
        help="two-sided (default), greater, less",
    )
    test.add_argument("--continuity", action="store_true", help="apply the continuity correction")
    test.add_argument(
        "--no-tie-correct", dest="tie_correct", action="store_false", help="no tie correction of the variance"
    )
    test.add_argument(
        "--corr-method",
        choices=CORR_METHODS,
        default="benjamini-hochberg",
        help="p-value adjustment (default: %(default)s)",
    )
    test.add_argument(
        "--not-log1p",
        dest="is_log1p",
        action="store_false",
        help="values are not log1p: fold changes of the values",
    )
    test.add_argument("--allow-negative", action="store_true", help="test negative values (dense data) as they are")
    test.add_argument("--threads", type=whole_number(1), metavar="N", help="default: one per core")
    test.add_argument(
        "--memory-budget",
        type=byte_size,
        metavar="M",
        help="extra memory, e.g. 512M or 4G (default: free/2)",
    )
    test.add_argument(
        "--tmp-dir",
        metavar="DIR",
        help="spill folder of CSR files over budget (default: /tmp)",
    )


def add_output_options(parser: argparse.ArgumentParser) -> None:
    out = parser.add_argument_group("output")
    out.add_argument("--top", type=whole_number(1), default=10, metavar="N", help="genes shown per group (default: 10)")
    out.add_argument("--n-genes", type=whole_number(1), metavar="N", help="genes per group in the files (default: all)")
    out.add_argument("--rankby-abs", action="store_true", help="rank genes by |z|, up and down alike")
    out.add_argument("--out", metavar="FILE", help="table of every group and gene: .csv, .tsv, .parquet")
    out.add_argument("--write-h5ad", metavar="FILE", help="the data with results in scanpy's layout")
    out.add_argument("--figures", metavar="DIR", help="volcano plots and a dot plot (needs matplotlib)")
    out.add_argument(
        "--format",
        dest="figure_format",
        default="png",
        metavar="EXT",
        help="figure format: png (default), pdf, svg, ...",
    )
    out.add_argument("--quiet", action="store_true", help="no progress bar, no top-gene tables")
    fig = parser.add_argument_group("figures (with --figures)")
    fig.add_argument(
        "--fc-cutoff",
        type=number_in(0.0, math.inf, False, "a finite number >= 0"),
        metavar="X",
        help="|log2 fold change| of coloured genes (default: 1)",
    )
    fig.add_argument(
        "--p-cutoff",
        type=number_in(0.0, 1.0, True, "above 0 and at most 1"),
        metavar="P",
        help="adjusted p-value of significant genes (default: 0.05)",
    )
    fig.add_argument(
        "--label",
        dest="n_labels",
        type=whole_number(0, MOST_LABELS, " (more labels than fit beside the points of one volcano)"),
        metavar="N",
        help="genes labelled per volcano (default: 12)",
    )
    fig.add_argument("--dot-genes", type=whole_number(1), metavar="N", help="genes per group in the dot plot")


def build_parser() -> Parser:
    parser = Parser(
        prog="vesk",
        description="Marker genes of single-cell data by exact Wilcoxon rank-sum tests.",
        epilog="'vesk COMMAND --help' describes each command.",
    )
    parser.add_argument("--version", action=VersionAction, nargs=0, help="show the version and exit")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)

    markers = commands.add_parser(
        "markers",
        usage="%(prog)s FILE.h5ad --groupby COL [options]",
        help="marker genes of every group of cells in an .h5ad file or .zarr store",
        description="Test each group of cells against the rest or a reference group, gene by gene.",
    )
    markers.add_argument("file", metavar="FILE.h5ad", help="AnnData .h5ad file or .zarr folder (log1p values)")
    markers.add_argument("--groupby", required=True, metavar="COL", help="obs column holding the groups")
    markers.add_argument("--groups", metavar="A,B,...", help="test only these groups (default: all)")
    markers.add_argument(
        "--group", action="append", default=[], metavar="NAME", help="test this group (repeatable; names with commas)"
    )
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
        usage="%(prog)s [options]",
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


class VersionAction(argparse.Action):
    """--version, with the version looked up only when asked for."""

    def __call__(self, parser: argparse.ArgumentParser, *args: Any, **kwargs: Any) -> NoReturn:
        print(f"{parser.prog} {package_version()}", file=sys.stdout)
        parser.exit()


# ---------------------------------------------------------------------------------------------------
# Checks of everything named on the command line, before any heavy work


def one_line(problem: BaseException) -> str:
    text = " ".join(str(problem).split())
    return text or type(problem).__name__


def settings_of(args: argparse.Namespace, groups: list[str] | None) -> Settings:
    """The run's settings, checked by the package as the Python functions check theirs."""
    from ._pipeline import Settings

    check_tmp_dir(args)
    return Settings.checked(
        groupby=getattr(args, "groupby", "cell_type"),
        groups=groups if groups is not None else "all",
        reference=args.reference if args.reference is not None else "rest",
        layer=getattr(args, "layer", None),
        use_raw=getattr(args, "use_raw", None),
        method="wilcoxon",
        corr_method=args.corr_method,
        rankby_abs=args.rankby_abs,
        tie_correct=args.tie_correct,
        use_continuity=args.continuity,
        alternative=args.alternative,
        is_log1p=args.is_log1p,
        pts=True,
        n_jobs=args.threads,
        memory_budget=args.memory_budget,
        tmp_dir=args.tmp_dir,
        progress=False if args.quiet else None,
        allow_negative=args.allow_negative,
    )


def check_tmp_dir(args: argparse.Namespace) -> None:
    folder = getattr(args, "tmp_dir", None)
    if folder is not None and not os.path.isdir(folder):
        raise UsageError(f"--tmp-dir: {folder!r} is not a folder; name a folder that exists")
    if folder is not None and not os.access(folder, os.W_OK | os.X_OK):
        raise UsageError(f"--tmp-dir: {folder!r} is a folder vesk cannot write in; name another")


def wanted_groups(args: argparse.Namespace) -> list[str] | None:
    """--groups (split at commas) and every --group, in their order; None for all groups. A group named
    twice is refused here, naming the option(s) that name it."""
    if args.groups is None and not args.group:
        return None
    listed = [name.strip() for name in (args.groups or "").split(",") if name.strip()]
    if args.groups is not None and not listed and not args.group:
        raise UsageError("--groups is empty; name groups separated by commas, e.g. --groups 'B cells,T cells'")
    for option, names, says in (("--groups", listed, "lists"), ("--group", args.group, "names")):
        repeated = [name for name, n in Counter(names).items() if n > 1]
        if repeated:
            raise UsageError(f"{option} {says} {quoted(repeated)} more than once; name each group once")
    both = [name for name in listed if name in set(args.group)]
    if both:
        raise UsageError(
            f"{quoted(both)} {'is' if len(both) == 1 else 'are'} named by both --groups and --group; "
            f"name each group once"
        )
    return listed + list(args.group)


def words_of(args: argparse.Namespace) -> Words:
    """How messages name the settings: the groups by the option(s) the user typed."""
    typed = [
        option
        for option, used in (
            ("--groups", getattr(args, "groups", None) is not None),
            ("--group", getattr(args, "group", [])),
        )
        if used
    ]
    return replace(CLI_WORDS, groups="/".join(typed)) if typed else CLI_WORDS


def quoted(names: Sequence[str]) -> str:
    return ", ".join(map(repr, names))


def check_input(path: str) -> None:
    from ._zarr import is_zarr_store

    if is_zarr_store(path):
        return
    problem = regular_file_problem(path)
    if problem is not None:
        fix = (
            "; give the path of an .h5ad file or a .zarr folder" if problem in ("does not exist", "is a folder") else ""
        )
        raise UsageError(f"{path!r} {problem}{fix}")
    with open(path, "rb") as head:
        signature = head.read(8)
    if signature != b"\x89HDF\r\n\x1a\n":
        raise UsageError(
            f"{path!r} is not an .h5ad (HDF5) file; write your data with anndata's write_h5ad or write_zarr "
            f"(loom or csv: read them with anndata and write .h5ad)"
        )


def damaged_element(problem: BaseException) -> str:
    """What anndata was reading when it failed ("adata.layers['log1p']: "), from the note it adds to
    the exception, or "" if it added none."""
    for note in getattr(problem, "__notes__", ()):
        found = re.search(r"while reading key '([^']*)' of .* from (\S+)", note)
        if found is None:
            continue
        parts = [part for part in (*found.group(2).split("/"), found.group(1)) if part]
        if parts in (["X"], ["raw", "X"]):
            return f"adata.{'.'.join(parts)}: "
        if len(parts) == 2 and parts[0] in ("layers", "obsm", "varm", "obsp", "varp"):
            return f"adata.{parts[0]}[{parts[1]!r}]: "
        return f"/{'/'.join(parts)}: "
    return ""


def preflight(path: str, settings: Settings, words: Words) -> list[str]:
    """The package's own checks of the settings against the file opened backed (the matrix is not
    read): their errors are usage errors. Returns the names of the groups to test."""

    from ._pipeline import prepare

    try:
        adata = open_input(path)
    except Exception as problem:  # h5py and anndata raise many kinds for a damaged file
        element = damaged_element(problem)
        raise UsageError(f"{path!r} cannot be read as AnnData: {element}{one_line(problem)}") from None
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the run warns again, once
            grouping = prepare(adata, settings, words).grouping
    except (ValueError, TypeError) as problem:
        raise UsageError(one_line(problem)) from None
    finally:
        close_input(adata)
    return [grouping.names[code] for code in grouping.tested]


def open_input(path: str) -> Any:
    """The AnnData object of an .h5ad file opened backed, or of a zarr store with its matrices left in
    the store: either way the matrix is read from disk a block of genes at a time, never whole."""
    import anndata

    from ._zarr import is_zarr_store, open_zarr

    return open_zarr(path) if is_zarr_store(path) else anndata.read_h5ad(path, backed="r")


def close_input(adata: Any) -> None:
    if adata.isbacked:
        adata.file.close()


def check_demo(args: argparse.Namespace) -> list[str]:
    from .demo import check_sizes, type_names

    try:
        check_sizes(args.cells, args.genes, args.types, args.markers)
    except ValueError as problem:
        raise UsageError(str(problem)) from None
    names = type_names(args.types)
    if args.reference is not None and args.reference not in names:
        raise UsageError(
            f"--reference {args.reference!r} is not a cell type of the demo; they are {', '.join(map(repr, names))}"
        )
    return [name for name in names if name != args.reference]


def check_name(option: str, path: str) -> None:
    """Refuses a name the file system cannot be given as text: bytes that are not valid in its encoding
    (UTF-8) reach Python as escapes, which the files written beside the output cannot be named from."""
    encoding = sys.getfilesystemencoding()
    try:
        path.encode(encoding)
    except UnicodeEncodeError:
        label = "UTF-8" if encoding.lower().replace("-", "").replace("_", "") == "utf8" else encoding
        raise UsageError(
            f"{option} {path!r}: the name is not valid {label}, the encoding of file names here; give a name in {label}"
        ) from None


def special_file(path: str) -> bool:
    """Whether `path` is (or links to) something other than a regular file or a folder: a device, a
    named pipe or a socket, which an output written by renaming a new file onto it would replace."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return not (stat.S_ISREG(mode) or stat.S_ISDIR(mode))


NOT_REGULAR = "is not a regular file (a device, named pipe or socket, or a link to one)"


def check_output_file(path: str, option: str, suffixes: Sequence[str], taken: dict[str, str]) -> None:
    """An output file: its suffix and name, that it can be created, that it would replace no special
    file, and that it is none of the files in `taken` (the input, other outputs; option -> path)."""
    check_name(option, path)
    if not path.lower().endswith(tuple(suffixes)):
        raise UsageError(f"{option} {path!r}: the file name must end in {' or '.join(suffixes)}")
    for other, other_path in taken.items():
        if same_file(path, other_path):
            what = "the input file" if other == "FILE" else f"the file of {other}"
            raise UsageError(f"{option} {path!r} is {what}; write the results to another file")
    if special_file(path):
        raise UsageError(f"{option} {path!r} {NOT_REGULAR}; outputs replace only regular files, name another")
    problem = creatable_problem(path)
    if problem is not None:
        raise UsageError(f"{option} {path!r}: {problem}")
    taken[option] = path


def check_outputs(args: argparse.Namespace, input_path: str | None, groups: list[str]) -> None:
    """Every output named: writable, of a known kind, and not the input or another output."""
    taken = {"FILE": input_path} if input_path is not None else {}
    if args.out is not None:
        check_output_file(args.out, "--out", TABLE_SUFFIXES, taken)
        if args.out.lower().endswith(".parquet"):
            try:
                import pyarrow  # noqa: F401
            except ImportError as problem:  # missing, or built for another NumPy
                raise UsageError(
                    f"--out: writing .parquet needs pyarrow ({one_line(problem)}); install it "
                    f"(python3 -m pip install pyarrow), or write .csv or .tsv"
                ) from None
    if args.write_h5ad is not None:
        check_output_file(args.write_h5ad, "--write-h5ad", (".h5ad",), taken)
    if args.figures is None:
        if args.figure_format != "png":
            raise UsageError("--format chooses the format of --figures; add --figures DIR")
        for option, value in FIGURE_OPTIONS.items():
            if getattr(args, value) is not None:
                raise UsageError(f"{option} sets the figures; add --figures DIR")
        return
    if args.dot_genes is not None and args.dot_genes * len(groups) > MOST_DOT_COLUMNS:
        raise UsageError(
            f"--dot-genes {args.dot_genes} makes {args.dot_genes * len(groups):,} columns of the dot plot for "
            f"{len(groups):,} groups; at most {MOST_DOT_COLUMNS} fit a figure, so at most "
            f"{max(1, MOST_DOT_COLUMNS // max(len(groups), 1))} genes per group"
        )
    try:
        from . import figures
    except ImportError:
        raise UsageError("--figures needs matplotlib: python3 -m pip install 'vesk[plot]'") from None
    fmt = args.figure_format.lower().lstrip(".")
    if fmt not in figures.supported_formats():
        raise UsageError(
            f"--format {args.figure_format!r} is not a figure format matplotlib writes; use one "
            f"of {', '.join(sorted(figures.supported_formats()))}"
        )
    folder = args.figures
    check_name("--figures", folder)
    if os.path.islink(folder) and not os.path.exists(folder):
        raise UsageError(
            f"--figures {folder!r} is a symbolic link to a missing folder ({os.readlink(folder)!r}); create that "
            f"folder or name another"
        )
    if os.path.exists(folder) and not os.path.isdir(folder):
        raise UsageError(f"--figures {folder!r} is a file; give a folder for the figures")
    parent = os.path.dirname(os.path.abspath(folder))
    if not os.path.isdir(folder) and not os.path.isdir(parent):
        raise UsageError(f"--figures {folder!r}: the folder {parent!r} does not exist; create it first")
    existing = folder if os.path.isdir(folder) else parent
    cannot = creatable_problem(os.path.join(existing, "figure"))
    if cannot is not None:
        raise UsageError(f"--figures {folder!r}: {cannot}")
    for name in figure_names(groups, fmt).values():
        path = os.path.join(folder, name)
        if special_file(path) or os.path.isdir(path):
            which = "is a folder" if os.path.isdir(path) else NOT_REGULAR
            raise UsageError(f"--figures {folder!r} would write {name}, which {which}; choose another folder")
        for other, other_path in taken.items():
            if same_file(path, other_path):
                what = "the input file" if other == "FILE" else f"the file of {other}"
                raise UsageError(f"--figures {folder!r} would write {name}, which is {what}; choose another folder")


# ---------------------------------------------------------------------------------------------------
# Running


def describe_run(markers: Markers, settings: Settings, seconds: float) -> str:
    from ._report import plural

    test, grouping = settings.test, markers.grouping
    versus = "one-vs-rest" if grouping.reference < 0 else f"one-vs-reference ({grouping.names[grouping.reference]})"
    corrections = ", ".join(
        name for name, on in (("tie-corrected", test.tie_correct), ("continuity-corrected", test.use_continuity)) if on
    )
    return (
        f"{versus}, {test.alternative}{', ' + corrections if corrections else ''}: "
        f"{plural(len(grouping.tested), 'group')} x {plural(len(markers.genes), 'gene')} of {markers.what} "
        f"({LAYOUTS.get(markers.layout, markers.layout)}) in {seconds:.2f} s on {plural(settings.run.n_jobs, 'thread')}"
    )


def report(args: argparse.Namespace, markers: Markers, settings: Settings, out: TextIO, planted: Any = None) -> Any:
    """Prints the top genes of each group; returns the full table with its -log10 columns."""
    from ._report import add_bonferroni_log_columns, add_log_columns, group_sizes, other_sizes, top_genes_text

    assert markers.table is not None
    add = add_log_columns if settings.corr_method == "benjamini-hochberg" else add_bonferroni_log_columns
    table = add(markers.table, settings.test.alternative)
    if not args.quiet:
        grouping = markers.grouping
        print(
            top_genes_text(table, group_sizes(grouping), other_sizes(grouping), versus(markers), args.top, planted),
            file=out,
        )
        print(file=out)
    return table


def versus(markers: Markers) -> str:
    grouping = markers.grouping
    return "rest" if grouping.reference < 0 else grouping.names[grouping.reference]


def write_outputs(args: argparse.Namespace, markers: Markers, table: Any, adata: Any, out: TextIO) -> None:
    from ._files import written
    from ._report import group_sizes, plural
    from ._results import writable

    if args.out:
        written_table = table if args.n_genes is None else table.groupby("group", observed=True).head(args.n_genes)
        from ._report import write_table

        write_table(written_table, args.out)
        print(f"wrote {plural(len(written_table), 'row')} to {args.out}", file=out)
    if args.write_h5ad:
        uns, left_out = writable(markers.uns)
        if left_out:
            warnings.warn(
                f"pts and pts_rest are left out of {args.write_h5ad}: anndata cannot write their columns of "
                f"{', '.join(map(repr, left_out))}, named with '/' (scanpy's readers need every group's "
                f"column, or none); rename the groups to keep them",
                stacklevel=1,
            )
        with written(args.write_h5ad) as temporary:
            if adata.isbacked:
                with_results(adata.filename, temporary, uns)
            else:
                adata.uns["rank_genes_groups"] = uns
                adata.write_h5ad(temporary)
        print(f"wrote {args.write_h5ad} (results in .uns['rank_genes_groups'])", file=out)
    if args.figures:
        from .figures import write_figures

        fmt = args.figure_format.lower().lstrip(".")
        chosen = {key: getattr(args, key) for key in FIGURE_OPTIONS.values() if getattr(args, key) is not None}
        values = "log1p expression" if args.is_log1p else "value (as given)"
        sizes = group_sizes(markers.grouping)
        grouping = markers.grouping
        if grouping.reference >= 0:  # the dot plot's row of the reference
            sizes[grouping.names[grouping.reference]] = int(grouping.counts[grouping.reference])
        from ._options import available_cpus

        started = time.perf_counter()
        n_jobs = args.threads or available_cpus()
        paths = write_figures(table, sizes, versus(markers), args.figures, fmt, values=values, n_jobs=n_jobs, **chosen)
        seconds = time.perf_counter() - started
        print(f"wrote {plural(len(paths), 'figure')} to {args.figures}/ in {seconds:.2f} s", file=out)


def with_results(source: Any, target: str, uns: dict[str, Any]) -> None:
    """A copy of the .h5ad file `source` at `target` with the results in .uns['rank_genes_groups']: the
    file is copied as it is and the one entry written into the copy, so the matrix is never loaded."""
    import shutil
    from importlib import import_module

    import h5py

    try:
        write_elem = import_module("anndata.io").write_elem
    except (ImportError, AttributeError):  # anndata before 0.11
        write_elem = import_module("anndata.experimental").write_elem

    shutil.copyfile(source, target)
    with h5py.File(target, "r+") as copy:
        stored = copy.require_group("uns")
        if "rank_genes_groups" in stored:
            del stored["rank_genes_groups"]
        write_elem(stored, "rank_genes_groups", uns)


def markers_command(args: argparse.Namespace, out: TextIO) -> int:
    path = args.file
    check_input(path)
    settings, words = settings_of(args, wanted_groups(args)), words_of(args)
    groups = preflight(path, settings, words)
    check_outputs(args, path, groups)
    from ._pipeline import find_markers
    from ._report import plural

    started = time.perf_counter()
    adata = open_input(path)
    try:
        loaded = time.perf_counter()
        print(
            f"{path}: {plural(adata.n_obs, 'cell')} x {plural(adata.n_vars, 'gene')}, groups in "
            f"{args.groupby!r} (opened in {loaded - started:.1f} s)",
            file=out,
        )
        markers = find_markers(adata, with_n_genes(settings, args), words, table=True)
        print(describe_run(markers, settings, time.perf_counter() - loaded), file=out)
        table = report(args, markers, settings, out)
        write_outputs(args, markers, table, adata, out)
    finally:
        close_input(adata)
    return 0


def with_n_genes(settings: Settings, args: argparse.Namespace) -> Settings:
    """--n-genes cuts the stored results; the table is cut when written, after its -log10 columns."""
    return replace(settings, layout=replace(settings.layout, n_genes=args.n_genes))


def demo_command(args: argparse.Namespace, out: TextIO) -> int:
    groups = check_demo(args)
    settings = settings_of(args, None)
    check_outputs(args, None, groups)
    from ._pipeline import find_markers
    from ._report import plural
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
    markers = find_markers(adata, with_n_genes(settings, args), CLI_WORDS, table=True)
    tested = time.perf_counter()
    print(describe_run(markers, settings, tested - made), file=out)
    planted = {name: set(data.gene_names[genes]) for name, genes in data.markers.items()}
    table = report(args, markers, settings, out, planted)
    recovery = marker_recovery(table, data.markers, data.gene_names, args.top)
    found = sum(hit for hit, _ in recovery.values())
    total = sum(of for _, of in recovery.values())
    print(f"planted markers among each type's top {args.top} (marked * above):", file=out)
    print("  " + "  ".join(f"{name} {hit}/{of}" for name, (hit, of) in recovery.items()), file=out)
    print(f"  found {found} of {plural(total, 'planted marker')}\n", file=out)
    write_outputs(args, markers, table, adata, out)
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
    "csc (converted from csr by panels)": "sparse CSR, tested as CSC a panel of genes at a time",
    "csc (made canonical by panels)": "sparse CSC, made canonical a panel of genes at a time",
    "csc (read from disk)": "sparse CSC, read from disk",
    "csr (read from disk)": "sparse CSR, read from disk",
    "dense (read from disk)": "dense, read from disk",
}
COMMANDS = {"markers": markers_command, "demo": demo_command}


def show_warning(
    message: Warning | str,
    category: type[Warning],
    filename: str,
    lineno: int,
    file: TextIO | None = None,
    line: str | None = None,
) -> None:
    """Warnings in one line each, as the rest of the command's messages."""
    from ._warnings import VeskInputWarning

    kind = "warning" if issubclass(category, VeskInputWarning) else category.__name__
    print(f"vesk: {kind}: {one_line(Warning(str(message)))}", file=sys.stderr)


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
    try:
        parser = build_parser()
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
        print(f"vesk: error: {one_line(problem)}", file=sys.stderr)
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


def run() -> NoReturn:
    """The `vesk` command: `main` with sys.argv, ending the process with its exit code.

    The process ends at once (os._exit) once its output is flushed: every file it writes is complete
    or removed by then, and a Ctrl-C while the interpreter shut down (which takes a while after a run:
    threads joined, modules freed) would end it killed by SIGINT without a word, whatever the exit
    code. From the moment `main` returns, a Ctrl-C ends it as one anywhere else does: in one line, with
    exit code 130. An interrupt that lands in code a library runs through the interpreter's own entry
    points (some do, while they are imported) is ended the same way.
    """
    try:
        try:
            code = main()
        except SystemExit as done:  # --help and --version
            code = done.code if isinstance(done.code, int) else 0 if done.code is None else 1
        # After an interrupt already reported, another Ctrl-C has nothing to add.
        signal.signal(signal.SIGINT, signal.SIG_IGN if code == INTERRUPTED else interrupted_at_exit)
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except BrokenPipeError:
                code = BROKEN_PIPE
            except (OSError, ValueError):
                pass
    except KeyboardInterrupt:
        interrupted_at_exit()
    os._exit(code)


def interrupted_at_exit(*args: Any) -> NoReturn:
    """Ends the process after an interrupt that came once the work was done (also a SIGINT handler)."""
    with suppress(Exception):
        print("vesk: interrupted", file=sys.stderr, flush=True)
    os._exit(INTERRUPTED)
