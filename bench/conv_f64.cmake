zandrith_bench(bench_conv_f64 SOURCES conv_f64_bench.cpp)
