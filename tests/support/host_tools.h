#pragma once

// A device build leaves out the host tools (pkgtool, devsim, the flash
// emulator libmtdsim.so). A test that needs them starts with
// UPDATE_TEST_REQUIRES_HOST_TOOLS(), so that it is skipped there, and said
// to be, instead of failing for want of a tool.

#include <gtest/gtest.h>

#if defined(UPDATE_TEST_HOST_TOOLS)
#define UPDATE_TEST_REQUIRES_HOST_TOOLS() \
    do {                                  \
    } while (0)
#else
#define UPDATE_TEST_REQUIRES_HOST_TOOLS() \
    GTEST_SKIP() << "needs the host tools (flash emulator, sandbox), which a device build leaves out"
#endif
