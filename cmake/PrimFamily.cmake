# One source, five builds.
#
# prim_family(<family>
#             IMPL <header>...         headers holding the algorithm, written against PRIM_FN/PRIM_NS
#             [SOURCES <file>...])     baseline sources (dispatchers, tables, public wrappers)
#
# For each build B the translation unit is <family>_<B>.cpp from the family folder when
# it exists (that file holds what B does differently and includes the IMPL headers itself);
# otherwise a generated unit that only includes the IMPL headers. Each unit is compiled with
# B's instruction-set flags and PRIM_BUILD=<B>, PRIM_TARGET=<index>. In the
# sanitizer configuration the units of the families in
# PRIM_UNDEFINED_ONLY_FAMILIES keep only the undefined-behaviour sanitizer.

set(PRIM_BUILDS ssse3 sse4 avx avx2 avx512)
# No build may depend on an instruction set its selection row does not test:
# -msse4.2 and up would otherwise bring POPCNT in.
set(PRIM_FLAGS_ssse3  -mssse3)
set(PRIM_FLAGS_sse4   -msse4.2 -mno-popcnt)
set(PRIM_FLAGS_avx    -mavx -mno-popcnt)
set(PRIM_FLAGS_avx2   -mavx2 -mfma -mbmi -mbmi2 -mno-popcnt)
set(PRIM_FLAGS_avx512 -mavx512f -mavx512cd -mavx512bw -mavx512dq -mavx512vl -mavx2 -mfma -mbmi -mbmi2 -mno-popcnt)

function(prim_family family)
  cmake_parse_arguments(PF "" "" "IMPL;SOURCES" ${ARGN})
  set(objlib prims_${family})
  set(srcs ${PF_SOURCES})
  set(index 0)
  foreach(b IN LISTS PRIM_BUILDS)
    set(own ${CMAKE_CURRENT_SOURCE_DIR}/${family}_${b}.cpp)
    if(EXISTS ${own})
      set(tu ${own})
    else()
      set(tu ${CMAKE_CURRENT_BINARY_DIR}/${family}_${b}.cpp)
      set(content "// Generated: the ${b} build of the ${family} family.\n")
      foreach(h IN LISTS PF_IMPL)
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${h})
        string(APPEND content "#include \"${rel}\"\n")
      endforeach()
      file(CONFIGURE OUTPUT ${tu} CONTENT "${content}")
    endif()
    set(options ${PRIM_FLAGS_${b}})
    if(ZANDRITH_SANITIZE AND family IN_LIST PRIM_UNDEFINED_ONLY_FAMILIES)
      list(APPEND options -fno-sanitize=address)
    endif()
    set_source_files_properties(${tu} PROPERTIES
      COMPILE_OPTIONS "${options}"
      COMPILE_DEFINITIONS "PRIM_BUILD=${b};PRIM_TARGET=${index}")
    list(APPEND srcs ${tu})
    math(EXPR index "${index} + 1")
  endforeach()
  add_library(${objlib} OBJECT ${srcs})
  target_include_directories(${objlib} PRIVATE ${CMAKE_SOURCE_DIR})
  target_sources(prims PRIVATE $<TARGET_OBJECTS:${objlib}>)
endfunction()
