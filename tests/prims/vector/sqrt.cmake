# Square roots: float roots of every build, double and complex roots.
zandrith_test(test_prims_vector_sqrt
  SOURCES sqrt_test.cpp
  LABELS prims)
