# agent_test(NAME SOURCES a.cpp b.cpp LIBS x y [LABELS l...])
# One GoogleTest executable, its tests registered one by one with CTest. The label "tsan" marks the
# concurrency suites that CI runs again under ThreadSanitizer; the target agent_tsan_suites builds
# just those.
function(agent_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  set(props "")
  if(T_LABELS)
    set(props PROPERTIES LABELS "${T_LABELS}")
  endif()
  if("tsan" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY AGENT_TSAN_SUITES ${name})
  endif()
  # A cross build (the Mac compile check) cannot run the executable to list its tests.
  if(NOT CMAKE_CROSSCOMPILING)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${props})
  endif()
endfunction()
