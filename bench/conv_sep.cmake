zandrith_bench(bench_conv_sep SOURCES conv_sep_bench.cpp)
