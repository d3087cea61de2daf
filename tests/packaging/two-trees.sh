#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Two client-version trees side by side each load their own libzaqUtil.
# In a private mount namespace (a tmpfs over /usr/local, so the host's own
# tree is untouched) the runtime package's tree is unpacked at its install
# root, and its client version directory copied beside it as a second
# version, ovrel_13_12. A host that loads libovrelConfig from each version
# directory must map libzaqUtil from that same directory, although the
# fixed part of the run path names the first one (which exists).
# Needs root for the namespace; skips with a message otherwise.
#   two-trees.sh <packages dir> <source dir> <work dir>
set -euo pipefail
source "$(dirname "$0")/check-support.sh"
packages=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
work=$(fresh_dir "$3")

if [[ $(id -u) -ne 0 ]] || ! unshare --mount true 2>/dev/null; then
  echo "SKIP: two client-version trees: needs root and a private mount namespace (unshare --mount)"
  exit 0
fi
dpkg-deb -x "$(runtime_deb "$packages")" "$work/unpacked"
# libovrelConfig by its SONAME (the package's link), as a host loads it;
# libzaqUtil by the name of its file, which /proc/self/maps shows.
library=$(cd "$work/unpacked" && find . -type l -name 'libovrelConfig.so.*' -printf '/%P\n')
zaq_util=$(cd "$work/unpacked" && find . -type f -name 'libzaqUtil.so.*' -printf '%f\n')
first_dir=$(dirname "$library")
case $first_dir in
  /usr/local/*) ;;
  *) echo "SKIP: two client-version trees: the install root is not below /usr/local"; exit 0 ;;
esac
second_dir="$(dirname "$first_dir")/ovrel_13_12"
c++ -std=c++17 "$source_dir/tests/packaging/MapsHost.cpp" -ldl -o "$work/maps-host"

unset LD_LIBRARY_PATH
# shellcheck disable=SC2016 # expanded by the inner shell
unshare --mount --propagation private bash -euc '
  unpacked=$1 first=$2 second=$3 host=$4 library=$5
  mount -t tmpfs ovrel-two-trees /usr/local
  cp -a "$unpacked/usr/local/." /usr/local/
  cp -a "$first" "$second"
  for dir in "$first" "$second"; do
    echo "== $dir"
    "$host" "$dir/$library" libzaqUtil
  done
' _ "$work/unpacked" "$first_dir" "$second_dir" "$work/maps-host" "$(basename "$library")" \
  >"$work/maps.txt"

want=$(printf '== %s\n%s\n== %s\n%s\n' "$first_dir" "$first_dir/$zaq_util" \
  "$second_dir" "$second_dir/$zaq_util")
if [[ $(cat "$work/maps.txt") != "$want" ]]; then
  echo "FAIL: each client version must map its own libzaqUtil; want:"
  echo "$want"
  echo "mapped:"
  cat "$work/maps.txt"
  exit 1
fi
echo "two client-version trees: each loads its own libzaqUtil"
cat "$work/maps.txt"
