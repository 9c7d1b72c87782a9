#!/bin/bash
# Times CI the way a new machine sees it: a clean clone of a commit in a new
# folder, an empty compiler cache (or the one given), the run pinned to some
# cores. Prints each phase's minutes and keeps the logs, the ninja logs and
# `ccache -s` in the work folder.
#
#   tools/time_ci.sh [options] WORK_DIR
#     --cores LIST    taskset core list (default 0,1)
#     --rev REV       commit to clone (default HEAD)
#     --cache DIR     compiler cache to use as it is (default: WORK_DIR/ccache, emptied)
#     --what WHAT     ci:          CI=true bash .ci/run (default)
#                     test:        make test
#                     incremental: make test, then change one engine source
#                                  (--touch FILE, default stages/sharpening.cpp)
#                                  and time make test again
#                     touch:       the same on the clone and cache an earlier
#                                  run left in WORK_DIR, without the first
#                                  make test
set -euo pipefail

cores=0,1
rev=HEAD
cache=""
what=ci
touch_file=stages/sharpening.cpp
while [ $# -gt 1 ]; do
    case $1 in
        --cores) cores=$2; shift 2 ;;
        --rev) rev=$2; shift 2 ;;
        --cache) cache=$2; shift 2 ;;
        --what) what=$2; shift 2 ;;
        --touch) touch_file=$2; shift 2 ;;
        *) echo "time_ci: unknown option $1" >&2; exit 2 ;;
    esac
done
[ $# -eq 1 ] || { sed -n '2,16p' "$0" >&2; exit 2; }

repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mkdir -p "$1" && cd "$1" && pwd)
clone=$work/clone
log=$work/run.log
if [ "$what" != touch ]; then
    rm -rf "$clone"
    git clone -q --no-local "$repo" "$clone"
    git -C "$clone" checkout -q "$(git -C "$repo" rev-parse "$rev")"
fi
if [ -z "$cache" ]; then
    cache=$work/ccache
    [ "$what" = touch ] || rm -rf "$cache"
fi
mkdir -p "$cache"
export CCACHE_DIR=$cache
ccache -z >/dev/null 2>&1 || true

# Each line stamped with the seconds since the start.
stamp() {
    local start=$1
    while IFS= read -r line; do
        printf '%6d %s\n' $(($(date +%s) - start)) "$line"
    done
}

run() {
    local start
    start=$(date +%s)
    (cd "$clone" && taskset -c "$cores" env CI=true "$@" 2>&1) | stamp "$start" >>"$log"
    return "${PIPESTATUS[0]}"
}

[ "$what" = touch ] && log=$work/touch.log
: >"$log"
status=0
case $what in
    ci) run bash .ci/run || status=$? ;;
    test) run make test || status=$? ;;
    incremental | touch)
        [ "$what" = touch ] || run make test || status=$?
        ccache -z >/dev/null
        # A real change, so the compiler cache cannot answer for it.
        echo "// changed by time_ci $(date +%s)" >>"$clone/$touch_file"
        echo "=== touched $touch_file" >>"$log"
        t0=$(date +%s)
        run make test || status=$?
        echo "after touching $touch_file: make test $(( ($(date +%s) - t0) / 60 )) min $(( ($(date +%s) - t0) % 60 )) s" |
            tee "$work/incremental.txt"
        ;;
    *) echo "time_ci: unknown --what $what" >&2; exit 2 ;;
esac
[ "$what" = touch ] && exit "$status"

for d in release asan fuzz; do
    [ -f "$clone/build/$d/.ninja_log" ] && cp "$clone/build/$d/.ninja_log" "$work/ninja_log.$d"
done
ccache -s >"$work/ccache-stats.txt" 2>&1 || true

# Phases from the markers .ci/run prints ("== phase NAME"),
# else from the commands each phase starts with.
markers=0
grep -q ' == phase ' "$log" && markers=1
awk -v markers=$markers '
    function mark(name, t) { if (cur != "") total[cur] += t - since; cur = name; since = t
                             if (!(name in total)) { order[++n] = name; total[name] = 0 } }
    /=== touched/ { exit }
    / == phase / { mark($4, $1) }
    !markers && /^ *[0-9]+ lint: format/ { mark("lint", $1) }
    !markers && /--target prims$/ { mark("release-build", $1) }
    !markers && /cmake --build .*build\/fuzz/ { mark("fuzz", $1) }
    !markers && /cmake --build build\/release -j/ && !/--target/ { mark("release-build", $1) }
    !markers && /cd build\/release && ctest/ { mark("release-tests", $1) }
    !markers && /cmake --build build\/asan/ { mark("sanitizer-build", $1) }
    !markers && /cd build\/asan && (ctest|ASAN_OPTIONS)/ { mark("sanitizer-tests", $1) }
    { last = $1 }
    END { if (cur != "") total[cur] += last - since
          for (i = 1; i <= n; i++) if (order[i] != "done") printf "%-16s %6.1f min\n", order[i], total[order[i]] / 60
          printf "%-16s %6.1f min\n", "all", last / 60 }
' "$log" | tee "$work/phases.txt"
echo "time_ci: status $status; logs in $work" >&2
exit "$status"
