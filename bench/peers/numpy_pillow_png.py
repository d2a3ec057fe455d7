"""The PNG half of pelkar-export's job done with numpy and Pillow, as a user would script it:
read each ST-6 file, take the asinh levels (the 0.5th percentile black, the brightest pixel
white, the softening that shows the median at 20 % grey), average the rows by area to square
pixels (Pillow's box filter), stretch, and save with Pillow's defaults (compression level 6).

    python3 bench/peers/numpy_pillow_png.py [--fsync] OUTPUT_FOLDER FILE.ST6...

With --fsync each file is flushed to the disk once written, as pelkar-export flushes its own.
"""
import math
import os
import sys

import numpy as np
from PIL import Image


def header(data):
    lines = data[:2048].split(b"\x1a")[0].decode("latin-1").split("\n\r")
    return dict((k.strip(), v) for k, v in (l.split("=", 1) for l in lines if "=" in l))


def softening(median):
    """The softening s with asinh(median / s) / asinh(1 / s) = 0.2, by bisecting its log."""
    low, high = math.log(1e-12), math.log(1e3)
    for _ in range(80):
        middle = (low + high) / 2
        s = math.exp(middle)
        if math.asinh(median / s) / math.asinh(1 / s) > 0.2:
            low = middle
        else:
            high = middle
    return math.exp((low + high) / 2)


def picture(data):
    values = header(data)
    height, width = int(values["Height"]), int(values["Width"])
    pixels = np.frombuffer(data, "<u2", height * width, 2048).reshape(height, width)
    rows = height
    if "X_pixel_size" in values and "Y_pixel_size" in values:
        rows = max(1, round(height * float(values["Y_pixel_size"]) / float(values["X_pixel_size"])))
    black, median = np.percentile(pixels, [0.5, 50], method="closest_observation")
    white = float(pixels.max())
    black, median = float(black), float(median)
    image = Image.fromarray(pixels.astype(np.float32))
    if rows != height:
        image = image.resize((width, rows), Image.BOX)
    t = np.clip((np.asarray(image, dtype=np.float64) - black) / max(white - black, 1e-9), 0, 1)
    m = (median - black) / max(white - black, 1e-9)
    if 0 < m < 0.2:
        s = softening(m)
        t = np.arcsinh(t / s) / math.asinh(1 / s)
    return np.rint(t * 255).astype(np.uint8)


def main():
    flush = sys.argv[1] == "--fsync"
    out, names = sys.argv[2 if flush else 1], sys.argv[3 if flush else 2:]
    for name in names:
        with open(name, "rb") as f:
            data = f.read()
        base = os.path.splitext(os.path.basename(name))[0]
        with open(os.path.join(out, base + ".png"), "wb") as f:
            Image.fromarray(picture(data)).save(f, format="PNG")
            if flush:
                f.flush()
                os.fsync(f.fileno())


if __name__ == "__main__":
    main()
