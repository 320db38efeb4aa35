# The support window: the view model and the shared window pieces for every platform, the GTK
# window on Linux, and the AppKit window, which is compiled here as well so that it keeps
# building without a Mac.
pkg_check_modules(GTKMM REQUIRED IMPORTED_TARGET gtkmm-3.0)

set(_wordmark_png ${CMAKE_CURRENT_SOURCE_DIR}/assets/wordmark.png)
set(_wordmark_cpp ${CMAKE_CURRENT_BINARY_DIR}/wordmark_png.cpp)
add_custom_command(
  OUTPUT ${_wordmark_cpp}
  COMMAND ${CMAKE_COMMAND} -DIN=${_wordmark_png} -DOUT=${_wordmark_cpp} -DNAME=wordmarkPng
          -P ${CMAKE_CURRENT_SOURCE_DIR}/assets/embed.cmake
  DEPENDS ${_wordmark_png} ${CMAKE_CURRENT_SOURCE_DIR}/assets/embed.cmake
  COMMENT "Embedding the wordmark")

target_sources(agent_velkor PRIVATE view_model.cpp ui.cpp ${_wordmark_cpp})
target_link_libraries(agent_velkor PUBLIC agent_platform)
if(APPLE)
  target_sources(agent_velkor PRIVATE ui_darwin.cpp)
  target_link_libraries(agent_velkor PRIVATE agent_remote_darwin)
else()
  target_sources(agent_velkor PRIVATE ui_linux.cpp)
  target_link_libraries(agent_velkor PRIVATE PkgConfig::GTKMM)
  # Compiled, never linked: it cannot run here, but it must keep building.
  add_library(agent_ui_darwin_check OBJECT ui_darwin.cpp)
  target_link_libraries(agent_ui_darwin_check PRIVATE agent_velkor agent_remote_darwin)
endif()

agent_test(velkor_view_model_test SOURCES view_model_test.cpp ui_test.cpp LIBS agent_velkor)

if(NOT APPLE)
  # Screenshots, clicks and close requests under a private Xvfb, for the window's tests.
  add_library(velkor_xdriver STATIC xdriver_test_util.cpp)
  target_link_libraries(velkor_xdriver PUBLIC agent_velkor agent_xvfb PkgConfig::GTKMM X11 Xtst)

  agent_test(velkor_window_test
    SOURCES ui_linux_test.cpp
    LIBS agent_velkor velkor_xdriver
    LABELS x11)
endif()

if(NOT APPLE)
  # The window with the real support client against the in-process test service, and the velkor
  # executable under Xvfb.
  agent_test(velkor_support_window_test SOURCES support_window_test.cpp
    LIBS agent_velkor agent_testing velkor_xdriver LABELS x11)
  target_compile_definitions(velkor_support_window_test PRIVATE VELKOR_PATH="$<TARGET_FILE:velkor>")
  add_dependencies(velkor_support_window_test velkor)
endif()
