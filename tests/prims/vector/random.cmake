# Uniform random generator, every build.
zandrith_test(test_prims_vector_random
  SOURCES random_test.cpp
  LABELS prims)
# The models round under the controls the tests set.
target_compile_options(test_prims_vector_random PRIVATE -frounding-math)
