// Package signatures: for any package bytes, the block is found where the
// table ends or not at all; a package signed by the key of the keyring
// verifies, and one byte changed anywhere the signature covers (everything
// but the block) or in the block's fields makes it fail: an unsigned
// package when the magic is gone, a bad block for its format, algorithm,
// length or reserved field, an unknown key for its key identifier, a
// mismatch otherwise. The CRC computed in the same read is the byte-wise
// one. Signing is pkgtool's own code.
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
    // Most packages get a small count, so that the block has room.
    std::string pkg = in.Rest();
    if ((mode & 2) && pkg.size() >= PACKAGE_TABLE_OFFSET) {
        uint32_t count = 1 + pkg[PACKAGE_COUNT_OFFSET] % 12;
        for (int i = 0; i < 4; ++i) pkg[PACKAGE_COUNT_OFFSET + i] = static_cast<char>(count >> (8 * i));
    }
    if (!WriteFile(g_package, pkg)) std::abort();

    bool signedOk = false;
    if (mode & 1) {
        std::string id, err;
        signedOk = PKG_SignPackage(g_package.c_str(), g_key.c_str(), &id, &err) == 0;
    }
    std::string bytes = ReadFile(g_package);
    uint32_t blockAt = 0;
    bool room = bytes.size() >= PACKAGE_TABLE_OFFSET &&
                sign::BlockOffset(Le32(bytes, PACKAGE_COUNT_OFFSET), &blockAt);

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
    sign::CheckSignatureFd(fd, g_keyring.c_str(), true, &check);
    close(fd);

    if (check.iCrcDone) {
        uint32_t want = UPDATE_CRC_MPEG2_INIT;
        if (bytes.size() > PACKAGE_BODY_OFFSET) {
            want = crc::Mpeg2Bytewise(want, bytes.data() + PACKAGE_BODY_OFFSET,
                                      bytes.size() - PACKAGE_BODY_OFFSET);
        }
        FUZZ_CHECK(check.uiCrc == want, "CRC %08x, byte-wise %08x", check.uiCrc, want);
    }

    int v = check.iVerdict;
    bool magic = room && bytes.size() >= blockAt + PACKAGE_SIGN_MAGIC_SIZE &&
                 std::memcmp(bytes.data() + blockAt, g_aucSignMagic, PACKAGE_SIGN_MAGIC_SIZE) == 0;
    if (!magic) {
        FUZZ_CHECK(v == SIGN_UNSIGNED, "no block at %u, verdict %d", blockAt, v);
        return 0;
    }
    if (!signedOk) {
        // A block the input brought itself: never one that verifies.
        FUZZ_CHECK(v != SIGN_VERIFIED && v != SIGN_UNSIGNED, "a made-up block gave %d", v);
        return 0;
    }
    if (!flipped) {
        FUZZ_CHECK(v == SIGN_VERIFIED, "a signed package gave %d (%s)", v, check.szWhy);
        return 0;
    }
    // The byte changed, where it lies.
    size_t in_block = at - blockAt;
    bool inBlock = at >= blockAt && in_block < PACKAGE_SIGN_BLOCK_SIZE;
    bool inCount = at >= PACKAGE_COUNT_OFFSET && at < PACKAGE_TABLE_OFFSET;
    if (!inBlock) {
        // The count moves the block itself; anything else is signed.
        FUZZ_CHECK(v == (inCount ? v : SIGN_MISMATCH) && v != SIGN_VERIFIED,
                   "byte %zu changed, verdict %d", at, v);
    } else if (in_block < 12) {
        FUZZ_CHECK(v == SIGN_BAD_BLOCK, "format or algorithm byte %zu changed, verdict %d", in_block, v);
    } else if (in_block < 44) {
        FUZZ_CHECK(v == SIGN_UNKNOWN_KEY, "key identifier byte %zu changed, verdict %d", in_block, v);
    } else if (in_block < 48) {
        FUZZ_CHECK(v == SIGN_BAD_BLOCK || v == SIGN_MISMATCH, "length byte %zu changed, verdict %d", in_block, v);
    } else if (in_block < 48 + check.stSig.usSigLen) {
        FUZZ_CHECK(v == SIGN_MISMATCH, "signature byte %zu changed, verdict %d", in_block, v);
    }
    // The zero padding after the signature is in no one's use.
    return 0;
}
