// Package signatures: for any package bytes, the block is found where the
// table ends, or the trailer at the end of a larger table's package, or
// none; a package signed by the key of the keyring verifies with its header
// digest, and one byte changed anywhere the signature covers (everything
// but the block or trailer) or in the block's fields makes it fail: a bad
// block for its magic, format, algorithm, length, reserved field, padding
// or a DER form that is not strict, an unknown key for its key identifier,
// a mismatch otherwise, and a changed header fails the header digest too.
// In a trailer, what the signature does not cover breaks the header digest
// or the CRC. The CRC computed in the same read is the byte-wise one.
// Signing is pkgtool's own code.
#include <fcntl.h>

#include <cstring>

#include "fuzz_util.h"
#include "package/crc.h"
#include "package/package_format.h"
#include "package/package_sign.h"
#include "pkg_sign.h"
#include "support/test_files.h"

namespace {

std::string g_dir, g_key, g_keyring, g_package;

uint32_t Le32(const std::string &b, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | (at + i < b.size() ? static_cast<uint8_t>(b[at + i]) : 0);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::QuietConsole();
    g_dir = fuzz::PrivateDir("signature_fuzz");
    g_key = g_dir + "/key.pem";
    g_keyring = g_dir + "/keyring.pem";
    g_package = g_dir + "/Program.bin";
    std::string id, err;
    if (PKG_GenerateKey(g_key.c_str(), g_keyring.c_str(), &id, &err) != 0) {
        std::fprintf(stderr, "signature_fuzz: %s\n", err.c_str());
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    uint8_t mode = in.Byte();
    uint32_t flipAt = in.U32();
    uint8_t flipBits = in.Byte() | 1;
    // Most packages get a small count, so that the block has room; some 14
    // or 15, for the trailer.
    std::string pkg = in.Rest();
    if ((mode & 2) && pkg.size() >= PACKAGE_TABLE_OFFSET) {
        uint32_t count = (mode & 8) ? 14 + (pkg[PACKAGE_COUNT_OFFSET] & 1) : 1 + pkg[PACKAGE_COUNT_OFFSET] % 12;
        for (int i = 0; i < 4; ++i) pkg[PACKAGE_COUNT_OFFSET + i] = static_cast<char>(count >> (8 * i));
    }
    if (!WriteFile(g_package, pkg)) std::abort();

    bool signedOk = false;
    if (mode & 1) {
        std::string id, err;
        signedOk = PKG_SignPackage(g_package.c_str(), g_key.c_str(), &id, &err) == 0;
    }
    std::string bytes = ReadFile(g_package);
    const uint32_t count = bytes.size() >= PACKAGE_TABLE_OFFSET ? Le32(bytes, PACKAGE_COUNT_OFFSET) : 0;
    uint32_t blockAt = 0;
    bool room = bytes.size() >= PACKAGE_TABLE_OFFSET && package::BlockOffset(count, &blockAt);

    // One byte changed, of a signed package.
    bool flipped = signedOk && (mode & 4) && !bytes.empty();
    size_t at = flipped ? flipAt % bytes.size() : 0;
    if (flipped) {
        bytes[at] = static_cast<char>(bytes[at] ^ flipBits);
        if (!WriteFile(g_package, bytes)) std::abort();
    }

    SignCheck check;
    std::memset(&check, 0, sizeof check);
    int fd = open(g_package.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    package::CheckSignatureFd(fd, g_keyring.c_str(), true, &check);
    close(fd);

    uint32_t want = UPDATE_CRC_MPEG2_INIT;
    if (bytes.size() > PACKAGE_BODY_OFFSET) {
        want = crc::Mpeg2Bytewise(want, bytes.data() + PACKAGE_BODY_OFFSET, bytes.size() - PACKAGE_BODY_OFFSET);
    }
    if (check.bCrcDone) {
        FUZZ_CHECK(check.uiCrc == want, "CRC %08x, byte-wise %08x", check.uiCrc, want);
    }

    int v = check.iVerdict;
    if (!signedOk) {
        // Bytes the input brought itself: never a signature that verifies.
        FUZZ_CHECK(v != SIGN_VERIFIED, "a made-up package verified");
        if (room) {
            bool magic = bytes.size() >= blockAt + PACKAGE_SIGN_MAGIC_SIZE &&
                         std::memcmp(bytes.data() + blockAt, g_aucSignMagic, PACKAGE_SIGN_MAGIC_SIZE) == 0;
            int bits = 0;
            for (uint32_t i = 0; !magic && bytes.size() >= blockAt + PACKAGE_SIGN_MAGIC_SIZE &&
                                 i < PACKAGE_SIGN_MAGIC_SIZE; ++i) {
                bits += __builtin_popcount(static_cast<uint8_t>(bytes[blockAt + i]) ^ g_aucSignMagic[i]);
            }
            if (!magic && (bits == 0 || bits > 8)) {
                FUZZ_CHECK(v == SIGN_UNSIGNED, "no block at %u, verdict %d", blockAt, v);
            }
        }
        return 0;
    }
    if (!flipped) {
        FUZZ_CHECK(v == SIGN_VERIFIED, "a signed package gave %d (%s)", v, check.szWhy);
        FUZZ_CHECK(check.iHeader == HEADER_OK, "a signed package's header gave %d (%s)", check.iHeader,
                   check.szHeaderWhy);
        return 0;
    }
    if (!room) {
        // The trailer: a change before it breaks the signature; one inside
        // it the signature does not cover breaks the header digest or the
        // CRC that the trailer keeps.
        const size_t trailerAt = bytes.size() - PACKAGE_TRAILER_SIZE;
        if (at < trailerAt) {
            FUZZ_CHECK(v != SIGN_VERIFIED || at == PACKAGE_COUNT_OFFSET, "byte %zu changed, verified", at);
        } else if (v == SIGN_VERIFIED) {
            FUZZ_CHECK(check.iHeader == HEADER_BAD || check.uiCrc != check.uiRecordCrc,
                       "trailer byte %zu changed, everything holds", at - trailerAt);
        }
        return 0;
    }
    // The byte changed, where it lies.
    size_t in_block = at - blockAt;
    bool inBlock = at >= blockAt && in_block < PACKAGE_SIGN_BLOCK_SIZE;
    bool inRecord = at >= PACKAGE_HDIGEST_OFFSET && at < PACKAGE_BODY_OFFSET;
    bool inCount = at >= PACKAGE_COUNT_OFFSET && at < PACKAGE_TABLE_OFFSET;
    if (!inBlock) {
        // The count moves the block itself; anything else is signed, and
        // what lies in the header is digested too.
        FUZZ_CHECK(v == (inCount ? v : SIGN_MISMATCH) && v != SIGN_VERIFIED,
                   "byte %zu changed, verdict %d", at, v);
        if (!inCount && (at < PACKAGE_BODY_OFFSET || inRecord)) {
            FUZZ_CHECK(check.iHeader == HEADER_BAD, "header byte %zu changed, header verdict %d", at,
                       check.iHeader);
        }
    } else if (in_block < 12) {
        FUZZ_CHECK(v == SIGN_BAD_BLOCK, "magic, format or algorithm byte %zu changed, verdict %d", in_block, v);
    } else if (in_block < 44) {
        FUZZ_CHECK(v == SIGN_UNKNOWN_KEY, "key identifier byte %zu changed, verdict %d", in_block, v);
    } else if (in_block < 48) {
        FUZZ_CHECK(v == SIGN_BAD_BLOCK || v == SIGN_MISMATCH, "length byte %zu changed, verdict %d", in_block, v);
    } else if (in_block < 48 + check.stSig.usSigLen) {
        FUZZ_CHECK(v == SIGN_MISMATCH || v == SIGN_BAD_BLOCK, "signature byte %zu changed, verdict %d", in_block, v);
    } else {
        FUZZ_CHECK(v == SIGN_BAD_BLOCK, "padding byte %zu changed, verdict %d", in_block, v);
    }
    return 0;
}
