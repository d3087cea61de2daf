#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the packages once (scripts/package) and runs every package check
# on them, the independent ones in parallel; prints each check's output in
# turn and fails when any check fails.
#   run.sh <debug build dir> <work dir>
# The debug build dir is the Debug build whose exports the Release package
# build must match.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
cd "$source_dir"
source scripts/abi-common.sh
debug_build=$1
work=$2
package_build=${OVREL_PACKAGE_BUILD_DIR:-build/package}
packages=${OVREL_PACKAGE_OUT_DIR:-build/packages}
source "$here/check-support.sh"
work=$(fresh_dir "$work")

echo "=== packages: scripts/package"
OVREL_PACKAGE_BUILD_DIR=$package_build OVREL_PACKAGE_OUT_DIR=$packages scripts/package
for package in "$packages"/*; do
  echo "--- $(basename "$package")"
  dpkg-deb -c "$package" | awk '{print $1, $6, $7, $8}'
done

# The public headers, as the development package installs them.
dpkg-deb -x "$(package_deb "$packages" 'libovrelconfig-*-dev')" "$work/dev"
headers=$(find "$work/dev" -type d -path '*/include/ovrel' | head -1)
for package in "$packages"/*; do
  if dpkg-deb -c "$package" | grep -q "ovrel-agent-example"; then
    echo "FAIL: $(basename "$package") holds the example host, which no package may"
    exit 1
  fi
done

abi_libraries=()
for entry in "${OVREL_ABI_LIBRARIES[@]}"; do
  abi_libraries+=("$package_build/${entry%%:*}:${entry##*:}")
done
declare -A checks=(
  [lintian]="$here/lintian.sh $packages"
  [hardening]="$here/hardening.sh $packages $work/hardening"
  [same-exports]="$here/same-exports.sh $debug_build $package_build"
  [abi]="$here/abi-check.sh $OVREL_ABI_DIR $headers ${abi_libraries[*]}"
  [abi-check-selftest]="$here/abi-check-selftest.sh $work/abi-selftest"
  [install-purge]="$here/install-purge.sh $packages . $work/install-purge"
  [two-trees]="$here/two-trees.sh $packages . $work/two-trees"
  [install-root]="$here/install-root.sh . $work/install-root"
  [exports-link]="$here/exports-link.sh $packages $work/exports-link"
  [reproducible]="$here/reproducible.sh $packages . $work/reproducible"
  [upgrade]="$here/upgrade.sh $packages . $work/upgrade"
  [loose-tree]="$here/loose-tree.sh $packages $package_build $work/loose-tree"
  [rebuild]="$here/rebuild.sh $packages . $work/rebuild"
)
names=(lintian hardening same-exports abi abi-check-selftest install-purge two-trees install-root
       exports-link reproducible upgrade loose-tree)
names+=(rebuild)
checks[planted-tree]="$here/planted-tree.sh $packages $work/planted-tree" && names+=(planted-tree)
declare -A pids
for name in "${names[@]}"; do
  # shellcheck disable=SC2086 # each command is a list of words
  ${checks[$name]} >"$work/$name.log" 2>&1 &
  pids[$name]=$!
done
failed=()
for name in "${names[@]}"; do
  status=0
  wait "${pids[$name]}" || status=$?
  echo "=== packages: $name"
  cat "$work/$name.log"
  ((status == 0)) || failed+=("$name")
done
if ((${#failed[@]} > 0)); then
  echo "package checks FAILED: ${failed[*]}"
  exit 1
fi
echo "every package check passed"
