# Replicate and mirror borders share the model's index rules and one harness.
zandrith_test(test_prims_border_rm
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rm_geometry_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/rm_cases_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/replicate8u_test.cpp
  LABELS prims)
