#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The tree's modes do not depend on the umask, and the packages' postinst
# neither follows a link nor keeps a tree that others may write:
#   - `cmake --install` of every component under umask 000 makes each
#     directory 0755 and globalcfg 0700, and no file writable by others;
#   - the runtime and tool packages installed under umask 000 into a
#     throw-away root (dpkg --root) give the same modes;
#   - over a tree loosened between unpacking and configuring (install
#     root owned by another user, mode 0777, ovrel_client/ 0777) with a
#     link at globalcfg, configuring repairs the tree (saying which
#     directory and why), then fails with a message naming globalcfg and
#     leaves the link's target alone; with the link replaced by a 0777
#     directory it succeeds and makes globalcfg 0700. (A tree loose before
#     the install is refused by the preinst: planted-tree.sh.)
#   loose-tree.sh <packages dir> <package build dir> <work dir>
set -euo pipefail
source "$(dirname "$0")/check-support.sh"
packages=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$(fresh_dir "$3")
runtime_deb=$(runtime_deb "$packages")
tool_deb=$(package_deb "$packages" 'ovrel-config-*')

# modes_wrong <tree>: prints every directory not 0755 (globalcfg: 0700) and
# every file or directory that its group or others may write.
modes_wrong() {
  find "$1" -type d ! -name globalcfg ! -perm 0755 -printf 'directory %p %m\n'
  find "$1" -type d -name globalcfg ! -perm 0700 -printf 'directory %p %m\n'
  find "$1" ! -type l -perm /022 -printf 'writable %p %m\n'
}

umask 000
for component in runtime tool state development; do
  cmake --install "$build" --prefix "$work/installed/tree" --component "$component" >/dev/null
done
wrong=$(modes_wrong "$work/installed")
[[ -z $wrong ]] || fail "cmake --install under umask 000:
$wrong"

tree=$(dpkg-deb -c "$runtime_deb" | awk '$6 ~ /\/libovrelConfig\.so\.[0-9]+$/ {print substr($6, 2)}')
version_dir=$(dirname "$tree")
install_root=$(dirname "$(dirname "$version_dir")")

scratch_root "$work/umask"
chmod 0755 "$work/umask" "$work/umask"/*
dpkg_root "$work/umask" -i "$runtime_deb" "$tool_deb" >"$work/umask.log" 2>&1 ||
  { cat "$work/umask.log"; fail "install under umask 000"; }
wrong=$(modes_wrong "$work/umask$install_root")
[[ -z $wrong ]] || fail "packages installed under umask 000:
$wrong"
umask 022

# A tree loosened after the unpack.
root="$work/loose"
scratch_root "$root"
dpkg_root "$root" --unpack "$runtime_deb" >"$work/unpack.log" 2>&1 ||
  { cat "$work/unpack.log"; fail "unpack on a clean root"; }
mkdir -p "$work/target"
chmod 0777 "$root$install_root" "$root$install_root/ovrel_client"
chown nobody "$root$install_root"
chmod 0755 "$work/target"
ln -s "$work/target" "$root$install_root/globalcfg"
if dpkg_root "$root" --configure -a >"$work/loose.log" 2>&1; then
  fail "postinst accepted a link at globalcfg"
fi
grep -q "refusing .*globalcfg" "$work/loose.log" || fail "no message refusing globalcfg: $(cat "$work/loose.log")"
[[ $(stat -c '%a %U' "$work/target") == "755 root" ]] ||
  fail "the link's target changed: $(stat -c '%a %U' "$work/target")"
rm "$root$install_root/globalcfg"
mkdir -m 0777 "$root$install_root/globalcfg"
dpkg_root "$root" --configure -a >"$work/loose-again.log" 2>&1 ||
  { cat "$work/loose-again.log"; fail "configure after the link is gone"; }
# The first configure repaired the tree before it refused globalcfg.
grep -q "repairing $root$install_root (the install root): owned by uid [1-9]" "$work/loose.log" ||
  fail "no message repairing the install root: $(cat "$work/loose.log")"
grep -q "repairing $root$install_root/ovrel_client " "$work/loose.log" ||
  fail "no message repairing ovrel_client: $(cat "$work/loose.log")"
for dir in "$install_root" "$install_root/ovrel_client" "$version_dir"; do
  [[ $(stat -c '%a %U' "$root$dir") == "755 root" ]] ||
    fail "$dir after the repair: $(stat -c '%a %U' "$root$dir"), want 755 root"
done
[[ $(stat -c '%a %U' "$root$install_root/globalcfg") == "700 root" ]] ||
  fail "globalcfg: $(stat -c '%a %U' "$root$install_root/globalcfg"), want 700 root"
finish "modes under umask 000 and a planted loose tree: passed"
