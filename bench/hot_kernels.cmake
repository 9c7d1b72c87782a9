# The kernels leading a default conversion's profile, each against a copy of
# its traffic.
zandrith_bench(bench_hot_kernels SOURCES hot_kernels_bench.cpp LIBS engine_app platform_dngsdk)
