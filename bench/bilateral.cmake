# The bilateral filter on noise-reduction tiles over a 24-megapixel plane on
# every core, and its wide kernels against the narrow ones, per build.
zandrith_bench(bench_bilateral SOURCES bilateral_bench.cpp)
