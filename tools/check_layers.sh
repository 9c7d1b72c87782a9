#!/bin/sh
# Fails when a file of an engine layer includes a header of a layer above its
# own; the order is layers.txt, bottom up.
# With --cycles it prints instead every group of the engine's units (a header
# and its source, named without the extension) that include each other in a
# cycle, and fails when there is one.
# Usage: check_layers.sh [--cycles] [source dir]
set -eu
mode=layers
if [ "${1:-}" = "--cycles" ]; then
    mode=cycles
    shift
fi
cd "${1:-$(dirname "$0")/..}"
layers=$(grep -E '^[a-z]' layers.txt)
# "file header" for every quoted include in the layers' folders.
find $layers \( -name '*.h' -o -name '*.cpp' \) -print | sort | xargs grep -H -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' |
    sed -E 's/^([^:]*):[^"]*"([^"]*)".*/\1 \2/' |
    awk -v mode="$mode" -v order="$(echo $layers)" '
    BEGIN { n = split(order, names, " "); for (i = 1; i <= n; i++) rank[names[i]] = i }
    function layer(path) { sub(/\/.*/, "", path); return path }
    function unit(path) { sub(/\.[^.\/]*$/, "", path); return path }
    mode == "layers" {
        from = layer($1); to = layer($2)
        if ((to in rank) && rank[to] > rank[from]) {
            print $1 ": includes " $2 ", of a layer above " from
            bad = 1
        }
        next
    }
    {
        if (!(layer($2) in rank) || layer($1) == "prims" || layer($1) == "platform") next
        a = unit($1); b = unit($2)
        if (a == b) next
        nodes[a]; nodes[b]
        if (!((a, b) in seen)) { seen[a, b]; out[a] = out[a] " " b }
    }
    # Tarjan: every strongly connected group of more than one unit is a cycle.
    function visit(v,    ws, w, k, m, group, size) {
        index_[v] = low[v] = ++counter; stack[++top] = v; onstack[v] = 1
        m = split(out[v], ws, " ")
        for (k = 1; k <= m; k++) {
            w = ws[k]
            if (!(w in index_)) { visit(w); if (low[w] < low[v]) low[v] = low[w] }
            else if (onstack[w] && index_[w] < low[v]) low[v] = index_[w]
        }
        if (low[v] == index_[v]) {
            group = ""; size = 0
            do { w = stack[top--]; onstack[w] = 0; group = group " " w; size++ } while (w != v)
            if (size > 1) { print "cycle of " size " units:" group; bad = 1 }
        }
    }
    END {
        if (mode == "cycles") for (v in nodes) if (!(v in index_)) visit(v)
        exit bad
    }'
