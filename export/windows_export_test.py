#!/usr/bin/python3
"""pelkar-export.exe under Wine against the native pelkar-export of the same source.

    windows_export_test.py parity|windows --windows PELKAR-EXPORT.EXE --probe WORKER_PROBE.EXE
        --native PELKAR-EXPORT --pelkar PELKAR --wine-run tools/wine-run --sample M51.ST4
        --scratch DIR

parity: the export's end-to-end table, each case run by both builds on the same files (the
same names, times and folders, each build in a folder of its own; the Windows build without its
manifest, whose UTF-8 code page would hide a name that reaches an ANSI call): the exit codes, every line
on standard output and standard error, and every file and folder left must be the same; a FITS
file's bytes but for its DATE card and the checksums that cover it (the time of the export),
every other file's bytes. windows: what only the Windows build shows, each against the promise
it keeps: names in their characters and the progress line on a console window; names that differ
in case alone taken for one; as many worker
processes as -j says, seen from Windows itself; the workers ending with a program ended
outright, leaving whole outputs (and at most an empty staged file, which the next run removes);
a worker ended by TerminateProcess in mid-run, after which every input has its outputs or its failure line and
nothing else is left; Ctrl+C (a SIGINT, which Wine hands to the program as Ctrl+C) in mid-run,
after which each input has all of its outputs or none, the lines of those in place are
written, nothing else is left, and the exit code is pelkar.exe's 255.

A run that Wine itself failed to start (exit code 1, nothing on standard output, and nothing on
standard error but Wine's own lines) is made once more, twice at most, and said so; any other
outcome is the program's. Exit code 0 when every check passed, 1 otherwise, 77 (skipped) where
the native pelkar-export was not built (no CFITSIO and libpng for this machine).
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

FAILURES = []
WINE_REPEATS = []
DEADLINE = 120  # seconds a wait for an event of a run gives a busy machine


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL: " + what, flush=True)
    return condition


# ---- the files of a case ---------------------------------------------------------------------

def st6(height, width, lines=(), seed=7):
    """An ST-6 file as pelkar-export reads one: its header lines, then the pixel words."""
    text = "ST-6 Image\n\rHeight = %d\n\rWidth = %d\n\r" % (height, width)
    text += "".join("%s\n\r" % line for line in lines) + "End\n\r\x1a"
    header = text.encode("latin-1").ljust(2048, b"\0")
    pixels = bytearray()
    for k in range(height * width):
        value = k * seed % 65536
        pixels += bytes((value & 255, value >> 8))
    return header + bytes(pixels)


def st4(sample, seed):
    """An ST-4 file: the sample's pixels shifted by seed, and its trailer."""
    pixels = bytes((b + seed) % 256 for b in sample[:31680])
    return pixels + sample[31680:]


class Files:
    """The files a case starts with: path -> bytes, the folders, and one time for all."""

    def __init__(self, files, folders=(), mtime=767000000):
        self.files = files
        self.folders = folders
        self.mtime = mtime

    def make(self, root):
        os.makedirs(root)
        for folder in self.folders:
            os.makedirs(os.path.join(root, folder), exist_ok=True)
        for path, data in self.files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
        for folder, dirs, names in os.walk(root):
            for name in names + dirs:
                os.utime(os.path.join(folder, name), (self.mtime, self.mtime))


def dated_st6(date, time_of_day, note="M51", seed=7):
    return st6(4, 6, ("Exposure = 3000", "Background = 100", "Range = 60000", "Date = " + date,
                      "Time = " + time_of_day, "Note = " + note), seed)


def archive(sample):
    """A nested archive of ST-4 and ST-6 files: nights, objects, darks and flats."""
    return Files({
        "archive/1994-03-12/M51/M51-1.ST4": st4(sample, 0),
        "archive/1994-03-12/M51/M51-2.ST4": st4(sample, 3),
        "archive/1994-03-12/M51/M51-10.ST4": st4(sample, 5),
        "archive/1994-03-12/darks/D1.ST4": st4(sample, 11),
        "archive/1994-03-12/flats/F1.ST6": dated_st6("03/12/94", "21:10:00", "flat", 3),
        "archive/1995/NGC 891/N1.ST6": dated_st6("11/02/95", "23:45:10", "NGC891 edge-on"),
        "archive/1995/NGC 891/N2.st6": dated_st6("11/02/95", "23:55:00", "NGC 891", 11),
        "archive/notes.txt": b"not an image",
    })


def names(sample):
    """Names in Greek, Latin-1, CJK and emoji, as folders and as files."""
    return Files({
        "names/\u03b1\u03b2\u03b3/\u03a9mega.ST4": st4(sample, 1),
        "names/M\u00fcller/S\u00fcd.ST6": dated_st6("07/15/94", "22:00:00", "Sud"),
        "names/\u661f\u96f2/\u5929.ST4": st4(sample, 2),
        "names/\U0001f30c/\U0001f52d.ST6": dated_st6("01/02/95", "03:04:05", "telescope"),
    })


def refused(sample):
    """Inputs that are refused, each with its reason, beside one that converts."""
    return Files({
        "in/SHORT.ST4": sample[:1000],
        "in/BAD.ST6": b"not an ST-6 header",
        "in/TALL.ST6": st6(5000, 2),
        "in/GOOD.ST4": st4(sample, 9),
        "in/TAKEN.ST4": st4(sample, 4),
    }, folders=("out/TAKEN.fits",))


# ---- a case: runs before it, a change, the run compared --------------------------------------

class Case:
    def __init__(self, name, files, args, before=(), change=None, status=0):
        self.name = name
        self.files = files
        self.args = args
        self.before = before  # runs made first, by the same build
        self.change = change  # what happens to the files between them and the run compared
        self.status = status  # the exit code both must give


def remove(path):
    def change(root):
        os.remove(os.path.join(root, path))
    return change


def cases(sample):
    return [
        Case("NestedArchiveWithPages", archive(sample), ["-r", "--index", "-o", "out", "archive"]),
        Case("NestedArchiveFourWorkers", archive(sample),
             ["-r", "--index", "-j", "4", "-o", "out", "archive"]),
        Case("BesideTheInputs", archive(sample), ["-r", "-j", "2", "archive"]),
        Case("St6TypesAndFixedOffset", archive(sample),
             ["-r", "--st6", "--imagetyp", "auto", "--utc-offset", "+02:00", "-o", "out",
              "archive"]),
        Case("DatesFromTheFileTime", archive(sample),
             ["-r", "--date-from-file-time", "--utc-offset", "-05:00", "--png-only", "-o", "out",
              "archive/1994-03-12"]),
        Case("SixteenBitPictures", archive(sample),
             ["-r", "--depth", "16", "--png-only", "-o", "out", "archive"]),
        Case("HeaderStretchNoAspect", archive(sample),
             ["-r", "--stretch", "header", "--no-aspect", "-o", "out", "archive"]),
        Case("SkipExistingResumes", archive(sample),
             ["-r", "--skip-existing", "-j", "4", "-o", "out", "archive"],
             before=[["-r", "-o", "out", "archive"]],
             change=remove("out/1994-03-12/M51/M51-2.png")),
        Case("ExistingOutputsRefused", archive(sample), ["-r", "-o", "out", "archive"],
             before=[["-r", "--fits-only", "-o", "out", "archive"]], status=1),
        Case("ForceOverOldOutputs", archive(sample),
             ["-r", "--force", "-j", "4", "--index", "-o", "out", "archive"],
             before=[["-r", "--index", "--stretch", "auto", "-o", "out", "archive"]]),
        Case("NamesBeyondAscii", names(sample), ["-r", "--index", "-j", "2", "-o", "out",
                                                 "names"]),
        Case("RefusedInputs", refused(sample), ["-o", "out", "in/SHORT.ST4", "in/BAD.ST6",
                                                 "in/TALL.ST6", "in/GOOD.ST4", "in/TAKEN.ST4",
                                                 "in/MISSING.ST4"], status=1),
    ]


# ---- running the builds -----------------------------------------------------------------------

def environment():
    env = dict(os.environ)
    env["TZ"] = "UTC"  # the local time of a file time, on both builds
    return env


def wine_failed(result):
    error = result.stderr.decode("utf-8", "replace")
    wine_only = all(re.match(r"^([0-9a-f]{4}:)?err:|^wine client error", line)
                    for line in error.splitlines())
    return result.returncode == 1 and not result.stdout and wine_only


def run_windows(options, args, cwd):
    command = [options.wine_run, options.windows] + args
    for attempt in range(3):
        result = subprocess.run(command, cwd=cwd, env=environment(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        if not wine_failed(result) or attempt == 2:
            return result
        said = ("Wine failed to start %s (exit code 1, no output, standard error %r): Wine's "
                "failure, run again" % (args, result.stderr.decode("utf-8", "replace")))
        print(said, flush=True)
        WINE_REPEATS.append(said)
    return result


def run_native(options, args, cwd):
    return subprocess.run([options.native] + args, cwd=cwd, env=environment(),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=600)


def without_moment(path, data):
    """A FITS file without its DATE card and the checksums, blanked: what two exports share."""
    if not path.endswith(".fits"):
        return data
    kept = bytearray(data)
    for at in range(0, min(len(kept), 2880 * 8), 80):
        key = bytes(kept[at:at + 8])
        if key in (b"DATE    ", b"CHECKSUM", b"DATASUM "):
            kept[at:at + 80] = b" " * 80
        if key == b"END     ":
            break
    return bytes(kept)


def tree(root):
    """Every folder and file below root: path -> None (a folder) or the file's bytes."""
    entries = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs:
            entries[os.path.relpath(os.path.join(folder, name), root)] = None
        for name in files:
            full = os.path.join(folder, name)
            with open(full, "rb") as f:
                entries[os.path.relpath(full, root)] = without_moment(name, f.read())
    return entries


def compare_trees(what, windows, native):
    check(sorted(windows) == sorted(native), "%s: the same files and folders: the Windows build's "
          "alone %s, the native one's alone %s" % (what, sorted(set(windows) - set(native)),
                                                  sorted(set(native) - set(windows))))
    for path in sorted(set(windows) & set(native)):
        check(windows[path] == native[path], "%s: %s has the same content" % (what, path))


def run_parity(options, scratch):
    sample = open(options.sample, "rb").read()
    for case in cases(sample):
        print("case %s: %s" % (case.name, " ".join(case.args)), flush=True)
        results = {}
        for build, runner in (("windows", run_windows), ("native", run_native)):
            root = os.path.join(scratch, case.name, build, "files")
            case.files.make(root)
            for args in case.before:
                runner(options, args, root)
            if case.change:
                case.change(root)
            results[build] = (runner(options, case.args, root), tree(root))
        (windows, windows_tree), (native, native_tree) = results["windows"], results["native"]
        check(native.returncode == case.status,
              "%s: the native build exits %d, not %d" % (case.name, case.status,
                                                         native.returncode))
        check(windows.returncode == native.returncode, "%s: exit code %d, as the native build's "
              "%d" % (case.name, windows.returncode, native.returncode))
        check(windows.stdout == native.stdout, "%s: standard output %r, as the native build's %r"
              % (case.name, windows.stdout, native.stdout))
        check(windows.stderr == native.stderr, "%s: standard error %r, as the native build's %r"
              % (case.name, windows.stderr, native.stderr))
        compare_trees(case.name, windows_tree, native_tree)


# ---- what only the Windows build shows ----------------------------------------------------------

def probe(options, what):
    result = subprocess.run([options.wine_run, options.probe, what], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return result.returncode, result.stdout.decode("ascii", "replace").strip()


def started(options, args, cwd):
    """pelkar-export.exe started under Wine, its output into files of the scratch folder."""
    out = open(os.path.join(cwd, "..", "stdout"), "wb")
    err = open(os.path.join(cwd, "..", "stderr"), "wb")
    process = subprocess.Popen([options.wine_run, options.windows] + args, cwd=cwd,
                               env=environment(), stdin=subprocess.DEVNULL, stdout=out,
                               stderr=err)
    return process, out, err


def outputs_in(folder):
    return [name for name in os.listdir(folder)] if os.path.isdir(folder) else []


def wait_until(what, done, deadline=DEADLINE):
    limit = time.monotonic() + deadline
    while time.monotonic() < limit:
        if done():
            return True
        time.sleep(0.05)
    return check(False, "in %d s: %s" % (deadline, what))


def many_inputs(sample, count):
    return Files({"in/I%04d.ST4" % k: st4(sample, k % 256) for k in range(count)})


def finish(process, out, err):
    try:
        status = process.wait(timeout=600)
    except subprocess.TimeoutExpired:
        process.kill()
        status = process.wait()
        check(False, "the run ended within 600 s")
    out.close()
    err.close()
    return status


def lines_and_outputs(root):
    """The lines on standard output and the outputs each names, and what is in the folder."""
    printed = open(os.path.join(root, "..", "stdout"), "rb").read().decode("utf-8")
    lines = printed.splitlines()
    named = set()
    for line in lines:
        match = re.fullmatch(r"in/(\S+)\.ST4 -> out/(\S+)\.fits, out/(\S+)\.png", line)
        if check(match and match.group(1) == match.group(2) == match.group(3),
                 "a line names one input and its two outputs: %r" % line):
            named.update((match.group(1) + ".fits", match.group(1) + ".png"))
    return lines, named, set(outputs_in(os.path.join(root, "out")))


def console_text(shown):
    """What a console showed on a pseudo-terminal, Wine's escapes for the cursor taken out: a
    move to the right stands for blanks, an erase of the line's end for nothing; line ends
    without their CR."""
    text = re.sub(r"\x1b\][^\x07]*\x07", "", shown)
    text = re.sub(r"\x1b\[(\d*)C", lambda m: " " * int(m.group(1) or 1), text)
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)
    return text.replace("\r", "\n").replace("\n\n", "\n")


def check_console(options, scratch, sample):
    """pelkar-export.exe on a console window (script gives it a pseudo-terminal, which Wine
    takes for one): the names shown as their characters, and the progress line drawn and erased
    before each line and the summary."""
    if not shutil.which("script"):
        print("no script(1): the console is not tried")
        return
    print("case AConsoleShowsNamesAndTheProgressLine", flush=True)
    root = os.path.join(scratch, "AConsoleShowsNamesAndTheProgressLine", "files")
    names(sample).make(root)
    line = "stty cols 200 rows 50; exec '%s' '%s' -r -j 2 -o out names" % (options.wine_run,
                                                                          options.windows)
    result = subprocess.run(["script", "-qec", line, "/dev/null"], cwd=root, env=environment(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=600)
    shown = console_text(result.stdout.decode("utf-8", "replace"))
    print(shown, flush=True)
    check(result.returncode == 0, "the run on a console exits 0, not %d" % result.returncode)
    # (Wine's console shows a character beyond the Basic Multilingual Plane, which WriteConsoleW
    # gets as its two surrogates, as two U+FFFD on a terminal: the emoji are not looked for.)
    for name in ("\u03b1\u03b2\u03b3/\u03a9mega", "M\u00fcller/S\u00fcd", "\u661f\u96f2/\u5929"):
        check("names/%s.ST" % name in shown and "out/%s.fits" % name in shown,
              "the console shows %s in its characters" % name)
    check(re.search(r"\d/4, ", shown) is not None, "the console shows the progress line")
    check("pelkar-export: 4 converted, 0 skipped, 0 failed" in shown.splitlines(),
          "the summary stands on a line of its own, the progress line erased before it")


def check_names_in_case(options, scratch, sample):
    """Names that only the case of their letters tells apart are one name to Windows: the later
    input whose outputs they would be fails, naming the first, and writes nothing."""
    print("case NamesThatDifferInCaseCollide", flush=True)
    root = os.path.join(scratch, "NamesThatDifferInCaseCollide", "files")
    Files({"in/M51.ST4": st4(sample, 0), "in/m51.st4": st4(sample, 1)}).make(root)
    result = run_windows(options, ["-o", "out", "in"], root)
    check(result.returncode == 1, "the run exits 1, not %d" % result.returncode)
    check(result.stdout == b"in/M51.ST4 -> out/M51.fits, out/M51.png\n",
          "the first input is converted: %r" % result.stdout)
    check(b"in/m51.st4: out/m51.fits is also the output of in/M51.ST4, which comes first\n"
          in result.stderr, "the second fails, naming the first: %r" % result.stderr)
    check(sorted(outputs_in(os.path.join(root, "out"))) == ["M51.fits", "M51.png"],
          "only the first input's outputs are written")


def run_windows_only(options, scratch):
    sample = open(options.sample, "rb").read()
    count = 1500
    check_console(options, scratch, sample)
    check_names_in_case(options, scratch, sample)

    print("case WorkersAsManyAsJobs", flush=True)
    root = os.path.join(scratch, "WorkersAsManyAsJobs", "files")
    many_inputs(sample, count).make(root)
    process, out, err = started(options, ["-j", "4", "-o", "out", "in"], root)
    seen = []
    wait_until("4 worker processes run", lambda: seen.append(probe(options, "count")[1]) or
               seen[-1] == "4")
    status = finish(process, out, err)
    check(status == 0, "the run exits 0, not %d" % status)
    check(all(n in ("0", "1", "2", "3", "4") for n in seen),
          "never more workers than -j says: %s" % sorted(set(seen)))
    check(len(outputs_in(os.path.join(root, "out"))) == 2 * count,
          "every input has its two outputs")
    check(probe(options, "count")[1] == "0", "no worker is left after the run")

    print("case AWorkerEndedByTerminateProcess", flush=True)
    root = os.path.join(scratch, "AWorkerEndedByTerminateProcess", "files")
    many_inputs(sample, count).make(root)
    process, out, err = started(options, ["-j", "4", "-o", "out", "in"], root)
    wait_until("outputs appear", lambda: len(outputs_in(os.path.join(root, "out"))) >= 100)
    terminated = probe(options, "terminate")
    check(terminated[0] == 0, "a worker is ended by TerminateProcess: %s" % (terminated,))
    status = finish(process, out, err)
    lines, named, left = lines_and_outputs(root)
    errors = open(os.path.join(root, "..", "stderr"), "rb").read().decode("utf-8")
    failed = [line for line in errors.splitlines()
              if line.startswith("pelkar-export: in/") and ": note: " not in line]
    print("exit %d, %d lines, %d failures, %d notes" % (status, len(lines), len(failed),
                                                       errors.count(": note: ")), flush=True)
    check(status in (0, 1), "the run ends by itself, exit code %d" % status)
    check(len(lines) + len(failed) == count, "each input has its line, or its failure line: "
          "%d and %d of %d" % (len(lines), len(failed), count))
    check(left == named, "the outputs are those of the lines, nothing else: %s"
          % sorted(left ^ named)[:10])
    check(status != 0 or errors.count(": note: the worker process ended") > 0,
          "the inputs of the worker ended are given to another, each with a note")

    print("case ControlCInMidRun", flush=True)
    root = os.path.join(scratch, "ControlCInMidRun", "files")
    many_inputs(sample, count).make(root)
    process, out, err = started(options, ["-j", "4", "-o", "out", "in"], root)
    wait_until("outputs appear", lambda: len(outputs_in(os.path.join(root, "out"))) >= 100)
    # tools/wine-run ends in Wine's own process for the program: a SIGINT to it is Ctrl+C.
    process.send_signal(signal.SIGINT)
    status = finish(process, out, err)
    lines, named, left = lines_and_outputs(root)
    print("exit %d, %d lines, %d outputs" % (status, len(lines), len(left)), flush=True)
    check(status == 255, "Ctrl+C ends the run with pelkar.exe's exit code 255, not %d" % status)
    check(len(lines) < count, "the run ended before its last input")
    check(left == named, "the outputs are those of the lines written, nothing else: %s"
          % sorted(left ^ named)[:10])
    wait_until("no worker is left after the run", lambda: probe(options, "count")[1] == "0")

    print("case TheWorkersEndWithTheProgram", flush=True)
    root = os.path.join(scratch, "TheWorkersEndWithTheProgram", "files")
    many_inputs(sample, count).make(root)
    process, out, err = started(options, ["-j", "4", "-o", "out", "in"], root)
    wait_until("outputs appear", lambda: len(outputs_in(os.path.join(root, "out"))) >= 100)
    process.kill()  # the program ended outright: its pipes close, its job object goes
    finish(process, out, err)
    wait_until("no worker is left once the program is gone",
               lambda: probe(options, "count")[1] == "0")
    # What the workers staged goes with them, but a file that one had just created and not yet
    # marked for deletion when the job object ended it (as pelkar.exe's image may be left by a
    # process ended in that call): empty, hidden, named for its dead process.
    wait_until("the staged files go with the workers", lambda: all(
        name.startswith(".pelkar-export.") and
        os.path.getsize(os.path.join(root, "out", name)) == 0
        for name in outputs_in(os.path.join(root, "out")) if name.startswith(".")))
    # The next run in the folder removes what a dead run left, and finishes the rest.
    rerun = run_windows(options, ["-j", "4", "--skip-existing", "-o", "out", "in"], root)
    check(rerun.returncode == 0, "the rerun exits 0, not %d" % rerun.returncode)
    # Every input's FITS file is of one size (its pixels alone differ), every picture ends.
    left = outputs_in(os.path.join(root, "out"))
    check(len(left) == 2 * count, "after the rerun every input has its two outputs and nothing "
          "else is left: %d files, %s" % (len(left), [n for n in left if n.startswith(".")]))
    sizes = {os.path.getsize(os.path.join(root, "out", name)) for name in left
             if name.endswith(".fits")}
    check(len(sizes) == 1, "the FITS files left are whole, of one size: %s" % sorted(sizes))
    for name in left:
        data = open(os.path.join(root, "out", name), "rb").read()
        check(name.endswith(".fits") or data.endswith(b"IEND\xaeB`\x82"),
              "%s is a whole output" % name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("part", choices=("parity", "windows"))
    for name in ("windows", "probe", "native", "pelkar", "wine-run", "sample", "scratch"):
        parser.add_argument("--" + name, required=True)
    options = parser.parse_args()
    if not os.path.exists(options.native):
        print("no native pelkar-export to compare with (no CFITSIO and libpng for this "
              "machine): skipped")
        sys.exit(77)
    scratch = tempfile.mkdtemp(prefix="windows-export-%s." % options.part, dir=options.scratch)
    try:
        {"parity": run_parity, "windows": run_windows_only}[options.part](options, scratch)
    finally:
        if not FAILURES:
            shutil.rmtree(scratch, ignore_errors=True)
    print("runs of pelkar-export.exe made again for Wine's own failure: %d" % len(WINE_REPEATS))
    print("windows_export_test %s: %s" % (options.part, "%d checks failed (files in %s)"
                                          % (len(FAILURES), scratch) if FAILURES
                                          else "every check passed"))
    sys.exit(1 if FAILURES else 0)


if __name__ == "__main__":
    main()
