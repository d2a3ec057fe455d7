#!/usr/bin/env bash
# Times pelkar-export on COUNT ST-6 files in one call against pelkar writing them (COUNT runs).
#   bash export/bench_export.sh [COUNT] [SCRATCH_PARENT]   (builds the default preset first)
set -euo pipefail
cd "$(dirname "$0")/.."
count="${1:-1000}"
cmake --preset default >/dev/null
cmake --build --preset default --target pelkar pelkar-export >/dev/null
pelkar="$PWD/build/default/pelkar"
export_bin="$PWD/build/default/export/pelkar-export"
scratch=$(mktemp -d "${2:-/tmp}/pelkar-bench-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
for ((k = 0; k < count; ++k)); do cp "$OLDPWD/samples/M51.ST4" "$(printf 'S%04d.ST4' "$k")"; done
now() { date +%s.%N; }
start=$(now)
for ((k = 0; k < count; ++k)); do "$pelkar" "$(printf 'S%04d.ST4' "$k")" >/dev/null; done
pelkar_s=$(echo "$(now) - $start" | bc)
run() {
  rm -f ./*.fits ./*.png
  local t0; t0=$(now)
  "$export_bin" "$@" S*.ST6 >/dev/null
  echo "$(now) - $t0" | bc
}
both=$(run)
fits=$(run --fits-only)
png=$(run --png-only)
echo "file system: $(df -T . | awk 'NR == 2 {print $2}')"
printf 'pelkar, %d runs (one ST-6 file each):      %6.2f s  %6.2f ms a file\n' "$count" "$pelkar_s" "$(echo "$pelkar_s * 1000 / $count" | bc -l)"
printf 'pelkar-export, one call, FITS and PNG:    %6.2f s  %6.2f ms a file\n' "$both" "$(echo "$both * 1000 / $count" | bc -l)"
printf 'pelkar-export, one call, --fits-only:     %6.2f s  %6.2f ms a file\n' "$fits" "$(echo "$fits * 1000 / $count" | bc -l)"
printf 'pelkar-export, one call, --png-only:      %6.2f s  %6.2f ms a file\n' "$png" "$(echo "$png * 1000 / $count" | bc -l)"
