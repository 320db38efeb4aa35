target_sources(agent_remote PRIVATE differ.cpp frame_encoder.cpp)
target_link_libraries(agent_remote PUBLIC PkgConfig::TURBOJPEG)

agent_test(encode_test SOURCES encode_test.cpp LIBS agent_remote)
