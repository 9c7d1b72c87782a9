# One ctest test per GoogleTest suite of a test executable.
#
# zandrith_test_suites(<target> PREFIX <prefix> [LABELS <label>] [TIMEOUT <s>])
#
# After each build the executable lists its tests; every suite becomes the
# ctest test <prefix><suite>, running that suite's cases in one process. A
# process per case cost more than most cases themselves (the start of a
# binary that links the engine, and under the sanitizers their set-up and
# leak check at exit), and ctest still names the suite that failed.
#
# A suite whose every case was skipped is reported as skipped (the tests'
# main returns 77 then).
#
# Every suite has a time limit, so that a hang fails its test within minutes
# instead of holding CI until CI's own limit: TIMEOUT where the suite gives
# one (those that take long by right), else ZANDRITH_TEST_TIMEOUT, a few
# times the slowest suite's run on two cores in the sanitizer build.

set(_zandrith_test_suites_script ${CMAKE_CURRENT_LIST_FILE})
if(NOT DEFINED ZANDRITH_TEST_TIMEOUT)
  set(ZANDRITH_TEST_TIMEOUT 300)
endif()

function(zandrith_test_suites target)
  cmake_parse_arguments(ZS "" "PREFIX;LABELS;TIMEOUT" "" ${ARGN})
  if(NOT ZS_TIMEOUT)
    set(ZS_TIMEOUT ${ZANDRITH_TEST_TIMEOUT})
  endif()
  set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  add_custom_command(
    TARGET ${target} POST_BUILD
    BYPRODUCTS ${tests_file}
    COMMAND ${CMAKE_COMMAND}
            -D "ZS_EXECUTABLE=$<TARGET_FILE:${target}>"
            -D "ZS_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
            -D "ZS_PREFIX=${ZS_PREFIX}"
            -D "ZS_LABELS=${ZS_LABELS}"
            -D "ZS_TIMEOUT=${ZS_TIMEOUT}"
            -D "ZS_OUTPUT=${tests_file}"
            -P ${_zandrith_test_suites_script}
    VERBATIM)
  file(WRITE ${include_file}
    "if(EXISTS \"${tests_file}\")\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# Script mode: list the suites and write the ctest file.
if(CMAKE_SCRIPT_MODE_FILE AND ZS_EXECUTABLE)
  execute_process(
    COMMAND ${ZS_EXECUTABLE} --gtest_list_tests
    WORKING_DIRECTORY ${ZS_WORKING_DIR}
    TIMEOUT 60
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    file(REMOVE ${ZS_OUTPUT})
    message(FATAL_ERROR "${ZS_EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}\n${errors}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(content "")
  foreach(line IN LISTS lines)
    # Suites start at the left margin ("Builds/PowerTest.  # TypeParam = ..."),
    # their cases are indented.
    if(line MATCHES "^([^ #]+)\\.")
      set(suite ${CMAKE_MATCH_1})
      if(suite MATCHES "^DISABLED_")
        continue()
      endif()
      set(name "${ZS_PREFIX}${suite}")
      string(APPEND content
        "add_test([==[${name}]==] [==[${ZS_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${ZS_WORKING_DIR}]==]"
        " SKIP_RETURN_CODE 77")
      if(ZS_LABELS)
        string(APPEND content " LABELS [==[${ZS_LABELS}]==]")
      endif()
      if(ZS_TIMEOUT)
        string(APPEND content " TIMEOUT ${ZS_TIMEOUT}")
      endif()
      string(APPEND content ")\n")
    endif()
  endforeach()
  file(WRITE ${ZS_OUTPUT} "${content}")
endif()
