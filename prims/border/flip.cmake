# The SSSE3 build's image flips with their row routines and kernels; the other
# builds' units of this family are empty.
prim_family(border_flip
  IMPL border_flip_kernels_impl.h border_flip_impl.h)
target_compile_options(prims_border_flip PRIVATE -fno-exceptions)
