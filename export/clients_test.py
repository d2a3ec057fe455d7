#!/usr/bin/python3
"""pelkar-export's results read back by tools nobody here wrote.

    clients_test.py PELKAR PELKAR_EXPORT SAMPLE_ST4 COMMITTED_PNG README MAN_PAGE

pelkar converts the bundled sample in a scratch folder, pelkar-export exports it (and made-up
ST-6 files: a camera's image, an impossible date, a 77-character note with apostrophes, other
sizes); then fitsverify and astropy's fitscheck must find nothing wrong in every FITS file,
astropy must read each with no warning at all (CCDData.read and verify('exception'), warnings
as errors), the pixels row for row and the keywords in their units (NOTE, OBJECT from the
note's designation, DATE-LOC, and DATE-OBS, DATE-END and MJD-OBS as meant), siril-cli must load a FITS file and keep its exposure, pixel size,
focal length and date (skipped, with the reason, where siril-cli is missing or fails), Pillow
must read the pictures' size, mode, grey levels (the 16-bit picture's as the pixel words),
pHYs and text, and pngcheck must find no error. Each file's fingerprint names its input's
bytes as sha256sum gives their SHA-256 (INPUTSHA; the PNG's "Input SHA-256" text), and the
README and the man page name its keywords. The README's table of units, and the man page, must
say what pelkar-export does to a camera's header values.
"""
import re
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile

FAILURES = []
PREFIX = "Converted ST-4 Image. "
FITSCHECK = ["/usr/bin/python3", "-c",
             "import sys; from astropy.io.fits.scripts.fitscheck import main; sys.exit(main(sys.argv[1:]))"]


def summary(converted):
    """The summary line of a run in which every input converted."""
    return f"pelkar-export: {converted} converted, 0 skipped, 0 failed\n"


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
        import astropy.io.fits.scripts.fitscheck  # noqa: F401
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


def write_st6(path, height, width, lines, pixel):
    text = f"ST-6 Image\n\rHeight = {height}\n\rWidth = {width}\n\r"
    text += "".join(l + "\n\r" for l in lines) + "End\n\r\x1a"
    data = text.encode("latin-1").ljust(2048, b"\0")
    data += struct.pack("<%dH" % (height * width), *[pixel(k) for k in range(height * width)])
    open(path, "wb").write(data)


# The picture arithmetic, written again from its description: each picture row is the exact
# area-weighted mean of the image rows it covers; then the levels.

def resample(rows, out_height):
    """Integer sums over the weights of each picture row, and their divisor (the height)."""
    height, width = len(rows), len(rows[0])
    picture = []
    for j in range(out_height):
        low, high = j * height, (j + 1) * height  # in units of 1 / out_height rows
        sums = [0] * width
        for k in range(height):
            weight = min(high, (k + 1) * out_height) - max(low, k * out_height)
            if weight > 0:
                sums = [s + weight * v for s, v in zip(sums, rows[k])]
        picture.append(sums)
    return picture, height


def linear(value, black, white):
    if not white > black:
        return 0 if value < black else 255
    scaled = (value - black) * 255.0 / (white - black)
    return 0 if scaled <= 0 else 255 if scaled >= 255 else int(math.floor(scaled + 0.5))


def nearest_rank(values, fraction):
    return values[int(math.floor(fraction * (len(values) - 1) + 0.5))]


def percentile_levels(rows):
    values = sorted(v for row in rows for v in row)
    return nearest_rank(values, 0.005), nearest_rank(values, 0.995)


def white_point(rows, black):
    """The brightest pixel, each counted at most twice as far above black as the brightest of
    its eight neighbours; the brightest pixel when that leaves nothing above black."""
    height, width = len(rows), len(rows[0])
    white = black
    for r in range(height):
        for c in range(width):
            if rows[r][c] <= white:
                continue
            around = [rows[i][j] for i in range(max(r - 1, 0), min(r + 2, height))
                      for j in range(max(c - 1, 0), min(c + 2, width)) if (i, j) != (r, c)]
            supported = black + 2 * (max(around) - black) if around else rows[r][c]
            white = max(white, min(rows[r][c], supported))
    return white if white > black else max(v for row in rows for v in row)


def asinh_levels(rows):
    """Black at the 0.5th percentile, white at the white point, the median at 20 % grey."""
    values = sorted(v for row in rows for v in row)
    black = nearest_rank(values, 0.005)
    white = white_point(rows, black)
    median = (nearest_rank(values, 0.5) - black) / (white - black) if white > black else 0
    if not 0 < median < 0.2:
        return black, white, 0
    low, high = 1e-12, 1e3
    for _ in range(200):
        middle = math.sqrt(low * high)
        if math.asinh(median / middle) / math.asinh(1 / middle) > 0.2:
            low = middle
        else:
            high = middle
    return black, white, middle


def asinh_grey(value, black, white, softening):
    if softening == 0:
        return linear(value, black, white)
    t = min(max((value - black) / (white - black), 0.0), 1.0)
    return int(math.floor(255 * math.asinh(t / softening) / math.asinh(1 / softening) + 0.5))


def render(rows, out_height, grey):
    sums, divisor = resample(rows, out_height)
    return [grey(s / divisor) for row in sums for s in row]


def render_words(rows, out_height):
    sums, divisor = resample(rows, out_height)
    return [(2 * s + divisor) // (2 * divisor) for row in sums for s in row]


def printable(text):
    return "".join(c if 32 <= ord(c) < 127 else "\\x%02x" % ord(c) for c in text)


def astropy_warnings(path):
    """What astropy says when it reads the file as a pipeline does, every warning an error:
    CCDData.read (which reads the header's WCS and dates through WCSLIB and logs what it
    catches) and fits.open(...).verify('exception'). Empty when it says nothing."""
    import warnings
    from astropy import log
    from astropy.io import fits
    from astropy.nddata import CCDData
    said = []
    with warnings.catch_warnings(), log.log_to_list() as records:
        warnings.simplefilter("error")
        try:
            CCDData.read(path)
            with fits.open(path) as hdus:
                hdus.verify("exception")
        except Exception as error:  # a warning raised as an error, or a failed read
            said.append(f"{type(error).__name__}: {error}")
    said += [f"{record.levelname}: {record.getMessage()}" for record in records]
    return said


def sha256sum(path):
    """The SHA-256 of the file as sha256sum prints it."""
    out = subprocess.run(["sha256sum", path], capture_output=True, text=True, check=True)
    return out.stdout.split()[0]


def check_fingerprint(path, fingerprint, input_path):
    """The fingerprint names the input's bytes as sha256sum does; its digest and generation
    read."""
    digest = sha256sum(input_path)
    check(fingerprint[0] == digest, f"{path}: the fingerprint's SHA-256 {fingerprint[0]!r} is "
                                    f"sha256sum's of {input_path}, {digest}")
    check(re.fullmatch(r"[0-9a-f]{32}", fingerprint[1] or "") is not None,
          f"{path}: the options' digest {fingerprint[1]!r}")
    check(re.fullmatch(r"[1-9][0-9]*", str(fingerprint[2])) is not None,
          f"{path}: the generation {fingerprint[2]!r}")


def fingerprint_documented(readme, man):
    """The README and the man page name the fingerprint's keywords and texts."""
    for name, text in (("README", open(readme, encoding="utf-8").read()),
                       ("the man page", open(man, encoding="utf-8").read().replace("\\-", "-"))):
        for word in ("INPUTSHA", "OPTSHA", "OUTGEN", "Input SHA-256", "Options digest", "Generation"):
            check(word in text, f"{name} names the fingerprint's {word}")


def check_fits_clients(path):
    """fitsverify and fitscheck find nothing to report, and astropy reads it without a word."""
    out = subprocess.run(["fitsverify", path], capture_output=True, text=True)
    line = [l for l in out.stdout.splitlines() if l.startswith("**** Verification found")]
    check(out.returncode == 0 and line == ["**** Verification found 0 warning(s) and 0 error(s). ****"],
          f"fitsverify {path}: {line or out.stdout}")
    out = subprocess.run(FITSCHECK + [path], capture_output=True, text=True)
    check(out.returncode == 0 and out.stdout + out.stderr == "",
          f"fitscheck {path}: exit {out.returncode}: {out.stdout}{out.stderr}")
    said = astropy_warnings(path)
    check(said == [], f"astropy reads {path} with warnings as errors: {said}")


def check_fits(path, st6_path, source_name):
    from astropy.io import fits
    lines, values, rows = read_st6(st6_path)
    if not os.path.exists(path):
        check(False, f"{path} was not written")
        return {}
    check_fits_clients(path)
    converted = values.get("Note", "").startswith("Converted ST-4 Image.")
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
        check_fingerprint(path, (h.get("INPUTSHA"), h.get("OPTSHA"), h.get("OUTGEN")), st6_path)
        check("CONTINUE" not in [c.keyword for c in h.cards], f"{path}: no CONTINUE card")
        check([c.keyword for c in h.cards][-2:] == ["CHECKSUM", "DATASUM"], f"{path}: checksums last")

        def key(name, expected, unit, exact=False):
            if expected is None:
                check(name not in h, f"{path}: no {name}")
                return
            check(name in h, f"{path}: {name} present")
            if name not in h:
                return
            got = h[name]
            ok = got == expected if exact or isinstance(expected, str) else math.isclose(got, expected, rel_tol=1e-9)
            check(ok, f"{path}: {name} = {got!r}, expected {expected!r}")
            if unit:
                check(cards[name].comment.startswith(f"[{unit}]"), f"{name} comment has unit [{unit}]: {cards[name].comment}")

        def num(k, f=float):
            return f(values[k]) if k in values else None

        def positive(v):
            return v if v is not None and v > 0 else None

        inches = positive(num("Focal_length"))
        area = positive(num("Aperture"))
        key("EXPTIME", num("Exposure", int) / 100 if "Exposure" in values else None, "s")
        key("FOCALLEN", inches * 25.4 if inches else None, "mm")
        key("APTAREA", area * 25.4 ** 2 if area else None, "mm2")
        key("APTDIA", 2 * math.sqrt(area * 25.4 ** 2 / math.pi) if area else None, "mm")
        key("XPIXSZ", num("X_pixel_size") * 1000 if "X_pixel_size" in values else None, "um")
        key("YPIXSZ", num("Y_pixel_size") * 1000 if "Y_pixel_size" in values else None, "um")
        key("EGAIN", None if converted else num("E_gain"), "e-/ct")
        key("PEDESTAL", None if converted else num("Pedestal"), "ct")
        key("CBLACK", num("Background", int), "ct", exact=True)
        white = num("Background", int) + num("Range", int) if "Range" in values else None
        key("CWHITE", white, "ct", exact=True)
        key("INSTRUME", "ST-4" if converted else "ST-6", None)
        key("ROWORDER", "BOTTOM-UP", None)
        key("BUNIT", "ADU", None)
        key("CREATOR", "pelkar-export 1.4", None)
        note = values.get("Note", "")
        if note.startswith(PREFIX):
            note = note[len(PREFIX):]
        note = printable(note.rstrip(" \t"))
        if len(note) + note.count("'") <= 68:
            key("NOTE", note if note else None, None)
        else:
            got = h.get("NOTE", "")
            check(note.startswith(got) and 60 <= len(got) + got.count("'") <= 68,
                  f"{path}: NOTE {got!r} is the note cut within one card")
        # OBJECT only from a designation the note begins with, as the README's table writes it.
        key("OBJECT", "M 51" if note.startswith("M 51 ") else None, None)
        check(len(h.get("DATE", "")) == 19 and h["DATE"][10] == "T", f"DATE is the export time: {h.get('DATE')}")
        for keyword, st6_key, placeholder in (("DATE-OBS", "Date", "01/01/80"), ("DATE-LOC", "Date", "01/01/80"),
                                              ("CCD-TEMP", "Temperature", "-99.99"),
                                              ("OBSERVER", "Observer", "?")):
            if converted or values.get(st6_key, placeholder) == placeholder:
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
        return dict(h)


def check_png(path, st6_path, expected_height, mode="asinh"):
    """The picture against the arithmetic above: exact for the linear stretches and the words;
    for asinh, whose curve the two programs compute each in its own floating point, at most one
    grey level off and exact nearly everywhere."""
    from PIL import Image
    lines, values, rows = read_st6(st6_path)
    if not os.path.exists(path):
        check(False, f"{path} was not written")
        return None
    out = subprocess.run(["pngcheck", "-v", path], capture_output=True, text=True)
    check(out.returncode == 0 and "No errors detected" in out.stdout, f"pngcheck {path}: {out.stdout[-300:]}")
    image = Image.open(path)
    image.load()
    check(image.size == (len(rows[0]), expected_height), f"{path}: size {image.size}")
    check_fingerprint(path, (image.text.get("Input SHA-256"), image.text.get("Options digest"),
                             image.text.get("Generation")), st6_path)
    if mode == "words":
        check(image.mode in ("I;16", "I;16B", "I"), f"{path}: 16-bit grey, not {image.mode}")
        expected = render_words(rows, expected_height)
    else:
        check(image.mode == "L", f"{path}: mode L, not {image.mode}")
        if mode == "header":
            black = int(values["Background"])
            levels = (black, black + int(values["Range"]))
            grey = lambda v: linear(v, *levels)
        elif mode == "auto":
            levels = percentile_levels(rows)
            grey = lambda v: linear(v, *levels)
        else:
            levels = asinh_levels(rows)
            grey = lambda v: asinh_grey(v, *levels)
        expected = render(rows, expected_height, grey)
    got = list(image.getdata())
    differ = sum(1 for a, b in zip(got, expected) if a != b)
    worst = max((abs(a - b) for a, b in zip(got, expected)), default=0)
    if mode == "asinh":
        check(worst <= 1 and differ <= len(got) // 1000,
              f"{path}: {differ} grey levels differ from the asinh arithmetic, by up to {worst}")
    else:
        check(differ == 0, f"{path}: {differ} values differ from the {mode} arithmetic, by up to {worst}")
    return image


def siril_run(folder, fits_name, home):
    """siril-cli loads the FITS file and saves it again: the copy's header, or the reason why not."""
    from astropy.io import fits
    script = os.path.join(folder, "load.ssf")
    with open(script, "w") as f:
        f.write(f"requires 1.0.0\ncd {folder}\nload {fits_name}\nsave siril-copy\n")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home, XDG_CACHE_HOME=home)
    copy = os.path.join(folder, "siril-copy.fit")
    if os.path.exists(copy):
        os.unlink(copy)
    run = subprocess.run([shutil.which("siril-cli"), "-s", script], capture_output=True, text=True, env=env,
                         stdin=subprocess.DEVNULL, timeout=120)
    if run.returncode != 0 or not os.path.exists(copy):
        return None, f"exit {run.returncode}: " + (run.stdout + run.stderr)[-400:]
    with fits.open(copy) as hdus:
        return dict(hdus[0].header), ""


def siril_keeps(scratch, folder, fits_name, expected):
    """What siril kept of a FITS file is what it understood. Skipped where siril-cli is missing
    or cannot load and save even a plain FITS file that astropy wrote."""
    if shutil.which("siril-cli") is None:
        print("SKIP siril: siril-cli is not installed (Debian package siril)")
        return
    import numpy
    from astropy.io import fits
    home = os.path.join(scratch, "siril-home")
    reference = os.path.join(scratch, "siril-reference")
    os.makedirs(home, exist_ok=True)
    os.makedirs(reference, exist_ok=True)
    plain = fits.PrimaryHDU(numpy.arange(6, dtype=numpy.uint16).reshape(2, 3))
    plain.header["EXPTIME"] = 1.0
    plain.writeto(os.path.join(reference, "plain.fits"))
    kept, why = siril_run(reference, "plain.fits", home)
    if kept is None:
        print("SKIP siril: siril-cli cannot load and save a plain FITS file here: " + why)
        return
    if not os.path.exists(os.path.join(folder, fits_name)):
        check(False, f"siril: {fits_name} was not written")
        return
    kept, why = siril_run(folder, fits_name, home)
    check(kept is not None, f"siril-cli loads and saves {fits_name}: {why}")
    if kept is None:
        return
    for name, value in expected.items():
        check(kept.get(name) == value, f"siril keeps {name} = {value!r}, not {kept.get(name)!r}")
    print("siril-cli read " + ", ".join(f"{k} = {kept.get(k)!r}" for k in expected))


def units_documented(readme, man, values, header):
    """Each conversion in the README's table of units ("FOCALLEN [mm] = Focal_length x 25.4")
    gives the FITS value from the header value, and the man page names the same factor."""
    text = open(readme, encoding="utf-8").read()
    page = open(man, encoding="utf-8").read()
    rows = [l for l in text[text.find("### Units"):].splitlines() if l.startswith("| `")]
    conversions = 0
    for row in rows:
        cells = [c.strip() for c in row.strip("|").split("|")]
        keys = re.findall(r"`([A-Za-z_]+)`", cells[0])
        for keywords, op, factor in re.findall(r"([A-Z][A-Z0-9-]*(?:, [A-Z][A-Z0-9-]*)*) \[[^\]]+\] = \S+ ([x/]) ([0-9.]+)", cells[2]):
            for key, keyword in zip(keys, keywords.split(", ")):
                value = float(values[key])
                expected = value * float(factor) if op == "x" else value / float(factor)
                check(keyword in header and math.isclose(header[keyword], expected, rel_tol=1e-9),
                      f"README: {keyword} = {key} {op} {factor} = {expected}, the FITS file has {header.get(keyword)}")
                check(keyword in page, f"the man page names {keyword}")
                conversions += 1
            check(f"{op} {factor}" in page or (op == "/" and "hundredths" in page),
                  f"the man page gives the factor {op} {factor} of {keywords}")
    check(conversions >= 5, f"the README's table of units gives {conversions} conversions, not the 5 expected")
    for unit in ("inches", "square inches", "hundredths of a second", "mm"):
        check(unit in page and unit in text, f"README and man page say {unit!r}")


def designations_documented(readme, export, scratch):
    """Each way the README's table of designations says a note may begin gives the OBJECT of
    its row; the ways it names as not read give none."""
    from astropy.io import fits
    text = open(readme, encoding="utf-8").read()
    lines = text[text.find("| Catalogue |"):].splitlines()
    table = lines[:next((k for k, l in enumerate(lines) if not l.startswith("|")), len(lines))]
    rows = [l for l in table if "`" in l]
    folder = os.path.join(scratch, "designations")
    os.makedirs(folder)
    cases = []
    for row in rows:
        cells = [c.strip() for c in row.strip("|").split("|")]
        read, _, refused = cells[1].partition("(not")
        written = re.findall(r"`([^`]+)`", cells[2])
        cases += [(way, written[0]) for way in re.findall(r"`([^`]+)`", read)]
        cases += [(way, None) for way in re.findall(r"`([^`]+)`", refused)]
    check(len(rows) >= 10 and len(cases) >= 25, f"the README's table of designations: {len(rows)} rows")
    for k, (way, _) in enumerate(cases):
        write_st6(os.path.join(folder, f"D{k}.ST6"), 1, 1, ["Note = " + way + ", a frame"], lambda _: 0)
    run = subprocess.run([export, "--fits-only", folder], capture_output=True, text=True)
    check(run.returncode == 0, f"pelkar-export of the designations: {run.stderr}")
    for k, (way, written) in enumerate(cases):
        got = fits.getheader(os.path.join(folder, f"D{k}.fits")).get("OBJECT")
        check(got == written, f"README: a note beginning {way!r} gives OBJECT {written!r}, not {got!r}")


def main():
    pelkar, export, sample, committed, readme, man = sys.argv[1:7]
    need_clients()
    from PIL import Image
    from astropy.io import fits
    from astropy.time import Time
    scratch = tempfile.mkdtemp(prefix="pelkar-clients-")
    try:
        shutil.copy(sample, os.path.join(scratch, "M51.ST4"))
        subprocess.run([pelkar, "M51.ST4"], cwd=scratch, check=True, capture_output=True)
        st6 = os.path.join(scratch, "M51.ST6")
        before = open(st6, "rb").read()
        runs = {"": [], "flat": ["--no-aspect"], "auto": ["--stretch", "auto"],
                "header": ["--stretch=header"], "words": ["--depth", "16"],
                "flatwords": ["--depth=16", "--no-aspect"]}
        for folder, args in runs.items():
            if folder:
                os.mkdir(os.path.join(scratch, folder))
                args = args + ["-o", folder]
            run = subprocess.run([export] + args + ["M51.ST6"], cwd=scratch, capture_output=True, text=True)
            check(run.returncode == 0 and run.stderr == summary(1), f"pelkar-export {args}: {run.stderr}")
        check(open(st6, "rb").read() == before, "the ST-6 file is untouched")
        for folder in runs:
            check_fits(os.path.join(scratch, folder, "M51.fits"), st6, "M51.ST6")

        picture = check_png(os.path.join(scratch, "M51.png"), st6, 191) or Image.new("L", (1, 1))
        check(picture.text.get("Title") == "M 51 synthetic star field", f"Title text: {picture.text}")
        check(picture.text.get("Source file") == "M51.ST6", f"Source file text: {picture.text}")
        check(picture.text.get("Software") == "pelkar-export 1.4", f"Software text: {picture.text}")
        # pHYs without a unit: the shape of a picture pixel, no print size. 13.8 x 16 um pixels
        # give 80 across to 69 down; the resampled picture's are nearly square.
        check("dpi" not in picture.info and picture.info.get("aspect") == (4400, 4393),
              f"pHYs of the square picture: {picture.info}")
        flat = check_png(os.path.join(scratch, "flat", "M51.png"), st6, 165) or Image.new("L", (1, 1))
        check("dpi" not in flat.info and flat.info.get("aspect") == (80, 69),
              f"pHYs with --no-aspect: {flat.info}")
        check_png(os.path.join(scratch, "auto", "M51.png"), st6, 191, "auto")
        check_png(os.path.join(scratch, "header", "M51.png"), st6, 191, "header")
        _, _, rows = read_st6(st6)
        for folder in ("words", "flatwords"):
            words = check_png(os.path.join(scratch, folder, "M51.png"), st6, 165, "words") or Image.new("L", (1, 1))
            check(words.info.get("aspect") == (80, 69), f"the 16-bit picture's pHYs: {words.info}")
            check(list(words.getdata()) == [v for row in rows for v in row],
                  f"Pillow reads the 16-bit picture ({folder}) as the pixel words, row for row")

        # The README's picture is the sample as the default export shows it.
        shown = Image.open(committed)
        check(shown.size == picture.size and list(shown.getdata()) == list(picture.getdata()),
              f"the committed {committed} is the default export of the sample")

        # Made-up files: a camera's image (real date, time, observer, temperature, gain), an
        # impossible date, a 77-character note with two apostrophes (camera's and converted),
        # other sizes, a long note with a tab, unknown keys.
        apostrophes = "M 51 'Whirlpool' galaxy, 30 s at f/10 with the guider on, seeing fair, clear."
        assert len(apostrophes) == 77
        camera_lines = ["Exposure = 3000", "Focal_length = 80.000", "Aperture = 24.630",
                        "X_pixel_size = 0.0230", "Y_pixel_size = 0.0270", "Observer = Jane",
                        "Date = 07/04/97", "Time = 21:30:00", "Temperature = -20.00",
                        "E_gain = 2.30", "Pedestal = 100", "Background = 1200", "Range = 4000"]
        made = {
            "tiny": (1, 1, ["Background = 100", "Range = 60000"]),
            "long_note": (3, 4096, ["Background = 100", "Range = 60000",
                                    "Note = Converted ST-4 Image. \t" + "n" * 79, "Filter = Ha"]),
            "tall": (4096, 2, ["X_pixel_size = 0.0100", "Y_pixel_size = 0.0100", "Background = 0",
                               "Range = 65535"]),
            "camera": (242, 375, camera_lines + ["Note = " + apostrophes]),
            "baddate": (16, 24, ["Note = Converted ST-4 Image. " + apostrophes, "Date = 02/31/93",
                                 "Time = 21:30:00", "Exposure = 3000", "Background = 0", "Range = 65535"]),
            "camdate": (16, 24, ["Note = dark", "Date = 02/31/93", "Time = 21:30:00"]),
        }
        for name, (height, width, lines) in made.items():
            write_st6(os.path.join(scratch, name + ".ST6"), height, width, lines,
                      lambda k: (k * 977 + (k * k) % 611) % 65536)
        names = [n + ".ST6" for n in made]
        run = subprocess.run([export] + names, cwd=scratch, capture_output=True, text=True)
        check(run.returncode == 0, f"pelkar-export on the made-up files: {run.stderr}")
        check(run.stderr == 'pelkar-export: camdate.ST6: note: Date "02/31/93" is not a valid date '
                            '(mm/dd/yy); no DATE-OBS or DATE-LOC written\n'
                            'pelkar-export: note: 1 image is dated by DATE-LOC (local time) alone, '
                            'which tools such as Siril do not read; --utc-offset auto (the rules '
                            'of TZ) or +HH:MM (the local time minus UTC) gives DATE-OBS\n'
                            + summary(len(names)),
              f"the camera's impossible date is a note: {run.stderr!r}")
        os.mkdir(os.path.join(scratch, "utc"))
        run = subprocess.run([export, "--utc-offset", "-05:00", "-o", "utc", "camera.ST6"], cwd=scratch,
                             capture_output=True, text=True)
        check(run.returncode == 0 and run.stderr == summary(1), f"pelkar-export --utc-offset: {run.stderr}")
        headers = {}
        for name in made:
            headers[name] = check_fits(os.path.join(scratch, name + ".fits"), os.path.join(scratch, name + ".ST6"),
                                       name + ".ST6")
        utc = check_fits(os.path.join(scratch, "utc", "camera.fits"), os.path.join(scratch, "camera.ST6"), "camera.ST6")

        cam = headers["camera"]
        check(cam.get("NOTE") == apostrophes[:66], f"NOTE, 68 characters once doubled: {cam.get('NOTE')!r}")
        check(cam.get("OBJECT") == "M 51", f"OBJECT, the designation of the note: {cam.get('OBJECT')!r}")
        check(cam.get("OBSERVER") == "Jane" and cam.get("CCD-TEMP") == -20.0 and cam.get("EGAIN") == 2.3
              and cam.get("PEDESTAL") == 100, "a camera's observer, temperature, gain and pedestal kept")
        check(cam.get("DATE-LOC") == "1997-07-04T21:30:00" and "DATE-OBS" not in cam,
              f"local time without an offset: DATE-LOC {cam.get('DATE-LOC')!r}, no DATE-OBS")
        check(utc.get("DATE-OBS") == "1997-07-05T02:30:00" and "DATE-LOC" not in utc,
              f"DATE-OBS with the offset -05:00: {utc.get('DATE-OBS')!r}")
        # The header's time is the start of its 30 s exposure.
        check(utc.get("DATE-END") == "1997-07-05T02:30:30", f"DATE-END: {utc.get('DATE-END')!r}")
        check("MJD-OBS" in utc and math.isclose(utc["MJD-OBS"], Time("1997-07-05 02:30:00", scale="utc").mjd,
                                                abs_tol=1e-8),
              f"MJD-OBS as astropy reckons it: {utc.get('MJD-OBS')!r}")
        check("DATE-OBS" in utc and Time(utc["DATE-OBS"], format="isot", scale="utc").mjd == Time("1997-07-05 02:30:00", scale="utc").mjd,
              "astropy reads DATE-OBS as the UTC time")
        with fits.open(os.path.join(scratch, "camera.fits")) as hdus:
            comment = hdus[0].header.comments["DATE-LOC"] if "DATE-LOC" in hdus[0].header else ""
            check("Local" in comment or "local" in comment, f"DATE-LOC says it is local: {comment!r}")
        bad = headers["baddate"]
        check(bad.get("NOTE") == apostrophes[:66] and "DATE-OBS" not in bad and "DATE-LOC" not in bad
              and bad.get("INSTRUME") == "ST-4", "a converted image: no date, NOTE cut")
        check("DATE-OBS" not in headers["camdate"] and "DATE-LOC" not in headers["camdate"],
              "an impossible date is left out")
        check(headers["long_note"].get("NOTE") == "\\x09" + "n" * 64, "an 80-character note cut to 68")
        check_png(os.path.join(scratch, "tall.png"), os.path.join(scratch, "tall.ST6"), 4096)
        check_png(os.path.join(scratch, "camera.png"), os.path.join(scratch, "camera.ST6"), 284)

        _, camera_values, _ = read_st6(os.path.join(scratch, "camera.ST6"))
        units_documented(readme, man, camera_values, cam)
        fingerprint_documented(readme, man)
        designations_documented(readme, export, scratch)
        siril_keeps(scratch, os.path.join(scratch, "utc"), "camera.fits",
                    {"EXPTIME": 30.0, "XPIXSZ": 23.0, "YPIXSZ": 27.0, "FOCALLEN": 80 * 25.4,
                     "DATE-OBS": "1997-07-05T02:30:00"})
    finally:
        shutil.rmtree(scratch)
    if FAILURES:
        print(f"clients_test: {len(FAILURES)} failure(s)")
        sys.exit(1)
    print("clients_test: fitsverify, fitscheck, astropy, siril, Pillow and pngcheck agree with the ST-6 files")


if __name__ == "__main__":
    main()
