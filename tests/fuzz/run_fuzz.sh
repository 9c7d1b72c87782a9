#!/bin/sh
# Runs the fuzz targets of a built fuzz configuration (make fuzz calls it).
#
#   run_fuzz.sh BUILD_DIR
#
# FUZZ_SECONDS (default 60) per target; FUZZ_TARGETS (default all); FUZZ_JOBS
# targets at a time (default 1); FUZZ_CI=1 starts each target from its seeds
# alone with a fixed random seed, so that a run starts the same way each
# time. Otherwise a working corpus per target is kept in BUILD_DIR between
# runs. A finding stops the run with status 1, the artifact and the command
# that reproduces it.
set -eu

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-"cr2 makernote ljpeg cr3 xmp_packet xmp_tiff dcp settings"}
jobs=${FUZZ_JOBS:-1}
ci=${FUZZ_CI:-0}

seeds=$build/fuzz-seeds
rm -rf "$seeds"
# The real files come from the configured test-data folder unless
# ZANDRITH_TESTDATA_DIR names another.
"$build/tests/fuzz/fuzz_seeds" "$seeds" ${ZANDRITH_TESTDATA_DIR:+"$ZANDRITH_TESTDATA_DIR"}
artifacts=$build/fuzz-artifacts
logs=$build/fuzz-logs
mkdir -p "$artifacts" "$logs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
if grep -q '^leak:' "$here/lsan.supp" 2>/dev/null; then
    export LSAN_OPTIONS="suppressions=$here/lsan.supp"
fi

# A fixed libFuzzer seed per target for CI.
fixed_seed() {
    case $1 in
        cr2) echo 1001 ;; makernote) echo 1002 ;; ljpeg) echo 1003 ;; cr3) echo 1004 ;;
        xmp_packet) echo 1005 ;; xmp_tiff) echo 1006 ;; dcp) echo 1007 ;; settings) echo 1008 ;;
        *) echo 1000 ;;
    esac
}

run_one() {
    t=$1
    binary=$build/tests/fuzz/fuzz_$t
    [ -x "$binary" ] || { echo "fuzz: no target $t" >&2; return 1; }
    [ -d "$seeds/$t" ] || { echo "fuzz: no seeds for $t" >&2; return 1; }
    # A little above the largest seed.
    largest=$(wc -c "$seeds/$t"/* | sort -n | tail -2 | head -1 | awk '{print $1}')
    max_len=$((largest + largest / 8 + 64))
    if [ "$ci" = 1 ]; then
        corpus=$build/fuzz-corpus-ci/$t
        rm -rf "$corpus"
        extra="-seed=$(fixed_seed "$t")"
    else
        corpus=$build/fuzz-corpus/$t
        extra=""
    fi
    mkdir -p "$corpus"
    dict=""
    [ -f "$here/dicts/$t.dict" ] && dict="-dict=$here/dicts/$t.dict"
    log=$logs/$t.log
    status=0
    # shellcheck disable=SC2086
    "$binary" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -malloc_limit_mb=512 \
        -print_final_stats=1 -max_len=$max_len $dict $extra -artifact_prefix="$artifacts/$t-" \
        "$corpus" "$seeds/$t" >"$log" 2>&1 || status=$?
    execs=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    cov=$(grep -E '^#[0-9]+.*(DONE|cov:)' "$log" | tail -1 | sed -n 's/.*\(cov: [0-9]*\).*\(corp: [^ ]*\).*/\1 \2/p')
    if [ "$status" -ne 0 ]; then
        artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
        echo "fuzz_$t: FINDING (status $status) after ${execs:-?} exec/s"
        grep -E 'ERROR:|SUMMARY:|invariant failed|runtime error' "$log" | head -5 | sed 's/^/  /'
        echo "  log: $log"
        echo "  artifact: ${artifact:-none}"
        [ -n "$artifact" ] && echo "  reproduce: $binary $artifact"
        return 1
    fi
    echo "fuzz_$t: ${seconds}s clean, ${execs:-?} exec/s, ${cov:-?}"
}

failed=0
# shellcheck disable=SC2086 # a list of names, split on purpose
set -- $targets
while [ $# -gt 0 ]; do
    pids=""
    n=0
    while [ $# -gt 0 ] && [ $n -lt "$jobs" ]; do
        run_one "$1" &
        pids="$pids $!"
        n=$((n + 1))
        shift
    done
    for p in $pids; do
        wait "$p" || failed=1
    done
    # A finding stops the run once the targets running beside it are done.
    [ "$failed" -eq 0 ] || break
done
exit $failed
