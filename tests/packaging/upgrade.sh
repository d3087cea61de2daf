#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Upgrades from the previous release, 2.0.0 (built here from its release
# commit, OVREL_PREVIOUS_RELEASE), to these packages, once with dpkg -i and
# once with apt-get install, each in a sandbox (check-support.sh: overlays
# on /usr, /etc and /var in a private mount namespace, so the host's own
# packages and tree are untouched). In each: the 2.0.0 tool makes the
# machine's state (key, sealed UUID, identity IP, cached symbol); the
# upgrade keeps it byte for byte and the new tool reads it; libovrelconfig2
# stays beside the new SONAME; a CMake and a pkg-config host built against
# the new development package keep starting after that package is removed;
# a downgrade to 2.0.0 and a reinstall of these packages keep the state too,
# and so does purging these packages with libovrelconfig2 left beside them.
#   upgrade.sh <packages dir> <source dir> <work dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/check-support.sh"
packages=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
work=$(fresh_dir "$3")
previous=${OVREL_PREVIOUS_RELEASE:-c6a9aee}
unset LD_LIBRARY_PATH

mkdir -p "$work/previous-src"
git -C "$source_dir" archive "$previous" | tar -x -C "$work/previous-src"
build_packages "$work/previous-src" "$work/previous-build" "$work/previous"

export old_runtime old_dev new_runtime new_tool new_dev source_dir
old_runtime=$(package_deb "$work/previous" 'libovrelconfig2')
old_dev=$(package_deb "$work/previous" 'libovrelconfig-dev')
new_runtime=$(runtime_deb "$packages")
new_tool=$(package_deb "$packages" 'ovrel-config-*')
new_dev=$(package_deb "$packages" 'libovrelconfig-*-dev')

# One upgrade path, inside the sandbox: $1 is dpkg or apt.
upgrade_path() {
  set -euo pipefail
  local how=$1 work=$2
  local tree=/usr/local/ovrel version_dir=/usr/local/ovrel/ovrel_client/ovrel_13_11
  local tool=$version_dir/ovrel-config
  local uuid=6B29FC40-CA47-1067-B31D-00DD010662DA
  local tool_package runtime_package dev_package
  tool_package=$(dpkg-deb -f "$new_tool" Package)
  runtime_package=$(dpkg-deb -f "$new_runtime" Package)
  dev_package=$(dpkg-deb -f "$new_dev" Package)
  rm -rf "$tree"
  install() {
    if [[ $how == dpkg ]]; then
      dpkg -i "$@" >>"$work/$how.log" 2>&1
    else
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q --allow-downgrades \
        --no-install-recommends "$@" >>"$work/$how.log" 2>&1
    fi
  }
  remove() {
    if [[ $how == dpkg ]]; then
      dpkg -r "$@" >>"$work/$how.log" 2>&1
    else
      DEBIAN_FRONTEND=noninteractive apt-get remove -y -q "$@" >>"$work/$how.log" 2>&1
    fi
  }
  state() {
    (cd "$tree" && sha256sum globalcfg/ui_ud.key globalcfg/ui_ud globalcfg/identify_ip \
      ovrel_client/ovrel_13_11/conf/info_cache.json && stat -c '%n %a %U' globalcfg globalcfg/*)
  }
  check() {
    local what=$1
    if [[ $(state) != "$state" ]]; then
      echo "FAIL: $how, $what: the machine's state changed:"
      diff <(echo "$state") <(state) || true
      return 1
    fi
    local show
    show=$("$tool" show --json 2>&1) || { echo "FAIL: $how, $what: show: $show"; return 1; }
    for want in "\"machine_uuid\" : \"$uuid\"" '"identity_ip" : "10.1.2.3"' \
                '"do_execve_symbol" : "do_execve_sym"'; do
      grep -qF "$want" <<<"$show" || { echo "FAIL: $how, $what: show lacks $want"; return 1; }
    done
    echo "$how, $what: state kept byte for byte, the tool reads it"
  }

  install "$old_runtime" "$old_dev" || { cat "$work/$how.log"; return 1; }
  "$tool" init-key >/dev/null
  echo "$uuid" | "$tool" seal-uuid - 7 >/dev/null
  "$tool" set-identity-ip 10.1.2.3 >/dev/null
  "$tool" cache-execve-symbol do_execve_sym >/dev/null
  local state
  state=$(state)

  install "$new_runtime" "$new_tool" "$new_dev" ||
    { echo "FAIL: $how: upgrade from 2.0.0"; cat "$work/$how.log"; return 1; }
  check "upgrade from 2.0.0"
  [[ $("$tool" --version) == *"$(dpkg-deb -f "$new_tool" Version | cut -d- -f1)"* ]] ||
    { echo "FAIL: $how: the tree's tool is not the new one"; return 1; }
  # SONAME 2 stays for modules built against it; the old -dev package went.
  [[ -f $version_dir/libovrelConfig.so.2 && -f $version_dir/libovrelConfig.so.3 ]] ||
    { echo "FAIL: $how: want libovrelConfig.so.2 and .so.3 side by side"; return 1; }
  [[ $(dpkg-query -W -f='${db:Status-Status}' libovrelconfig-dev 2>/dev/null) != installed ]] ||
    { echo "FAIL: $how: libovrelconfig-dev 2.0.0 is still installed"; return 1; }

  # Hosts built against the development package start after its removal.
  local consumer=$source_dir/tests/tools/consumer
  cmake -S "$consumer" -B "$work/$how-cmake" -DCMAKE_PREFIX_PATH=$tree \
    "-DCMAKE_INSTALL_PREFIX=$work/$how-installed" >>"$work/$how.log" 2>&1
  cmake --build "$work/$how-cmake" >>"$work/$how.log" 2>&1
  cmake --install "$work/$how-cmake" >>"$work/$how.log" 2>&1 ||
    install -D "$work/$how-cmake/consumer_host" "$work/$how-installed/bin/consumer_host"
  # shellcheck disable=SC2046 # the flags are words
  c++ -std=c++17 "$consumer/host.cpp" $(PKG_CONFIG_PATH=$tree/lib/pkgconfig \
    pkg-config --cflags --libs ovrelConfig) -o "$work/$how-pkgconfig"
  remove "$dev_package"
  local host
  for host in "$work/$how-cmake/consumer_host" "$work/$how-pkgconfig"; do
    "$host" >/dev/null 2>"$work/$how-host.err" ||
      { echo "FAIL: $how: $host does not start without the -dev package: $(cat "$work/$how-host.err")"; return 1; }
    readelf -dW "$host" | grep -q "R.*PATH.*\[$version_dir\]\|R.*PATH.*:$version_dir" ||
      { echo "FAIL: $how: $host has no run path $version_dir: $(readelf -dW "$host" | grep PATH)"; return 1; }
  done
  echo "$how: CMake and pkg-config hosts start after the -dev package is removed"

  # Downgrade: the tree's tool and development files of 2.0.0 again.
  if [[ $how == dpkg ]]; then
    remove "$tool_package"
    install "$old_runtime" "$old_dev"
  else
    # libovrelconfig2 is still installed, less the tool the new package
    # took over: it is reinstalled to bring the tool back.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall --allow-downgrades \
      "$old_runtime" "$old_dev" "$tool_package-" >>"$work/$how.log" 2>&1
  fi || { echo "FAIL: $how: downgrade to 2.0.0"; cat "$work/$how.log"; return 1; }
  check "downgrade to 2.0.0"

  # Back up, then the same packages once more.
  install "$new_runtime" "$new_tool" "$new_dev" ||
    { echo "FAIL: $how: upgrade after the downgrade"; cat "$work/$how.log"; return 1; }
  if [[ $how == dpkg ]]; then
    install "$new_runtime" "$new_tool" "$new_dev"
  else
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall \
      "$new_runtime" "$new_tool" "$new_dev" >>"$work/$how.log" 2>&1
  fi || { echo "FAIL: $how: reinstall"; cat "$work/$how.log"; return 1; }
  check "reinstall"
  [[ $(dpkg-query -W -f='${db:Status-Status}' "$runtime_package") == installed ]]

  # Purging the new SONAME keeps what libovrelconfig2, installed beside it,
  # still uses: the tree's version cache and the machine's identity.
  if [[ $how == dpkg ]]; then
    dpkg --purge "$dev_package" "$tool_package" "$runtime_package" >>"$work/$how.log" 2>&1
  else
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q \
      "$dev_package" "$tool_package" "$runtime_package" >>"$work/$how.log" 2>&1
  fi || { echo "FAIL: $how: purge of the new packages"; cat "$work/$how.log"; return 1; }
  [[ $(dpkg-query -W -f='${db:Status-Status}' libovrelconfig2) == installed ]] ||
    { echo "FAIL: $how: libovrelconfig2 went with the new packages"; return 1; }
  if [[ $(state 2>&1) != "$state" ]]; then
    echo "FAIL: $how: purging SONAME 3 changed the state libovrelconfig2 uses:"
    diff <(echo "$state") <(state 2>&1) || true
    return 1
  fi
  echo "$how, purge of SONAME 3: libovrelconfig2's version cache and the identity kept"
}
export -f upgrade_path

status=0
for how in dpkg apt; do
  mkdir -p "$work/$how"
  in_sandbox "$work/$how" upgrade_path "$how" "$work/$how" >"$work/$how/out" 2>&1 &
  eval "pid_$how=$!"
done
for how in dpkg apt; do
  eval "pid=\$pid_$how"
  s=0
  wait "$pid" || s=$?
  cat "$work/$how/out"
  if ((s == 77)); then
    echo "SKIP: upgrade with $how: needs root, namespaces and overlays"
  elif ((s != 0)); then
    echo "FAIL: upgrade with $how (status $s); log: $work/$how/$how.log"
    tail -20 "$work/$how/$how.log" 2>/dev/null || true
    status=1
  fi
done
((status == 0)) && echo "upgrade from 2.0.0 with dpkg -i and apt-get, downgrade and reinstall: passed"
exit "$status"
