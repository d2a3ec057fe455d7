"""Any input: the fuzz targets' corpora (the conversion's, the trailer's, the ST-6 header's and
note's) and inputs mutated from the sample and a camera's ST-6 file go through pelkar.read (as
either kind) and pelkar.convert; each gives a frame or pelkar.Error, and the process lives."""
import glob
import os
import random
import warnings

import pytest

import pelkar
from conftest import SOURCE, camera_st6, pelkar_program, sample_bytes

CORPORA = sorted(glob.glob(os.path.join(SOURCE, "fuzz", "corpus", "*", "*")))


def mutations(seed, count):
    generator = random.Random(seed)
    bases = [sample_bytes(), pelkar_program(sample_bytes())[0], camera_st6(30, 40)]
    made = []
    for k in range(count):
        data = bytearray(bases[k % len(bases)])
        kind = generator.randrange(4)
        if kind == 0:  # bytes changed at random, the header's most of all
            for _ in range(generator.randrange(1, 40)):
                at = generator.randrange(min(len(data), 2200 if k % 2 else len(data)))
                data[at] = generator.randrange(256)
        elif kind == 1:  # cut anywhere
            del data[generator.randrange(len(data)):]
        elif kind == 2:  # a run of bytes of one value put in
            at = generator.randrange(len(data))
            data[at:at] = bytes([generator.choice(b"\0\n\r\x1a=9- ")]) * generator.randrange(1, 3000)
        else:  # a header line's value replaced
            line = generator.choice([b"Height = ", b"Width = ", b"Date = ", b"Time = ",
                                     b"Exposure = ", b"Note = ", b"Focal_length = "])
            at = data.find(line)
            if at >= 0:
                end = data.find(b"\n\r", at)
                data[at + len(line):end] = generator.choice(
                    [b"", b"-1", b"4097", b"99999999999999999999", b"1e5", b"0", b"12/31/99",
                     b"23:59:60", b"\xff\xfe", b"0" * 200])
        made.append(bytes(data))
    return made


def try_every_way(data):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pelkar.ExportNote)
        for keywords in ({}, {"kind": "st4"}, {"kind": "st6"},
                         {"kind": "st4", "utc_offset": "+14:00", "object": "x"}):
            try:
                frame = pelkar.read(data, **keywords)
                assert frame.data.size == frame.header["NAXIS1"] * frame.header["NAXIS2"]
            except pelkar.Error as refused:
                assert str(refused)
        try:
            assert len(pelkar.convert(data)) == 65408
        except pelkar.Error as refused:
            assert str(refused)


@pytest.mark.parametrize("path", CORPORA, ids=[os.path.relpath(p, SOURCE) for p in CORPORA])
def test_the_fuzz_corpora(path):
    with open(path, "rb") as f:
        try_every_way(f.read())


def test_corpora_are_there():
    folders = {os.path.basename(os.path.dirname(p)) for p in CORPORA}
    assert {"conversion", "trailer", "st6_header", "st6_note"} <= folders, folders


@pytest.mark.parametrize("seed", range(4))
def test_mutated_inputs(seed):
    for data in mutations(seed, 150):
        try_every_way(data)
