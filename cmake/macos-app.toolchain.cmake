# The Mac app, built and linked on Linux for one architecture of the universal executable:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/macos-app.toolchain.cmake -DAGENT_MACOS_ARCH=arm64 \
#         -DAGENT_MACOS_DEPS=<folder printed by tools/macos-app/deps> ...
# clang 19 compiles for <arch>-apple-macos11.0 against the Mac's C headers and the libc++ headers
# of the deps folder; ld64.lld links against its libSystem stub and the static libc++, libc++abi,
# OpenSSL and TurboJPEG built there, and signs the result ad hoc. Nothing else is linked: the
# system frameworks are opened at run time by name. scripts/macos-app drives this for both
# architectures and joins the two executables.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES AGENT_MACOS_ARCH AGENT_MACOS_DEPS)
if(NOT AGENT_MACOS_ARCH MATCHES "^(x86_64|arm64)$" OR NOT EXISTS "${AGENT_MACOS_DEPS}/.complete")
  message(FATAL_ERROR "macos-app: set AGENT_MACOS_ARCH (x86_64 or arm64) and AGENT_MACOS_DEPS "
                      "(the folder tools/macos-app/deps prints); scripts/macos-app does both")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${AGENT_MACOS_ARCH})
set(_target ${AGENT_MACOS_ARCH}-apple-macos11.0)
set(_sysroot ${AGENT_MACOS_DEPS}/sysroot)
set(_prefix ${AGENT_MACOS_DEPS}/${AGENT_MACOS_ARCH})

set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_C_COMPILER_TARGET ${_target})
set(CMAKE_CXX_COMPILER_TARGET ${_target})
set(CMAKE_AR llvm-ar-19 CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib-19 CACHE FILEPATH "")
set(CMAKE_INSTALL_NAME_TOOL llvm-install-name-tool-19 CACHE FILEPATH "")
set(CMAKE_OSX_SYSROOT ${_sysroot} CACHE PATH "")
set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0 CACHE STRING "")
set(CMAKE_OSX_ARCHITECTURES ${AGENT_MACOS_ARCH} CACHE STRING "")

# libc++ from the deps folder, configured by -D flags as it was built (tools/macos-app/deps).
# jthread and stop_token are still experimental in this libc++.
set(_cxx "-nostdinc++ -isystem ${_sysroot}/usr/include/c++/v1 -fexperimental-library"
    "-D_LIBCPP_ABI_VERSION=1 -D_LIBCPP_ABI_NAMESPACE=__1"
    "-D_LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS -D_LIBCPP_HAS_THREAD_API_PTHREAD"
    "-D_LIBCPP_PSTL_BACKEND_SERIAL -D_LIBCPP_HAS_NO_TIME_ZONE_DATABASE"
    "-D_LIBCPP_HARDENING_MODE_DEFAULT=_LIBCPP_HARDENING_MODE_NONE")
list(JOIN _cxx " " _cxx)
set(CMAKE_CXX_FLAGS_INIT "${_cxx}")

# Every symbol resolved at link time (ld64's default: no -undefined dynamic_lookup), libc++
# linked statically, each image signed ad hoc (arm64 Macs run nothing unsigned).
set(_ld "-fuse-ld=lld --ld-path=/usr/lib/llvm-19/bin/ld64.lld -Wl,-adhoc_codesign -Wl,-dead_strip")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_ld} -nostdlib++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_ld} -nostdlib++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_ld} -nostdlib++")
set(CMAKE_CXX_STANDARD_LIBRARIES "${_prefix}/lib/libc++.a ${_prefix}/lib/libc++abi.a" CACHE STRING "")

# Libraries and packages come from the deps folder and from a folder of links to the Debian
# packages' header-only libraries (Boost, nlohmann-json); the build machine's own libraries,
# glibc's headers, X11 and GTK stay invisible, as they are on a Mac.
set(_headers ${CMAKE_CURRENT_BINARY_DIR}/macos-header-links)
if(NOT EXISTS ${_headers}/.complete)
  file(MAKE_DIRECTORY ${_headers}/usr/include ${_headers}/usr/share/cmake/nlohmann_json)
  foreach(_d boost nlohmann)
    file(CREATE_LINK /usr/include/${_d} ${_headers}/usr/include/${_d} SYMBOLIC)
  endforeach()
  # The package's CMake files compute its prefix from where they are read, so links to them make
  # it export the linked include folder.
  file(GLOB _json_cmake /usr/share/cmake/nlohmann_json/*.cmake)
  foreach(_f IN LISTS _json_cmake)
    get_filename_component(_n ${_f} NAME)
    file(CREATE_LINK ${_f} ${_headers}/usr/share/cmake/nlohmann_json/${_n} SYMBOLIC)
  endforeach()
  file(TOUCH ${_headers}/.complete)
endif()
set(CMAKE_FIND_ROOT_PATH ${_prefix} ${_headers})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR ${_prefix})
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ENV{PKG_CONFIG_LIBDIR} ${_prefix}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(AGENT_MACOS_APP ON)
