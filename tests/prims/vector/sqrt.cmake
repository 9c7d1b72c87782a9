# Square roots: float roots of every build; double, complex and integer
# roots and the byte look-up of the SSE builds.
zandrith_test(test_prims_vector_sqrt
  SOURCES sqrt_test.cpp int_sqrt_test.cpp
  LABELS prims)
