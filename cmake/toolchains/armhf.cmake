# The 32-bit device: ARMv7 hard-float, Debian's armhf.
set(UPDATE_TARGET_TRIPLET arm-linux-gnueabihf)
set(UPDATE_TARGET_PROCESSOR arm)
set(UPDATE_TARGET_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
