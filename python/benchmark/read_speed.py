#!/usr/bin/python3
"""How long pelkar.read takes for ST-4 files, beside astropy reading the FITS files that
pelkar-export makes of them (fits.open, then .data and .header): COUNT frames (1000 by default)
made in a scratch folder, exported by pelkar-export, both sets read once to warm the cache,
then read in turns of TURN files (10 by default: TURN ST-4 files by pelkar.read, the FITS files
of the same frames by astropy, and so on), so that a busy machine slows both alike, ROUNDS
times; the best round of each is shown. Exits 1 when pelkar.read takes more than half of
astropy's time. (Turns of one file each put every read after the other reader's, which has
taken the processor's caches: both are then slower, pelkar.read a little more.)

    PYTHONPATH=build/default/python /usr/bin/python3 python/benchmark/read_speed.py \\
        build/default/export/pelkar-export [COUNT] [ROUNDS] [TURN]
"""
import os
import random
import subprocess
import sys
import tempfile
import time

import pelkar
from astropy.io import fits

PIXELS = 192 * 165


def frame(generator, k):
    """An ST-4 file: a sky with a gradient and noise, a few stars, a trailer."""
    sky = 40 + k % 50
    pixels = bytearray(min(255, sky + (x >> 4) + generator.randrange(12))
                       for x in range(192)) * 165
    for _ in range(20):
        at = generator.randrange(PIXELS)
        pixels[at] = 255
    trailer = b"Frame %d of the night\r\n%d 19.685 7.791 1.25\r\n" % (k, 100 * (1 + k % 600))
    return bytes(pixels) + b"\x1a" + trailer


def main():
    export = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    turn = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    generator = random.Random(33)
    with tempfile.TemporaryDirectory() as scratch:
        st4s = []
        for k in range(count):
            path = os.path.join(scratch, "F%04d.ST4" % k)
            with open(path, "wb") as f:
                f.write(frame(generator, k))
            st4s.append(path)
        out = os.path.join(scratch, "fits")
        subprocess.run([export, "--fits-only", "-o", out, scratch], check=True,
                       stdout=subprocess.DEVNULL)
        fitses = [os.path.join(out, "F%04d.fits" % k) for k in range(count)]

        def read_pelkar(path):
            frame = pelkar.read(path)
            return frame.data, frame.header

        def read_astropy(path):
            with fits.open(path) as hdus:
                return hdus[0].data, hdus[0].header

        for st4, fits_file in zip(st4s, fitses):  # the cache warm, both readers loaded
            read_pelkar(st4)
            read_astropy(fits_file)
        best_pelkar = best_astropy = float("inf")
        clock = time.perf_counter
        for _ in range(rounds):
            spent_pelkar = spent_astropy = 0.0
            for first in range(0, count, turn):
                start = clock()
                for st4 in st4s[first:first + turn]:
                    read_pelkar(st4)
                middle = clock()
                for fits_file in fitses[first:first + turn]:
                    read_astropy(fits_file)
                spent_pelkar += middle - start
                spent_astropy += clock() - middle
            best_pelkar = min(best_pelkar, spent_pelkar)
            best_astropy = min(best_astropy, spent_astropy)
    ratio = best_pelkar / best_astropy
    print("%d ST-4 files by pelkar.read: %.3f s (%.0f us a file)"
          % (count, best_pelkar, 1e6 * best_pelkar / count))
    print("%d FITS files by astropy (fits.open, .data, .header): %.3f s (%.0f us a file)"
          % (count, best_astropy, 1e6 * best_astropy / count))
    print("pelkar.read takes %.2f of astropy's time (at most 0.50 asked), in turns of %d files"
          % (ratio, turn))
    sys.exit(0 if ratio <= 0.5 else 1)


if __name__ == "__main__":
    main()
