#!/bin/sh
# Time and peak memory of converting a small raw file that carries each lens
# record lens_record_search kept (tests/camera/lens_extreme_records/), against
# the same file with the sound record of the same layout: the sample's sensor
# data as an EOS 6D CR2 (a CR3 of the EOS R for the layout only its class of
# body reaches), 640 × 480 from the middle of the sensor, default options (the
# converter applies the corrections). Every run in a fresh folder, a record's
# runs alternated with its sound record's; medians and their ratios, and the
# result line of the record's conversion.
#
# usage: bench/lens_extreme_records.sh [BUILD-DIR [RUNS [SAMPLE-CR2]]]
set -eu
build=${1:-build/release}
runs=${2:-5}
sample=${3:-/usr/share/doc/rawtran/IMG_5952.CR2}
records=$(cd "$(dirname "$0")/../tests/camera/lens_extreme_records" && pwd)
zandrith=$build/cli/zandrith
fixture=$build/tests/fixtures/cr2_fixture

for tool in "$zandrith" "$fixture"; do
    [ -x "$tool" ] || { echo "lens_extreme_records: $tool is missing (build $build first)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "lens_extreme_records: /usr/bin/time is missing" >&2; exit 1; }
[ -r "$sample" ] || { echo "lens_extreme_records: $sample is missing" >&2; exit 1; }
[ -r "$records/index.txt" ] || { echo "lens_extreme_records: no $records/index.txt" >&2; exit 1; }
[ "$runs" -ge 1 ] || { echo "lens_extreme_records: at least 1 run" >&2; exit 1; }

work=$(mktemp -d /tmp/zandrith-lens-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
now() { date +%s%N; }

# The fixture of a record file: $work/fixtures/<file>.<ext>; prints its path.
make_fixture() {
    file=$1 layout=$2
    region="--source $sample --iso 800 --left 1200 --top 800 --width 640 --height 480"
    mkdir -p "$work/fixtures"
    if [ "$layout" = variable-second ]; then
        out=$work/fixtures/$file.CR3
        # shellcheck disable=SC2086
        "$fixture" $region --format cr3 --body "EOS R" --lens-record "$records/$file" "$out" >/dev/null
    else
        out=$work/fixtures/$file.CR2
        # shellcheck disable=SC2086
        "$fixture" $region --body "EOS 6D" --lens-record "$records/$file" "$out" >/dev/null
    fi
    echo "$out"
}

# One conversion of FIXTURE in a fresh folder; appends "wall-ms peak-KiB" to
# the figure file OUT and leaves the log in $work/log.
measured() {
    fixture_file=$1 out=$2
    dir=$work/run
    rm -rf "$dir"
    mkdir -p "$dir/config"
    name=IMG_0001.${fixture_file##*.}
    cp "$fixture_file" "$dir/$name"
    start=$(now)
    XDG_CONFIG_HOME=$dir/config /usr/bin/time -f "%M" -o "$work/rusage" "$zandrith" "$dir/$name" >"$work/log" 2>&1 ||
        true
    end=$(now)
    echo "$(((end - start) / 1000000)) $(tail -n 1 "$work/rusage")" >>"$out"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { awk -v n="$2" '{ print $n }' "$1" | median; }

printf "%-16s %-16s %9s %9s %7s %9s %9s %7s  %s\n" layout kind "sound ms" "ms" ratio "sound MiB" "MiB" ratio \
    "result of the record's conversion"
grep -v '^#' "$records/index.txt" | while read -r file layout kind rest; do
    [ "$kind" = sound ] && continue
    sound=$(make_fixture "$layout-sound.bin" "$layout")
    extreme=$(make_fixture "$file" "$layout")
    rm -f "$work/s" "$work/e"
    i=1
    while [ "$i" -le "$runs" ]; do
        measured "$sound" "$work/s"
        measured "$extreme" "$work/e"
        i=$((i + 1))
    done
    # The job's result line, without the worker, the file and the output name.
    result=$(grep -v '^ *$' "$work/log" | tail -n 1 | sed 's/^\[T[0-9]*\] [^:]*: //; s/ Saved to .*//')
    awk -v l="$layout" -v k="$kind" -v sw="$(col "$work/s" 1)" -v ew="$(col "$work/e" 1)" \
        -v sm="$(col "$work/s" 2)" -v em="$(col "$work/e" 2)" -v r="$result" 'BEGIN {
        printf "%-16s %-16s %9d %9d %6.2fx %9.1f %9.1f %6.2fx  %s\n", l, k, sw, ew, ew / sw, sm / 1024, em / 1024,
               em / sm, r }'
done
