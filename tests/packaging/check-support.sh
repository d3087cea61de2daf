# SPDX-License-Identifier: Apache-2.0
# Sourced by the package checks: a fresh work directory and failure
# bookkeeping.

# fresh_dir <dir>: empties or creates dir and prints its absolute path.
fresh_dir() {
  rm -rf "$1"
  mkdir -p "$1"
  (cd "$1" && pwd)
}

# runtime_deb <packages dir>: prints the runtime package's file, the one
# named after the SONAME number (libovrelconfig<n>_*.deb); fails unless
# there is exactly one.
runtime_deb() {
  local debs=("$1"/libovrelconfig[0-9]*_*.deb)
  if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
    echo "want one runtime package libovrelconfig<n>_*.deb in $1, found: ${debs[*]}" >&2
    return 1
  fi
  printf '%s\n' "${debs[0]}"
}

# fail <message>: reports one failure; the check ends with finish.
failed=0
fail() {
  echo "FAIL: $1"
  failed=1
}

# finish [<message on success>]: exits 0 after no failure (printing the
# message), 1 otherwise.
finish() {
  if ((failed == 0)) && (($# > 0)); then
    echo "$1"
  fi
  exit "$failed"
}

# package_deb <packages dir> <package name pattern>: prints the one .deb of
# the packages whose name matches (a shell pattern, e.g. 'ovrel-config-*');
# fails unless there is exactly one.
package_deb() {
  local debs=() deb
  for deb in "$1"/*.deb; do
    # shellcheck disable=SC2053 # a pattern
    [[ $(dpkg-deb -f "$deb" Package) == $2 ]] && debs+=("$deb")
  done
  if ((${#debs[@]} != 1)); then
    echo "want one package $2 in $1, found: ${debs[*]}" >&2
    return 1
  fi
  printf '%s\n' "${debs[0]}"
}

# in_sandbox <work dir> <command>...: runs the command as root in a private
# mount namespace where /usr, /etc and /var are overlays whose changes go
# to <work dir>/sandbox (so dpkg and apt-get change the host's copy only
# there: its packages, its dpkg database, /usr/local) and /run/lock is
# private. Answers 77 when namespaces or overlays are not available.
in_sandbox() {
  local sandbox="$1/sandbox"
  shift
  if [[ $(id -u) -ne 0 ]] || ! unshare --mount true 2>/dev/null; then
    return 77
  fi
  mkdir -p "$sandbox"
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare --mount --propagation private bash -c '
    set -euo pipefail
    sandbox=$1
    shift
    for dir in usr etc var; do
      mkdir -p "$sandbox/$dir.upper" "$sandbox/$dir.work"
      mount -t overlay "ovrel-$dir" \
        -o "lowerdir=/$dir,upperdir=$sandbox/$dir.upper,workdir=$sandbox/$dir.work" "/$dir"
    done
    mount -t tmpfs ovrel-lock /run/lock
    "$@"
  ' _ "$sandbox" "$@"
}

# build_packages <source dir> <build dir> <out dir> [<cmake option>...]:
# scripts/package of <source dir>, quietly; prints the log on failure.
build_packages() {
  local source=$1 build=$2 out=$3
  shift 3
  mkdir -p "$(dirname "$build")"
  OVREL_PACKAGE_BUILD_DIR="$build" OVREL_PACKAGE_OUT_DIR="$out" \
    "$source/scripts/package" "$@" >"$build.log" 2>&1 || { cat "$build.log"; return 1; }
}

# scratch_root <dir>: an empty dpkg root (dpkg --root) in dir, with the
# directories the tool package's alternative needs.
scratch_root() {
  mkdir -p "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates" \
    "$1/etc/alternatives" "$1/var/lib/dpkg/alternatives"
  touch "$1/var/lib/dpkg/status"
}

# dpkg_root <root> <dpkg argument>...: dpkg on a scratch root, the
# maintainer scripts run outside a chroot with DPKG_ROOT set. The root
# holds no libc6 or jsoncpp packages (their files are the host's), so the
# dependencies are not checked.
dpkg_root() {
  local root=$1
  shift
  dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@"
}
