# Replicate borders: copy and in-place forms of every pixel size, and the
# 8-bit one-channel kernel.
prim_family(border_replicate
  IMPL border_replicate_impl.h border_replicate8u_impl.h)
target_compile_options(prims_border_replicate PRIVATE -fno-exceptions)
