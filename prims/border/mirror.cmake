# Mirror borders: checking entries, copy and in-place bodies of every pixel
# size, the 16s and 32f names.
prim_family(border_mirror
  IMPL border_mirror_impl.h)
target_compile_options(prims_border_mirror PRIVATE -fno-exceptions)
