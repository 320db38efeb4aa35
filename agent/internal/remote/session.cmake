# The host session: desk loop, relay connection with its reader and writer, and their fakes.
target_sources(agent_remote PRIVATE desk.cpp)

# Test support: a scriptable platform, a clock for stepping the desk loop, a decoding viewer.
add_library(agent_remote_fakes STATIC fake_platform.cpp log_capture.cpp step_clock.cpp test_viewer.cpp)
target_link_libraries(agent_remote_fakes PUBLIC agent_remote PkgConfig::TURBOJPEG)

agent_test(desk_test SOURCES desk_test.cpp LIBS agent_remote_fakes)
