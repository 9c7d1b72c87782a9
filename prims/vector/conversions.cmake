# Conversions to 8-, 16- and 32-bit integers, binary16 conversions and the
# public 32f to 16s and 8u conversions.
prim_family(vecconvert IMPL to_int_impl.h half_impl.h)
# The kernels switch MXCSR themselves: GCC must not fold or move float
# operations across the switches.
target_compile_options(prims_vecconvert PRIVATE -frounding-math)
