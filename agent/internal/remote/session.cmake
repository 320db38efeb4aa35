# The host session: desk loop, relay connection with its reader and writer, and their fakes.
target_sources(agent_remote PRIVATE desk.cpp host.cpp host_io.cpp)
target_sources(agent_platform PRIVATE host_system.cpp)

# Test support: a scriptable platform, a clock for stepping the desk loop, a decoding viewer.
add_library(agent_remote_fakes STATIC fake_platform.cpp log_capture.cpp step_clock.cpp test_viewer.cpp)
target_link_libraries(agent_remote_fakes PUBLIC agent_remote PkgConfig::TURBOJPEG)

agent_test(desk_test SOURCES desk_test.cpp LIBS agent_remote_fakes)
# Against the in-process relay of the shared test support.
agent_test(host_test SOURCES host_test.cpp LIBS agent_remote_fakes agent_testing)

# libFuzzer targets; need clang and a build configured with AGENT_FUZZ=ON (see README).
option(AGENT_FUZZ "build the libFuzzer targets (clang only)" OFF)
if(AGENT_FUZZ)
  foreach(f reader control)
    add_executable(fuzz_${f} fuzz_${f}.cpp)
    target_link_libraries(fuzz_${f} PRIVATE agent_remote_fakes)
    target_compile_options(fuzz_${f} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${f} PRIVATE -fsanitize=fuzzer)
  endforeach()
endif()
