# Wiener filter and Richardson-Lucy deconvolution on all cores, against an
# all-core copy and a border convolution of the same bands and tiles.
zandrith_bench(bench_deconv SOURCES deconv_bench.cpp)
