# The support client: identity, signalling, session lifecycle, console view and the support role.
target_sources(agent_velkor PRIVATE
  client.cpp identity.cpp sysinfo.cpp console_view.cpp support_role.cpp)
if(APPLE)
  target_sources(agent_velkor PRIVATE sysinfo_darwin.cpp support_window_darwin.cpp)
else()
  target_sources(agent_velkor PRIVATE sysinfo_linux.cpp support_window_linux.cpp)
endif()

agent_test(velkor_client_test
  SOURCES client_test.cpp identity_test.cpp console_view_test.cpp
  LIBS agent_velkor agent_testing)
