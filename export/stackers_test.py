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

Then an archive of a winter and a summer night (lights, Darks-300s, flats, bias, and camera
ST-6 files dated in the hour the clocks repeat and the hour they skip) is exported in one
command with --imagetyp auto, --utc-offset auto and the file times, in Europe/Berlin: each
frame's DATE-OBS is the start of its exposure in UTC by the zone's rule at its own date,
ccdproc finds each type by IMAGETYP, and astropy reads every file with no warning at all
(CCDData.read and verify('exception'), warnings as errors).
"""
import calendar
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clients_test import astropy_warnings, siril_run  # noqa: E402

FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL: " + what)


def st4(pixels, note, exposure):
    return pixels + b"\0" + note + b"\r\n" + str(exposure).encode() + b"\r\n19.685\r\n7.791\r\n1\r\n"


def by_imagetyp(folder, imagetyp="dark"):
    """The names of the FITS files whose IMAGETYP is imagetyp, as ccdproc's collection finds
    them (in the folder and below it)."""
    try:
        from ccdproc import ImageFileCollection
    except ImportError:
        print("NOTE ccdproc: python3-ccdproc is not installed; filtering as its files_filtered "
              "does (IMAGETYP without regard to case), with astropy")
        from astropy.io import fits
        found = []
        for path in sorted(fits_files(folder)):
            value = fits.getheader(os.path.join(folder, path)).get("IMAGETYP", "")
            if str(value).lower() == imagetyp:
                found.append(path)
        return found
    collection = ImageFileCollection(folder, filenames=fits_files(folder))
    return sorted(collection.files_filtered(imagetyp=imagetyp))


def fits_files(folder):
    """The FITS files under the folder, by their paths from it."""
    return sorted(os.path.relpath(os.path.join(top, name), folder)
                  for top, _, names in os.walk(folder) for name in names if name.endswith(".fits"))


def st6(lines, pixels=b"\0\0" * 4):
    text = "ST-6 Image\n\rHeight = 2\n\rWidth = 2\n\r" + "".join(l + "\n\r" for l in lines)
    return (text + "End\n\r\x1a").encode().ljust(2048, b"\0") + pixels


def dated_typed_archive(export, pixels, scratch):
    """A winter and a summer night and a camera's dated files, in one command: dates right all
    year, types by folder, objects by designation, and astropy silent on every file."""
    from astropy.io import fits
    archive = os.path.join(scratch, "archive")
    berlin = dict(os.environ, TZ="Europe/Berlin")
    # name -> (note, exposure in hundredths, the file time in UTC: 22:00 local each night)
    winter = calendar.timegm((1994, 1, 15, 21, 0, 0, 0, 0, 0))   # CET, UTC+1
    summer = calendar.timegm((1994, 7, 15, 20, 0, 0, 0, 0, 0))   # CEST, UTC+2
    frames = {"1994-01-15/M51/M51-1.ST4": (b"M51 Whirlpool #1", 30000, winter),
              "1994-01-15/M51/M51-2.ST4": (b"m51 #2", 30000, winter + 400),
              "1994-01-15/Darks-300s/D1.ST4": (b"Dunkelbild 300s, Deckel zu", 30000, winter + 800),
              "1994-01-15/flats/F1.ST4": (b"flat, dawn", 100, winter + 900),
              "1994-07-15/lights/veil/V1.ST4": (b"NGC6992 Veil", 30000, summer),
              "1994-07-15/BIAS/B1.ST4": (b"bias", 0, summer + 60),
              "1994-07-15/lights/odd.ST4": (b"no exposure", -5, summer + 120)}
    for name, (note, exposure, when) in frames.items():
        path = os.path.join(archive, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(st4(pixels, note, exposure))
        os.utime(path, (when, when))
    # A camera's own dates: the start of each exposure, local time.
    camera = {"winter": ("01/15/94", "22:00:00"), "summer": ("07/15/94", "22:00:00"),
              "repeated": ("09/25/94", "02:30:00"), "missing": ("03/27/94", "02:30:00")}
    os.makedirs(os.path.join(archive, "camera"))
    for name, (date, time) in camera.items():
        with open(os.path.join(archive, "camera", name + ".ST6"), "wb") as f:
            f.write(st6([f"Date = {date}", f"Time = {time}", "Exposure = 6000", f"Note = IC 434 {name}"]))

    out = os.path.join(scratch, "typed")
    run = subprocess.run([export, "-rj2", "--date-from-file-time", "--utc-offset", "auto",
                          "--imagetyp", "auto", "-o", out, archive],
                         capture_output=True, text=True, env=berlin)
    check(run.returncode == 0, f"pelkar-export over the dated archive: {run.stderr}")
    notes = [line for line in run.stderr.splitlines() if ": note: " in line]
    expected = [
        "pelkar-export: " + os.path.join(archive, "1994-07-15/lights/odd.ST4") + ": note: the "
        "trailer's exposure -0.05 s is negative: no EXPTIME written (the ST-6 header holds 65531, "
        "its 16 bits); the file time dates its end alone (DATE-END)",
        "pelkar-export: note: 1 image is dated in an hour that the clock of TZ shows twice (when "
        "summer time ends): DATE-OBS takes the earlier (" + os.path.join(archive, "camera/repeated.ST6") + ")",
        "pelkar-export: note: 1 image is dated at a local time that the clock of TZ skips (when "
        "summer time begins): no DATE-OBS, DATE-LOC instead (" + os.path.join(archive, "camera/missing.ST6") + ")",
        "pelkar-export: note: --imagetyp auto: no folder name up to the folder given holds a type "
        "word (dark, flat, bias, offset, light) for the images of 2 folders: they are LIGHT (the "
        "first: " + os.path.join(archive, "1994-01-15/M51") + ")"]
    check(notes == expected, "the notes, once each: " + "\n".join(notes))

    headers = {}
    for path in fits_files(out):
        said = astropy_warnings(os.path.join(out, path))
        check(said == [], f"astropy reads {path} with warnings as errors: {said}")
        headers[path] = fits.getheader(os.path.join(out, path))
    want = {  # path -> (DATE-OBS, DATE-END, IMAGETYP, OBJECT)
        "1994-01-15/M51/M51-1.fits": ("1994-01-15T20:55:00", "1994-01-15T21:00:00", "LIGHT", "M 51"),
        "1994-01-15/M51/M51-2.fits": ("1994-01-15T21:01:40", "1994-01-15T21:06:40", "LIGHT", "M 51"),
        "1994-01-15/Darks-300s/D1.fits": ("1994-01-15T21:08:20", "1994-01-15T21:13:20", "DARK", None),
        "1994-01-15/flats/F1.fits": ("1994-01-15T21:14:59", "1994-01-15T21:15:00", "FLAT", None),
        "1994-07-15/lights/veil/V1.fits": ("1994-07-15T19:55:00", "1994-07-15T20:00:00", "LIGHT", "NGC 6992"),
        "1994-07-15/BIAS/B1.fits": ("1994-07-15T20:01:00", "1994-07-15T20:01:00", "BIAS", None),
        "1994-07-15/lights/odd.fits": (None, "1994-07-15T20:02:00", "LIGHT", None),
        "camera/winter.fits": ("1994-01-15T21:00:00", "1994-01-15T21:01:00", "LIGHT", "IC 434"),
        "camera/summer.fits": ("1994-07-15T20:00:00", "1994-07-15T20:01:00", "LIGHT", "IC 434"),
        "camera/repeated.fits": ("1994-09-25T00:30:00", "1994-09-25T00:31:00", "LIGHT", "IC 434"),
        "camera/missing.fits": (None, None, "LIGHT", "IC 434"),
    }
    check(sorted(headers) == sorted(want), f"the files: {sorted(headers)}")
    for path, (date_obs, date_end, imagetyp, obj) in want.items():
        h = headers.get(path, {})
        got = (h.get("DATE-OBS"), h.get("DATE-END"), h.get("IMAGETYP"), h.get("OBJECT"))
        check(got == (date_obs, date_end, imagetyp, obj), f"{path}: {got}, expected {(date_obs, date_end, imagetyp, obj)}")
    winter_card = headers.get("1994-01-15/M51/M51-1.fits")
    if winter_card is not None:
        comment = winter_card.comments["DATE-OBS"]
        check("Europe/Berlin CET" in comment, f"the card names the zone: {comment!r}")
    check(headers.get("camera/missing.fits", {}).get("DATE-LOC") == "1994-03-27T02:30:00",
          "the hour the clocks skip: local time alone")
    lights = by_imagetyp(out, "light")
    check(len(lights) == 8, f"ccdproc finds the lights: {lights}")
    for kind, path in (("dark", "1994-01-15/Darks-300s/D1.fits"), ("flat", "1994-01-15/flats/F1.fits"),
                       ("bias", "1994-07-15/BIAS/B1.fits")):
        found = [os.path.basename(name) for name in by_imagetyp(out, kind)]
        check(found == [os.path.basename(path)], f"ccdproc finds the {kind} frames by IMAGETYP: {found}")
    print(f"dated, typed archive: {len(headers)} files, every one read by astropy without a warning")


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
                check("note: 1 image has an exposure over 655.35 s, which the ST-6 header holds "
                      "cut to 16 bits; EXPTIME is the ST-4 trailer's own (" in run.stderr,
                      f"the 900 s frame's note: {run.stderr}")

        darks = by_imagetyp(out)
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
        # D1, D2, M51-1: the third frame by name, saved at 20:12 UTC after its 300 s.
        check(first.get("DATE-OBS") == "1994-03-12T20:07:00", f"DATE-OBS from the file time: {first.get('DATE-OBS')!r}")
        check(first.get("DATE-END") == "1994-03-12T20:12:00", f"DATE-END, the file time: {first.get('DATE-END')!r}")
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
                check(kept.get("DATE-OBS", "").startswith("1994-03-12T20:07:00"),
                      f"siril keeps DATE-OBS: {kept.get('DATE-OBS')!r}")
                check(kept.get("EXPTIME") == 300.0, f"siril keeps EXPTIME: {kept.get('EXPTIME')!r}")
                print(f"siril-cli kept DATE-OBS = {kept.get('DATE-OBS')!r}, EXPTIME = {kept.get('EXPTIME')!r}")
        dated_typed_archive(export, pixels, scratch)
    finally:
        shutil.rmtree(scratch)
    if FAILURES:
        print(f"stackers_test: {len(FAILURES)} failure(s)")
        return 1
    print("stackers_test: ccdproc, siril, astropy and Pillow read what stackers filter on")
    return 0


if __name__ == "__main__":
    sys.exit(main())
