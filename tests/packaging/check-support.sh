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
