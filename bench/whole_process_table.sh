#!/bin/sh
# Whole-process figures of `zandrith` at default options against
# `dcraw_emu -T` on the same file, for the frames of today's bodies: the
# sample's sensor data as an EOS R5 CR3 (8352 x 5586, two tiles across), an
# EOS 5DS CR2 (8896 x 5920), an EOS R CR3 and an EOS 6D CR2 (the sample's
# 3596 x 2360), ISO 800, each repeated over the larger frames by the
# fixture tool. Every pair of runs alternated, each in a fresh folder with a
# fresh copy of the file, pinned to CORES processors and then to the first 2
# of them (taskset -c):
# - one file: wall time medians, their ratio, zandrith's peak memory;
# - 16 R5 CR3s in one folder on CORES processors: zandrith one at a time
#   (the default) against 16 dcraw_emu runs one after another, and side by
#   side (batchImagesOneByOne=NO) against 16 dcraw_emu runs with one per
#   processor at once (files per minute);
# - the fixed cost of a run on CORES processors, its settings file in place,
#   medians of RUNS: a run of an empty folder, and the wall time of one EOS
#   R CR3 and one EOS 6D CR2 outside every stage (the run's wall time less
#   its --timing stages);
# then the load average before and after, and each file's stage times
# (--timing, one run on CORES processors). Where the processor has the
# AVX-512 build, all of it twice: in that build and in the AVX2 build
# (ZANDRITH_PRIMS_BUILD=avx2); else in the build the processor has.
#
# usage: bench/whole_process_table.sh [BUILD-DIR [CORES [RUNS [BATCH-RUNS]]]]
#   CORES: a taskset list, 6 processors by default (2-7); pick quiet ones.
#   BATCH-RUNS 0 leaves the batches out (they need about 6 GB of disk).
#   BUILDS (environment): the primitives' builds to run, e.g. "avx2".
set -eu
build=${1:-build/release}
cores=${2:-2-7}
runs=${3:-5}
batch_runs=${4:-1}
sample=${SAMPLE:-/usr/share/doc/rawtran/IMG_5952.CR2}
zandrith=$build/cli/zandrith
fixture=$build/tests/fixtures/cr2_fixture

for tool in "$zandrith" "$fixture"; do
    [ -x "$tool" ] || { echo "whole_process_table: $tool is missing (build $build first)" >&2; exit 1; }
done
for tool in dcraw_emu taskset /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "whole_process_table: $tool is missing" >&2; exit 1; }
done
[ -r "$sample" ] || { echo "whole_process_table: $sample is missing" >&2; exit 1; }
[ "$runs" -ge 3 ] || { echo "whole_process_table: at least 3 runs" >&2; exit 1; }

work=$(mktemp -d /tmp/zandrith-table-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

"$fixture" --source "$sample" --format cr3 --body "EOS R5" --iso 800 \
    --repeat-width 8352 --repeat-height 5586 --tile-width 4176 "$work/r5.CR3" >/dev/null
"$fixture" --source "$sample" --format cr2 --body "EOS 5DS" --iso 800 \
    --repeat-width 8896 --repeat-height 5920 "$work/5ds.CR2" >/dev/null
"$fixture" --source "$sample" --format cr3 --body "EOS R" --iso 800 "$work/r.CR3" >/dev/null
"$fixture" --source "$sample" --body "EOS 6D" --iso 800 "$work/6d.CR2" >/dev/null

# The processors of CORES, one a line.
expand() {
    echo "$1" | tr ',' '\n' | awk -F- '{ hi = ($2 == "") ? $1 : $2; for (c = $1; c <= hi; c++) print c }'
}
count=$(expand "$cores" | wc -l)
two=$(expand "$cores" | head -2 | paste -sd,)

now() { date +%s%N; }

# Runs "$@" once; appends "wall-ms peak-KiB" to the file named by $out.
# Every file written so far reaches the disk first, outside the timing: a
# run's syncs would otherwise wait out the run before's writes (the other
# tool's output, which it leaves to the system) and the fresh copies'.
measured() {
    sync
    start=$(now)
    /usr/bin/time -f "%M" -o "$work/rusage" "$@" >/dev/null 2>&1 ||
        { echo "whole_process_table: failed: $*" >&2; exit 1; }
    end=$(now)
    echo "$(((end - start) / 1000000)) $(cat "$work/rusage")" >>"$out"
}

# A fresh folder holding COUNT copies of FILE; prints its path.
fresh() {
    dir=$work/run-$1
    rm -rf "$dir"
    mkdir -p "$dir/config"
    i=1
    while [ "$i" -le "$3" ]; do
        cp "$work/$2" "$dir/IMG_$(printf %04d "$i").${2##*.}"
        i=$((i + 1))
    done
    echo "$dir"
}

# One conversion of FILE by each tool on the processors PIN; LABEL names the
# figure files.
single_pair() {
    label=$1 file=$2 pin=$3
    ext=${file##*.}
    dir=$(fresh "z$label" "$file" 1)
    out=$work/z$label XDG_CONFIG_HOME=$dir/config measured taskset -c "$pin" "$zandrith" "$dir/IMG_0001.$ext"
    [ -f "$dir/IMG_0001.dng" ] || { echo "whole_process_table: zandrith wrote no DNG of $file" >&2; exit 1; }
    dir=$(fresh "d$label" "$file" 1)
    out=$work/d$label measured taskset -c "$pin" dcraw_emu -T "$dir/IMG_0001.$ext"
    [ -f "$dir/IMG_0001.$ext.tiff" ] || { echo "whole_process_table: dcraw_emu wrote no TIFF" >&2; exit 1; }
    rm -rf "$work/run-z$label" "$work/run-d$label"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { awk -v n="$2" '{ print $n }' "$1" | median; }

# One zandrith run of FILE (or of an empty folder when FILE is "empty") on
# CORES processors, --timing, with the settings of $work/fixed-config (the
# file a first run leaves, as a machine that ran it before has); appends
# "wall-ms outside-ms" to $out, where outside is the wall time less the
# stages' times.
fixed_cost() {
    dir=$(fresh fixed "$1" 0)
    target=$dir/empty
    if [ "$1" = empty ]; then
        mkdir "$target"
    else
        cp "$work/$1" "$dir/IMG_0001.${1##*.}"
        target=$dir/IMG_0001.${1##*.}
    fi
    sync
    start=$(now)
    XDG_CONFIG_HOME=$work/fixed-config taskset -c "$cores" "$zandrith" --timing "$target" >/dev/null 2>"$work/timing" ||
        [ "$1" = empty ] ||
        { echo "whole_process_table: failed: zandrith $1" >&2; exit 1; }
    end=$(now)
    stages=$(sed -n 's/^.*: time of [^:]*: \([0-9.]*\) s$/\1/p' "$work/timing" | awk '{ s += $1 } END { printf "%.0f", s * 1000 }')
    wall=$(((end - start) / 1000000))
    echo "$wall $((wall - stages))" >>"$out"
    rm -rf "$dir"
}

files="r5.CR3 5ds.CR2 r.CR3 6d.CR2"

# Everything for the primitives' build the environment now selects.
table() {
build=$1
rm -rf "$work"/z* "$work"/d* "$work"/b1 "$work"/bn "$work"/fixed-*
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
i=1
while [ "$i" -le "$runs" ]; do
    for f in $files; do
        single_pair "$f-all" "$f" "$cores"
        single_pair "$f-two" "$f" "$two"
    done
    i=$((i + 1))
done

# Sixteen R5 CR3s: zandrith one at a time and side by side, 16 dcraw_emu
# runs one after another and one per processor at once.
i=1
while [ "$i" -le "$batch_runs" ]; do
    dir=$(fresh b1 r5.CR3 16)
    out=$work/b1 XDG_CONFIG_HOME=$dir/config measured taskset -c "$cores" "$zandrith" "$dir"
    [ "$(ls "$dir"/*.dng | wc -l)" -eq 16 ] || { echo "whole_process_table: zandrith wrote no 16 DNGs" >&2; exit 1; }
    dir=$(fresh bn r5.CR3 16)
    out=$work/bn XDG_CONFIG_HOME=$dir/config measured taskset -c "$cores" "$zandrith" --set batchImagesOneByOne=NO "$dir"
    [ "$(ls "$dir"/*.dng | wc -l)" -eq 16 ] || { echo "whole_process_table: zandrith wrote no 16 DNGs" >&2; exit 1; }
    dir=$(fresh d1 r5.CR3 16)
    out=$work/d1 measured taskset -c "$cores" sh -c "ls '$dir'/*.CR3 | xargs -n 1 dcraw_emu -T"
    dir=$(fresh dn r5.CR3 16)
    out=$work/dn measured taskset -c "$cores" sh -c "ls '$dir'/*.CR3 | xargs -P $count -n 1 dcraw_emu -T"
    [ "$(ls "$dir"/*.tiff | wc -l)" -eq 16 ] || { echo "whole_process_table: dcraw_emu wrote no 16 TIFFs" >&2; exit 1; }
    rm -rf "$work"/run-b1 "$work"/run-bn "$work"/run-d1 "$work"/run-dn
    i=$((i + 1))
done

rm -rf "$work/fixed-config"
mkdir "$work/fixed-config"
out=$work/fixed-first fixed_cost empty
i=1
while [ "$i" -le "$runs" ]; do
    for f in empty r.CR3 6d.CR2; do out=$work/fixed-$f fixed_cost "$f"; done
    i=$((i + 1))
done

echo "whole process, fixture frames at ISO 800, default options; $(lscpu | sed -n 's/^Model name: *//p'); the $build build"
echo "pinned to processors $cores ($count) and $two; load average before $load_before, after $(cut -d' ' -f1-3 /proc/loadavg)"
echo "one file, median of $runs alternated runs each (wall ms; ratio zandrith / dcraw_emu -T):"
printf '  %-8s %5s %10s %10s %7s %12s\n' file cores zandrith dcraw_emu ratio "peak MiB"
for f in $files; do
    for label in all two; do
        n=$count
        [ "$label" = two ] && n=2
        z=$(col "$work/z$f-$label" 1) d=$(col "$work/d$f-$label" 1) m=$(col "$work/z$f-$label" 2)
        awk -v f="$f" -v n="$n" -v z="$z" -v d="$d" -v m="$m" 'BEGIN {
            printf "  %-8s %5d %10.0f %10.0f %6.2fx %12.0f\n", f, n, z, d, z / d, m / 1024 }'
    done
done
if [ "$batch_runs" -gt 0 ]; then
echo "16 R5 CR3s on $count processors, median of $batch_runs runs:"
awk -v b1="$(col "$work/b1" 1)" -v bn="$(col "$work/bn" 1)" -v d1="$(col "$work/d1" 1)" \
    -v dn="$(col "$work/dn" 1)" -v c="$count" 'BEGIN {
    printf "  one at a time: zandrith %.1f s, 16 dcraw_emu one after another %.1f s: %.2fx the time\n",
           b1 / 1000, d1 / 1000, b1 / d1
    printf "  side by side: zandrith %.1f files/min, dcraw_emu %d at once %.1f files/min: %.2fx the rate\n",
           16 * 60000 / bn, c, 16 * 60000 / dn, dn / bn }'
fi

echo "the fixed cost of a run on $count processors, its settings file in place, median of $runs runs (wall ms):"
awk -v w="$(col "$work/fixed-empty" 1)" 'BEGIN { printf "  a run of an empty folder: %.0f\n", w }'
for f in r.CR3 6d.CR2; do
    awk -v f="$f" -v w="$(col "$work/fixed-$f" 1)" -v o="$(col "$work/fixed-$f" 2)" \
        'BEGIN { printf "  one %s: %.0f, outside every stage %.0f\n", f, w, o }'
done

echo "stage times of one zandrith run of each file on $count processors (--timing):"
for f in $files; do
    dir=$(fresh timing "$f" 1)
    echo "  $f:"
    XDG_CONFIG_HOME=$dir/config taskset -c "$cores" "$zandrith" --timing "$dir/IMG_0001.${f##*.}" 2>&1 >/dev/null |
        sed -n 's/^.*: time of /    /p'
done
}

# The builds: the processor's own, and the AVX2 build beside an AVX-512 one.
if [ -z "${BUILDS:-}" ]; then
    BUILDS=native
    grep -qw avx512bw /proc/cpuinfo && BUILDS="avx512 avx2"
fi
for b in $BUILDS; do
    if [ "$b" = native ]; then
        unset ZANDRITH_PRIMS_BUILD
        name=$(grep -qw avx2 /proc/cpuinfo && echo AVX2 || echo native)
    else
        ZANDRITH_PRIMS_BUILD=$b
        export ZANDRITH_PRIMS_BUILD
        name=$(echo "$b" | tr a-z A-Z)
    fi
    table "$name"
done
