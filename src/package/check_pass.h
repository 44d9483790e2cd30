#pragma once

#include <cstddef>
#include <cstdint>

// The check pass: one sequential read of a package through one 256 KiB
// buffer, handed to every consumer that needs the package's bytes (the body's
// CRC, the signature's digest), so that a package is read once per check
// however many things are computed from it.

// A consumer of the pass. It sees, in file order and once each, every byte
// from ullFrom to the end of the file; ullOffset is the file offset of the
// first byte handed over.
struct CheckSink {
    uint64_t ullFrom;
    void *pvCtx;
    void (*pfnFeed)(void *pvCtx, uint64_t ullOffset, const unsigned char *pucData, size_t ulLen);
};

enum CheckPassResult {
    CHECK_PASS_OK = 0,
    CHECK_PASS_NO_MEMORY = 1,
    CHECK_PASS_SEEK_FAILED = 2,
    CHECK_PASS_READ_FAILED = 3,
};

// Reads the open package from the lowest ullFrom of the sinks to its end and
// feeds each sink its part. Reports nothing; a CheckPassResult. Does not
// close fd.
[[nodiscard]] int FUNC_RunCheckPass(int fd, const CheckSink *pstSinks, size_t ulSinks);

// Reports a failed pass with the package CRC's console messages.
void FUNC_ReportCheckPass(int iResult);

// A sink that folds the bytes from offset 4096 on into a package CRC.
// *puiCrc must start as UPDATE_CRC_MPEG2_INIT.
CheckSink FUNC_CrcSink(uint32_t *puiCrc);
