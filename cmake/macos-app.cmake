# Included by the top-level CMakeLists.txt on every Mac build: the app's Info.plist
# (tools/macos-app/Info.plist.in), which velkor also carries in its __TEXT,__info_plist section so
# that the program has the app's identity (name, bundle identifier, version) even when it is
# started by path, as the supervisor starts the host process. scripts/macos-app puts the same file
# into the bundle.
configure_file(${PROJECT_SOURCE_DIR}/tools/macos-app/Info.plist.in ${PROJECT_BINARY_DIR}/Info.plist
               @ONLY)
target_link_options(velkor PRIVATE
                    "LINKER:-sectcreate,__TEXT,__info_plist,${PROJECT_BINARY_DIR}/Info.plist")
set_property(TARGET velkor APPEND PROPERTY LINK_DEPENDS ${PROJECT_BINARY_DIR}/Info.plist)
