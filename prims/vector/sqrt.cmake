# Square roots: the float roots of every build, the SSE builds' double and
# complex roots.
prim_family(vecsqrt
  IMPL sqrt_impl.h sqrt_sse_impl.h
  SOURCES vec_sqrt.cpp)
# The roots round under the caller's control around the kernels' own MXCSR
# switches.
target_compile_options(prims_vecsqrt PRIVATE -frounding-math)
