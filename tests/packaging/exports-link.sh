#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every exported declaration of the installed headers is exported by the
# libraries: clang lists the declarations of the development package's
# headers (its AST, with each declaration's mangled name); every function
# and static data member that OVREL_API or ZAQ_API marks (itself or its
# class) and that the headers do not define inline, delete or leave pure
# becomes a reference in a generated host, which must link against the
# runtime package's libraries and start. Then the interface host
# (tests/tools/consumer/interface_host.cpp), which spells out every name of
# the exported interface by hand, is built against the packages through the
# CMake package and through the pkg-config file, and must run: a name
# missing from the headers or from the exports fails it either way.
#   exports-link.sh <packages dir> <work dir>
set -euo pipefail
source "$(dirname "$0")/check-support.sh"
packages=$1
work=$(fresh_dir "$2")
dpkg-deb -x "$(runtime_deb "$packages")" "$work/tree"
dpkg-deb -x "$(package_deb "$packages" 'libovrelconfig-*-dev')" "$work/tree"
include=$(find "$work/tree" -type d -path '*/include/ovrel' | head -1)
libdir=$(dirname "$(find "$work/tree" -name 'libovrelConfig.so' | head -1)")

{
  for header in "$include"/*.h "$include"/zaq/*.h; do
    echo "#include \"${header#"$include"/}\""
  done
} >"$work/all-headers.cpp"
# shellcheck disable=SC2046 # the flags are words
clang++ -std=c++17 -fsyntax-only -I"$include" $(pkg-config --cflags jsoncpp) -Xclang -ast-dump=json \
  "$work/all-headers.cpp" >"$work/ast.json"

python3 - "$work/ast.json" "$include" "$work/host.cpp" <<'PY'
import json, sys
ast_file, include, out = sys.argv[1:]
ast = json.load(open(ast_file))
names = {}

texts = {}

def attr_text(attr, file):
    # The attribute's spelling (in the header, or in the export macro's).
    begin = attr.get("range", {}).get("begin", {})
    where = begin.get("spellingLoc", begin)
    path, offset = where.get("file", file), where.get("offset")
    if path is None or offset is None:
        return ""
    if path not in texts:
        texts[path] = open(path, errors="replace").read()
    return texts[path][offset:offset + 40]

def visible(node, file=None):
    # A visibility attribute of the declaration itself that is not hidden.
    return any(c.get("kind") == "VisibilityAttr" and "hidden" not in attr_text(c, file)
               for c in node.get("inner", []))

def hidden(node, file):
    return any(c.get("kind") == "VisibilityAttr" and "hidden" in attr_text(c, file)
               for c in node.get("inner", []))

def has_body(node):
    return any(c.get("kind") == "CompoundStmt" for c in node.get("inner", []))

def walk(node, exported_class, file):
    loc = node.get("loc", {})
    file = loc.get("file", loc.get("expansionLoc", {}).get("file", file))
    kind = node.get("kind")
    if node.get("isImplicit"):
        return
    if kind in ("ClassTemplateDecl", "FunctionTemplateDecl", "ClassTemplateSpecializationDecl"):
        return
    if kind == "CXXRecordDecl":
        exported = visible(node, file)
        for c in node.get("inner", []):
            walk(c, exported, file)
        return
    if kind in ("FunctionDecl", "CXXMethodDecl", "CXXConstructorDecl", "CXXDestructorDecl", "VarDecl"):
        marked = (visible(node, file) or exported_class and kind != "FunctionDecl") and not hidden(node, file)
        inline = has_body(node) or node.get("inline") or node.get("constexpr")
        skip = (node.get("explicitlyDeleted") or node.get("explicitlyDefaulted") or node.get("pure")
                or (inline and not visible(node, file)) or (kind == "VarDecl" and node.get("init")))
        if marked and not skip and file and file.startswith(include) and "mangledName" in node:
            names[node["mangledName"]] = node.get("name", "")
        return
    for c in node.get("inner", []):
        walk(c, exported_class, file)

walk(ast, False, None)
with open(out, "w") as f:
    f.write("// Generated: one reference to every exported declaration.\n#include <cstdio>\n")
    for i, mangled in enumerate(sorted(names)):
        f.write('extern "C" char g_ref%d __asm__("%s");\n' % (i, mangled))
    f.write("static const void* const kRefs[] = {\n")
    for i in range(len(names)):
        f.write("  &g_ref%d,\n" % i)
    f.write("};\nint main() { std::printf(\"%zu\\n\", sizeof kRefs / sizeof kRefs[0]); }\n")
print(len(names))
PY
count=$(grep -c '__asm__' "$work/host.cpp")
# shellcheck disable=SC2046 # the flags are words
if ! c++ "$work/host.cpp" -L"$libdir" $(pkg-config --libs jsoncpp) -Wl,--no-as-needed -lovrelConfig -lzaqUtil \
     -Wl,-rpath,"$libdir" -o "$work/host" 2>"$work/link.log"; then
  fail "declarations of the installed headers that the libraries do not export:
$(grep -o "undefined reference to \`[^']*'" "$work/link.log" | sort -u | c++filt)"
elif [[ $("$work/host") != "$count" ]]; then
  fail "the host referencing every exported declaration does not start"
else
  echo "a host referencing each of the $count exported declarations of the installed headers links and starts"
fi
((count > 50)) || fail "only $count exported declarations found in $include: the listing is broken"

# The packaged tree's prefix (<prefix>/include/ovrel) and its pkg-config
# directory; the hosts' own run path names the target's directory, so the
# packaged libraries are found through LD_LIBRARY_PATH.
prefix=${include%/include/ovrel}
pc_dir=$(dirname "$(find "$work/tree" -name ovrelConfig.pc | head -1)")
consumer=$(cd "$(dirname "$0")/../tools" && pwd)
for mode in cmake pkgconfig; do
  if LD_LIBRARY_PATH=$libdir cmake "-DMODE=$mode" "-DPREFIX=$prefix" "-DPKGCONFIG_DIR=${pc_dir#"$prefix"/}"        "-DSOURCE_DIR=$consumer/consumer" "-DWORK_DIR=$work/consumer-$mode" "-DCXX=c++"        -DCXX_FLAGS= -DLINKER_FLAGS= -P "$consumer/BuildConsumer.cmake" >"$work/consumer-$mode.log" 2>&1; then
    echo "$mode consumer: the interface host, using every exported name, builds, links and runs"
  else
    fail "$mode consumer: the interface host does not build, link or run against the packages:
$(grep -E "error|undefined reference|FAIL|failed|printed" "$work/consumer-$mode.log" | c++filt | sort -u | head -60)"
  fi
done
finish
