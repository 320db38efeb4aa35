# Capture of a simulated 2880 x 1800 Mac display against memcpy.
add_executable(capture_darwin_bench capture_darwin_bench.cpp)
target_link_libraries(capture_darwin_bench PRIVATE agent_remote_darwin_fakes benchmark::benchmark)
