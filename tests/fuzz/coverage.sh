#!/bin/sh
# Replays every target's seeds (and its working corpus, when given) through a
# coverage build of the fuzz targets (make fuzz-coverage builds one) and
# prints the line coverage of each target's own parser sources, then every
# function there that no input entered.
#
#   coverage.sh COVERAGE_BUILD_DIR SEEDS_DIR [CORPUS_DIR]
#
# FUZZ_TARGETS picks targets; the merged profile and an lcov file per target
# stay in COVERAGE_BUILD_DIR/fuzz-coverage for llvm-cov-14 show.
set -eu

build=$(cd "$1" && pwd)
seeds=$2
corpus=${3:-}
src=$(cd "$(dirname "$0")/../.." && pwd)
targets=${FUZZ_TARGETS:-"cr2 makernote ljpeg cr3 xmp_packet xmp_tiff dcp settings"}
out=$build/fuzz-coverage
mkdir -p "$out"

# Each target's own sources: what it fuzzes, not what it calls on the way.
sources() {
    case $1 in
        cr2) echo "raw/raw_loader.cpp raw/tiff_parser.cpp raw/canon_makernote.cpp raw/canon_color_data.cpp
                   raw/lens_records.cpp raw/lens_record_*.cpp raw/lossless_jpeg.cpp raw/xmp_metadata.cpp" ;;
        makernote) echo "raw/canon_makernote.cpp raw/canon_color_data.cpp raw/lens_records.cpp raw/lens_record_*.cpp" ;;
        ljpeg) echo "raw/lossless_jpeg.cpp" ;;
        cr3) echo "raw/raw_loader.cpp raw/cr3_parser.cpp raw/cr3_decode.cpp raw/xmp_cr3_metadata.cpp" ;;
        xmp_packet) echo "platform/xmp/xmp_meta.cpp raw/xmp_sidecar.cpp raw/xmp_rewrite.cpp" ;;
        xmp_tiff) echo "platform/xmp/tiff_metadata_import.cpp platform/xmp/xmp_files.cpp
                        platform/xmp/memory_buffer_xmp_io.cpp" ;;
        dcp) echo "platform/dngsdk/dng_camera_profile.cpp" ;;
        settings) echo "app/settings_loading.cpp app/settings_keys.cpp platform/os/user_defaults.cpp" ;;
    esac
}

for t in $targets; do
    binary=$build/tests/fuzz/fuzz_$t
    [ -x "$binary" ] || { echo "coverage: no target $t" >&2; exit 1; }
    rm -f "$out/$t".*.profraw
    inputs="$seeds/$t"
    [ -n "$corpus" ] && [ -d "$corpus/$t" ] && inputs="$inputs $corpus/$t"
    # shellcheck disable=SC2086 # folder lists
    LLVM_PROFILE_FILE="$out/$t.%p.profraw" ASAN_OPTIONS=detect_leaks=0 \
        "$binary" -runs=0 -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 $inputs >"$out/$t.log" 2>&1 ||
        { echo "coverage: fuzz_$t failed replaying its inputs, see $out/$t.log" >&2; exit 1; }
    llvm-profdata-14 merge -sparse -o "$out/$t.profdata" "$out/$t".*.profraw
    # The build names sources relative to itself (ccache's base folder):
    # match on the path inside the tree.
    pattern=$(sources "$t" | tr -s '[:space:]' '\n' | sed -n 's/\./\\\\./g; s/\*/[^\/]*/g; /./s/.*/^&$/p' | paste -sd'|')
    llvm-cov-14 export -format=lcov -instr-profile="$out/$t.profdata" "$binary" >"$out/$t.lcov"
    runs=$(sed -n 's/.*Done \([0-9]*\) runs.*/\1/p' "$out/$t.log" | tail -1)
    awk -v t="$t" -v runs="${runs:-?}" -v src="$src/" -v own="$pattern" '
        /^SF:/ { file = substr($0, 4); sub(src, "", file); sub(/^.*\.\.\//, "", file); keep = file ~ own }
        !keep { next }
        /^LF:/ { lf = substr($0, 4); total += lf }
        /^LH:/ { lh = substr($0, 4); hit += lh; per = per sprintf("    %-40s %5d/%-5d %5.1f%%\n", file, lh, lf, lf ? 100 * lh / lf : 0) }
        /^FNDA:0,/ { missed[file] = missed[file] "\n        " substr($0, 8) }
        END {
            printf "fuzz_%s: %s runs, lines %d/%d (%.1f%%)\n%s", t, runs, hit, total, total ? 100 * hit / total : 0, per
            for (f in missed) printf "    never entered in %s:%s\n", f, missed[f]
        }' "$out/$t.lcov" | c++filt
done
