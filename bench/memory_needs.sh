#!/bin/sh
# What one file needs: the peak resident memory (VmHWM) and the peak address
# space (VmPeak) of `zandrith` converting one file with fresh settings, and
# for a CR3 of the decoder's process apart, each read by bench/peak_memory.c
# as the process exits. Files: the sample's sensor data as an EOS 6D CR2 and
# an EOS R CR3 (8.5 MP, as `make demo` makes them), and its active area
# repeated to the full-size frames of supported bodies. Each file RUNS times;
# the largest figure of each is kept. Then, per kind, option set and
# processors, a least-squares line through the sizes: a fixed part and MiB
# per megapixel. Last, as the peak address space counts reservations that
# malloc does without under a limit, the least `ulimit -v` (found by
# bisection to 4 MiB, then converting twice more at it) under which each
# file still converts alone.
#
# Without options: the CR2s of the sample, the EOS 6D and the EOS 5DS and
# the lossless CR3s of the sample, the EOS R and the EOS R5, at default
# options on every processor (or on PROCESSORS, a list for taskset -c).
#
# Options:
#   --kinds LIST       cr2, cr3 (lossless) and craw (C-RAW: three levels,
#                      quantisation 16, tiles of a multiple of 16 columns,
#                      two across), comma-separated; cr2,cr3 by default
#   --sizes LIST       frames, comma-separated, each made for the kinds its
#                      body writes: sample (8.49 MP), 6d and 7d2 (CR2,
#                      5568 x 3708), 77d (CR2, 6288 x 4056), 5ds (CR2,
#                      8896 x 5920), r6 (CR3, 5568 x 3708), m50 (CR3,
#                      6288 x 4056), r (CR3, 6888 x 4546), 90d (CR3,
#                      7128 x 4732), r5 (CR3, 8352 x 5586); all: every one
#   --options LIST     default (fresh settings, a file without lens data),
#                      all (the file with a lens record of distortion,
#                      chromatic aberration and vignetting, every correction
#                      applied, both noise reductions and sharpening at 4)
#                      and stages (the settings of all on a file without
#                      lens data: no correction has a model to apply)
#   --processors LIST  taskset -c lists separated by '/', e.g. 0/0-1/0-7
#                      (the stages' thread budget follows them: on one
#                      processor some stages take the image whole)
#   --iso N            the files' ISO (800)
#   --set KEY=VALUE    a setting for every conversion besides the option
#                      set's (repeatable), e.g. reduceProcessorUse=YES
#   --cgroup           each run in a memory cgroup of its own (root), the
#                      raw file copied in from inside it: the cgroup's peak,
#                      every process and the page cache of the raw file and
#                      the DNG
#   --descriptors      RUNS more runs under bench/peak_descriptors.c (and
#                      an address-space limit, so that malloc works as it
#                      does under one): the most descriptors the converter
#                      and its decoder held at once, and the most tasks,
#                      each also as it stood when the converter opened the
#                      raw file, and the converter's address space and
#                      anonymous memory then (the idle run's part)
#   --no-bisect        no least `ulimit -v`
#   --least-cgroup     also the least memory cgroup limit (root; v1 limit
#                      and memory+swap limit, or v2 memory.max and no swap)
#                      under which the file converts alone, by bisection to
#                      8 MiB from below its peak RSS, then converted twice
#                      more at it (raised by 8 MiB while either fails); and
#                      whether the kernel killed it 8 MiB below
#   --group-name NAME  the memory cgroups' names start with NAME
#                      (zandrith-needs by default)
#   --table FILE       append each point's figures to FILE as a line:
#                      kind options cpus file MP conv-RSS conv-VM dec-RSS
#                      dec-VM cgroup-peak (KiB) least-ulimit-v (MiB)
#                      conv-fds conv-fds-before dec-fds tasks tasks-before
#                      idle-VM idle-anon (KiB) tasks-until-reaped
#                      least-cgroup (MiB) killed-below (1, 0; -1: not
#                      measured)
#
# usage: bench/memory_needs.sh [OPTION...] [BUILD-DIR [SAMPLE-CR2 [RUNS [PROCESSORS]]]]
set -eu
kinds=cr2,cr3
sizes=
option_sets=default
processor_lists=
iso=800
use_cgroup=
descriptors=
bisect=yes
table_out=
extra=
least_cgroup=
group_name=zandrith-needs
while [ $# -gt 0 ]; do
    case $1 in
        --kinds) kinds=$2 && shift 2 ;;
        --sizes) sizes=$2 && shift 2 ;;
        --options) option_sets=$2 && shift 2 ;;
        --processors) processor_lists=$2 && shift 2 ;;
        --iso) iso=$2 && shift 2 ;;
        --set) extra="$extra $2" && shift 2 ;;
        --cgroup) use_cgroup=yes && shift ;;
        --descriptors) descriptors=yes && shift ;;
        --no-bisect) bisect= && shift ;;
        --least-cgroup) least_cgroup=yes use_cgroup=yes && shift ;;
        --group-name) group_name=$2 && shift 2 ;;
        --table) table_out=$2 && shift 2 ;;
        --) shift && break ;;
        -*) echo "memory_needs: unknown option $1 (see the head of $0)" >&2 && exit 2 ;;
        *) break ;;
    esac
done
build=${1:-build/release}
sample=${2:-/usr/share/doc/rawtran/IMG_5952.CR2}
runs=${3:-2}
[ -z "${4:-}" ] || processor_lists=${processor_lists:-$4}
zandrith=$build/cli/zandrith
fixture=$build/tests/fixtures/cr2_fixture
here=$(cd "$(dirname "$0")" && pwd)
lens_record=$here/../tests/camera/lens_extreme_records/rec472-sound.bin

for tool in "$zandrith" "$fixture"; do
    [ -x "$tool" ] || { echo "memory_needs: $tool is missing (build $build first)" >&2; exit 1; }
done
[ -r "$sample" ] || { echo "memory_needs: $sample is missing" >&2; exit 1; }
[ -r "$lens_record" ] || { echo "memory_needs: $lens_record is missing" >&2; exit 1; }
[ "$runs" -ge 1 ] || { echo "memory_needs: at least 1 run" >&2; exit 1; }
for k in $(echo "$kinds" | tr , ' '); do
    case $k in cr2 | cr3 | craw) ;; *) echo "memory_needs: no kind $k (cr2, cr3, craw)" >&2 && exit 2 ;; esac
done
for o in $(echo "$option_sets" | tr , ' '); do
    case $o in default | all | stages) ;; *) echo "memory_needs: no option set $o (default, all, stages)" >&2 && exit 2 ;; esac
done

# The memory controller's hierarchy: cgroup v1's, or v2's where it has it.
hierarchy='' v1=''
if [ -n "$use_cgroup" ]; then
    [ "$(id -u)" -eq 0 ] || { echo "memory_needs: --cgroup needs root" >&2; exit 1; }
    v1=$(awk '$3 == "cgroup" && ("," $4 ",") ~ /,memory,/ { print $2; exit }' /proc/self/mounts)
    v2=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/self/mounts)
    if [ -n "$v1" ]; then
        hierarchy=$v1
    elif [ -n "$v2" ] && grep -qw memory "$v2/cgroup.controllers" 2>/dev/null; then
        echo +memory >"$v2/cgroup.subtree_control" 2>/dev/null || true
        hierarchy=$v2
    fi
    [ -n "$hierarchy" ] || { echo "memory_needs: no memory cgroup hierarchy" >&2; exit 1; }
fi

work=$(mktemp -d /tmp/zandrith-needs-XXXXXX)
cgroup=
trap '[ -z "$cgroup" ] || rmdir "$cgroup" 2>/dev/null; rm -rf "$work"' EXIT INT TERM
cc -O2 -o "$work/peak_memory" "$here/peak_memory.c"
[ -z "$descriptors" ] || cc -O2 -o "$work/peak_descriptors" "$here/peak_descriptors.c"

# size-name class body width height (0 0: the sample as it is); a class-cr3
# frame is made for cr3 and craw, a class-any one for every kind.
cat >"$work/frames" <<'EOF'
sample cr2 EOS_6D 0 0
sample cr3 EOS_R 0 0
6d cr2 EOS_6D 5568 3708
7d2 cr2 EOS_7D_Mark_II 5568 3708
77d cr2 EOS_77D 6288 4056
5ds cr2 EOS_5DS 8896 5920
r6 cr3 EOS_R6 5568 3708
m50 cr3 EOS_M50 6288 4056
r cr3 EOS_R 6888 4546
90d cr3 EOS_90D 7128 4732
r5 cr3 EOS_R5 8352 5586
EOF
# The frames asked for, in the table's order (by default those of before).
if [ -z "$sizes" ]; then
    wanted=" sample 6d 5ds r r5 "
elif [ "$sizes" = all ]; then
    wanted=" $(awk '{ print $1 }' "$work/frames" | tr '\n' ' ') "
else
    wanted=" $(echo "$sizes" | tr , ' ') "
    for s in $wanted; do
        grep -q "^$s " "$work/frames" || { echo "memory_needs: no size $s (see the head of $0)" >&2; exit 2; }
    done
fi

# The settings of an option set and those given, one `--set` a line.
settings() {
    for s in $extra; do
        printf -- '--set\n%s\n' "$s"
    done
    [ "$1" = all ] || [ "$1" = stages ] || return 0
    for s in rawOptions_lensCorrectionsType=1 rawOptions_useLensDistortionCorrection=YES \
        rawOptions_useLensChromaticAberrationCorrection=YES rawOptions_useLensVignettingCorrection=YES \
        rawOptions_luminanceNoiseReductionLevel=4 rawOptions_colorNoiseReductionLevel=4 rawOptions_sharpeningLevel=4; do
        printf -- '--set\n%s\n' "$s"
    done
}

# Makes the file of kind, frame and option set once; prints its path and
# its sensor's width and height.
make_file() {
    kind=$1 frame=$2 optset=$3
    class=cr3
    [ "$kind" = cr2 ] && class=cr2
    line=$(awk -v f="$frame" -v c="$class" '$1 == f && $2 == c' "$work/frames")
    [ -n "$line" ] || return 0
    body=$(echo "$line" | awk '{ print $3 }' | tr _ ' ')
    width=$(echo "$line" | awk '{ print $4 }')
    height=$(echo "$line" | awk '{ print $5 }')
    ext=CR2
    [ "$kind" = cr2 ] || ext=CR3
    lens=
    [ "$optset" = all ] && lens=-lens
    raw=$work/files/$kind-$frame$lens.$ext
    mkdir -p "$work/files"
    if [ ! -f "$raw.size" ]; then
        set -- --source "$sample" --format "$class" --body "$body" --iso "$iso"
        [ "$width" -eq 0 ] || set -- "$@" --repeat-width "$width" --repeat-height "$height"
        # Full-size lossless CR3s in two tiles across, as those bodies write
        # them; C-RAW in two too, all but the last a multiple of 16 columns.
        [ "$kind" = cr3 ] && [ "$width" -gt 0 ] && set -- "$@" --tile-width $((width / 2 / 2 * 2))
        if [ "$kind" = craw ]; then
            across=$width
            [ "$across" -gt 0 ] || across=3596
            set -- "$@" --tile-width $(((across / 2 + 15) / 16 * 16)) --levels 3 --quantisation 16
        fi
        [ -z "$lens" ] || set -- "$@" --lens-record "$lens_record"
        "$fixture" "$@" "$raw" | sed 's/.*, \([0-9]*\) x \([0-9]*\)$/\1 \2/' >"$raw.size"
    fi
    echo "$raw $(cat "$raw.size")"
}

# A fresh folder $dir with fresh settings (and the file, unless told not).
fresh() {
    dir=$work/run
    rm -rf "$dir" && mkdir -p "$dir/config"
    [ "${2:-}" = empty ] || cp "$1" "$dir/"
    file=$dir/$(basename "$1")
}

# Runs the conversion of $file with the option set's settings, pinned, with
# the command before it ("$@"); its standard error to $work/err.
convert() {
    # shellcheck disable=SC2046,SC2086
    XDG_CONFIG_HOME=$dir/config $pin "$@" "$zandrith" $(settings "$optset") "$file" >/dev/null 2>"$work/err"
}

# One peak run: in a fresh cgroup (the raw file copied in from inside it)
# with --cgroup; appends the peak lines and "cgroup <KiB>" to $work/peaks.
peak_run() {
    raw=$1
    if [ -z "$hierarchy" ]; then
        fresh "$raw"
        convert "$work/peak_memory" || return 1
    else
        fresh "$raw" empty
        cgroup=$hierarchy/$group_name-$$
        mkdir "$cgroup"
        sh -c 'echo $$ >"$1/cgroup.procs" && exec cp "$2" "$3/"' sh "$cgroup" "$raw" "$dir"
        # From here on the peak counts what the copy left: the raw file.
        [ -z "$v1" ] || echo 0 >"$cgroup/memory.max_usage_in_bytes"
        status=0
        # shellcheck disable=SC2046,SC2086
        XDG_CONFIG_HOME=$dir/config sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$cgroup" \
            $pin "$work/peak_memory" "$zandrith" $(settings "$optset") "$file" >/dev/null 2>"$work/err" || status=$?
        if [ -n "$v1" ]; then
            peak=$(cat "$cgroup/memory.max_usage_in_bytes")
        else
            peak=$(cat "$cgroup/memory.peak")
        fi
        echo "cgroup $((peak / 1024))" >>"$work/peaks"
        tries=0
        while ! rmdir "$cgroup" 2>/dev/null && [ "$tries" -lt 100 ]; do
            sleep 0.05
            tries=$((tries + 1))
        done
        cgroup=
        [ "$status" -eq 0 ] || return 1
    fi
    ls "$dir"/*.dng >/dev/null 2>&1 || return 1
    grep '^peak ' "$work/err" >>"$work/peaks"
}

# Whether the file converts alone in a memory cgroup limited to $1 MiB, the
# raw file copied in from inside it; $killed says whether the kernel killed
# a process of it for memory.
converts_in_group() {
    fresh "$2" empty
    cgroup=$hierarchy/$group_name-$$
    mkdir "$cgroup"
    bytes=$(($1 * 1048576))
    if [ -n "$v1" ]; then
        echo "$bytes" >"$cgroup/memory.limit_in_bytes"
        [ ! -e "$cgroup/memory.memsw.limit_in_bytes" ] || echo "$bytes" >"$cgroup/memory.memsw.limit_in_bytes"
    else
        echo "$bytes" >"$cgroup/memory.max"
        echo 0 >"$cgroup/memory.swap.max" 2>/dev/null || true
    fi
    sh -c 'echo $$ >"$1/cgroup.procs" && exec cp "$2" "$3/"' sh "$cgroup" "$2" "$dir"
    status=0
    # shellcheck disable=SC2046,SC2086
    XDG_CONFIG_HOME=$dir/config sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$cgroup" \
        $pin "$zandrith" $(settings "$optset") "$file" >/dev/null 2>"$work/err" || status=$?
    killed=0
    if [ -n "$v1" ]; then
        grep -q '^oom_kill [1-9]' "$cgroup/memory.oom_control" 2>/dev/null && killed=1
    else
        grep -q '^oom_kill [1-9]' "$cgroup/memory.events" 2>/dev/null && killed=1
    fi
    tries=0
    while ! rmdir "$cgroup" 2>/dev/null && [ "$tries" -lt 100 ]; do
        sleep 0.05
        tries=$((tries + 1))
    done
    cgroup=
    [ "$status" -eq 0 ] && ls "$dir"/*.dng >/dev/null 2>&1
}

# The least memory cgroup limit in MiB, from the converter's peak RSS in
# KiB; prints it and whether the kernel killed the run 8 MiB below.
least_group() {
    raw=$1
    lo=$(($2 / 1024 - 192)) hi=$(($2 / 1024 + 64))
    [ "$lo" -gt 0 ] || lo=0
    if converts_in_group "$lo" "$raw"; then hi=$lo lo=0; fi
    while [ $((hi - lo)) -gt 8 ]; do
        mid=$(((lo + hi) / 2))
        if converts_in_group "$mid" "$raw"; then hi=$mid; else lo=$mid; fi
    done
    ok=0
    while [ "$ok" -lt 2 ]; do
        if converts_in_group "$hi" "$raw"; then ok=$((ok + 1)); else hi=$((hi + 8)) ok=0; fi
    done
    below=0
    converts_in_group $((hi - 8)) "$raw" || below=$killed
    echo "$hi $below"
}

# Whether the file converts alone under an address-space limit of $1 MiB.
converts_under() {
    fresh "$2"
    (ulimit -v $(($1 * 1024)) && convert) && ls "$dir"/*.dng >/dev/null 2>&1
}

# The least limit in MiB, from the converter's peak RSS and VmPeak in KiB.
least_limit() {
    raw=$1
    lo=$(($2 / 1024 - 8)) hi=$(($3 / 1024 + 64))
    [ "$lo" -gt 0 ] || lo=0
    if converts_under "$lo" "$raw"; then hi=$lo lo=0; fi
    while [ $((hi - lo)) -gt 4 ]; do
        mid=$(((lo + hi) / 2))
        if converts_under "$mid" "$raw"; then hi=$mid; else lo=$mid; fi
    done
    # A limit it only sometimes converts under is not its need.
    ok=0
    while [ "$ok" -lt 2 ]; do
        if converts_under "$hi" "$raw"; then ok=$((ok + 1)); else hi=$((hi + 4)) ok=0; fi
    done
    echo "$hi"
}

# RUNS runs under peak_descriptors, under an address-space limit above the
# converter's VmPeak of $2 KiB (with a limit, its threads share one malloc
# arena); prints "conv-fds conv-fds-before dec-fds tasks tasks-before
# idle-vm idle-anon tasks-until-reaped", the largest of each: idle-vm and
# idle-anon, in KiB, what the converter held of address space and anonymous
# memory as it opened the raw file, the idle run's part of its peaks under a
# limit; the last, the tasks with each counted until it was reaped.
descriptor_runs() {
    raw=$1
    : >"$work/fds"
    i=1
    while [ "$i" -le "$runs" ]; do
        fresh "$raw"
        (ulimit -v $(($2 + 256 * 1024)) && convert "$work/peak_descriptors" --mark "$(basename "$raw")") || {
            echo "memory_needs: $raw did not convert under peak_descriptors" >&2
            cat "$work/err" >&2
            exit 1
        }
        cat "$work/err" >>"$work/fds"
        i=$((i + 1))
    done
    awk '
        $1 == "fds" && $3 == "zandrith" { if ($5 > cf) cf = $5; if ($7 > cb) cb = $7 }
        $1 == "fds" && $3 ~ /^zandrith-cr3/ { if ($5 > df) df = $5 }
        $1 == "tasks" { if ($3 > t) t = $3; if ($5 > tb) tb = $5; if ($9 > tr) tr = $9 }
        $1 == "before-mark" { if ($3 > iv) iv = $3; if ($7 > ia) ia = $7 }
        END { printf "%d %d %d %d %d %d %d %d\n", cf, cb, (df ? df : -1), t, tb, iv, ia, tr }' "$work/fds"
}

cpus_of() {
    if [ -z "$1" ]; then nproc; else taskset -c "$1" nproc; fi
}

printf '%-5s %-7s %4s %-12s %6s  %8s %8s %8s %8s %8s %8s  %s\n' kind options cpus file MP "conv RSS" "conv VM" \
    "dec RSS" "dec VM" cgroup "ulimit-v" "fds conv+/before dec, tasks/before (until reaped), idle VM/anon"
echo "                                   (MiB)"
: >"$work/table"
for processors in $(echo "${processor_lists:-every}" | tr / ' '); do
    [ "$processors" = every ] && processors=
    pin=
    [ -z "$processors" ] || pin="taskset -c $processors"
    cpus=$(cpus_of "$processors")
    for kind in $(echo "$kinds" | tr , ' '); do
        for frame in $wanted; do
            for optset in $(echo "$option_sets" | tr , ' '); do
                made=$(make_file "$kind" "$frame" "$optset")
                [ -n "$made" ] || continue
                raw=${made%% *}
                mp=$(echo "$made" | awk '{ printf "%.2f", $2 * $3 / 1e6 }')
                : >"$work/peaks"
                i=1
                while [ "$i" -le "$runs" ]; do
                    peak_run "$raw" || {
                        echo "memory_needs: $kind $frame ($optset) did not convert" >&2
                        cat "$work/err" >&2
                        exit 1
                    }
                    i=$((i + 1))
                done
                figures=$(awk '
                    $3 == "zandrith" { if ($5 > cr) cr = $5; if ($7 > cv) cv = $7 }
                    $3 ~ /^zandrith-cr3/ { if ($5 > dr) dr = $5; if ($7 > dv) dv = $7 }
                    $1 == "cgroup" { if ($2 > cg) cg = $2 }
                    END { printf "%d %d %d %d %d", cr, cv, (dr ? dr : -1), (dv ? dv : -1), (cg ? cg : -1) }' \
                    "$work/peaks")
                # shellcheck disable=SC2086
                set -- $figures
                limit=-1
                [ -z "$bisect" ] || limit=$(least_limit "$raw" "$1" "$2")
                fds="-1 -1 -1 -1 -1 -1 -1 -1"
                [ -z "$descriptors" ] || fds=$(descriptor_runs "$raw" "$2")
                group="-1 -1"
                [ -z "$least_cgroup" ] || group=$(least_group "$raw" "$1")
                row="$kind $optset $cpus $frame $mp $figures $limit $fds $group"
                echo "$row" >>"$work/table"
                [ -z "$table_out" ] || echo "$row" >>"$table_out"
                echo "$row" | awk '
                    function m(v) { return v < 0 ? "-" : sprintf("%.1f", v / 1024) }
                    { printf "%-5s %-7s %4s %-12s %6.2f  %8s %8s %8s %8s %8s %8s  %s\n", $1, $2, $3, $4, $5,
                        m($6), m($7), m($8), m($9), m($10), ($11 < 0 ? "-" : $11),
                        ($12 < 0 ? "-" : ($12 - $13) "/" $13 " " $14 ", " $15 "/" $16 " (" $19 "), " m($17) "/" m($18))
                        if ($20 >= 0) printf "      least cgroup %d MiB (%s 8 MiB below)\n", $20, ($21 ? "killed" : "not converted, not killed,") }'
            done
        done
    done
done

echo
echo "least-squares lines (fixed part in MiB + MiB per megapixel; largest misfit in MiB):"
awk '{ print $1, $2, $3 }' "$work/table" | sort -u | while read -r kind optset cpus; do
    for col in 6:converter-RSS 8:decoder-RSS 10:cgroup-peak 11:least-ulimit-v 20:least-cgroup; do
        c=${col%%:*} label=${col#*:}
        awk -v k="$kind" -v s="$optset" -v p="$cpus" -v c="$c" -v label="$label" '
            $1 == k && $2 == s && $3 == p && $c > 0 {
                y0 = (c == 11 || c == 20) ? $c : $c / 1024
                n++; x[n] = $5; y[n] = y0; sx += $5; sy += y0; sxx += $5 * $5; sxy += $5 * y0
            }
            END {
                if (n < 2) exit
                b = (n * sxy - sx * sy) / (n * sxx - sx * sx); a = (sy - b * sx) / n
                for (i = 1; i <= n; i++) { d = y[i] - (a + b * x[i]); if (d < 0) d = -d; if (d > m) m = d }
                printf "  %-4s %-7s %2s cpus %-15s %7.1f MiB + %6.2f MiB/MP   (misfit %.1f MiB)\n", k, s, p, label, a, b, m
            }' "$work/table"
    done
done
