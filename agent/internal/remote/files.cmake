# File transfer. agent_remote is created by a fragment that sorts after this one, so the sources
# are attached once the whole directory has been read.
cmake_language(DEFER CALL target_sources agent_remote PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/files_browse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/files_upload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/files_download.cpp)
if(APPLE)
  cmake_language(DEFER CALL target_sources agent_remote PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/places_darwin.cpp)
else()
  cmake_language(DEFER CALL target_sources agent_remote PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/places_linux.cpp)
endif()

agent_test(files_test
  SOURCES files_test_support.cpp files_test.cpp files_browse_test.cpp files_upload_test.cpp
          files_download_test.cpp
          
  LIBS agent_remote)
# The macOS volume rule is plain POSIX, so it is checked here too, apart from the Linux roots.
agent_test(places_darwin_test SOURCES places_darwin_test.cpp places_darwin.cpp LIBS agent_base)
