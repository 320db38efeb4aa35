# The macOS backend. It reaches the system only through names bound at run time (dlopen/dlsym),
# so it builds and is tested on every system; the product links it on macOS.
add_library(agent_remote_darwin STATIC
  darwin.cpp platform_darwin.cpp permissions_darwin.cpp capture_darwin.cpp font7x13.cpp
  keys_darwin.cpp input_darwin.cpp clipboard_darwin.cpp notice_darwin.cpp backend_darwin.cpp)
target_link_libraries(agent_remote_darwin PUBLIC agent_remote ${CMAKE_DL_LIBS})

# Stand-in frameworks for the binding's tests: name -> compile definitions.
set(_darwin_fakes
  "cg:FAKE_CG" "cg_lean:FAKE_CG,FAKE_NO_OPTIONAL,FAKE_LEAN" "cg_optless:FAKE_CG,FAKE_NO_OPTIONAL"
  "cf:FAKE_CF" "cf_lean:FAKE_CF,FAKE_LEAN" "as:FAKE_AS" "appkit:FAKE_APPKIT"
  "probe_cf:FAKE_CF" "probe_as:FAKE_AS" "probe_appkit:FAKE_APPKIT")
set(_darwin_fake_paths "")
foreach(_entry IN LISTS _darwin_fakes)
  string(REPLACE ":" ";" _parts "${_entry}")
  list(GET _parts 0 _name)
  list(GET _parts 1 _defs)
  string(REPLACE "," ";" _defs "${_defs}")
  add_library(darwin_fake_${_name} SHARED testdata/fake_framework.c)
  target_compile_definitions(darwin_fake_${_name} PRIVATE ${_defs})
  # Like real frameworks, several copies export the same data symbols; sanitizer instrumentation
  # would report that as an ODR violation of the test's own making.
  target_compile_options(darwin_fake_${_name} PRIVATE -fno-sanitize=all)
  target_link_options(darwin_fake_${_name} PRIVATE -fno-sanitize=all)
  string(TOUPPER "${_name}" _upper)
  if(_name MATCHES "^probe_")
    list(APPEND _darwin_fake_paths "${_upper}_PATH=\"$<TARGET_FILE:darwin_fake_${_name}>\"")
  else()
    list(APPEND _darwin_fake_paths "FAKE_${_upper}_PATH=\"$<TARGET_FILE:darwin_fake_${_name}>\"")
  endif()
  list(APPEND _darwin_fake_targets darwin_fake_${_name})
endforeach()

agent_test(darwin_test SOURCES darwin_test.cpp LIBS agent_remote_darwin)
target_compile_definitions(darwin_test PRIVATE ${_darwin_fake_paths})
add_dependencies(darwin_test ${_darwin_fake_targets})

# The simulated Mac behind the function table, shared by the backend's tests and benchmark.
add_library(agent_remote_darwin_fakes STATIC fake_mac_test_support.cpp)
target_link_libraries(agent_remote_darwin_fakes PUBLIC agent_remote_darwin)

agent_test(darwin_backend_test
  SOURCES platform_darwin_test.cpp capture_darwin_test.cpp input_darwin_test.cpp
          clipboard_darwin_test.cpp backend_darwin_test.cpp
  LIBS agent_remote_darwin_fakes)

# systemPlatform() for macOS. Compiled everywhere so that it keeps building; linked into the
# product's backend on macOS only.
add_library(agent_system_darwin OBJECT system_darwin.cpp)
target_link_libraries(agent_system_darwin PUBLIC agent_remote_darwin)
