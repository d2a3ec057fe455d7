"""What the tests of the Python module share: the programs of the build (from the environment
that the test command sets), the sample, and the programs' own results to compare with."""
import os
import subprocess
import tempfile

import pytest
from astropy.io import fits

PELKAR = os.environ["PELKAR_BINARY"]
EXPORT = os.environ["PELKAR_EXPORT_BINARY"]
SOURCE = os.environ["PELKAR_SOURCE"]
SAMPLE = os.path.join(SOURCE, "samples", "M51.ST4")
PIXELS = 192 * 165
# Cards that differ between two exports of one image: the time of each and the checksum over it.
TIMED = {"DATE", "CHECKSUM", "DATASUM"}
# The fingerprint's cards, which an exported file carries and a frame read does not: the file
# tells a later run what it was made from.
FINGERPRINT = {"INPUTSHA", "OPTSHA", "OUTGEN"}
# The programs run without the sanitizers' runtime that the interpreter may have been given
# first (the programs of such a build carry their own).
PROGRAMS_ENVIRONMENT = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


@pytest.fixture
def scratch():
    with tempfile.TemporaryDirectory() as folder:
        yield folder


def sample_bytes():
    with open(SAMPLE, "rb") as f:
        return f.read()


def st4(trailer, pixels=b"\x01" * PIXELS, separator=b"\x1a"):
    """An ST-4 file of these pixels and this trailer."""
    return pixels + separator + trailer


def st6(lines, height=3, width=4, pixels=None):
    """An ST-6 file as pelkar writes one: the header's lines ended by 10 and 13 from "ST-6
    Image" to "End", the byte 26 and zeros to 2048, then the words low byte first."""
    text = b"".join(line + b"\n\r" for line in [b"ST-6 Image"] + lines + [b"End"]) + b"\x1a"
    words = pixels if pixels is not None else [(k * 997) % 65536 for k in range(height * width)]
    return text.ljust(2048, b"\0") + b"".join(w.to_bytes(2, "little") for w in words)


def camera_st6(height=3, width=4, note=b"M 42 from the camera", date=b"03/12/94",
               time=b"21:30:05"):
    """An ST-6 file as a camera wrote it (not converted by pelkar): dated, with a temperature
    and an observer."""
    return st6([b"File_version = 3", b"Data_version = 1", b"Exposure = 90000",
                b"Focal_length = 19.685", b"Aperture = 7.791", b"Response_factor = 1.000",
                b"Note = " + note, b"Background = 1000", b"Range = 2000",
                b"Height = %d" % height, b"Width = %d" % width, b"Date = " + date,
                b"Time = " + time, b"Exposure_state = 0", b"Temperature = -12.50",
                b"Number_exposures = 1", b"Each_exposure = 90000", b"History = @",
                b"Observer = Ann", b"X_pixel_size = 0.0090", b"Y_pixel_size = 0.0090",
                b"Pedestal = 100", b"E_gain = 2.30"], height, width)


def pelkar_program(data, name="IMAGE.ST4", file=None):
    """What the pelkar program makes of a file of these bytes given to it by this name (the
    file named file, where the program opens another name than the one typed): its ST-6 file
    (None when it writes none) and its console output."""
    file = file or name
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, file), "wb") as f:
            f.write(data)
        result = subprocess.run([PELKAR, name], cwd=folder, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=60,
                                env=PROGRAMS_ENVIRONMENT)
        written = [entry for entry in os.listdir(folder) if entry != file]
        assert len(written) <= 1, written
        image = None
        if written:
            with open(os.path.join(folder, written[0]), "rb") as f:
                image = f.read()
        return image, result.stdout.decode("utf-8", "surrogateescape")


def export_fits(path, *options):
    """The FITS file that pelkar-export makes of the file at path with these options, read by
    astropy: (header, data)."""
    folder = os.path.dirname(path)
    out = os.path.join(folder, "exported")
    result = subprocess.run([EXPORT, "--fits-only", "--force", "-o", out] + list(options) + [path],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, timeout=60, env=PROGRAMS_ENVIRONMENT)
    assert result.returncode == 0, result.stderr.decode()
    name = os.path.splitext(os.path.basename(path))[0] + ".fits"
    with fits.open(os.path.join(out, name)) as hdus:
        return hdus[0].header.copy(), hdus[0].data.copy()


def cards(header):
    """The cards of a header as (keyword, value, comment), those of the times and of the
    fingerprint left out."""
    return [(card.keyword, card.value, card.comment) for card in header.cards
            if card.keyword not in TIMED | FINGERPRINT
            and not (card.keyword == "COMMENT" and str(card.value).startswith("INPUTSHA:"))]
