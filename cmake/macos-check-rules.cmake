# Link rules of the Mac compile check: nothing can be linked without the Mac's libraries, so each
# executable and shared library is checked for symbols that nothing on a Mac would define, and is
# an empty marker file afterwards (tools/macos-check/link).
get_filename_component(_macos_link ${CMAKE_CURRENT_LIST_DIR}/../tools/macos-check/link ABSOLUTE)
foreach(_lang C CXX)
  set(CMAKE_${_lang}_LINK_EXECUTABLE "${_macos_link} <TARGET> <OBJECTS> <LINK_LIBRARIES>")
  set(CMAKE_${_lang}_CREATE_SHARED_LIBRARY "${_macos_link} <TARGET> <OBJECTS> <LINK_LIBRARIES>")
  set(CMAKE_${_lang}_CREATE_SHARED_MODULE "${_macos_link} <TARGET> <OBJECTS> <LINK_LIBRARIES>")
endforeach()
