"""Times conversions of the sample against cp, and reads peak memory and system calls."""
import os
import shutil
import subprocess
import sys
import tempfile
import time


def timed(command, count, cwd):
    start = time.perf_counter()
    for _ in range(count):
        subprocess.run(command, cwd=cwd, stdout=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - start) / count


def file_system(folder):
    """The file system that holds the folder, as the mount table names it, and its device."""
    found = subprocess.run(["findmnt", "-n", "-o", "FSTYPE,SOURCE", "-T", folder],
                           capture_output=True, text=True)
    kind = found.stdout.split()
    return f"{kind[0]} on {kind[1]}" if found.returncode == 0 and len(kind) == 2 else "?"


def main():
    pelkar, sample, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with tempfile.TemporaryDirectory() as work:
        shutil.copy(sample, os.path.join(work, "M51.ST4"))
        fs = file_system(work)
        convert = timed([pelkar, "M51.ST4"], count, work)
        copy = timed(["cp", "M51.ST4", "COPY.ST4"], count, work)
        print(f"conversions: {count}, in {work} ({fs})")
        print(f"[{fs}] time per conversion: {convert * 1e6:8.1f} us")
        print(f"[{fs}] time per cp:         {copy * 1e6:8.1f} us  (the same file, for scale)")

        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", "peak.txt", pelkar, "M51.ST4"],
                       cwd=work, stdout=subprocess.DEVNULL, check=True)
        with open(os.path.join(work, "peak.txt")) as f:
            print(f"peak memory (max RSS): {f.read().strip()} KiB")

        if shutil.which("strace"):
            subprocess.run(["strace", "-c", "-o", "calls.txt", pelkar, "M51.ST4"], cwd=work,
                           stdout=subprocess.DEVNULL, check=True)
            print("system calls of one conversion (strace -c; start-up of the process included):")
            with open(os.path.join(work, "calls.txt")) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 4 and parts[0][0].isdigit() and not line.startswith("100"):
                        name = parts[-1]
                        errors = parts[4] if len(parts) == 6 else ""
                        print(f"  {name:16} {parts[3]:>6}" + (f"  ({errors} failed)" if errors else ""))
                    elif line.startswith("100"):
                        print(f"  {'total':16} {parts[3]:>6}")


if __name__ == "__main__":
    main()
