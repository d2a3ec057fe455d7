#!/usr/bin/env bash
# Installs a build into a scratch prefix and checks that pelkar-export and its man page arrive.
#   install_check.sh BUILD_DIR
set -euo pipefail
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/pelkar-export"
gzip -dc "$prefix/share/man/man1/pelkar-export.1.gz" | grep -q '^\.TH PELKAR-EXPORT 1'
test "$("$prefix/bin/pelkar-export" --version)" = "pelkar-export 1.3"
