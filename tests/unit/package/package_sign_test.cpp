// The signature check as the updater runs it: every part of the package is
// covered but the block itself, every way a signature can be wrong is
// refused with its own code, and the policy decides what an unsigned
// package is.

#include "package/package_sign.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>

#include "base/report.h"
#include "base/unique_fd.h"
#include "package/crc.h"
#include "package/package_format.h"
#include "package/sha256.h"
#include "package/sub_image.h"
#include "pkg_sign.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "support/test_package.h"

namespace {

// Board 0's slots: kernel 3, program 4, web 5, the package's updater 8.
PkgSpec SampleSpec(uint32_t ulSeed = 1)
{
    PkgSpec stPkg = MakeTestPackageSpec("V5.2.0.8", "NVR-DEVSIM");
    AddTestImage(&stPkg, 3, std::string(70000, static_cast<char>('k' + ulSeed)));
    AddTestImage(&stPkg, 4, std::string(300000, static_cast<char>('p' + ulSeed)));
    AddTestImage(&stPkg, 8, std::string(5000, 'u'));
    return stPkg;
}

// The signature block lies right after the table of 9 entries.
constexpr uint32_t kBlockAt = TestEntryField(9);

struct CheckRun {
    int iRet;
    std::string strLog;
    std::string strConsole;
};

CheckRun RunCheck(const TempDir &dir, int iPolicy, const std::string &strPkg,
                  const std::string &strKeyring, bool bCompareCrc = false, uint32_t uiCrcSum = 0)
{
    std::string strLog = dir.File("update.log");
    unlink(strLog.c_str());
    EXPECT_EQ(report::OpenLog(strLog.c_str()), 0);
    StdoutCapture cap;
    const PackageCheck stCheck = {iPolicy, strKeyring.c_str(), bCompareCrc, uiCrcSum, nullptr};
    int iRet = package::CheckAt(&stCheck, strPkg.c_str());
    std::string strConsole = cap.Finish();
    report::CloseLog();
    return {iRet, TempDir::Read(strLog), strConsole};
}

class PackageSignTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string strId;
        std::string strError;
        m_strKey = m_dir.File("signer.key");
        m_strRing = m_dir.File("signer.pem");
        ASSERT_EQ(PKG_GenerateKey(m_strKey.c_str(), m_strRing.c_str(), &strId, &strError), 0)
            << strError;
        m_strKeyId = strId;
        m_strOtherKey = m_dir.File("other.key");
        m_strOtherRing = m_dir.File("other.pem");
        ASSERT_EQ(PKG_GenerateKey(m_strOtherKey.c_str(), m_strOtherRing.c_str(), &strId,
                                  &strError),
                  0)
            << strError;
    }

    // A package of the sample, signed with the key unless bSign is false.
    std::string Package(const std::string &strName, bool bSign = true, uint32_t ulSeed = 1)
    {
        std::string strPkg = m_dir.File(strName);
        EXPECT_TRUE(BuildTestPackage(strPkg, SampleSpec(ulSeed)));
        if (bSign) {
            EXPECT_TRUE(SignTestPackage(strPkg, m_strKey));
        }
        return strPkg;
    }

    TempDir m_dir;
    std::string m_strKey, m_strRing, m_strKeyId, m_strOtherKey, m_strOtherRing;
};

} // namespace

// What each policy makes of a good signature, a missing one and every kind of
// bad one. Changes are made to a signed package after signing.
TEST_F(PackageSignTest, VerdictsUnderEachPolicy)
{
    const std::string strTwoKeys = m_dir.Write(
        "two.pem", TempDir::Read(m_strOtherRing) + "\n" + TempDir::Read(m_strRing));
    struct Case {
        const char *pszName;
        bool bSign;
        std::function<void(const std::string &)> fnChange;
        std::string strKeyring; // empty: the signer's
        int aiExpected[3];      // off, optional, required
        const char *pszMessage; // console text of a refusal
    };
    const int R = UPDATE_SIGNATURE_REFUSED;
    const int H = UPDATE_HEADER_REFUSED;
    const char *pszHeader = "package header check failed: the header digest does not match the header";
    auto patch = [](uint64_t ullAt, const char *pszBytes) {
        return [ullAt, pszBytes](const std::string &strPkg) {
            ASSERT_TRUE(PatchTestFile(strPkg, ullAt, pszBytes));
        };
    };
    // A byte of the key identifier or the signature, which differ from run
    // to run: changed whatever it is.
    auto flip = [](uint64_t ullAt) {
        return [ullAt](const std::string &strPkg) {
            const char c = static_cast<char>(TempDir::Read(strPkg)[ullAt] ^ 0x5a);
            ASSERT_TRUE(PatchTestFile(strPkg, ullAt, std::string(1, c)));
        };
    };
    const Case astCases[] = {
        {"signed and good", true, nullptr, "", {0, 0, 0}, nullptr},
        {"signed, the key second in a keyring of two", true, nullptr, strTwoKeys, {0, 0, 0}, nullptr},
        {"unsigned", false, nullptr, "", {0, 0, R}, "package signature missing"},
        // The header digest holds before the signature is looked at.
        {"a byte of the version record", true, patch(3, "X"), "", {0, H, H}, pszHeader},
        {"a byte of the compatibility list", true, patch(PACKAGE_COMPAT_OFFSET + 2, "Z"), "",
         {0, H, H}, pszHeader},
        {"a byte of the table (a flash offset)", true,
         patch(TestEntryField(3, offsetof(SubImageEntry, FlashOffset)), "\x01"), "", {0, H, H},
         pszHeader},
        {"a byte of the header after the block", true, patch(4000, "\x01"), "", {0, H, H},
         pszHeader},
        {"the header digest", true, patch(PACKAGE_HDIGEST_OFFSET + 20, "\x01"), "",
         {0, H, H}, pszHeader},
        {"a byte of the header digest's magic", true,
         patch(PACKAGE_HDIGEST_OFFSET + 1, "Q"), "", {0, H, H},
         "package header check failed: its record is damaged"},
        // A body that fails the CRC too was damaged, not made by another.
        {"a byte of the body", true, patch(PACKAGE_BODY_OFFSET + 70000 + 17, "\x01"), "", {0, R, R},
         "package damaged: CRC and signature both fail"},
        {"the block's reserved field", true, patch(kBlockAt + 46, "\x01"), "", {0, R, R},
         "package signature block invalid: reserved field 1, not 0"},
        {"the block's padding after the signature", true, patch(kBlockAt + 119, "\x01"), "",
         {0, R, R}, "package signature block invalid: bytes after the signature are not 0"},
        {"a byte of the block's magic", true, patch(kBlockAt + 2, "Q"), "", {0, R, R},
         "package signature block invalid: its magic is damaged"},
        {"a byte of the signature", true, flip(kBlockAt + 60), "", {0, R, R},
         "package signature does not verify"},
        {"the block's key identifier", true, flip(kBlockAt + 12), "", {0, R, R},
         "package signature key "},
        {"the block's algorithm", true, patch(kBlockAt + 10, "\x02"), "", {0, R, R},
         "package signature block invalid: unknown algorithm 2"},
        {"the block's format", true, patch(kBlockAt + 8, "\x07"), "", {0, R, R},
         "package signature block invalid: unknown block format 7"},
        {"a signature length beyond the field", true, patch(kBlockAt + 44, "\x49"), "",
         {0, R, R}, "package signature block invalid: signature length 73"},
        {"a key not in the keyring", true, nullptr, "other", {0, R, R},
         "package signature key "},
        {"a key on the revocation list", true, nullptr, "revoked", {0, R, R},
         "package signature key "},
        {"unsigned, a revocation list", false, nullptr, "revoked", {0, 0, R},
         "package signature missing"},
        {"a revocation list that is not one", true, nullptr, "bad-revoked", {0, R, R},
         "package signature not checked: keyring "},
        // A device of before signatures has no keyring: "optional" takes
        // the package as it takes an unsigned one.
        {"no keyring on the device", true, nullptr, "missing", {0, 0, R},
         "package signature not checked: keyring "},
        {"an unusable keyring", true, nullptr, "unusable", {0, R, R},
         "package signature not checked: keyring "},
        {"unsigned, no keyring on the device", false, nullptr, "missing", {0, 0, R},
         "package signature missing"},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        std::string strPkg = Package("Program.bin", c.bSign);
        if (c.fnChange) {
            c.fnChange(strPkg);
        }
        const std::string strRevoked = m_dir.File(KEYRING_REVOKED_NAME);
        unlink(strRevoked.c_str());
        if (c.strKeyring == "revoked") {
            m_dir.Write(KEYRING_REVOKED_NAME, "# leaked\n\n" + m_strKeyId + " build host\n");
        } else if (c.strKeyring == "bad-revoked") {
            m_dir.Write(KEYRING_REVOKED_NAME, "0123\n");
        }
        std::string strRing = c.strKeyring.empty() || c.strKeyring.find("revoked") != std::string::npos
                                  ? m_strRing
                              : c.strKeyring == "other"   ? m_strOtherRing
                              : c.strKeyring == "missing" ? m_dir.File("none.pem")
                              : c.strKeyring == "unusable" ? m_dir.Write("bad.pem", "no key\n")
                                                           : c.strKeyring;
        for (int iPolicy : {SIGN_POLICY_OFF, SIGN_POLICY_OPTIONAL, SIGN_POLICY_REQUIRED}) {
            SCOPED_TRACE(package::PolicyName(iPolicy));
            CheckRun r = RunCheck(m_dir, iPolicy, strPkg, strRing);
            EXPECT_EQ(r.iRet, c.aiExpected[iPolicy]) << r.strConsole;
            if (r.iRet == H) {
                EXPECT_EQ(r.strConsole.rfind(c.pszMessage, 0), 0u) << r.strConsole;
            } else if (r.iRet == R) {
                EXPECT_EQ(r.strConsole.rfind(c.pszMessage, 0), 0u) << r.strConsole;
                EXPECT_NE(r.strConsole.find("(policy " + std::string(package::PolicyName(iPolicy)) +
                                            ")\n"),
                          std::string::npos)
                    << r.strConsole;
            } else if (c.strKeyring == "missing" && iPolicy == SIGN_POLICY_OPTIONAL && c.bSign) {
                EXPECT_NE(r.strLog.find("package signature not checked: no keyring " + strRing +
                                        ", the package of key " + m_strKeyId +
                                        " is taken unverified (policy optional)\n"),
                          std::string::npos)
                    << r.strLog;
            } else if (iPolicy != SIGN_POLICY_OFF && c.bSign) {
                EXPECT_NE(r.strLog.find("package signature verified: key " + m_strKeyId +
                                        " (policy " + package::PolicyName(iPolicy) + ")\n"),
                          std::string::npos)
                    << r.strLog;
                EXPECT_EQ(r.strConsole, "");
            }
        }
    }
}

// A cut block, another package's signature and a package cut short.
TEST_F(PackageSignTest, BlocksThatDoNotBelongAreRefused)
{
    const int R = UPDATE_SIGNATURE_REFUSED;
    std::string strPkg = Package("Program.bin");
    std::string strOther = Package("other.bin", true, 2);

    // The block of another package with the same table size, same key.
    std::string strSwapped = m_dir.Write("swapped.bin", TempDir::Read(strPkg));
    ASSERT_TRUE(PatchTestFile(strSwapped, kBlockAt,
                              TempDir::Read(strOther).substr(kBlockAt, PACKAGE_SIGN_BLOCK_SIZE)));
    CheckRun r = RunCheck(m_dir, SIGN_POLICY_OPTIONAL, strSwapped, m_strRing);
    EXPECT_EQ(r.iRet, R);
    EXPECT_EQ(r.strConsole.rfind("package signature does not verify", 0), 0u) << r.strConsole;

    // The file ends inside the block.
    std::string strCut =
        m_dir.Write("cut.bin", TempDir::Read(strPkg).substr(0, kBlockAt + PACKAGE_SIGN_BLOCK_SIZE / 2));
    r = RunCheck(m_dir, SIGN_POLICY_OPTIONAL, strCut, m_strRing);
    EXPECT_EQ(r.iRet, R);
    EXPECT_EQ(r.strConsole, "package signature block invalid: the file ends inside the signature "
                            "block (policy optional)\n");

    // A body cut short after signing.
    std::string strShort = m_dir.Write("short.bin", TempDir::Read(strPkg).substr(0, 100000));
    EXPECT_EQ(RunCheck(m_dir, SIGN_POLICY_REQUIRED, strShort, m_strRing).iRet, R);
}

// The signature and the CRC come from one read: both verdicts stand, the
// signature's first.
TEST_F(PackageSignTest, CrcIsComparedInTheSameCheck)
{
    std::string strPkg = Package("Program.bin");
    const uint32_t uiCrc = ReferencePackageCrc(strPkg);
    CheckRun r = RunCheck(m_dir, SIGN_POLICY_REQUIRED, strPkg, m_strRing, 1, uiCrc);
    EXPECT_EQ(r.iRet, 0);
    EXPECT_NE(r.strLog.find("Read head crc: " + std::to_string(uiCrc) + ", count file crc: " +
                            std::to_string(uiCrc) + ".\n"),
              std::string::npos)
        << r.strLog;
    EXPECT_EQ(RunCheck(m_dir, SIGN_POLICY_REQUIRED, strPkg, m_strRing, 1, uiCrc + 1).iRet, -1);
    ASSERT_TRUE(PatchTestFile(strPkg, 5000, "\x01"));
    EXPECT_EQ(RunCheck(m_dir, SIGN_POLICY_OPTIONAL, strPkg, m_strRing, 1, uiCrc).iRet,
              UPDATE_SIGNATURE_REFUSED);
}

// The block sits where updaters that know no signatures never look: the
// table, the version record, the CRC and every sub-image read the same
// signed or not.
TEST_F(PackageSignTest, SignedPackageReadsAsTheUnsignedOne)
{
    std::string strUnsigned = Package("unsigned.bin", false);
    std::string strSigned = m_dir.Write("Program.bin", TempDir::Read(strUnsigned));
    ASSERT_TRUE(SignTestPackage(strSigned, m_strKey));
    const std::string a = TempDir::Read(strUnsigned);
    const std::string b = TempDir::Read(strSigned);
    ASSERT_EQ(a.size(), b.size());
    // The block, and the header digest that leaves it out.
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) {
            ASSERT_TRUE((i >= kBlockAt && i < kBlockAt + PACKAGE_SIGN_BLOCK_SIZE) ||
                        (i >= PACKAGE_HDIGEST_OFFSET && i < PACKAGE_BODY_OFFSET))
                << i;
        }
    }
    UniqueFileStruct stA = UPDATE_ReadFileStruct(strUnsigned.c_str());
    UniqueFileStruct stB = UPDATE_ReadFileStruct(strSigned.c_str());
    ASSERT_TRUE(stA && stB);
    ASSERT_EQ(stA.count(), stB.count());
    EXPECT_EQ(memcmp(stA.get(), stB.get(), stA.count() * sizeof(SubImageEntry)), 0);
    VersionRecord stRec;
    package::ParseVersionRecord(b.data(), PACKAGE_HEAD_SIZE, &stRec);
    EXPECT_EQ(UPDATE_CheckCrc(stRec.uiCrcSum, strSigned.c_str()), 0);

    // Signing again replaces the block in place.
    ASSERT_TRUE(SignTestPackage(strSigned, m_strOtherKey));
    EXPECT_EQ(TempDir::Read(strSigned).size(), a.size());
    EXPECT_EQ(RunCheck(m_dir, SIGN_POLICY_REQUIRED, strSigned, m_strOtherRing).iRet, 0);
    EXPECT_EQ(RunCheck(m_dir, SIGN_POLICY_REQUIRED, strSigned, m_strRing).iRet,
              UPDATE_SIGNATURE_REFUSED);
}

// A table that leaves no room in the header (15 entries, as the slave
// boards' packages have) keeps its signature and header digest in a trailer
// after the last sub-image: the table, the sub-images and the package CRC
// read as without it, and the signature covers everything before it.
TEST_F(PackageSignTest, LargeTableIsSignedInItsTrailer)
{
    PkgSpec stPkg = SampleSpec();
    AddTestImage(&stPkg, 14, "custom");
    stPkg.bHeaderDigest = false;
    const std::string strBare = m_dir.File("bare.bin");
    ASSERT_TRUE(BuildTestPackage(strBare, stPkg));
    const std::string strBefore = TempDir::Read(strBare);
    const std::string strPkg = m_dir.Write("Program.bin", strBefore);
    ASSERT_TRUE(SignTestPackage(strPkg, m_strKey));
    const std::string strAfter = TempDir::Read(strPkg);
    ASSERT_EQ(strAfter.size(), strBefore.size() + PACKAGE_TRAILER_SIZE);
    EXPECT_EQ(strAfter.compare(0, strBefore.size(), strBefore), 0) << "only appended";
    EXPECT_EQ(strAfter.compare(strBefore.size(), PACKAGE_SIGN_MAGIC_SIZE, "UPDTRL\r\n"), 0);
    VersionRecord stRec;
    package::ParseVersionRecord(strAfter.data(), PACKAGE_HEAD_SIZE, &stRec);
    EXPECT_EQ(ReferencePackageCrc(strPkg), stRec.uiCrcSum) << "the trailer keeps the CRC";
    EXPECT_EQ(UPDATE_CheckCrc(stRec.uiCrcSum, strPkg.c_str()), 0);
    for (int iPolicy : {SIGN_POLICY_OFF, SIGN_POLICY_OPTIONAL, SIGN_POLICY_REQUIRED}) {
        CheckRun r = RunCheck(m_dir, iPolicy, strPkg, m_strRing, 1, stRec.uiCrcSum);
        EXPECT_EQ(r.iRet, 0) << r.strConsole;
    }
    // Signing again replaces the trailer in place, with the other key.
    ASSERT_TRUE(SignTestPackage(strPkg, m_strOtherKey));
    EXPECT_EQ(TempDir::Read(strPkg).size(), strAfter.size());
    EXPECT_EQ(RunCheck(m_dir, SIGN_POLICY_REQUIRED, strPkg, m_strOtherRing).iRet, 0);
    EXPECT_EQ(RunCheck(m_dir, SIGN_POLICY_REQUIRED, strPkg, m_strRing).iRet,
              UPDATE_SIGNATURE_REFUSED);
    EXPECT_EQ(ReferencePackageCrc(strPkg), stRec.uiCrcSum);

    // What each change makes of it: the header and the table reach past
    // 4096 here (15 entries end at 4212), and all of it is digested.
    const uint64_t ullTrailer = strBefore.size();
    const int R = UPDATE_SIGNATURE_REFUSED;
    const int H = UPDATE_HEADER_REFUSED;
    struct Case {
        const char *pszName;
        uint64_t ullAt;
        int iRequired;
        const char *pszMessage;
    } const astCases[] = {
        {"the version record", 5, H, "package header check failed: the header digest does not match"},
        {"the table's last entry, past 4096", TestEntryField(14, offsetof(SubImageEntry, FileOffset)),
         H, "package header check failed: "},
        {"a sub-image", PACKAGE_BODY_OFFSET + 200, R, "package damaged: CRC and signature both fail"},
        {"the trailer's magic", ullTrailer + 3, H, "package header check failed: the trailer's magic"},
        {"the trailer's header digest", ullTrailer + 130, H, "package header check failed: the header digest"},
        {"the trailer's reserved field", ullTrailer + 153, H, "package header check failed: the trailer"},
        // The trailer is in the CRC's body: its compensation holds for its
        // own bytes only.
        {"the trailer's signature", ullTrailer + 60, R, "package damaged: CRC and signature both fail"},
    };
    const std::string strSigned = TempDir::Read(strPkg);
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        std::string strBytes = strSigned;
        strBytes[c.ullAt] = static_cast<char>(strBytes[c.ullAt] ^ 0x04);
        const std::string strChanged = m_dir.Write("changed.bin", strBytes);
        CheckRun r = RunCheck(m_dir, SIGN_POLICY_REQUIRED, strChanged, m_strOtherRing);
        EXPECT_EQ(r.iRet, c.iRequired) << r.strConsole;
        EXPECT_EQ(r.strConsole.rfind(c.pszMessage, 0), 0u) << r.strConsole;
    }

    // A sub-image that reaches into the trailer is nobody's to write.
    std::string strOver = strSigned;
    const uint64_t ullLen = TestEntryField(14, offsetof(SubImageEntry, FileLength));
    strOver.replace(ullLen, 4, TestLe32(6 + 10));
    CheckRun r = RunCheck(m_dir, SIGN_POLICY_OPTIONAL, m_dir.Write("over.bin", strOver), m_strOtherRing);
    EXPECT_EQ(r.iRet, H);
    EXPECT_NE(r.strConsole.find("the sub-image of slot 14 reaches into the trailer"), std::string::npos)
        << r.strConsole;

    // Without a signature, the trailer still carries the header digest.
    const std::string strUnsigned = m_dir.File("unsigned.bin");
    stPkg.bHeaderDigest = true;
    ASSERT_TRUE(BuildTestPackage(strUnsigned, stPkg));
    EXPECT_EQ(TempDir::Read(strUnsigned).size(), strAfter.size());
    EXPECT_EQ(RunCheck(m_dir, SIGN_POLICY_OPTIONAL, strUnsigned, m_strRing).iRet, 0);
    EXPECT_EQ(RunCheck(m_dir, SIGN_POLICY_REQUIRED, strUnsigned, m_strRing).iRet, R);
    ASSERT_TRUE(PatchTestFile(strUnsigned, 300, "\x01"));
    EXPECT_EQ(RunCheck(m_dir, SIGN_POLICY_OPTIONAL, strUnsigned, m_strRing).iRet, H);

    uint32_t ulOffset = 0;
    EXPECT_TRUE(package::BlockOffset(13, &ulOffset));
    EXPECT_LE(ulOffset + PACKAGE_SIGN_BLOCK_SIZE, PACKAGE_HDIGEST_OFFSET);
    EXPECT_FALSE(package::BlockOffset(14, &ulOffset));
}

// The signature's DER form: only the strict one is taken, and of s and
// n - s, which verify alike, either is taken as the lower.
TEST_F(PackageSignTest, OnlyStrictDerIsTaken)
{
    const std::string strPkg = Package("Program.bin");
    const std::string strSigned = TempDir::Read(strPkg);
    const size_t ulLen = static_cast<unsigned char>(strSigned[kBlockAt + 44]);
    const std::string strDer = strSigned.substr(kBlockAt + 48, ulLen);
    unsigned char aucR[32];
    unsigned char aucS[32];
    ASSERT_EQ(package::ParseDerSignature(reinterpret_cast<const unsigned char *>(strDer.data()),
                                      strDer.size(), aucR, aucS),
              0);
    // pkgtool writes the lower s: encoding what the parse gave is the block's.
    unsigned char aucBack[PACKAGE_SIG_MAX];
    ASSERT_EQ(std::string(reinterpret_cast<char *>(aucBack), package::EncodeDerSignature(aucR, aucS, aucBack)),
              strDer);
    // n - s, the higher of the two.
    static const unsigned char kN[32] = {
        0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
    unsigned char aucHigh[32];
    int iBorrow = 0;
    for (int i = 31; i >= 0; --i) {
        int iDiff = kN[i] - aucS[i] - iBorrow;
        iBorrow = iDiff < 0;
        aucHigh[i] = static_cast<unsigned char>(iDiff + 256 * iBorrow);
    }
    auto der = [](const unsigned char *pucR, const unsigned char *pucS) {
        unsigned char aucOut[PACKAGE_SIG_MAX];
        return std::string(reinterpret_cast<char *>(aucOut), package::EncodeDerSignature(pucR, pucS, aucOut));
    };
    const std::string strHigh = der(aucR, aucHigh);
    // The sequence with its length in the long form, and r with one more
    // leading zero than it needs (none, or the one before a high bit).
    const std::string strLong =
        "\x30\x81" + std::string(1, static_cast<char>(strDer.size() - 2)) + strDer.substr(2);
    std::string strPadded = strDer;
    strPadded.insert(4, 1, '\0');
    strPadded[1] = static_cast<char>(strPadded[1] + 1);
    strPadded[3] = static_cast<char>(strPadded[3] + 1);
    unsigned char aucZero[32] = {};
    struct Case {
        const char *pszName;
        std::string strSig;
        int iRequired;
    } const astCases[] = {
        {"the lower s, as signed", strDer, 0},
        {"the higher s", strHigh, 0},
        {"a length in the long form", strLong, UPDATE_SIGNATURE_REFUSED},
        {"a needless leading zero", strPadded, UPDATE_SIGNATURE_REFUSED},
        {"a byte after the sequence", strDer + std::string(1, '\0'), UPDATE_SIGNATURE_REFUSED},
        {"r of 0", der(aucZero, aucS), UPDATE_SIGNATURE_REFUSED},
        {"s of n", der(aucR, kN), UPDATE_SIGNATURE_REFUSED},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        ASSERT_LE(c.strSig.size(), PACKAGE_SIG_MAX);
        std::string strBytes = strSigned;
        strBytes.replace(kBlockAt + 48, PACKAGE_SIG_MAX, c.strSig + std::string(PACKAGE_SIG_MAX - c.strSig.size(), '\0'));
        strBytes[kBlockAt + 44] = static_cast<char>(c.strSig.size());
        CheckRun r = RunCheck(m_dir, SIGN_POLICY_REQUIRED, m_dir.Write("der.bin", strBytes), m_strRing);
        EXPECT_EQ(r.iRet, c.iRequired) << r.strConsole;
        if (c.iRequired != 0) {
            EXPECT_EQ(r.strConsole, "package signature block invalid: the signature is not in strict DER "
                                    "form (policy required)\n");
        }
    }
}

// Keyrings: several keys, and files that are refused whole.
TEST_F(PackageSignTest, KeyringFiles)
{
    Keyring stRing;
    Failure stWhy = {};
    std::string strTwo = m_dir.Write("two.pem", TempDir::Read(m_strRing) + TempDir::Read(m_strOtherRing));
    ASSERT_EQ(package::LoadKeyring(strTwo.c_str(), &stRing, &stWhy), 0) << stWhy.szText;
    EXPECT_EQ(stRing.ulKeys, 2u);

    struct Bad {
        std::string strText;
        const char *pszWhy;
    } const astBad[] = {
        {"", "no public key in it"},
        {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
         "key 1 is not a P-256 public key"},
        {TempDir::Read(m_strRing) + "-----BEGIN PUBLIC KEY-----\nAAAA\n",
         "key 2 has no end line"},
        // A private key is no public key.
        {TempDir::Read(m_strKey), "no public key in it"},
        // A NUL byte makes it no text at all.
        {std::string("\0", 1) + TempDir::Read(m_strRing), "not a PEM text file"},
    };
    for (const Bad &b : astBad) {
        Keyring stBad;
        Failure stBadWhy = {};
        std::string strPath = m_dir.Write("bad.pem", b.strText);
        EXPECT_EQ(package::LoadKeyring(strPath.c_str(), &stBad, &stBadWhy), -1);
        EXPECT_STREQ(stBadWhy.szText, b.pszWhy);
    }

    // The revocation list beside a good keyring is refused in its own words.
    Keyring stRevoked;
    const std::string strList = m_dir.Write(KEYRING_REVOKED_NAME, std::string("ab\0", 3));
    Failure stRevokedWhy = {};
    EXPECT_EQ(package::LoadKeyring(strTwo.c_str(), &stRevoked, &stRevokedWhy), -1);
    EXPECT_EQ(std::string(stRevokedWhy.szText), "revocation list " + strList + ": not a text file");
}

// The range digests for the writers' read-back come from the same read as
// the signature's digest and the CRC, under every policy; a refused package
// or a wrong CRC leaves the table without any.
TEST_F(PackageSignTest, RangeDigestsComeFromTheSameRead)
{
    const std::string strPkg = Package("Program.bin");
    const std::string strBytes = TempDir::Read(strPkg);
    const uint32_t uiCrc = ReferencePackageCrc(strPkg);
    UniqueFileStruct stTable = UPDATE_ReadFileStruct(strPkg.c_str());
    ASSERT_TRUE(stTable);
    const SubImageEntry *pstProgram = package::GetSubImage(stTable, 4);
    for (int iPolicy : {SIGN_POLICY_OFF, SIGN_POLICY_OPTIONAL, SIGN_POLICY_REQUIRED}) {
        SCOPED_TRACE(iPolicy);
        PackageCheck stCheck = {iPolicy, m_strRing.c_str(), 1, uiCrc, &stTable};
        ASSERT_EQ(package::CheckAt(&stCheck, strPkg.c_str()), 0);
        const RangeDigest *pstDigest = stTable.digest(4);
        ASSERT_NE(pstDigest, nullptr);
        EXPECT_EQ(FUNC_CrcMpeg2(pstDigest->uiStartCrc, strBytes.data() + pstProgram->FileOffset,
                                pstProgram->FileLength),
                  pstDigest->uiEndCrc);

        stCheck.uiCrcSum = uiCrc ^ 1u;
        EXPECT_EQ(package::CheckAt(&stCheck, strPkg.c_str()), -1);
        EXPECT_EQ(stTable.digest(4), nullptr);
        stCheck.uiCrcSum = uiCrc;
        stCheck.pszKeyring = m_strOtherRing.c_str();
        int iRet = package::CheckAt(&stCheck, strPkg.c_str());
        if (iPolicy != SIGN_POLICY_OFF) {
            EXPECT_EQ(iRet, UPDATE_SIGNATURE_REFUSED);
            EXPECT_EQ(stTable.digest(4), nullptr);
        }
    }
}

namespace {

// The SHA-256 of a range of the file's bytes, in one call.
std::string Sha256Of(const std::string &strBytes, uint32_t ulOffset, uint32_t ulLength)
{
    unsigned char aucSha[32];
    EXPECT_EQ(sha256::Digest(strBytes.data() + ulOffset, ulLength, aucSha), 0);
    return std::string(reinterpret_cast<char *>(aucSha), sizeof(aucSha));
}

// XORed into five bytes in a row, the generator polynomial of the package
// CRC leaves every CRC over them as it was: a change anyone can make.
const std::string kCrcKeepingXor = "\x01\x04\xc1\x1d\xb7";

} // namespace

// A run's one read gives the version record, the list, the table, the CRC
// and every range's digests from the same bytes; a pass's check then
// compares that read's CRC without reading the file again (here: gone).
// The range digests carry a SHA-256 unless the policy is off.
TEST_F(PackageSignTest, OneReadGivesHeadTableAndDigests)
{
    for (int iPolicy : {SIGN_POLICY_OFF, SIGN_POLICY_OPTIONAL, SIGN_POLICY_REQUIRED}) {
        SCOPED_TRACE(iPolicy);
        const std::string strPkg = Package("Program.bin");
        const std::string strBytes = TempDir::Read(strPkg);
        UniqueFileStruct stByName = UPDATE_ReadFileStruct(strPkg.c_str());
        ASSERT_TRUE(stByName);

        UniqueFd fd(open(strPkg.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        PackageRead stRead = {};
        const PackageCheck stCheck = {iPolicy, m_strRing.c_str(), 1, 0, nullptr};
        StdoutCapture cap;
        ASSERT_EQ(package::ReadVerifiedAt(&stCheck, fd.get(), strPkg.c_str(), &stRead), 0);
        EXPECT_NE(cap.Finish().find("sub image count 9\n"), std::string::npos);
        EXPECT_EQ(std::string(stRead.szHead), strBytes.substr(0, strlen(stRead.szHead)));
        EXPECT_EQ(std::string(stRead.szCompat), "NVR-DEVSIM");
        ASSERT_EQ(stRead.stTable.count(), stByName.count());
        EXPECT_EQ(memcmp(stRead.stTable.get(), stByName.get(),
                         stByName.count() * sizeof(SubImageEntry)),
                  0);
        const PackageReadResult *pstResult = stRead.stTable.readResult();
        ASSERT_NE(pstResult, nullptr);
        EXPECT_TRUE(pstResult->bWhole);
        EXPECT_EQ(pstResult->uiCrc, ReferencePackageCrc(strPkg));
        for (uint32_t ulSlot : {3u, 4u, 8u}) {
            const SubImageEntry *pstEntry = package::GetSubImage(stRead.stTable, ulSlot);
            const RangeDigest *pstDigest = stRead.stTable.digest(ulSlot);
            ASSERT_NE(pstDigest, nullptr);
            EXPECT_EQ(FUNC_CrcMpeg2(pstDigest->uiStartCrc, strBytes.data() + pstEntry->FileOffset,
                                    pstEntry->FileLength),
                      pstDigest->uiEndCrc);
            EXPECT_EQ(pstDigest->bSha, iPolicy != SIGN_POLICY_OFF);
            if (pstDigest->bSha) {
                EXPECT_EQ(std::string(reinterpret_cast<const char *>(pstDigest->aucSha), 32),
                          Sha256Of(strBytes, pstEntry->FileOffset, pstEntry->FileLength));
            }
        }

        ASSERT_EQ(unlink(strPkg.c_str()), 0);
        const PackageCheck stPass = {iPolicy, m_strRing.c_str(), 1, pstResult->uiCrc,
                                     &stRead.stTable};
        EXPECT_EQ(package::CheckAt(&stPass, strPkg.c_str()), 0);
        const PackageCheck stWrong = {iPolicy, m_strRing.c_str(), 1, pstResult->uiCrc ^ 1u,
                                      &stRead.stTable};
        EXPECT_EQ(package::CheckAt(&stWrong, strPkg.c_str()), -1);
    }
}

// Whether a range still holds what the check read: by its SHA-256 where the
// check took one, which a change that keeps the CRC does not get past, and
// by the CRC alone under the policy "off".
TEST_F(PackageSignTest, RangeIsComparedByItsSha256)
{
    for (int iPolicy : {SIGN_POLICY_OFF, SIGN_POLICY_OPTIONAL}) {
        SCOPED_TRACE(iPolicy);
        const std::string strPkg = Package("Program.bin", false);
        UniqueFd fd(open(strPkg.c_str(), O_RDONLY | O_CLOEXEC));
        PackageRead stRead = {};
        const PackageCheck stCheck = {iPolicy, m_strRing.c_str(), 1, 0, nullptr};
        StdoutCapture cap;
        ASSERT_EQ(package::ReadVerifiedAt(&stCheck, fd.get(), strPkg.c_str(), &stRead), 0);
        cap.Finish();
        const SubImageEntry *pstProgram = package::GetSubImage(stRead.stTable, 4);
        const RangeDigest *pstDigest = stRead.stTable.digest(4);
        ASSERT_NE(pstDigest, nullptr);
        const uint32_t ulAt = pstProgram->FileOffset + 1000;
        EXPECT_EQ(package::CheckFileRange(strPkg.c_str(), pstProgram->FileOffset,
                                          pstProgram->FileLength, pstDigest),
                  0);

        std::string strOld = TempDir::Read(strPkg).substr(ulAt, 5);
        std::string strNew = strOld;
        for (size_t i = 0; i < 5; ++i) {
            strNew[i] = static_cast<char>(strNew[i] ^ kCrcKeepingXor[i]);
        }
        ASSERT_TRUE(PatchTestFile(strPkg, ulAt, strNew));
        EXPECT_EQ(ReferencePackageCrc(strPkg), stRead.stTable.readResult()->uiCrc);
        EXPECT_EQ(package::CheckFileRange(strPkg.c_str(), pstProgram->FileOffset,
                                          pstProgram->FileLength, pstDigest),
                  iPolicy == SIGN_POLICY_OFF ? 0 : 1);
        ASSERT_TRUE(PatchTestFile(strPkg, ulAt, std::string(1, static_cast<char>(strOld[0] ^ 0x80))));
        EXPECT_EQ(package::CheckFileRange(strPkg.c_str(), pstProgram->FileOffset,
                                          pstProgram->FileLength, pstDigest),
                  1);
        EXPECT_EQ(package::CheckFileRange(m_dir.File("gone").c_str(), 0, 10, pstDigest), -1);
    }
}

// A sub-image extracted to a file of its own (the package's updater, the
// OEM archive) is read from the package kept open and kept only when its
// bytes are what the check read; a change after the check, one that keeps
// the CRC too, leaves no file behind to be run.
TEST_F(PackageSignTest, ExtractedSubImageIsTheCheckedOne)
{
    struct Case {
        const char *pszName;
        int iPolicy;
        std::string strXor; // applied at byte 100 of the updater after the read
        int iResult;
    } const astCases[] = {
        {"unchanged", SIGN_POLICY_OPTIONAL, "", 0},
        {"one bit", SIGN_POLICY_OPTIONAL, "\x10", UPDATE_PACKAGE_CHANGED},
        {"one bit, policy off", SIGN_POLICY_OFF, "\x10", UPDATE_PACKAGE_CHANGED},
        {"CRC kept", SIGN_POLICY_OPTIONAL, kCrcKeepingXor, UPDATE_PACKAGE_CHANGED},
        {"CRC kept, policy off (the CRC is all it has)", SIGN_POLICY_OFF, kCrcKeepingXor, 0},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        const std::string strPkg = Package("Program.bin");
        UniqueFd fd(open(strPkg.c_str(), O_RDONLY | O_CLOEXEC));
        PackageRead stRead = {};
        const PackageCheck stCheck = {c.iPolicy, m_strRing.c_str(), 1, 0, nullptr};
        StdoutCapture cap;
        ASSERT_EQ(package::ReadVerifiedAt(&stCheck, fd.get(), strPkg.c_str(), &stRead), 0);
        const SubImageEntry *pstUpdater = package::GetSubImage(stRead.stTable, 8);
        std::string strBytes = TempDir::Read(strPkg);
        for (size_t i = 0; i < c.strXor.size(); ++i) {
            strBytes[pstUpdater->FileOffset + 100 + i] ^= c.strXor[i];
        }
        ASSERT_TRUE(PatchTestFile(strPkg, 0, strBytes));

        const std::string strOut = m_dir.File("busybox");
        const VerifiedRange stFrom = {fd.get(), stRead.stTable.digestOf(pstUpdater)};
        EXPECT_EQ(package::ExtractVerified(&stFrom, strPkg.c_str(), pstUpdater->FileOffset,
                                           pstUpdater->FileLength, strOut.c_str()),
                  c.iResult);
        const std::string strConsole = cap.Finish();
        if (c.iResult == 0) {
            EXPECT_EQ(TempDir::Read(strOut),
                      strBytes.substr(pstUpdater->FileOffset, pstUpdater->FileLength));
        } else {
            EXPECT_NE(access(strOut.c_str(), F_OK), 0) << "nothing is left to run";
            EXPECT_NE(strConsole.find("changed after its check (range " +
                                      std::to_string(pstUpdater->FileOffset) + "+5000), " +
                                      strOut + " not extracted.\n"),
                      std::string::npos)
                << strConsole;
        }
        unlink(strOut.c_str());
    }
}
