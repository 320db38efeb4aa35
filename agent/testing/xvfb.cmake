# A private Xvfb per test process, for every test that needs a real X server (label "x11").
pkg_check_modules(XVFB_X11 REQUIRED IMPORTED_TARGET x11)
add_library(agent_xvfb STATIC xvfb.cpp)
target_include_directories(agent_xvfb PUBLIC ${PROJECT_SOURCE_DIR}/agent)
target_link_libraries(agent_xvfb PUBLIC agent_base PkgConfig::XVFB_X11)

agent_test(xvfb_test SOURCES xvfb_test.cpp LIBS agent_xvfb LABELS x11)
