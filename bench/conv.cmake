zandrith_bench(bench_conv SOURCES conv_bench.cpp)
