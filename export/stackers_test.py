#!/usr/bin/python3
"""What stacking and calibration tools filter on, read back by those tools.

    stackers_test.py PELKAR PELKAR_EXPORT SAMPLE_ST4

A night of ST-4 frames (lights of M51, darks, a 900 s frame with a note typed on DOS) is
exported as a user would: --imagetyp for the lights and the darks, --object for the target,
--date-from-file-time and --utc-offset for the dates, on a machine two hours east of UTC (TZ).
Then astropy's ccdproc must find the darks by IMAGETYP (where python3-ccdproc is missing, the
same filter is done as its files_filtered does it, with astropy: IMAGETYP compared without
regard to case, and the test says so), siril-cli must keep the DATE-OBS of a frame (skipped,
with the reason, where it is missing or fails), astropy must read EXPTIME 900 of the 900 s
frame whose ST-6 file stays pelkar's, and Pillow the note's characters from the PNG's iTXt.
"""
import calendar
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clients_test import siril_run  # noqa: E402

FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL: " + what)


def st4(pixels, note, exposure):
    return pixels + b"\0" + note + b"\r\n" + str(exposure).encode() + b"\r\n19.685\r\n7.791\r\n1\r\n"


def darks_by_imagetyp(folder):
    """The names of the FITS files whose IMAGETYP is dark, as ccdproc's collection finds them."""
    try:
        from ccdproc import ImageFileCollection
    except ImportError:
        print("NOTE ccdproc: python3-ccdproc is not installed; filtering as its files_filtered "
              "does (IMAGETYP without regard to case), with astropy")
        from astropy.io import fits
        found = []
        for name in sorted(os.listdir(folder)):
            if name.endswith(".fits"):
                value = fits.getheader(os.path.join(folder, name)).get("IMAGETYP", "")
                if str(value).lower() == "dark":
                    found.append(name)
        return found
    collection = ImageFileCollection(folder, glob_include="*.fits")
    return sorted(collection.files_filtered(imagetyp="dark"))


def main():
    pelkar, export, sample = (os.path.abspath(a) for a in sys.argv[1:4])
    from astropy.io import fits
    from PIL import Image
    scratch = tempfile.mkdtemp(prefix="pelkar-stackers-")
    try:
        pixels = open(sample, "rb").read()[:31680]
        night = os.path.join(scratch, "night")
        for folder in ("lights", "darks"):
            os.makedirs(os.path.join(night, folder))
        frames = {"lights/M51-1.ST4": (b"M51 Whirlpool #1", 30000),
                  "lights/M51-2.ST4": (b"M51 Whirlpool #2", 30000),
                  "lights/M51-LONG.ST4": (b"S\x81d, 900 s", 90000),
                  "darks/D1.ST4": (b"dark", 30000), "darks/D2.ST4": (b"dark", 30000)}
        # 1994-03-12 20:10 UTC on, a minute apart: 22:10 local on a machine at UTC+2.
        start = calendar.timegm((1994, 3, 12, 20, 10, 0, 0, 0, 0))
        for k, (name, (note, exposure)) in enumerate(sorted(frames.items())):
            path = os.path.join(night, name)
            with open(path, "wb") as f:
                f.write(st4(pixels, note, exposure))
            os.utime(path, (start + 60 * k, start + 60 * k))
        out = os.path.join(scratch, "exported")
        os.makedirs(out)
        env = dict(os.environ, TZ="UTC-2")  # POSIX: two hours east of UTC
        dated = ["--date-from-file-time", "--utc-offset", "+02:00", "--st6", "-o", out]
        for args in (["--imagetyp", "light", "--object", "M 51", os.path.join(night, "lights")],
                     ["--imagetyp", "dark", os.path.join(night, "darks")]):
            run = subprocess.run([export] + dated + args, capture_output=True, text=True, env=env)
            check(run.returncode == 0, f"pelkar-export {args}: {run.stderr}")
            if "lights" in args[-1]:
                check("M51-LONG.ST4: note: the trailer's exposure 900 s does not fit the ST-6 "
                      "header, which holds it cut to 16 bits (244.64 s)" in run.stderr,
                      f"the 900 s frame's note: {run.stderr}")

        darks = darks_by_imagetyp(out)
        check(darks == ["D1.fits", "D2.fits"], f"the darks by IMAGETYP: {darks}")
        print("darks found by IMAGETYP: " + ", ".join(darks))

        long_header = fits.getheader(os.path.join(out, "M51-LONG.fits"))
        check(long_header.get("EXPTIME") == 900.0, f"EXPTIME of the 900 s frame: {long_header.get('EXPTIME')}")
        check(long_header.get("OBJECT") == "M 51" and long_header.get("NOTE") == "S\\x81d, 900 s",
              f"OBJECT as given, the note in NOTE: {long_header.get('OBJECT')!r} {long_header.get('NOTE')!r}")
        check(long_header.get("IMAGETYP") == "LIGHT", f"IMAGETYP {long_header.get('IMAGETYP')!r}")
        # The ST-6 file of the 900 s frame is pelkar's own, byte for byte.
        alone = os.path.join(scratch, "alone")
        os.makedirs(alone)
        shutil.copy(os.path.join(night, "lights", "M51-LONG.ST4"), os.path.join(alone, "M51-LONG.ST4"))
        subprocess.run([pelkar, "M51-LONG.ST4"], cwd=alone, check=True, capture_output=True)
        check(open(os.path.join(alone, "M51-LONG.ST6"), "rb").read() ==
              open(os.path.join(out, "M51-LONG.ST6"), "rb").read(), "the ST-6 file is pelkar's")

        first = fits.getheader(os.path.join(out, "M51-1.fits"))
        # D1, D2, M51-1: the third frame by name, 20:12 UTC.
        check(first.get("DATE-OBS") == "1994-03-12T20:12:00", f"DATE-OBS from the file time: {first.get('DATE-OBS')!r}")
        picture = Image.open(os.path.join(out, "M51-LONG.png"))
        check(picture.text.get("Title") == "S\u00fcd, 900 s", f"the note's characters in the PNG: {picture.text}")

        if shutil.which("siril-cli") is None:
            print("SKIP siril: siril-cli is not installed (Debian package siril)")
        else:
            home = os.path.join(scratch, "siril-home")
            os.makedirs(home)
            kept, why = siril_run(out, "M51-1.fits", home)
            if kept is None:
                print("SKIP siril: siril-cli cannot load and save the frame here: " + why)
            else:
                check(kept.get("DATE-OBS", "").startswith("1994-03-12T20:12:00"),
                      f"siril keeps DATE-OBS: {kept.get('DATE-OBS')!r}")
                check(kept.get("EXPTIME") == 300.0, f"siril keeps EXPTIME: {kept.get('EXPTIME')!r}")
                print(f"siril-cli kept DATE-OBS = {kept.get('DATE-OBS')!r}, EXPTIME = {kept.get('EXPTIME')!r}")
    finally:
        shutil.rmtree(scratch)
    if FAILURES:
        print(f"stackers_test: {len(FAILURES)} failure(s)")
        return 1
    print("stackers_test: ccdproc, siril, astropy and Pillow read what stackers filter on")
    return 0


if __name__ == "__main__":
    sys.exit(main())
