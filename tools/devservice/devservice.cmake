# The local development service: signalling, relay and the technician's viewer page. It is a
# tool of its own and never part of the agent's binary.
add_library(devservice_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ca.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hub.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secret.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/throttle.cpp)
target_include_directories(devservice_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(devservice_core PUBLIC agent_base OpenSSL::SSL OpenSSL::Crypto Boost::headers
                      Threads::Threads)

add_executable(devservice ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(devservice PRIVATE devservice_core)
target_compile_definitions(devservice PRIVATE DEVSERVICE_WEB_DIR="${CMAKE_CURRENT_LIST_DIR}/web")

agent_test(devservice_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/devservice_test.cpp
  LIBS devservice_core)
target_compile_definitions(devservice_test PRIVATE
  DEVSERVICE_WEB_DIR="${CMAKE_CURRENT_LIST_DIR}/web")

# The browser test: the agent, the service and Chromium in a real session on a display of its own.
# Sanitizer builds leave it out: it checks the product as a whole, not memory or threads.
if(NOT AGENT_SANITIZE)
  add_test(NAME devservice_e2e
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/e2e/run.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(devservice_e2e PROPERTIES TIMEOUT 300 LABELS e2e)
  add_test(NAME devservice_viewer
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/e2e/run.sh ${CMAKE_BINARY_DIR} viewer)
  set_tests_properties(devservice_viewer PROPERTIES TIMEOUT 180 LABELS e2e)
endif()
