"""Writes a synthetic 4096 x 4096 ST-6 image of a camera (16-bit, square 9 um pixels): a sky
with a gradient and noise, and 3000 stars up to saturation.

    python3 bench/peers/large_st6.py OUTPUT.ST6
"""
import sys

import numpy as np


def main():
    rng = np.random.default_rng(1)
    size = 4096
    image = rng.normal(1000, 20, (size, size)) + 200 * np.arange(size)[None, :] / size
    for _ in range(3000):
        r, c = rng.uniform(0, size, 2)
        peak, width = 60000 * rng.power(0.1), rng.uniform(1.0, 2.5)
        r0, r1, c0, c1 = int(max(0, r - 12)), int(min(size, r + 13)), int(max(0, c - 12)), int(min(size, c + 13))
        yy, xx = np.mgrid[r0:r1, c0:c1]
        image[r0:r1, c0:c1] += peak * np.exp(-((yy - r) ** 2 + (xx - c) ** 2) / (2 * width * width))
    pixels = np.clip(np.rint(image), 0, 65535).astype("<u2")
    lines = ["ST-6 Image", f"Height = {size}", f"Width = {size}", "Exposure = 6000", "Focal_length = 40.000",
             "Aperture = 12.000", "Note = synthetic large frame", "Background = 900", "Range = 2000",
             "X_pixel_size = 0.0090", "Y_pixel_size = 0.0090", "End"]
    header = "".join(line + "\n\r" for line in lines).encode() + b"\x1a"
    with open(sys.argv[1], "wb") as f:
        f.write(header.ljust(2048, b"\0") + pixels.tobytes())


if __name__ == "__main__":
    main()
