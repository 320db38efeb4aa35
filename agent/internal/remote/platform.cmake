# The portable host-session library; each component adds its sources from its own fragment.
add_library(agent_remote STATIC platform.cpp cursor.cpp)
target_include_directories(agent_remote PUBLIC ${PROJECT_SOURCE_DIR}/agent/internal)
target_link_libraries(agent_remote PUBLIC agent_base)

# The product's backend for this system: the darwin one on macOS, X11 on Linux (linux.cmake),
# else none.
if(APPLE)
  add_library(agent_platform STATIC $<TARGET_OBJECTS:agent_system_darwin>)
  target_link_libraries(agent_platform PUBLIC agent_remote_darwin)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # agent_remote_linux comes from linux.cmake, read after this fragment; the name is resolved
  # when the build is generated.
  add_library(agent_platform STATIC system_linux.cpp)
  target_link_libraries(agent_platform PUBLIC agent_remote_linux)
else()
  add_library(agent_platform STATIC platform_none.cpp)
  target_link_libraries(agent_platform PUBLIC agent_remote)
endif()

agent_test(platform_test SOURCES cursor_test.cpp LIBS agent_remote)
