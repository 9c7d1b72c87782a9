zandrith_bench(bench_conv_int SOURCES conv_int_bench.cpp)
