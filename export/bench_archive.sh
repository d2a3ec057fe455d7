#!/usr/bin/env bash
# Times pelkar-export (the Release build) on an archive of COUNT ST-4 files in one folder: one
# `pelkar-export -r` (one process, then the usable cores) against the loop
# `pelkar F && pelkar-export F.ST6` over the same files, and beside the disk's floor: a plain
# parallel writer of the same output bytes with the same flushes on as many processes
# (bench/peers/plain_writer.cpp), which does nothing but write (no peer: it tells how much of
# the time the disk takes); side by side in one run, REPEATS alternating rounds (the medians
# are given), each line with the file system written to;
# then reruns with --skip-existing, which must change no file (a listing of every output's
# checksum, size, time and inode before and after). With `memory` instead, the peak resident
# memory of a 10000-file and a 100-file run. Run it on each file system of interest; with
# SCRATCH_PARENT `tmpfs` it mounts a tmpfs of its own under /tmp (as root).
#   bash export/bench_archive.sh [COUNT] [SCRATCH_PARENT|tmpfs] [REPEATS]
#   bash export/bench_archive.sh 2000 /tmp 3; bash export/bench_archive.sh 2000 tmpfs 3
#   bash export/bench_archive.sh memory [SCRATCH_PARENT|tmpfs]
# (builds the release preset first)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=time
if [ "${1:-}" = memory ]; then
  mode=memory
  shift
  set -- 10000 "${1:-/tmp}" 1
fi
count="${1:-2000}"
parent="${2:-/tmp}"
repeats="${3:-3}"
cmake --preset release >/dev/null
cmake --build --preset release --target pelkar pelkar-export >/dev/null
pelkar="$PWD/build/release/pelkar"
export_bin="$PWD/build/release/export/pelkar-export"
sample="$PWD/samples/M51.ST4"
plain_source="$PWD/bench/peers/plain_writer.cpp"
mounted=""
if [ "$parent" = tmpfs ]; then
  mounted=$(mktemp -d /tmp/pelkar-bench-tmpfs-XXXXXX)
  mount -t tmpfs -o size=2g tmpfs "$mounted"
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
# The file system as the mount table names it (stat -f tells ext4 as ext2/ext3), and its device.
fs="$(findmnt -n -o FSTYPE -T . 2>/dev/null || stat -f -c %T .) on $(findmnt -n -o SOURCE -T . 2>/dev/null || echo '?')"

# COUNT ST-4 files in folder $1: the sample with its note numbered, so no two are alike.
make_st4() {
  mkdir -p "$1"
  /usr/bin/python3 - "$1" "$2" "$sample" <<'EOF'
import sys
folder, count, sample = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], "rb").read()
pixels, trailer = sample[:31681], sample[31681:]
for k in range(count):
    note = b"frame %d of the archive" % k
    rest = trailer.split(b"\r\n", 1)[1] if b"\r\n" in trailer else b""
    with open(f"{folder}/S{k:05d}.ST4", "wb") as f:
        f.write(pixels[:k % 31680] + bytes([k % 251]) + pixels[k % 31680 + 1:] + note + b"\r\n" + rest)
EOF
}

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Runs the command with a fresh output folder; prints the seconds.
timed() {
  rm -rf out && mkdir out
  sync
  local t0; t0=$(now)
  "$@" >/dev/null 2>&1 || true
  echo "$(now) - $t0" | bc
  [ "$(find out -name '*.png' | wc -l)" -eq "$count" ] ||
    echo "bench: $* left $(find out -name '*.png' | wc -l) pictures" >&2
}
# pelkar takes a DOS name (a slash does not end the folder part): it runs in the folder.
convert_then_export() {
  (cd st4 && for f in *.ST4; do "$pelkar" "$f" >/dev/null && "$export_bin" -o ../out "${f%.ST4}.ST6"; done)
  rm -f st4/*.ST6
}
# Every output's name, size, time, inode and checksum.
listing() { (cd out && find . -type f -printf '%p %s %T@ %i\n' | sort && find . -type f -exec sha256sum {} + | sort) | sha256sum; }

if [ "$mode" = memory ]; then
  make_st4 big 10000
  mkdir small && for f in big/S000[0-9][0-9].ST4; do ln "$f" small/; done
  peak() {
    rm -rf out && mkdir out
    /usr/bin/time -v "$export_bin" "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ {print $2}'
  }
  echo "file system: $fs (stat -f: $(stat -f -c %T .)), cores: $(nproc)"
  for jobs in "-j 1" ""; do
    # shellcheck disable=SC2086
    small_kb=$(peak -r $jobs -o out small)
    # shellcheck disable=SC2086
    big_kb=$(peak -r $jobs -o out big)
    printf '[%s] peak RSS, pelkar-export -r %-5s 100 files: %6d kB, 10000 files: %6d kB (%+.1f %%)\n' \
      "$fs" "${jobs:--j default}" "$small_kb" "$big_kb" "$(echo "($big_kb - $small_kb) * 100 / $small_kb" | bc -l)"
  done
  exit 0
fi

make_st4 st4 "$count"
g++ -O2 -o plain_writer "$plain_source"
mkdir reference
"$export_bin" -r -o reference st4 >/dev/null 2>&1
loop=() one=() cores=() plain=()
for ((r = 0; r < repeats; ++r)); do
  loop+=("$(timed convert_then_export)")
  one+=("$(timed "$export_bin" -r -j 1 -o out st4)")
  if ((r % 2 == 0)); then
    cores+=("$(timed "$export_bin" -r -o out st4)")
    plain+=("$(timed ./plain_writer "$(nproc)" out reference/*)")
  else
    plain+=("$(timed ./plain_writer "$(nproc)" out reference/*)")
    cores+=("$(timed "$export_bin" -r -o out st4)")
  fi
done
before=$(listing)
skip=()
for ((r = 0; r < repeats; ++r)); do
  t0=$(now)
  "$export_bin" -r --skip-existing -o out st4 >/dev/null 2>&1
  skip+=("$(echo "$(now) - $t0" | bc)")
done
after=$(listing)
[ "$before" = "$after" ] && unchanged=yes || unchanged=NO
loop_s=$(printf '%s\n' "${loop[@]}" | median)
one_s=$(printf '%s\n' "${one[@]}" | median)
cores_s=$(printf '%s\n' "${cores[@]}" | median)
plain_s=$(printf '%s\n' "${plain[@]}" | median)
skip_s=$(printf '%s\n' "${skip[@]}" | median)
line() { printf '[%s] %-64s %7.2f s  %6.2f ms a file   (runs: %s)\n' "$fs" "$1" "$2" "$(echo "$2 * 1000 / $count" | bc -l)" "$3"; }
echo "file system: $fs (stat -f: $(stat -f -c %T .)), $count ST-4 files, cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg), medians of $repeats"
line "loop: pelkar F && pelkar-export F.ST6" "$loop_s" "${loop[*]}"
line "pelkar-export -r -j 1 DIR" "$one_s" "${one[*]}"
line "pelkar-export -r DIR (the usable cores)" "$cores_s" "${cores[*]}"
line "the disk's floor: a plain writer of the same bytes and flushes" "$plain_s" "${plain[*]}"
line "rerun with --skip-existing (files unchanged: $unchanged)" "$skip_s" "${skip[*]}"
printf '[%s] speed-up against the loop: -j 1 %.1fx, the cores %.1fx; skip-existing rerun %.3f of the run\n' \
  "$fs" "$(echo "$loop_s / $one_s" | bc -l)" "$(echo "$loop_s / $cores_s" | bc -l)" \
  "$(echo "$skip_s / $cores_s" | bc -l)"
printf '[%s] the usable cores: %.2fx the disk'"'"'s floor\n' "$fs" "$(echo "$cores_s / $plain_s" | bc -l)"
