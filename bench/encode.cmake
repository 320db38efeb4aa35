add_executable(encode_bench encode_bench.cpp)
target_link_libraries(encode_bench PRIVATE agent_remote benchmark::benchmark)
