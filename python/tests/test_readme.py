"""The README's example "From Python" runs as typed, in a folder of a night's frames, and stacks
the darks: the median of their data."""
import os
import random
import re
import subprocess
import sys

import numpy
from astropy.io import fits

from conftest import PIXELS, SOURCE, st4


def example():
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^## From Python\n(.*?)(?=^## )", text, re.M | re.S).group(1)
    block = re.search(r"\n\n((?:    .*\n)+)", section).group(1)
    return "".join(line[4:] + "\n" for line in block.splitlines())


def test_the_example_runs_as_typed(scratch):
    code = example()
    assert len(code.splitlines()) == 5, code
    generator = random.Random(12)
    darks = []
    for folder, count in (("darks", 3), ("M51", 2)):
        os.makedirs(os.path.join(scratch, "1994-03-12", folder))
        for k in range(count):
            pixels = generator.randbytes(PIXELS)
            with open(os.path.join(scratch, "1994-03-12", folder, "F%d.ST4" % k), "wb") as f:
                f.write(st4(b"%s %d\r\n6000 19.685 7.791 1.25" % (folder.encode(), k), pixels))
            if folder == "darks":
                darks.append(numpy.frombuffer(pixels, numpy.uint8).reshape(165, 192)[::-1])
    result = subprocess.run([sys.executable, "-c", code], cwd=scratch, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=120)
    assert result.returncode == 0, result.stdout.decode()
    with fits.open(os.path.join(scratch, "1994-03-12", "master-dark.fits")) as hdus:
        master = hdus[0].data
    assert numpy.array_equal(master, numpy.median(numpy.array(darks) * 256.0, axis=0))
