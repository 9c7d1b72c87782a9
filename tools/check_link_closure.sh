#!/bin/sh
# Fails when a program's link took in an object of the engine's layer
# libraries (libengine_<layer>.a) that none of the patterns allows, or did not
# take in the object it is about. Reads the "Archive member included" part of
# the GNU linker's map (-Wl,-Map); names members as <library>/<object>, for
# example engine_raw/raw_loader.cpp.o. Other libraries are not judged.
# Usage: check_link_closure.sh <map file> <required member> <allowed pattern>...
set -eu
map="$1"
required="$2"
shift 2
members=$(awk '
    /^Archive member included/ { inside = 1; next }
    inside && /^(Discarded input sections|Allocating common symbols|Memory Configuration)/ { exit }
    inside && /^[^ \t].*\.a\(.*\)$/ {
        lib = $0; sub(/\(.*/, "", lib); sub(/.*\//, "", lib); sub(/^lib/, "", lib); sub(/\.a$/, "", lib)
        obj = $0; sub(/.*\(/, "", obj); sub(/\)$/, "", obj)
        if (lib ~ /^engine_/) print lib "/" obj
    }' "$map" | sort -u)
status=0
found=0
for member in $members; do
    [ "$member" = "$required" ] && found=1
    allowed=0
    for pattern in "$@"; do
        case "$member" in $pattern) allowed=1 ;; esac
    done
    if [ $allowed = 0 ]; then
        echo "linked and not allowed: $member"
        status=1
    fi
done
if [ $found = 0 ]; then
    echo "not linked: $required"
    status=1
fi
echo "engine objects linked:" $members
exit $status
