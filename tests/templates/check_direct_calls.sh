#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails when a build of libzaqUtil carries the tests' call table under its
# system-call wrappers (g_systemCalls and its entries), exported or local:
# the shipped library calls the system directly.
#   check_direct_calls.sh <nm> <library>
set -euo pipefail
nm_tool=$1
library=$2

# The whole symbol table, local symbols included, not only the exports.
symbols=$("$nm_tool" -C "$library")
# Without a symbol table there is nothing to prove: the wrappers must show.
if ! grep -q 'zaq::posix::' <<<"$symbols"; then
  echo "FAIL: $library lists no symbol of zaq::posix (stripped?)"
  exit 1
fi
table=$(grep -E 'g_systemCalls|SystemCalls' <<<"$symbols" || true)
if [[ -n $table ]]; then
  echo "FAIL: $library holds the tests' system-call table:"
  sed 's/^/  /' <<<"$table"
  exit 1
fi
echo "$library: every wrapper calls the system directly"
