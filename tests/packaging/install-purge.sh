#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the runtime, tool and development packages into a throw-away root
# (dpkg --root, maintainer scripts run outside a chroot with DPKG_ROOT set),
# then, with nothing in LD_LIBRARY_PATH:
#   - runs the installed tool through a whole identity session;
#   - builds tests/tools/consumer against the installed -dev package with
#     CMake and with pkg-config, and runs its hosts where their run path
#     points (the root's tree mounted at its place in a private mount
#     namespace): host.cpp, and interface_host.cpp, which uses every name of
#     the exported interface;
#   - derives the dependency of a deployed host on the runtime package with
#     dpkg-shlibdeps (its shlibs file), and checks that the major version,
#     the SONAMEs, the runtime package's name and the symbols' version node
#     agree;
#   - renders the man page (the alternative ovrel-config.1.gz) with man -l and checks that it names every
#     command and option of the tool's help, and completes a command line
#     with the installed bash completion;
# and finally purges the packages and finds nothing left but the machine's
# identity in globalcfg, which the maintainer scripts keep.
#   install-purge.sh <packages dir> <source dir> <work dir>
set -euo pipefail
source "$(dirname "$0")/check-support.sh"
packages=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
work=$(fresh_dir "$3")
unset LD_LIBRARY_PATH

runtime_deb=$(runtime_deb "$packages")
runtime=$(dpkg-deb -f "$runtime_deb" Package)
tool_deb=$(package_deb "$packages" 'ovrel-config-*')
tool_package=$(dpkg-deb -f "$tool_deb" Package)
dev_deb=$(package_deb "$packages" 'libovrelconfig-*-dev')
dev_package=$(dpkg-deb -f "$dev_deb" Package)
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" \
  "$root/etc/alternatives" "$root/var/lib/dpkg/alternatives"
touch "$root/var/lib/dpkg/status"
dpkg_root() {
  # The root holds no libc6 or jsoncpp packages: their files are the
  # host's, so the dependencies are not checked here.
  dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@"
}

# expect <what> <text> <extended regex>
expect() {
  grep -Eq -- "$3" <<<"$2" || fail "$1: want /$3/ in:
$2"
}

dpkg_root -i "$runtime_deb" "$tool_deb" "$dev_deb" >"$work/dpkg-install.log" 2>&1 ||
  { cat "$work/dpkg-install.log"; exit 1; }

# The tree the packages hold, with the install root read from the package.
tool=$(dpkg-deb -c "$tool_deb" | awk '$1 ~ /^-rwx/ && $6 ~ /\/ovrel-config$/ {print substr($6, 3)}')
version_dir=/$(dirname "$tool")
install_root=$(dirname "$(dirname "$version_dir")")
tool="$root/$tool"
globalcfg="$root$install_root/globalcfg"

[[ $(stat -c '%a %U' "$globalcfg") == "700 root" ]] ||
  fail "postinst: $globalcfg is $(stat -c '%a %U' "$globalcfg"), want 700 root"

# The tool, started from the package as an operator would.
"$tool" init-key >/dev/null || fail "init-key"
[[ $(stat -c '%a' "$globalcfg/ui_ud.key") == 600 ]] || fail "ui_ud.key is not mode 0600"
uuid="6B29FC40-CA47-1067-B31D-00DD010662DA"
# The UUID goes through standard input: a command line is visible to every user.
echo "$uuid" | "$tool" seal-uuid - 7 >/dev/null || fail "seal-uuid"
"$tool" set-identity-ip 10.1.2.3 >/dev/null || fail "set-identity-ip"
"$tool" cache-execve-symbol do_execve_sym >/dev/null || fail "cache-execve-symbol"
show=$("$tool" show --json) || fail "show --json"
expect "show --json" "$show" "\"machine_uuid\" : \"$uuid\""
expect "show --json" "$show" '"identity_ip" : "10.1.2.3"'
expect "show --json" "$show" '"do_execve_symbol" : "do_execve_sym"'

# Consumers built against the installed -dev package.
prefix="$root$install_root"
cmake -S "$source_dir/tests/tools/consumer" -B "$work/consumer-cmake" \
  "-DCMAKE_PREFIX_PATH=$prefix" >"$work/consumer-cmake.log" 2>&1 &&
  cmake --build "$work/consumer-cmake" >>"$work/consumer-cmake.log" 2>&1 ||
  { cat "$work/consumer-cmake.log"; fail "consumer with CMake: build"; }
pc_flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs ovrelConfig)
# shellcheck disable=SC2086 # the flags are words
c++ -std=c++17 "$source_dir/tests/tools/consumer/host.cpp" $pc_flags \
  -o "$work/consumer-pkgconfig" || fail "consumer with pkg-config: build"
# shellcheck disable=SC2086 # the flags are words
c++ -std=c++17 "$source_dir/tests/tools/consumer/interface_host.cpp" $pc_flags \
  -o "$work/interface-pkgconfig" || fail "interface host with pkg-config: build"
# at_place <command>...: runs the command with the root's tree at its place.
at_place() {
  if [[ $(id -u) -ne 0 ]] || ! unshare --mount true 2>/dev/null; then
    LD_LIBRARY_PATH="$root$version_dir" "$@"
    return
  fi
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare --mount --propagation private bash -c 'mkdir -p "$2" && mount --bind "$1$2" "$2" && shift 2 && "$@"' \
    _ "$root" "$install_root" "$@"
}
for host in "$work/consumer-cmake/consumer_host" "$work/consumer-pkgconfig"; do
  readelf -dW "$host" | grep -q "R.*PATH.*$version_dir" ||
    fail "$host: no run path $version_dir: $(readelf -dW "$host" | grep PATH)"
  output=$(at_place "$host" 2>"$work/host-stderr") || fail "$host does not start: $(cat "$work/host-stderr")"
  [[ $output == "ovrel_00_00 1024" ]] || fail "$host printed '$output', want 'ovrel_00_00 1024'"
done
for host in "$work/consumer-cmake/interface_host" "$work/interface-pkgconfig"; do
  scratch=$(fresh_dir "$host-scratch")
  output=$(at_place "$host" "$scratch" 2>"$work/host-stderr") ||
    fail "$host does not run: $(cat "$work/host-stderr")"
  [[ $output == "every exported name used: ip 198.51.100.3" ]] || fail "$host printed '$output'"
done

# A host as deployed (its run path the client version directory on the
# target) depends on the runtime package through the package's shlibs.
# shellcheck disable=SC2086
c++ -std=c++17 "$source_dir/tests/tools/consumer/host.cpp" $pc_flags \
  "-Wl,-rpath,$version_dir" -o "$work/deployed-host" || fail "deployed host: build"
dpkg-deb -R "$runtime_deb" "$work/runtime-tree"
mkdir -p "$work/shlibdeps/debian"
touch "$work/shlibdeps/debian/control"
depends=$(cd "$work/shlibdeps" &&
  dpkg-shlibdeps -O -S"$work/runtime-tree" "$work/deployed-host" 2>&1) ||
  fail "dpkg-shlibdeps: $depends"
version=$(dpkg-deb -f "$runtime_deb" Version)
expect "dpkg-shlibdeps" "$depends" "shlibs:Depends=.*$runtime \(>= $version\)"
grep -q "warning: .*shlibs" <<<"$depends" && fail "dpkg-shlibdeps warns about the shlibs file: $depends"

# The major version is the SONAME number of both libraries, the runtime
# package is named after it, and every export carries its version node: a
# module built against another major version finds no library of its
# SONAME and no symbol of its version, never a library of another ABI.
number=${runtime#libovrelconfig}
number=${number%%-*}
[[ $number == "${version%%.*}" ]] ||
  fail "runtime package $runtime: want libovrelconfig<major version>-<tree> for version $version"
for library in libovrelConfig libzaqUtil; do
  file="$root$version_dir/$library.so"
  soname=$(readelf -dW "$file" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [[ $soname == "$library.so.$number" ]] ||
    fail "$library: SONAME '$soname', want '$library.so.$number' (package $runtime)"
  nodes=$(nm -D --defined-only --with-symbol-versions "$file" |
    awk '$2 == "A" {print $3; next}  # the version node itself
         {n = split($3, part, "@"); print(n > 1 ? part[n] : "(none)")}' | sort -u)
  grep -qx "OVREL_$number" <<<"$nodes" && ! grep -vqE "^OVREL_$number(\.[0-9]+)?$" <<<"$nodes" ||
    fail "$library: version nodes '${nodes//$'\n'/ }', want OVREL_$number and OVREL_$number.<minor> alone"
done

# The man page renders and names everything the tool's help names.
# The alternatives' links are absolute, as on the target: followed in the root.
alternative() {
  [[ $(readlink "$root$1") == "/etc/alternatives/$2" ]] || fail "$1 is no link to the alternative $2"
  printf '%s\n' "$root$(readlink "$root/etc/alternatives/$2")"
}
man_page=$(alternative /usr/share/man/man1/ovrel-config.1.gz ovrel-config.1.gz)
rendered=$(MANWIDTH=80 man --warnings -l "$man_page" 2>"$work/man-warnings") ||
  fail "man -l $man_page"
[[ ! -s $work/man-warnings ]] || fail "man warnings: $(cat "$work/man-warnings")"
help=$("$tool" --help)
for command in $(sed -n 's/^  \([a-z][a-z-]*\)  .*/\1/p' <<<"$help"); do
  expect "the man page" "$rendered" "^ *$command( |$)"
  for option in $("$tool" "$command" --help | grep -Eo -- '--[a-z]+' | sort -u); do
    expect "the man page ($command)" "$rendered" -- "$option"
  done
done
for option in -h -V; do
  expect "the man page" "$rendered" -- "$option,"
done

# The bash completion offers the commands of the tool's help and completes
# a command's options.
completion=$(alternative /usr/share/bash-completion/completions/ovrel-config \
  ovrel-config.bash-completion)
complete_line() {
  bash -c 'source /usr/share/bash-completion/bash_completion; source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _ovrel_config ovrel-config "${COMP_WORDS[COMP_CWORD]}"; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$completion" "$@"
}
commands=$(sed -n 's/^  \([a-z][a-z-]*\)  .*/\1/p' <<<"$help" | sort)
[[ $(complete_line ovrel-config "" | sort) == "$commands" ]] ||
  fail "completion of 'ovrel-config ' does not offer exactly the commands of --help"
expect "completion of 'ovrel-config se'" "$(complete_line ovrel-config se)" "^set-identity-ip$"
expect "completion of 'ovrel-config init-key --'" "$(complete_line ovrel-config init-key --)" "^--force$"

# Purge: only the machine's identity stays.
dpkg_root --purge "$dev_package" "$tool_package" "$runtime" >"$work/dpkg-purge.log" 2>&1 ||
  { cat "$work/dpkg-purge.log"; exit 1; }
left=$(cd "$root" && find . -path ./var -prune -o -print | sort)
want=$(printf '%s\n' . ./etc ./etc/alternatives ./usr ./usr/local "./${install_root#/}" \
  "./${install_root#/}/globalcfg" "./${install_root#/}/globalcfg/identify_ip" \
  "./${install_root#/}/globalcfg/ui_ud" "./${install_root#/}/globalcfg/ui_ud.key" | sort)
[[ $left == "$want" ]] || fail "after purge, want only the identity in globalcfg; left:
$left"
finish "install, tool session, CMake and pkg-config consumers, shlibs, man page, completion and purge: passed"
