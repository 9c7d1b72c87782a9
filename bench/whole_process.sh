#!/bin/sh
# Whole-process figures of `zandrith` at default options against
# `dcraw_emu -T` on the same CR2 (the sample's sensor data as an EOS 6D file,
# ISO 800), every pair of runs alternated, each run in a fresh folder with a
# fresh copy of the file:
# - one file: wall time, user and system CPU, peak memory; medians and ratios;
# - a batch of 16 copies in one folder: zandrith with the default worker
#   setting and with one worker per physical core, against 16 `dcraw_emu -T`
#   runs with as many at once as there are physical cores (files per minute);
# - both again with the process limited to 2 processors (taskset -c), as CI
#   and smaller machines have;
# then the load average and one run's stage times (--timing).
#
# usage: bench/whole_process.sh [BUILD-DIR [SAMPLE-CR2 [RUNS [BATCH-RUNS]]]]
set -eu
build=${1:-build/release}
sample=${2:-/usr/share/doc/rawtran/IMG_5952.CR2}
runs=${3:-7}
batch_runs=${4:-$runs}
zandrith=$build/cli/zandrith
fixture=$build/tests/fixtures/cr2_fixture

for tool in "$zandrith" "$fixture"; do
    [ -x "$tool" ] || { echo "whole_process: $tool is missing (build $build first)" >&2; exit 1; }
done
for tool in dcraw_emu taskset /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "whole_process: $tool is missing" >&2; exit 1; }
done
[ -r "$sample" ] || { echo "whole_process: $sample is missing" >&2; exit 1; }
[ "$runs" -ge 5 ] || { echo "whole_process: at least 5 runs" >&2; exit 1; }
[ "$batch_runs" -ge 1 ] || { echo "whole_process: at least 1 batch run" >&2; exit 1; }

work=$(mktemp -d /tmp/zandrith-whole-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
"$fixture" --source "$sample" --body "EOS 6D" --iso 800 "$work/IMG_0001.CR2" >/dev/null

# Physical cores of the processors this process may use.
cores=$(lscpu -p=Core,Socket 2>/dev/null | grep -v '^#' | sort -u | wc -l)
[ "$cores" -ge 1 ] || cores=$(nproc)
two=$(taskset -pc $$ | sed 's/.*: //' | awk -F, '{
    n = 0
    for (i = 1; i <= NF && n < 2; i++) {
        split($i, r, "-"); hi = (r[2] == "") ? r[1] : r[2]
        for (c = r[1]; c <= hi && n < 2; c++) out = out (n++ ? "," : "") c
    }
    print out }')

now() { date +%s%N; }

# A fresh folder holding COUNT copies of the raw file; prints its path.
fresh() {
    dir=$work/run-$1
    rm -rf "$dir"
    mkdir -p "$dir/config"
    i=1
    while [ "$i" -le "$2" ]; do
        cp "$work/IMG_0001.CR2" "$dir/IMG_$(printf %04d "$i").CR2"
        i=$((i + 1))
    done
    echo "$dir"
}

# Runs "$@" once; appends "wall-ms user-s system-s peak-KiB" to the file
# named by $out. Peak memory is the largest single process's. Every file
# written so far reaches the disk first, outside the timing: a run's syncs
# would otherwise wait out the run before's writes (the other tool's
# output, which it leaves to the system) and the fresh copies'.
measured() {
    sync
    start=$(now)
    /usr/bin/time -f "%U %S %M" -o "$work/rusage" "$@" >/dev/null 2>&1 ||
        { echo "whole_process: failed: $*" >&2; exit 1; }
    end=$(now)
    echo "$(((end - start) / 1000000)) $(cat "$work/rusage")" >>"$out"
}

# One conversion of each tool, pinned with PIN (empty: none); LABEL names
# the figure files.
single_pair() {
    label=$1 pin=$2
    dir=$(fresh "z$label" 1)
    out=$work/z$label XDG_CONFIG_HOME=$dir/config measured $pin "$zandrith" "$dir/IMG_0001.CR2"
    [ -f "$dir/IMG_0001.dng" ] || { echo "whole_process: zandrith wrote no DNG" >&2; exit 1; }
    dir=$(fresh "d$label" 1)
    out=$work/d$label measured $pin dcraw_emu -T "$dir/IMG_0001.CR2"
    [ -f "$dir/IMG_0001.CR2.tiff" ] || { echo "whole_process: dcraw_emu wrote no TIFF" >&2; exit 1; }
    rm -rf "$work/run-z$label" "$work/run-d$label"
}

# Sixteen files: zandrith with one worker, with one worker per core, and
# 16 dcraw_emu runs, CORES at once.
batch_triple() {
    label=$1 pin=$2 at_once=$3
    dir=$(fresh "b$label" 16)
    out=$work/b1$label XDG_CONFIG_HOME=$dir/config measured $pin "$zandrith" "$dir"
    [ "$(ls "$dir"/*.dng | wc -l)" -eq 16 ] || { echo "whole_process: zandrith wrote no 16 DNGs" >&2; exit 1; }
    dir=$(fresh "b$label" 16)
    out=$work/bn$label XDG_CONFIG_HOME=$dir/config measured $pin "$zandrith" --set batchImagesOneByOne=NO "$dir"
    [ "$(ls "$dir"/*.dng | wc -l)" -eq 16 ] || { echo "whole_process: zandrith wrote no 16 DNGs" >&2; exit 1; }
    dir=$(fresh "b$label" 16)
    out=$work/bd$label measured $pin sh -c "ls '$dir'/*.CR2 | xargs -P $at_once -n 1 dcraw_emu -T"
    [ "$(ls "$dir"/*.tiff | wc -l)" -eq 16 ] || { echo "whole_process: dcraw_emu wrote no 16 TIFFs" >&2; exit 1; }
    rm -rf "$work/run-b$label"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Median of column N of figure file F.
col() { awk -v n="$2" '{ print $n }' "$1" | median; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
i=1
while [ "$i" -le "$runs" ]; do
    single_pair one ""
    [ -n "$two" ] && single_pair two "taskset -c $two"
    i=$((i + 1))
done
i=1
while [ "$i" -le "$batch_runs" ]; do
    batch_triple all "" "$cores"
    [ -n "$two" ] && batch_triple two "taskset -c $two" 2
    i=$((i + 1))
done

# Figures of one single-file label: wall, CPU, system share, peak; ratios.
report_single() {
    z=$work/z$1 d=$work/d$1
    zw=$(col "$z" 1) dw=$(col "$d" 1)
    echo "  zandrith (default options): $zw ms   [$(awk '{ printf "%s ", $1 }' "$z")]"
    echo "  dcraw_emu -T:               $dw ms   [$(awk '{ printf "%s ", $1 }' "$d")]"
    for name in zandrith dcraw_emu; do
        f=$z
        [ "$name" = dcraw_emu ] && f=$d
        awk -v u="$(col "$f" 2)" -v s="$(col "$f" 3)" -v m="$(col "$f" 4)" -v n="$name" 'BEGIN {
            printf "  %-9s: user %.2f s, system %.2f s (%.0f%% of CPU), peak memory %.0f MiB\n",
                   n, u, s, (u + s > 0) ? 100 * s / (u + s) : 0, m / 1024 }'
    done
    awk -v zw="$zw" -v dw="$dw" -v zm="$(col "$z" 4)" -v dm="$(col "$d" 4)" 'BEGIN {
        printf "  ratio zandrith / dcraw_emu: wall %.2fx, peak memory %.2fx\n", zw / dw, zm / dm }'
}

# Files per minute of one batch label.
report_batch() {
    b1=$(col "$work/b1$1" 1) bn=$(col "$work/bn$1" 1) bd=$(col "$work/bd$1" 1)
    awk -v b1="$b1" -v bn="$bn" -v bd="$bd" -v c="$2" -v s1="$(col "$work/b1$1" 3)" \
        -v u1="$(col "$work/b1$1" 2)" -v sn="$(col "$work/bn$1" 3)" -v un="$(col "$work/bn$1" 2)" 'BEGIN {
        f1 = 16 * 60000 / b1; fn = 16 * 60000 / bn; fd = 16 * 60000 / bd
        printf "  zandrith, one worker:          %6.0f ms, %5.1f files/min (%.2fx), system %.0f%% of CPU\n",
               b1, f1, f1 / fd, 100 * s1 / (u1 + s1)
        printf "  zandrith, one worker per core: %6.0f ms, %5.1f files/min (%.2fx), system %.0f%% of CPU\n",
               bn, fn, fn / fd, 100 * sn / (un + sn)
        printf "  dcraw_emu -T, %d at once:       %6.0f ms, %5.1f files/min\n", c, bd, fd }'
}

echo "whole process, fixture CR2 (EOS 6D, ISO 800); $(nproc) processors, $cores physical cores;"
echo "load average before $load_before, after $(cut -d' ' -f1-3 /proc/loadavg)"
echo "one file, median of $runs alternated runs each:"
report_single one
if [ -n "$two" ]; then
    echo "one file on 2 processors (taskset -c $two), median of $runs runs each:"
    report_single two
fi
echo "a batch of 16 files, median of $batch_runs runs each (ratios: files per minute against dcraw_emu's):"
report_batch all "$cores"
if [ -n "$two" ]; then
    echo "a batch of 16 files on 2 processors (taskset -c $two):"
    report_batch two 2
fi

echo "stage times of one zandrith run (--timing):"
dir=$(fresh timing 1)
XDG_CONFIG_HOME=$dir/config "$zandrith" --timing "$dir/IMG_0001.CR2" 2>&1 >/dev/null | sed 's/^.*: time of /  /'
