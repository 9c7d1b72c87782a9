# The block pool's page moves between a job's buffers.
zandrith_bench(bench_block_pool SOURCES block_pool_bench.cpp)
