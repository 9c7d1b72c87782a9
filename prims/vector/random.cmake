# Uniform random generator, every build.
prim_family(vecrandom IMPL random_impl.h)
# The values are stored under the caller's rounding control.
target_compile_options(prims_vecrandom PRIVATE -frounding-math)
