import os
from typing import BinaryIO, Literal, Optional, Union

import numpy
import numpy.typing
from astropy.io.fits import Header

_Bytes = Union[bytes, bytearray, memoryview]
_Name = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

class Error(ValueError):
    """A file that the programs refuse, with their own report."""

class ExportNote(UserWarning):
    """What pelkar-export tells of an image as a note: a value left out of the cards or cut."""

class Frame:
    """An ST-4 or ST-6 image as pelkar-export exports it."""

    data: numpy.typing.NDArray[numpy.uint16]
    """height x width, as in pelkar-export's FITS file: row 0 is the image's bottom row."""
    header: Header
    """The cards of pelkar-export's FITS file of the image."""
    note: str
    """The note of the image as text."""
    def __init__(self, data: numpy.typing.NDArray[numpy.uint16], header: Header,
                 note: str) -> None: ...

def read(
    source: Union[str, os.PathLike[str], os.PathLike[bytes], BinaryIO, _Bytes],
    *,
    name: Optional[_Name] = None,
    utc_offset: Optional[str] = None,
    date_from_file_time: bool = False,
    imagetyp: Optional[str] = None,  # light, dark, flat, bias (any case)
    object: Optional[str] = None,
    note_encoding: Optional[str] = None,  # UTF-8, CP437, Latin-1
    kind: Optional[Literal["st4", "st6"]] = None,
) -> Frame:
    """The Frame of an ST-4 or ST-6 image file (a path, a binary file object or its bytes), as
    pelkar-export exports it with these of its options. Raises Error, FileNotFoundError,
    ValueError."""

def convert(st4: _Bytes, name: str = "IMAGE.ST4") -> bytes:
    """The ST-6 file that pelkar writes for the ST-4 file of these bytes named name. Raises
    Error with pelkar's report where it writes none."""

def kind_of(name: Optional[bytes], head: bytes) -> Optional[Literal["st4", "st6"]]:
    """The kind of a file by its name (where it ends in .ST4 or .ST6), else by its first
    bytes."""
