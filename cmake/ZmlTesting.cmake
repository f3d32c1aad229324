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
