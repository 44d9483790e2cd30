#pragma once

#include <cstddef>
#include <cstdint>

#include "base/unique_handle.h"
#include "package/package_format.h"

// SHA-256 as the range digests take it: while the package is checked, and
// again over the flash a range was written to and over the bytes of a
// sub-image extracted to a file. The one place that names the library
// behind it.

constexpr size_t RANGE_SHA_SIZE = 32;

struct RangeSha;

namespace package {

// A new digest, started; null when there is no memory.
RangeSha *NewRangeSha();
void FreeRangeSha(RangeSha *pstSha);
// False once any step failed; the digest is then of no use.
bool UpdateRangeSha(RangeSha *pstSha, const unsigned char *pucData, size_t ulLen);
bool FinishRangeSha(RangeSha *pstSha, unsigned char *pucDigest);

} // namespace package

using UniqueRangeSha = UniqueHandle<PointerCloser<RangeSha, package::FreeRangeSha>>;

// Takes the bytes of a copy of a range (the flash it was written to, a file
// it was extracted to, the range read again) in order and tells at the end
// whether they are what the check read: by the SHA-256 where the digest has
// one, else by the package CRC continued from the range's start.
class RangeMatcher {
public:
    explicit RangeMatcher(const RangeDigest *pstDigest);
    // False when there is no memory for the SHA-256.
    bool Ok() const { return !m_bSha || static_cast<bool>(m_sha); }
    void Update(const unsigned char *pucData, size_t ulLen);
    // Once, after the last byte.
    bool Matches();

private:
    const RangeDigest *m_pstDigest;
    bool m_bSha;
    uint32_t m_uiCrc;
    UniqueRangeSha m_sha;
};
