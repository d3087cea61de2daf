#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Both libraries export the same symbols, with the same versions, in every
# build type: compares the dynamic symbol tables of two build directories
# (e.g. the Debug build and the Release package build).
#   same-exports.sh <build dir> <other build dir>
set -euo pipefail
failed=0
for library in src/libovrelConfig.so platform/zaq/libzaqUtil.so; do
  exports() {
    nm -D --defined-only --with-symbol-versions "$1/$library" | awk '{print $3}' | sort
  }
  if ! difference=$(diff <(exports "$1") <(exports "$2")); then
    echo "FAIL: $(basename "$library") exports differ between $1 (<) and $2 (>):"
    c++filt <<<"$difference"
    failed=1
  else
    echo "$(basename "$library"): $(exports "$1" | wc -l) exported symbols, the same in $1 and $2"
  fi
done
exit "$failed"
