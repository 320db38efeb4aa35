# Capture of a 1920 x 1080 Xvfb screen against memcpy plus the X server's own copy.
if(TARGET agent_remote_linux)
  add_executable(capture_linux_bench capture_linux_bench.cpp)
  target_link_libraries(capture_linux_bench PRIVATE agent_remote_linux agent_xvfb benchmark::benchmark)
endif()
