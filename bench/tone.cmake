zandrith_bench(bench_tone SOURCES tone_bench.cpp)
