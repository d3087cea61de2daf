#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs lintian on every package in <packages dir>; fails on any tag of error
# or warning level that the packages' own override files do not cover.
# Prints every tag left (of every level) and how often each override was
# used, so what remains is seen.
#   lintian.sh <packages dir>
set -euo pipefail
packages=("$1"/*.deb "$1"/*.ddeb)
options=(--pedantic --display-level ">=pedantic")
# The failing status comes from a run without --show-overrides: with it,
# lintian counts the overridden tags as well.
status=0
lintian --fail-on error,warning "${options[@]}" "${packages[@]}" >/dev/null 2>&1 || status=$?
output=$(lintian "${options[@]}" --show-overrides "${packages[@]}" 2>&1) || true
grep -v -e "^running with root privileges" -e "^[ON]: " <<<"$output" || true
echo "overridden (count, package, tag):"
grep "^O: " <<<"$output" | cut -d' ' -f2,3 | sort | uniq -c || true
if ((status != 0)); then
  echo "FAIL: lintian reports error or warning tags that no override covers (status $status)"
  exit 1
fi
echo "lintian: no error or warning tag outside the overrides"
