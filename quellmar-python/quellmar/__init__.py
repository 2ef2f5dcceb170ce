# SPDX-License-Identifier: MIT
"""Layered game-client content of QRA archives, read as the client reads it.

    >>> import quellmar
    >>> with quellmar.mount("content") as content:
    ...     data = content.read("eor/portal:0x0E000007")

``mount(path)`` gives a ``Content``: its ``archives`` in mount order, its served keys in
listing order (``keys()``, iteration, ``in``), each key's served entry (``content[key]``), its
data (``read``, ``open``) and its provenance (``which``), and every served key as columns
(``listing``). Keys are ``Key`` objects, texts such as ``"eor/portal:0x0E000007"`` or tuples
``(label, id)``. Failures raise ``Error`` and its subclasses ``DamagedContent`` and
``KeyNotServed`` (a ``KeyError``), ``OSError``, ``MemoryError`` or ``ValueError``.
"""

import io as _io

from quellmar._quellmar import (
    Archive,
    ArchiveWriter,
    ChatPoseTable,
    Column,
    Conflict,
    Content,
    Copy,
    DamagedContent,
    Difference,
    Entry,
    EntryStream,
    Error,
    Finding,
    Key,
    KeyIterator,
    KeyNotServed,
    Listing,
    PatchResult,
    Provenance,
    ResolvedEmote,
    SoulEmoteCatalog,
    TableFinding,
    WriteTotals,
    conflicts,
    diff,
    extract,
    mount,
    pack,
    patch,
    repack,
    verify,
)

__all__ = [
    "Archive",
    "ArchiveWriter",
    "ChatPoseTable",
    "Column",
    "Conflict",
    "Content",
    "Copy",
    "DamagedContent",
    "Difference",
    "Entry",
    "EntryFile",
    "EntryStream",
    "Error",
    "Finding",
    "Key",
    "KeyIterator",
    "KeyNotServed",
    "Listing",
    "PatchResult",
    "Provenance",
    "ResolvedEmote",
    "SoulEmoteCatalog",
    "TableFinding",
    "WriteTotals",
    "conflicts",
    "diff",
    "extract",
    "mount",
    "pack",
    "patch",
    "repack",
    "verify",
]


class EntryFile(_io.RawIOBase):
    """The data of one served key as a read-only, seekable binary file.

    Made by ``Content.open``. It reads the data a window at a time and never holds it whole;
    wrap it in ``io.BufferedReader`` or ``io.TextIOWrapper`` as any raw file. Seeking backwards
    in compressed data decodes it again from its start.
    """

    def __init__(self, stream: EntryStream, name: str) -> None:
        super().__init__()
        self._stream = stream
        self.name = name

    def readable(self) -> bool:
        """True: the file is readable."""
        self._check_open()
        return True

    def seekable(self) -> bool:
        """True: the file is seekable."""
        self._check_open()
        return True

    def readinto(self, buffer) -> int:
        """Reads into ``buffer``; the number of bytes read, 0 at the end."""
        self._check_open()
        return self._stream.readinto(buffer)

    def seek(self, offset: int, whence: int = 0) -> int:
        """Moves to ``offset`` from the start (0), the position (1) or the end (2)."""
        self._check_open()
        return self._stream.seek(offset, whence)

    def tell(self) -> int:
        """The position."""
        self._check_open()
        return self._stream.tell()

    @property
    def size(self) -> int:
        """The data's length."""
        return self._stream.size

    def close(self) -> None:
        """Closes the file."""
        if not self.closed:
            self._stream.close()
        super().close()

    def _check_open(self) -> None:
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def __repr__(self) -> str:
        return f"<quellmar.EntryFile {self.name}>"
