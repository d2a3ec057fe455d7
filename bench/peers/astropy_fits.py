"""The FITS half of pelkar-export's job done with astropy: read each ST-6 file, write its FITS
file (rows bottom-up, the exposure and focal length, the header lines as comments, checksums).

    python3 bench/peers/astropy_fits.py [--fsync] OUTPUT_FOLDER FILE.ST6...

With --fsync each file is flushed to the disk once written, as pelkar-export flushes its own.
"""
import os
import sys

import numpy as np
from astropy.io import fits


def main():
    flush = sys.argv[1] == "--fsync"
    out, names = sys.argv[2 if flush else 1], sys.argv[3 if flush else 2:]
    for name in names:
        with open(name, "rb") as f:
            data = f.read()
        lines = data[:2048].split(b"\x1a")[0].decode("latin-1").split("\n\r")
        values = dict((k.strip(), v.strip()) for k, v in (l.split("=", 1) for l in lines if "=" in l))
        height, width = int(values["Height"]), int(values["Width"])
        pixels = np.frombuffer(data, "<u2", height * width, 2048).reshape(height, width)[::-1]
        hdu = fits.PrimaryHDU(pixels)
        hdu.header["EXPTIME"] = (int(values["Exposure"]) / 100, "[s] Exposure time")
        hdu.header["FOCALLEN"] = (float(values["Focal_length"]) * 25.4, "[mm] Focal length")
        for line in lines:
            hdu.header.add_comment(line)
        base = os.path.splitext(os.path.basename(name))[0]
        path = os.path.join(out, base + ".fits")
        hdu.writeto(path, checksum=True, overwrite=True)
        if flush:
            fd = os.open(path, os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)


if __name__ == "__main__":
    main()
