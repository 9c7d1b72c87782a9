zandrith_bench(bench_conv_2d SOURCES conv_2d_bench.cpp)
