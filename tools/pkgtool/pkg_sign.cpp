/*
 * Makes P-256 key pairs and signs packages in place with mbedTLS. Signing reads the header to find
 * where the signature block goes, makes sure that place is free or holds an earlier block, loads
 * the key, hashes the package without the block and writes the encoded block there. The file is
 * modified only by that last write, so a refusal before it leaves the package as it was. Small
 * owner types release the mbedTLS contexts on every return path, and failures come back as -1 with
 * a text in *pstrError.
 */
#include "pkg_sign.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>

#include "base/io.h"
#include "base/unique_fd.h"
#include "package/check_pass.h"
#include "package/package_format.h"
#include "package/package_sign.h"

namespace {

// The random source for key generation and for the signature's blinding.
struct Random {
    // The generator keeps a pointer to the entropy context once seeded, so a seeded Random must
    // stay where it is, and the destructor frees the generator before its source.
    mbedtls_entropy_context stEntropy;
    mbedtls_ctr_drbg_context stDrbg;
    Random()
    {
        mbedtls_entropy_init(&stEntropy);
        mbedtls_ctr_drbg_init(&stDrbg);
    }
    ~Random()
    {
        mbedtls_ctr_drbg_free(&stDrbg);
        mbedtls_entropy_free(&stEntropy);
    }
    // Has to succeed before stDrbg is handed to an mbedTLS call as its random source. The
    // personalization string goes in without its NUL, 7 bytes.
    bool Seed()
    {
        static const unsigned char kPers[] = "pkgtool";
        return mbedtls_ctr_drbg_seed(&stDrbg, mbedtls_entropy_func, &stEntropy, kPers,
                                     sizeof(kPers) - 1) == 0;
    }
};

// Owns a key context, so that the private key in it is cleared and freed however the function
// using it returns.
struct PkKey {
    mbedtls_pk_context stKey;
    PkKey() { mbedtls_pk_init(&stKey); }
    ~PkKey() { mbedtls_pk_free(&stKey); }
};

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

// Gives an empty string when the identifier cannot be computed; callers store it without treating
// that as a failure.
std::string KeyIdText(const mbedtls_pk_context *pstKey)
{
    unsigned char aucId[PACKAGE_KEY_ID_SIZE];
    char szId[PACKAGE_KEY_ID_TEXT_SIZE];
    if (sign::KeyId(pstKey, aucId) != 0) {
        return "";
    }
    sign::KeyIdText(aucId, szId);
    return szId;
}

} // namespace

int PKG_GenerateKey(const char *pszKey, const char *pszPub, std::string *pstrKeyId,
                    std::string *pstrError)
{
    Random stRandom;
    PkKey stKey;
    // The steps depend on their order: the generator needs a seed, and mbedtls_pk_ec has an EC key
    // to return only after the setup has given the context its type.
    if (!stRandom.Seed() ||
        mbedtls_pk_setup(&stKey.stKey, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0 ||
        mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(stKey.stKey),
                            mbedtls_ctr_drbg_random, &stRandom.stDrbg) != 0) {
        *pstrError = "cannot generate a P-256 key";
        return -1;
    }
    unsigned char aucPem[1024];
    memset(aucPem, 0, sizeof(aucPem));
    if (mbedtls_pk_write_key_pem(&stKey.stKey, aucPem, sizeof(aucPem)) != 0) {
        *pstrError = "cannot encode the private key";
        return -1;
    }
    // The PEM text is NUL-terminated, so strlen gives its length and the file gets no NUL.
    bool bOk = WriteNew(pszKey, aucPem, strlen(reinterpret_cast<char *>(aucPem)), 0600, pstrError);
    // Wiped before the result is looked at, so the private key text leaves the stack buffer
    // whether or not the file was written.
    mbedtls_platform_zeroize(aucPem, sizeof(aucPem));
    if (!bOk) {
        return -1;
    }
    if (mbedtls_pk_write_pubkey_pem(&stKey.stKey, aucPem, sizeof(aucPem)) != 0 ||
        !WriteNew(pszPub, aucPem, strlen(reinterpret_cast<char *>(aucPem)), 0644, pstrError)) {
        // WriteNew has set its own reason if it was the one that failed; an empty text means the
        // encoding failed. This needs *pstrError to be empty when the function is called.
        if (pstrError->empty()) {
            *pstrError = "cannot encode the public key";
        }
        // Without its public half the new private key file is removed, so a failed call does not
        // block the next one through O_EXCL.
        unlink(pszKey);
        return -1;
    }
    *pstrKeyId = KeyIdText(&stKey.stKey);
    return 0;
}

int PKG_SignPackage(const char *pszPackage, const char *pszKey, std::string *pstrKeyId,
                    std::string *pstrError)
{
    UniqueFd fd(open(pszPackage, O_RDWR | O_CLOEXEC));
    if (!fd) {
        *pstrError = Errno(std::string("cannot open ") + pszPackage);
        return -1;
    }
    unsigned char aucHead[PACKAGE_BODY_OFFSET];
    memset(aucHead, 0, sizeof(aucHead));
    // A file shorter than the header area is no error here: lHave keeps the real length and the
    // rest of the buffer stays zero.
    ssize_t lHave = io::PreadFull(fd.get(), aucHead, sizeof(aucHead), 0);
    if (lHave < 0) {
        *pstrError = Errno(std::string("cannot read ") + pszPackage);
        return -1;
    }
    if (static_cast<size_t>(lHave) < PACKAGE_TABLE_OFFSET) {
        *pstrError = std::string(pszPackage) + " is not a package: it ends before its table";
        return -1;
    }
    const uint32_t ulCount = package::Le32(aucHead + PACKAGE_COUNT_OFFSET);
    uint32_t ulOffset = 0;
    if (!sign::BlockOffset(ulCount, &ulOffset)) {
        *pstrError = "cannot sign " + std::string(pszPackage) + ": its sub-image table of " +
                     std::to_string(ulCount) + " entries leaves no room for the " +
                     std::to_string(PACKAGE_SIGN_BLOCK_SIZE) +
                     "-byte signature block before offset 4096";
        return -1;
    }
    // The block goes where nothing is: zeros, or the block being replaced.
    // Anything else there (a sub-image that starts in the header) would be
    // overwritten.
    if (static_cast<size_t>(lHave) < ulOffset + PACKAGE_SIGN_BLOCK_SIZE) {
        *pstrError = "cannot sign " + std::string(pszPackage) +
                     ": the file ends where the signature block goes";
        return -1;
    }
    const unsigned char *pucAt = aucHead + ulOffset;
    // The magic alone marks an earlier block, which may be replaced. Otherwise the loop sets bFree
    // only on reaching the last byte with zeros all the way; the first other byte ends it with
    // bFree still false.
    bool bFree = memcmp(pucAt, g_aucSignMagic, PACKAGE_SIGN_MAGIC_SIZE) == 0;
    for (uint32_t i = 0; !bFree && i < PACKAGE_SIGN_BLOCK_SIZE; ++i) {
        if (pucAt[i] != 0) {
            break;
        }
        bFree = i + 1 == PACKAGE_SIGN_BLOCK_SIZE;
    }
    if (!bFree) {
        *pstrError = "cannot sign " + std::string(pszPackage) + ": bytes " +
                     std::to_string(ulOffset) + " to " +
                     std::to_string(ulOffset + PACKAGE_SIGN_BLOCK_SIZE - 1) +
                     " after the table, where the signature block goes, are in use";
        return -1;
    }

    PkKey stKey;
    Random stRandom;
    if (!stRandom.Seed()) {
        *pstrError = "no random source";
        return -1;
    }
    // No password is given, so an encrypted key file is refused. The type test has to precede the
    // curve test, because mbedtls_pk_ec is meaningful only for an EC key.
    if (mbedtls_pk_parse_keyfile(&stKey.stKey, pszKey, nullptr) != 0 ||
        !mbedtls_pk_can_do(&stKey.stKey, MBEDTLS_PK_ECDSA) ||
        mbedtls_pk_ec(stKey.stKey)->grp.id != MBEDTLS_ECP_DP_SECP256R1) {
        *pstrError = std::string("cannot use ") + pszKey + ": not a P-256 private key";
        return -1;
    }

    // Cleared first, so that the bytes of aucSig behind a shorter signature are zero.
    PackageSignature stSig;
    memset(&stSig, 0, sizeof(stSig));
    stSig.ulOffset = ulOffset;
    stSig.usFormat = PACKAGE_SIGN_FORMAT;
    stSig.usAlgorithm = PACKAGE_SIGN_ECDSA_P256_SHA256;
    if (sign::KeyId(&stKey.stKey, stSig.aucKeyId) != 0) {
        *pstrError = "cannot identify the key";
        return -1;
    }

    // The digest as the updater computes it: every byte but the block.
    UniqueSignDigest digest(sign::NewDigest(ulOffset));
    if (!digest) {
        *pstrError = "no memory";
        return -1;
    }
    // The sink works on the digest object without owning it, so the digest must live until the
    // pass is over.
    const CheckSink stSink = sign::DigestSink(digest.get());
    unsigned char aucDigest[PACKAGE_DIGEST_SIZE];
    int iPass = package::RunCheckPass(fd.get(), &stSink, 1);
    // The digest is finished only after a complete pass; a failed read must not yield a signature
    // over part of the package.
    int iFinish = iPass == CHECK_PASS_OK ? sign::FinishDigest(digest.get(), aucDigest) : -1;
    if (iFinish != 0) {
        *pstrError = std::string("cannot read ") + pszPackage;
        return -1;
    }

    // Sized for the largest signature mbedTLS can produce and then checked against what the block
    // holds. An ECDSA signature in DER form varies in length, so the real length is stored with
    // it.
    unsigned char aucSig[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
    size_t ulSigLen = 0;
    if (mbedtls_pk_sign(&stKey.stKey, MBEDTLS_MD_SHA256, aucDigest, sizeof(aucDigest), aucSig,
                        &ulSigLen, mbedtls_ctr_drbg_random, &stRandom.stDrbg) != 0 ||
        ulSigLen == 0 || ulSigLen > PACKAGE_SIG_MAX) {
        *pstrError = "cannot sign the digest";
        return -1;
    }
    stSig.usSigLen = static_cast<uint16_t>(ulSigLen);
    memcpy(stSig.aucSig, aucSig, ulSigLen);

    unsigned char aucBlock[PACKAGE_SIGN_BLOCK_SIZE];
    sign::EncodeBlock(&stSig, aucBlock);
    // Written over bytes the file already has, so the package keeps its length. The digest leaves
    // this range out and therefore still holds after the write.
    if (pwrite(fd.get(), aucBlock, sizeof(aucBlock), ulOffset) !=
            static_cast<ssize_t>(sizeof(aucBlock)) ||
        fsync(fd.get()) != 0) {
        *pstrError = Errno(std::string("cannot write the signature block to ") + pszPackage);
        return -1;
    }
    *pstrKeyId = KeyIdText(&stKey.stKey);
    return 0;
}
