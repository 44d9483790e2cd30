# Installs the build tree BUILD into a scratch DESTDIR with the prefix /usr
# and compares the files installed with WANT (a ;-list of paths under the
# DESTDIR): a device build installs the updater alone, a host build the
# updater, pkgtool and devsim with devsim's own pieces.
file(REMOVE_RECURSE "${DEST}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${DEST} ${CMAKE_COMMAND} --install ${BUILD} --prefix /usr
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD} failed: ${rc}")
endif()
file(GLOB_RECURSE got RELATIVE "${DEST}" "${DEST}/*")
list(SORT got)
set(want ${WANT})
list(SORT want)
file(REMOVE_RECURSE "${DEST}")
if(NOT got STREQUAL want)
  message(FATAL_ERROR "installed: ${got}\nwanted:    ${want}")
endif()
message(STATUS "installed: ${got}")
