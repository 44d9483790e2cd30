// Every board's package can be signed and carries a header digest: a package
// with an image in each slot its profile names (the package's updater and
// OEM archive included) keeps both after its table where the table leaves
// room and in its trailer where it does not (the boards whose tables reach
// slot 13 or 14), and "required" takes it signed and refuses it unsigned.
// A changed header or table byte of a package with a header digest is
// refused, whichever byte it is.

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>

#include "flash/board_profile.h"
#include "package/package_format.h"
#include "package/package_sign.h"
#include "pkg_sign.h"
#include "base/unique_fd.h"
#include "support/temp_dir.h"
#include "support/test_files.h"
#include "support/test_package.h"

namespace {

// The slots a board's package fills: each pair's, and the updater's and the
// OEM archive's after the activex slot.
std::set<uint32_t> BoardSlots(const FlashProfile *pstProfile)
{
    std::set<uint32_t> setSlots;
    for (const ProfileSlot &stPair : pstProfile->Slots) {
        if (board_profile::HasPair(stPair)) {
            setSlots.insert(static_cast<uint32_t>(stPair.Slot));
        }
    }
    const ProfileSlot &stActivex = pstProfile->Slots[PAIR_ACTIVEX];
    if (board_profile::HasPair(stActivex)) {
        setSlots.insert(static_cast<uint32_t>(stActivex.Slot) + SLOT_UPDATER_AFTER_ACTIVEX);
        setSlots.insert(static_cast<uint32_t>(stActivex.Slot) + SLOT_CUSTOM_AFTER_ACTIVEX);
    }
    return setSlots;
}

std::string BuildBoardPackage(const TempDir &dir, int iKey, const char *pszName, bool bDigest)
{
    PkgSpec stPkg = MakeTestPackageSpec("V5.2.0.8", "NVR-DEVSIM");
    stPkg.bHeaderDigest = bDigest;
    for (uint32_t ulSlot : BoardSlots(FUNC_FindProfile(iKey)->Profile)) {
        AddTestImage(&stPkg, ulSlot, std::string(300 + ulSlot, static_cast<char>('a' + ulSlot)));
    }
    std::string strPkg = dir.File(pszName);
    EXPECT_TRUE(BuildTestPackage(strPkg, stPkg));
    return strPkg;
}

int Check(int iPolicy, const std::string &strPkg, const std::string &strKeyring)
{
    const PackageCheck stCheck = {iPolicy, strKeyring.c_str(), 1, ReferencePackageCrc(strPkg), nullptr};
    return package::CheckAt(&stCheck, strPkg.c_str());
}

class ProfileSignatureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string strId;
        std::string strError;
        ASSERT_EQ(PKG_GenerateKey(m_dir.File("k.key").c_str(), m_dir.File("k.pem").c_str(), &strId,
                                  &strError),
                  0)
            << strError;
    }
    TempDir m_dir;
};

} // namespace

TEST_F(ProfileSignatureTest, EveryBoardCanRunRequired)
{
    const std::string strRing = m_dir.File("k.pem");
    const int R = UPDATE_SIGNATURE_REFUSED;
    for (int iKey = 0; iKey < PROFILE_KEY_COUNT; ++iKey) {
        SCOPED_TRACE("board " + std::to_string(iKey));
        const std::string strSigned = BuildBoardPackage(m_dir, iKey, "signed.bin", true);
        const uint32_t ulCount = *BoardSlots(FUNC_FindProfile(iKey)->Profile).rbegin() + 1;
        const std::string strUnsigned = m_dir.Write("unsigned.bin", TempDir::Read(strSigned));
        const std::string strBare = BuildBoardPackage(m_dir, iKey, "bare.bin", false);
        ASSERT_TRUE(SignTestPackage(strSigned, m_dir.File("k.key")));
        uint32_t ulBlock = 0;
        const bool bTrailer = !package::BlockOffset(ulCount, &ulBlock);
        EXPECT_EQ(bTrailer, ulCount > 13u);
        // The CRC of the version record holds for all three.
        for (const std::string *pstrPkg : {&strSigned, &strUnsigned, &strBare}) {
            VersionRecord stRec;
            package::ParseVersionRecord(TempDir::Read(*pstrPkg).data(), PACKAGE_HEAD_SIZE, &stRec);
            EXPECT_EQ(stRec.uiCrcSum, ReferencePackageCrc(*pstrPkg));
        }
        struct Case {
            const std::string *pstrPkg;
            int aiExpected[3]; // off, optional, required
        } const astCases[] = {
            {&strSigned, {0, 0, 0}},
            {&strUnsigned, {0, 0, R}},
            {&strBare, {0, 0, R}},
        };
        for (const Case &c : astCases) {
            for (int iPolicy : {SIGN_POLICY_OFF, SIGN_POLICY_OPTIONAL, SIGN_POLICY_REQUIRED}) {
                EXPECT_EQ(Check(iPolicy, *c.pstrPkg, strRing), c.aiExpected[iPolicy])
                    << *c.pstrPkg << " under " << package::PolicyName(iPolicy);
            }
        }
        SignCheck stSign;
        for (const std::string *pstrPkg : {&strSigned, &strUnsigned, &strBare}) {
            UniqueFd fd(open(pstrPkg->c_str(), O_RDONLY | O_CLOEXEC));
            package::CheckSignatureFd(fd.get(), strRing.c_str(), false, &stSign);
            EXPECT_EQ(stSign.iHeader, pstrPkg == &strBare ? HEADER_ABSENT : HEADER_OK) << *pstrPkg;
            if (pstrPkg == &strSigned) {
                EXPECT_EQ(stSign.iPlace, bTrailer ? SIGN_PLACE_TRAILER : SIGN_PLACE_HEADER);
                EXPECT_EQ(stSign.iVerdict, SIGN_VERIFIED);
            }
        }
    }
}

// One bit changed in any byte of the header or the table of an unsigned
// package with a header digest: refused before anything else is looked at.
TEST_F(ProfileSignatureTest, EveryHeaderAndTableBitChangeIsRefused)
{
    for (int iKey : {0, 3, 7}) {
        SCOPED_TRACE("board " + std::to_string(iKey));
        const std::string strPkg = BuildBoardPackage(m_dir, iKey, "Program.bin", true);
        const std::string strBytes = TempDir::Read(strPkg);
        const uint32_t ulCount = *BoardSlots(FUNC_FindProfile(iKey)->Profile).rbegin() + 1;
        const size_t ulEnd =
            std::max<size_t>(PACKAGE_BODY_OFFSET, PACKAGE_TABLE_OFFSET + ulCount * sizeof(SubImageEntry));
        const std::string strChanged = m_dir.File("changed.bin");
        size_t ulAccepted = 0;
        for (size_t i = 0; i < ulEnd; ++i) {
            std::string strFlip = strBytes;
            strFlip[i] = static_cast<char>(strFlip[i] ^ (1 << (i % 8)));
            ASSERT_TRUE(WriteFile(strChanged, strFlip));
            const int iRet = Check(SIGN_POLICY_OPTIONAL, strChanged, m_dir.File("k.pem"));
            if (iRet == 0) {
                ++ulAccepted;
                ADD_FAILURE() << "byte " << i << " changed, accepted";
            }
        }
        EXPECT_EQ(ulAccepted, 0u);
    }
}
