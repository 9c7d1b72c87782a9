# The SSSE3 build's flips, their row routines and kernels.
zandrith_test(test_prims_border_flip
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flip_test.cpp ${CMAKE_CURRENT_LIST_DIR}/flip_kernels_test.cpp
  LABELS prims)
