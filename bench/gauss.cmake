zandrith_bench(bench_gauss SOURCES gauss_bench.cpp)
