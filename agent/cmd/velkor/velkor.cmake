# The executable's own code, as a library so that tests can drive the entry and the roles.
add_library(agent_velkor STATIC entry.cpp)
target_include_directories(agent_velkor PUBLIC ${PROJECT_SOURCE_DIR}/agent/cmd)
target_link_libraries(agent_velkor PUBLIC agent_base)

add_executable(velkor main.cpp)
target_link_libraries(velkor PRIVATE agent_velkor)

agent_test(velkor_entry_test SOURCES entry_test.cpp LIBS agent_velkor)
