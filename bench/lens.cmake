zandrith_bench(bench_lens SOURCES lens_bench.cpp ${CMAKE_SOURCE_DIR}/tests/camera/lens_warp_reference.cpp LIBS engine_app)
