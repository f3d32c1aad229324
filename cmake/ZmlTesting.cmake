# Test helpers shared by every test directory.
find_package(GTest REQUIRED)
include(GoogleTest)

# zml_add_gtest(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l1 l2] [TIMEOUT s]
#               [COSTS regex seconds [regex seconds ...]])
# Builds one GoogleTest binary and registers each of its cases with ctest.
# LABELS rig marks a test that needs root and the rig; every other test gets
# the label quick. COSTS gives the cases whose names match a regex the ctest
# COST of their usual run time in seconds (each regex is matched from the
# start of the case name; the first that matches counts).
function(zml_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;COSTS" ${ARGN})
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
  else()
    # A rig test runs two phones (a chip model and a stack each) on an air of
    # its own: ctest counts it as two processors, so a parallel run does not
    # crowd the machine with more phones than it has cores.
    list(APPEND props PROCESSORS 2)
  endif()
  list(APPEND props LABELS "${ARG_LABELS}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ${props})
  if(ARG_COSTS)
    zml_test_costs(${name} ${ARG_COSTS})
  endif()
endfunction()

# zml_test_costs(NAME regex seconds [regex seconds ...])
# A parallel ctest starts the tests of highest COST first. Once a tree has
# run, ctest keeps each test's measured time and orders by that; on a fresh
# tree every test costs 0 and they start in declared order, so a long test
# declared late would start last and hold the run up alone. These costs
# start the long cases first from the first run on. The cases are only known
# once ctest has listed the binary's tests, so the properties are set by a
# ctest include read after the one that lists them (it leaves the list in
# NAME_TESTS); a regex that matches nothing sets nothing.
function(zml_test_costs name)
  set(pairs ${ARGN})
  list(LENGTH pairs n)
  math(EXPR odd "${n} % 2")
  if(n EQUAL 0 OR odd)
    message(FATAL_ERROR "zml_test_costs(${name}): regex seconds pairs expected, got: ${pairs}")
  endif()
  set(body "foreach(zml_case IN LISTS ${name}_TESTS)\n")
  set(else_ "")
  while(pairs)
    list(POP_FRONT pairs regex seconds)
    if(NOT seconds MATCHES "^[0-9]+$")
      message(FATAL_ERROR "zml_test_costs(${name}): seconds expected after ${regex}, got: ${seconds}")
    endif()
    string(APPEND body "  ${else_}if(zml_case MATCHES [==[^${regex}]==])\n"
                       "    set_tests_properties(\"\${zml_case}\" PROPERTIES COST ${seconds})\n")
    set(else_ "else")
  endwhile()
  string(APPEND body "  endif()\nendforeach()\n")
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${name}_costs.cmake")
  file(WRITE "${file}" "${body}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# zml_rig_programs(NAME [PEER])
# The programs a rig test starts in its sandboxes, built before it: the
# stack driver (ZML_STACKDRV_BINARY) and, with PEER, the independent peer
# (ZML_PEER_BINARY; "" when its sources were not there to build it, and the
# tests that need it skip with the reason).
function(zml_rig_programs name)
  cmake_parse_arguments(ARG "PEER" "" "" ${ARGN})
  target_compile_definitions(${name} PRIVATE ZML_STACKDRV_BINARY="$<TARGET_FILE:zml-stackdrv>")
  add_dependencies(${name} zml-stackdrv)
  if(NOT ARG_PEER)
    return()
  endif()
  if(TARGET zml-peer)
    target_compile_definitions(${name} PRIVATE ZML_PEER_BINARY="$<TARGET_FILE:zml-peer>")
    add_dependencies(${name} zml-peer)
  else()
    target_compile_definitions(${name} PRIVATE ZML_PEER_BINARY="")
  endif()
endfunction()
