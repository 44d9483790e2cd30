#pragma once

#include <cstddef>
#include <cstdint>

#include "package/package_format.h"
#include "package/sha256.h"

// Takes the bytes of a copy of a range (the flash it was written to, a file
// it was extracted to, the range read again) in order and tells at the end
// whether they are what the check read: by the SHA-256 where the digest has
// one, else by the package CRC continued from the range's start.
class RangeMatcher {
public:
    explicit RangeMatcher(const RangeDigest *pstDigest);
    // False when the SHA-256 cannot be started.
    bool Ok() const { return !m_bSha || m_bShaOk; }
    void Update(const unsigned char *pucData, size_t ulLen);
    // Once, after the last byte.
    bool Matches();

private:
    const RangeDigest *m_pstDigest;
    bool m_bSha;
    uint32_t m_uiCrc;
    Sha256 m_sha;
    bool m_bShaOk = false;
};
