zandrith_bench(bench_cr2 SOURCES cr2_bench.cpp LIBS engine_app PkgConfig::LIBRAW)
target_compile_definitions(bench_cr2 PRIVATE ZANDRITH_SAMPLE_CR2="${ZANDRITH_SAMPLE_CR2}")
