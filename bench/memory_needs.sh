#!/bin/sh
# What one file needs: the peak resident memory (VmHWM) and the peak address
# space (VmPeak) of `zandrith` converting one file at default options with
# fresh settings, and for a CR3 of the decoder's process apart, each read by
# bench/peak_memory.c as the process exits. Files: the sample's sensor data
# as an EOS 6D CR2 and an EOS R CR3 (8.5 MP, as `make demo` makes them), and
# its active area repeated to full-size frames: the EOS 6D's, the EOS R's,
# and the largest bodies' of the fixture writer (EOS 5DS, EOS R5). Each file
# RUNS times; the largest figure of each is kept. Then, per kind and
# process, a least-squares line through the sizes: a fixed part and bytes
# per megapixel. Last, as the peak address space counts reservations that
# malloc does without under a limit, the least `ulimit -v` (found by
# bisection to 4 MiB) under which each file still converts alone.
#
# With PROCESSORS (a list for taskset -c), on those alone: the stages' thread
# budget follows them, and on one processor some stages take the image whole.
#
# usage: bench/memory_needs.sh [BUILD-DIR [SAMPLE-CR2 [RUNS [PROCESSORS]]]]
set -eu
build=${1:-build/release}
sample=${2:-/usr/share/doc/rawtran/IMG_5952.CR2}
runs=${3:-2}
processors=${4:-}
zandrith=$build/cli/zandrith
fixture=$build/tests/fixtures/cr2_fixture
here=$(dirname "$0")

for tool in "$zandrith" "$fixture"; do
    [ -x "$tool" ] || { echo "memory_needs: $tool is missing (build $build first)" >&2; exit 1; }
done
[ -r "$sample" ] || { echo "memory_needs: $sample is missing" >&2; exit 1; }

work=$(mktemp -d /tmp/zandrith-needs-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
cc -O2 -o "$work/peak_memory" "$here/peak_memory.c"
pin=
[ -z "$processors" ] || pin="taskset -c $processors"

# name format body width height (0 0: the sample as it is)
cat >"$work/files" <<'EOF'
cr2-8.5mp cr2 EOS_6D 0 0
cr2-6d-full cr2 EOS_6D 5568 3708
cr2-5ds-full cr2 EOS_5DS 8896 5920
cr3-8.5mp cr3 EOS_R 0 0
cr3-r-full cr3 EOS_R 6888 4546
cr3-r5-full cr3 EOS_R5 8352 5586
EOF

# A fresh folder $dir with a copy of the file and fresh settings.
fresh() {
    dir=$work/run
    rm -rf "$dir" && mkdir -p "$dir/config"
    cp "$1" "$dir/"
}

printf '%-13s %6s  %9s %9s  %9s %9s\n' file MP "conv RSS" "conv VM" "dec RSS" "dec VM"
echo "              (MiB)"
while read -r name format body width height; do
    ext=$(echo "$format" | tr a-z A-Z)
    raw=$work/$name.$ext
    set -- --source "$sample" --format "$format" --body "$(echo "$body" | tr _ ' ')" --iso 800
    [ "$width" -eq 0 ] || set -- "$@" --repeat-width "$width" --repeat-height "$height"
    # Full-size CR3s in two tiles across, as those bodies write them.
    [ "$format" = cr3 ] && [ "$width" -gt 0 ] && set -- "$@" --tile-width $((width / 2 / 2 * 2))
    size=$("$fixture" "$@" "$raw" | sed 's/.*, \([0-9]*\) x \([0-9]*\)$/\1 \2/')
    mp=$(echo "$size" | awk '{ printf "%.2f", $1 * $2 / 1e6 }')
    i=1
    : >"$work/peaks"
    while [ "$i" -le "$runs" ]; do
        fresh "$raw"
        XDG_CONFIG_HOME=$dir/config $pin "$work/peak_memory" "$zandrith" "$dir/$(basename "$raw")" >/dev/null 2>"$work/err" ||
            { echo "memory_needs: $name did not convert" >&2; cat "$work/err" >&2; exit 1; }
        ls "$dir"/*.dng >/dev/null 2>&1 || { echo "memory_needs: $name: no DNG" >&2; exit 1; }
        grep '^peak ' "$work/err" >>"$work/peaks"
        i=$((i + 1))
    done
    echo "$name $raw" >>"$work/made"
    awk -v name="$name" -v mp="$mp" -v fmt="$format" '
        $3 == "zandrith" { if ($5 > cr) cr = $5; if ($7 > cv) cv = $7 }
        $3 ~ /^zandrith-cr3/ { if ($5 > dr) dr = $5; if ($7 > dv) dv = $7 }
        END {
            printf "%-13s %6.2f  %9.1f %9.1f  %9.1f %9.1f\n", name, mp, cr / 1024, cv / 1024, dr / 1024, dv / 1024
            printf "%s %s %s %d %d %d %d\n", fmt, name, mp, cr, cv, dr, dv >> "'"$work/table"'"
        }' "$work/peaks"
done <"$work/files"

echo
echo "least-squares lines (fixed part in MiB + KiB per megapixel; largest misfit in MiB):"
for format in cr2 cr3; do
    for col in 4:converter-RSS 5:converter-VM 6:decoder-RSS 7:decoder-VM; do
        c=${col%%:*} label=${col#*:}
        awk -v f="$format" -v c="$c" -v label="$label" '
            $1 == f && $c > 0 { n++; x[n] = $3; y[n] = $c; sx += $3; sy += $c; sxx += $3 * $3; sxy += $3 * $c }
            END {
                if (n < 2) exit
                b = (n * sxy - sx * sy) / (n * sxx - sx * sx); a = (sy - b * sx) / n
                for (i = 1; i <= n; i++) { d = y[i] - (a + b * x[i]); if (d < 0) d = -d; if (d > m) m = d }
                printf "  %s %-13s %7.1f MiB + %7.1f KiB/MP   (misfit %.1f MiB)\n", f, label, a / 1024, b, m / 1024
            }' "$work/table"
    done
done

echo
echo "least address-space limit (ulimit -v) under which the file converts alone, on ${processors:-every processor}:"
while read -r name raw; do
    lo=0 hi=$(awk -v n="$name" '$2 == n { print int($5 / 1024) + 64 }' "$work/table")
    while [ $((hi - lo)) -gt 4 ]; do
        mid=$(((lo + hi) / 2))
        fresh "$raw"
        if (ulimit -v $((mid * 1024)) && XDG_CONFIG_HOME=$dir/config $pin "$zandrith" "$dir/$(basename "$raw")" >/dev/null 2>&1) &&
            ls "$dir"/*.dng >/dev/null 2>&1; then
            hi=$mid
        else
            lo=$mid
        fi
    done
    printf '  %-13s %5d MiB\n' "$name" "$hi"
done <"$work/made"
