/*
 * Wraps libcrypto's digest context so that m_bOk decides whether bytes reach the library: a
 * successful Init() sets it, a failed Update() or any Final() clears it.
 */
#include "package/sha256.h"

#include <openssl/evp.h>

#include <utility>

namespace {

EVP_MD_CTX *Ctx(void *pvCtx)
{
    return static_cast<EVP_MD_CTX *>(pvCtx);
}

} // namespace

Sha256::Sha256() = default;

Sha256::~Sha256()
{
    EVP_MD_CTX_free(Ctx(m_pvCtx));
}

Sha256::Sha256(Sha256 &&other) noexcept
    : m_pvCtx(std::exchange(other.m_pvCtx, nullptr)), m_bOk(std::exchange(other.m_bOk, false))
{
}

Sha256 &Sha256::operator=(Sha256 &&other) noexcept
{
    // Moving an object onto itself would free the context and then store the freed pointer again.
    if (this != &other) {
        EVP_MD_CTX_free(Ctx(m_pvCtx));
        m_pvCtx = std::exchange(other.m_pvCtx, nullptr);
        m_bOk = std::exchange(other.m_bOk, false);
    }
    return *this;
}

int Sha256::Init()
{
    // The context is made on the first start and kept, so starting again reuses it.
    if (m_pvCtx == nullptr) {
        m_pvCtx = EVP_MD_CTX_new();
    }
    m_bOk = m_pvCtx != nullptr && EVP_DigestInit_ex(Ctx(m_pvCtx), EVP_sha256(), nullptr) == 1;
    return m_bOk ? 0 : -1;
}

void Sha256::Update(const void *pvData, size_t ulLen)
{
    if (m_bOk && ulLen != 0 && EVP_DigestUpdate(Ctx(m_pvCtx), pvData, ulLen) != 1) {
        m_bOk = false;
    }
}

int Sha256::Final(unsigned char *pucDigest)
{
    unsigned int uiLen = 0;
    // m_bOk is tested first, so a digest that was never started fails here without handing
    // libcrypto a null context.
    bool bOk = m_bOk && EVP_DigestFinal_ex(Ctx(m_pvCtx), pucDigest, &uiLen) == 1 &&
               uiLen == SHA256_SIZE;
    // A finished digest takes no more bytes until it is started again.
    m_bOk = false;
    return bOk ? 0 : -1;
}

int sha256::Digest(const void *pvData, size_t ulLen, unsigned char *pucDigest)
{
    unsigned int uiLen = 0;
    return EVP_Digest(pvData, ulLen, pucDigest, &uiLen, EVP_sha256(), nullptr) == 1 &&
                   uiLen == SHA256_SIZE
               ? 0
               : -1;
}
