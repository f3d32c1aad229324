# Test helpers shared by every test directory.
find_package(GTest REQUIRED)
include(GoogleTest)

# zml_add_gtest(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l1 l2] [TIMEOUT s])
# Builds one GoogleTest binary and registers each of its cases with ctest.
# LABELS rig marks a test that needs root and the rig; every other test gets
# the label quick.
function(zml_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock pthread)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  # Tests that need neither root nor the rig (btvirt, namespaces) carry the
  # label "quick": `ctest -L quick` is the loop a developer runs anywhere.
  if(NOT "rig" IN_LIST ARG_LABELS)
    list(APPEND ARG_LABELS quick)
  endif()
  list(APPEND props LABELS "${ARG_LABELS}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ${props})
endfunction()
