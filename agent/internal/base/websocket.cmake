# The WebSocket client. Beast is slow to compile, so it lives in as few translation units as
# possible, behind a precompiled header, and its objects go into agent_base.
add_library(agent_ws OBJECT websocket.cpp)
target_include_directories(agent_ws PUBLIC ${PROJECT_SOURCE_DIR}/agent/internal)
target_link_libraries(agent_ws PUBLIC nlohmann_json::nlohmann_json Boost::headers
  OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_precompile_headers(agent_ws PRIVATE websocket_pch.h)
target_sources(agent_base PRIVATE $<TARGET_OBJECTS:agent_ws>)
target_link_libraries(agent_base PUBLIC OpenSSL::SSL OpenSSL::Crypto)

agent_test(websocket_test SOURCES websocket_test.cpp LIBS agent_base agent_testing)
