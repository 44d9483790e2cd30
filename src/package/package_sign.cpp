#include "package/package_sign.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include <mbedtls/ecp.h>

#include "base/io.h"
#include "base/report.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "board_key.h"
#include "package/check_pass.h"
#include "package/crc.h"
#include "package/package_format.h"
#include "package/sha256.h"

const unsigned char g_aucSignMagic[PACKAGE_SIGN_MAGIC_SIZE] = {'U', 'P', 'D', 'S',
                                                              'I', 'G', '\r', '\n'};

namespace {

// Offsets inside the block.
constexpr uint32_t kFormatAt = 8;
constexpr uint32_t kAlgorithmAt = 10;
constexpr uint32_t kKeyIdAt = 12;
constexpr uint32_t kSigLenAt = 44;
constexpr uint32_t kReservedAt = 46;
constexpr uint32_t kSigAt = 48;
static_assert(kSigAt + PACKAGE_SIG_MAX == PACKAGE_SIGN_BLOCK_SIZE, "block layout");

uint16_t Le16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void PutLe16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v & 0xff);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void SetWhy(SignCheck *pstCheck, const char *pszWhy)
{
    text::Copy(pstCheck->szWhy, sizeof(pstCheck->szWhy), pszWhy);
}

// The block found in the header bytes the file has (ulHave of them, at most
// 4096). SIGN_UNSIGNED when there is none, SIGN_BAD_BLOCK with the reason.
int ParseBlock(const unsigned char *pucHead, size_t ulHave, SignCheck *pstCheck)
{
    if (ulHave < PACKAGE_TABLE_OFFSET) {
        return SIGN_UNSIGNED;
    }
    uint32_t ulOffset = 0;
    // A table that fills the header has no block after it: whatever lies
    // there is the table's or the body's.
    if (!sign::BlockOffset(package::Le32(pucHead + PACKAGE_COUNT_OFFSET), &ulOffset)) {
        return SIGN_UNSIGNED;
    }
    if (ulHave < ulOffset + PACKAGE_SIGN_MAGIC_SIZE ||
        memcmp(pucHead + ulOffset, g_aucSignMagic, PACKAGE_SIGN_MAGIC_SIZE) != 0) {
        return SIGN_UNSIGNED;
    }
    if (ulHave < ulOffset + PACKAGE_SIGN_BLOCK_SIZE) {
        SetWhy(pstCheck, "the file ends inside the signature block");
        return SIGN_BAD_BLOCK;
    }
    const unsigned char *p = pucHead + ulOffset;
    PackageSignature *pstSig = &pstCheck->stSig;
    pstSig->ulOffset = ulOffset;
    pstSig->usFormat = Le16(p + kFormatAt);
    pstSig->usAlgorithm = Le16(p + kAlgorithmAt);
    memcpy(pstSig->aucKeyId, p + kKeyIdAt, PACKAGE_KEY_ID_SIZE);
    pstSig->usSigLen = Le16(p + kSigLenAt);
    memcpy(pstSig->aucSig, p + kSigAt, PACKAGE_SIG_MAX);
    sign::KeyIdText(pstSig->aucKeyId, pstCheck->szKeyId);
    if (pstSig->usFormat != PACKAGE_SIGN_FORMAT) {
        (void)text::Format(pstCheck->szWhy, sizeof(pstCheck->szWhy),
                           "unknown block format %u", pstSig->usFormat);
        return SIGN_BAD_BLOCK;
    }
    if (pstSig->usAlgorithm != PACKAGE_SIGN_ECDSA_P256_SHA256) {
        (void)text::Format(pstCheck->szWhy, sizeof(pstCheck->szWhy), "unknown algorithm %u",
                           pstSig->usAlgorithm);
        return SIGN_BAD_BLOCK;
    }
    if (pstSig->usSigLen == 0 || pstSig->usSigLen > PACKAGE_SIG_MAX ||
        Le16(p + kReservedAt) != 0) {
        (void)text::Format(pstCheck->szWhy, sizeof(pstCheck->szWhy),
                           "signature length %u (1 to %u)", pstSig->usSigLen,
                           PACKAGE_SIG_MAX);
        return SIGN_BAD_BLOCK;
    }
    return SIGN_VERIFIED; // a block to verify
}

const mbedtls_pk_context *FindKey(const Keyring &stRing, const unsigned char *pucKeyId)
{
    for (uint32_t i = 0; i < stRing.ulKeys; ++i) {
        if (memcmp(stRing.aucId[i], pucKeyId, PACKAGE_KEY_ID_SIZE) == 0) {
            return &stRing.astKey[i];
        }
    }
    return nullptr;
}

} // namespace

const char *sign::PolicyName(int iPolicy)
{
    switch (iPolicy) {
    case SIGN_POLICY_OFF:
        return "off";
    case SIGN_POLICY_OPTIONAL:
        return "optional";
    case SIGN_POLICY_REQUIRED:
        return "required";
    default:
        return "unknown";
    }
}

bool sign::BlockOffset(uint32_t ulCount, uint32_t *pulOffset)
{
    const uint32_t ulRoom = PACKAGE_BODY_OFFSET - PACKAGE_TABLE_OFFSET - PACKAGE_SIGN_BLOCK_SIZE;
    if (ulCount > ulRoom / sizeof(SubImageEntry)) {
        return false;
    }
    *pulOffset = PACKAGE_TABLE_OFFSET + ulCount * static_cast<uint32_t>(sizeof(SubImageEntry));
    return true;
}

void sign::EncodeBlock(const PackageSignature *pstSig, unsigned char *pucBlock)
{
    memset(pucBlock, 0, PACKAGE_SIGN_BLOCK_SIZE);
    memcpy(pucBlock, g_aucSignMagic, PACKAGE_SIGN_MAGIC_SIZE);
    PutLe16(pucBlock + kFormatAt, pstSig->usFormat);
    PutLe16(pucBlock + kAlgorithmAt, pstSig->usAlgorithm);
    memcpy(pucBlock + kKeyIdAt, pstSig->aucKeyId, PACKAGE_KEY_ID_SIZE);
    PutLe16(pucBlock + kSigLenAt, pstSig->usSigLen);
    memcpy(pucBlock + kSigAt, pstSig->aucSig,
           pstSig->usSigLen <= PACKAGE_SIG_MAX ? pstSig->usSigLen : PACKAGE_SIG_MAX);
}

void sign::KeyIdText(const unsigned char *pucKeyId, char *pszText)
{
    static const char kHex[] = "0123456789abcdef";
    for (uint32_t i = 0; i < (PACKAGE_KEY_ID_TEXT_SIZE - 1) / 2; ++i) {
        pszText[2 * i] = kHex[pucKeyId[i] >> 4];
        pszText[2 * i + 1] = kHex[pucKeyId[i] & 0xf];
    }
    pszText[PACKAGE_KEY_ID_TEXT_SIZE - 1] = '\0';
}

int sign::KeyId(const mbedtls_pk_context *pstKey, unsigned char *pucKeyId)
{
    // The DER form is written at the end of the buffer.
    unsigned char aucDer[256];
    int iLen = mbedtls_pk_write_pubkey_der(const_cast<mbedtls_pk_context *>(pstKey), aucDer,
                                           sizeof(aucDer));
    if (iLen <= 0) {
        return -1;
    }
    return sha256::Digest(aucDer + sizeof(aucDer) - iLen, static_cast<size_t>(iLen), pucKeyId);
}

Keyring::Keyring() : ulKeys(0)
{
    for (mbedtls_pk_context &stKey : astKey) {
        mbedtls_pk_init(&stKey);
    }
    memset(aucId, 0, sizeof(aucId));
}

Keyring::~Keyring()
{
    for (mbedtls_pk_context &stKey : astKey) {
        mbedtls_pk_free(&stKey);
    }
}

int sign::LoadKeyring(const char *pszPath, Keyring *pstRing, char *pszWhy, size_t ulWhyCap)
{
    static const char kBegin[] = "-----BEGIN PUBLIC KEY-----";
    static const char kEnd[] = "-----END PUBLIC KEY-----";
    UniqueFd fd(open(pszPath, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        (void)text::Format(pszWhy, ulWhyCap, "cannot open: %s", strerror(errno));
        return -1;
    }
    UniqueBuffer text(KEYRING_MAX_FILE + 1);
    if (!text) {
        (void)text::Format(pszWhy, ulWhyCap, "no memory");
        return -1;
    }
    ssize_t lLen = io::ReadFull(fd.get(), text.chars(), KEYRING_MAX_FILE + 1);
    if (lLen < 0) {
        (void)text::Format(pszWhy, ulWhyCap, "cannot read: %s", strerror(errno));
        return -1;
    }
    if (static_cast<size_t>(lLen) > KEYRING_MAX_FILE) {
        (void)text::Format(pszWhy, ulWhyCap, "larger than %zu bytes", KEYRING_MAX_FILE);
        return -1;
    }
    char *pszText = text.chars();
    pszText[lLen] = '\0';
    if (strlen(pszText) != static_cast<size_t>(lLen)) {
        (void)text::Format(pszWhy, ulWhyCap, "not a PEM text file");
        return -1;
    }

    char *p = pszText;
    for (;;) {
        char *pszBegin = strstr(p, kBegin);
        if (pszBegin == nullptr) {
            break;
        }
        char *pszEnd = strstr(pszBegin, kEnd);
        if (pszEnd == nullptr) {
            (void)text::Format(pszWhy, ulWhyCap, "key %u has no end line",
                               pstRing->ulKeys + 1);
            return -1;
        }
        if (pstRing->ulKeys == KEYRING_MAX_KEYS) {
            (void)text::Format(pszWhy, ulWhyCap, "more than %u keys", KEYRING_MAX_KEYS);
            return -1;
        }
        pszEnd += sizeof(kEnd) - 1;
        // The PEM parser wants the block as a terminated text.
        char cSaved = *pszEnd;
        *pszEnd = '\0';
        mbedtls_pk_context *pstKey = &pstRing->astKey[pstRing->ulKeys];
        int iRet = mbedtls_pk_parse_public_key(
            pstKey, reinterpret_cast<const unsigned char *>(pszBegin),
            static_cast<size_t>(pszEnd - pszBegin) + 1);
        *pszEnd = cSaved;
        if (iRet != 0 || !mbedtls_pk_can_do(pstKey, MBEDTLS_PK_ECDSA) ||
            mbedtls_pk_ec(*pstKey)->grp.id != MBEDTLS_ECP_DP_SECP256R1) {
            (void)text::Format(pszWhy, ulWhyCap, "key %u is not a P-256 public key",
                               pstRing->ulKeys + 1);
            return -1;
        }
        if (sign::KeyId(pstKey, pstRing->aucId[pstRing->ulKeys]) != 0) {
            (void)text::Format(pszWhy, ulWhyCap, "key %u cannot be identified",
                               pstRing->ulKeys + 1);
            return -1;
        }
        ++pstRing->ulKeys;
        p = pszEnd;
    }
    if (pstRing->ulKeys == 0) {
        (void)text::Format(pszWhy, ulWhyCap, "no public key in it");
        return -1;
    }
    return 0;
}

struct SignDigest {
    uint32_t ulBlockOffset;
    Sha256 stSha;
};

namespace {

void FeedDigest(void *pvCtx, uint64_t ullOffset, const unsigned char *pucData, size_t ulLen)
{
    auto *pstDigest = static_cast<SignDigest *>(pvCtx);
    const uint64_t ullBlock = pstDigest->ulBlockOffset;
    const uint64_t ullBlockEnd = ullBlock + PACKAGE_SIGN_BLOCK_SIZE;
    const uint64_t ullEnd = ullOffset + ulLen;
    // The piece before the block, then the piece after it.
    if (ullOffset < ullBlock) {
        size_t ulTake = static_cast<size_t>(std::min<uint64_t>(ullEnd, ullBlock) - ullOffset);
        pstDigest->stSha.Update(pucData, ulTake);
    }
    if (ullEnd > ullBlockEnd) {
        uint64_t ullFrom = std::max<uint64_t>(ullOffset, ullBlockEnd);
        pstDigest->stSha.Update(pucData + (ullFrom - ullOffset),
                                static_cast<size_t>(ullEnd - ullFrom));
    }
}

} // namespace

SignDigest *sign::NewDigest(uint32_t ulBlockOffset)
{
    auto *pstDigest = new (std::nothrow) SignDigest;
    if (pstDigest == nullptr) {
        return nullptr;
    }
    pstDigest->ulBlockOffset = ulBlockOffset;
    if (pstDigest->stSha.Init() != 0) {
        delete pstDigest;
        return nullptr;
    }
    return pstDigest;
}

void sign::FreeDigest(SignDigest *pstDigest)
{
    delete pstDigest;
}

CheckSink sign::DigestSink(SignDigest *pstDigest)
{
    return CheckSink{0, pstDigest, FeedDigest};
}

int sign::FinishDigest(SignDigest *pstDigest, unsigned char *pucDigest)
{
    return pstDigest->stSha.Final(pucDigest);
}

void sign::CheckSignatureFd(int fd, const char *pszKeyring, bool bWantCrc, SignCheck *pstCheck,
                            UniqueFileStruct *pstTable)
{
    memset(pstCheck, 0, sizeof(*pstCheck));
    unsigned char aucHead[PACKAGE_BODY_OFFSET];
    memset(aucHead, 0, sizeof(aucHead));
    ssize_t lHave = io::PreadFull(fd, aucHead, sizeof(aucHead), 0);
    if (lHave < 0) {
        pstCheck->iVerdict = SIGN_READ_FAILED;
        pstCheck->iPassResult = CHECK_PASS_READ_FAILED;
        return;
    }
    pstCheck->iVerdict = ParseBlock(aucHead, static_cast<size_t>(lHave), pstCheck);

    Keyring stRing;
    const mbedtls_pk_context *pstKey = nullptr;
    if (pstCheck->iVerdict == SIGN_VERIFIED) {
        if (pszKeyring == nullptr) {
            pstCheck->iVerdict = SIGN_NOT_CHECKED;
        } else if (sign::LoadKeyring(pszKeyring, &stRing, pstCheck->szWhy,
                                     sizeof(pstCheck->szWhy)) != 0) {
            pstCheck->iVerdict = SIGN_NO_KEYRING;
            pstCheck->iKeyringAbsent = access(pszKeyring, F_OK) != 0 && errno == ENOENT ? 1 : 0;
        } else if ((pstKey = FindKey(stRing, pstCheck->stSig.aucKeyId)) == nullptr) {
            pstCheck->iVerdict = SIGN_UNKNOWN_KEY;
        }
    }

    // One read feeds whatever is wanted: the digest of a signature that can
    // be verified, the CRC of the body.
    CheckSink astSinks[2];
    size_t ulSinks = 0;
    UniqueSignDigest digest;
    if (pstKey != nullptr) {
        digest.reset(sign::NewDigest(pstCheck->stSig.ulOffset));
        if (!digest) {
            pstCheck->iVerdict = SIGN_READ_FAILED;
            pstCheck->iPassResult = CHECK_PASS_NO_MEMORY;
            return;
        }
        astSinks[ulSinks++] = sign::DigestSink(digest.get());
    }
    CrcDigestSink stCrc(bWantCrc ? pstTable : nullptr);
    if (!stCrc.Ok()) {
        pstCheck->iVerdict = pstKey != nullptr ? SIGN_READ_FAILED : pstCheck->iVerdict;
        pstCheck->iPassResult = CHECK_PASS_NO_MEMORY;
        return;
    }
    if (bWantCrc) {
        astSinks[ulSinks++] = stCrc.Sink();
    }
    if (ulSinks == 0) {
        return;
    }
    int iRet = package::RunCheckPass(fd, astSinks, ulSinks);
    if (iRet != CHECK_PASS_OK) {
        pstCheck->iVerdict = pstKey != nullptr ? SIGN_READ_FAILED : pstCheck->iVerdict;
        pstCheck->iPassResult = iRet;
        return;
    }
    if (bWantCrc) {
        pstCheck->iCrcDone = 1;
        pstCheck->uiCrc = stCrc.Crc();
        stCrc.Finish();
    }
    if (pstKey != nullptr) {
        unsigned char aucDigest[PACKAGE_DIGEST_SIZE];
        if (sign::FinishDigest(digest.get(), aucDigest) != 0 ||
            mbedtls_pk_verify(const_cast<mbedtls_pk_context *>(pstKey), MBEDTLS_MD_SHA256,
                              aucDigest, sizeof(aucDigest), pstCheck->stSig.aucSig,
                              pstCheck->stSig.usSigLen) != 0) {
            pstCheck->iVerdict = SIGN_MISMATCH;
        }
    }
}

namespace {

int CheckPackageWith(const PackageCheck *pstCheck, const char *pszBinFile)
{
    if (pstCheck->iPolicy == SIGN_POLICY_OFF) {
        return pstCheck->iCompareCrc != 0
                   ? package::CheckCrcTable(pstCheck->uiCrcSum, pszBinFile, pstCheck->pstTable)
                   : 0;
    }
    UniqueFd fd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (pstCheck->iCompareCrc != 0) {
            UPDATE_REPORT_LOG("open file %s failed!\n", pszBinFile);
            return -1;
        }
        UPDATE_REPORT("package signature not checked: cannot open %s\n", pszBinFile);
        return UPDATE_SIGNATURE_REFUSED;
    }
    SignCheck stCheck;
    sign::CheckSignatureFd(fd.get(), pstCheck->pszKeyring, pstCheck->iCompareCrc != 0, &stCheck,
                           pstCheck->pstTable);
    fd.reset();
    const char *pszPolicy = sign::PolicyName(pstCheck->iPolicy);

    switch (stCheck.iVerdict) {
    case SIGN_UNSIGNED:
        if (pstCheck->iPolicy == SIGN_POLICY_REQUIRED) {
            UPDATE_REPORT("package signature missing: an unsigned package is refused (policy %s)\n",
                          pszPolicy);
            return UPDATE_SIGNATURE_REFUSED;
        }
        UPDATE_REPORT_LOG("package signature: none, the package is taken unsigned (policy %s)\n",
                          pszPolicy);
        break;
    case SIGN_VERIFIED:
        UPDATE_REPORT_LOG("package signature verified: key %s (policy %s)\n", stCheck.szKeyId,
                          pszPolicy);
        break;
    case SIGN_BAD_BLOCK:
        UPDATE_REPORT("package signature block invalid: %s (policy %s)\n", stCheck.szWhy,
                      pszPolicy);
        return UPDATE_SIGNATURE_REFUSED;
    case SIGN_UNKNOWN_KEY:
        UPDATE_REPORT("package signature key %s is not in the keyring %s (policy %s)\n",
                      stCheck.szKeyId, pstCheck->pszKeyring, pszPolicy);
        return UPDATE_SIGNATURE_REFUSED;
    case SIGN_MISMATCH:
        UPDATE_REPORT("package signature does not verify: the package is not what key %s "
                      "signed (policy %s)\n",
                      stCheck.szKeyId, pszPolicy);
        return UPDATE_SIGNATURE_REFUSED;
    case SIGN_NO_KEYRING:
        if (pstCheck->iPolicy == SIGN_POLICY_OPTIONAL && stCheck.iKeyringAbsent != 0) {
            UPDATE_REPORT_LOG("package signature not checked: no keyring %s, the package of key "
                              "%s is taken unverified (policy %s)\n",
                              pstCheck->pszKeyring, stCheck.szKeyId, pszPolicy);
            break;
        }
        UPDATE_REPORT("package signature not checked: keyring %s: %s (policy %s)\n",
                      pstCheck->pszKeyring, stCheck.szWhy, pszPolicy);
        return UPDATE_SIGNATURE_REFUSED;
    case SIGN_NOT_CHECKED:
        UPDATE_REPORT("package signature not checked: keyring %s: %s (policy %s)\n",
                      pstCheck->pszKeyring != nullptr ? pstCheck->pszKeyring : "(none)",
                      stCheck.szWhy, pszPolicy);
        return UPDATE_SIGNATURE_REFUSED;
    default:
        package::ReportCheckPass(stCheck.iPassResult);
        UPDATE_REPORT("package signature not checked: %s cannot be read (policy %s)\n",
                      pszBinFile, pszPolicy);
        return UPDATE_SIGNATURE_REFUSED;
    }

    if (pstCheck->iCompareCrc == 0) {
        return 0;
    }
    if (stCheck.iCrcDone == 0) {
        package::ReportCheckPass(stCheck.iPassResult);
        UPDATE_REPORT_LOG("Count crc failed!\n");
        return -1;
    }
    UPDATE_REPORT_LOG("Read head crc: %u, count file crc: %u.\n", pstCheck->uiCrcSum,
                      stCheck.uiCrc);
    return stCheck.uiCrc == pstCheck->uiCrcSum ? 0 : -1;
}

} // namespace

int package::CheckAt(const PackageCheck *pstCheck, const char *pszBinFile)
{
    int iRet = CheckPackageWith(pstCheck, pszBinFile);
    // Digests of a package that is refused, or of bytes whose CRC is wrong:
    // nothing may be compared with them.
    if (iRet != 0 && pstCheck->pstTable != nullptr) {
        (void)pstCheck->pstTable->resetDigests();
    }
    return iRet;
}

int package::CheckTable(uint32_t uiCrcSum, int iCompareCrc, const char *pszBinFile,
                        UniqueFileStruct *pstTable)
{
    const PackageCheck stCheck = {board::SignPolicy(), board::KeyringPath(), iCompareCrc, uiCrcSum,
                                  pstTable};
    return package::CheckAt(&stCheck, pszBinFile);
}

int package::Check(uint32_t uiCrcSum, int iCompareCrc, const char *pszBinFile)
{
    return package::CheckTable(uiCrcSum, iCompareCrc, pszBinFile, nullptr);
}
