# SPDX-License-Identifier: Apache-2.0
# Shared by scripts/abi-baseline and tests/packaging/abi-check.sh: the
# libraries whose ABI is recorded, where the baseline lives, and how a
# library's ABI is read (abidw of abigail-tools, from the debug information
# of the package build: every exported function and variable with the types
# it reaches).

# "<path below the package build directory>:<baseline name>"; the path is
# the link a build against the library uses, so it names whatever SONAME the
# build has (the baseline records it).
OVREL_ABI_LIBRARIES=(
  "src/libovrelConfig.so:libovrelConfig"
  "platform/zaq/libzaqUtil.so:libzaqUtil"
)
OVREL_ABI_DIR=abi

# ovrel_abi_dump <library> <output file>
ovrel_abi_dump() {
  abidw --no-corpus-path --no-comp-dir-path --no-show-locs --type-id-style hash \
    --out-file "$2" "$1"
}
