#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The install root is one setting: packages built with
# -DOVREL_INSTALL_ROOT=<root> hold the agent's tree below <root> and
# nothing below the default root; the run paths of the libraries and the
# tool, the maintainer scripts, the lintian overrides, the man page, the
# CMake package and the pkg-config file all follow.
#   install-root.sh <source dir> <work dir> [<root>]
set -euo pipefail
source "$(dirname "$0")/check-support.sh"
source_dir=$(cd "$1" && pwd)
work=$(fresh_dir "$2")
root=${3:-/opt/ovrel}
default_root=/usr/local/ovrel

OVREL_PACKAGE_BUILD_DIR="$work/build" OVREL_PACKAGE_OUT_DIR="$work/packages" \
  "$source_dir/scripts/package" "-DOVREL_INSTALL_ROOT=$root" >"$work/package.log" 2>&1 ||
  { cat "$work/package.log"; exit 1; }

version_dir="$root/ovrel_client/ovrel_13_11"
for deb in "$work"/packages/*.deb "$work"/packages/*.ddeb; do
  name=$(basename "$deb")
  # Every path is below the root, or one of Debian's fixed places.
  strays=$(dpkg-deb -c "$deb" | awk '{print substr($6, 2)}' |
    grep -Ev "^/$|^(/usr|/usr/share|/usr/lib|/usr/lib/debug|/opt)/$|^$root/|^/usr/share/|^/usr/lib/debug/" || true)
  [[ -z $strays ]] || fail "$name: paths outside $root:
$strays"
  tree="$work/tree-$name"
  dpkg-deb -R "$deb" "$tree"
  # No file names the default root, and the text files name the new one.
  mentions=$(grep -rl "$default_root" "$tree" || true)
  [[ -z $mentions ]] || fail "$name: files still naming $default_root: $mentions"
done

runtime_deb=$(runtime_deb "$work/packages")
runtime_name=$(dpkg-deb -f "$runtime_deb" Package)
runtime="$work/tree-$(basename "$runtime_deb")"
dev="$work/tree-$(basename "$(package_deb "$work/packages" 'libovrelconfig-*-dev')")"
tool_deb=$(package_deb "$work/packages" 'ovrel-config-*')
tool_name=$(dpkg-deb -f "$tool_deb" Package)
tool="$work/tree-$(basename "$tool_deb")"
# The tool beside the libraries, as on the target.
cp -a "$tool$version_dir/ovrel-config" "$runtime$version_dir/"
# The binaries, with the libraries by the names of their files (not links).
binaries=$(cd "$runtime$version_dir" && find . -maxdepth 1 -type f \
  \( -name 'lib*.so.*' -o -name ovrel-config \) -printf '%f\n' | sort)
[[ $(wc -l <<<"$binaries") == 3 ]] || fail "want 3 binaries in $version_dir, found: $binaries"
for file in $binaries; do
  runpath=$(readelf -dW "$runtime$version_dir/$file" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [[ $runpath == "\$ORIGIN:$version_dir" ]] ||
    fail "$file: run path '$runpath', want '\$ORIGIN:$version_dir'"
done
for file in DEBIAN/preinst DEBIAN/postinst DEBIAN/postrm "usr/share/lintian/overrides/$runtime_name"; do
  grep -q "${root#/}" "$runtime/$file" || fail "$file does not name $root"
done
for file in DEBIAN/preinst DEBIAN/postinst "usr/share/lintian/overrides/$tool_name"; do
  grep -q "${root#/}" "$tool/$file" || fail "$file does not name $root"
done
man_page=$(zcat "$tool"/usr/share/man/man1/ovrel-config-*.1.gz)
grep -q "$root" <<<"$man_page" && ! grep -q "$default_root" <<<"$man_page" ||
  fail "the man page does not name $root alone"
libdir=$(PKG_CONFIG_PATH="$dev$root/lib/pkgconfig" pkg-config --variable=libdir ovrelConfig)
[[ $(realpath -m "$libdir") == "$dev$version_dir" ]] ||
  fail "pkg-config libdir '$libdir', want '$dev$version_dir'"
rundir=$(PKG_CONFIG_PATH="$dev$root/lib/pkgconfig" pkg-config --variable=rundir ovrelConfig)
[[ $rundir == "$version_dir" ]] || fail "pkg-config rundir '$rundir', want '$version_dir'"
grep -qF "set(ovrelConfig_RUNTIME_DIR \"$version_dir\")" "$dev$root"/lib/cmake/ovrelConfig/ovrelConfigConfig.cmake ||
  fail "the CMake package does not give the run path $version_dir"
targets=$(cat "$dev$root"/lib/cmake/ovrelConfig/ovrelConfigTargets-*.cmake)
grep -q 'IMPORTED_LOCATION_RELEASE "${_IMPORT_PREFIX}/ovrel_client/ovrel_13_11/libovrelConfig.so.' \
  <<<"$targets" || fail "the CMake package does not place libovrelConfig in the version directory"
finish "install root $root: every path, run path, maintainer script, override and package file follows"
