zandrith_bench(bench_crx_check SOURCES crx_check_bench.cpp LIBS engine_app cr3_raw_fixtures PkgConfig::LIBRAW)
target_compile_definitions(bench_crx_check PRIVATE ZANDRITH_SAMPLE_CR2="${ZANDRITH_SAMPLE_CR2}")
