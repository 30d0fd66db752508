include(GoogleTest)

# qv_add_test(NAME SOURCES a.cpp b.cpp LIBS qv_x qv_y [LINUX_ONLY pattern...])
# One GoogleTest executable; its cases are registered with CTest one by one. LINUX_ONLY names
# the cases (GoogleTest filter patterns) that the Windows build leaves out, each with its reason
# where it is given.
function(qv_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;LINUX_ONLY" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set(filter "")
  if(WIN32 AND ARG_LINUX_ONLY)
    list(JOIN ARG_LINUX_ONLY ":" excluded)
    set(filter TEST_FILTER "-${excluded}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${filter}
                       PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
