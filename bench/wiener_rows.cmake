# The Wiener row pairs of the 8u and 16s one-channel layouts against the 32f
# pair, one thread.
zandrith_bench(bench_wiener_rows SOURCES wiener_rows_bench.cpp)
