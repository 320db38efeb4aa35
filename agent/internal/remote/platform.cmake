# The portable host-session library; each component adds its sources from its own fragment.
add_library(agent_remote STATIC platform.cpp cursor.cpp)
target_include_directories(agent_remote PUBLIC ${PROJECT_SOURCE_DIR}/agent/internal)
target_link_libraries(agent_remote PUBLIC agent_base)

# The product's backend for this system. The Linux X11 backend replaces this one when it lands.
if(APPLE)
  add_library(agent_platform STATIC $<TARGET_OBJECTS:agent_system_darwin>)
  target_link_libraries(agent_platform PUBLIC agent_remote_darwin)
else()
  add_library(agent_platform STATIC platform_none.cpp)
  target_link_libraries(agent_platform PUBLIC agent_remote)
endif()

agent_test(platform_test SOURCES cursor_test.cpp LIBS agent_remote)
