# Square roots: the float roots of every build; the SSE builds' double,
# complex and integer roots and the byte look-up.
prim_family(vecsqrt
  IMPL sqrt_impl.h sqrt_sse_impl.h int_sqrt_impl.h
  SOURCES vec_sqrt.cpp)
# The roots round under the caller's control around the kernels' own MXCSR
# switches.
target_compile_options(prims_vecsqrt PRIVATE -frounding-math)
