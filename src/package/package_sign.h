#pragma once

#include <cstddef>
#include <cstdint>

#include "base/build_settings.h"
#include "base/failure.h"
#include "base/unique_handle.h"
#include "package/package_format.h"

// libcrypto's key (EVP_PKEY); nothing else of libcrypto shows here.
struct evp_pkey_st;

// Package signatures and the header digest. Both live where updaters that
// know neither never read and where they change nothing those updaters
// install, in one of two places that the size of the sub-image table
// decides:
//
// A table of at most 13 entries leaves room in the header: the signature
// block lies right after the table, at 2052 + 144 x count, and the header
// digest record in the last 48 bytes of the header, from 4048 on, where a
// changed count cannot move it. The package CRC (from offset 4096 on)
// covers neither.
//
// A larger table (the slave boards' 15 entries end at 4212) leaves none:
// the package then ends in a trailer of PACKAGE_TRAILER_SIZE bytes after its
// last sub-image that holds both, and whose last four bytes bring the CRC of
// the body, trailer included, back to the CRC of the body without it (the
// CRC is affine in its input: four bytes reach any value), so the crcSum of
// the version record holds for updaters that never look at the trailer.
//
// The signature is ECDSA P-256 over the SHA-256 digest of every byte of the
// file except the block (or the trailer). The header digest is the SHA-256
// of the bytes before offset 4096, or before the table's end when the table
// reaches past it, except the block (when there is one) and the digest
// record itself: the version record, compatibility list, count and table
// that the CRC does not cover.
//
// Signature block (little-endian), PACKAGE_SIGN_BLOCK_SIZE bytes:
//
//   0   8   magic "UPDSIG\r\n"
//   8   2   format version, 1
//   10  2   algorithm, 1: ECDSA P-256 over SHA-256
//   12  32  key identifier: SHA-256 of the signing key's public key (DER
//           SubjectPublicKeyInfo)
//   44  2   signature length, 1 to 72
//   46  2   reserved, 0
//   48  72  the ASN.1 DER ECDSA signature, zero-padded
//
// Header digest record, PACKAGE_HDIGEST_SIZE bytes at 4048:
//
//   0   8   magic "UPDHDG\r\n"
//   8   2   format version, 1
//   10  6   reserved, 0
//   16  32  the header digest
//
// Trailer, PACKAGE_TRAILER_SIZE bytes, the last of the file:
//
//   0   8   magic "UPDTRL\r\n"
//   8   112 as bytes 8 to 119 of the signature block, except that algorithm
//           0 with a zero key identifier, length 0 and no signature is a
//           trailer that carries the header digest alone
//   120 32  the header digest
//   152 4   reserved, 0
//   156 4   CRC compensation
//
// The DER signature is taken in its one strict form only (minimal lengths,
// no needless leading zero, r and s positive and below the group order,
// nothing after it); of the two values of s that verify alike, the updater
// compares with the lower, and pkgtool writes only that one.

// What the updater does with signatures; fixed when it is built.
enum SignPolicy {
    SIGN_POLICY_OFF = 0,      // blocks are ignored, as by older updaters
    SIGN_POLICY_OPTIONAL = 1, // a signed package must verify; an unsigned one is taken
    SIGN_POLICY_REQUIRED = 2, // only packages that verify against the keyring
};

// The result of a run whose package (or image) the signature check refused.
constexpr int UPDATE_SIGNATURE_REFUSED = RUN_SIGNATURE_REFUSED;
// The result of a package whose header digest does not hold: the same as a
// CRC mismatch's, for a package whose bytes are not what was built.
constexpr int UPDATE_HEADER_REFUSED = RUN_CRC_MISMATCH;

constexpr uint32_t PACKAGE_SIGN_BLOCK_SIZE = 120;
constexpr uint32_t PACKAGE_SIGN_MAGIC_SIZE = 8;
constexpr uint16_t PACKAGE_SIGN_FORMAT = 1;
constexpr uint16_t PACKAGE_SIGN_ECDSA_P256_SHA256 = 1;
constexpr uint32_t PACKAGE_KEY_ID_SIZE = 32;
constexpr uint32_t PACKAGE_SIG_MAX = 72;
constexpr uint32_t PACKAGE_DIGEST_SIZE = 32;
// Key identifiers are shown by their first 8 bytes, in hex.
constexpr uint32_t PACKAGE_KEY_ID_TEXT_SIZE = 17;
constexpr uint32_t PACKAGE_HDIGEST_SIZE = 48;
// The header digest record ends the header.
constexpr uint32_t PACKAGE_HDIGEST_OFFSET = PACKAGE_BODY_OFFSET - PACKAGE_HDIGEST_SIZE;
constexpr uint16_t PACKAGE_HDIGEST_FORMAT = 1;
constexpr uint32_t PACKAGE_TRAILER_SIZE = 160;
constexpr uint16_t PACKAGE_TRAILER_FORMAT = 1;
constexpr uint16_t PACKAGE_SIGN_NONE = 0;

extern const unsigned char g_aucSignMagic[PACKAGE_SIGN_MAGIC_SIZE];
extern const unsigned char g_aucHeaderDigestMagic[PACKAGE_SIGN_MAGIC_SIZE];
extern const unsigned char g_aucTrailerMagic[PACKAGE_SIGN_MAGIC_SIZE];

// Where a package keeps its signature and header digest.
enum SignPlace {
    SIGN_PLACE_HEADER = 0,  // after the table
    SIGN_PLACE_TRAILER = 1, // at the end of the file
};

struct PackageSignature {
    uint64_t ullOffset; // file offset of the block (or the trailer)
    uint16_t usFormat;
    uint16_t usAlgorithm;
    unsigned char aucKeyId[PACKAGE_KEY_ID_SIZE];
    uint16_t usSigLen;
    unsigned char aucSig[PACKAGE_SIG_MAX];
};

// The trusted public keys, from a file of PEM "PUBLIC KEY" blocks, each an EC
// key on P-256, and the identifiers of the keys that are revoked, from the
// revocation list beside it. Released by its destructor.
constexpr uint32_t KEYRING_MAX_KEYS = 16;
constexpr size_t KEYRING_MAX_FILE = 65536;
constexpr uint32_t KEYRING_MAX_REVOKED = 256;
// Key identifiers in the revocation list: at least the 16 hex digits the
// log shows, at most all 64.
constexpr uint32_t KEY_ID_HEX_MIN = 16;
// The files beside the keyring (in its directory).
constexpr const char *KEYRING_REVOKED_NAME = "revoked-keys";
constexpr const char *KEYRING_FLOOR_NAME = "version-floor";
struct Keyring {
    Keyring();
    ~Keyring();
    Keyring(const Keyring &) = delete;
    Keyring &operator=(const Keyring &) = delete;

    uint32_t ulKeys;
    evp_pkey_st *apstKey[KEYRING_MAX_KEYS];
    unsigned char aucId[KEYRING_MAX_KEYS][PACKAGE_KEY_ID_SIZE];
    uint32_t ulRevoked;
    // Each revoked identifier's first bytes, and how many of them count.
    unsigned char aucRevoked[KEYRING_MAX_REVOKED][PACKAGE_KEY_ID_SIZE];
    uint8_t aucRevokedLen[KEYRING_MAX_REVOKED];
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
    SIGN_REVOKED = 8,     // signed by a key of the revocation list
};

// What the header digest of a package is.
enum HeaderVerdict {
    HEADER_ABSENT = 0, // the package carries none
    HEADER_OK = 1,     // it matches the header
    HEADER_BAD = 2,    // it does not, or its record is damaged
};

struct SignCheck {
    int iVerdict;                     // SignVerdict
    PackageSignature stSig;           // the block, when one was found
    char szKeyId[PACKAGE_KEY_ID_TEXT_SIZE];
    char szWhy[160];                  // what is wrong with the block or the keyring
    bool bCrcDone;                    // uiCrc holds the package CRC
    uint32_t uiCrc;
    int iPassResult;                  // CheckPassResult of the read, when it failed
    bool bKeyringAbsent;              // SIGN_NO_KEYRING because there is no keyring file
    int iPlace;                       // SignPlace of the block or trailer
    int iHeader;                      // HeaderVerdict
    char szHeaderWhy[160];            // what is wrong with the header digest
    uint32_t uiRecordCrc;             // the version record's crcSum, as converted
};

struct SignDigest;
struct CheckSink;

namespace package {

// The name of a SignPolicy, as the update log shows it.
const char *PolicyName(int iPolicy);

// Where the block of a package whose table has ulCount entries lies: true
// with *pulOffset, or false when the table leaves no room for the block and
// the header digest record before offset 4096 (the package then keeps both
// in its trailer).
bool BlockOffset(uint32_t ulCount, uint32_t *pulOffset);

// The block's bytes (magic, fields, signature); the trailer's first 120.
void EncodeBlock(const PackageSignature *pstSig, unsigned char *pucBlock);

// The header digest record's bytes.
void EncodeHeaderDigest(const unsigned char *pucDigest, unsigned char *pucRecord);

// The header digest of a package: ulCount is its count, ullSize its size;
// bTrailer for a digest kept in the trailer, else bBlock tells whether a
// signature block stands at the block offset (it is left out then). Reads
// what it digests from fd. 0 or -1.
[[nodiscard]] int HeaderDigestFd(int fd, uint32_t ulCount, uint64_t ullSize, bool bBlock,
                                 bool bTrailer, unsigned char *pucDigest);

// The first 16 hex digits of a key identifier.
void KeyIdText(const unsigned char *pucKeyId, char *pszText);

// The key identifier of a public (or private) key. 0 or -1.
[[nodiscard]] int KeyId(const evp_pkey_st *pstKey, unsigned char *pucKeyId);

// Whether a key is an EC key on P-256.
bool IsP256(const evp_pkey_st *pstKey);

// r and s of a DER ECDSA signature, each as 32 big-endian bytes, taken only
// in the strict form (see above), with s brought to the lower of its two
// values. 0 or -1.
[[nodiscard]] int ParseDerSignature(const unsigned char *pucSig, size_t ulLen,
                                    unsigned char *pucR, unsigned char *pucS);
// The strict DER form of r and s: its length, at most PACKAGE_SIG_MAX.
size_t EncodeDerSignature(const unsigned char *pucR, const unsigned char *pucS,
                          unsigned char *pucSig);

// The path of a file beside the keyring (in its directory). false when it
// does not fit ulCap.
[[nodiscard]] bool BesideKeyring(const char *pszKeyring, const char *pszName, char *pszPath,
                                 size_t ulCap);

// Loads the keyring and the revocation list beside it; 0, or -1 with the
// reason recorded in *pstFailure (null: nobody asks why). A keyring with no key, more than
// KEYRING_MAX_KEYS, or one block that is not a P-256 public key is refused
// whole, and so is a revocation list with a line that is not a key
// identifier; a missing revocation list revokes nothing.
[[nodiscard]] int LoadKeyring(const char *pszPath, Keyring *pstRing, Failure *pstFailure);

// Whether the key identifier is on the ring's revocation list.
bool IsRevoked(const Keyring &stRing, const unsigned char *pucKeyId);

// Checks the signature of the open package against the keyring at
// pszKeyring (nullptr: finds the block only) and its header digest and,
// when bWantCrc, computes the package CRC in the same read, with the range
// digests of pstTable (when not null) taken in it too (valid after a whole
// read; the caller clears them when it refuses the package). A signature
// to verify also brings the CRC, for the verdict of a damaged package.
// Reads the body only when a signature is to be verified or the CRC is
// wanted. Reports nothing; the verdict is in *pstCheck.
// With pstRead, the version record, list, count and table are taken from
// the first piece of the same read into it (its table then gets the
// digests, pstTable is not used; the body is not read when the table
// cannot be taken, see pstRead->iTableResult), and with pstRead->bRangeSha
// every range's SHA-256 is taken too. bIgnoreBlock: a block is not looked
// for (the policy "off").
void CheckSignatureFd(int fd, const char *pszKeyring, bool bWantCrc, SignCheck *pstCheck,
                      UniqueFileStruct *pstTable = nullptr, PackageRead *pstRead = nullptr,
                      bool bIgnoreBlock = false);

// A sink of the check pass that digests every byte of the package except
// those from ullSkipFrom to ullSkipTo (the block or the trailer; see
// check_pass.h).
SignDigest *NewDigest(uint64_t ullSkipFrom, uint64_t ullSkipTo);
void FreeDigest(SignDigest *pstDigest);
CheckSink DigestSink(SignDigest *pstDigest);
// The digest of what was fed. 0 or -1.
[[nodiscard]] int FinishDigest(SignDigest *pstDigest, unsigned char *pucDigest);

} // namespace package

// A digest freed on every way out.
using UniqueSignDigest = UniqueHandle<PointerCloser<SignDigest, package::FreeDigest>>;

// The check a package run makes, for the policy and keyring given: the
// header digest, when the package has one and the policy is not "off"; the
// signature as the policy asks; and, when bCompareCrc, the package CRC
// against uiCrcSum in the same read. Under "optional" a device that has no
// keyring file at all (a device of before signatures, whose old first stage
// hands a signed package to the package's newer updater) takes a signed
// package unverified, as it takes an unsigned one; a keyring that is there
// but unusable, or lacks the key, refuses it, and a key of the revocation
// list is refused under both. Returns 0; -1 when the CRC does not match or
// cannot be computed (the caller reports the CRC failure);
// UPDATE_HEADER_REFUSED, reported here ("package header check failed: ...");
// or UPDATE_SIGNATURE_REFUSED, reported here ("package signature ...", or
// "package damaged: ..." when the CRC fails too). The policy, and the key
// that verified, go to the update log. With pstTable, a check that compares
// the CRC also takes the digests of the table's sub-image ranges in the
// same read (see package::CheckCrcTable); a refused package leaves the
// table without any.
struct PackageCheck {
    int iPolicy;
    const char *pszKeyring;
    bool bCompareCrc;
    uint32_t uiCrcSum;
    UniqueFileStruct *pstTable;
};

namespace package {

// Whether a result of CheckAt was reported there already (a header or a
// signature refused), so that the caller adds no CRC message of its own.
inline bool CheckReported(int iRet)
{
    return iRet == UPDATE_SIGNATURE_REFUSED || iRet == UPDATE_HEADER_REFUSED;
}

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
// header not read (reported); UPDATE_SIGNATURE_REFUSED or
// UPDATE_HEADER_REFUSED (reported); UPDATE_PACKAGE_CHANGED (reported) when a
// writer opened the package, leased by the caller, while it was read. pstCheck's
// bCompareCrc, uiCrcSum and pstTable are not used.
[[nodiscard]] int ReadVerifiedAt(const PackageCheck *pstCheck, int fd, const char *pszBinFile,
                                 PackageRead *pstRead);
// The same with the policy and keyring of the build's settings.
[[nodiscard]] int ReadVerified(const BuildSettings *pstSettings, int fd, const char *pszBinFile,
                               PackageRead *pstRead);

// CheckAt with the policy and keyring of the build's settings, and the
// digests of pstTable's ranges taken in the same read.
[[nodiscard]] int Check(const BuildSettings *pstSettings, uint32_t uiCrcSum, bool bCompareCrc,
                        const char *pszBinFile, UniqueFileStruct *pstTable);

} // namespace package
