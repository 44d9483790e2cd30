# Shared helpers for the project's targets.

# Warnings and language settings for code of this project.
function(update_project_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  target_compile_features(${target} PRIVATE cxx_std_20)
endfunction()

# One static library per subsystem directory, built from the .cpp files it
# holds. A subsystem that has no sources yet is an interface library so that
# its dependants link unchanged.
function(update_add_subsystem name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(update_${name} STATIC ${sources})
    update_project_options(update_${name})
    target_include_directories(update_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(update_${name} PUBLIC ${ARGN})
  else()
    add_library(update_${name} INTERFACE)
    target_include_directories(update_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(update_${name} INTERFACE ${ARGN})
  endif()
endfunction()

# All subsystem libraries, for the executable and the tests. Listed once;
# linked as a group because the subsystems call one another.
set(UPDATE_SUBSYSTEMS base applets package version flash fetch oem install front
    CACHE INTERNAL "subsystems")

function(update_link_all target)
  set(libs "")
  foreach(s IN LISTS UPDATE_SUBSYSTEMS)
    get_target_property(type update_${s} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND libs update_${s})
    endif()
  endforeach()
  list(JOIN libs "," joined)
  target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${joined}>")
  target_link_libraries(${target} PRIVATE ${UPDATE_EXTERNAL_LIBS})
endfunction()

# An updater executable built for one board profile key, optionally with a
# signature policy of its own (OFF, OPTIONAL or REQUIRED) instead of the
# configured one.
function(update_add_executable name key)
  add_executable(${name} ${PROJECT_SOURCE_DIR}/src/main.cpp
                 ${PROJECT_SOURCE_DIR}/src/board_key.cpp)
  target_compile_definitions(${name} PRIVATE UPDATE_BOARD_KEY=${key})
  if(ARGC GREATER 2)
    target_compile_definitions(${name} PRIVATE UPDATE_SIGN_POLICY=SIGN_POLICY_${ARGV2})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  update_project_options(${name})
  update_link_all(${name})
  if(UPDATE_LINK STREQUAL "static-runtime")
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
  elseif(UPDATE_LINK STREQUAL "static")
    target_link_options(${name} PRIVATE -static)
  endif()
endfunction()
