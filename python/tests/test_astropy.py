"""CCDData.read of ST-4 and ST-6 files after import pelkar, beside CCDData.read of the FITS
files that pelkar-export makes of them; the formats found by name and content, or named."""
import io
import os
import subprocess

import numpy
import pytest
from astropy import units
from astropy.io import registry
from astropy.nddata import CCDData

import pelkar
from conftest import EXPORT, PROGRAMS_ENVIRONMENT, camera_st6, cards, pelkar_program, sample_bytes


@pytest.fixture
def night(scratch):
    """The sample as ST-4, its ST-6 file as pelkar writes it, a camera's ST-6 file, and the FITS
    files of the three as pelkar-export makes them."""
    files = {"M51.ST4": sample_bytes(), "M51.ST6": pelkar_program(sample_bytes(), "M51.ST4")[0],
             "M42.ST6": camera_st6(20, 30)}
    for name, data in files.items():
        with open(os.path.join(scratch, name), "wb") as f:
            f.write(data)
    exported = os.path.join(scratch, "fits")
    for name in files:
        os.makedirs(os.path.join(exported, name), exist_ok=True)
        subprocess.run([EXPORT, "--fits-only", "-o", os.path.join(exported, name),
                        os.path.join(scratch, name)], check=True, stdout=subprocess.DEVNULL,
                       env=PROGRAMS_ENVIRONMENT)
    return scratch


def fits_of(folder, name):
    return os.path.join(folder, "fits", name, os.path.splitext(name)[0] + ".fits")


def same(ccd, reference):
    assert ccd.unit == units.adu == reference.unit
    assert ccd.data.dtype == reference.data.dtype and numpy.array_equal(ccd.data, reference.data)
    assert cards(ccd.meta) == cards(reference.meta)


@pytest.mark.parametrize("name", ["M51.ST4", "M51.ST6", "M42.ST6"])
def test_ccddata_reads_the_frame_as_the_fits_export(night, name):
    path = os.path.join(night, name)
    reference = CCDData.read(fits_of(night, name))
    same(CCDData.read(path), reference)                           # by name and content
    same(CCDData.read(path, format=name[-3:].lower()), reference)  # named
    with open(path, "rb") as f:                                    # a file object
        same(CCDData.read(f), reference)
    with open(path, "rb") as f:
        same(CCDData.read(io.BytesIO(f.read()), format=name[-3:].lower(), name=name), reference)


def test_formats_are_found_by_name_and_content(night):
    sample = os.path.join(night, "M51.ST4")
    camera = os.path.join(night, "M42.ST6")
    with open(camera, "rb") as f:
        camera_bytes = f.read()
    found = lambda *args: registry.identify_format("read", CCDData, *args, {})  # noqa: E731
    with open(sample, "rb") as f:
        assert found(sample, f, []) == ["st4"]
    with open(camera, "rb") as f:
        assert found(camera, f, []) == ["st6"]
    assert found(None, io.BytesIO(camera_bytes), []) == ["st6"]        # the header's first line
    assert found(None, io.BytesIO(sample_bytes()), []) == ["st4"]      # no name, no mark: ST-4
    with open(fits_of(night, "M51.ST4"), "rb") as f:                   # FITS stays FITS
        assert found(fits_of(night, "M51.ST4"), f, []) == ["fits"]
    renamed = os.path.join(night, "camera.dat")
    os.rename(camera, renamed)
    with open(renamed, "rb") as f:
        assert found(renamed, f, []) == ["st6"]
    assert CCDData.read(renamed).shape == (20, 30)


def test_the_keyword_arguments_are_pelkar_reads(night):
    path = os.path.join(night, "M51.ST4")
    ccd = CCDData.read(path, imagetyp="dark", object="M 51")
    assert ccd.header["IMAGETYP"] == "DARK" and ccd.header["OBJECT"] == "M 51"
    assert CCDData.read(path, unit="electron").unit == units.electron
    with pytest.raises(pelkar.Error):
        CCDData.read(os.path.join(night, "M42.ST6"), format="st4")  # too short for ST-4
