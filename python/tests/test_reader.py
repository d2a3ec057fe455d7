"""pelkar.read: the ST-4 reader's cases, the frame beside pelkar-export's FITS file of the same
file with the same options, the kinds of source, and the failures."""
import io
import os
import pathlib
import warnings

import numpy
import pytest

import pelkar
from conftest import (PIXELS, SAMPLE, camera_st6, cards, export_fits, sample_bytes, st4,
                      st6)

EIGHTY = b"n" * 80

# The ST-4 reader's cases of a trailer (st4/st4_reader_test.cpp), as they reach FITS: the note
# (trailing blanks and tabs gone, as in OBJECT), EXPTIME (the trailer's 32-bit number in hundredths; a negative one gives none), FOCALLEN and
# APTAREA from the focal length and the aperture (none for 0), and the response factor as the
# ST-6 header's line shows it.
TRAILERS = [
    ("80 characters then CR LF", EIGHTY + b"\r\n5 1 2 3", "n" * 80, 0.05, 25.4, 1290.32,
     "3.000"),
    ("a longer line goes on as numbers", EIGHTY + b"12 3 4 5", "n" * 80, 0.12, 76.2, 2580.64,
     "5.000"),
    ("a longer line of letters", EIGHTY + b"abc 3 4 5", "n" * 80, 0.0, None, None, "0.000"),
    ("LF alone does not end the note", b"a\n5\n6\r\n7 8", "a\n5\n6", 0.07, 203.2, None,
     "0.000"),
    ("trailing blanks go", b" a b \t  \r\n1", " a b", 0.01, None, None, "0.000"),
    ("blanks only", b"    \r\n1", "", 0.01, None, None, "0.000"),
    ("26 right after the note", b"note\x1a1 2 3 4", "note", 0.0, None, None, "0.000"),
    ("26 inside the trailer", b"n\r\n1 2\x1a 3 4", "n", 0.01, 50.8, None, "0.000"),
    ("one line with tabs", b"n\r\n-1\t.5\t5.\t.", "n", None, 12.7, 3225.8, "0.000"),
    ("exposure 65536", b"n\r\n65536", "n", 655.36, None, None, "0.000"),
    ("exposure 70000", b"n\r\n70000 $10", "n", 700.0, None, None, "0.000"),
    ("hex exposure", b"n\r\n$FFFF", "n", 655.35, None, None, "0.000"),
    ("12.5 is not an integer", b"n\r\n12.5 1 2 3", "n", 0.0, None, None, "0.000"),
    ("a decimal comma", b"n\r\n1 1,5 2 3", "n", 0.01, None, None, "0.000"),
    ("1E39 then 1E-40", b"n\r\n1 1E-40 1E39 3", "n", 0.01, None, None, "0.000"),
    ("31 zeros, 5 and 7", b"n\r\n" + b"0" * 31 + b"57", "n", 0.05, 177.8, None, "0.000"),
    ("the last number ends the file", b"n\r\n1 2 3 4.5", "n", 0.01, 50.8, 1935.48, "4.500"),
]


@pytest.mark.parametrize("what, trailer, note, exptime, focallen, aptarea, response",
                         TRAILERS, ids=[case[0] for case in TRAILERS])
def test_the_st4_readers_cases(what, trailer, note, exptime, focallen, aptarea, response):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pelkar.ExportNote)  # exposures beyond 16 bits, or < 0
        frame = pelkar.read(st4(trailer))
    header = frame.header
    assert frame.note == note
    assert header.get("EXPTIME") == exptime
    for keyword, value in (("FOCALLEN", focallen), ("APTAREA", aptarea)):
        assert header.get(keyword) == (pytest.approx(value) if value else None), keyword
    assert "Response_factor = " + response in header["COMMENT"]
    assert (frame.data == 256).all() and frame.data.dtype == numpy.uint16  # the counts x 256


def test_a_short_st4_file_is_refused_with_pelkars_report():
    for size in (0, 1, 192 * 3, PIXELS - 1):
        with pytest.raises(pelkar.Error) as refused:
            pelkar.read(b"\x01" * size)
        assert str(refused.value) == 'pelkar refuses it: File "IMAGE.ST4" is too short.'
    assert (pelkar.read(b"\x01" * PIXELS).data == 256).all()


def camera_file(folder):
    path = os.path.join(folder, "M42.ST6")
    with open(path, "wb") as f:
        f.write(camera_st6(note=b"S\x81d"))
    return path


def sample_file(folder, mtime=None):
    path = os.path.join(folder, "M51.ST4")
    with open(path, "wb") as f:
        f.write(sample_bytes())
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


# The frame of a file with options beside pelkar-export's FITS file of it with the same ones:
# (the file, the keyword arguments, pelkar-export's options).
OPTIONS = [
    ("sample", sample_file, {}, []),
    ("sample, file time, offset", lambda folder: sample_file(folder, 762_987_654),
     {"date_from_file_time": True, "utc_offset": "+02:00"},
     ["--date-from-file-time", "--utc-offset", "+02:00"]),
    ("sample, file time", lambda folder: sample_file(folder, 762_987_654),
     {"date_from_file_time": True}, ["--date-from-file-time"]),
    ("sample, dark, object", sample_file, {"imagetyp": "dark", "object": "M 51"},
     ["--imagetyp", "dark", "--object", "M 51"]),
    ("camera", camera_file, {}, []),
    ("camera, offset", camera_file, {"utc_offset": "-05:30"}, ["--utc-offset=-05:30"]),
    ("camera, CP437 note, flat", camera_file, {"note_encoding": "CP437", "imagetyp": "FLAT"},
     ["--note-encoding", "CP437", "--imagetyp", "flat"]),
]


@pytest.mark.parametrize("what, make, keywords, options", OPTIONS,
                         ids=[case[0] for case in OPTIONS])
def test_the_frame_is_the_fits_export_of_the_file(scratch, what, make, keywords, options):
    path = make(scratch)
    header, data = export_fits(path, *options)
    frame = pelkar.read(path, **keywords)
    assert cards(frame.header) == cards(header)
    assert frame.data.dtype == numpy.uint16 and numpy.array_equal(frame.data, data)
    # The same from the bytes under the file's name, and from the file itself.
    if not keywords.get("date_from_file_time"):
        by_bytes = pelkar.read(open(path, "rb").read(), name=os.path.basename(path), **keywords)
        assert cards(by_bytes.header) == cards(header)
    with open(path, "rb") as f:
        assert cards(pelkar.read(f, **keywords).header) == cards(header)


def test_the_rows_are_the_fits_files_the_bottom_row_first():
    words = list(range(12))
    frame = pelkar.read(st6([b"Height = 3", b"Width = 4"], 3, 4, words))
    assert frame.data.tolist() == [[8, 9, 10, 11], [4, 5, 6, 7], [0, 1, 2, 3]]
    assert frame.header["ROWORDER"] == "BOTTOM-UP"


def test_the_note_is_text_in_the_encoding_asked():
    data = camera_st6(note=b"S\x81d")
    assert pelkar.read(data).note == "S\u00fcd"  # not UTF-8: code page 437
    assert pelkar.read(data, note_encoding="Latin-1").note == "S\u0081d"
    assert pelkar.read(camera_st6(note="Süd".encode())).note == "Süd"
    assert pelkar.read(data).header["NOTE"] == "S\\x81d"  # as the FITS card has it


def test_every_kind_of_source_gives_the_same_frame(scratch):
    path = sample_file(scratch)
    data = sample_bytes()
    reference = cards(pelkar.read(path).header)
    for source in (pathlib.Path(path), bytearray(data), memoryview(data), io.BytesIO(data)):
        keywords = {} if isinstance(source, os.PathLike) else {"name": "M51.ST4"}
        assert cards(pelkar.read(source, **keywords).header) == reference, type(source)


def test_the_kind_goes_by_the_name_where_it_tells_and_else_by_the_content(scratch):
    camera = camera_st6(165, 192)  # as long as an ST-4 file's pixels and more
    for name, data, kind in (("frame.st6", camera, "ST-6"), ("frame.ST4", sample_bytes(), "ST-4"),
                             ("frame.dat", camera, "ST-6"), (None, camera, "ST-6"),
                             (None, sample_bytes(), "ST-4")):
        if name is None:
            frame = pelkar.read(data)
        else:
            path = os.path.join(scratch, name)
            with open(path, "wb") as f:
                f.write(data)
            frame = pelkar.read(path)
        assert frame.header["INSTRUME"] == kind, name
    # An ST-6 file named as ST-4 is converted as pelkar converts any file of that name.
    path = os.path.join(scratch, "camera.ST4")
    with open(path, "wb") as f:
        f.write(camera)
    assert pelkar.read(path).header["INSTRUME"] == "ST-4"
    assert pelkar.read(path, kind="st6").header["INSTRUME"] == "ST-6"


def test_notes_of_the_export_come_as_warnings():
    with pytest.warns(pelkar.ExportNote, match="over 655.35 s, which the ST-6 header holds cut"):
        frame = pelkar.read(st4(b"long\r\n90000 19.685 7.791 1"))
    assert frame.header["EXPTIME"] == 900
    with pytest.warns(pelkar.ExportNote, match="not a valid date"):
        pelkar.read(camera_st6(date=b"02/31/93"))


def write(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


# Each failure: how the source is made, the keyword arguments, the exception and its text.
FAILURES = [
    ("missing file", lambda d: os.path.join(d, "none", "M51.ST4"), {}, FileNotFoundError,
     "No such file or directory"),
    ("a folder", lambda d: d, {}, IsADirectoryError, "Is a directory"),
    ("short ST-4 file", lambda d: write(d, "SHORT.ST4", b"1234"), {}, pelkar.Error,
     'SHORT.ST4: pelkar refuses it: File "SHORT.ST4" is too short.'),
    ("no ST-6 header", lambda d: write(d, "BAD.ST6", sample_bytes()), {}, pelkar.Error,
     'BAD.ST6: not an ST-6 image (it does not begin with the line "ST-6 Image")'),
    ("pixels missing", lambda d: camera_st6()[:-1], {}, pelkar.Error,
     "the file is 2071 bytes, "),
    ("neither kind by name", lambda d: write(d, "notes.txt", b"seen M 51"), {}, pelkar.Error,
     "notes.txt: neither an ST-4 nor an ST-6 image file: its name does not end in .ST4"),
    ("FITS bytes", lambda d: b"SIMPLE  =                    T" + b" " * 2850, {}, pelkar.Error,
     "neither an ST-4 nor an ST-6 image file: a FITS file"),
    ("bad offset", lambda d: sample_bytes(), {"utc_offset": "2x"}, ValueError,
     "--utc-offset takes auto, Z or an offset such as +02:00, +0200, +2 or -05:00 (from -14:00 "
     "to +14:00), not '2x'"),
    ("bad type", lambda d: sample_bytes(), {"imagetyp": "science"}, ValueError,
     "--imagetyp takes light, dark, flat, bias or auto, not 'science'"),
    ("bad encoding", lambda d: sample_bytes(), {"note_encoding": "EBCDIC"}, ValueError,
     "--note-encoding takes UTF-8, CP437 or Latin-1, not 'EBCDIC'"),
    ("empty object", lambda d: sample_bytes(), {"object": " "}, ValueError,
     "option '--object' needs a name"),
    ("file time of bytes", lambda d: sample_bytes(), {"date_from_file_time": True}, ValueError,
     "date_from_file_time needs the file's modification time"),
    ("file time of BytesIO", lambda d: io.BytesIO(sample_bytes()), {"date_from_file_time": True},
     ValueError, "date_from_file_time needs the file's modification time"),
    ("kind", lambda d: sample_bytes(), {"kind": "fits"}, ValueError, "kind is \"st4\" or"),
    ("number as source", lambda d: 42, {}, TypeError, "pelkar.read takes a path"),
    ("text file object", lambda d: open(write(d, "M51.ST4", b"x"), "r"), {}, TypeError,
     "binary mode"),
    ("offset as a number", lambda d: sample_bytes(), {"utc_offset": 2}, TypeError,
     "utc_offset takes a str"),
]


@pytest.mark.parametrize("what, make, keywords, kind, text", FAILURES,
                         ids=[case[0] for case in FAILURES])
def test_failures(scratch, what, make, keywords, kind, text):
    source = make(scratch)
    with pytest.raises(kind) as raised:
        pelkar.read(source, **keywords)
    assert text in str(raised.value)
    if kind is pelkar.Error:
        assert isinstance(raised.value, ValueError)
    if hasattr(source, "close"):
        source.close()


def test_a_missing_file_names_itself(scratch):
    missing = os.path.join(scratch, "M51.ST4")
    with pytest.raises(FileNotFoundError) as raised:
        pelkar.read(missing)
    assert raised.value.filename == missing


def test_names_are_shown_as_the_export_shows_them(scratch):
    name = os.path.join(scratch, "a\nb.ST4")
    with open(name, "wb") as f:
        f.write(b"short")
    with pytest.raises(pelkar.Error) as refused:
        pelkar.read(name)
    assert "'a'$'\\n''b.ST4'" in str(refused.value)
    assert "\n" not in str(refused.value)


def test_repr_and_interface():
    frame = pelkar.read(SAMPLE)
    assert repr(frame) == "<pelkar.Frame 192x165 'M 51 synthetic star field'>"
    assert pelkar.Error.__module__ == "pelkar" and issubclass(pelkar.Error, ValueError)
    stub = os.path.join(os.path.dirname(pelkar.__file__), "__init__.pyi")
    with open(stub) as f:
        text = f.read()
    for name in pelkar.__all__:
        assert ("class %s" % name in text) or ("def %s(" % name in text), name
        assert getattr(pelkar, name).__doc__, name
