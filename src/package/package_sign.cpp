/*
 * Checks a firmware package's ECDSA P-256 signature and the SHA-256 digest of its header, builds
 * the byte records that hold them, and turns the outcome into accept or refuse under a policy.
 * CheckSignatureFd is the centre: it starts one read of the package, finds the block in the header
 * or the trailer, looks its key up in the keyring, then lets that same read feed the signature
 * digest, the CRC and the range digests. Its findings gather in a SignCheck, which ReportVerdict
 * maps to a return code. ReadVerifiedAt runs this while reading a package and leaves the CRC with
 * the table; CheckAt later compares that stored CRC, or reads the package itself when the table
 * carries no result.
 */
#include "package/package_sign.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <utility>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/file_lease.h"
#include "base/failure.h"
#include "base/io.h"
#include "base/report.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "package/check_pass.h"
#include "package/crc.h"
#include "package/package_format.h"
#include "package/sha256.h"

const unsigned char g_aucSignMagic[PACKAGE_SIGN_MAGIC_SIZE] = {'U', 'P', 'D', 'S',
                                                              'I', 'G', '\r', '\n'};
const unsigned char g_aucHeaderDigestMagic[PACKAGE_SIGN_MAGIC_SIZE] = {'U', 'P', 'D', 'H',
                                                                      'D', 'G', '\r', '\n'};
const unsigned char g_aucTrailerMagic[PACKAGE_SIGN_MAGIC_SIZE] = {'U', 'P', 'D', 'T',
                                                                 'R', 'L', '\r', '\n'};

namespace {

// Offsets inside the block (and the trailer's first 120 bytes).
constexpr uint32_t kFormatAt = 8;
constexpr uint32_t kAlgorithmAt = 10;
constexpr uint32_t kKeyIdAt = 12;
constexpr uint32_t kSigLenAt = 44;
constexpr uint32_t kReservedAt = 46;
constexpr uint32_t kSigAt = 48;
static_assert(kSigAt + PACKAGE_SIG_MAX == PACKAGE_SIGN_BLOCK_SIZE, "block layout");
// Offsets inside the header digest record and the trailer.
constexpr uint32_t kRecordDigestAt = 16;
static_assert(kRecordDigestAt + SHA256_SIZE == PACKAGE_HDIGEST_SIZE, "record layout");
// The block is 48 bytes of fields plus 72 of signature, 120 in all, and the trailer opens with the
// same layout, which lets ParseBlockFields serve both. After it the trailer holds the header
// digest at 120, four reserved bytes at 152 and four more at 156, 160 bytes in all.
constexpr uint32_t kTrailerDigestAt = PACKAGE_SIGN_BLOCK_SIZE;
constexpr uint32_t kTrailerReservedAt = kTrailerDigestAt + SHA256_SIZE;
constexpr uint32_t kTrailerCrcAt = kTrailerReservedAt + 4;
static_assert(kTrailerCrcAt + 4 == PACKAGE_TRAILER_SIZE, "trailer layout");
// A magic that differs from the real one in this many bits or fewer is a
// damaged one, not random bytes: eight bytes of random data come that
// close once in about 3.6 x 10^9 packages, a flipped bit always does.
constexpr int kNearMagicBits = 8;

// The order n of the P-256 group and n / 2, big-endian: of the two values
// s and n - s that verify alike, the one at most n / 2 is the signature's.
constexpr unsigned char kOrder[32] = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
constexpr unsigned char kHalfOrder[32] = {
    0x7f, 0xff, 0xff, 0xff, 0x80, 0x00, 0x00, 0x00, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xde, 0x73, 0x7d, 0x56, 0xd3, 0x8b, 0xcf, 0x42, 0x79, 0xdc, 0xe5, 0x61, 0x7e, 0x31, 0x92, 0xa8};

// Joined byte by byte, so neither the host's byte order nor the alignment of p matters: the bytes
// 34 12 (hex) give 0x1234.
uint16_t Le16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void PutLe16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v & 0xff);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// True for a length of 0, which ParseBlockFields relies on when a signature fills its whole field
// and leaves no tail to test.
bool AllZero(const unsigned char *p, size_t ulLen)
{
    for (size_t i = 0; i < ulLen; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// 1 for the magic itself, 2 for a damaged one, 0 for none.
int FindMagic(const unsigned char *p, const unsigned char *pucMagic)
{
    // Counts the differing bits over the eight bytes. 'T' (0x54) where 'U' (0x55) belongs is one
    // bit and gives 2, nine or more bits give 0. Callers must treat 2 as a refusal and not as
    // absence, or one flipped bit would turn a signed package into an unsigned one.
    int iBits = 0;
    for (uint32_t i = 0; i < PACKAGE_SIGN_MAGIC_SIZE; ++i) {
        iBits += __builtin_popcount(static_cast<unsigned>(p[i] ^ pucMagic[i]));
    }
    return iBits == 0 ? 1 : iBits <= kNearMagicBits ? 2 : 0;
}

void SetWhy(SignCheck *pstCheck, const char *pszWhy)
{
    text::Copy(pstCheck->szWhy, sizeof(pstCheck->szWhy), pszWhy);
}

// The header has a reason field of its own, so a fault found here does not overwrite what SetWhy
// stored about the signature. ReportVerdict looks at the header first, whatever the signature's
// verdict is.
void SetHeaderBad(SignCheck *pstCheck, const char *pszWhy)
{
    pstCheck->iHeader = HEADER_BAD;
    text::Copy(pstCheck->szHeaderWhy, sizeof(pstCheck->szHeaderWhy), pszWhy);
}

// Big-endian 32-byte numbers.
int Compare32(const unsigned char *a, const unsigned char *b)
{
    // Both numbers have the same length with the most significant byte first, so byte order is
    // numeric order.
    return memcmp(a, b, 32);
}

// Replaces s by n - s in place, from the least significant byte up. A last byte of 0x52 gives 0x51
// - 0x52 = -1, stored as 255 with a borrow of 1 for the next byte. s must be at most n, since a
// borrow out of the top byte is dropped; ParseDerSignature has compared it with n before calling.
void SubtractFromOrder(unsigned char *pucS)
{
    int iBorrow = 0;
    for (int i = 31; i >= 0; --i) {
        int iDiff = kOrder[i] - pucS[i] - iBorrow;
        iBorrow = iDiff < 0 ? 1 : 0;
        pucS[i] = static_cast<unsigned char>(iDiff + (iBorrow << 8));
    }
}

// One DER INTEGER of at most 32 value bytes at *pp (before pucEnd), right-
// aligned into pucOut; only its minimal form, positive and not zero.
bool ParseDerInteger(const unsigned char **pp, const unsigned char *pucEnd, unsigned char *pucOut)
{
    const unsigned char *p = *pp;
    // The order of these tests keeps the reads inside the buffer: two bytes must exist before tag
    // and length are looked at, and the value must fit in what remains. A length of 0 has no first
    // value byte to examine, and 0x80 or more would be DER's long form, which numbers this short
    // do not use.
    if (pucEnd - p < 2 || p[0] != 0x02 || p[1] == 0 || p[1] >= 0x80 || pucEnd - p - 2 < p[1]) {
        return false;
    }
    size_t ulLen = p[1];
    const unsigned char *pucValue = p + 2;
    if ((pucValue[0] & 0x80) != 0) {
        return false; // negative
    }
    // DER allows a leading zero just where the next byte has its top bit set and would otherwise
    // read as negative: 00 80 is accepted, 00 7f is not. Testing ulLen == 1 first keeps
    // pucValue[1] inside the value.
    if (pucValue[0] == 0 && (ulLen == 1 || (pucValue[1] & 0x80) == 0)) {
        return false; // zero, or a leading zero that is not needed
    }
    if (pucValue[0] == 0) {
        ++pucValue;
        --ulLen;
    }
    // Tested after the sign byte is dropped, so a 33-byte encoding of a full 32-byte number
    // passes.
    if (ulLen > 32) {
        return false;
    }
    // Short values are padded on the left: a one-byte value 05 lands in pucOut[31], which makes
    // the result comparable with kOrder.
    memset(pucOut, 0, 32);
    memcpy(pucOut + 32 - ulLen, pucValue, ulLen);
    *pp = pucValue + ulLen;
    return true;
}

// Writes a 32-byte number as a minimal DER INTEGER and returns the bytes used, at most 35: tag,
// length, a sign byte and 32 value bytes. It is the counterpart of ParseDerInteger.
size_t EncodeDerInteger(const unsigned char *pucValue, unsigned char *pucOut)
{
    size_t ulSkip = 0;
    // Stops at 31 so that one value byte is left even for the number zero, which comes out as 02
    // 01 00.
    while (ulSkip < 31 && pucValue[ulSkip] == 0) {
        ++ulSkip;
    }
    // A top bit that is set would make the number negative in DER, so a zero byte goes in front:
    // the value 80 is written as 02 02 00 80.
    const bool bPad = (pucValue[ulSkip] & 0x80) != 0;
    const size_t ulLen = 32 - ulSkip + (bPad ? 1 : 0);
    pucOut[0] = 0x02;
    pucOut[1] = static_cast<unsigned char>(ulLen);
    size_t ulAt = 2;
    if (bPad) {
        pucOut[ulAt++] = 0;
    }
    memcpy(pucOut + ulAt, pucValue + ulSkip, 32 - ulSkip);
    return 2 + ulLen;
}

// Bytes 8 to 119 of a signature block or a trailer: SIGN_VERIFIED for a
// signature to verify, SIGN_UNSIGNED for a trailer that carries none, or
// SIGN_BAD_BLOCK with the reason.
int ParseBlockFields(const unsigned char *p, bool bTrailer, SignCheck *pstCheck)
{
    // The fields are copied out before they are tested, so the key identifier is there for
    // messages even when the block is refused. The signature digest leaves these bytes out, so
    // nothing but the tests below vouches for their form, and each field is pinned to one accepted
    // shape.
    PackageSignature *pstSig = &pstCheck->stSig;
    pstSig->usFormat = Le16(p + kFormatAt);
    pstSig->usAlgorithm = Le16(p + kAlgorithmAt);
    memcpy(pstSig->aucKeyId, p + kKeyIdAt, PACKAGE_KEY_ID_SIZE);
    pstSig->usSigLen = Le16(p + kSigLenAt);
    memcpy(pstSig->aucSig, p + kSigAt, PACKAGE_SIG_MAX);
    package::KeyIdText(pstSig->aucKeyId, pstCheck->szKeyId);
    if (pstSig->usFormat != (bTrailer ? PACKAGE_TRAILER_FORMAT : PACKAGE_SIGN_FORMAT)) {
        (void)text::Format(pstCheck->szWhy, sizeof(pstCheck->szWhy),
                           "unknown block format %u", pstSig->usFormat);
        return SIGN_BAD_BLOCK;
    }
    if (Le16(p + kReservedAt) != 0) {
        (void)text::Format(pstCheck->szWhy, sizeof(pstCheck->szWhy),
                           "reserved field %u, not 0", Le16(p + kReservedAt));
        return SIGN_BAD_BLOCK;
    }
    // An unsigned trailer exists to carry the header digest. Its key identifier, length and
    // signature must then be zero, so that a signature whose algorithm field was changed to
    // PACKAGE_SIGN_NONE is refused and does not pass as unsigned.
    if (bTrailer && pstSig->usAlgorithm == PACKAGE_SIGN_NONE) {
        if (pstSig->usSigLen != 0 || !AllZero(p + kKeyIdAt, PACKAGE_KEY_ID_SIZE) ||
            !AllZero(p + kSigAt, PACKAGE_SIG_MAX)) {
            SetWhy(pstCheck, "a trailer without a signature holds signature bytes");
            return SIGN_BAD_BLOCK;
        }
        return SIGN_UNSIGNED;
    }
    if (pstSig->usAlgorithm != PACKAGE_SIGN_ECDSA_P256_SHA256) {
        (void)text::Format(pstCheck->szWhy, sizeof(pstCheck->szWhy), "unknown algorithm %u",
                           pstSig->usAlgorithm);
        return SIGN_BAD_BLOCK;
    }
    // This range must hold before the next test, which uses the length as an index into aucSig and
    // subtracts it from PACKAGE_SIG_MAX.
    if (pstSig->usSigLen == 0 || pstSig->usSigLen > PACKAGE_SIG_MAX) {
        (void)text::Format(pstCheck->szWhy, sizeof(pstCheck->szWhy),
                           "signature length %u (1 to %u)", pstSig->usSigLen,
                           PACKAGE_SIG_MAX);
        return SIGN_BAD_BLOCK;
    }
    if (!AllZero(pstSig->aucSig + pstSig->usSigLen, PACKAGE_SIG_MAX - pstSig->usSigLen)) {
        SetWhy(pstCheck, "bytes after the signature are not 0");
        return SIGN_BAD_BLOCK;
    }
    unsigned char aucR[32];
    unsigned char aucS[32];
    // Here r and s serve just to prove the form and are dropped; CheckSignatureFd parses the
    // signature again when it is about to verify it.
    if (package::ParseDerSignature(pstSig->aucSig, pstSig->usSigLen, aucR, aucS) != 0) {
        SetWhy(pstCheck, "the signature is not in strict DER form");
        return SIGN_BAD_BLOCK;
    }
    // SIGN_VERIFIED is provisional at this point: no key has been consulted. CheckSignatureFd
    // lowers it when the key is missing, revoked or unknown, or when the signature does not match.
    return SIGN_VERIFIED; // a block to verify
}

} // namespace

// Returns static strings, with a name for values outside the enumeration too, so the result can go
// straight to a %s.
const char *package::PolicyName(int iPolicy)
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

// Tells whether the block fits between the end of the table and the header digest record, and
// where it starts. On false *pulOffset is left untouched, and the signature belongs in the
// trailer. The place follows from the count, so a changed count moves it.
bool package::BlockOffset(uint32_t ulCount, uint32_t *pulOffset)
{
    // The count may come straight from the package, so it is compared with a quotient. Multiplying
    // first could wrap in 32 bits and make a huge table seem to fit.
    const uint32_t ulRoom = PACKAGE_HDIGEST_OFFSET - PACKAGE_TABLE_OFFSET - PACKAGE_SIGN_BLOCK_SIZE;
    if (ulCount > ulRoom / sizeof(SubImageEntry)) {
        return false;
    }
    *pulOffset = PACKAGE_TABLE_OFFSET + ulCount * static_cast<uint32_t>(sizeof(SubImageEntry));
    return true;
}

// Writes the 120 bytes that ParseBlockFields reads back. The caller supplies format, algorithm and
// length as they are to stand in the block; they are not checked here.
void package::EncodeBlock(const PackageSignature *pstSig, unsigned char *pucBlock)
{
    // Clearing first leaves the reserved field and the tail behind a shorter signature at zero,
    // and ParseBlockFields refuses a block where they are not.
    memset(pucBlock, 0, PACKAGE_SIGN_BLOCK_SIZE);
    memcpy(pucBlock, g_aucSignMagic, PACKAGE_SIGN_MAGIC_SIZE);
    PutLe16(pucBlock + kFormatAt, pstSig->usFormat);
    PutLe16(pucBlock + kAlgorithmAt, pstSig->usAlgorithm);
    memcpy(pucBlock + kKeyIdAt, pstSig->aucKeyId, PACKAGE_KEY_ID_SIZE);
    PutLe16(pucBlock + kSigLenAt, pstSig->usSigLen);
    // The copy is limited to the field, while the length above is stored as given; a length over
    // PACKAGE_SIG_MAX is then refused when the block is parsed.
    memcpy(pucBlock + kSigAt, pstSig->aucSig,
           pstSig->usSigLen <= PACKAGE_SIG_MAX ? pstSig->usSigLen : PACKAGE_SIG_MAX);
}

void package::EncodeHeaderDigest(const unsigned char *pucDigest, unsigned char *pucRecord)
{
    // The bytes 10 to 15, between format and digest, stay zero; CheckHeaderDigest treats a record
    // with other values there as an unknown format.
    memset(pucRecord, 0, PACKAGE_HDIGEST_SIZE);
    memcpy(pucRecord, g_aucHeaderDigestMagic, PACKAGE_SIGN_MAGIC_SIZE);
    PutLe16(pucRecord + kFormatAt, PACKAGE_HDIGEST_FORMAT);
    memcpy(pucRecord + kRecordDigestAt, pucDigest, SHA256_SIZE);
}

// Hashes the header without the places that are filled in after or by the digest itself. With a
// block at offset b, the bytes 0 to b - 1 and b + 120 up to the record are taken. The writer and
// the checker must pass the same bBlock and bTrailer, or their digests differ. Returns 0, or -1
// when hashing or reading fails.
int package::HeaderDigestFd(int fd, uint32_t ulCount, uint64_t ullSize, bool bBlock, bool bTrailer,
                         unsigned char *pucDigest)
{
    // What is left out: the block after the table (when there is one) and
    // the record at the end of the header; a digest kept in the trailer
    // takes the whole header, and a table that reaches past it.
    uint64_t ullEnd = PACKAGE_BODY_OFFSET;
    uint64_t ullSkipFrom = PACKAGE_HDIGEST_OFFSET;
    uint64_t ullSkipTo = PACKAGE_BODY_OFFSET;
    uint32_t ulBlock = 0;
    if (bTrailer) {
        ullSkipFrom = ullSkipTo = 0;
        // A table too long for the header runs on into the body, and its entries need the digest's
        // cover as well. The product is formed in 64 bits because the count can be any 32-bit
        // value.
        ullEnd = std::max<uint64_t>(ullEnd, PACKAGE_TABLE_OFFSET +
                                                static_cast<uint64_t>(ulCount) *
                                                    sizeof(SubImageEntry));
    } else if (bBlock && package::BlockOffset(ulCount, &ulBlock)) {
        ullSkipFrom = ulBlock;
        ullSkipTo = ulBlock + PACKAGE_SIGN_BLOCK_SIZE;
    }
    // Two ranges left out at most: the block, then the record.
    const uint64_t aullSkip[2][2] = {{ullSkipFrom, ullSkipTo},
                                     {bTrailer ? 0 : PACKAGE_HDIGEST_OFFSET,
                                      bTrailer ? 0 : PACKAGE_BODY_OFFSET}};
    // A file that ends inside the header is hashed as far as it goes. After this cut, a short read
    // below is a real failure and not the end of the file.
    ullEnd = std::min(ullEnd, ullSize);
    Sha256 stSha;
    if (stSha.Init() != 0) {
        return -1;
    }
    unsigned char aucPiece[PACKAGE_BODY_OFFSET];
    for (uint64_t ullAt = 0; ullAt < ullEnd;) {
        size_t ulWant = static_cast<size_t>(std::min<uint64_t>(sizeof(aucPiece), ullEnd - ullAt));
        ssize_t lRead = io::PreadFull(fd, aucPiece, ulWant, static_cast<off_t>(ullAt));
        if (lRead != static_cast<ssize_t>(ulWant)) {
            return -1;
        }
        // The bytes of the piece outside both left-out ranges, in order.
        uint64_t ullFrom = ullAt;
        const uint64_t ullPieceEnd = ullAt + ulWant;
        // ullFrom is the first byte not yet dealt with. For each range the bytes before it are
        // hashed and ullFrom moves past it, so the ranges must stand in rising order. Empty
        // ranges, and ranges already behind ullFrom, are skipped; without a block both rows name
        // the record, and the second then changes nothing.
        for (const auto &aullRange : aullSkip) {
            if (aullRange[0] >= aullRange[1] || aullRange[1] <= ullFrom) {
                continue;
            }
            const uint64_t ullStop = std::min(ullPieceEnd, aullRange[0]);
            if (ullStop > ullFrom) {
                stSha.Update(aucPiece + (ullFrom - ullAt), static_cast<size_t>(ullStop - ullFrom));
            }
            ullFrom = std::max(ullFrom, std::min(ullPieceEnd, aullRange[1]));
        }
        if (ullPieceEnd > ullFrom) {
            stSha.Update(aucPiece + (ullFrom - ullAt), static_cast<size_t>(ullPieceEnd - ullFrom));
        }
        ullAt = ullPieceEnd;
    }
    return stSha.Final(pucDigest);
}

// Accepts one encoding for a pair r, s and gives both as 32-byte big-endian numbers, s in its low
// form. On -1 the output buffers may be partly written and must not be used.
int package::ParseDerSignature(const unsigned char *pucSig, size_t ulLen, unsigned char *pucR,
                            unsigned char *pucS)
{
    // SEQUENCE { INTEGER r, INTEGER s }: at most 72 bytes, so every length
    // has its short form.
    if (ulLen < 8 || ulLen > PACKAGE_SIG_MAX || pucSig[0] != 0x30 || pucSig[1] != ulLen - 2) {
        return -1;
    }
    const unsigned char *p = pucSig + 2;
    const unsigned char *pucEnd = pucSig + ulLen;
    // p != pucEnd refuses bytes left over inside the sequence. ParseDerInteger has ruled out zero,
    // so with the two comparisons r and s lie in 1 to n - 1, the range ECDSA requires.
    if (!ParseDerInteger(&p, pucEnd, pucR) || !ParseDerInteger(&p, pucEnd, pucS) || p != pucEnd ||
        Compare32(pucR, kOrder) >= 0 || Compare32(pucS, kOrder) >= 0) {
        return -1;
    }
    // A high s is not refused but replaced by n - s, which verifies alike; both forms of one
    // signature therefore end up as the same numbers.
    if (Compare32(pucS, kHalfOrder) > 0) {
        SubtractFromOrder(pucS);
    }
    return 0;
}

// pucSig must have room for 72 bytes: two integers of up to 35 bytes and the two bytes of the
// sequence header. The integers are written first, from offset 2, because the header needs their
// total length.
size_t package::EncodeDerSignature(const unsigned char *pucR, const unsigned char *pucS,
                                unsigned char *pucSig)
{
    size_t ulLen = EncodeDerInteger(pucR, pucSig + 2);
    ulLen += EncodeDerInteger(pucS, pucSig + 2 + ulLen);
    pucSig[0] = 0x30;
    pucSig[1] = static_cast<unsigned char>(ulLen);
    return ulLen + 2;
}

// Puts pszName into the directory of the keyring. /etc/keys.pem leads to /etc/ and the name,
// /keys.pem has an empty part before the slash and gives / and the name, and a keyring without a
// slash gives the bare name. LoadRevocations takes false as a path that did not fit.
bool package::BesideKeyring(const char *pszKeyring, const char *pszName, char *pszPath, size_t ulCap)
{
    const char *pszSlash = strrchr(pszKeyring, '/');
    if (pszSlash == nullptr) {
        return text::Format(pszPath, ulCap, "%s", pszName);
    }
    return text::Format(pszPath, ulCap, "%.*s/%s", static_cast<int>(pszSlash - pszKeyring),
                        pszKeyring, pszName);
}

// Two lower-case digits for each byte, high half first: a7 (hex) becomes the characters a and 7.
// The size of the text decides how many bytes of the identifier are shown; pszText must hold
// PACKAGE_KEY_ID_TEXT_SIZE characters.
void package::KeyIdText(const unsigned char *pucKeyId, char *pszText)
{
    static const char kHex[] = "0123456789abcdef";
    for (uint32_t i = 0; i < (PACKAGE_KEY_ID_TEXT_SIZE - 1) / 2; ++i) {
        pszText[2 * i] = kHex[pucKeyId[i] >> 4];
        pszText[2 * i + 1] = kHex[pucKeyId[i] & 0xf];
    }
    pszText[PACKAGE_KEY_ID_TEXT_SIZE - 1] = '\0';
}

// A key's identifier is the SHA-256 of its public part in DER, so it depends on the key alone and
// not on how the PEM file around it is laid out.
int package::KeyId(const evp_pkey_st *pstKey, unsigned char *pucKeyId)
{
    // The public key's DER SubjectPublicKeyInfo (91 bytes for P-256).
    unsigned char aucDer[256];
    // With a null output i2d_PUBKEY just returns the length, which shows whether aucDer can hold
    // the result before anything is written. A negative result gets past this test and is caught
    // by the one after the second call.
    if (i2d_PUBKEY(pstKey, nullptr) > static_cast<int>(sizeof(aucDer))) {
        return -1;
    }
    // i2d_PUBKEY moves the pointer it is given past the bytes it wrote, so a second pointer is
    // used and aucDer still names the start.
    unsigned char *p = aucDer;
    int iLen = i2d_PUBKEY(pstKey, &p);
    if (iLen <= 0) {
        return -1;
    }
    return sha256::Digest(aucDer, static_cast<size_t>(iLen), pucKeyId);
}

// Accepts a null key and answers false, which lets LoadKeys pass on the result of a failed parse.
// prime256v1 is OpenSSL's name for P-256.
bool package::IsP256(const evp_pkey_st *pstKey)
{
    char szGroup[32] = "";
    size_t ulLen = 0;
    return pstKey != nullptr && EVP_PKEY_is_a(pstKey, "EC") == 1 &&
           EVP_PKEY_get_group_name(pstKey, szGroup, sizeof(szGroup), &ulLen) == 1 &&
           strcmp(szGroup, "prime256v1") == 0;
}

// Each slot must be null from the start, because the destructor frees them without regard to how
// far loading got.
Keyring::Keyring() : ulKeys(0), ulRevoked(0)
{
    for (evp_pkey_st *&pstKey : apstKey) {
        pstKey = nullptr;
    }
    memset(aucId, 0, sizeof(aucId));
    memset(aucRevoked, 0, sizeof(aucRevoked));
    memset(aucRevokedLen, 0, sizeof(aucRevokedLen));
}

Keyring::~Keyring()
{
    // Goes over the whole array and not just ulKeys entries: a key that LoadKeys stored but then
    // refused sits in the slot behind the counted ones. EVP_PKEY_free ignores null.
    for (evp_pkey_st *pstKey : apstKey) {
        EVP_PKEY_free(pstKey);
    }
}

namespace {

// A text file of the keyring's, whole and terminated, in *pText. 0; 1 when
// there is no such file; -1 with the reason (pszNotText for a file that
// holds a NUL).
int ReadKeyringText(const char *pszPath, UniqueBuffer *pText, const char *pszNotText,
                    Failure *pstFailure)
{
    UniqueFd fd(open(pszPath, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) {
            return 1;
        }
        return failure::Fail(pstFailure, -1, "cannot open: %s", strerror(errno));
    }
    // One byte beyond the limit serves twice: a read that fills it shows that the file is too
    // large, and for a file of exactly the limit it holds the terminator.
    UniqueBuffer text(KEYRING_MAX_FILE + 1);
    if (!text) {
        return failure::Fail(pstFailure, -1, "no memory");
    }
    ssize_t lLen = io::ReadFull(fd.get(), text.chars(), KEYRING_MAX_FILE + 1);
    if (lLen < 0) {
        return failure::Fail(pstFailure, -1, "cannot read: %s", strerror(errno));
    }
    if (static_cast<size_t>(lLen) > KEYRING_MAX_FILE) {
        return failure::Fail(pstFailure, -1, "larger than %zu bytes", KEYRING_MAX_FILE);
    }
    text.chars()[lLen] = '\0';
    // The callers search with string functions, which stop at a NUL. Without this test, keys or
    // revocations behind one would be silently passed over.
    if (strlen(text.chars()) != static_cast<size_t>(lLen)) {
        return failure::Fail(pstFailure, -1, "%s", pszNotText);
    }
    *pText = std::move(text);
    return 0;
}

// Returns 0 to 15, or -1 for other characters, the terminating NUL included, so a scan for digits
// also ends at the end of the text.
int HexDigit(char c)
{
    return c >= '0' && c <= '9' ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

// The revocation list beside the keyring: one key identifier (16 to 64 hex
// digits, the first of the key's SHA-256 or all of it) at the start of a
// line, anything after a blank a remark; empty lines and lines that start
// with '#' say nothing.
int LoadRevocations(const char *pszKeyring, Keyring *pstRing, Failure *pstFailure)
{
    char szPath[512];
    if (!package::BesideKeyring(pszKeyring, KEYRING_REVOKED_NAME, szPath, sizeof(szPath))) {
        return failure::Fail(pstFailure, -1, "revocation list: path too long");
    }
    UniqueBuffer text;
    Failure stRead = {};
    int iRet = ReadKeyringText(szPath, &text, "not a text file", &stRead);
    // A missing list means that nothing is revoked. A list that exists but cannot be read or
    // parsed fails the loading of the keyring as a whole, so revocations are not dropped
    // unnoticed.
    if (iRet != 0) {
        return iRet > 0 ? 0
                        : failure::Fail(pstFailure, -1, "revocation list %s: %s", szPath,
                                        stRead.szText);
    }
    uint32_t ulLine = 0;
    for (char *p = text.chars(); *p != '\0';) {
        ++ulLine;
        char *pszEnd = strchr(p, '\n');
        size_t ulLineLen = pszEnd != nullptr ? static_cast<size_t>(pszEnd - p) : strlen(p);
        size_t ulHex = 0;
        while (ulHex < ulLineLen && HexDigit(p[ulHex]) >= 0) {
            ++ulHex;
        }
        // A first character of CR is an empty line of a file with CR LF line ends. A line that
        // starts with a blank is not skipped: it has no leading digits and is refused below.
        const bool bSays = ulLineLen != 0 && p[0] != '#' && p[0] != '\r';
        if (bSays) {
            const bool bEndsWord = ulHex == ulLineLen || p[ulHex] == ' ' || p[ulHex] == '\t' ||
                                   p[ulHex] == '\r';
            // The digits must end at a blank or at the line's end, be within the length limits and
            // come in pairs. For instance a1b2c3d4e5f60718 followed by a blank and a remark has 16
            // digits and is stored as 8 bytes. The upper limit also keeps the bytes within the
            // identifier's size.
            if (!bEndsWord || ulHex < KEY_ID_HEX_MIN || ulHex > 2 * PACKAGE_KEY_ID_SIZE ||
                ulHex % 2 != 0) {
                return failure::Fail(pstFailure, -1,
                                     "revocation list %s: line %u is not a key identifier",
                                     szPath, ulLine);
            }
            if (pstRing->ulRevoked == KEYRING_MAX_REVOKED) {
                return failure::Fail(pstFailure, -1, "revocation list %s: more than %u keys",
                                     szPath, KEYRING_MAX_REVOKED);
            }
            unsigned char *pucId = pstRing->aucRevoked[pstRing->ulRevoked];
            for (size_t i = 0; i < ulHex / 2; ++i) {
                pucId[i] = static_cast<unsigned char>(HexDigit(p[2 * i]) << 4 |
                                                      HexDigit(p[2 * i + 1]));
            }
            // The length is kept with the bytes because an entry may be just the start of an
            // identifier; IsRevoked compares that many bytes.
            pstRing->aucRevokedLen[pstRing->ulRevoked++] = static_cast<uint8_t>(ulHex / 2);
        }
        // A last line without a newline steps onto the terminating NUL, which ends the loop.
        p += ulLineLen + (pszEnd != nullptr ? 1 : 0);
    }
    return 0;
}

// The public keys of the keyring file.
int LoadKeys(const char *pszPath, Keyring *pstRing, Failure *pstFailure)
{
    static const char kBegin[] = "-----BEGIN PUBLIC KEY-----";
    static const char kEnd[] = "-----END PUBLIC KEY-----";
    UniqueBuffer text;
    int iRead = ReadKeyringText(pszPath, &text, "not a PEM text file", pstFailure);
    if (iRead != 0) {
        // For the revocation list a missing file is fine, for the keyring it is an error, so its
        // reason is set here. With -1 ReadKeyringText has already stored one.
        return iRead > 0 ? failure::Fail(pstFailure, -1, "cannot open: %s", strerror(ENOENT))
                         : -1;
    }
    char *pszText = text.chars();

    char *p = pszText;
    for (;;) {
        char *pszBegin = strstr(p, kBegin);
        if (pszBegin == nullptr) {
            break;
        }
        char *pszEnd = strstr(pszBegin, kEnd);
        if (pszEnd == nullptr) {
            return failure::Fail(pstFailure, -1, "key %u has no end line", pstRing->ulKeys + 1);
        }
        // Tested before the key is stored, since ulKeys is the index of the next free slot.
        if (pstRing->ulKeys == KEYRING_MAX_KEYS) {
            return failure::Fail(pstFailure, -1, "more than %u keys", KEYRING_MAX_KEYS);
        }
        pszEnd += sizeof(kEnd) - 1;
        // Just the stretch from the begin line to the end line goes to the parser, so text between
        // the keys is ignored.
        BIO *pstBio = BIO_new_mem_buf(pszBegin, static_cast<int>(pszEnd - pszBegin));
        evp_pkey_st *pstKey =
            pstBio != nullptr ? PEM_read_bio_PUBKEY(pstBio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(pstBio);
        // OpenSSL keeps errors in a queue of the thread; a failed parse must not leave one behind
        // for unrelated calls to find.
        ERR_clear_error();
        // Stored before it is checked, so the ring owns the key and its destructor frees it when
        // one of the tests below refuses it. One unusable key refuses the whole keyring.
        pstRing->apstKey[pstRing->ulKeys] = pstKey;
        if (!package::IsP256(pstKey)) {
            return failure::Fail(pstFailure, -1, "key %u is not a P-256 public key",
                                 pstRing->ulKeys + 1);
        }
        if (package::KeyId(pstKey, pstRing->aucId[pstRing->ulKeys]) != 0) {
            return failure::Fail(pstFailure, -1, "key %u cannot be identified",
                                 pstRing->ulKeys + 1);
        }
        // Counted last, when key and identifier are both in place; FindKey looks at counted slots
        // alone.
        ++pstRing->ulKeys;
        p = pszEnd;
    }
    if (pstRing->ulKeys == 0) {
        return failure::Fail(pstFailure, -1, "no public key in it");
    }
    return 0;
}

} // namespace

// Expects a freshly constructed ring, as keys and revocations are appended to what it holds. After
// -1 it may be partly filled and is fit just for destruction; the reason is in pstFailure.
int package::LoadKeyring(const char *pszPath, Keyring *pstRing, Failure *pstFailure)
{
    if (LoadKeys(pszPath, pstRing, pstFailure) != 0 ||
        LoadRevocations(pszPath, pstRing, pstFailure) != 0) {
        return -1;
    }
    return 0;
}

// Compares the stored length alone, so an entry of 8 bytes revokes a key whose identifier begins
// with them. LoadRevocations enforces a minimum length, which keeps an entry from matching
// everything.
bool package::IsRevoked(const Keyring &stRing, const unsigned char *pucKeyId)
{
    for (uint32_t i = 0; i < stRing.ulRevoked; ++i) {
        if (memcmp(stRing.aucRevoked[i], pucKeyId, stRing.aucRevokedLen[i]) == 0) {
            return true;
        }
    }
    return false;
}

// State of one signature digest: the running hash and the range it leaves out, ullSkipFrom
// included and ullSkipTo not. The range covers the place of the signature, which cannot sign
// itself.
struct SignDigest {
    uint64_t ullSkipFrom;
    uint64_t ullSkipTo;
    Sha256 stSha;
};

namespace {

void FeedDigest(void *pvCtx, uint64_t ullOffset, const unsigned char *pucData, size_t ulLen)
{
    auto *pstDigest = static_cast<SignDigest *>(pvCtx);
    const uint64_t ullSkipFrom = pstDigest->ullSkipFrom;
    const uint64_t ullSkipTo = pstDigest->ullSkipTo;
    // The pieces must arrive in file order without gaps: the offset decides what to skip, but the
    // hash takes bytes as they come. Example: with 100 to 220 left out, a piece covering 64 to 256
    // gives its first 36 bytes, then 36 bytes from index 156. A piece wholly inside the range adds
    // nothing.
    const uint64_t ullEnd = ullOffset + ulLen;
    // The piece before the bytes left out, then the piece after them.
    if (ullOffset < ullSkipFrom) {
        size_t ulTake = static_cast<size_t>(std::min<uint64_t>(ullEnd, ullSkipFrom) - ullOffset);
        pstDigest->stSha.Update(pucData, ulTake);
    }
    if (ullEnd > ullSkipTo) {
        uint64_t ullFrom = std::max<uint64_t>(ullOffset, ullSkipTo);
        pstDigest->stSha.Update(pucData + (ullFrom - ullOffset),
                                static_cast<size_t>(ullEnd - ullFrom));
    }
}

// Matches the full identifier, unlike IsRevoked. The key returned still belongs to the ring and
// must not be freed or used after the ring is gone.
evp_pkey_st *FindKey(const Keyring &stRing, const unsigned char *pucKeyId)
{
    for (uint32_t i = 0; i < stRing.ulKeys; ++i) {
        if (memcmp(stRing.aucId[i], pucKeyId, PACKAGE_KEY_ID_SIZE) == 0) {
            return stRing.apstKey[i];
        }
    }
    return nullptr;
}

// ECDSA over the SHA-256 digest, the signature in its DER form.
bool VerifyDigest(evp_pkey_st *pstKey, const unsigned char *pucDigest, const unsigned char *pucDer,
                  size_t ulDer)
{
    EVP_PKEY_CTX *pstCtx = EVP_PKEY_CTX_new(pstKey, nullptr);
    // The verification must be initialised before the digest type is set. EVP_PKEY_verify returns
    // 1 for a match, 0 for a mismatch and a negative value for errors, so comparing with 1
    // matters: a plain truth test would take an error for a match.
    bool bOk = pstCtx != nullptr && EVP_PKEY_verify_init(pstCtx) == 1 &&
               EVP_PKEY_CTX_set_signature_md(pstCtx, EVP_sha256()) == 1 &&
               EVP_PKEY_verify(pstCtx, pucDer, ulDer, pucDigest, PACKAGE_DIGEST_SIZE) == 1;
    EVP_PKEY_CTX_free(pstCtx);
    ERR_clear_error();
    return bOk;
}

// The header digest, wherever the package keeps it: the record at the end
// of the header, or the trailer. Found in both places whatever the count
// says, so that a changed count, which moves the block, cannot hide it.
void CheckHeaderDigest(int fd, const unsigned char *pucHead, size_t ulHave, uint64_t ullSize,
                       uint32_t ulCount, bool bBlock, SignCheck *pstCheck)
{
    const unsigned char *pucRecord = pucHead + PACKAGE_HDIGEST_OFFSET;
    // The record is examined when the read holds the whole header; otherwise its bytes might not
    // all be there. A trailer is looked for just when no record magic, intact or damaged, is
    // found.
    const int iRecord = ulHave >= PACKAGE_BODY_OFFSET ? FindMagic(pucRecord, g_aucHeaderDigestMagic) : 0;
    const unsigned char *pucWant = nullptr;
    unsigned char aucTrailer[PACKAGE_TRAILER_SIZE];
    bool bTrailer = false;
    if (iRecord == 2) {
        SetHeaderBad(pstCheck, "its record is damaged");
        return;
    }
    if (iRecord == 1) {
        // The format and the six bytes after it precede the digest and are not part of it, so they
        // are tested for their exact values here.
        if (Le16(pucRecord + kFormatAt) != PACKAGE_HDIGEST_FORMAT ||
            !AllZero(pucRecord + kFormatAt + 2, 6)) {
            SetHeaderBad(pstCheck, "its record is of an unknown format");
            return;
        }
        pucWant = pucRecord + kRecordDigestAt;
    } else if (ullSize >= PACKAGE_BODY_OFFSET + PACKAGE_TRAILER_SIZE &&
               io::PreadFull(fd, aucTrailer, sizeof(aucTrailer),
                             static_cast<off_t>(ullSize - PACKAGE_TRAILER_SIZE)) ==
                   static_cast<ssize_t>(sizeof(aucTrailer))) {
        const int iTrailer = FindMagic(aucTrailer, g_aucTrailerMagic);
        if (iTrailer == 2) {
            SetHeaderBad(pstCheck, "the trailer's magic is damaged");
            return;
        }
        if (iTrailer == 1) {
            if (Le16(aucTrailer + kFormatAt) != PACKAGE_TRAILER_FORMAT ||
                Le16(aucTrailer + kReservedAt) != 0 || !AllZero(aucTrailer + kTrailerReservedAt, 4)) {
                SetHeaderBad(pstCheck, "the trailer is damaged");
                return;
            }
            pucWant = aucTrailer + kTrailerDigestAt;
            bTrailer = true;
        }
    }
    if (pucWant == nullptr) {
        return; // a package of before header digests
    }
    unsigned char aucDigest[SHA256_SIZE];
    if (package::HeaderDigestFd(fd, ulCount, ullSize, bBlock, bTrailer, aucDigest) != 0) {
        SetHeaderBad(pstCheck, "the header cannot be read");
        return;
    }
    if (memcmp(aucDigest, pucWant, SHA256_SIZE) != 0) {
        SetHeaderBad(pstCheck, "the header digest does not match the header");
        return;
    }
    // Reached just when a stored digest was found and matches. A package without one leaves
    // iHeader as CheckSignatureFd cleared it, neither HEADER_OK nor HEADER_BAD.
    pstCheck->iHeader = HEADER_OK;
}

// The signature block of a table with room for it. Returns its verdict.
int FindBlock(const unsigned char *pucHead, size_t ulHave, uint32_t ulBlock, SignCheck *pstCheck)
{
    // The place and offset are set before the verdict is known; for a block to verify they later
    // decide which bytes the signature digest leaves out.
    pstCheck->iPlace = SIGN_PLACE_HEADER;
    pstCheck->stSig.ullOffset = ulBlock;
    const int iBlockMagic =
        ulHave >= ulBlock + PACKAGE_SIGN_MAGIC_SIZE ? FindMagic(pucHead + ulBlock, g_aucSignMagic) : 0;
    if (iBlockMagic == 2) {
        SetWhy(pstCheck, "its magic is damaged");
        return SIGN_BAD_BLOCK;
    }
    if (iBlockMagic == 1 && ulHave < ulBlock + PACKAGE_SIGN_BLOCK_SIZE) {
        SetWhy(pstCheck, "the file ends inside the signature block");
        return SIGN_BAD_BLOCK;
    }
    // No magic where the block would stand means an unsigned package, which is for the policy to
    // judge and not an error here.
    return iBlockMagic == 1 ? ParseBlockFields(pucHead + ulBlock, false, pstCheck) : SIGN_UNSIGNED;
}

// The signature in the trailer of a table without room in the header.
// Returns its verdict.
int FindTrailer(int fd, uint64_t ullSize, uint32_t ulCount, SignCheck *pstCheck)
{
    pstCheck->iPlace = SIGN_PLACE_TRAILER;
    const uint64_t ullTableEnd =
        PACKAGE_TABLE_OFFSET + static_cast<uint64_t>(ulCount) * sizeof(SubImageEntry);
    // The trailer must lie wholly behind both the header and the table, so a file too short for
    // that cannot have one, and its last bytes are not read as one.
    if (ullSize < std::max<uint64_t>(PACKAGE_BODY_OFFSET, ullTableEnd) + PACKAGE_TRAILER_SIZE) {
        return SIGN_UNSIGNED;
    }
    const uint64_t ullAt = ullSize - PACKAGE_TRAILER_SIZE;
    pstCheck->stSig.ullOffset = ullAt;
    unsigned char aucTrailer[PACKAGE_TRAILER_SIZE];
    if (io::PreadFull(fd, aucTrailer, sizeof(aucTrailer), static_cast<off_t>(ullAt)) !=
        static_cast<ssize_t>(sizeof(aucTrailer))) {
        pstCheck->iPassResult = CHECK_PASS_READ_FAILED;
        return SIGN_READ_FAILED;
    }
    const int iMagic = FindMagic(aucTrailer, g_aucTrailerMagic);
    if (iMagic == 0) {
        return SIGN_UNSIGNED;
    }
    if (iMagic == 2) {
        SetWhy(pstCheck, "the trailer's magic is damaged");
        return SIGN_BAD_BLOCK;
    }
    int iVerdict = ParseBlockFields(aucTrailer, true, pstCheck);
    // Tested for an unsigned trailer as well, as ParseBlockFields ends at byte 119 and does not
    // see this field.
    if (iVerdict != SIGN_BAD_BLOCK && !AllZero(aucTrailer + kTrailerReservedAt, 4)) {
        SetWhy(pstCheck, "the trailer's reserved field is not 0");
        iVerdict = SIGN_BAD_BLOCK;
    }
    if (iVerdict == SIGN_BAD_BLOCK) {
        return iVerdict;
    }
    // The trailer is nobody's sub-image: one that reached into it would
    // write bytes that neither the signature nor the header digest covers.
    UniqueFileStruct stTable;
    if (package::ReadFileStructFd(fd, &stTable, nullptr) != FILESTRUCT_OK) {
        SetHeaderBad(pstCheck, "the table cannot be read");
        return SIGN_BAD_BLOCK;
    }
    // Entries that would begin beyond the file are not in the table; they count as all zero and so
    // have no bytes to place.
    for (uint32_t i = 0; i < stTable.count(); ++i) {
        const SubImageEntry &stEntry = stTable.get()[i];
        // The sum is formed in 64 bits. An offset of 0xfffffff0 with a length of 0x20 gives
        // 0x100000010; in 32 bits it would wrap to 0x10 and appear to end before the trailer.
        // Empty slots are passed over whatever their offset says.
        if (stEntry.FileLength != 0 &&
            static_cast<uint64_t>(stEntry.FileOffset) + stEntry.FileLength > ullAt) {
            char szWhy[96];
            (void)text::Format(szWhy, sizeof(szWhy),
                               "the sub-image of slot %u reaches into the trailer", i);
            SetWhy(pstCheck, szWhy);
            // Marks the header bad too, so the package is refused through the header check even if
            // its trailer carries no signature.
            SetHeaderBad(pstCheck, szWhy);
            return SIGN_BAD_BLOCK;
        }
    }
    return iVerdict;
}

} // namespace

// Returns null when memory or the hash cannot be had. The caller owns the result and gives it back
// through FreeDigest.
SignDigest *package::NewDigest(uint64_t ullSkipFrom, uint64_t ullSkipTo)
{
    auto *pstDigest = new (std::nothrow) SignDigest;
    if (pstDigest == nullptr) {
        return nullptr;
    }
    pstDigest->ullSkipFrom = ullSkipFrom;
    pstDigest->ullSkipTo = ullSkipTo;
    if (pstDigest->stSha.Init() != 0) {
        delete pstDigest;
        return nullptr;
    }
    return pstDigest;
}

void package::FreeDigest(SignDigest *pstDigest)
{
    delete pstDigest;
}

// The sink holds a plain pointer, so the digest must outlive the pass that feeds it.
CheckSink package::DigestSink(SignDigest *pstDigest)
{
    return CheckSink{0, pstDigest, FeedDigest};
}

// Ends the hash; call it after the pass has delivered the whole file, else the digest covers just
// a part.
int package::FinishDigest(SignDigest *pstDigest, unsigned char *pucDigest)
{
    return pstDigest->stSha.Final(pucDigest);
}

void package::CheckSignatureFd(int fd, const char *pszKeyring, bool bWantCrc, SignCheck *pstCheck,
                            UniqueFileStruct *pstTable, PackageRead *pstRead, bool bIgnoreBlock)
{
    // bCrcDone, iHeader and the reasons thus start out as unset, and the early returns below can
    // leave them alone.
    memset(pstCheck, 0, sizeof(*pstCheck));
    // The header comes from the first piece of the one read that the digest
    // and the CRC are then fed: the block, and with pstRead the version
    // record, the list and the table, are the bytes the verdict is about.
    PassStart stStart;
    int iStart = package::StartPass(fd, &stStart);
    if (iStart != CHECK_PASS_OK) {
        pstCheck->iVerdict = SIGN_READ_FAILED;
        pstCheck->iPassResult = iStart;
        if (pstRead != nullptr) {
            pstRead->iTableResult = FILESTRUCT_READ_FAILED;
        }
        return;
    }
    const unsigned char *aucHead = stStart.buf.get();
    VersionRecord stRecord;
    package::ParseVersionRecord(reinterpret_cast<const char *>(aucHead), PACKAGE_HEAD_SIZE,
                                &stRecord);
    pstCheck->uiRecordCrc = stRecord.uiCrcSum;
    const size_t ulHave = std::min<size_t>(stStart.ulHave, PACKAGE_BODY_OFFSET);
    const uint64_t ullSize = stStart.ullSize;
    // With bIgnoreBlock neither signature nor header digest is looked at. The count lies before
    // the table, so a read that reaches the table's offset holds all of it.
    if (!bIgnoreBlock && ulHave >= PACKAGE_TABLE_OFFSET) {
        const uint32_t ulCount = package::Le32(aucHead + PACKAGE_COUNT_OFFSET);
        uint32_t ulBlock = 0;
        const bool bRoom = package::BlockOffset(ulCount, &ulBlock);
        pstCheck->iVerdict = bRoom ? FindBlock(aucHead, ulHave, ulBlock, pstCheck)
                                   : FindTrailer(fd, ullSize, ulCount, pstCheck);
        // A block (a damaged one too) is left out of the header digest.
        const bool bBlock = bRoom && ulHave >= ulBlock + PACKAGE_SIGN_MAGIC_SIZE &&
                            FindMagic(aucHead + ulBlock, g_aucSignMagic) != 0;
        // FindTrailer may have found a sub-image reaching into the trailer; that reason is kept
        // and not replaced by a digest that happens to match.
        if (pstCheck->iHeader != HEADER_BAD) {
            CheckHeaderDigest(fd, aucHead, ulHave, ullSize, ulCount, bBlock, pstCheck);
        }
    }
    if (pstCheck->iVerdict == SIGN_READ_FAILED) {
        return;
    }
    if (pstRead != nullptr) {
        // Without a usable table there is nothing to take digests for. The reason stays in
        // pstRead, where ReportPackageRead finds it.
        if (package::ParseHeadBytes(aucHead, stStart.ulHave, ullSize, pstRead) != FILESTRUCT_OK) {
            return;
        }
        // From here the range digests go to the table just parsed, in place of the caller's
        // pstTable.
        pstTable = &pstRead->stTable;
    }

    // Declared at this level because pstKey points into the ring until the signature has been
    // verified at the end.
    Keyring stRing;
    Failure stKeyring = {};
    evp_pkey_st *pstKey = nullptr;
    // Revocation is asked before the key is looked up, so a revoked key is reported as revoked
    // whether or not it is still in the keyring. pstKey ends up non-null just when there is a
    // signature to verify, and the code below uses it as that sign.
    if (pstCheck->iVerdict == SIGN_VERIFIED) {
        if (pszKeyring == nullptr) {
            pstCheck->iVerdict = SIGN_NOT_CHECKED;
        } else if (package::LoadKeyring(pszKeyring, &stRing, &stKeyring) != 0) {
            // The check holds a shorter reason than the record: it is kept cut.
            (void)text::Copy(pstCheck->szWhy, sizeof(pstCheck->szWhy), stKeyring.szText);
            pstCheck->iVerdict = SIGN_NO_KEYRING;
            // Tells a keyring that does not exist from one that is unreadable or malformed; the
            // optional policy tolerates the first and not the second. errno is read just when
            // access has failed.
            pstCheck->bKeyringAbsent = access(pszKeyring, F_OK) != 0 && errno == ENOENT;
        } else if (package::IsRevoked(stRing, pstCheck->stSig.aucKeyId)) {
            pstCheck->iVerdict = SIGN_REVOKED;
        } else if ((pstKey = FindKey(stRing, pstCheck->stSig.aucKeyId)) == nullptr) {
            pstCheck->iVerdict = SIGN_UNKNOWN_KEY;
        }
    }

    // One read feeds whatever is wanted: the digest of a signature that can
    // be verified, the CRC of the body (also the verdict of a signature
    // that fails: a damaged package fails both) with the ranges' digests.
    CheckSink astSinks[3];
    size_t ulSinks = 0;
    UniqueSignDigest digest;
    if (pstKey != nullptr) {
        // A block in the header leaves out its own 120 bytes and the body after it is hashed. A
        // trailer leaves out everything from its start, so the upper bound is UINT64_MAX.
        const uint64_t ullSkip = pstCheck->stSig.ullOffset;
        digest.reset(package::NewDigest(ullSkip, pstCheck->iPlace == SIGN_PLACE_TRAILER
                                                  ? UINT64_MAX
                                                  : ullSkip + PACKAGE_SIGN_BLOCK_SIZE));
        if (!digest) {
            pstCheck->iVerdict = SIGN_READ_FAILED;
            pstCheck->iPassResult = CHECK_PASS_NO_MEMORY;
            return;
        }
        astSinks[ulSinks++] = package::DigestSink(digest.get());
        // The CRC is computed even if the caller did not ask: when the signature fails,
        // ReportVerdict uses it to tell damage from a foreign signature.
        bWantCrc = true;
    }
    CrcDigestSink stCrc(bWantCrc ? pstTable : nullptr);
    RangeShaSink stSha(bWantCrc && pstRead != nullptr && pstRead->bRangeSha ? pstTable : nullptr);
    if (!stCrc.Ok() || !stSha.Ok()) {
        // Without a key to verify, the verdict does not depend on this pass and stays; the missing
        // CRC shows in bCrcDone. With a key, the signature remains unproven and the verdict must
        // say so.
        pstCheck->iVerdict = pstKey != nullptr ? SIGN_READ_FAILED : pstCheck->iVerdict;
        pstCheck->iPassResult = CHECK_PASS_NO_MEMORY;
        return;
    }
    if (bWantCrc) {
        astSinks[ulSinks++] = stCrc.Sink();
        astSinks[ulSinks++] = stSha.Sink();
    }
    // An unsigned package whose CRC nobody wants needs no further reading.
    if (ulSinks == 0) {
        return;
    }
    int iRet = package::FinishPass(fd, &stStart, astSinks, ulSinks);
    if (iRet != CHECK_PASS_OK) {
        pstCheck->iVerdict = pstKey != nullptr ? SIGN_READ_FAILED : pstCheck->iVerdict;
        pstCheck->iPassResult = iRet;
        return;
    }
    if (bWantCrc) {
        // Set after the pass has reached the end, so a true bCrcDone means the CRC covers the
        // whole read, and a CRC of 0 can be told from none at all.
        pstCheck->bCrcDone = true;
        pstCheck->uiCrc = stCrc.Crc();
        stCrc.Finish();
        stSha.Finish();
    }
    if (pstKey != nullptr) {
        unsigned char aucDigest[PACKAGE_DIGEST_SIZE];
        unsigned char aucR[32];
        unsigned char aucS[32];
        unsigned char aucDer[PACKAGE_SIG_MAX];
        // The signature as its strict, low-s form: the block's parse took
        // only such a one, so this cannot fail here.
        size_t ulDer = package::ParseDerSignature(pstCheck->stSig.aucSig, pstCheck->stSig.usSigLen,
                                               aucR, aucS) == 0
                           ? package::EncodeDerSignature(aucR, aucS, aucDer)
                           : 0;
        // A failure in any of these steps counts as a mismatch; SIGN_VERIFIED from the block's
        // parse survives just when all succeed.
        if (ulDer == 0 || package::FinishDigest(digest.get(), aucDigest) != 0 ||
            !VerifyDigest(pstKey, aucDigest, aucDer, ulDer)) {
            pstCheck->iVerdict = SIGN_MISMATCH;
        }
    }
}

namespace {

// The verdict of a check as the policy takes it, reported (the policy and
// the key that verified to the log, a refusal on both sinks). 0, or
// UPDATE_SIGNATURE_REFUSED.
int ReportVerdict(const PackageCheck *pstCheck, const SignCheck *pstSign, const char *pszBinFile)
{
    const char *pszPolicy = package::PolicyName(pstCheck->iPolicy);

    // The header digest first: a header that is not what was built is a
    // damaged package, whoever signed it.
    if (pstSign->iHeader == HEADER_BAD) {
        UPDATE_REPORT("package header check failed: %s\n", pstSign->szHeaderWhy);
        // The policy is not asked here: a bad header is refused even where unsigned packages are
        // welcome, and with a code of its own.
        return UPDATE_HEADER_REFUSED;
    }
    if (pstSign->iHeader == HEADER_OK) {
        UPDATE_REPORT_LOG("package header digest matches\n");
    }

    switch (pstSign->iVerdict) {
    case SIGN_UNSIGNED:
        // The optional policy accepts the absence of a signature, not a bad one: the invalid,
        // unknown, mismatching and revoked cases below refuse under it too.
        if (pstCheck->iPolicy == SIGN_POLICY_REQUIRED) {
            UPDATE_REPORT("package signature missing: an unsigned package is refused (policy %s)\n",
                          pszPolicy);
            return UPDATE_SIGNATURE_REFUSED;
        }
        UPDATE_REPORT_LOG("package signature: none, the package is taken unsigned (policy %s)\n",
                          pszPolicy);
        break;
    case SIGN_VERIFIED:
        UPDATE_REPORT_LOG("package signature verified: key %s (policy %s)\n", pstSign->szKeyId,
                          pszPolicy);
        break;
    case SIGN_BAD_BLOCK:
        UPDATE_REPORT("package signature block invalid: %s (policy %s)\n", pstSign->szWhy,
                      pszPolicy);
        return UPDATE_SIGNATURE_REFUSED;
    case SIGN_UNKNOWN_KEY:
        UPDATE_REPORT("package signature key %s is not in the keyring %s (policy %s)\n",
                      pstSign->szKeyId, pstCheck->pszKeyring, pszPolicy);
        return UPDATE_SIGNATURE_REFUSED;
    case SIGN_MISMATCH:
        // A CRC that fails too says the bytes were damaged on the way, not
        // made by someone else.
        if (pstSign->bCrcDone && pstSign->uiCrc != pstSign->uiRecordCrc) {
            UPDATE_REPORT("package damaged: CRC and signature both fail, key %s (policy %s)\n",
                          pstSign->szKeyId, pszPolicy);
            return UPDATE_SIGNATURE_REFUSED;
        }
        UPDATE_REPORT("package signature does not verify: the package is not what key %s "
                      "signed (policy %s)\n",
                      pstSign->szKeyId, pszPolicy);
        return UPDATE_SIGNATURE_REFUSED;
    case SIGN_REVOKED:
        UPDATE_REPORT("package signature key %s is revoked (policy %s)\n", pstSign->szKeyId,
                      pszPolicy);
        return UPDATE_SIGNATURE_REFUSED;
    case SIGN_NO_KEYRING:
        // The one case where a signed package is taken without its signature being verified: the
        // policy is optional and the device has no keyring file. A keyring that exists but fails
        // to load refuses the package.
        if (pstCheck->iPolicy == SIGN_POLICY_OPTIONAL && pstSign->bKeyringAbsent) {
            UPDATE_REPORT_LOG("package signature not checked: no keyring %s, the package of key "
                              "%s is taken unverified (policy %s)\n",
                              pstCheck->pszKeyring, pstSign->szKeyId, pszPolicy);
            break;
        }
        UPDATE_REPORT("package signature not checked: keyring %s: %s (policy %s)\n",
                      pstCheck->pszKeyring, pstSign->szWhy, pszPolicy);
        return UPDATE_SIGNATURE_REFUSED;
    case SIGN_NOT_CHECKED:
        UPDATE_REPORT("package signature not checked: keyring %s: %s (policy %s)\n",
                      pstCheck->pszKeyring != nullptr ? pstCheck->pszKeyring : "(none)",
                      pstSign->szWhy, pszPolicy);
        return UPDATE_SIGNATURE_REFUSED;
    default:
        package::ReportCheckPass(pstSign->iPassResult);
        UPDATE_REPORT("package signature not checked: %s cannot be read (policy %s)\n",
                      pszBinFile, pszPolicy);
        return UPDATE_SIGNATURE_REFUSED;
    }
    return 0;
}

int CheckPackageWith(const PackageCheck *pstCheck, const char *pszBinFile)
{
    if (pstCheck->iPolicy == SIGN_POLICY_OFF) {
        // With the policy off, the signature code is bypassed and the CRC is the whole check; if
        // that is not wanted either, the file is not opened.
        return pstCheck->bCompareCrc
                   ? package::CheckCrcTable(pstCheck->uiCrcSum, pszBinFile, pstCheck->pstTable)
                   : 0;
    }
    UniqueFd fd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // The code tells which check could not be made: -1 is the CRC's failure,
        // UPDATE_SIGNATURE_REFUSED the signature's when no CRC was asked for.
        if (pstCheck->bCompareCrc) {
            UPDATE_REPORT_LOG("open file %s failed!\n", pszBinFile);
            return -1;
        }
        UPDATE_REPORT("package signature not checked: cannot open %s\n", pszBinFile);
        return UPDATE_SIGNATURE_REFUSED;
    }
    SignCheck stCheck;
    package::CheckSignatureFd(fd.get(), pstCheck->pszKeyring, pstCheck->bCompareCrc, &stCheck,
                           pstCheck->pstTable);
    fd.reset();
    // The signature's verdict comes before the CRC comparison, so a damaged signed package returns
    // the signature's code and not -1.
    int iVerdict = ReportVerdict(pstCheck, &stCheck, pszBinFile);
    if (iVerdict != 0) {
        return iVerdict;
    }

    if (!pstCheck->bCompareCrc) {
        return 0;
    }
    // The verdict can pass although the read broke off, for example with an unsigned package; the
    // CRC is then missing and the check must fail.
    if (!stCheck.bCrcDone) {
        package::ReportCheckPass(stCheck.iPassResult);
        UPDATE_REPORT_LOG("Count crc failed!\n");
        return -1;
    }
    UPDATE_REPORT_LOG("Read head crc: %u, count file crc: %u.\n", pstCheck->uiCrcSum,
                      stCheck.uiCrc);
    return stCheck.uiCrc == pstCheck->uiCrcSum ? 0 : -1;
}

} // namespace

namespace {

// A pass's check of a package whose table came from the run's one read:
// that read's CRC, compared now; its signature verdict was taken with it.
int CheckRead(const PackageCheck *pstCheck, const PackageReadResult *pstRead)
{
    // Reads nothing from the file: both values come from the earlier read. bWhole was set from
    // bCrcDone in ReadVerifiedAt, and without it uiCrc means nothing.
    if (!pstCheck->bCompareCrc) {
        return 0;
    }
    if (!pstRead->bWhole) {
        UPDATE_REPORT_LOG("Count crc failed!\n");
        return -1;
    }
    UPDATE_REPORT_LOG("Read head crc: %u, count file crc: %u.\n", pstCheck->uiCrcSum,
                      pstRead->uiCrc);
    return pstRead->uiCrc == pstCheck->uiCrcSum ? 0 : -1;
}

} // namespace

int package::ReadVerifiedAt(const PackageCheck *pstCheck, int fd, const char *pszBinFile,
                            PackageRead *pstRead)
{
    const bool bOff = pstCheck->iPolicy == SIGN_POLICY_OFF;
    // Range digests are taken just when a policy is in force; with the policy off the CRC is still
    // computed, as CheckAt compares it later.
    pstRead->bRangeSha = !bOff;
    SignCheck stSign;
    package::CheckSignatureFd(fd, pstCheck->pszKeyring, true, &stSign, nullptr, pstRead, bOff);
    // A writer that opened the package while it was read may have changed
    // what was parsed after the digests took it, or the other way round.
    if (file_lease::Broken()) {
        UPDATE_REPORT("package %s was opened for writing by another process while it was "
                      "checked, update refused.\n",
                      pszBinFile);
        // Each refusal from here on empties the table, so a caller that goes on regardless finds
        // no entries to write from.
        pstRead->stTable.reset();
        return UPDATE_PACKAGE_CHANGED;
    }
    // A read that fails at its very start sets both values; there is no parsed head to report
    // then.
    if (stSign.iVerdict == SIGN_READ_FAILED && pstRead->iTableResult == FILESTRUCT_READ_FAILED) {
        UPDATE_REPORT("Read version file failed!\n");
        return -1;
    }
    // The table is reported and judged before the signature, so a package with both faults is
    // refused for its table, with -1.
    if (package::ReportPackageRead(pstRead, pszBinFile) != 0) {
        pstRead->stTable.reset();
        return -1;
    }
    if (!bOff) {
        int iRet = ReportVerdict(pstCheck, &stSign, pszBinFile);
        if (iRet != 0) {
            pstRead->stTable.reset();
            return iRet;
        }
    }
    // A read that did not reach the end has no CRC, and no range of it can
    // be compared with anything; the passes say so when they check.
    pstRead->stTable.setReadResult(PackageReadResult{stSign.bCrcDone, stSign.uiCrc});
    // Reached with no CRC just where no signature was being verified, since otherwise the verdict
    // above has refused. The result is still 0: CheckRead returns -1 later when the CRC is to be
    // compared.
    if (!stSign.bCrcDone) {
        (void)pstRead->stTable.resetDigests();
    }
    return 0;
}

int package::ReadVerified(const BuildSettings *pstSettings, int fd, const char *pszBinFile,
                          PackageRead *pstRead)
{
    // ReadVerifiedAt uses the policy and the keyring path alone; the last three values have no
    // effect on this path.
    const PackageCheck stCheck = {pstSettings->iSignPolicy, pstSettings->pszKeyringPath, true, 0,
                                  nullptr};
    return package::ReadVerifiedAt(&stCheck, fd, pszBinFile, pstRead);
}

int package::CheckAt(const PackageCheck *pstCheck, const char *pszBinFile)
{
    // A stored result exists after ReadVerifiedAt has filled the table. It spares a second read of
    // the package; a table without one, or no table, leads to a check of the file itself.
    const PackageReadResult *pstRead =
        pstCheck->pstTable != nullptr ? pstCheck->pstTable->readResult() : nullptr;
    int iRet = pstRead != nullptr ? CheckRead(pstCheck, pstRead)
                                  : CheckPackageWith(pstCheck, pszBinFile);
    // Digests of a package that is refused, or of bytes whose CRC is wrong:
    // nothing may be compared with them.
    if (iRet != 0 && pstCheck->pstTable != nullptr) {
        (void)pstCheck->pstTable->resetDigests();
    }
    return iRet;
}

int package::Check(const BuildSettings *pstSettings, uint32_t uiCrcSum, bool bCompareCrc,
                   const char *pszBinFile, UniqueFileStruct *pstTable)
{
    // pstTable is borrowed for the call. On a result other than 0 its digests are dropped by
    // CheckAt, so the caller must test the result before relying on them.
    const PackageCheck stCheck = {pstSettings->iSignPolicy, pstSettings->pszKeyringPath,
                                  bCompareCrc, uiCrcSum, pstTable};
    return package::CheckAt(&stCheck, pszBinFile);
}
