/*
 * Judges a copied range by one of two running values, SHA-256 or CRC, chosen once from the
 * digest's bSha at construction.
 */
#include "package/range_match.h"

#include <cstring>

#include "package/crc.h"
#include "package/sha256.h"

static_assert(sizeof(RangeDigest::aucSha) == SHA256_SIZE, "a range digest holds one SHA-256");

RangeMatcher::RangeMatcher(const RangeDigest *pstDigest)
    : m_pstDigest(pstDigest), m_bSha(pstDigest->bSha), m_uiCrc(pstDigest->uiStartCrc)
{
    if (m_bSha) {
        m_bShaOk = m_sha.Init() == 0;
    }
}

void RangeMatcher::Update(const unsigned char *pucData, size_t ulLen)
{
    if (m_bSha) {
        m_sha.Update(pucData, ulLen);
        return;
    }
    // Seeded with uiStartCrc, the CRC runs on as if the bytes before the range had been fed, so it
    // can meet uiEndCrc.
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
    unsigned char aucSha[SHA256_SIZE];
    return m_bShaOk && m_sha.Final(aucSha) == 0 &&
           memcmp(aucSha, m_pstDigest->aucSha, sizeof(aucSha)) == 0;
}
