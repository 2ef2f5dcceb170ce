# SPDX-License-Identifier: MIT
"""Stubs of the package quellmar."""

import io

from _typeshed import WriteableBuffer

from quellmar._quellmar import Archive as Archive
from quellmar._quellmar import ArchiveWriter as ArchiveWriter
from quellmar._quellmar import ChatPoseTable as ChatPoseTable
from quellmar._quellmar import Column as Column
from quellmar._quellmar import Conflict as Conflict
from quellmar._quellmar import Content as Content
from quellmar._quellmar import Copy as Copy
from quellmar._quellmar import DamagedContent as DamagedContent
from quellmar._quellmar import Difference as Difference
from quellmar._quellmar import Entry as Entry
from quellmar._quellmar import EntryStream as EntryStream
from quellmar._quellmar import Error as Error
from quellmar._quellmar import Finding as Finding
from quellmar._quellmar import Key as Key
from quellmar._quellmar import KeyIterator as KeyIterator
from quellmar._quellmar import KeyNotServed as KeyNotServed
from quellmar._quellmar import Listing as Listing
from quellmar._quellmar import PatchResult as PatchResult
from quellmar._quellmar import Provenance as Provenance
from quellmar._quellmar import ResolvedEmote as ResolvedEmote
from quellmar._quellmar import SoulEmoteCatalog as SoulEmoteCatalog
from quellmar._quellmar import TableFinding as TableFinding
from quellmar._quellmar import WriteTotals as WriteTotals
from quellmar._quellmar import conflicts as conflicts
from quellmar._quellmar import diff as diff
from quellmar._quellmar import extract as extract
from quellmar._quellmar import mount as mount
from quellmar._quellmar import pack as pack
from quellmar._quellmar import patch as patch
from quellmar._quellmar import repack as repack
from quellmar._quellmar import verify as verify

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

class EntryFile(io.RawIOBase):
    name: str
    def __init__(self, stream: EntryStream, name: str) -> None: ...
    def readable(self) -> bool: ...
    def seekable(self) -> bool: ...
    def readinto(self, buffer: WriteableBuffer) -> int: ...
    def seek(self, offset: int, whence: int = 0) -> int: ...
    def tell(self) -> int: ...
    @property
    def size(self) -> int: ...
    def close(self) -> None: ...
