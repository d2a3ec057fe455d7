#!/usr/bin/env bash
# The CPU that pelkar-export (the Release build) spends on each ST-4 input, counted by
# callgrind: one run of `pelkar-export -j 1 -r` (the program converts in its own process) over
# COUNT ST-4 files, each a copy of the sample with its note numbered and one pixel changed,
# for each count given; prints the instructions per input (the start of the program shared
# among them) and the functions that take the most.
#   bash export/bench_cpu.sh [COUNT...]        (50 and 200 by default; builds the release preset)
set -euo pipefail
cd "$(dirname "$0")/.."
command -v valgrind >/dev/null || { echo "bench: valgrind is not installed (Debian: valgrind)" >&2; exit 1; }
[ $# -gt 0 ] || set -- 50 200
cmake --preset release >/dev/null
cmake --build --preset release --target pelkar-export >/dev/null
export_bin="$PWD/build/release/export/pelkar-export"
sample="$PWD/samples/M51.ST4"
scratch=$(mktemp -d /tmp/pelkar-cpu-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
for count in "$@"; do
  rm -rf st4 out && mkdir out
  /usr/bin/python3 - st4 "$count" "$sample" <<'PY'
import os, sys
folder, count, sample = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], "rb").read()
os.makedirs(folder)
pixels, trailer = sample[:31681], sample[31681:]
rest = trailer.split(b"\r\n", 1)[1] if b"\r\n" in trailer else b""
for k in range(count):
    with open(f"{folder}/S{k:05d}.ST4", "wb") as f:
        f.write(pixels[:k % 31680] + bytes([k % 251]) + pixels[k % 31680 + 1:] + b"frame %d\r\n" % k + rest)
PY
  valgrind --tool=callgrind --callgrind-out-file=callgrind.out "$export_bin" -j 1 -r -o out st4 \
    >/dev/null 2>valgrind.log
  total=$(awk '/Collected :/ {print $NF}' valgrind.log)
  printf '%d ST-4 inputs: %d instructions, %.2f M an input\n' "$count" "$total" \
    "$(echo "$total / $count / 1000000" | bc -l)"
done
echo "the most instructions (of the last run, a function's own):"
callgrind_annotate callgrind.out 2>/dev/null | awk '/file:function/ {on = 1; next} on && NF > 0 && !/^-+$/' | head -12
