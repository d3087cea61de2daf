#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Compares built libraries with their ABI baseline:
#   abi-check.sh <baseline dir> <public headers dir> <library>:<name>...
# compares <library> with <baseline dir>/<name>.abi. An addition of
# functions or variables is compatible; any removed or changed function,
# variable or public type, and any abidiff error, fails the check with
# abidiff's report. Types that no public header defines are not compared
# (see ovrel_abi_dump in scripts/abi-common.sh).
set -euo pipefail
source "$(dirname "$0")/../../scripts/abi-common.sh"
baseline_dir=$1
headers=$2
shift 2

failed=0
for entry in "$@"; do
  library=${entry%%:*}
  name=${entry##*:}
  status=0
  report=$(ovrel_abi_diff "$baseline_dir/$name.abi" "$library" "$headers") || status=$?
  # abidiff's status is a bit set: 1 error, 2 usage error, 4 ABI change,
  # 8 incompatible change. Its summary counts what was removed or changed.
  if ((status & 11)) || grep -Eq '[1-9][0-9]* (Removed|Changed)' <<<"$report"; then
    echo "FAIL: the ABI of $name differs incompatibly from $baseline_dir/$name.abi (abidiff status $status):"
    echo "$report"
    failed=1
  elif ((status & 4)); then
    echo "$name: compatible additions to the baseline:"
    echo "$report"
  else
    echo "$name: ABI equals the baseline"
  fi
done
if ((failed)); then
  echo "An intended change: for an incompatible one, bump the major version (project VERSION in CMakeLists.txt, which is the SONAME); then regenerate the baseline with scripts/abi-baseline and commit abi/."
  exit 1
fi
