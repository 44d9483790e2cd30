# Cross build with Debian's cross compiler for UPDATE_TARGET_TRIPLET against
# the target's libraries installed through multiarch (libcurl4-openssl-dev:ARCH
# and the like, see scripts/bootstrap): headers in /usr/include, libraries
# and pkg-config files in /usr/lib/TRIPLET. Programs of the target run under
# qemu-user, which is how CTest runs the tests and lists what they contain.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${UPDATE_TARGET_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${UPDATE_TARGET_TRIPLET})
set(CMAKE_C_COMPILER ${UPDATE_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${UPDATE_TARGET_TRIPLET}-g++)

# Only the target's own libraries: pkg-config looks in the target's
# directory and the architecture-independent one, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${UPDATE_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

find_program(UPDATE_TARGET_EMULATOR ${UPDATE_TARGET_QEMU})
if(UPDATE_TARGET_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${UPDATE_TARGET_EMULATOR})
endif()
