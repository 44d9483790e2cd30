#include "pkg_sign.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/io.h"
#include "base/unique_fd.h"
#include "package/check_pass.h"
#include "package/package_format.h"
#include "package/package_sign.h"
#include "package/crc.h"
#include "package/sha256.h"

namespace {

// A libcrypto key, freed on every way out. Key generation and the
// signature's nonce take libcrypto's own random generator.
struct PkKey {
    EVP_PKEY *pstKey = nullptr;
    PkKey() = default;
    ~PkKey() { EVP_PKEY_free(pstKey); }
    PkKey(const PkKey &) = delete;
    PkKey &operator=(const PkKey &) = delete;
};

// A PEM text written by libcrypto into memory: the bytes, wiped and
// released by the destructor.
struct PemText {
    BIO *pstBio = BIO_new(BIO_s_mem());
    PemText() = default;
    ~PemText()
    {
        char *pszData = nullptr;
        long lLen = pstBio != nullptr ? BIO_get_mem_data(pstBio, &pszData) : 0;
        if (pszData != nullptr && lLen > 0) {
            OPENSSL_cleanse(pszData, static_cast<size_t>(lLen));
        }
        BIO_free(pstBio);
    }
    PemText(const PemText &) = delete;
    PemText &operator=(const PemText &) = delete;
    size_t Get(const unsigned char **ppucData) const
    {
        char *pszData = nullptr;
        long lLen = BIO_get_mem_data(pstBio, &pszData);
        *ppucData = reinterpret_cast<const unsigned char *>(pszData);
        return lLen > 0 ? static_cast<size_t>(lLen) : 0;
    }
};

// A private key is never asked a passphrase for on the terminal.
int NoPassphrase(char *, int, int, void *)
{
    return 0;
}

// Reads errno, so it must come directly after the failed call, before any clean-up that could
// change errno.
std::string Errno(const std::string &strWhat)
{
    return strWhat + ": " + strerror(errno);
}

// O_EXCL makes the call fail when the path exists, so no existing key is overwritten. It also
// means the unlink after a failed write removes a file made here and not somebody else's. The
// umask may narrow the mode further.
bool WriteNew(const char *pszPath, const unsigned char *pucData, size_t ulLen, mode_t mode,
              std::string *pstrError)
{
    UniqueFd fd(open(pszPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) {
        *pstrError = Errno(std::string("cannot create ") + pszPath);
        return false;
    }
    if (io::WriteFull(fd.get(), pucData, ulLen) < 0 || fsync(fd.get()) != 0) {
        *pstrError = Errno(std::string("cannot write ") + pszPath);
        // The error text is already built, so closing and unlinking may change errno freely.
        fd.reset();
        unlink(pszPath);
        return false;
    }
    return true;
}

std::string KeyIdText(const EVP_PKEY *pstKey)
{
    unsigned char aucId[PACKAGE_KEY_ID_SIZE];
    char szId[PACKAGE_KEY_ID_TEXT_SIZE];
    if (package::KeyId(pstKey, aucId) != 0) {
        return "";
    }
    package::KeyIdText(aucId, szId);
    return szId;
}

} // namespace

int PKG_GenerateKey(const char *pszKey, const char *pszPub, std::string *pstrKeyId,
                    std::string *pstrError)
{
    PkKey stKey;
    stKey.pstKey = EVP_EC_gen("P-256");
    if (stKey.pstKey == nullptr) {
        ERR_clear_error();
        *pstrError = "cannot generate a P-256 key";
        return -1;
    }
    const unsigned char *pucPem = nullptr;
    {
        PemText stPem;
        size_t ulLen = 0;
        if (stPem.pstBio == nullptr ||
            PEM_write_bio_PrivateKey(stPem.pstBio, stKey.pstKey, nullptr, nullptr, 0, nullptr,
                                     nullptr) != 1 ||
            (ulLen = stPem.Get(&pucPem)) == 0) {
            *pstrError = "cannot encode the private key";
            return -1;
        }
        if (!WriteNew(pszKey, pucPem, ulLen, 0600, pstrError)) {
            return -1;
        }
    }
    PemText stPub;
    size_t ulLen = 0;
    if (stPub.pstBio == nullptr || PEM_write_bio_PUBKEY(stPub.pstBio, stKey.pstKey) != 1 ||
        (ulLen = stPub.Get(&pucPem)) == 0 || !WriteNew(pszPub, pucPem, ulLen, 0644, pstrError)) {
        if (pstrError->empty()) {
            *pstrError = "cannot encode the public key";
        }
        unlink(pszKey);
        return -1;
    }
    *pstrKeyId = KeyIdText(stKey.pstKey);
    return 0;
}

namespace {

// Where a package's signature and header digest go, and what the file
// holds there now.
struct Place {
    bool bTrailer;
    uint32_t ulCount;
    uint64_t ullSize;
    uint64_t ullAt;  // the block's offset, or the trailer's (the end of the rest)
    bool bReplace;   // a trailer is there already
};

bool IsFreeOr(const unsigned char *p, size_t ulLen, const unsigned char *pucMagic)
{
    if (memcmp(p, pucMagic, PACKAGE_SIGN_MAGIC_SIZE) == 0) {
        return true;
    }
    for (size_t i = 0; i < ulLen; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

int FindPlace(int fd, const char *pszPackage, Place *pstPlace, std::string *pstrError)
{
    unsigned char aucHead[PACKAGE_BODY_OFFSET];
    memset(aucHead, 0, sizeof(aucHead));
    ssize_t lHave = io::PreadFull(fd, aucHead, sizeof(aucHead), 0);
    struct stat st;
    if (lHave < 0 || fstat(fd, &st) != 0) {
        *pstrError = Errno(std::string("cannot read ") + pszPackage);
        return -1;
    }
    if (static_cast<size_t>(lHave) < PACKAGE_TABLE_OFFSET) {
        *pstrError = std::string(pszPackage) + " is not a package: it ends before its table";
        return -1;
    }
    pstPlace->ulCount = package::Le32(aucHead + PACKAGE_COUNT_OFFSET);
    pstPlace->ullSize = static_cast<uint64_t>(st.st_size);
    uint32_t ulBlock = 0;
    if (package::BlockOffset(pstPlace->ulCount, &ulBlock)) {
        pstPlace->bTrailer = false;
        pstPlace->ullAt = ulBlock;
        pstPlace->bReplace = false;
        // The block and the record go where nothing is: zeros, or the ones
        // being replaced. Anything else there (a sub-image that starts in
        // the header) would be overwritten.
        if (static_cast<size_t>(lHave) < PACKAGE_BODY_OFFSET) {
            *pstrError = "cannot seal " + std::string(pszPackage) +
                         ": the file ends inside its header";
            return -1;
        }
        if (!IsFreeOr(aucHead + ulBlock, PACKAGE_SIGN_BLOCK_SIZE, g_aucSignMagic)) {
            *pstrError = "cannot seal " + std::string(pszPackage) + ": bytes " +
                         std::to_string(ulBlock) + " to " +
                         std::to_string(ulBlock + PACKAGE_SIGN_BLOCK_SIZE - 1) +
                         " after the table, where the signature block goes, are in use";
            return -1;
        }
        if (!IsFreeOr(aucHead + PACKAGE_HDIGEST_OFFSET, PACKAGE_HDIGEST_SIZE,
                      g_aucHeaderDigestMagic)) {
            *pstrError = "cannot seal " + std::string(pszPackage) + ": bytes " +
                         std::to_string(PACKAGE_HDIGEST_OFFSET) +
                         " to 4095, where the header digest goes, are in use";
            return -1;
        }
        return 0;
    }
    // A table that fills the header: the trailer goes after the last
    // sub-image, or replaces the one there.
    pstPlace->bTrailer = true;
    const uint64_t ullTableEnd =
        PACKAGE_TABLE_OFFSET + static_cast<uint64_t>(pstPlace->ulCount) * sizeof(SubImageEntry);
    const uint64_t ullMin = std::max<uint64_t>(PACKAGE_BODY_OFFSET, ullTableEnd);
    unsigned char aucMagic[PACKAGE_SIGN_MAGIC_SIZE];
    pstPlace->bReplace =
        pstPlace->ullSize >= ullMin + PACKAGE_TRAILER_SIZE &&
        io::PreadFull(fd, aucMagic, sizeof(aucMagic),
                      static_cast<off_t>(pstPlace->ullSize - PACKAGE_TRAILER_SIZE)) ==
            static_cast<ssize_t>(sizeof(aucMagic)) &&
        memcmp(aucMagic, g_aucTrailerMagic, sizeof(aucMagic)) == 0;
    pstPlace->ullAt = pstPlace->bReplace ? pstPlace->ullSize - PACKAGE_TRAILER_SIZE
                                         : pstPlace->ullSize;
    if (pstPlace->ullAt < ullMin) {
        *pstrError = "cannot seal " + std::string(pszPackage) + ": it ends inside its table";
        return -1;
    }
    // The trailer is nobody's sub-image: the device refuses a package with
    // one that reaches into it.
    UniqueFileStruct stTable;
    if (package::ReadFileStructFd(fd, &stTable, nullptr) != FILESTRUCT_OK) {
        *pstrError = "cannot seal " + std::string(pszPackage) + ": its table cannot be read";
        return -1;
    }
    for (uint32_t i = 0; i < stTable.count(); ++i) {
        const SubImageEntry &stEntry = stTable.get()[i];
        if (stEntry.FileLength != 0 &&
            static_cast<uint64_t>(stEntry.FileOffset) + stEntry.FileLength > pstPlace->ullAt) {
            *pstrError = "cannot seal " + std::string(pszPackage) + ": the sub-image of slot " +
                         std::to_string(i) + " reaches past the end of the package";
            return -1;
        }
    }
    return 0;
}

// The package CRC of the body up to a trailer (a CRC sink that stops there).
struct BodyCrc {
    uint64_t ullEnd;
    uint32_t uiCrc;
};

void FeedBodyCrc(void *pvCtx, uint64_t ullOffset, const unsigned char *pucData, size_t ulLen)
{
    auto *pstCrc = static_cast<BodyCrc *>(pvCtx);
    if (ullOffset < pstCrc->ullEnd) {
        pstCrc->uiCrc = FUNC_CrcMpeg2(
            pstCrc->uiCrc, pucData,
            static_cast<size_t>(std::min<uint64_t>(ulLen, pstCrc->ullEnd - ullOffset)));
    }
}

// The four bytes that, fed to the package CRC after a state of uiState,
// leave it at uiTarget. The CRC has no reflection and no final XOR, so four
// bytes c from uiState give the CRC from 0 of c XOR uiState (as four
// big-endian bytes), and the CRC from 0 of four bytes is a one-to-one linear
// map of their 32 bits: solved here bit by bit.
void CrcCompensation(uint32_t uiState, uint32_t uiTarget, unsigned char *pucOut)
{
    // Column i: the CRC from 0 of the word with only bit i set.
    uint32_t auiRow[32];
    uint32_t auiPick[32];
    for (int i = 0; i < 32; ++i) {
        const uint32_t uiWord = 1u << i;
        const unsigned char aucWord[4] = {static_cast<unsigned char>(uiWord >> 24),
                                          static_cast<unsigned char>(uiWord >> 16),
                                          static_cast<unsigned char>(uiWord >> 8),
                                          static_cast<unsigned char>(uiWord)};
        auiRow[i] = FUNC_CrcMpeg2(0, aucWord, 4);
        auiPick[i] = uiWord;
    }
    // Gauss-Jordan over GF(2): bring the images to single bits, carrying
    // along which input bits make each.
    for (int iBit = 0; iBit < 32; ++iBit) {
        int iPivot = iBit;
        while (iPivot < 32 && ((auiRow[iPivot] >> iBit) & 1u) == 0) {
            ++iPivot;
        }
        std::swap(auiRow[iBit], auiRow[iPivot]);
        std::swap(auiPick[iBit], auiPick[iPivot]);
        for (int j = 0; j < 32; ++j) {
            if (j != iBit && ((auiRow[j] >> iBit) & 1u) != 0) {
                auiRow[j] ^= auiRow[iBit];
                auiPick[j] ^= auiPick[iBit];
            }
        }
    }
    uint32_t uiInput = 0;
    for (int iBit = 0; iBit < 32; ++iBit) {
        if (((uiTarget >> iBit) & 1u) != 0) {
            uiInput ^= auiPick[iBit];
        }
    }
    const uint32_t uiWord = uiInput ^ uiState;
    pucOut[0] = static_cast<unsigned char>(uiWord >> 24);
    pucOut[1] = static_cast<unsigned char>(uiWord >> 16);
    pucOut[2] = static_cast<unsigned char>(uiWord >> 8);
    pucOut[3] = static_cast<unsigned char>(uiWord);
}

// The signature of the digest, in its strict low-s form.
int SignDigest(const unsigned char *pucDigest, PkKey *pstKey, PackageSignature *pstSig,
               std::string *pstrError)
{
    unsigned char aucSig[PACKAGE_SIG_MAX];
    size_t ulSigLen = sizeof(aucSig);
    unsigned char aucR[32];
    unsigned char aucS[32];
    EVP_PKEY_CTX *pstCtx = EVP_PKEY_CTX_new(pstKey->pstKey, nullptr);
    bool bOk = pstCtx != nullptr && EVP_PKEY_sign_init(pstCtx) == 1 &&
               EVP_PKEY_CTX_set_signature_md(pstCtx, EVP_sha256()) == 1 &&
               EVP_PKEY_sign(pstCtx, aucSig, &ulSigLen, pucDigest, PACKAGE_DIGEST_SIZE) == 1 &&
               package::ParseDerSignature(aucSig, ulSigLen, aucR, aucS) == 0;
    EVP_PKEY_CTX_free(pstCtx);
    ERR_clear_error();
    if (!bOk) {
        *pstrError = "cannot sign the digest";
        return -1;
    }
    pstSig->usSigLen = static_cast<uint16_t>(package::EncodeDerSignature(aucR, aucS, pstSig->aucSig));
    return 0;
}

// Writes the header digest, and the signature when a key is given, where
// the package's table puts them.
int Seal(const char *pszPackage, const char *pszKey, std::string *pstrKeyId,
         std::string *pstrError)
{
    UniqueFd fd(open(pszPackage, O_RDWR | O_CLOEXEC));
    if (!fd) {
        *pstrError = Errno(std::string("cannot open ") + pszPackage);
        return -1;
    }
    Place stPlace;
    if (FindPlace(fd.get(), pszPackage, &stPlace, pstrError) != 0) {
        return -1;
    }

    PkKey stKey;
    PackageSignature stSig;
    memset(&stSig, 0, sizeof(stSig));
    stSig.usFormat = stPlace.bTrailer ? PACKAGE_TRAILER_FORMAT : PACKAGE_SIGN_FORMAT;
    stSig.usAlgorithm = PACKAGE_SIGN_NONE;
    if (pszKey != nullptr) {
        BIO *pstBio = BIO_new_file(pszKey, "r");
        stKey.pstKey = pstBio != nullptr
                           ? PEM_read_bio_PrivateKey(pstBio, nullptr, NoPassphrase, nullptr)
                           : nullptr;
        BIO_free(pstBio);
        ERR_clear_error();
        if (!package::IsP256(stKey.pstKey)) {
            *pstrError = std::string("cannot use ") + pszKey + ": not a P-256 private key";
            return -1;
        }
        stSig.usAlgorithm = PACKAGE_SIGN_ECDSA_P256_SHA256;
        if (package::KeyId(stKey.pstKey, stSig.aucKeyId) != 0) {
            *pstrError = "cannot identify the key";
            return -1;
        }
    }

    // The header digest leaves out the block when the package is signed
    // (it is written after the digest) and the record itself.
    unsigned char aucHeader[SHA256_SIZE];
    if (package::HeaderDigestFd(fd.get(), stPlace.ulCount,
                             stPlace.bTrailer ? stPlace.ullAt : stPlace.ullSize,
                             !stPlace.bTrailer && pszKey != nullptr, stPlace.bTrailer,
                             aucHeader) != 0) {
        *pstrError = std::string("cannot read the header of ") + pszPackage;
        return -1;
    }
    if (!stPlace.bTrailer) {
        unsigned char aucRecord[PACKAGE_HDIGEST_SIZE];
        package::EncodeHeaderDigest(aucHeader, aucRecord);
        unsigned char aucFree[PACKAGE_SIGN_BLOCK_SIZE];
        memset(aucFree, 0, sizeof(aucFree));
        // An unsigned package (or one signed again without a key) keeps no
        // stale block, which the digest would not leave out.
        if (pwrite(fd.get(), aucRecord, sizeof(aucRecord), PACKAGE_HDIGEST_OFFSET) !=
                static_cast<ssize_t>(sizeof(aucRecord)) ||
            (pszKey == nullptr &&
             pwrite(fd.get(), aucFree, sizeof(aucFree), static_cast<off_t>(stPlace.ullAt)) !=
                 static_cast<ssize_t>(sizeof(aucFree)))) {
            *pstrError = Errno(std::string("cannot write the header digest to ") + pszPackage);
            return -1;
        }
    }

    // One read of what the signature covers: every byte but the block (or
    // the trailer), with the body's CRC up to the trailer.
    UniqueSignDigest digest(package::NewDigest(stPlace.ullAt, stPlace.bTrailer
                                                               ? UINT64_MAX
                                                               : stPlace.ullAt +
                                                                     PACKAGE_SIGN_BLOCK_SIZE));
    BodyCrc stCrc = {stPlace.ullAt, UPDATE_CRC_MPEG2_INIT};
    if (!digest) {
        *pstrError = "no memory";
        return -1;
    }
    const CheckSink astSinks[2] = {package::DigestSink(digest.get()),
                                   CheckSink{PACKAGE_BODY_OFFSET, &stCrc, FeedBodyCrc}};
    unsigned char aucDigest[PACKAGE_DIGEST_SIZE];
    if (package::RunCheckPass(fd.get(), astSinks, 2) != CHECK_PASS_OK ||
        package::FinishDigest(digest.get(), aucDigest) != 0) {
        *pstrError = std::string("cannot read ") + pszPackage;
        return -1;
    }
    if (pszKey != nullptr && SignDigest(aucDigest, &stKey, &stSig, pstrError) != 0) {
        return -1;
    }

    unsigned char aucOut[PACKAGE_TRAILER_SIZE];
    size_t ulOut = PACKAGE_SIGN_BLOCK_SIZE;
    package::EncodeBlock(&stSig, aucOut);
    if (stPlace.bTrailer) {
        memcpy(aucOut, g_aucTrailerMagic, PACKAGE_SIGN_MAGIC_SIZE);
        memcpy(aucOut + PACKAGE_SIGN_BLOCK_SIZE, aucHeader, SHA256_SIZE);
        memset(aucOut + PACKAGE_SIGN_BLOCK_SIZE + SHA256_SIZE, 0, 4);
        const size_t ulCrcAt = PACKAGE_TRAILER_SIZE - 4;
        const uint32_t uiState = FUNC_CrcMpeg2(stCrc.uiCrc, aucOut, ulCrcAt);
        CrcCompensation(uiState, stCrc.uiCrc, aucOut + ulCrcAt);
        ulOut = PACKAGE_TRAILER_SIZE;
    }
    if ((pszKey != nullptr || stPlace.bTrailer) &&
        (pwrite(fd.get(), aucOut, ulOut, static_cast<off_t>(stPlace.ullAt)) !=
             static_cast<ssize_t>(ulOut) ||
         fsync(fd.get()) != 0)) {
        *pstrError = Errno(std::string("cannot write the signature to ") + pszPackage);
        return -1;
    }
    if (pszKey != nullptr) {
        *pstrKeyId = KeyIdText(stKey.pstKey);
    }
    return 0;
}

} // namespace

int PKG_SealPackage(const char *pszPackage, std::string *pstrError)
{
    std::string strKeyId;
    return Seal(pszPackage, nullptr, &strKeyId, pstrError);
}

int PKG_SignPackage(const char *pszPackage, const char *pszKey, std::string *pstrKeyId,
                    std::string *pstrError)
{
    return Seal(pszPackage, pszKey, pstrKeyId, pstrError);
}
