add_executable(host_bench host_bench.cpp)
target_link_libraries(host_bench PRIVATE agent_remote_fakes agent_testing benchmark::benchmark)
