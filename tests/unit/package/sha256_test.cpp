// SHA-256 as the package's digests take it: the standard's vectors, any way
// the bytes are cut into pieces, and a digest that cannot be finished twice
// or without being started.

#include "package/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Hex(const unsigned char *pucDigest)
{
    static const char kHex[] = "0123456789abcdef";
    std::string strHex;
    for (size_t i = 0; i < SHA256_SIZE; ++i) {
        strHex += kHex[pucDigest[i] >> 4];
        strHex += kHex[pucDigest[i] & 0xf];
    }
    return strHex;
}

std::string OneShot(const std::string &strData)
{
    unsigned char aucDigest[SHA256_SIZE];
    EXPECT_EQ(sha256::Digest(strData.data(), strData.size(), aucDigest), 0);
    return Hex(aucDigest);
}

} // namespace

TEST(Sha256Test, KnownDigests)
{
    struct Case {
        std::string strData;
        const char *pszDigest;
    };
    const Case astCases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case &stCase : astCases) {
        EXPECT_EQ(OneShot(stCase.strData), stCase.pszDigest) << stCase.strData.size() << " bytes";
    }
}

// The digest of bytes fed in pieces of every size around the 64-byte block
// equals the one-shot digest: a sink sees the package in whatever pieces the
// read and the block around the signature cut it into.
TEST(Sha256Test, PiecesGiveTheOneShotDigest)
{
    std::string strData(70000, '\0');
    uint32_t uiState = 12345;
    for (char &c : strData) {
        uiState = uiState * 1103515245u + 12345u;
        c = static_cast<char>(uiState >> 24);
    }
    const std::string strWant = OneShot(strData);
    for (size_t ulPiece : {1u, 3u, 55u, 63u, 64u, 65u, 127u, 4096u, 65536u}) {
        Sha256 stSha;
        ASSERT_EQ(stSha.Init(), 0);
        for (size_t ulAt = 0; ulAt < strData.size(); ulAt += ulPiece) {
            stSha.Update(strData.data() + ulAt, std::min(ulPiece, strData.size() - ulAt));
        }
        stSha.Update(nullptr, 0);
        unsigned char aucDigest[SHA256_SIZE];
        ASSERT_EQ(stSha.Final(aucDigest), 0);
        EXPECT_EQ(Hex(aucDigest), strWant) << "pieces of " << ulPiece;
    }
}

TEST(Sha256Test, StartedOnceFinishedOnce)
{
    unsigned char aucDigest[SHA256_SIZE];
    Sha256 stNew;
    EXPECT_EQ(stNew.Final(aucDigest), -1) << "never started";

    Sha256 stSha;
    ASSERT_EQ(stSha.Init(), 0);
    stSha.Update("ab", 2);
    ASSERT_EQ(stSha.Final(aucDigest), 0);
    EXPECT_EQ(stSha.Final(aucDigest), -1) << "finished twice";
    stSha.Update("c", 1);
    EXPECT_EQ(stSha.Final(aucDigest), -1) << "fed after it was finished";

    // Started again, it is a new digest; moved, it goes on where it was.
    ASSERT_EQ(stSha.Init(), 0);
    stSha.Update("a", 1);
    Sha256 stMoved(std::move(stSha));
    stMoved.Update("bc", 2);
    ASSERT_EQ(stMoved.Final(aucDigest), 0);
    EXPECT_EQ(Hex(aucDigest), OneShot("abc"));
    EXPECT_EQ(stSha.Final(aucDigest), -1) << "the moved-from digest";
}
