#pragma once

#include <cstddef>
#include <cstdint>

#include <mbedtls/pk.h>

#include "base/unique_handle.h"
#include "package/package_format.h"

// Package signatures. A signed package carries a signature block in the
// header bytes right after its sub-image table, which updaters that know no
// signatures never read and which the package CRC (from offset 4096 on) does
// not cover: such an updater installs a signed package exactly as the same
// package unsigned. The signature is ECDSA P-256 over the SHA-256 digest of
// every byte of the file except the block itself: version record,
// compatibility list, count, table, the rest of the header and the whole
// body.
//
// Block layout (little-endian), PACKAGE_SIGN_BLOCK_SIZE bytes at
// 2052 + 144 x count, ending at or before offset 4096:
//
//   0   8   magic "UPDSIG\r\n"
//   8   2   format version, 1
//   10  2   algorithm, 1: ECDSA P-256 over SHA-256
//   12  32  key identifier: SHA-256 of the signing key's public key (DER
//           SubjectPublicKeyInfo)
//   44  2   signature length, 1 to 72
//   46  2   reserved, 0
//   48  72  the ASN.1 DER ECDSA signature, zero-padded

// What the updater does with signatures; fixed when it is built.
enum SignPolicy {
    SIGN_POLICY_OFF = 0,      // blocks are ignored, as by older updaters
    SIGN_POLICY_OPTIONAL = 1, // a signed package must verify; an unsigned one is taken
    SIGN_POLICY_REQUIRED = 2, // only packages that verify against the keyring
};

// The result of a run whose package (or image) the signature check refused.
constexpr int UPDATE_SIGNATURE_REFUSED = -6;

constexpr uint32_t PACKAGE_SIGN_BLOCK_SIZE = 120;
constexpr uint32_t PACKAGE_SIGN_MAGIC_SIZE = 8;
constexpr uint16_t PACKAGE_SIGN_FORMAT = 1;
constexpr uint16_t PACKAGE_SIGN_ECDSA_P256_SHA256 = 1;
constexpr uint32_t PACKAGE_KEY_ID_SIZE = 32;
constexpr uint32_t PACKAGE_SIG_MAX = 72;
constexpr uint32_t PACKAGE_DIGEST_SIZE = 32;
// Key identifiers are shown by their first 8 bytes, in hex.
constexpr uint32_t PACKAGE_KEY_ID_TEXT_SIZE = 17;

extern const unsigned char g_aucSignMagic[PACKAGE_SIGN_MAGIC_SIZE];

struct PackageSignature {
    uint32_t ulOffset; // file offset of the block
    uint16_t usFormat;
    uint16_t usAlgorithm;
    unsigned char aucKeyId[PACKAGE_KEY_ID_SIZE];
    uint16_t usSigLen;
    unsigned char aucSig[PACKAGE_SIG_MAX];
};

// The trusted public keys, from a file of PEM "PUBLIC KEY" blocks, each an EC
// key on P-256. Released by its destructor.
constexpr uint32_t KEYRING_MAX_KEYS = 16;
constexpr size_t KEYRING_MAX_FILE = 65536;
struct Keyring {
    Keyring();
    ~Keyring();
    Keyring(const Keyring &) = delete;
    Keyring &operator=(const Keyring &) = delete;

    uint32_t ulKeys;
    mbedtls_pk_context astKey[KEYRING_MAX_KEYS];
    unsigned char aucId[KEYRING_MAX_KEYS][PACKAGE_KEY_ID_SIZE];
};

// What the signature of a package is, as far as it was checked.
enum SignVerdict {
    SIGN_UNSIGNED = 0,    // no block
    SIGN_VERIFIED = 1,    // verifies against a key of the keyring
    SIGN_NOT_CHECKED = 2, // signed; no keyring was given
    SIGN_BAD_BLOCK = 3,   // a block that is damaged, cut short or of an unknown kind
    SIGN_NO_KEYRING = 4,  // the keyring cannot be used
    SIGN_UNKNOWN_KEY = 5, // signed by a key the keyring does not hold
    SIGN_MISMATCH = 6,    // does not verify: the package is not what was signed
    SIGN_READ_FAILED = 7, // the package cannot be read
};

struct SignCheck {
    int iVerdict;                     // SignVerdict
    PackageSignature stSig;           // the block, when one was found
    char szKeyId[PACKAGE_KEY_ID_TEXT_SIZE];
    char szWhy[160];                  // what is wrong with the block or the keyring
    int iCrcDone;                     // 1: uiCrc holds the package CRC
    uint32_t uiCrc;
    int iPassResult;                  // CheckPassResult of the read, when it failed
    int iKeyringAbsent;               // SIGN_NO_KEYRING because there is no keyring file
};

struct SignDigest;
struct CheckSink;

namespace sign {

// The name of a SignPolicy, as the update log shows it.
const char *PolicyName(int iPolicy);

// Where the block of a package whose table has ulCount entries lies: true
// with *pulOffset, or false when the table leaves no room for it before
// offset 4096.
bool BlockOffset(uint32_t ulCount, uint32_t *pulOffset);

// The block's bytes.
void EncodeBlock(const PackageSignature *pstSig, unsigned char *pucBlock);

// The first 16 hex digits of a key identifier.
void KeyIdText(const unsigned char *pucKeyId, char *pszText);

// The key identifier of a public (or private) key. 0 or -1.
[[nodiscard]] int KeyId(const mbedtls_pk_context *pstKey, unsigned char *pucKeyId);

// Loads the keyring; 0, or -1 with the reason in pszWhy (ulWhyCap bytes).
// A keyring with no key, more than KEYRING_MAX_KEYS, or one block that is
// not a P-256 public key is refused whole.
[[nodiscard]] int LoadKeyring(const char *pszPath, Keyring *pstRing, char *pszWhy,
                              size_t ulWhyCap);

// Checks the signature of the open package against the keyring at
// pszKeyring (nullptr: finds the block only) and, when bWantCrc, computes
// the package CRC in the same read, with the range digests of pstTable
// (when not null) taken in it too (valid after a whole read; the caller
// clears them when it refuses the package). Reads the body only when a
// signature is to be verified or the CRC is wanted. Reports nothing; the
// verdict is in *pstCheck.
// With pstRead, the version record, list, count and table are taken from
// the first piece of the same read into it (its table then gets the
// digests, pstTable is not used; the body is not read when the table
// cannot be taken, see pstRead->iTableResult), and with pstRead->bRangeSha
// every range's SHA-256 is taken too. bIgnoreBlock: a block is not looked
// for (the policy "off").
void CheckSignatureFd(int fd, const char *pszKeyring, bool bWantCrc, SignCheck *pstCheck,
                      UniqueFileStruct *pstTable = nullptr, PackageRead *pstRead = nullptr,
                      bool bIgnoreBlock = false);

// A sink of the check pass that digests every byte of the package except the
// signature block at ulBlockOffset (see check_pass.h).
SignDigest *NewDigest(uint32_t ulBlockOffset);
void FreeDigest(SignDigest *pstDigest);
CheckSink DigestSink(SignDigest *pstDigest);
// The digest of what was fed. 0 or -1.
[[nodiscard]] int FinishDigest(SignDigest *pstDigest, unsigned char *pucDigest);

} // namespace sign

// A digest freed on every way out.
using UniqueSignDigest = UniqueHandle<PointerCloser<SignDigest, sign::FreeDigest>>;

// The check a package run makes, for the policy and keyring given:
// the signature as the policy asks, and, when iCompareCrc, the package CRC
// against uiCrcSum in the same read. Under "optional" a device that has no
// keyring file at all (a device of before signatures, whose old first stage
// hands a signed package to the package's newer updater) takes a signed
// package unverified, as it takes an unsigned one; a keyring that is there
// but unusable, or lacks the key, refuses it. Returns 0; -1 when the CRC does not
// match or cannot be computed (the caller reports the CRC failure); or
// UPDATE_SIGNATURE_REFUSED, reported here ("package signature ...").
// The policy, and the key that verified, go to the update log.
// With pstTable, a check that compares the CRC also takes the digests of the
// table's sub-image ranges in the same read (see package::CheckCrcTable); a
// refused package leaves the table without any.
struct PackageCheck {
    int iPolicy;
    const char *pszKeyring;
    int iCompareCrc;
    uint32_t uiCrcSum;
    UniqueFileStruct *pstTable;
};

namespace package {

// A check whose pstTable came from ReadVerified compares the CRC of that
// read and reads nothing.
[[nodiscard]] int CheckAt(const PackageCheck *pstCheck, const char *pszBinFile);

// The one read of a package run, from the open package: the version
// record, compatibility list, count and table taken from the bytes that
// the signature (as the policy asks), the CRC and the ranges' digests
// (SHA-256 too unless the policy is off) of the same read cover, into
// pstRead, whose table keeps the read's CRC for the passes to compare. The
// head and list are logged and the table reported as reading it by name
// reports it, then the verdict. 0; -1 when the table cannot be used or the
// header not read (reported); UPDATE_SIGNATURE_REFUSED (reported). pstCheck's
// iCompareCrc, uiCrcSum and pstTable are not used.
[[nodiscard]] int ReadVerifiedAt(const PackageCheck *pstCheck, int fd, const char *pszBinFile,
                                 PackageRead *pstRead);
// The same with this executable's policy and keyring.
[[nodiscard]] int ReadVerified(int fd, const char *pszBinFile, PackageRead *pstRead);

// The same with this executable's policy and keyring.
[[nodiscard]] int Check(uint32_t uiCrcSum, int iCompareCrc, const char *pszBinFile);
// And with the digests of pstTable's ranges taken in the same read.
[[nodiscard]] int CheckTable(uint32_t uiCrcSum, int iCompareCrc,
                             const char *pszBinFile, UniqueFileStruct *pstTable);

} // namespace package
