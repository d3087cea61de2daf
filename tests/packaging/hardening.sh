#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks every ELF file of the runtime and tool packages: built with Debian's
# hardening flags (immediate binding, read-only relocations, stack
# protector, fortified calls, PIE for the tool), stripped, and its debug
# symbols in the -dbgsym package under its build ID (compressed, mode 0644),
# and no .comment section.
#   hardening.sh <packages dir> <work dir>
set -euo pipefail
source "$(dirname "$0")/check-support.sh"
packages=$1
work=$(fresh_dir "$2")
for deb in "$(runtime_deb "$packages")" "$(package_deb "$packages" 'ovrel-config-*')"; do
  package=$(dpkg-deb -f "$deb" Package)
  dpkg-deb -x "$deb" "$work/runtime"
  dpkg-deb -x "$(ls "$packages/$package"-dbgsym_*.ddeb)" "$work/dbgsym"
done

# hardening-check options per file. libovrelConfig's fortifiable calls
# (memcpy, memmove, memset, gethostname) all have sizes that the compiler
# proves in bounds, so none of them becomes a checked call; the fortified
# build shows in libzaqUtil and the tool, which have such calls.
extra_options() {
  case $1 in
    libovrelConfig.so.*) echo --nofortify ;;
  esac
}

count=0
while IFS= read -r -d '' file; do
  file --brief "$file" | grep -q '^ELF' || continue
  count=$((count + 1))
  name=$(basename "$file")
  dynamic=$(readelf -dW "$file")
  segments=$(readelf -lW "$file")
  symbols=$(readelf --dyn-syms -W "$file")
  sections=$(readelf -SW "$file")
  grep -q "BIND_NOW" <<<"$dynamic" || fail "$name: no BIND_NOW (-z now)"
  grep -q "GNU_RELRO" <<<"$segments" || fail "$name: no GNU_RELRO segment (-z relro)"
  grep -q "__stack_chk_fail" <<<"$symbols" || fail "$name: no stack protector (__stack_chk_fail)"
  if [[ $name == ovrel-config ]]; then
    grep -Eq "FLAGS_1.*PIE" <<<"$dynamic" || fail "$name: not a PIE"
    grep -q "_chk@" <<<"$symbols" || fail "$name: no fortified call (_FORTIFY_SOURCE)"
  fi
  grep -Eq " \.(debug_info|symtab) " <<<"$sections" && fail "$name: not stripped"
  grep -q " \.comment " <<<"$sections" && fail "$name: has a .comment section"
  build_id=$(readelf -nW "$file" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
  debug="$work/dbgsym/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
  [[ -n $build_id && -f $debug ]] || fail "$name: no debug symbols for build ID '$build_id'"
  [[ -f $debug ]] && ! readelf -SW "$debug" 2>/dev/null | grep -q " \.debug_info " &&
    fail "$name: $debug holds no debug information"
  [[ -f $debug ]] && ! readelf -SW "$debug" | grep -A1 " \.debug_info " | grep -q "C" &&
    fail "$name: $debug is not compressed"
  [[ -f $debug && $(stat -c %a "$debug") != 644 ]] && fail "$name: $debug is mode $(stat -c %a "$debug"), want 644"
  # Stack clash protection and control-flow protection are not among the
  # flags of dpkg-buildflags on this release; hardening-check reports them.
  # shellcheck disable=SC2046 # no option, or one word
  if ! report=$(hardening-check $(extra_options "$name") --nocfprotection "$file"); then
    fail "$name: hardening-check:"
    echo "$report"
  fi
  echo "$name: hardened, stripped, debug symbols $build_id"
done < <(find "$work/runtime" -type f -print0)
((count == 3)) || fail "want 3 ELF files in the runtime and tool packages, found $count"
finish
