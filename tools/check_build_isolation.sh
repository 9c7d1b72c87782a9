#!/bin/sh
# Fails when a per-build object of the primitives defines a weak (COMDAT) symbol
# that another build could also define: the linker keeps one copy for all, so
# code compiled for AVX-512 could end up running in the SSSE3 build.
# Usage: check_build_isolation.sh <build dir>
set -eu
dir="$1"
list=$(mktemp)
trap 'rm -f "$list"' EXIT
find "$dir/prims" -path '*prims_*.dir/*' -name '*.cpp.o' | grep -E '_(ssse3|sse4|avx|avx2|avx512)\.cpp\.o$' >"$list" || true
[ -s "$list" ] || exit 0
# One nm for all objects (a few when the list is long), each line led by its
# object's path: a loaded machine pays for one process, not one per object.
xargs nm -A -C --defined-only <"$list" | awk '
    {
        at = index($0, ".cpp.o:")
        obj = substr($0, 1, at + 5)
        split(substr($0, at + 7), f, " ")
        if (f[2] !~ /^[WVui]$/) next
        build = obj; sub(/\.cpp\.o$/, "", build); sub(/.*_/, "", build)
        name = substr($0, at + 7); sub(/^[^ ]+ [^ ]+ /, "", name)
        if (index(name, "prim_" build "::") == 1) next
        if (name ~ ("_" build "$")) next
        if (name ~ /^DW\.ref\./) next  # exception-personality data, not code
        if (!(obj in seen)) { seen[obj] = 1; print obj ": shared symbols in a per-build unit:" }
        print "    " name
        bad = 1
    }
    END { exit bad }'
