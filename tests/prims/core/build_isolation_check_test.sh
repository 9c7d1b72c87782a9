#!/bin/sh
# The isolation check on objects of its own: a per-build unit defining an
# inline function that any other build could define too fails it, naming
# the function; one whose shared code lies in its build's namespace, or
# carries its build's suffix, passes, and so does a tree with no per-build
# object at all.
# Usage: build_isolation_check_test.sh <C++ compiler> <check script>
set -eu
cxx=$1
check=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# $1: the unit's source; a tree of one per-build object of it.
tree() {
    rm -rf "$work/build"
    obj="$work/build/prims/demo/CMakeFiles/prims_demo.dir"
    mkdir -p "$obj"
    printf '%s\n' "$1" >"$work/unit.cpp"
    # Unoptimised, so that the inline function is emitted as a weak symbol.
    "$cxx" -O0 -c "$work/unit.cpp" -o "$obj/demo_avx2.cpp.o"
}

status=0
tree 'inline int Twice(int v) { return v * 2; }
int DemoEntry_avx2(int v) { return Twice(v); }'
if out=$("$check" "$work/build" 2>&1); then
    echo "FAILED: a shared inline function in a per-build unit passes the check"
    status=1
elif ! printf '%s\n' "$out" | grep -q 'Twice(int)'; then
    echo "FAILED: the check does not name the shared function:"
    printf '%s\n' "$out"
    status=1
fi

tree 'namespace prim_avx2 { inline int Twice(int v) { return v * 2; } }
extern "C" __attribute__((weak)) int half_avx2(int v) { return v / 2; }
int DemoEntry_avx2(int v) { return prim_avx2::Twice(v) + half_avx2(v); }'
if ! out=$("$check" "$work/build" 2>&1); then
    echo "FAILED: a unit whose shared code is its build's own fails the check:"
    printf '%s\n' "$out"
    status=1
fi
rm -rf "$work/build"
mkdir -p "$work/build/prims/demo/CMakeFiles/prims_demo.dir"
if ! out=$("$check" "$work/build" 2>&1); then
    echo "FAILED: a tree with no per-build object fails the check:"
    printf '%s\n' "$out"
    status=1
fi
exit $status
