#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The packages refuse, before dpkg unpacks anything, a tree whose
# directories another user could have chosen or changed. In throw-away
# roots (dpkg --root), each case plants one thing, then installs the
# runtime, tool and development packages together; dpkg must fail, say
# which directory it refused, and write nothing into the planted place:
#   - a link at the install root, at ovrel_client/, at the client version
#     directory and at include/ (which only the development package
#     unpacks into), each to a directory of mode 0777 owned by nobody, which
#     must stay empty;
#   - the install root as a directory of mode 0777 owned by nobody, which
#     must stay empty;
#   - an installed tree whose version directory became owned by nobody
#     with mode 0777: reinstalling (an upgrade) is refused and the
#     packages stay installed.
# A clean root installs the three packages, and installs them again.
#   planted-tree.sh <packages dir> <work dir>
set -euo pipefail
source "$(dirname "$0")/check-support.sh"
packages=$(cd "$1" && pwd)
work=$(fresh_dir "$2")
debs=("$(runtime_deb "$packages")" "$(package_deb "$packages" 'ovrel-config-*')"
      "$(package_deb "$packages" 'libovrelconfig-*-dev')")
library=$(dpkg-deb -c "${debs[0]}" | awk '$6 ~ /\/libovrelConfig\.so\.[0-9]+$/ {print substr($6, 2)}')
version_dir=$(dirname "$library")
install_root=$(dirname "$(dirname "$version_dir")")

# owned_by_nobody <dir>: makes dir, mode 0777, owned by nobody.
owned_by_nobody() {
  mkdir -p "$1"
  chmod 0777 "$1"
  chown nobody "$1"
}

# refused <case> <root> <planted dir> <dir that must stay empty>: dpkg -i
# of the three packages fails, naming the planted directory, and writes
# nothing into the other.
refused() {
  local what=$1 root=$2 planted=$3 empty=$4
  if dpkg_root "$root" -i "${debs[@]}" >"$root.log" 2>&1; then
    fail "$what: the packages installed"
  fi
  grep -q "refusing $planted " "$root.log" || fail "$what: no message refusing $planted: $(tail -5 "$root.log")"
  local written
  written=$(find "$empty" -mindepth 1 -printf '%P\n')
  if [[ -n $written ]]; then
    fail "$what: written into $empty:
$(head -5 <<<"$written")"
  else
    echo "$what: refused, nothing written"
  fi
}

# label | planted link, below the root
links=(
  "the install root|$install_root"
  "ovrel_client/|$install_root/ovrel_client"
  "the client version directory|$version_dir"
  "include/ of the development package|$install_root/include"
)
n=0
for row in "${links[@]}"; do
  n=$((n + 1))
  what="a link at ${row%%|*}" dir=${row#*|}
  root="$work/link-$n" target="$work/target-$n"
  scratch_root "$root"
  mkdir -p "$root$(dirname "$dir")"
  owned_by_nobody "$target"
  ln -s "$target" "$root$dir"
  refused "$what" "$root" "$root$dir" "$target"
done

root="$work/loose"
scratch_root "$root"
owned_by_nobody "$root$install_root"
refused "the install root owned by nobody, mode 0777" "$root" "$root$install_root" "$root$install_root"

root="$work/clean"
scratch_root "$root"
dpkg_root "$root" -i "${debs[@]}" >"$root.log" 2>&1 || { cat "$root.log"; fail "install on a clean root"; }
[[ -f $root$library ]] || fail "a clean root: no $library"
dpkg_root "$root" -i "${debs[@]}" >"$root-again.log" 2>&1 ||
  { cat "$root-again.log"; fail "reinstall on a clean root"; }
echo "a clean root: installed, and installed again"

owned_by_nobody "$root$version_dir"
if dpkg_root "$root" -i "${debs[0]}" >"$root-loose.log" 2>&1; then
  fail "upgrade over a version directory owned by nobody: installed"
fi
grep -q "refusing $root$version_dir " "$root-loose.log" ||
  fail "upgrade: no message refusing $root$version_dir: $(tail -5 "$root-loose.log")"
status=$(dpkg_root "$root" -s "$(dpkg-deb -f "${debs[0]}" Package)" | sed -n 's/^Status: //p')
[[ $status == "install ok installed" ]] || fail "upgrade refused: the runtime package is '$status'"
finish "planted links and loose directories: refused before unpacking"
