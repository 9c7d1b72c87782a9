# Rendering the negative, beside LibRaw's processing of the same values.
find_package(OpenMP REQUIRED COMPONENTS CXX)
zandrith_bench(bench_previews SOURCES previews_bench.cpp LIBS engine_app platform_dngsdk PkgConfig::LIBRAW)
target_link_libraries(bench_previews PRIVATE OpenMP::OpenMP_CXX)
