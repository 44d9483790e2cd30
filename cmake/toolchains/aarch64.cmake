# The 64-bit device: ARMv8-A, Debian's arm64.
set(UPDATE_TARGET_TRIPLET aarch64-linux-gnu)
set(UPDATE_TARGET_PROCESSOR aarch64)
set(UPDATE_TARGET_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
