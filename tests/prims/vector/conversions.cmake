# Conversions to 8-, 16- and 32-bit integers, binary16 conversions and the
# public 32f to 16s and 8u conversions.
zandrith_test(test_prims_vector_conversions
  SOURCES conversions_test.cpp half_test.cpp
  LABELS prims)
# The models round under the controls the tests set.
target_compile_options(test_prims_vector_conversions PRIVATE -frounding-math)
