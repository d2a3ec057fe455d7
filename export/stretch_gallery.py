#!/usr/bin/python3
"""The stretches side by side: the old default, the new default and the others, with the share
of black and white pixels of each, on the bundled sample and on images made here.

    /usr/bin/python3 export/stretch_gallery.py [OUTPUT_FOLDER] [--old OLD_PELKAR_EXPORT]

Builds nothing: it runs build/default/pelkar and build/default/export/pelkar-export (build the
default preset first). The scenes, all synthetic and made by this script or by pelkar:

- the bundled sample samples/M51.ST4, converted by pelkar;
- ST-4 images (8-bit, converted by pelkar): a star field, a faint galaxy with a bright core,
  a sky gradient with stars, and a large bright disk (the Moon);
- a camera's ST-6 image (16-bit, 375 x 242): a faint nebula and stars up to saturation.

Each scene is exported with the new default (asinh), --stretch auto and --stretch header.
The old default (Background to black, Background + Range to white, rows interpolated linearly
between two neighbours) is the picture of an older pelkar-export given with --old, or else
made here by that description. It writes OUTPUT_FOLDER/gallery.png (one row a scene) and
prints a Markdown table of the shares; OUTPUT_FOLDER defaults to build/gallery.
"""
import math
import os
import struct
import subprocess
import sys

import numpy as np
from PIL import Image, ImageDraw

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PELKAR = os.path.join(ROOT, "build", "default", "pelkar")
EXPORT = os.path.join(ROOT, "build", "default", "export", "pelkar-export")
ROWS, COLS = 165, 192


def star_image(shape, background, sigma, count, peak, seed, extra=None):
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:shape[0], 0:shape[1]].astype(float)
    image = np.full(shape, float(background))
    if extra is not None:
        image += extra(yy, xx)
    for _ in range(count):
        r, c = rng.uniform(0, shape[0]), rng.uniform(0, shape[1])
        width = rng.uniform(0.9, 1.8)
        image += peak * rng.power(0.12) * np.exp(-((yy - r) ** 2 + (xx - c) ** 2) / (2 * width * width))
    return image + rng.normal(0, sigma, shape)


def galaxy(yy, xx):
    radius = np.sqrt((yy - 80) ** 2 + ((xx - 100) / 1.3) ** 2)
    angle = np.arctan2(yy - 80, (xx - 100) / 1.3)
    return 35 * np.exp(-radius / 28) * (1 + 0.6 * np.cos(2 * angle - radius / 9)) + 120 * np.exp(-radius ** 2 / 32)


def st4_scenes():
    shape = (ROWS, COLS)
    disk = lambda yy, xx: 180 * (np.hypot(yy - 90, xx - 60) < 70) * (1 - 0.3 * (np.hypot(yy - 90, xx - 60) / 70) ** 2)
    return {
        "STARS": star_image(shape, 24, 3, 60, 400, 1),
        "GALAXY": star_image(shape, 20, 2.5, 35, 300, 3, galaxy),
        "GRADIENT": star_image(shape, 15, 3, 50, 350, 5, lambda yy, xx: 45 * xx / COLS + 10 * yy / ROWS),
        "MOON": star_image(shape, 8, 2, 0, 0, 7, disk),
    }


def camera_scene(path, peak=80000, hot=()):
    height, width = 242, 375
    nebula = lambda yy, xx: (300 * np.exp(-np.hypot((yy - 120) / 0.8, xx - 190) / 40)
                             + 3000 * np.exp(-np.hypot((yy - 120) / 0.8, xx - 190) ** 2 / 20) * peak / 80000)
    pixels = np.clip(np.rint(star_image((height, width), 2000, 25, 150, peak, 9, nebula)), 0, 65535)
    for r, c in hot:
        pixels[r, c] = 65535
    lines = ["ST-6 Image", f"Height = {height}", f"Width = {width}", "Exposure = 6000", "Focal_length = 80.000",
             "Aperture = 24.630", "Note = synthetic nebula", "Background = 1900", "Range = 1200",
             "X_pixel_size = 0.0230", "Y_pixel_size = 0.0270", "End"]
    data = "".join(l + "\n\r" for l in lines).encode() + b"\x1a"
    data = data.ljust(2048, b"\0") + pixels.astype("<u2").tobytes()
    open(path, "wb").write(data)


def read_st6(path):
    data = open(path, "rb").read()
    head = data[:2048].split(b"\x1a")[0].decode("latin-1").split("\n\r")
    values = dict(l.split(" = ", 1) for l in head if " = " in l)
    height, width = int(values["Height"]), int(values["Width"])
    pixels = np.frombuffer(data, "<u2", height * width, 2048).reshape(height, width).astype(float)
    return values, pixels


def old_default(st6_path):
    """Background black, Background + Range white, rows interpolated between two neighbours."""
    values, pixels = read_st6(st6_path)
    height = pixels.shape[0]
    out_height = height
    if "X_pixel_size" in values and "Y_pixel_size" in values:
        out_height = max(1, int(math.floor(height * float(values["Y_pixel_size"]) / float(values["X_pixel_size"]) + 0.5)))
    rows = []
    for j in range(out_height):
        y = min(max((j + 0.5) * height / out_height - 0.5, 0.0), height - 1.0)
        r0 = int(y)
        r1 = min(r0 + 1, height - 1)
        rows.append(pixels[r0] + (y - r0) * (pixels[r1] - pixels[r0]))
    black = float(values["Background"])
    white = black + float(values["Range"])
    scaled = (np.array(rows) - black) * 255.0 / (white - black)
    return np.clip(np.floor(scaled + 0.5), 0, 255).astype(np.uint8)


def hot_scenes(work):
    """Faint frames with three hot pixels each: an ST-4 galaxy (8-bit) and a camera's nebula."""
    hot = [(20, 30), (90, 150), (140, 60)]
    galaxy_image = star_image((ROWS, COLS), 20, 2.5, 35, 40, 3, lambda yy, xx: 0.35 * galaxy(yy, xx))
    pixels = np.clip(np.rint(galaxy_image), 0, 255).astype(np.uint8)
    for r, c in hot:
        pixels[r, c] = 255
    trailer = b"faint galaxy, hot pixels\r\n30\r\n80\r\n24.63\r\n1.00\r\n\x1a"
    open(os.path.join(work, "HOTGALAX.ST4"), "wb").write(pixels.tobytes() + b"\0" + trailer)
    subprocess.run([PELKAR, "HOTGALAX.ST4"], cwd=work, check=True, capture_output=True)
    camera_scene(os.path.join(work, "HOTCAM.ST6"), peak=3000, hot=[(r + 40, c + 100) for r, c in hot])
    return ["HOTGALAX", "HOTCAM"]


def brightest_white(st6_path):
    """The asinh stretch as it was: white at the brightest pixel, rows averaged by area."""
    values, pixels = read_st6(st6_path)
    height = pixels.shape[0]
    out_height = max(1, int(math.floor(height * float(values["Y_pixel_size"]) / float(values["X_pixel_size"]) + 0.5)))
    ordered = np.sort(pixels, axis=None)
    rank = lambda f: ordered[int(math.floor(f * (ordered.size - 1) + 0.5))]
    black, white, median = rank(0.005), ordered[-1], rank(0.5)
    low, high, t = math.log(1e-12), math.log(1e3), (median - black) / (white - black)
    for _ in range(80):
        middle = (low + high) / 2
        if math.asinh(t / math.exp(middle)) / math.asinh(1 / math.exp(middle)) > 0.2:
            low = middle
        else:
            high = middle
    softening = math.exp((low + high) / 2)
    rows = []
    for j in range(out_height):  # picture row j covers [j h, (j + 1) h) in 1 / out_height rows
        weights = [max(0, min((j + 1) * height, (k + 1) * out_height) - max(j * height, k * out_height))
                   for k in range(height)]
        rows.append(np.tensordot(np.array(weights, float), pixels, 1) / height)
    tone = np.clip((np.array(rows) - black) / (white - black), 0, 1)
    return np.rint(255 * np.arcsinh(tone / softening) / math.asinh(1 / softening)).astype(np.uint8)


def labelled_sheet(pictures, labels, width):
    """The pictures side by side, row by row, each column headed by its label."""
    strips = []
    for row in pictures:
        height = max(p.shape[0] for p in row)
        gap = np.full((height, 6), 128, np.uint8)
        strips.append(np.hstack(sum(([np.pad(p, ((0, height - p.shape[0]), (0, width - p.shape[1])),
                                             constant_values=128), gap] for p in row), [])))
    sheet = Image.fromarray(np.vstack([np.pad(s, ((0, 6), (0, 0)), constant_values=128) for s in strips]))
    out = Image.new("L", (sheet.width, sheet.height + 14), 128)
    out.paste(sheet, (0, 14))
    draw = ImageDraw.Draw(out)
    for k, label in enumerate(labels):
        draw.text((k * (width + 6) + 2, 1), label, fill=255)
    return out


def export(binary, st6_path, folder, args):
    os.makedirs(folder, exist_ok=True)
    subprocess.run([binary, "--png-only", "--force", "-o", folder] + args + [st6_path], check=True,
                   capture_output=True)
    name = os.path.splitext(os.path.basename(st6_path))[0] + ".png"
    return np.array(Image.open(os.path.join(folder, name)))


def main():
    args = sys.argv[1:]
    old = None
    if "--old" in args:
        at = args.index("--old")
        old = os.path.abspath(args[at + 1])
        del args[at:at + 2]
    out = os.path.abspath(args[0] if args else os.path.join(ROOT, "build", "gallery"))
    work = os.path.join(out, "work")
    os.makedirs(work, exist_ok=True)

    scenes = []
    sample = open(os.path.join(ROOT, "samples", "M51.ST4"), "rb").read()
    open(os.path.join(work, "M51.ST4"), "wb").write(sample)
    for name, image in st4_scenes().items():
        pixels = np.clip(np.rint(image), 0, 255).astype(np.uint8)
        trailer = f"{name.lower()} synthetic\r\n30\r\n80\r\n24.63\r\n1.00\r\n\x1a".encode()
        open(os.path.join(work, name + ".ST4"), "wb").write(pixels.tobytes() + b"\0" + trailer)
    for name in ["M51"] + list(st4_scenes()):
        subprocess.run([PELKAR, name + ".ST4"], cwd=work, check=True, capture_output=True)
        scenes.append(name)
    camera_scene(os.path.join(work, "CAMERA.ST6"))
    scenes.append("CAMERA")

    kinds = [("old default", None), ("new default (asinh)", []), ("--stretch auto", ["--stretch=auto"]),
             ("--stretch header", ["--stretch=header"])]
    table = ["| image | " + " | ".join(k for k, _ in kinds) + " |", "|---" * (len(kinds) + 1) + "|"]
    strips = []
    for name in scenes:
        st6 = os.path.join(work, name + ".ST6")
        pictures = []
        for kind, options in kinds:
            if options is None:
                picture = export(old, st6, os.path.join(work, "old"), []) if old else old_default(st6)
            else:
                picture = export(EXPORT, st6, os.path.join(work, kind.split()[-1].strip("()")), options)
            pictures.append(picture)
        cells = [f"{(p == 0).mean() * 100:.1f} % black, {(p == 255).mean() * 100:.2f} % white" for p in pictures]
        table.append(f"| {name} | " + " | ".join(cells) + " |")
        height = max(p.shape[0] for p in pictures)
        gap = np.full((height, 6), 128, np.uint8)
        strips.append(np.hstack(sum(([np.pad(p, ((0, height - p.shape[0]), (0, 0)), constant_values=128), gap]
                                     for p in pictures), [])))
    width = max(s.shape[1] for s in strips)
    rows = [np.pad(s, ((0, 6), (0, width - s.shape[1])), constant_values=128) for s in strips]
    sheet = Image.fromarray(np.vstack(rows))
    labelled = Image.new("L", (sheet.width, sheet.height + 14), 128)
    labelled.paste(sheet, (0, 14))
    draw = ImageDraw.Draw(labelled)
    for k, (kind, _) in enumerate(kinds):  # the columns of the ST-4 pictures, 192 wide
        draw.text((k * (COLS + 6) + 2, 1), kind, fill=255)
    path = os.path.join(out, "gallery.png")
    labelled.save(path)
    print("\n".join(table))
    print(f"\n{path}: rows {', '.join(scenes)}; columns {', '.join(k for k, _ in kinds)}")

    hot = hot_scenes(work)
    pictures = [[brightest_white(os.path.join(work, name + ".ST6")),
                 export(EXPORT, os.path.join(work, name + ".ST6"), os.path.join(work, "asinh"), [])]
                for name in hot]
    path = os.path.join(out, "whitepoint.png")
    labelled_sheet(pictures, ["white: the brightest pixel (before)", "white: hot pixels left out (now)"],
                   max(p.shape[1] for row in pictures for p in row)).save(path)
    print(f"{path}: rows {', '.join(hot)}; the asinh stretch before and now")


if __name__ == "__main__":
    main()
