target_sources(agent_remote PRIVATE protocol.cpp)

agent_test(protocol_test SOURCES protocol_test.cpp LIBS agent_remote)
