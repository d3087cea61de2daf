#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails when a shipped library carries the tests' call table under its
# system-call wrappers (g_systemCalls, CSystemCalls and its entries),
# exported or local: the shipped libraries call the system directly.
#   check_direct_calls.sh <nm> <library>...
set -euo pipefail
nm_tool=$1
shift

status=0
for library in "$@"; do
  # The whole symbol table, local symbols included, not only the exports.
  symbols=$("$nm_tool" -C "$library")
  # Without a symbol table there is nothing to prove: the wrappers must show.
  if ! grep -q 'zaq::posix::' <<<"$symbols"; then
    echo "FAIL: $library lists no symbol of zaq::posix (stripped?)"
    status=1
    continue
  fi
  table=$(grep -E 'g_systemCalls|SystemCalls' <<<"$symbols" || true)
  if [[ -n $table ]]; then
    echo "FAIL: $library holds the tests' system-call table:"
    sed 's/^/  /' <<<"$table"
    status=1
    continue
  fi
  echo "$library: every wrapper calls the system directly"
done
exit $status
