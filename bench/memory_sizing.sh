#!/bin/sh
# A batch under memory limits, side by side (`--set batchImagesOneByOne=NO`)
# against one file at a time (the default mode), and without a limit
# against an older build. Fresh settings and a fresh folder for every run;
# each zandrith has its CR3 decoder (zandrith-cr3-decoder) beside it.
#
# The batches (made by the fixture writer from the sample):
#   big    EACH EOS 5DS CR2s (8896 x 5920, 52.66 MP) and EACH EOS R5
#          lossless CR3s (8352 x 5586, 46.65 MP, two tiles across), ISO
#          800, named so that one at a time they alternate 5DS, R5, ...
#   small  4 EOS R CR3s and 4 EOS 6D CR2s as `make demo` makes them (the
#          sample's 8.49 MP, ISO 12800)
#
# Three parts, each left out where it cannot run:
# 1. limited: in a memory cgroup of its own (root; cgroup v1, or v2 where
#    there is no v1 memory hierarchy) for each LIMIT in MB (10^6 bytes, no
#    swap): NEW side by side and one at a time, RUNS runs each, alternated;
#    with --old, OLD side by side and one at a time once each. Per run: wall
#    time, the group's peak (v1 memory.max_usage_in_bytes, the DNGs' page
#    cache in it), the largest process's peak RSS, DNGs written,
#    files refused with a line ("not converted"), exit status and the
#    processes the kernel killed in the group (v1 memory.oom_control).
# 2. no limit (with --old): OLD and NEW, both modes, RUNS pairs each, the
#    order within a pair alternated (A B B A ...): wall, user and system
#    time, the largest process's peak RSS, and the peak of an unlimited
#    cgroup of its own where one can be made; medians and the pairs' ratios
#    NEW / OLD.
# 3. giving memory back (with --old, --copies N > 0): N copies of the
#    sample as an EOS 6D CR2 (ISO 12800) one at a time, OLD and NEW
#    alternated, RUNS pairs, the same figures.
# The load average is read as each run starts.
#
# Options:
#   --new ZANDRITH    the build measured (BUILD-DIR/cli/zandrith)
#   --old ZANDRITH    the build to compare against (parts 1's old rows, 2, 3)
#   --build DIR       where the fixture writer is (build/release)
#   --sample CR2      the sample (/usr/share/doc/rawtran/IMG_5952.CR2)
#   --batch big|small (big)
#   --each N          files of each body in the big batch (2)
#   --runs N          runs of each case (5)
#   --limits LIST     MB, comma-separated (1500,2000,3000); none: no part 1
#   --processors LIST a taskset -c list (every processor this shell may use)
#   --copies N        part 3's copies (20; 0: no part 3)
#   --no-free         no part 2
#
# usage: bench/memory_sizing.sh [OPTION...]
set -eu
new= old= build=build/release sample=/usr/share/doc/rawtran/IMG_5952.CR2
batch=big each=2 runs=5 limits=1500,2000,3000 cpus= copies=20 free=yes
while [ $# -gt 0 ]; do
    case $1 in
        --new) new=$2 && shift 2 ;;
        --old) old=$2 && shift 2 ;;
        --build) build=$2 && shift 2 ;;
        --sample) sample=$2 && shift 2 ;;
        --batch) batch=$2 && shift 2 ;;
        --each) each=$2 && shift 2 ;;
        --runs) runs=$2 && shift 2 ;;
        --limits) limits=$2 && shift 2 ;;
        --processors) cpus=$2 && shift 2 ;;
        --copies) copies=$2 && shift 2 ;;
        --no-free) free= && shift ;;
        *) echo "memory_sizing: unknown option $1 (see the head of $0)" >&2 && exit 2 ;;
    esac
done
new=${new:-$build/cli/zandrith}
fixture=$build/tests/fixtures/cr2_fixture
[ "$limits" != none ] || limits=
case $batch in big | small) ;; *) echo "memory_sizing: no batch $batch (big, small)" >&2 && exit 2 ;; esac
for tool in "$new" ${old:+"$old"} "$fixture"; do
    [ -x "$tool" ] || { echo "memory_sizing: $tool is missing" >&2; exit 1; }
done
for tool in "$new" ${old:+"$old"}; do
    [ -x "$(dirname "$tool")/zandrith-cr3-decoder" ] ||
        { echo "memory_sizing: no zandrith-cr3-decoder beside $tool" >&2; exit 1; }
done
[ -r "$sample" ] || { echo "memory_sizing: $sample is missing" >&2; exit 1; }
[ "$runs" -ge 1 ] && [ "$each" -ge 1 ] || { echo "memory_sizing: at least 1 run and 1 file" >&2; exit 1; }
[ -n "$cpus" ] || cpus=$(taskset -pc $$ | sed 's/.*: //')
timer=
[ -x /usr/bin/time ] && timer=/usr/bin/time

work=$(mktemp -d /tmp/zandrith-sizing-XXXXXX)
cgroup=
# A group's last process may still be on its way out.
drop_cgroup() {
    [ -n "$cgroup" ] || return 0
    tries=0
    while ! rmdir "$cgroup" 2>/dev/null && [ -d "$cgroup" ] && [ "$tries" -lt 200 ]; do
        sleep 0.05
        tries=$((tries + 1))
    done
    cgroup=
}
trap 'drop_cgroup; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# The batch's files, in $work/files; the names say their order.
mkdir "$work/files"
if [ "$batch" = big ]; then
    "$fixture" --source "$sample" --format cr2 --body "EOS 5DS" --iso 800 \
        --repeat-width 8896 --repeat-height 5920 "$work/5ds.CR2" >/dev/null
    "$fixture" --source "$sample" --format cr3 --body "EOS R5" --iso 800 \
        --repeat-width 8352 --repeat-height 5586 --tile-width 4176 "$work/r5.CR3" >/dev/null
    i=1
    while [ "$i" -le "$each" ]; do
        ln "$work/5ds.CR2" "$work/files/IMG_$(printf %04d $((2 * i - 1))).CR2"
        ln "$work/r5.CR3" "$work/files/IMG_$(printf %04d $((2 * i))).CR3"
        i=$((i + 1))
    done
    described="$each EOS 5DS CR2s (52.66 MP) and $each EOS R5 CR3s (46.65 MP), ISO 800"
else
    "$fixture" --source "$sample" --format cr3 --body "EOS R" --iso 12800 "$work/r.CR3" >/dev/null
    "$fixture" --source "$sample" --body "EOS 6D" --iso 12800 "$work/6d.CR2" >/dev/null
    for i in 1 2 3 4; do
        ln "$work/r.CR3" "$work/files/IMG_000$i.CR3"
        ln "$work/6d.CR2" "$work/files/IMG_000$((i + 4)).CR2"
    done
    described="4 EOS R CR3s and 4 EOS 6D CR2s (8.49 MP), ISO 12800"
fi
files=$(ls "$work/files" | wc -l)
if [ -n "$old" ] && [ "$copies" -gt 0 ]; then
    "$fixture" --source "$sample" --body "EOS 6D" --iso 12800 "$work/copy.CR2" >/dev/null
    mkdir "$work/copies"
    i=1
    while [ "$i" -le "$copies" ]; do
        ln "$work/copy.CR2" "$work/copies/IMG_$(printf %04d "$i").CR2"
        i=$((i + 1))
    done
fi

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
serial=0

# A fresh cgroup in $cgroup, limited to $1 MB unless it is empty; $cgroup
# is left empty where none can be made.
make_cgroup() {
    cgroup=
    [ -n "$hierarchy" ] && [ "$(id -u)" -eq 0 ] || return 0
    serial=$((serial + 1))
    cgroup=$hierarchy/zandrith-bench-$$-$serial
    mkdir "$cgroup" 2>/dev/null || { cgroup=; return 0; }
    [ -n "$1" ] || return 0
    bytes=$(($1 * 1000 * 1000))
    if [ "$hierarchy" = "$v1" ]; then
        if ! echo "$bytes" >"$cgroup/memory.limit_in_bytes" 2>/dev/null ||
            { [ -f "$cgroup/memory.memsw.limit_in_bytes" ] &&
                ! echo "$bytes" >"$cgroup/memory.memsw.limit_in_bytes" 2>/dev/null; }; then
            rmdir "$cgroup"; cgroup=
        fi
    elif ! echo "$bytes" >"$cgroup/memory.max" 2>/dev/null ||
        { [ -f "$cgroup/memory.swap.max" ] && ! echo 0 >"$cgroup/memory.swap.max" 2>/dev/null; }; then
        rmdir "$cgroup"; cgroup=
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

now() { date +%s%N; }

# measured ZANDRITH one|side FOLDER LIMIT-MB|free|none: converts a fresh
# copy of FOLDER (in a cgroup of its own, limited unless free; none: no
# cgroup) and appends to $out "wall-ms exit DNGs refused group-peak-MB
# killed user-s sys-s max-rss-MiB load1".
measured() {
    zandrith=$1 mode=$2 from=$3 limit=$4
    dir=$work/run
    rm -rf "$dir"
    mkdir -p "$dir/config"
    ln "$from"/* "$dir/"
    set -- "$zandrith"
    [ "$mode" = one ] || set -- "$@" --set batchImagesOneByOne=NO
    [ -z "$timer" ] || set -- "$timer" -f '%U %S %M' -o "$work/times" "$@"
    cgroup=
    case $limit in none) ;; free) make_cgroup "" ;; *) make_cgroup "$limit" ;; esac
    load=$(cut -d' ' -f1 /proc/loadavg)
    rm -f "$work/times"
    start=$(now)
    status=0
    if [ -n "$cgroup" ]; then
        XDG_CONFIG_HOME=$dir/config sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$cgroup" \
            taskset -c "$cpus" "$@" "$dir"/IMG_* >"$work/log" 2>&1 || status=$?
    else
        XDG_CONFIG_HOME=$dir/config taskset -c "$cpus" "$@" "$dir"/IMG_* >"$work/log" 2>&1 || status=$?
    fi
    end=$(now)
    figures="- -"
    [ -z "$cgroup" ] || figures=$(cgroup_figures)
    drop_cgroup
    times="- - -"
    [ -s "$work/times" ] && times=$(tail -n 1 "$work/times" | awk '{ printf "%s %s %d", $1, $2, $3 / 1024 }')
    dngs=$(ls "$dir" | grep -c '\.dng$' || true)
    refused=$(grep -c 'not converted' "$work/log" || true)
    echo "$(((end - start) / 1000000)) $status $dngs $refused $figures $times $load" >>"$out"
    cp "$work/log" "$work/last-log-${out##*/}"
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { awk -v n="$2" '$n != "-" { print $n }' "$1" | median; }
span() { awk -v n="$2" '$n != "-" { if (lo == "" || $n < lo) lo = $n; if (hi == "" || $n > hi) hi = $n } END { print (lo == "") ? "-" : (lo == hi) ? lo : lo "-" hi }' "$1"; }
# Each distinct "exit DNGs/files refused killed" and how often.
outcomes() {
    awk -v f="$2" '{ k = "exit " $2 ", " $3 "/" f " DNGs" ($4 > 0 ? ", " $4 " refused" : "") ($6 != "-" && $6 > 0 ? ", " $6 " killed" : "")
                     n[k]++ } END { s = ""; for (k in n) s = s (s == "" ? "" : "; ") k " (x" n[k] ")"; print s }' "$1"
}
# The ratios of column N of $2 to $1, line by line: median and range.
ratios() {
    paste -d' ' "$1" "$2" | awk -v n="$3" -v w=10 '{ printf "%.3f\n", $(w + n) / $n }' | sort -n |
        awk '{ v[NR] = $1 } END { printf "%.3f (%.3f to %.3f)", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[1], v[NR] }'
}

echo "batch: $described; processors $cpus ($(echo "$cpus" | awk -F, '{ n = 0; for (i = 1; i <= NF; i++) { split($i, r, "-"); n += (r[2] == "" ? 1 : r[2] - r[1] + 1) } print n }') of $(nproc --all))"
echo "new: $new${old:+; old: $old}"
echo "started $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)"

# Part 1.
if [ -n "$limits" ]; then
    make_cgroup 100
    limited=$cgroup
    drop_cgroup
    echo
    if [ -z "$limited" ]; then
        echo "limited runs left out: no writable memory cgroup (root and a memory hierarchy needed)"
    else
        echo "in a memory cgroup of its own (no swap), wall ms median (range), group peak MB median (range):"
        printf '%-6s %-13s %-4s %-5s %-20s %-16s %-16s %s\n' limit mode build runs wall "group peak" "largest RSS MiB" \
            "outcomes (exit, DNGs, lines refusing a file, processes killed)"
        for limit in $(echo "$limits" | tr , ' '); do
            i=1
            while [ "$i" -le "$runs" ]; do
                if [ $((i % 2)) -eq 1 ]; then
                    out=$work/cg-$limit-new-side measured "$new" side "$work/files" "$limit"
                    out=$work/cg-$limit-new-one measured "$new" one "$work/files" "$limit"
                else
                    out=$work/cg-$limit-new-one measured "$new" one "$work/files" "$limit"
                    out=$work/cg-$limit-new-side measured "$new" side "$work/files" "$limit"
                fi
                i=$((i + 1))
            done
            if [ -n "$old" ]; then
                out=$work/cg-$limit-old-side measured "$old" side "$work/files" "$limit"
                out=$work/cg-$limit-old-one measured "$old" one "$work/files" "$limit"
            fi
            for case in new-side new-one old-side old-one; do
                f=$work/cg-$limit-$case
                [ -f "$f" ] || continue
                mode="side by side"
                [ "${case#*-}" = one ] && mode="one at a time"
                printf '%-6s %-13s %-4s %-5s %-20s %-16s %-16s %s\n' "$limit" "$mode" "${case%-*}" "$(wc -l <"$f")" \
                    "$(col "$f" 1) ($(span "$f" 1))" "$(col "$f" 5) ($(span "$f" 5))" "$(col "$f" 9) ($(span "$f" 9))" \
                    "$(outcomes "$f" "$files")"
            done
        done
        cat "$work"/cg-* >"$work/all"
        echo "load average (1 min) as the limited runs started: $(col "$work/all" 10) median, $(span "$work/all" 10)"
    fi
fi

# Part 2.
if [ -n "$old" ] && [ -n "$free" ]; then
    make_cgroup ""
    where=free
    [ -n "$cgroup" ] || where=none
    drop_cgroup
    i=1
    while [ "$i" -le "$runs" ]; do
        for mode in one side; do
            if [ $((i % 2)) -eq 1 ]; then
                out=$work/free-$mode-old measured "$old" "$mode" "$work/files" "$where"
                out=$work/free-$mode-new measured "$new" "$mode" "$work/files" "$where"
            else
                out=$work/free-$mode-new measured "$new" "$mode" "$work/files" "$where"
                out=$work/free-$mode-old measured "$old" "$mode" "$work/files" "$where"
            fi
        done
        i=$((i + 1))
    done
    echo
    echo "no limit, $runs pairs each, the order within a pair alternated; medians (range):"
    printf '%-13s %-4s %-20s %-14s %-14s %-16s %-16s %s\n' mode build "wall ms" "user s" "sys s" "group peak MB" "largest RSS MiB" outcomes
    for mode in one side; do
        for b in old new; do
            f=$work/free-$mode-$b
            label="side by side"
            [ "$mode" = one ] && label="one at a time"
            printf '%-13s %-4s %-20s %-14s %-14s %-16s %-16s %s\n' "$label" "$b" "$(col "$f" 1) ($(span "$f" 1))" \
                "$(col "$f" 7)" "$(col "$f" 8)" "$(col "$f" 5) ($(span "$f" 5))" "$(col "$f" 9) ($(span "$f" 9))" \
                "$(outcomes "$f" "$files")"
        done
        echo "  $label, new / old pair by pair: wall $(ratios "$work/free-$mode-old" "$work/free-$mode-new" 1)"
    done
    cat "$work"/free-* >"$work/all"
    echo "load average (1 min) as the runs started: $(col "$work/all" 10) median, $(span "$work/all" 10)"
fi

# Part 3.
if [ -n "$old" ] && [ "$copies" -gt 0 ]; then
    make_cgroup ""
    where=free
    [ -n "$cgroup" ] || where=none
    drop_cgroup
    i=1
    while [ "$i" -le "$runs" ]; do
        if [ $((i % 2)) -eq 1 ]; then
            out=$work/copies-old measured "$old" one "$work/copies" "$where"
            out=$work/copies-new measured "$new" one "$work/copies" "$where"
        else
            out=$work/copies-new measured "$new" one "$work/copies" "$where"
            out=$work/copies-old measured "$old" one "$work/copies" "$where"
        fi
        i=$((i + 1))
    done
    echo
    echo "$copies copies of the sample as an EOS 6D CR2 (8.49 MP, ISO 12800) one at a time, no limit, $runs pairs; medians (range):"
    printf '%-4s %-20s %-14s %-14s %-16s %-16s %s\n' build "wall ms" "user s" "sys s" "group peak MB" "largest RSS MiB" outcomes
    for b in old new; do
        f=$work/copies-$b
        printf '%-4s %-20s %-14s %-14s %-16s %-16s %s\n' "$b" "$(col "$f" 1) ($(span "$f" 1))" "$(col "$f" 7) ($(span "$f" 7))" \
            "$(col "$f" 8) ($(span "$f" 8))" "$(col "$f" 5) ($(span "$f" 5))" "$(col "$f" 9) ($(span "$f" 9))" "$(outcomes "$f" "$copies")"
    done
    echo "  new / old pair by pair: wall $(ratios "$work/copies-old" "$work/copies-new" 1), system time $(ratios "$work/copies-old" "$work/copies-new" 8)"
    cat "$work"/copies-* >"$work/all"
    echo "load average (1 min) as the runs started: $(col "$work/all" 10) median, $(span "$work/all" 10)"
fi
echo
echo "ended $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
