zandrith_test(test_prims_border_const
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/const_test.cpp ${CMAKE_CURRENT_LIST_DIR}/const8u_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/const8u_rows_test.cpp
  LABELS prims)
