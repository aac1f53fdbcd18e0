"""Files the command line reads and writes: an input must be a regular file, and every output is
written under a temporary name in its folder and renamed into place only when complete, so that a
failure or an interrupt leaves nothing partial and no output ever replaces the input."""

from __future__ import annotations

import hashlib
import os
import re
import stat
import tempfile
from collections.abc import Iterator
from contextlib import contextmanager, suppress

# Longest file name made from a group's name, in bytes: well below the 255 that file systems allow,
# leaving room for a prefix, a suffix and the temporary name's additions.
NAME_BYTES = 120


def same_file(a: str, b: str) -> bool:
    """Whether two paths name one file: the same path after resolving links, or (both existing) the
    same device and inode, which also catches hard links."""
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def regular_file_problem(path: str) -> str | None:
    """Why `path` cannot be read as an input file, or None. Checked without opening it: opening a named
    pipe would wait for a writer."""
    try:
        status = os.stat(path)
    except FileNotFoundError:
        return "does not exist"
    except OSError as problem:
        return f"cannot be read ({problem.strerror or problem})"
    if stat.S_ISDIR(status.st_mode):
        return "is a folder"
    if not stat.S_ISREG(status.st_mode):
        return "is not a regular file (a pipe, socket or device)"
    if not os.access(path, os.R_OK):
        return "cannot be read (permission denied)"
    return None


def creatable_problem(path: str) -> str | None:
    """Why a file cannot be written at `path`, or None: proved by creating (and removing) a temporary
    file beside it, as the real writing will."""
    if os.path.isdir(path):
        return "is a folder; give a file name"
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        return f"the folder {folder!r} does not exist; create it first"
    if os.path.exists(path) and not os.access(path, os.W_OK):
        return "is not writable; choose another name"
    try:
        handle, probe = tempfile.mkstemp(dir=folder, prefix=".vesk-probe-")
    except OSError as problem:
        return f"cannot create a file in {folder!r} ({problem.strerror or problem}); choose another place"
    os.close(handle)
    os.unlink(probe)
    return None


def file_mode(target: str) -> int:
    """Permissions for a new file at `target`: those of the file it replaces, else what the umask allows."""
    with suppress(OSError):
        return stat.S_IMODE(os.stat(target).st_mode)
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


@contextmanager
def written(target: str) -> Iterator[str]:
    """A temporary path beside `target` (with its suffix) to write to; renamed onto `target` when the
    block completes, removed if it fails or is interrupted."""
    folder, name = os.path.split(os.path.abspath(target))
    suffix = os.path.splitext(name)[1]
    # The target's name, cut to NAME_BYTES bytes (not letters): a long name in a wide script fits too.
    stem = name.encode()[:NAME_BYTES].decode(errors="ignore")
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=f".{stem}.", suffix=f".part{suffix[:16]}")
    os.close(handle)
    try:
        yield temporary
        os.chmod(temporary, file_mode(target))
        os.replace(temporary, target)
    except BaseException:
        with suppress(OSError):
            os.unlink(temporary)
        raise


def safe_name(text: str) -> str:
    """A file name part made from `text` (a group's name): characters other than letters, digits, '.',
    '-' and '+' become '_', and a name longer than NAME_BYTES is cut and ends in a digest of the whole,
    so that different long names stay different."""
    name = re.sub(r"[^\w.+-]+", "_", text, flags=re.ASCII).strip("._") or "group"
    if len(name.encode()) <= NAME_BYTES:
        return name
    digest = hashlib.sha1(text.encode("utf-8", "surrogatepass")).hexdigest()[:10]
    return f"{name[: NAME_BYTES - len(digest) - 1]}_{digest}"


def figure_names(groups: list[str], fmt: str) -> dict[str, str]:
    """The file of every figure `write_figures` makes: a volcano plot per group and the dot plot (key '')."""
    names, used = {}, {f"dotplot.{fmt}"}
    for group in groups:
        name = f"volcano_{safe_name(group)}"
        while f"{name}.{fmt}" in used:  # two groups whose names differ only in replaced characters
            name += "_"
        used.add(f"{name}.{fmt}")
        names[group] = f"{name}.{fmt}"
    names[""] = f"dotplot.{fmt}"
    return names
