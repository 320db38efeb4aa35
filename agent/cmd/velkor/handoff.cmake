# The host process hand-off: encoding, the supervisor on the support side, the host-side entry.
target_sources(agent_velkor PRIVATE handoff.cpp supervisor.cpp hostentry.cpp host_role.cpp)

add_executable(velkor_fake_host fake_host_main.cpp)
agent_test(velkor_handoff_test
  SOURCES handoff_test.cpp supervisor_test.cpp hostentry_test.cpp
  LIBS agent_velkor)
target_compile_definitions(velkor_handoff_test PRIVATE FAKE_HOST_PATH="$<TARGET_FILE:velkor_fake_host>")
add_dependencies(velkor_handoff_test velkor_fake_host)
