"""ST-4 and ST-6 images of an old CCD camera archive, read as Pelkar's programs read them.

An ST-4 file is converted by pelkar's own steps (the very code of the ``pelkar`` program), an
ST-6 file read by pelkar-export's reader, and both come out as pelkar-export's FITS file shows
them: the same pixel values in the same row order, the same header cards (but the fingerprint
that an exported file carries of what it was made from: INPUTSHA, OPTSHA, OUTGEN).

    import pelkar
    frame = pelkar.read("M51.ST4", utc_offset="+02:00", imagetyp="light")
    frame.data      # numpy uint16, 165 rows of 192, the bottom row first (as in the FITS file)
    frame.header    # astropy.io.fits.Header: EXPTIME, FOCALLEN, DATE-OBS, ...
    frame.note      # the note typed with the image, as text
    st6 = pelkar.convert(open("M51.ST4", "rb").read())   # the ST-6 file that pelkar writes

After ``import pelkar``, astropy's ``CCDData.read`` reads both kinds too (formats ``st4`` and
``st6``, found by name and content), with the unit ADU and the header as ``meta``.

A conversion holds one lock: the conversion core keeps its state in program-wide variables, so
threads convert one at a time (the interpreter's lock is released meanwhile); the rest of a read
runs in parallel.
"""
import io
import os
import stat
import warnings

from astropy.io import fits as _fits

from . import _core

__all__ = ["Error", "ExportNote", "Frame", "convert", "read"]

Error = _core.Error
Error.__module__ = __name__
Error.__doc__ = """A file that the programs refuse, with their own report (a ValueError)."""


class ExportNote(UserWarning):
    """What pelkar-export tells of an image as a note on standard error: a header value left
    out of the cards or cut (an invalid date, an exposure beyond the ST-6 header's 16 bits)."""


class Frame:
    """An ST-4 or ST-6 image as pelkar-export exports it.

    data: numpy uint16 array of height x width, laid out as in pelkar-export's FITS file (row
    0 is the FITS file's first row: the image's bottom row, the ST-6 file's last).
    header: astropy.io.fits.Header, the cards of that FITS file (DATE the time of the read).
    note: the note of the image as text (its bytes read as UTF-8 or code page 437, see
    note_encoding), without the converter's "Converted ST-4 Image. ".
    """

    __slots__ = ("data", "header", "note")

    def __init__(self, data, header, note):
        self.data = data
        self.header = header
        self.note = note

    def __repr__(self):
        height, width = self.data.shape
        return "<pelkar.Frame %dx%d %r>" % (width, height, self.note)


def _file_name(name):
    """The last component of a file's name as bytes (the system's own), or None."""
    if isinstance(name, (str, bytes, os.PathLike)):
        return os.path.basename(os.fsencode(name)) or None
    return None


def kind_of(name, head):
    """"st4", "st6" or None: the kind of a file by its name (bytes, or None where it has none)
    where that ends in .ST4 or .ST6 in any case, as pelkar-export takes a file; else by its
    first bytes (head): an ST-6 file begins with its header's first line; an ST-4 file has no
    mark, so only content without a name that is neither ST-6 nor FITS counts as ST-4."""
    return _core.kind_of(name, head[:_core.HEAD_SIZE])


def _arguments(utc_offset, date_from_file_time, imagetyp, object, note_encoding):
    """pelkar-export's command line for these options."""
    arguments = []
    for option, value in (("--utc-offset", utc_offset), ("--imagetyp", imagetyp),
                          ("--object", object), ("--note-encoding", note_encoding)):
        if value is not None:
            if not isinstance(value, str):
                raise TypeError("%s takes a str, not %s" % (option[2:].replace("-", "_"),
                                                            type(value).__name__))
            arguments.append(option + "=" + value)
    if date_from_file_time:
        arguments.append("--date-from-file-time")
    return arguments


def _from_file_object(source, name, kind, arguments):
    """The parts of a frame read from a binary file object, with its file's time where the
    system has a file behind it."""
    status = None
    try:
        status = os.fstat(source.fileno())
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        pass  # no file of the system's behind it (io.BytesIO, say)
    if status is not None and stat.S_ISREG(status.st_mode):
        data = source.read(min(status.st_size + 1, _core.READ_LIMIT))
    else:
        data = source.read(_core.READ_LIMIT)
    if not isinstance(data, bytes):
        raise TypeError("pelkar.read takes a file object opened in binary mode ('rb')")
    own = getattr(source, "name", None)
    if name is None:
        name = _file_name(own)
    shown = os.fsencode(own) if isinstance(own, (str, bytes)) else b""
    modified = divmod(status.st_mtime_ns, 1_000_000_000) if status is not None else None
    return _core.read_bytes(data, name, kind, arguments, modified, shown)


def read(source, *, name=None, utc_offset=None, date_from_file_time=False, imagetyp=None,
         object=None, note_encoding=None, kind=None):
    """The Frame of an ST-4 or ST-6 image file, as pelkar-export exports it.

    source: a path (str or os.PathLike), a binary file object or the file's bytes. A file
    whose name ends in .ST4 or .ST6 (in any case) is of that kind, as pelkar-export takes it;
    other content is an ST-6 file when it begins with the header's first line, an ST-4 file
    when it has no name at all (bytes); anything else is refused as neither.
    name: the file's name for the kind, the FITS cards and the reports, in place of the one
    source has (bytes have none: IMAGE.ST4 or IMAGE.ST6).
    The options are pelkar-export's, in snake case:
    utc_offset: "+HH:MM", the camera computer's local time minus UTC, for DATE-OBS.
    date_from_file_time: an ST-4 file's modification time (local time) is its date; it needs
    a path or a file object with a file behind it (ValueError for bytes).
    imagetyp: "light", "dark", "flat" or "bias" for IMAGETYP.
    object: the target's name for OBJECT (the note then goes to a NOTE card).
    note_encoding: "UTF-8", "CP437" or "Latin-1": how the note's bytes are read.
    kind: "st4" or "st6" to read the file as that kind, whatever its name.

    Raises pelkar.Error (a ValueError) with the programs' own report when the file is no image
    that they take, FileNotFoundError (an OSError) when the file is missing, ValueError for
    options that pelkar-export refuses. What pelkar-export tells of the image as a note comes
    as an ExportNote warning. The conversion runs without the interpreter's lock.
    """
    if utc_offset is None and imagetyp is None and object is None and note_encoding is None \
            and not date_from_file_time:
        arguments = []
    else:
        arguments = _arguments(utc_offset, date_from_file_time, imagetyp, object, note_encoding)
    if kind is None:
        kind = ""
    elif kind not in ("st4", "st6"):
        raise ValueError("kind is \"st4\" or \"st6\", not %r" % (kind,))
    if name is not None:
        name = _file_name(name)
    if isinstance(source, (str, os.PathLike)):
        path = os.fsencode(source)
        parts = _core.read_path(path, name, kind, arguments)
    elif isinstance(source, (bytes, bytearray, memoryview)):
        parts = _core.read_bytes(bytes(source), name, kind, arguments, None, b"")
    elif hasattr(source, "read"):
        parts = _from_file_object(source, name, kind, arguments)
    else:
        raise TypeError("pelkar.read takes a path (str or os.PathLike), a binary file object "
                        "or bytes, not %s" % type(source).__name__)
    header, data, note, notes = parts
    for text in notes:
        warnings.warn(text, ExportNote, stacklevel=2)
    return Frame(data, _fits.Header.fromstring(header), note)


def convert(st4, name="IMAGE.ST4"):
    """The ST-6 file, byte for byte what pelkar writes for the ST-4 file of these bytes given
    to it as name (the name changes pelkar's reports, not the image). Raises pelkar.Error with
    pelkar's report (its blank lines and the "Error:" label left out) where it writes none."""
    if not isinstance(st4, (bytes, bytearray, memoryview)):
        raise TypeError("pelkar.convert takes the ST-4 file's bytes, not %s"
                        % type(st4).__name__)
    return _core.convert(bytes(st4), os.fsencode(name))


from . import _registry  # noqa: E402  (CCDData.read of both kinds)
