# Test support shared by the components' tests: the in-process WebSocket service and its test CA.
add_library(agent_testing STATIC test_ca.cpp test_service.cpp)
target_include_directories(agent_testing PUBLIC ${PROJECT_SOURCE_DIR}/agent)
target_link_libraries(agent_testing PUBLIC agent_base OpenSSL::SSL OpenSSL::Crypto)
target_precompile_headers(agent_testing PRIVATE ${PROJECT_SOURCE_DIR}/agent/internal/base/websocket_pch.h)
set_source_files_properties(test_ca.cpp PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
