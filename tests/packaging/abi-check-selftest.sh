#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Proves abi-check.sh on a fixture library built in six versions from
# abi-fixture/: the baseline, a compatible addition and a grown private
# type that only pointers reach (both pass), and a removed function, a
# changed public type and a changed return type (all fail with abidiff's
# report).
#   abi-check-selftest.sh <work dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/abi-common.sh"
source "$here/check-support.sh"
work=$(fresh_dir "$1")
mkdir -p "$work/baseline"

# Builds abi-fixture/Fixture.cpp with the headers of one version, compiled
# as the package build compiles (debug information, paths made relative).
build() {
  local version=$1
  local src="$work/src-$version"
  mkdir -p "$src/include"
  cp "$here/abi-fixture/Fixture.cpp" "$here/abi-fixture/Private.h" "$src/"
  cp "$here/abi-fixture/$version.h" "$src/include/Fixture.h"
  (cd "$src" && c++ -std=c++17 -g -O2 -fPIC -shared -ffile-prefix-map="$src=." \
    -Iinclude -Wl,-soname,libfixture.so.1 Fixture.cpp -o libfixture.so.1)
}

for version in baseline addition privategrowth removal typechange signature; do
  build "$version"
done
# The baseline is read as the real one is.
ovrel_abi_dump "$work/src-baseline/libfixture.so.1" "$work/baseline/libfixture.abi" \
  "$work/src-baseline/include"

expect() {
  local version=$1 want=$2 status=0
  local output
  output=$("$here/abi-check.sh" "$work/baseline" "$work/src-$version/include" \
    "$work/src-$version/libfixture.so.1:libfixture" 2>&1) || status=$?
  if [[ $want == pass && $status -ne 0 ]] || [[ $want == fail && $status -eq 0 ]]; then
    fail "abi-check of the $version version: want $want, got status $status:"
    echo "$output"
  elif [[ $want == fail ]] && ! grep -q "scripts/abi-baseline" <<<"$output"; then
    fail "the $version report does not say how to regenerate the baseline:"
    echo "$output"
  else
    echo "abi-check of the $version version: ${want}ed as it must"
  fi
}
expect baseline pass
expect addition pass
expect privategrowth pass
expect removal fail
expect typechange fail
expect signature fail
finish
