#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails when a build of libovrelConfig exports a symbol outside its API.
#   check_exports.sh <nm> <library>
# Allowed: the linker's own symbols and the version nodes (OVREL_<n>,
# OVREL_<n>.<m>); every symbol of the API's classes and free functions
# (members, statics, typeinfo, vtables), of CSingleton and CAtomicInt64,
# and of namespace ovrel; weak instantiations of std
# templates and weak typeinfo of compound types, which GCC gives default
# visibility. A symbol of namespace zaq means utility-library code leaked
# into this library's exports; one of ovrel::detail (or another nested
# namespace of ovrel: tool, test, bench, fuzz) means an internal unit did.
set -euo pipefail
nm_tool=$1
library=$2

# Inline in their header and exported all the same, so that a module that
# declares them out of line or looks them up with dlsym resolves them.
required=(
  'COnlineClientConf::CalcMaxCountWithQueueSizeRatio(long)'
  'COnlineClientConf::IsHeavyModeEnabled()'
)
linker_names='^(_init|_fini|__bss_start|_edata|_end|OVREL_[0-9]+(\.[0-9]+)?)$'
api_names='^(CConfig|CConfigPrivate|COnlineClientConf|IOnlineClientConfNotify|CCurrentVersionCache|CSingleton|CAtomicInt64|GetIntValueFromConf|SetIntValueFromConf|GetJsonString|GetCurrentVersionCachePath|ReadIpFromIpConfig|WriteIpToIpConfig|ovrel)$'
# A mangled name starts with "_Z", an optional special-name code (typeinfo,
# vtable, guard variable, thunk...), "Z" for a function-local entity, "N"
# and qualifiers for a nested name, then the first component: a std
# abbreviation ("St", "Sa", ...) or a length and an identifier.
mangled_lead='^_Z(TC|T[ISVTHW]|G[VR]|Thn?[0-9]+_|Tvn?[0-9]+_n?[0-9]+_)?Z?N?[rVKRO]*'
std_first="${mangled_lead}S[tabsiod]"
named_first="${mangled_lead}([0-9]+)(.*)$"

# The outermost name a mangled C++ symbol belongs to: its namespace or its
# class or function; empty for anything else.
first_component() {
  if [[ $1 =~ $named_first ]]; then
    local length=${BASH_REMATCH[2]}
    printf '%s' "${BASH_REMATCH[3]:0:length}"
  fi
}

# nm lists both forms in the same symbol-table order (--no-sort).
listing=$(paste -d '\t' \
  <("$nm_tool" -D --defined-only --no-sort "$library") \
  <("$nm_tool" -D --defined-only --no-sort -C "$library"))

count=0
found=()
unexpected=()
weak_std=()
weak_typeinfo=()
while IFS=$'\t' read -r raw demangled; do
  [[ -n $raw ]] || continue
  read -r _ type mangled <<<"$raw"
  demangled=${demangled#* }
  demangled="$type ${demangled#* }"
  count=$((count + 1))
  # Without its version ("@@OVREL_<n>"), as the required names are spelled.
  name=${demangled#* }
  found+=("${name%%@*}")
  if [[ $mangled =~ $linker_names ]]; then
    continue
  elif [[ $mangled =~ $std_first ]]; then
    if [[ $type == [WVu] ]]; then
      weak_std+=("$demangled")
    else
      unexpected+=("$demangled   (std symbol that is not weak)")
    fi
    continue
  fi
  first=$(first_component "$mangled")
  if [[ -z $first && $mangled =~ ^_ZT[IS] && $type == V ]]; then
    # typeinfo of a pointer, function or built-in type ("void (*)()"), which
    # GCC emits weak wherever std::function or a throw needs it.
    if [[ $mangled =~ [^0-9]3zaq ]]; then
      unexpected+=("$demangled   (names a type of namespace zaq)")
    else
      weak_typeinfo+=("$demangled")
    fi
  elif [[ $first == ovrel && $mangled =~ 5ovrel(6detail|4tool|4test|5bench|4fuzz) ]]; then
    unexpected+=("$demangled   (internal namespace of ovrel)")
  elif [[ $first == zaq ]]; then
    unexpected+=("$demangled   (namespace zaq belongs to libzaqUtil)")
  elif ! [[ $first =~ $api_names ]]; then
    unexpected+=("$demangled")
  fi
done <<<"$listing"

echo "$library: $count exported symbols"
if ((${#weak_std[@]} > 0)); then
  echo "weak std instantiations (${#weak_std[@]}):"
  printf '  %s\n' "${weak_std[@]}"
fi
if ((${#weak_typeinfo[@]} > 0)); then
  echo "weak typeinfo of compound types (${#weak_typeinfo[@]}):"
  printf '  %s\n' "${weak_typeinfo[@]}"
fi
if ((count == 0)); then
  echo "FAIL: no exported symbols listed"
  exit 1
fi
for name in "${required[@]}"; do
  if ! printf '%s\n' "${found[@]}" | grep -qxF -- "$name"; then
    unexpected+=("$name   (required, but not exported)")
  fi
done
if ((${#unexpected[@]} > 0)); then
  echo "FAIL: symbols outside the API or missing from it (${#unexpected[@]}):"
  printf '  %s\n' "${unexpected[@]}"
  exit 1
fi
echo "every exported symbol belongs to the API"
