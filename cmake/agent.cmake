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

# agent_fuzz(NAME SOURCES a.cpp b.cpp LIBS x y)
# A libFuzzer target, built only with AGENT_FUZZ=ON (the "fuzz" preset: clang 19, AddressSanitizer
# and UBSan). Its seeds live in fuzz_corpus/NAME/ beside it. CTest (label "fuzz") runs it for
# AGENT_FUZZ_SECONDS; the inputs it finds go to the build folder, never into the sources. The
# target agent_fuzz_targets builds just these.
option(AGENT_FUZZ "build the libFuzzer targets (clang only)" OFF)
set(AGENT_FUZZ_SECONDS 20 CACHE STRING "how long CTest runs each fuzz target")
function(agent_fuzz name)
  cmake_parse_arguments(F "" "MAX_LEN" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(found ${CMAKE_CURRENT_BINARY_DIR}/${name}_found)
  file(MAKE_DIRECTORY ${found})
  set(options)
  if(F_MAX_LEN)
    list(APPEND options -max_len=${F_MAX_LEN})
  endif()
  add_test(NAME ${name}
           COMMAND ${name} -max_total_time=${AGENT_FUZZ_SECONDS} -print_final_stats=1 ${options}
                   ${found} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corpus/${name})
  math(EXPR limit "${AGENT_FUZZ_SECONDS} + 120")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${limit})
  set_property(GLOBAL APPEND PROPERTY AGENT_FUZZ_TARGETS ${name})
endfunction()
