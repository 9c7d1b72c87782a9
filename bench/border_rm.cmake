# Replicate and mirror borders of a 32f plane, per build, against memcpy.
zandrith_bench(bench_border_rm SOURCES border_rm_bench.cpp)
