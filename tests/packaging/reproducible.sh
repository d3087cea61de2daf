#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The packages are reproducible: scripts/package run again in another
# build directory gives the same files, byte for byte, as <packages dir>.
#   reproducible.sh <packages dir> <source dir> <work dir>
set -euo pipefail
source "$(dirname "$0")/check-support.sh"
packages=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
work=$(fresh_dir "$3")

build_packages "$source_dir" "$work/elsewhere/build" "$work/packages"
want=$(cd "$packages" && ls)
got=$(cd "$work/packages" && ls)
[[ $want == "$got" ]] || fail "another build gives other package files: $got, want $want"
for name in $want; do
  if cmp -s "$packages/$name" "$work/packages/$name"; then
    echo "$name: the same bytes"
  else
    fail "$name differs between two builds:"
    diff <(dpkg-deb -c "$packages/$name") <(dpkg-deb -c "$work/packages/$name") || true
  fi
done
finish "two builds in different directories: identical packages"
