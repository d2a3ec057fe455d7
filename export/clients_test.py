#!/usr/bin/python3
"""pelkar-export's results read back by tools nobody here wrote.

    clients_test.py PELKAR PELKAR_EXPORT SAMPLE_ST4 COMMITTED_PNG

pelkar converts the bundled sample in a scratch folder, pelkar-export exports it (and a few
made-up ST-6 files); then fitsverify must find 0 warnings and 0 errors in every FITS file,
astropy must read the pixels back row for row and the keywords in their units, Pillow the
picture's size, mode, grey levels, pHYs and text, and pngcheck must find no error. The
committed samples/M51.png must show the same pixels as the picture made now.
"""
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile

FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL: " + what)


def need_clients():
    missing = []
    for program, package in (("fitsverify", "fitsverify"), ("pngcheck", "pngcheck")):
        if shutil.which(program) is None:
            missing.append(f"{program} (Debian package {package})")
    try:
        import astropy.io.fits  # noqa: F401
    except ImportError:
        missing.append("astropy (Debian package python3-astropy)")
    try:
        import PIL.Image  # noqa: F401
    except ImportError:
        missing.append("Pillow (Debian package python3-pil)")
    if missing:
        print("clients_test: cannot check without " + ", ".join(missing) + "; install them")
        sys.exit(1)


def read_st6(path):
    """Our own reading of the ST-6 layout: header lines ended by 10, 13 up to End, then words."""
    data = open(path, "rb").read()
    lines, at = [], 0
    while True:
        stop = data.index(b"\n\r", at)
        lines.append(data[at:stop].decode("latin-1"))
        at = stop + 2
        if lines[-1] == "End":
            break
    values = {}
    for line in lines:
        if "=" in line:
            key, value = line.split("=", 1)
            values[key.strip()] = value[1:] if value.startswith(" ") else value
    height, width = int(values["Height"]), int(values["Width"])
    words = struct.unpack("<%dH" % (height * width), data[2048:])
    rows = [list(words[r * width:(r + 1) * width]) for r in range(height)]
    return lines, values, rows


def stretch(value, black, white):
    if not white > black:
        return 0 if value < black else 255
    scaled = (value - black) * 255.0 / (white - black)
    if scaled <= 0:
        return 0
    if scaled >= 255:
        return 255
    return int(math.floor(scaled + 0.5))


def render(rows, black, white, out_height):
    height, width = len(rows), len(rows[0])
    if out_height == height:
        return [[stretch(v, black, white) for v in row] for row in rows]
    picture = []
    for j in range(out_height):
        y = (j + 0.5) * height / out_height - 0.5
        y = min(max(y, 0.0), height - 1.0)
        r0 = int(y)
        r1 = min(r0 + 1, height - 1)
        t = y - r0
        a, b = rows[r0], rows[r1]
        picture.append([stretch(a[c] + t * (b[c] - a[c]), black, white) for c in range(width)])
    return picture


def percentile_levels(rows):
    values = sorted(v for row in rows for v in row)
    rank = lambda p: int(math.floor(p * (len(values) - 1) + 0.5))
    return values[rank(0.005)], values[rank(0.995)]


def printable(text):
    return "".join(c if 32 <= ord(c) < 127 else "\\x%02x" % ord(c) for c in text)


def check_fitsverify(path):
    out = subprocess.run(["fitsverify", path], capture_output=True, text=True)
    line = [l for l in out.stdout.splitlines() if l.startswith("**** Verification found")]
    check(out.returncode == 0 and line == ["**** Verification found 0 warning(s) and 0 error(s). ****"],
          f"fitsverify {path}: {line or out.stdout}")
    if line:
        print(f"fitsverify {os.path.basename(path)}: {line[0]}")


def check_fits(path, st6_path, source_name):
    from astropy.io import fits
    lines, values, rows = read_st6(st6_path)
    check_fitsverify(path)
    with fits.open(path) as hdus:
        check(len(hdus) == 1, f"{path}: one HDU")
        hdu = hdus[0]
        data = hdu.data
        h = hdu.header
        check(h["BITPIX"] == 16 and h["BZERO"] == 32768 and h["BSCALE"] == 1, "BITPIX 16, BZERO")
        check(h["NAXIS1"] == len(rows[0]) and h["NAXIS2"] == len(rows), "NAXIS1 = Width, NAXIS2 = Height")
        check(str(data.dtype) in ("uint16", ">u2"), f"astropy reads unsigned 16-bit, not {data.dtype}")
        # FITS row 1 is the bottom row: the ST-6 file's first row is astropy's last.
        for r, row in enumerate(rows):
            got = [int(v) for v in data[len(rows) - 1 - r]]
            if got != row:
                check(False, f"{path}: pixel row {r} differs")
                break
        cards = {c.keyword: c for c in h.cards}

        def key(name, expected, unit, exact=False):
            if expected is None:
                check(name not in h, f"{path}: no {name}")
                return
            check(name in h, f"{path}: {name} present")
            if name not in h:
                return
            got = h[name]
            ok = got == expected if exact or isinstance(expected, str) else math.isclose(got, expected, rel_tol=1e-12)
            check(ok, f"{path}: {name} = {got!r}, expected {expected!r}")
            if unit:
                check(cards[name].comment.startswith(f"[{unit}]"), f"{name} comment has unit [{unit}]: {cards[name].comment}")

        num = lambda k, f=float: f(values[k]) if k in values else None
        key("EXPTIME", num("Exposure", int) / 100 if "Exposure" in values else None, "s")
        key("FOCALLEN", num("Focal_length") * 25.4 if "Focal_length" in values else None, "mm")
        key("APTAREA", num("Aperture") * 25.4 ** 2 if "Aperture" in values else None, "mm2")
        key("XPIXSZ", num("X_pixel_size") * 1000 if "X_pixel_size" in values else None, "um")
        key("YPIXSZ", num("Y_pixel_size") * 1000 if "Y_pixel_size" in values else None, "um")
        key("EGAIN", num("E_gain"), "e-/ct")
        key("PEDESTAL", num("Pedestal"), "ct")
        key("CBLACK", num("Background", int), "ct", exact=True)
        white = num("Background", int) + num("Range", int) if "Range" in values else None
        key("CWHITE", white, "ct", exact=True)
        note = values.get("Note", "")
        if note.startswith("Converted ST-4 Image. "):
            note = note[len("Converted ST-4 Image. "):]
        note = printable(note.rstrip(" \t"))
        key("OBJECT", note if note else None, None)
        key("CREATOR", "pelkar-export 1.3", None)
        check(len(h.get("DATE", "")) == 19 and h["DATE"][10] == "T", f"DATE is the export time: {h.get('DATE')}")
        for keyword, st6_key, placeholder in (("DATE-OBS", "Date", "01/01/80"),
                                              ("CCD-TEMP", "Temperature", "-99.99"),
                                              ("OBSERVER", "Observer", "?")):
            if values.get(st6_key, placeholder) == placeholder:
                check(keyword not in h, f"{path}: no {keyword} for a placeholder or missing value")
        history = " ".join(str(v) for v in h["HISTORY"])
        check(source_name in history, f"HISTORY names the ST-6 file: {history}")
        # Every header line verbatim in COMMENT cards of 72 characters, from the raw cards.
        images = [c.image for c in h.cards if c.keyword == "COMMENT"]
        start = [i for i, im in enumerate(images) if im[8:].startswith("The ST-6 header, line by line")]
        check(len(start) == 1, "the COMMENT title")
        at = start[0] + 1 if start else 0
        for line in lines:
            text = printable(line)
            count = max(1, math.ceil(len(text) / 72))
            joined = "".join(im[8:80] for im in images[at:at + count])
            check(joined[:len(text)] == text and joined[len(text):].strip() == "",
                  f"COMMENT cards keep the line {line!r}: {joined!r}")
            at += count
    return rows


def check_png(path, st6_path, expected_height, levels=None):
    from PIL import Image
    lines, values, rows = read_st6(st6_path)
    out = subprocess.run(["pngcheck", "-v", path], capture_output=True, text=True)
    check(out.returncode == 0 and "No errors detected" in out.stdout, f"pngcheck {path}: {out.stdout[-300:]}")
    image = Image.open(path)
    image.load()
    check(image.mode == "L", f"{path}: mode L, not {image.mode}")
    check(image.size == (len(rows[0]), expected_height), f"{path}: size {image.size}")
    if levels is None:
        black = int(values["Background"])
        levels = (black, black + int(values["Range"]))
    expected = render(rows, levels[0], levels[1], expected_height)
    got = list(image.getdata())
    width = len(rows[0])
    flat = [v for row in expected for v in row]
    differ = sum(1 for a, b in zip(got, flat) if a != b)
    check(differ == 0, f"{path}: {differ} grey levels differ from the stretch arithmetic")
    # A known pixel: the brightest of the first row, and the corner.
    c = max(range(width), key=lambda k: rows[0][k])
    check(image.getpixel((c, 0)) == stretch(rows[0][c], *levels), f"{path}: the known pixel ({c}, 0)")
    check(image.getpixel((0, 0)) == stretch(rows[0][0], *levels), f"{path}: the corner pixel")
    return image


def main():
    pelkar, export, sample, committed = sys.argv[1:5]
    need_clients()
    from PIL import Image
    scratch = tempfile.mkdtemp(prefix="pelkar-clients-")
    try:
        shutil.copy(sample, os.path.join(scratch, "M51.ST4"))
        subprocess.run([pelkar, "M51.ST4"], cwd=scratch, check=True, capture_output=True)
        st6 = os.path.join(scratch, "M51.ST6")
        before = open(st6, "rb").read()
        for args in ([], ["--no-aspect", "-o", "flat"], ["--stretch", "auto", "-o", "auto"]):
            if "-o" in args:
                os.mkdir(os.path.join(scratch, args[args.index("-o") + 1]))
            run = subprocess.run([export] + args + ["M51.ST6"], cwd=scratch, capture_output=True, text=True)
            check(run.returncode == 0, f"pelkar-export {args}: {run.stderr}")
        check(open(st6, "rb").read() == before, "the ST-6 file is untouched")
        rows = check_fits(os.path.join(scratch, "M51.fits"), st6, "M51.ST6")
        check_fitsverify(os.path.join(scratch, "flat", "M51.fits"))
        check_fitsverify(os.path.join(scratch, "auto", "M51.fits"))

        picture = check_png(os.path.join(scratch, "M51.png"), st6, 191)
        check(picture.text.get("Title") == "M 51 synthetic star field", f"Title text: {picture.text}")
        check(picture.text.get("Source file") == "M51.ST6", f"Source file text: {picture.text}")
        check(picture.text.get("Software") == "pelkar-export 1.3", f"Software text: {picture.text}")
        dpi = picture.info.get("dpi", (0, 0))
        check(abs(dpi[0] - 1000 / 0.0138 * 0.0254) < 0.1 and abs(dpi[1] - 1000 * 191 / (165 * 0.0160) * 0.0254) < 0.1,
              f"pHYs: the physical pixel size, {dpi} dpi")
        flat = check_png(os.path.join(scratch, "flat", "M51.png"), st6, 165)
        dpi = flat.info.get("dpi", (0, 0))
        check(abs(dpi[0] - 0.0254 / 13.8e-6) < 0.1 and abs(dpi[1] - 0.0254 / 16e-6) < 0.1,
              f"pHYs with --no-aspect: {dpi} dpi")
        check_png(os.path.join(scratch, "auto", "M51.png"), st6, 191, percentile_levels(rows))

        shown = Image.open(committed)
        check(shown.size == picture.size and shown.mode == picture.mode and
              list(shown.getdata()) == list(picture.getdata()),
              f"the committed {committed} shows what pelkar-export makes of the sample now")

        # Made-up files: other sizes, a long note with a tab, unknown keys, real values.
        made = []
        for name, height, width, extra in (
                ("tiny", 1, 1, []),
                ("long_note", 3, 4096, ["Note = Converted ST-4 Image. " + "\t" + "n" * 79, "Filter = Ha"]),
                ("tall", 4096, 2, ["X_pixel_size = 0.0100", "Y_pixel_size = 0.0100", "Observer = Jane",
                                   "Date = 07/04/97", "Time = 21:30:00", "Temperature = -20.00"])):
            text = f"ST-6 Image\n\rHeight = {height}\n\rWidth = {width}\n\rBackground = 100\n\rRange = 60000\n\r"
            text += "".join(l + "\n\r" for l in extra) + "End\n\r\x1a"
            data = text.encode("latin-1").ljust(2048, b"\0")
            data += struct.pack("<%dH" % (height * width), *[(k * 977) % 65536 for k in range(height * width)])
            open(os.path.join(scratch, name + ".ST6"), "wb").write(data)
            made.append(name)
        run = subprocess.run([export] + [m + ".ST6" for m in made], cwd=scratch, capture_output=True, text=True)
        check(run.returncode == 0, f"pelkar-export on the made-up files: {run.stderr}")
        for name in made:
            check_fits(os.path.join(scratch, name + ".fits"), os.path.join(scratch, name + ".ST6"), name + ".ST6")
        from astropy.io import fits
        with fits.open(os.path.join(scratch, "tall.fits")) as hdus:
            h = hdus[0].header
            check(h.get("OBSERVER") == "Jane" and h.get("DATE-OBS") == "1997-07-04T21:30:00" and
                  h.get("CCD-TEMP") == -20.0, f"real observer, date and temperature kept: {h.get('DATE-OBS')}")
        with fits.open(os.path.join(scratch, "long_note.fits")) as hdus:
            check(hdus[0].header.get("OBJECT") == "\\x09" + "n" * 79, "an 80-character note in OBJECT")
        check_png(os.path.join(scratch, "tall.png"), os.path.join(scratch, "tall.ST6"), 4096)
    finally:
        shutil.rmtree(scratch)
    if FAILURES:
        print(f"clients_test: {len(FAILURES)} failure(s)")
        sys.exit(1)
    print("clients_test: fitsverify, astropy, Pillow and pngcheck agree with the ST-6 files")


if __name__ == "__main__":
    main()
