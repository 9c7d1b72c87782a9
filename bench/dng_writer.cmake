# The DNG writer on a 24-megapixel 16-bit RGB image: lossless-JPEG tiles on
# one thread and on every core, the uncompressed strip, and memcpy of the
# same bytes in the same run.
zandrith_bench(bench_dng_writer SOURCES dng_writer_bench.cpp LIBS engine_app platform_dngsdk)
