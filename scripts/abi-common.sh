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

# ovrel_abi_dump <library> <output file> <public headers dir>: with the
# source location of each type (relative: the build maps its paths), which
# tells public types from private ones. Types that
# no installed header defines (the lock algorithms, the record's state) are
# left out; hosts never allocate them or depend on their layout, so only
# the pointers to them are part of the ABI, and they may grow. Every
# exported function, with its full signature, stays.
ovrel_abi_dump() {
  abidw --no-corpus-path --no-comp-dir-path --type-id-style hash \
    --headers-dir "$3" --drop-private-types --out-file "$2" "$1"
}

# ovrel_abi_diff <baseline .abi> <library> <public headers dir>: abidiff of
# the two, the library read as ovrel_abi_dump reads it.
ovrel_abi_diff() {
  abidiff --hd2 "$3" --drop-private-types "$1" "$2"
}
