"""astropy's unified reading for Pelkar's images: CCDData.read("M51.ST4") and
CCDData.read("M51.ST6"), found by name and content (format "st4" or "st6" names them), from a
path or a binary file object; the data as pelkar-export's FITS file holds it, the unit ADU,
the FITS header as meta. Keyword arguments are those of pelkar.read."""
import os

from astropy import units as _units
from astropy.io import registry as _registry
from astropy.nddata import CCDData as _CCDData

import pelkar


def _name_and_head(path, fileobj):
    """The file's name (bytes) and its first bytes, the file object left where it was."""
    name = path if path is not None else getattr(fileobj, "name", None)
    name = os.path.basename(os.fsencode(name)) if isinstance(name, (str, bytes)) else None
    head = b""
    if fileobj is not None:
        at = fileobj.tell()
        head = fileobj.read(pelkar._core.HEAD_SIZE)
        fileobj.seek(at)
        if not isinstance(head, bytes):
            head = b""
    return name or None, head


def _identifier(kind):
    def identify(origin, path, fileobj, *args, **kwargs):
        if origin != "read":
            return False
        return pelkar.kind_of(*_name_and_head(path, fileobj)) == kind

    return identify


def _reader(kind):
    def read(source, unit=None, **options):
        frame = pelkar.read(source, kind=kind, **options)
        return _CCDData(frame.data, unit=_units.adu if unit is None else unit,
                        meta=frame.header)

    read.__doc__ = ("A CCDData of an %s image file (a path or a binary file object), as "
                    "pelkar.read reads it (its keyword arguments); unit ADU unless unit is given."
                    % kind.upper().replace("ST", "ST-"))
    return read


for _kind in ("st4", "st6"):
    _registry.register_reader(_kind, _CCDData, _reader(_kind))
    _registry.register_identifier(_kind, _CCDData, _identifier(_kind))
