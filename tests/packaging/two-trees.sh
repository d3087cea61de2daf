#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Two client-version trees installed as packages side by side: the
# packages of this build (ovrel_13_11) and of a build for
# OVREL_CLIENT_VERSION_DIR=ovrel_client/ovrel_13_12, installed together in
# a sandbox (check-support.sh). Each tree's tool runs; a host that loads
# libovrelConfig from each version directory maps libzaqUtil from that same
# directory, although the fixed part of the run path names the first one
# (which exists); `man ovrel-config` is the higher tree's through the
# alternative, and one tree's development package is installed at a time. Removing
# the 13_12 packages leaves 13_11's tool, libraries and manual working;
# purging them keeps the globalcfg that 13_11's tool writes the identity into.
#   two-trees.sh <packages dir> <source dir> <work dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/check-support.sh"
packages=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
work=$(fresh_dir "$3")
unset LD_LIBRARY_PATH

build_packages "$source_dir" "$work/build-13-12" "$work/packages-13-12" \
  -DOVREL_CLIENT_VERSION_DIR=ovrel_client/ovrel_13_12
c++ -std=c++17 "$source_dir/tests/packaging/MapsHost.cpp" -ldl -o "$work/maps-host"
export first_debs second_debs maps_host=$work/maps-host
first_debs="$(runtime_deb "$packages") $(package_deb "$packages" 'ovrel-config-*')"
second_debs="$(runtime_deb "$work/packages-13-12") $(package_deb "$work/packages-13-12" 'ovrel-config-*')"
export first_dev second_dev
first_dev=$(package_deb "$packages" 'libovrelconfig-*-dev')
second_dev=$(package_deb "$work/packages-13-12" 'libovrelconfig-*-dev')

side_by_side() {
  set -euo pipefail
  local log=$1 clients=/usr/local/ovrel/ovrel_client
  rm -rf /usr/local/ovrel
  # shellcheck disable=SC2086 # lists of files
  dpkg -i $first_debs $second_debs "$first_dev" >"$log" 2>&1 || { cat "$log"; return 1; }
  local tree library zaq
  for tree in ovrel_13_11 ovrel_13_12; do
    "$clients/$tree/ovrel-config" --version >/dev/null ||
      { echo "FAIL: $tree's tool does not run"; return 1; }
    library=$(cd "$clients/$tree" && ls libovrelConfig.so.[0-9])
    zaq=$(cd "$clients/$tree" && ls libzaqUtil.so.*.*)
    [[ $("$maps_host" "$clients/$tree/$library" libzaqUtil) == "$clients/$tree/$zaq" ]] ||
      { echo "FAIL: $tree's libovrelConfig maps another libzaqUtil"; return 1; }
    echo "$tree: its tool runs, its library maps its own libzaqUtil"
  done
  [[ $(readlink -f /usr/share/man/man1/ovrel-config.1.gz) == */ovrel-config-13-12.1.gz ]] ||
    { echo "FAIL: man ovrel-config is not 13_12's"; return 1; }
  # One tree's development files at a time: dpkg refuses the second (apt
  # would replace the first), and takes it once the first is removed.
  if dpkg -i "$second_dev" >>"$log" 2>&1; then
    echo "FAIL: dpkg installed the 13_12 development package beside 13_11's"
    return 1
  fi
  dpkg -r "$(dpkg-deb -f "$first_dev" Package)" >>"$log" 2>&1 || { cat "$log"; return 1; }
  dpkg -i "$second_dev" >>"$log" 2>&1 || { cat "$log"; return 1; }
  grep -q "ovrel_13_12" /usr/local/ovrel/lib/pkgconfig/ovrelConfig.pc ||
    { echo "FAIL: the pkg-config file does not name 13_12"; return 1; }
  echo "both trees installed; one development package at a time"

  local package names=()
  for package in "$second_dev" $second_debs; do
    names=("$(dpkg-deb -f "$package" Package)" "${names[@]}")
  done
  dpkg -r "${names[@]}" >>"$log" 2>&1 || { cat "$log"; return 1; }
  [[ ! -e $clients/ovrel_13_12/ovrel-config ]] || { echo "FAIL: 13_12's tool stayed"; return 1; }
  "$clients/ovrel_13_11/ovrel-config" show >/dev/null 2>&1 ||
    { echo "FAIL: 13_11's tool fails after 13_12 is removed"; return 1; }
  [[ $(readlink -f /usr/share/man/man1/ovrel-config.1.gz) == */ovrel-config-13-11.1.gz ]] ||
    { echo "FAIL: man ovrel-config is not 13_11's after 13_12 is removed"; return 1; }
  echo "13_12 removed: 13_11's tool, libraries and manual remain"

  # Purging 13_12 keeps what 13_11 still uses: globalcfg, empty so far.
  dpkg --purge "${names[@]}" >>"$log" 2>&1 || { cat "$log"; return 1; }
  [[ -d /usr/local/ovrel/globalcfg && $(stat -c %a /usr/local/ovrel/globalcfg) == 700 ]] ||
    { echo "FAIL: purging 13_12 removed the globalcfg that 13_11 uses"; return 1; }
  "$clients/ovrel_13_11/ovrel-config" set-identity-ip 10.1.2.3 >>"$log" 2>&1 ||
    { echo "FAIL: 13_11's tool cannot set the identity IP after 13_12 is purged"; return 1; }
  echo "13_12 purged: 13_11 keeps globalcfg and sets the identity IP"
}
export -f side_by_side

status=0
in_sandbox "$work" side_by_side "$work/dpkg.log" || status=$?
if ((status == 77)); then
  echo "SKIP: two client-version trees: needs root, namespaces and overlays"
  exit 0
fi
((status == 0)) && echo "two client-version trees side by side: passed"
exit "$status"
