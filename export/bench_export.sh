#!/usr/bin/env bash
# Times pelkar-export on COUNT ST-6 files in one call against pelkar writing them (COUNT runs),
# and against peers doing the same jobs where they are installed: astropy writing the FITS
# files (one Python process, checksums on), fitspng and ImageMagick's mogrify making the PNG
# pictures of the FITS files (one call each).
#   bash export/bench_export.sh [COUNT] [SCRATCH_PARENT]   (builds the default preset first)
# PELKAR_EXPORT=BINARY times another build of pelkar-export (an older one, say) instead.
set -euo pipefail
cd "$(dirname "$0")/.."
count="${1:-1000}"
cmake --preset default >/dev/null
cmake --build --preset default --target pelkar pelkar-export >/dev/null
pelkar="$PWD/build/default/pelkar"
export_bin="${PELKAR_EXPORT:-$PWD/build/default/export/pelkar-export}"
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
if "$export_bin" --help | grep -q -- --depth; then
  header=$(run --png-only --stretch=header)
  words=$(run --png-only --depth=16)
fi
line() { printf '%-44s %7.2f s  %6.2f ms a file\n' "$1" "$2" "$(echo "$2 * 1000 / $count" | bc -l)"; }
echo "$export_bin"
echo "file system: $(df -T . | awk 'NR == 2 {print $2}'), $count files, load $(cut -d' ' -f1 /proc/loadavg)"
line "pelkar, $count runs (one ST-6 file each):" "$pelkar_s"
line "pelkar-export, one call, FITS and PNG:" "$both"
line "pelkar-export, one call, --fits-only:" "$fits"
line "pelkar-export, one call, --png-only:" "$png"
if [ -n "${words:-}" ]; then
  line "pelkar-export, --png-only --stretch=header:" "$header"
  line "pelkar-export, --png-only --depth=16:" "$words"
fi

# The peers, each timed on the same files; the FITS files they read are pelkar-export's.
run --fits-only >/dev/null
mkdir peers
if /usr/bin/python3 -c 'import astropy, numpy' 2>/dev/null; then
  cat >peers/astropy_fits.py <<'EOF'
# The FITS half of the job with astropy: read each ST-6 file, write its FITS file.
import sys
import numpy as np
from astropy.io import fits
for name in sys.argv[1:]:
    data = open(name, "rb").read()
    values = dict(l.split(" = ", 1) for l in data[:2048].split(b"\x1a")[0].decode("latin-1").split("\n\r") if " = " in l)
    height, width = int(values["Height"]), int(values["Width"])
    pixels = np.frombuffer(data, "<u2", height * width, 2048).reshape(height, width)[::-1]
    hdu = fits.PrimaryHDU(pixels)
    hdu.header["EXPTIME"] = (int(values["Exposure"]) / 100, "[s] Exposure time")
    hdu.header["FOCALLEN"] = (float(values["Focal_length"]) * 25.4, "[mm] Focal length")
    for line in data[:2048].split(b"\x1a")[0].decode("latin-1").split("\n\r"):
        hdu.header.add_comment(line)
    hdu.writeto(name[:-4] + ".astropy.fit", checksum=True, overwrite=True)
EOF
  t0=$(now)
  /usr/bin/python3 peers/astropy_fits.py S*.ST6
  line "astropy, one process, FITS files:" "$(echo "$(now) - $t0" | bc)"
fi
if command -v fitspng >/dev/null; then
  t0=$(now)
  fitspng S*.fits
  line "fitspng, one call, PNG of the FITS files:" "$(echo "$(now) - $t0" | bc)"
  rm -f ./*.png
  t0=$(now)
  fitspng -f asinh S*.fits
  line "fitspng -f asinh, one call:" "$(echo "$(now) - $t0" | bc)"
  rm -f ./*.png
fi
if command -v mogrify >/dev/null; then
  t0=$(now)
  mogrify -format png S*.fits 2>/dev/null
  line "ImageMagick mogrify, one call, PNG:" "$(echo "$(now) - $t0" | bc)"
fi
