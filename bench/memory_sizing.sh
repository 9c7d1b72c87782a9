#!/bin/sh
# A batch side by side (`--set batchImagesOneByOne=NO`) before and after the
# run sized itself to its memory: 8 files, the sample as `make demo` makes
# it (4 EOS R CR3s and 4 EOS 6D CR2s, ISO 12800), on six processors
# (taskset -c; all of them where there are fewer), fresh settings and a
# fresh copy of the files for every run:
# - without a limit: RUNS pairs of runs, BEFORE and AFTER, the order within
#   a pair alternated; wall times, their medians, and the median and range
#   of the pairs' ratios AFTER / BEFORE;
# - in a memory cgroup of its own limited to LIMIT-MB (root, cgroup v1 or
#   v2; left out where none can be made): AFTER side by side against AFTER
#   and BEFORE one file at a time, RUNS runs each, with the cgroup's peak and
#   the processes the kernel killed in it; and BEFORE side by side once, to
#   show how it ends there.
# Each zandrith has its CR3 decoder (zandrith-cr3-decoder) beside it.
#
# usage: bench/memory_sizing.sh BEFORE-ZANDRITH AFTER-ZANDRITH [BUILD-DIR [SAMPLE-CR2 [RUNS [LIMIT-MB]]]]
set -eu
before=$1
after=$2
build=${3:-build/release}
sample=${4:-/usr/share/doc/rawtran/IMG_5952.CR2}
runs=${5:-5}
limit_mb=${6:-700}
fixture=$build/tests/fixtures/cr2_fixture

for tool in "$before" "$after" "$fixture"; do
    [ -x "$tool" ] || { echo "memory_sizing: $tool is missing" >&2; exit 1; }
done
[ -r "$sample" ] || { echo "memory_sizing: $sample is missing" >&2; exit 1; }
[ "$runs" -ge 1 ] || { echo "memory_sizing: at least 1 run" >&2; exit 1; }

work=$(mktemp -d /tmp/zandrith-sizing-XXXXXX)
cgroup=
trap '[ -n "$cgroup" ] && rmdir "$cgroup" 2>/dev/null; rm -rf "$work"' EXIT INT TERM
"$fixture" --source "$sample" --format cr3 --body "EOS R" --iso 12800 "$work/sample.CR3" >/dev/null
"$fixture" --source "$sample" --body "EOS 6D" --iso 12800 "$work/sample.CR2" >/dev/null

# The first six processors this shell may use.
six=$(taskset -pc $$ | sed 's/.*: //' | awk -F, '{
    n = 0
    for (i = 1; i <= NF && n < 6; i++) {
        split($i, r, "-"); hi = (r[2] == "") ? r[1] : r[2]
        for (c = r[1]; c <= hi && n < 6; c++) out = out (n++ ? "," : "") c
    }
    print out }')

# The memory controller's hierarchy: cgroup v1's, or v2's where it has it.
v1=$(awk '$3 == "cgroup" && ("," $4 ",") ~ /,memory,/ { print $2; exit }' /proc/self/mounts)
v2=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/self/mounts)
hierarchy=
if [ -n "$v1" ]; then
    hierarchy=$v1
elif [ -n "$v2" ] && grep -qw memory "$v2/cgroup.controllers" 2>/dev/null; then
    echo +memory >"$v2/cgroup.subtree_control" 2>/dev/null || true
    hierarchy=$v2
fi

now() { date +%s%N; }

# A fresh folder with the batch; prints its path.
fresh() {
    dir=$work/run
    rm -rf "$dir"
    mkdir -p "$dir/config"
    for i in 1 2 3 4; do
        cp "$work/sample.CR3" "$dir/IMG_000$i.CR3"
        cp "$work/sample.CR2" "$dir/IMG_000$((i + 4)).CR2"
    done
    echo "$dir"
}

# A fresh cgroup limited to LIMIT-MB in $cgroup (empty: none can be made).
make_cgroup() {
    cgroup=
    [ -n "$hierarchy" ] && [ "$(id -u)" -eq 0 ] || return 0
    cgroup=$hierarchy/zandrith-bench-$$
    mkdir "$cgroup" 2>/dev/null || { cgroup=; return 0; }
    bytes=$((limit_mb * 1000 * 1000))
    if [ "$hierarchy" = "$v1" ]; then
        echo "$bytes" >"$cgroup/memory.limit_in_bytes"
        [ -f "$cgroup/memory.memsw.limit_in_bytes" ] && echo "$bytes" >"$cgroup/memory.memsw.limit_in_bytes"
    else
        echo "$bytes" >"$cgroup/memory.max"
        [ -f "$cgroup/memory.swap.max" ] && echo 0 >"$cgroup/memory.swap.max"
    fi
    return 0
}

# The cgroup's peak in MB and its processes killed for memory.
cgroup_figures() {
    if [ "$hierarchy" = "$v1" ]; then
        peak=$(cat "$cgroup/memory.max_usage_in_bytes")
        kills=$(awk '$1 == "oom_kill" { print $2 }' "$cgroup/memory.oom_control")
    else
        peak=$(cat "$cgroup/memory.peak" 2>/dev/null || echo 0)
        kills=$(awk '$1 == "oom_kill" { print $2 }' "$cgroup/memory.events")
    fi
    echo "$((peak / 1000000)) ${kills:-?}"
}

# Runs ZANDRITH on a fresh batch (ONE: one file at a time, else side by
# side), in the cgroup when IN is set; appends "wall-ms exit-status DNGs
# peak-MB killed" to the file named by $out.
measured() {
    zandrith=$1 one=$2 in=$3
    dir=$(fresh)
    set -- "$zandrith"
    [ "$one" = one ] || set -- "$@" --set batchImagesOneByOne=NO
    [ -n "$in" ] && make_cgroup
    start=$(now)
    status=0
    if [ -n "$in" ]; then
        XDG_CONFIG_HOME=$dir/config sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$cgroup" \
            taskset -c "$six" "$@" "$dir"/IMG_* >/dev/null 2>&1 || status=$?
    else
        XDG_CONFIG_HOME=$dir/config taskset -c "$six" "$@" "$dir"/IMG_* >/dev/null 2>&1 || status=$?
    fi
    end=$(now)
    figures="- -"
    if [ -n "$in" ]; then
        figures=$(cgroup_figures)
        # Its last process may still be on its way out.
        tries=0
        while ! rmdir "$cgroup" 2>/dev/null && [ "$tries" -lt 100 ]; do
            sleep 0.05
            tries=$((tries + 1))
        done
        cgroup=
    fi
    echo "$(((end - start) / 1000000)) $status $(ls "$dir" | grep -c '\.dng$') $figures" >>"$out"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { awk -v n="$2" '{ print $n }' "$1" | median; }
each() { awk -v n="$2" '{ printf "%s ", $n }' "$1"; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
i=1
while [ "$i" -le "$runs" ]; do
    if [ $((i % 2)) -eq 1 ]; then
        out=$work/free-before measured "$before" side ""
        out=$work/free-after measured "$after" side ""
    else
        out=$work/free-after measured "$after" side ""
        out=$work/free-before measured "$before" side ""
    fi
    i=$((i + 1))
done
make_cgroup
limited=$cgroup
[ -n "$cgroup" ] && rmdir "$cgroup" && cgroup=
if [ -n "$limited" ]; then
    i=1
    while [ "$i" -le "$runs" ]; do
        out=$work/cg-after-side measured "$after" side in
        out=$work/cg-after-one measured "$after" one in
        out=$work/cg-before-one measured "$before" one in
        i=$((i + 1))
    done
    out=$work/cg-before-side measured "$before" side in
fi

echo "a batch of 8 files (4 EOS R CR3s, 4 EOS 6D CR2s, 8.5 MP) on processors $six;"
echo "load average before $load_before, after $(cut -d' ' -f1-3 /proc/loadavg)"
echo "side by side, no limit, $runs pairs (wall ms; exit status and DNGs of every run: $(cut -d' ' -f2,3 "$work/free-before" | sort -u | tr '\n' ';') $(cut -d' ' -f2,3 "$work/free-after" | sort -u | tr '\n' ';')):"
echo "  before: median $(col "$work/free-before" 1) ms   [$(each "$work/free-before" 1)]"
echo "  after:  median $(col "$work/free-after" 1) ms   [$(each "$work/free-after" 1)]"
paste -d' ' "$work/free-before" "$work/free-after" | awk '{ print $6 / $1 }' | sort -n | awk '
    { v[NR] = $1 } END { printf "  after / before, pair by pair: median %.3f, from %.3f to %.3f\n",
                         (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[1], v[NR] }'
if [ -z "$limited" ]; then
    echo "no memory cgroup could be made: the limited runs are left out"
    exit 0
fi
echo "in a memory cgroup limited to $limit_mb MB, $runs runs each (wall ms, exit status, DNGs, cgroup peak MB, killed):"
for label in after-side:"after, side by side" after-one:"after, one at a time" before-one:"before, one at a time" \
    before-side:"before, side by side"; do
    f=$work/cg-${label%%:*}
    printf '  %-22s median %6s ms;' "${label#*:}:" "$(col "$f" 1)"
    awk '{ printf " [%s %s %s/8 %s MB %s]", $1, $2, $3, $4, $5 }' "$f"
    echo
done
