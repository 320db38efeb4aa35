add_library(agent_base STATIC
  base64.cpp clock.cpp error.cpp format.cpp json.cpp log.cpp settings.cpp url_impl.cpp)
target_include_directories(agent_base PUBLIC ${PROJECT_SOURCE_DIR}/agent/internal)
target_link_libraries(agent_base PUBLIC nlohmann_json::nlohmann_json Boost::headers Threads::Threads)
target_compile_definitions(agent_base PRIVATE
  AGENT_SERVICE_URL="${AGENT_SERVICE_URL}"
  AGENT_DOWNLOAD_URL="${AGENT_DOWNLOAD_URL}"
  AGENT_SUPPORT_PHONE="${AGENT_SUPPORT_PHONE}")

agent_test(base_test
  SOURCES base64_test.cpp clock_test.cpp error_test.cpp json_test.cpp log_test.cpp
          queue_test.cpp settings_test.cpp stop_test.cpp
  LIBS agent_base)
