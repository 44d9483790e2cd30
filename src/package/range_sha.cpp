/*
 * Runs SHA-256 through mbedTLS behind an opaque handle and, on top of it, compares a range's bytes
 * with the digest recorded for them. A failed step stays marked in the handle, so a caller may
 * ignore the result of single updates and still learn of it at the finish. A range without a
 * SHA-256 is compared by its CRC.
 */
#include "package/range_sha.h"

#include <cstring>
#include <new>

#include <mbedtls/sha256.h>

#include "package/crc.h"

struct RangeSha {
    mbedtls_sha256_context stCtx;
    bool bFailed;
};

RangeSha *package::NewRangeSha()
{
    auto *pstSha = new (std::nothrow) RangeSha;
    if (pstSha == nullptr) {
        return nullptr;
    }
    mbedtls_sha256_init(&pstSha->stCtx);
    // The 0 selects SHA-256 rather than SHA-224. A failed start still returns a handle, whose
    // updates and finish then report false.
    pstSha->bFailed = mbedtls_sha256_starts_ret(&pstSha->stCtx, 0) != 0;
    return pstSha;
}

void package::FreeRangeSha(RangeSha *pstSha)
{
    if (pstSha != nullptr) {
        mbedtls_sha256_free(&pstSha->stCtx);
        delete pstSha;
    }
}

bool package::UpdateRangeSha(RangeSha *pstSha, const unsigned char *pucData, size_t ulLen)
{
    if (!pstSha->bFailed && ulLen > 0 &&
        mbedtls_sha256_update_ret(&pstSha->stCtx, pucData, ulLen) != 0) {
        pstSha->bFailed = true;
    }
    return !pstSha->bFailed;
}

bool package::FinishRangeSha(RangeSha *pstSha, unsigned char *pucDigest)
{
    if (pstSha->bFailed || mbedtls_sha256_finish_ret(&pstSha->stCtx, pucDigest) != 0) {
        pstSha->bFailed = true;
    }
    return !pstSha->bFailed;
}

RangeMatcher::RangeMatcher(const RangeDigest *pstDigest)
    : m_pstDigest(pstDigest), m_bSha(pstDigest->bSha), m_uiCrc(pstDigest->uiStartCrc)
{
    if (m_bSha) {
        m_sha.reset(package::NewRangeSha());
    }
}

void RangeMatcher::Update(const unsigned char *pucData, size_t ulLen)
{
    if (m_bSha) {
        // Without a handle the bytes are dropped and Matches() returns false; the CRC is no
        // fallback.
        if (m_sha) {
            (void)package::UpdateRangeSha(m_sha.get(), pucData, ulLen);
        }
        return;
    }
    m_uiCrc = FUNC_CrcMpeg2(m_uiCrc, pucData, ulLen);
}

bool RangeMatcher::Matches()
{
    if (!m_pstDigest->bValid) {
        return false;
    }
    if (!m_bSha) {
        return m_uiCrc == m_pstDigest->uiEndCrc;
    }
    unsigned char aucSha[RANGE_SHA_SIZE];
    return m_sha && package::FinishRangeSha(m_sha.get(), aucSha) &&
           memcmp(aucSha, m_pstDigest->aucSha, sizeof(aucSha)) == 0;
}
