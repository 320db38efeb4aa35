# agent_test(NAME SOURCES a.cpp b.cpp LIBS x y [LABELS l])
# One GoogleTest executable, its tests registered one by one with CTest.
function(agent_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  set(props "")
  if(T_LABELS)
    set(props PROPERTIES LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${props})
endfunction()

# Pulls in every *.cmake fragment of a directory, so that components living side by side in one
# directory keep their build rules in files of their own. Fragments named after FIRST (those that
# define the targets the others add to) are included before the rest.
macro(agent_include_fragments)
  cmake_parse_arguments(_AIF "" "" "FIRST" ${ARGN})
  file(GLOB _fragments CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cmake")
  list(SORT _fragments)
  set(_first "")
  foreach(_f IN LISTS _AIF_FIRST)
    list(APPEND _first "${CMAKE_CURRENT_SOURCE_DIR}/${_f}")
  endforeach()
  list(REMOVE_ITEM _fragments ${_first})
  foreach(_f IN LISTS _first _fragments)
    include(${_f})
  endforeach()
endmacro()
