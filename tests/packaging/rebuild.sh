#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/package run three times in one build directory:
#   1. under umask 002 for another tree and install root
#      (ovrel_client/ovrel_14_1 below /opt/ovrel): its packages hold that
#      tree, and, installed beside the packages of <packages dir> (13_11)
#      into a throw-away root (dpkg --root), its manual is the alternative
#      ovrel-config.1.gz, 14_1 being the higher client version; a removal
#      or deconfiguration abandoned after the prerm ran (prerm remove, then
#      postinst abort-remove, as dpkg runs them) offers it again;
#   2. under umask 077 and 3. under umask 002 with the default settings:
#      each gives the packages of <packages dir> byte for byte (nothing of
#      run 1 is cached, and no mode comes from the umask), and lintian
#      finds nothing to report in those of umask 077.
#   rebuild.sh <packages dir> <source dir> <work dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/check-support.sh"
packages=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
work=$(fresh_dir "$3")
build="$work/build"

(umask 002 && build_packages "$source_dir" "$build" "$work/packages-14-1" \
  -DOVREL_CLIENT_VERSION_DIR=ovrel_client/ovrel_14_1 -DOVREL_INSTALL_ROOT=/opt/ovrel)
other_runtime=$(runtime_deb "$work/packages-14-1")
other_tool=$(package_deb "$work/packages-14-1" 'ovrel-config-*')
grep -q ' \./opt/ovrel/ovrel_client/ovrel_14_1/ovrel-config$' <<<"$(dpkg-deb -c "$other_tool")" ||
  fail "$(basename "$other_tool"): no tool in /opt/ovrel/ovrel_client/ovrel_14_1"

# The alternative, in a root that holds both trees' runtime and tool packages.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" \
  "$root/etc/alternatives" "$root/var/lib/dpkg/alternatives"
touch "$root/var/lib/dpkg/status"
# The root holds no libc6: its files are the host's, so the dependencies
# are not checked here.
dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null \
  -i "$(runtime_deb "$packages")" "$(package_deb "$packages" 'ovrel-config-*')" \
  "$other_runtime" "$other_tool" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }
other_name=$(dpkg-deb -f "$other_tool" Package)
# manual <when> <tree>: the alternative is that tree's manual.
manual() {
  local page
  page=$(readlink "$root/etc/alternatives/ovrel-config.1.gz" || true)
  [[ $page == "/usr/share/man/man1/ovrel-config-$2.1.gz" ]] ||
    fail "$1: the alternative ovrel-config.1.gz is '$page', want ovrel-config-$2.1.gz"
}
manual "13_11 and 14_1 installed" 14-1
# maintscript <script> <argument>...: runs an installed maintainer script of
# the 14_1 tool as dpkg --root does.
maintscript() {
  local script=$1
  shift
  DPKG_ROOT=$root DPKG_ADMINDIR=$root/var/lib/dpkg DPKG_MAINTSCRIPT_PACKAGE=$other_name \
    DPKG_MAINTSCRIPT_NAME=$script sh "$root/var/lib/dpkg/info/$other_name.$script" "$@" \
    >>"$work/maintscripts.log" 2>&1 ||
    fail "$other_name.$script $*: failed"
}
for step in remove deconfigure; do
  maintscript prerm "$step"
  manual "after prerm $step" 13-11
  maintscript postinst "abort-$step"
  manual "after prerm $step and postinst abort-$step" 14-1
done

# same_packages <what> <dir>: dir holds the packages of <packages dir>, byte
# for byte.
same_packages() {
  local want got name
  want=$(cd "$packages" && ls)
  got=$(cd "$2" && ls)
  if [[ $want != "$got" ]]; then
    fail "$1: other package files: $got, want $want"
    return
  fi
  for name in $want; do
    cmp -s "$packages/$name" "$2/$name" && continue
    fail "$1: $name differs:"
    diff <(dpkg-deb -c "$packages/$name" | awk '{print $1, $2, $6}') \
      <(dpkg-deb -c "$2/$name" | awk '{print $1, $2, $6}') || true
  done
}
for mask in 077 002; do
  (umask "$mask" && build_packages "$source_dir" "$build" "$work/packages-$mask")
  same_packages "umask $mask, after a run for 14_1 in the same build directory" "$work/packages-$mask"
done
"$here/lintian.sh" "$work/packages-077" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; fail "lintian, packages built under umask 077"; }
finish "one build directory: another tree's packages and alternative, then under umask 077 and 002 the same packages as the first build"
