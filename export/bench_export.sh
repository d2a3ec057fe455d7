#!/usr/bin/env bash
# pelkar-export (the Release build) against the tools a user could pick instead, side by side
# in one run, ROUNDS alternating rounds (each round runs every job, its commands in turn
# first), printed as the medians and the ratios pelkar-export / peer with their median and
# range, each line with the file system that the files were written to:
#   - COUNT small images (copies of the sample, each a little different): the PNG pictures
#     with one process against a numpy + Pillow script (bench/peers/, Pillow's defaults:
#     compression level 6) and against fitspng on the FITS files; the FITS files against an
#     astropy script;
#   - one 4096 x 4096 image (bench/peers/large_st6.py): the PNG against fitspng and the numpy +
#     Pillow script, the FITS against astropy, and pelkar-export's peak memory against the
#     image's 32 MiB.
# pelkar-export flushes every file it writes (and each folder once a batch) before it names
# it. Each peer runs twice: as it is, writing into the page cache, and with each file it writes
# flushed to the disk (fsync; fitspng's files by sync FILE...), which is what the disk's
# figures compare with. On a tmpfs a flush costs nothing and the figures are the CPU's.
#   - a whole archive of COUNT ST-4 files with every core beside the disk's floor: a plain
#     parallel writer of the same bytes with the same flushes and renames
#     (bench/peers/plain_writer.cpp), which does no work but the writing. It is no peer: it
#     says how much of the archive's time the disk takes.
# The peers that are not installed (fitspng; astropy, numpy and Pillow for /usr/bin/python3)
# are left out with a note. The machine's load is printed at the start and the end.
# Run it on each file system of interest: with SCRATCH_PARENT `tmpfs` it mounts a tmpfs of its
# own under /tmp (as root).
#   bash export/bench_export.sh [COUNT] [SCRATCH_PARENT|tmpfs] [ROUNDS]   (builds the release preset)
# PELKAR_EXPORT=BINARY times another build of pelkar-export (an older one, say) instead.
set -euo pipefail
cd "$(dirname "$0")/.."
count="${1:-1000}"
rounds="${3:-5}"
cmake --preset release >/dev/null
cmake --build --preset release --target pelkar pelkar-export >/dev/null
root="$PWD"
pelkar="$root/build/release/pelkar"
export_bin="${PELKAR_EXPORT:-$root/build/release/export/pelkar-export}"
python=/usr/bin/python3
parent="${2:-/tmp}"
mounted=""
if [ "$parent" = tmpfs ]; then
  mounted=$(mktemp -d /tmp/pelkar-bench-tmpfs-XXXXXX)
  mount -t tmpfs -o size=3g tmpfs "$mounted"
  parent="$mounted"
fi
scratch=$(mktemp -d "$parent/pelkar-bench-XXXXXX")
cleanup() {
  cd /
  rm -rf "$scratch"
  if [ -n "$mounted" ]; then umount "$mounted" && rmdir "$mounted"; fi
}
trap cleanup EXIT
cd "$scratch"
cores=$(nproc)
# The file system as the mount table names it (stat -f tells ext4 as ext2/ext3), and its device.
fs="$(findmnt -n -o FSTYPE -T . 2>/dev/null || stat -f -c %T .) on $(findmnt -n -o SOURCE -T . 2>/dev/null || echo '?')"
echo "$export_bin"
echo "file system: $fs (stat -f: $(stat -f -c %T .)), $count small images, cores: $cores, $rounds rounds, load at the start: $(cut -d' ' -f1-3 /proc/loadavg)"

# COUNT ST-4 files: the sample with its note numbered and one pixel changed, so no two are
# alike; their ST-6 files as pelkar writes them.
mkdir st4 st6 large fits
"$python" - st4 "$count" "$root/samples/M51.ST4" <<'PY'
import sys
folder, count, sample = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], "rb").read()
pixels, trailer = sample[:31681], sample[31681:]
rest = trailer.split(b"\r\n", 1)[1] if b"\r\n" in trailer else b""
for k in range(count):
    with open(f"{folder}/S{k:05d}.ST4", "wb") as f:
        f.write(pixels[:k % 31680] + bytes([k % 251]) + pixels[k % 31680 + 1:] + b"frame %d\r\n" % k + rest)
PY
(cd st4 && for f in *.ST4; do "$pelkar" "$f" >/dev/null; done && mv ./*.ST6 ../st6/)
have_numpy=no
"$python" -c 'import numpy, PIL, astropy' 2>/dev/null && have_numpy=yes
if [ "$have_numpy" = yes ]; then
  "$python" "$root/bench/peers/large_st6.py" large/LARGE.ST6
else
  echo "note: numpy, Pillow or astropy missing for $python: no 4096 x 4096 image, no Python peers"
fi
have_fitspng=no
command -v fitspng >/dev/null && have_fitspng=yes || echo "note: fitspng is not installed (Debian: fitspng)"
g++ -O2 -o plain_writer "$root/bench/peers/plain_writer.cpp"
# The inputs of the peers that start from FITS files, and the bytes of the plain writer: the
# outputs of one pelkar-export run.
"$export_bin" --fits-only -o fits st6/*.ST6 large/*.ST6 >/dev/null 2>&1 || true
mkdir reference
"$export_bin" -r -o reference st4 >/dev/null 2>&1

now() { date +%s.%N; }
# Runs the command (one string, for eval) with fresh output folders out/ and peer/; prints the
# seconds.
timed() {
  rm -rf out peer && mkdir out peer
  sync
  local t0; t0=$(now)
  eval "$1" >/dev/null 2>&1 || echo "bench: failed: $1" >&2
  echo "$(now) - $t0" | bc
}
peak_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

# name|pelkar-export's command|the peer's command|the peer's command with each file flushed. A job whose last command is empty is measured against the
# disk's floor, the peer's column.
# fitspng writes its pictures into the current folder.
fitspng_all="cd peer && fitspng -f asinh ../fits/S*.fits"
pairs=(
  "PNG, $count images, one process: numpy + Pillow|$export_bin -j 1 --png-only -o out st6/*.ST6|$python $root/bench/peers/numpy_pillow_png.py peer st6/*.ST6|$python $root/bench/peers/numpy_pillow_png.py --fsync peer st6/*.ST6"
  "PNG, $count images, one process: fitspng of the FITS files|$export_bin -j 1 --png-only -o out st6/*.ST6|($fitspng_all)|($fitspng_all && sync S*.png)"
  "FITS, $count images, one process: astropy|$export_bin -j 1 --fits-only -o out st6/*.ST6|$python $root/bench/peers/astropy_fits.py peer st6/*.ST6|$python $root/bench/peers/astropy_fits.py --fsync peer st6/*.ST6"
  "PNG, 4096 x 4096: fitspng|$export_bin --png-only -o out large/LARGE.ST6|fitspng -f asinh -o peer/LARGE.png fits/LARGE.fits|fitspng -f asinh -o peer/LARGE.png fits/LARGE.fits && sync peer/LARGE.png"
  "PNG, 4096 x 4096: numpy + Pillow|$export_bin --png-only -o out large/LARGE.ST6|$python $root/bench/peers/numpy_pillow_png.py peer large/LARGE.ST6|$python $root/bench/peers/numpy_pillow_png.py --fsync peer large/LARGE.ST6"
  "FITS, 4096 x 4096: astropy|$export_bin --fits-only -o out large/LARGE.ST6|$python $root/bench/peers/astropy_fits.py peer large/LARGE.ST6|$python $root/bench/peers/astropy_fits.py --fsync peer large/LARGE.ST6"
  "archive of $count ST-4 files, FITS and PNG, $cores cores: the disk's floor|$export_bin -r -o out st4|./plain_writer $cores peer reference/*|"
)
usable() {
  case "$1" in
    *fitspng*) [ "$have_fitspng" = yes ] ;;
    *"$python"*|*LARGE*) [ "$have_numpy" = yes ] ;;
    *) true ;;
  esac
}
: >times.tsv
for ((r = 0; r < rounds; ++r)); do
  for pair in "${pairs[@]}"; do
    IFS='|' read -r name ours peer flushed <<<"$pair"
    usable "$ours $peer" || continue
    commands=("$ours" "$peer")
    [ -n "$flushed" ] && commands+=("$flushed")
    # Each command first in turn, round by round.
    seconds=()
    n=${#commands[@]}
    for ((k = 0; k < n; ++k)); do
      i=$(((k + r) % n))
      seconds[i]=$(timed "${commands[i]}")
    done
    printf '%s\t%s\t%s\t%s\n' "$name" "${seconds[0]}" "${seconds[1]}" "${seconds[2]:-}" >>times.tsv
  done
done
"$python" - times.tsv "$fs" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, ours, peer, flushed = line.rstrip("\n").split("\t")
    rows.setdefault(name, []).append((float(ours), float(peer), float(flushed) if flushed else None))
fs = sys.argv[2]
def ratio(runs, k):
    ratios = [run[0] / run[k] for run in runs]
    return f"{statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})"
print(f"pelkar-export's time / the other's, median (range); written to {fs}")
for name, runs in rows.items():
    ours = statistics.median(run[0] for run in runs)
    peer = statistics.median(run[1] for run in runs)
    if runs[0][2] is None:
        print(f"[{fs}] {name}: pelkar-export {ours:.3f} s, the floor {peer:.3f} s: {ratio(runs, 1)} x the floor")
    else:
        flushed = statistics.median(run[2] for run in runs)
        print(f"[{fs}] {name}: pelkar-export {ours:.3f} s (flushed); the peer {peer:.3f} s as it is: "
              f"{ratio(runs, 1)}, {flushed:.3f} s each file flushed: {ratio(runs, 2)}")
PY
if [ "$have_numpy" = yes ]; then
  for jobs in "-j 1" ""; do
    rm -rf out && mkdir out
    # shellcheck disable=SC2086
    kb=$(peak_kb "$export_bin" $jobs -o out large/LARGE.ST6)
    printf '[%s] peak memory, pelkar-export %-5s the 4096 x 4096 image to FITS and PNG: %d kB, %.2f x its 32 MiB\n' \
      "$fs" "${jobs:--j default}" "$kb" "$(echo "$kb / 32768" | bc -l)"
  done
fi
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
