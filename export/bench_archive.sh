#!/usr/bin/env bash
# Times pelkar-export on an archive: COUNT ST-6 files in one folder, exported by one
# `pelkar-export -r` (one process, then the usable cores), against a loop of one pelkar-export
# per file and against the loop `pelkar F && pelkar-export F.ST6`; then a rerun with
# --skip-existing, which must change no file. Run it on each file system of interest.
#   bash export/bench_archive.sh [COUNT] [SCRATCH_PARENT]   (builds the default preset first)
#   bash export/bench_archive.sh 2000 /tmp; bash export/bench_archive.sh 2000 /dev/shm
set -euo pipefail
cd "$(dirname "$0")/.."
count="${1:-2000}"
cmake --preset default >/dev/null
cmake --build --preset default --target pelkar pelkar-export >/dev/null
pelkar="$PWD/build/default/pelkar"
export_bin="$PWD/build/default/export/pelkar-export"
scratch=$(mktemp -d "${2:-/tmp}/pelkar-bench-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir st4 archive
for ((k = 0; k < count; ++k)); do cp "$OLDPWD/samples/M51.ST4" "$(printf 'st4/S%04d.ST4' "$k")"; done
(cd st4 && for f in *.ST4; do "$pelkar" "$f" >/dev/null; done && mv ./*.ST6 ../archive/)
now() { date +%s.%N; }
# Runs the command with a fresh output folder; prints the seconds.
timed() {
  rm -rf out && mkdir out
  local t0; t0=$(now)
  "$@" >/dev/null 2>&1 || true
  echo "$(now) - $t0" | bc
  [ "$(find out -name '*.png' | wc -l)" -eq "$count" ] || echo "bench: $* left $(find out -name '*.png' | wc -l) pictures" >&2
}
per_file() {
  for f in archive/*.ST6; do "$export_bin" -o out "$f"; done
}
# pelkar takes a DOS name (a slash does not end the folder part): it runs in the folder.
convert_then_export() {
  rm -f st4/*.ST6
  (cd st4 && for f in *.ST4; do "$pelkar" "$f" && "$export_bin" -o ../out "${f%.ST4}.ST6"; done)
}
loop_s=$(timed per_file)
both_s=$(timed convert_then_export)
one_s=$(timed "$export_bin" -r -j 1 -o out archive)
cores_s=$(timed "$export_bin" -r -o out archive)
before=$(ls -l --time-style=full-iso -i out | sha256sum)
t0=$(now)
"$export_bin" -r --skip-existing -o out archive >/dev/null 2>&1
skip_s=$(echo "$(now) - $t0" | bc)
after=$(ls -l --time-style=full-iso -i out | sha256sum)
[ "$before" = "$after" ] && unchanged=yes || unchanged=NO
line() { printf '%-48s %7.2f s  %6.2f ms a file\n' "$1" "$2" "$(echo "$2 * 1000 / $count" | bc -l)"; }
echo "file system: $(df -T . | awk 'NR == 2 {print $2}'), $count ST-6 files, cores: $(nproc)"
line "loop: one pelkar-export per file" "$loop_s"
line "loop: pelkar F && pelkar-export F.ST6" "$both_s"
line "pelkar-export -r -j 1 DIR" "$one_s"
line "pelkar-export -r DIR (the usable cores)" "$cores_s"
line "rerun with --skip-existing (files unchanged: $unchanged)" "$skip_s"
printf 'speed-up against the per-file loop: -j 1 %.1fx, the cores %.1fx; skip-existing rerun %.3f of the run\n' \
  "$(echo "$loop_s / $one_s" | bc -l)" "$(echo "$loop_s / $cores_s" | bc -l)" \
  "$(echo "$skip_s / $cores_s" | bc -l)"
