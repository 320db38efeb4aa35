# Downloads and uploads through the file manager against plain read and write loops.
add_executable(files_bench files_bench.cpp)
target_link_libraries(files_bench PRIVATE agent_remote benchmark::benchmark)
