# SPDX-License-Identifier: MIT
"""Stubs of the package quellmar."""

import io

from _typeshed import WriteableBuffer

from quellmar._quellmar import Archive as Archive
from quellmar._quellmar import Column as Column
from quellmar._quellmar import Content as Content
from quellmar._quellmar import Copy as Copy
from quellmar._quellmar import DamagedContent as DamagedContent
from quellmar._quellmar import Entry as Entry
from quellmar._quellmar import EntryStream as EntryStream
from quellmar._quellmar import Error as Error
from quellmar._quellmar import Key as Key
from quellmar._quellmar import KeyIterator as KeyIterator
from quellmar._quellmar import KeyNotServed as KeyNotServed
from quellmar._quellmar import Listing as Listing
from quellmar._quellmar import Provenance as Provenance
from quellmar._quellmar import mount as mount

__all__ = [
    "Archive",
    "Column",
    "Content",
    "Copy",
    "DamagedContent",
    "Entry",
    "EntryFile",
    "EntryStream",
    "Error",
    "Key",
    "KeyIterator",
    "KeyNotServed",
    "Listing",
    "Provenance",
    "mount",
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
