# Shared helpers for the project's targets.

# Warnings and language settings for code of this project.
function(update_project_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  target_compile_features(${target} PRIVATE cxx_std_20)
endfunction()

# One static library per subsystem directory, built from the .cpp files it
# holds. The arguments after the name are its target_link_libraries
# (PUBLIC/PRIVATE and exactly the libraries it uses itself), so that a call
# into a library above it has nothing to link against.
function(update_add_subsystem name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(update_${name} STATIC ${sources})
  update_project_options(update_${name})
  target_include_directories(update_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(update_${name} ${ARGN})
endfunction()

# The build's settings for an executable: board_key.cpp, compiled with the
# configured signature policy and keyring path. Only that file sees them: the
# update entry reads them from it and hands them down, and a library that
# looked them up on its own would not compile.
function(update_add_build_settings target)
  set(_settings ${PROJECT_SOURCE_DIR}/src/board_key.cpp)
  target_sources(${target} PRIVATE ${_settings})
  set_source_files_properties(${_settings} TARGET_DIRECTORY ${target} PROPERTIES
    COMPILE_DEFINITIONS "UPDATE_SIGN_POLICY_DEFAULT=SIGN_POLICY_${_update_policy};UPDATE_KEYRING_PATH=\"${UPDATE_KEYRING_PATH}\"")
endfunction()

# An updater executable built for one board profile key, optionally with a
# signature policy of its own (OFF, OPTIONAL or REQUIRED) instead of the
# configured one.
function(update_add_executable name key)
  add_executable(${name} ${PROJECT_SOURCE_DIR}/src/main.cpp)
  update_add_build_settings(${name})
  target_compile_definitions(${name} PRIVATE UPDATE_BOARD_KEY=${key})
  if(ARGC GREATER 2)
    target_compile_definitions(${name} PRIVATE UPDATE_SIGN_POLICY=SIGN_POLICY_${ARGV2})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  update_project_options(${name})
  # The entry brings every library of the updater; board_key.cpp reads the
  # package's signature policies and the board table's keys.
  target_link_libraries(${name} PRIVATE update_front update_package)
  if(UPDATE_LINK STREQUAL "static-runtime")
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
  elseif(UPDATE_LINK STREQUAL "static")
    target_link_options(${name} PRIVATE -static)
  endif()
endfunction()
