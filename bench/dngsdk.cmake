zandrith_bench(bench_dngsdk SOURCES dngsdk_bench.cpp LIBS engine_app platform_dngsdk)
