# The next file's load one at a time: the pool trimmed to what the load
# faults against emptied.
zandrith_bench(bench_pool_trim SOURCES pool_trim_bench.cpp)
