# The demosaic stage on the EOS 30D's sensor data, beside LibRaw's AHD.
find_package(OpenMP REQUIRED COMPONENTS CXX)
zandrith_bench(bench_demosaic SOURCES demosaic_bench.cpp)
target_link_libraries(bench_demosaic PRIVATE engine_app PkgConfig::LIBRAW OpenMP::OpenMP_CXX)
target_compile_definitions(bench_demosaic PRIVATE ZANDRITH_SAMPLE_CR2="${ZANDRITH_SAMPLE_CR2}")
