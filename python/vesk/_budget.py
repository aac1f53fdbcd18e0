"""How a run's memory budget is shared: the one rule every source and the chunk sizes follow.

The budget bounds the memory a run allocates beyond its input and its results. Half of it is the
chunk tests' working memory (the chunks running at once); the other half is the matrix's: a CSC copy
of CSR input, or, for a file, the panels of genes in memory and the pieces of a CSR file kept between
its reading and the panels made of them. What a share cannot hold goes to disk (the pieces of a CSR
file) or into smaller parts (panels, chunks), never beyond the budget.
"""

from __future__ import annotations

import tempfile
from dataclasses import dataclass

# A budget below this is taken as this much: a run needs some memory to test anything at all, and with
# less, the fixed costs of each chunk, panel and block (a call, a read, a piece of every block in every
# panel) would take longer than the tests.
FLOOR = 16 << 20


@dataclass(frozen=True)
class Budget:
    total: int  # bytes, as the caller gave them (sys.maxsize: no limit)
    tmp_dir: str | None = None  # where the pieces of a CSR file spill; None: the system's temporary folder

    @property
    def usable(self) -> int:
        return max(self.total, FLOOR)

    @property
    def chunks(self) -> int:
        """The chunk tests running at once: their sort items, rank buffers and results."""
        return self.usable // 2

    @property
    def data(self) -> int:
        """The matrix's share: a CSC copy of CSR input, or the panels (and pieces) of a file."""
        return self.usable - self.chunks

    @property
    def panel(self) -> int:
        """One panel of a file in memory. A CSC or dense file has one under test while the next is read
        (up to three times its size while a block is read, cast and made canonical). A CSR file has
        one under test while the next is put together from the blocks (beside those it keeps in memory,
        `pieces`), each block's piece of its columns read when on disk and its runs copied into place."""
        return self.data // 4

    @property
    def pieces(self) -> int:
        """The blocks of a CSR file's rows kept in memory (in CSC form) when all of them fit it; when they
        do not, every block goes to a file under `folder`."""
        return self.data // 2

    def csr_block(self, held: bool) -> int:
        """The stored bytes of one block of a CSR file's rows. The file is read before any test runs,
        so the blocks may take the chunk tests' share: two are read and converted at once (each twice its
        stored size at the most) while a third is kept: five blocks, a quarter of the budget beside the
        blocks kept in memory (`held`, up to `pieces`), else 5/14, with room left for the arrays the
        conversions are written into and what the file's reader holds."""
        return self.usable // 20 if held else self.usable // 14

    @property
    def folder(self) -> str:
        return self.tmp_dir if self.tmp_dir is not None else tempfile.gettempdir()
