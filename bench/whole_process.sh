#!/bin/sh
# Whole-process wall time of one conversion: `zandrith` at default options
# against `dcraw_emu -T` on the same CR2 (the sample's sensor data as an
# EOS 6D file), alternated, each run in a fresh folder with a fresh copy of
# the file; prints both medians, their ratio and one run's stage times.
#
# usage: bench/whole_process.sh [BUILD-DIR [SAMPLE-CR2 [RUNS]]]
set -eu
build=${1:-build/release}
sample=${2:-/usr/share/doc/rawtran/IMG_5952.CR2}
runs=${3:-7}
zandrith=$build/cli/zandrith
fixture=$build/tests/fixtures/cr2_fixture

for tool in "$zandrith" "$fixture"; do
    [ -x "$tool" ] || { echo "whole_process: $tool is missing (build $build first)" >&2; exit 1; }
done
command -v dcraw_emu >/dev/null || { echo "whole_process: dcraw_emu is missing" >&2; exit 1; }
[ -r "$sample" ] || { echo "whole_process: $sample is missing" >&2; exit 1; }
[ "$runs" -ge 5 ] || { echo "whole_process: at least 5 runs" >&2; exit 1; }

work=$(mktemp -d /tmp/zandrith-whole-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
"$fixture" --source "$sample" --body "EOS 6D" --iso 800 "$work/IMG_0001.CR2" >/dev/null

now() { date +%s%N; }

# A fresh folder holding a copy of the raw file; prints its path.
fresh() {
    dir=$work/run-$1
    mkdir -p "$dir/config"
    cp "$work/IMG_0001.CR2" "$dir/"
    echo "$dir"
}

# Runs "$@" once and prints its wall time in milliseconds.
timed() {
    start=$(now)
    "$@" >/dev/null 2>&1 || { echo "whole_process: failed: $*" >&2; exit 1; }
    end=$(now)
    echo $(((end - start) / 1000000))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/zandrith.ms"
: >"$work/dcraw_emu.ms"
i=1
while [ "$i" -le "$runs" ]; do
    dir=$(fresh "z$i")
    XDG_CONFIG_HOME=$dir/config timed "$zandrith" "$dir/IMG_0001.CR2" >>"$work/zandrith.ms"
    [ -f "$dir/IMG_0001.dng" ] || { echo "whole_process: zandrith wrote no DNG" >&2; exit 1; }
    dir=$(fresh "d$i")
    timed dcraw_emu -T "$dir/IMG_0001.CR2" >>"$work/dcraw_emu.ms"
    [ -f "$dir/IMG_0001.CR2.tiff" ] || { echo "whole_process: dcraw_emu wrote no TIFF" >&2; exit 1; }
    rm -rf "$work/run-z$i" "$work/run-d$i"
    i=$((i + 1))
done

z=$(median <"$work/zandrith.ms")
d=$(median <"$work/dcraw_emu.ms")
echo "whole process, fixture CR2 (EOS 6D, ISO 800), median of $runs runs each:"
echo "  zandrith (default options): $z ms   [$(tr '\n' ' ' <"$work/zandrith.ms")]"
echo "  dcraw_emu -T:               $d ms   [$(tr '\n' ' ' <"$work/dcraw_emu.ms")]"
awk -v z="$z" -v d="$d" 'BEGIN { printf "  ratio zandrith / dcraw_emu: %.2fx\n", z / d }'

echo "stage times of one zandrith run (--timing):"
dir=$(fresh timing)
XDG_CONFIG_HOME=$dir/config "$zandrith" --timing "$dir/IMG_0001.CR2" 2>&1 >/dev/null | sed 's/^.*: time of /  /'
