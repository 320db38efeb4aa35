# The Linux X11 backend of the platform seam (built where the X11 development files are found).
pkg_check_modules(AGENT_X11 IMPORTED_TARGET x11 xext xtst xrandr xfixes)
if(AGENT_X11_FOUND)
  add_library(agent_remote_linux STATIC
    x11.cpp display_linux.cpp capture_linux.cpp input_linux.cpp clipboard_linux.cpp
    notice_linux.cpp platform_linux.cpp)
  target_link_libraries(agent_remote_linux PUBLIC agent_remote PkgConfig::AGENT_X11)

  agent_test(linux_test
    SOURCES display_capture_linux_test.cpp input_linux_test.cpp clipboard_linux_test.cpp
    LIBS agent_remote_linux agent_remote_fakes agent_xvfb
    LABELS x11)
endif()
