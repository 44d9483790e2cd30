/*
 * Runs pkgtool's build, inspect, extract, sign and keygen commands through RunTestPkgtool and
 * judges each run by its exit status, its output text and the bytes it leaves on disk. Several
 * tests start from the same three-image package made by BuildSample, then patch bytes, cut the
 * file short or sign it, and ask inspect or extract what they make of the result. The expected
 * texts hold literal offsets and lengths that follow from the image sizes in BuildSample, so the
 * two must change together. Across the tests status 0 means accepted, 1 means a problem was found
 * or the work refused, and 2 means the command line itself was wrong. Tests share no files, since
 * those that write any do so in a TempDir of their own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "package/crc.h"
#include "package/package_format.h"
#include "package/package_sign.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_package.h"
#include "support/test_text.h"

namespace {

// Parses the version record straight from the file's first bytes, so a test can check what was
// written without going through inspect. A file shorter than the record leaves the rest of the
// buffer zero, and the copy never reads past the end of the data.
VersionRecord HeadOf(const std::string &path)
{
    std::string raw = TempDir::Read(path);
    char head[PACKAGE_HEAD_SIZE] = {};
    memcpy(head, raw.data(), std::min(raw.size(), sizeof(head)));
    VersionRecord rec;
    package::ParseVersionRecord(head, sizeof(head), &rec);
    return rec;
}

// Keeps the bodies BuildSample put into slots 3, 4 and 5, in that order, so a test can compare
// them with what it reads back from the package.
struct Images {
    std::string strKernel;
    std::string strProgram;
    std::string strWeb;
};

// A package with three sub-images built through the command line.
PkgtoolRun BuildSample(const TempDir &dir, const std::string &out, Images *pstImages)
{
    // The sizes fix the layout that other tests spell out in numbers. Bodies start at 4096, so the
    // kernel ends at 4096 + 5000 = 9096, the program takes 262147 bytes from there to 271243, and
    // the web image follows. The program is three bytes longer than one piece, so it can't be
    // handled as a whole number of pieces.
    pstImages->strKernel = RandomText(5000, 1);
    pstImages->strProgram = RandomText(PACKAGE_PIECE_SIZE + 3, 2);
    pstImages->strWeb = "web";
    // Slots 0 to 2 are left out on purpose: the table still has to reach slot 5, which gives a
    // count of 6 with three empty entries. One --compat value already contains a '$' and the other
    // is separate, so both ways of giving several board types are used. The --name option replaces
    // prog.bin as the name of slot 4.
    return RunTestPkgtool({"build", "-o", out, "--inner-version", "V1.2.3 build 20260105",
                           "--reserved", "r", "--pub-version", "B0116P02", "--compat",
                           "N9000$N8000", "--compat", "X16", "--image",
                           "3=" + dir.Write("uImage", pstImages->strKernel) + "@0x80000", "--image",
                           "4=" + dir.Write("prog.bin", pstImages->strProgram) + "@0x1200000",
                           "--image", "5=" + dir.Write("web@2", pstImages->strWeb) + "@0", "--name",
                           "4=program"});
}

} // namespace

TEST(PkgtoolBuild, WritesWhatTheDeviceReads)
{
    TempDir dir;
    Images img;
    std::string pkg = dir.File("Program.bin");
    PkgtoolRun build = BuildSample(dir, pkg, &img);
    ASSERT_EQ(build.iStatus, 0) << build.strErr;
    std::string raw = TempDir::Read(pkg);

    VersionRecord rec = HeadOf(pkg);
    EXPECT_STREQ(rec.szInnerVersion, "V1.2.3 build 20260105");
    EXPECT_STREQ(rec.szReserved, "r");
    EXPECT_STREQ(rec.szPubVersion, "B0116P02");
    // The stored CRC is checked twice, once against the tests' own reference calculation and once
    // by UPDATE_CheckCrc, so that an error shared by the builder and one of the checkers would
    // still show.
    EXPECT_EQ(rec.uiCrcSum, ReferencePackageCrc(pkg));
    EXPECT_EQ(UPDATE_CheckCrc(rec.uiCrcSum, pkg.c_str()), 0);
    // Building the string from a pointer stops at the first NUL, so this compares the text in the
    // field and not its zero padding. The two --compat options must come out joined by '$'.
    EXPECT_EQ(std::string(raw.data() + PACKAGE_COMPAT_OFFSET), "N9000$N8000$X16");

    UniqueFileStruct table;
    uint32_t count = 0;
    ASSERT_EQ(ReadTestPackageTable(pkg, &table, &count), FILESTRUCT_OK);
    EXPECT_EQ(count, 6u);
    struct Expect {
        uint32_t ulSlot;
        const char *pszName;
        // Points into img, which has to outlive the table of expectations.
        const std::string *pstrBody;
        uint32_t ulFlash;
    } const astExpect[] = {
        {3, "uImage", &img.strKernel, 0x80000},
        {4, "program", &img.strProgram, 0x1200000},
        // A file whose name ends in '@' and digits is given with an explicit
        // offset after it.
        {5, "web@2", &img.strWeb, 0},
    };
    for (const Expect &e : astExpect) {
        SCOPED_TRACE(e.ulSlot);
        const SubImageEntry *pstEntry = package::GetSubImage(table, e.ulSlot);
        EXPECT_STREQ(pstEntry->FileName, e.pszName);
        EXPECT_EQ(pstEntry->FlashOffset, e.ulFlash);
        // The length has to be right before the body is compared, so a wrong one ends the test
        // here. The next check compares with == inside EXPECT_TRUE because EXPECT_EQ would print
        // both bodies on a failure, more than 256 KiB each for the program.
        ASSERT_EQ(pstEntry->FileLength, e.pstrBody->size());
        EXPECT_TRUE(raw.substr(pstEntry->FileOffset, pstEntry->FileLength) == *e.pstrBody);
    }
    // Bodies follow one another from 4096 on, in slot order; zeros before.
    EXPECT_EQ(package::GetSubImage(table, 3)->FileOffset, PACKAGE_BODY_OFFSET);
    // After the table zeros, then the header digest record that ends the
    // header.
    const size_t ulRecord = PACKAGE_HDIGEST_OFFSET;
    // The search starts right behind the sixth entry, so finding its first nonzero byte exactly at
    // the digest record proves that the whole gap is zero. The same search from the end of the
    // record must then stop at the first body byte.
    EXPECT_EQ(raw.find_first_not_of('\0', TestEntryField(6)), ulRecord);
    EXPECT_EQ(raw.compare(ulRecord, PACKAGE_SIGN_MAGIC_SIZE, "UPDHDG\r\n"), 0);
    EXPECT_EQ(raw.find_first_not_of('\0', ulRecord + PACKAGE_HDIGEST_SIZE), PACKAGE_BODY_OFFSET);
    // Slots below the highest one used still have entries in the table, and those must read as
    // absent, not as images of length zero at some offset.
    for (uint32_t empty : {0u, 1u, 2u}) {
        EXPECT_FALSE(package::SubImagePresent(package::GetSubImage(table, empty)));
    }
}

// The crcSum field is decimal text of a signed 32-bit number. A CRC of 0x80000000 is therefore
// written as -2147483648, and parsing has to bring back the same unsigned value.
TEST(PkgtoolBuild, CrcOfTwoToThe31OrMoreIsWrittenNegative)
{
    TempDir dir;
    // Find a small body whose package CRC has the top bit set.
    std::string body;
    // About half of all CRC values have the top bit set, so the loop ends after a few seeds. The
    // CRC of the body alone can stand for the package CRC because the package built below holds
    // this one image and the CRC does not cover the header.
    for (uint32_t seed = 0;; ++seed) {
        body = RandomText(64, seed);
        if (crc::Mpeg2Bytewise(UPDATE_CRC_MPEG2_INIT, body.data(), body.size()) >= 0x80000000u) {
            break;
        }
    }
    std::string pkg = dir.File("Program.bin");
    PkgtoolRun run = RunTestPkgtool({"build", "-o", pkg, "--pub-version", "B0116P02", "--compat", "NVR-DEVSIM",
                                     "--image", "0=" + dir.Write("b", body)});
    ASSERT_EQ(run.iStatus, 0) << run.strErr;
    VersionRecord rec = HeadOf(pkg);
    EXPECT_EQ(rec.szCrcSum[0], '-');
    EXPECT_EQ(rec.uiCrcSum, ReferencePackageCrc(pkg));
    // Compares the text itself, because a parser that also accepted the unsigned form would hide a
    // builder that wrote it.
    EXPECT_EQ(std::to_string(static_cast<int32_t>(rec.uiCrcSum)), rec.szCrcSum);
}

TEST(PkgtoolInspect, ShowsThePackageAndFlagsABadCrc)
{
    TempDir dir;
    Images img;
    std::string pkg = dir.File("Program.bin");
    ASSERT_EQ(BuildSample(dir, pkg, &img).iStatus, 0);
    uint32_t crc = ReferencePackageCrc(pkg);
    char crcHex[16];
    // Eight hex digits with leading zeros, as inspect prints them. With "0x" and the NUL that
    // takes 11 of the 16 bytes.
    snprintf(crcHex, sizeof(crcHex), "0x%08x", crc);

    PkgtoolRun text = RunTestPkgtool({"inspect", pkg});
    EXPECT_EQ(text.iStatus, 0) << text.strOut << text.strErr;
    for (const char *part : {"\"V1.2.3 build 20260105\"", "\"B0116P02\"", "N8000", "X16",
                             "count 6", "program", "0x01200000", "result:          ok"}) {
        EXPECT_TRUE(Contains(text.strOut, part)) << part << " in\n" << text.strOut;
    }
    EXPECT_TRUE(Contains(text.strOut, std::string("expected CRC:    ") + crcHex));
    EXPECT_TRUE(Contains(text.strOut, std::string("computed CRC:    ") + crcHex));

    // The JSON must give the same facts as the text form, but with numbers in decimal: flash
    // offset 0x01200000 becomes 18874368, and the program's offset 9096 is 4096 plus the 5000
    // kernel bytes before it.
    PkgtoolRun json = RunTestPkgtool({"inspect", pkg, "--json"});
    EXPECT_EQ(json.iStatus, 0);
    for (const std::string &part :
         {std::string("\"pub_version\": \"B0116P02\""), std::string("\"compat\": [\"N9000\", \"N8000\", \"X16\"]"),
          std::string("{\"slot\": 4, \"name\": \"program\", \"length\": 262147, \"offset\": 9096, "
                      "\"flash_offset\": 18874368, \"in_file\": true, \"refused\": false}"),
          "\"expected_crc\": " + std::to_string(crc), "\"computed_crc\": " + std::to_string(crc),
          std::string("\"crc_ok\": true")}) {
        EXPECT_TRUE(Contains(json.strOut, part)) << part << " in\n" << json.strOut;
    }
    EXPECT_EQ(json.strOut.back(), '\n');
    // The first newline being also the last character means the whole object stands on one line,
    // which lets a script read it line by line.
    EXPECT_EQ(json.strOut.find('\n'), json.strOut.size() - 1) << "one line of JSON";

    // One flipped body byte: exit 1, both forms say so.
    std::string raw = TempDir::Read(pkg);
    // Byte 77 of the program image, at 4096 + 5000 + 77 = 9173. Flipping a single bit always
    // changes a CRC, so the mismatch does not depend on the random content. The expected CRC in
    // the header stays as it was, and only the computed one moves.
    size_t at = PACKAGE_BODY_OFFSET + 5000 + 77;
    ASSERT_TRUE(PatchTestFile(pkg, at, std::string(1, static_cast<char>(raw[at] ^ 1))));
    text = RunTestPkgtool({"inspect", pkg});
    EXPECT_EQ(text.iStatus, 1);
    EXPECT_TRUE(Contains(text.strOut, "CRC MISMATCH")) << text.strOut;
    EXPECT_TRUE(Contains(text.strOut, std::string("expected CRC:    ") + crcHex));
    // Here --json comes before the path, while the earlier run had it after, so both orders are
    // covered.
    json = RunTestPkgtool({"inspect", "--json", pkg});
    EXPECT_EQ(json.iStatus, 1);
    EXPECT_TRUE(Contains(json.strOut, "\"crc_ok\": false"));
    EXPECT_TRUE(Contains(json.strOut, "\"ok\": false"));
}

TEST(PkgtoolInspect, RefusesWhatIsNotAPackage)
{
    TempDir dir;
    std::string truncated = dir.File("cut.bin");
    Images img;
    ASSERT_EQ(BuildSample(dir, truncated, &img).iStatus, 0);
    // Entries now point past the end of the file.
    ASSERT_EQ(truncate(truncated.c_str(), PACKAGE_BODY_OFFSET + 100), 0);
    // Slot 3 starts in the header, where the CRC does not reach.
    std::string inHeader = dir.File("header.bin");
    ASSERT_EQ(BuildSample(dir, inHeader, &img).iStatus, 0);
    // Writes the little-endian offset 0x0834 = 2100, so the 5000-byte kernel would cover 2100 to
    // 7100 and begin inside the 4096-byte header. The length 4 is passed explicitly because the
    // string has NUL bytes, at which a plain C string would end.
    ASSERT_TRUE(PatchTestFile(inHeader, TestEntryField(3, offsetof(SubImageEntry, FileOffset)), std::string("\x34\x08\0\0", 4)));
    // The patch changed the header, so the package is sealed again. Without this the header digest
    // would no longer match and would count as a second problem, while the case below expects
    // exactly one.
    ASSERT_TRUE(SealTestPackage(inHeader));
    // A sparse 2 GiB file whose count asks for 12,763,695 entries, all of
    // which would lie inside it: refused by the count alone, nothing read.
    std::string sparse = dir.File("sparse.bin");
    ASSERT_EQ(BuildSample(dir, sparse, &img).iStatus, 0);
    // The order matters: the count is patched while the file is still small, and the truncate
    // after it only extends the file with a hole, so the 2 GiB take up almost no disk space.
    ASSERT_TRUE(PatchTestFile(sparse, PACKAGE_COUNT_OFFSET, TestLe32(12763695)));
    ASSERT_EQ(truncate(sparse.c_str(), 0x80000000LL), 0);
    // Some files appear twice because one run prints several lines worth checking. The truncated
    // package is 4096 + 100 = 4196 bytes long, so the program entry, which ends at 271243, must be
    // named along with that size.
    struct Case {
        const char *pszName;
        std::string strPath;
        const char *pszText;
    } const astCases[] = {
        {"count above the cap in a file that could hold it", sparse,
         "the sub-image count is more than the device's limit of 64"},
        {"100 bytes", dir.Write("small.bin", std::string(100, 'x')), "not a package"},
        {"missing", dir.File("none.bin"), "not a package"},
        {"directory", dir.Path(), "not a package"},
        {"entries outside", truncated, "OUTSIDE THE FILE"},
        {"entries outside, in the device's words", truncated,
         "refused:         sub image 4 (program): offset 9096 length 262147 end 271243 ends past "
         "the end of the package (package 4196 bytes)\n"},
        {"entry in the header", inHeader,
         "refused:         sub image 3 (uImage): offset 2100 length 5000 end 7100 starts inside "
         "the 4096-byte package header"},
        {"entry in the header, result", inHeader,
         "result:          1 PROBLEM: THE DEVICE REFUSES THIS PACKAGE\n"},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        PkgtoolRun text = RunTestPkgtool({"inspect", c.strPath});
        EXPECT_EQ(text.iStatus, 1);
        // Output and error text are searched together, since a file that can't be read as a
        // package and one with bad entries need not be reported on the same stream.
        EXPECT_TRUE(Contains(text.strOut + text.strErr, c.pszText)) << text.strOut << text.strErr;
        PkgtoolRun json = RunTestPkgtool({"inspect", "--json", c.strPath});
        EXPECT_EQ(json.iStatus, 1);
        EXPECT_EQ(json.strOut.front(), '{');
        // JSON output has two ways to say no: "package": false when the file is not a package at
        // all, and "ok": false when it was read but has problems. Either way the output must start
        // as an object, even for a missing file.
        EXPECT_TRUE(Contains(json.strOut, "\"ok\": false") ||
                    Contains(json.strOut, "\"package\": false"))
            << json.strOut;
    }
}

TEST(PkgtoolBuild, OptionsForBadPackages)
{
    TempDir dir;
    std::string body = dir.Write("b", "abc");
    struct Case {
        const char *pszName;
        // Must not be empty, because the loop looks at the first element to decide which other
        // options to add.
        std::vector<std::string> vecArgs;
        // Exit status expected from inspect. The build itself must succeed in each of these cases,
        // even where its package is a bad one. The count of 9 is accepted because the extra
        // entries fall on zero bytes behind the table and read as empty slots.
        int iInspect;
        const char *pszInspect;
    } const astCases[] = {
        // 4294967295 saturates to 0x7fffffff: never the CRC of "abc".
        {"crc text", {"--crc", "4294967295"}, 1, "expected CRC:    0x7fffffff"},
        {"crc of abc", {"--crc", std::to_string(static_cast<int32_t>(0x9B73448Cu))}, 0,
         "computed CRC:    0x9b73448c"},
        {"raw head", {"--head", "only-inner"}, 1, "(missing: 1 of 4 fields)"},
        {"count 0", {"--count", "0"}, 1, "not a package"},
        {"count beyond the table", {"--count", "9"}, 0, "count 9"},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        std::string pkg = dir.File("bad.bin");
        std::vector<std::string> args = {"build", "-o", pkg, "--image", "0=" + body, "--compat", "NVR-DEVSIM"};
        // --head supplies the whole version record as raw text and build refuses it beside options
        // for single fields, so the public version is added only for the other cases.
        if (c.vecArgs[0] != "--head") {
            args.insert(args.end(), {"--pub-version", "B0116P02"});
        }
        args.insert(args.end(), c.vecArgs.begin(), c.vecArgs.end());
        PkgtoolRun build = RunTestPkgtool(args);
        ASSERT_EQ(build.iStatus, 0) << build.strErr;
        PkgtoolRun inspect = RunTestPkgtool({"inspect", pkg});
        EXPECT_EQ(inspect.iStatus, c.iInspect);
        EXPECT_TRUE(Contains(inspect.strOut + inspect.strErr, c.pszInspect))
            << inspect.strOut << inspect.strErr;
    }
}

TEST(PkgtoolBuild, RefusesBadInput)
{
    TempDir dir;
    std::string body = dir.Write("b", "abc");
    std::string image = "0=" + body;
    // A sparse file of 2^31 bytes: its body would end beyond the limit.
    std::string huge = dir.File("huge");
    {
        // Setting the size with ftruncate makes a sparse file, so 2^31 bytes can be tested without
        // writing them.
        int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(PACKAGE_OFFSET_LIMIT)), 0);
        close(fd);
    }
    // One that ends one byte below the limit, so that the next one crosses it.
    std::string justFits = dir.File("fits");
    {
        int fd = open(justFits.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // Placed at 4096, this image ends at 2^31 - 1 = 2147483647 and still fits. The three bytes
        // of "abc" behind it would end at 2147483650, which is the number the error has to name.
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(PACKAGE_OFFSET_LIMIT - PACKAGE_BODY_OFFSET - 1)), 0);
        close(fd);
    }
    // The length cases go one over each limit, for example 129 characters where 128 are allowed.
    // In "record too long" each field is within its own limit, but 120 + 20 + 120 characters
    // already exceed the 255 the whole record may have.
    struct Case {
        const char *pszName;
        std::vector<std::string> vecArgs;
        const char *pszError;
    } const astCases[] = {
        {"missing file", {"--image", "0=" + dir.File("nothing")}, "No such file or directory"},
        {"directory as image", {"--image", "0=" + dir.Path()}, "not a regular file"},
        {"slot twice", {"--image", image, "--image", "0=" + body}, "slot 0 is given twice"},
        {"slot out of range", {"--image", "256=" + body}, "slot 256 is out of range"},
        {"no image", {}, "no sub-image"},
        {"inner version too long", {"--image", image, "--inner-version", std::string(129, 'v')},
         "the inner version has 129 characters, at most 128"},
        {"reserved too long", {"--image", image, "--reserved", std::string(33, 'r')},
         "the reserved field has 33 characters, at most 32"},
        {"public version too long", {"--image", image, "--pub-version", std::string(129, 'p')},
         "the public version has 129 characters, at most 128"},
        {"dollar in a field", {"--image", image, "--pub-version", "V5$2"}, "contains '$'"},
        {"record too long",
         {"--image", image, "--inner-version", std::string(120, 'i'), "--reserved", std::string(20, 'r'),
          "--pub-version", std::string(120, 'p')},
         "the version record has"},
        {"crc text too long", {"--image", image, "--crc", std::string(17, '1')},
         "the crcSum text has 17 characters, at most 16"},
        {"raw head too long", {"--image", image, "--head", std::string(256, 'h')},
         "the version record has 256 characters, at most 255"},
        {"compat too long", {"--image", image, "--compat", std::string(1792, 'c')},
         "the compatibility list has 1792 characters, at most 1791"},
        {"name too long", {"--image", image, "--name", "0=" + std::string(128, 'n')},
         "has 128 characters, at most 127"},
        {"name without image", {"--image", image, "--name", "3=x"}, "slot 3, which has no --image"},
        {"body beyond 2^31", {"--image", "0=" + huge}, "beyond the package limit of 2^31"},
        {"second body beyond 2^31", {"--image", "0=" + justFits, "--image", "1=" + body},
         "slot 1: the sub-image would end at byte 2147483650"},
        {"head with fields", {"--image", image, "--head", "a$b", "--crc", "1"}, "--head gives the whole"},
        {"bad image syntax", {"--image", "x=" + body}, "--image wants SLOT=FILE"},
        {"unknown option", {"--image", image, "--frobnicate", "1"}, "unknown build option --frobnicate"},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        std::string pkg = dir.File("out.bin");
        // All cases use the same output path, so a leftover from an earlier one would make the
        // check at the end of the loop fail for the wrong reason.
        unlink(pkg.c_str());
        std::vector<std::string> args = {"build", "-o", pkg};
        args.insert(args.end(), c.vecArgs.begin(), c.vecArgs.end());
        PkgtoolRun run = RunTestPkgtool(args);
        EXPECT_NE(run.iStatus, 0);
        EXPECT_TRUE(Contains(run.strErr, c.pszError)) << run.strErr;
        // A refused build must not leave a partial package that someone could mistake for a
        // finished one.
        EXPECT_EQ(access(pkg.c_str(), F_OK), -1) << "no package is left behind";
    }
    // A missing -o is a fault in the command line, so the status is exactly 2, while the loop
    // above asks only for a nonzero one.
    PkgtoolRun noOut = RunTestPkgtool({"build", "--image", image});
    EXPECT_EQ(noOut.iStatus, 2);
    EXPECT_TRUE(Contains(noOut.strErr, "build needs -o FILE"));
}

TEST(PkgtoolExtract, WritesTheSlotsBody)
{
    TempDir dir;
    Images img;
    std::string pkg = dir.File("Program.bin");
    ASSERT_EQ(BuildSample(dir, pkg, &img).iStatus, 0);
    std::string out = dir.File("prog.out");
    PkgtoolRun run = RunTestPkgtool({"extract", pkg, "--slot", "4", "-o", out});
    ASSERT_EQ(run.iStatus, 0) << run.strErr;
    EXPECT_TRUE(TempDir::Read(out) == img.strProgram);

    // Three kinds of empty slot: 1 lies inside the table but holds nothing, 6 is the first one
    // past its end, and 4294967295 is the largest 32-bit value, which must not wrap round to a
    // valid index.
    for (const char *slot : {"1", "6", "4294967295"}) {
        PkgtoolRun empty = RunTestPkgtool({"extract", pkg, "--slot", slot, "-o", out});
        EXPECT_EQ(empty.iStatus, 1) << slot;
        EXPECT_TRUE(Contains(empty.strErr, "is empty")) << empty.strErr;
    }
    // The program starts at 9096 and the file now ends at 10096, so only 1000 of its 262147 bytes
    // are left. Extract has to report this and not write a short file with status 0.
    ASSERT_EQ(truncate(pkg.c_str(), PACKAGE_BODY_OFFSET + 6000), 0);
    PkgtoolRun past = RunTestPkgtool({"extract", pkg, "--slot", "4", "-o", out});
    EXPECT_EQ(past.iStatus, 1);
    EXPECT_TRUE(Contains(past.strErr, "runs past the end")) << past.strErr;
}

TEST(Pkgtool, HelpDocumentsTheImageSyntax)
{
    PkgtoolRun help = RunTestPkgtool({"--help"});
    EXPECT_EQ(help.iStatus, 0);
    EXPECT_TRUE(Contains(help.strOut, "--image SLOT=FILE[@FLASH]"));
    EXPECT_TRUE(Contains(help.strOut, "--image 4=prog.bin@0x1200000"));
    // Asking for help succeeds, but giving no command at all is a usage error.
    PkgtoolRun none = RunTestPkgtool({});
    EXPECT_EQ(none.iStatus, 2);
    PkgtoolRun unknown = RunTestPkgtool({"frob"});
    EXPECT_EQ(unknown.iStatus, 2);
    EXPECT_TRUE(Contains(unknown.strErr, "unknown command frob"));
}

// Each command's --help prints that command's usage, wherever it stands.
TEST(Pkgtool, EachCommandHasItsOwnHelp)
{
    struct Case {
        std::vector<std::string> vecArgs;
        const char *pszHas;
        // A text from another command's help, which shows that only the section for the chosen
        // command is printed. The general usage lines come with each of them.
        const char *pszHasNot;
    } const astCases[] = {
        {{"build", "--help"}, "  --image SLOT=FILE[@FLASH]", "extract: writes"},
        {{"build", "-o", "x.bin", "--help"}, "build: writes an update package.", "inspect: shows"},
        {{"inspect", "--help"}, "  --board N", "build: writes"},
        {{"inspect", "-h"}, "inspect: shows", "--image"},
        {{"extract", "--help"}, "  --slot N", "--image"},
        {{"sign", "--help"}, "  --key KEY", "--image"},
        {{"keygen", "--help"}, "  --pub PUB", "sign: adds"},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.vecArgs[0] + " " + c.vecArgs.back());
        PkgtoolRun run = RunTestPkgtool(c.vecArgs);
        EXPECT_EQ(run.iStatus, 0) << run.strErr;
        EXPECT_TRUE(Contains(run.strOut, "usage: pkgtool build")) << run.strOut;
        EXPECT_TRUE(Contains(run.strOut, c.pszHas)) << run.strOut;
        EXPECT_FALSE(Contains(run.strOut, c.pszHasNot)) << run.strOut;
        EXPECT_EQ(run.strErr, "");
    }
}

// Fields that fill their whole field without a NUL are read as the device
// reads them: the record's last byte does not count, so a crcSum that
// reaches it is not the one the device checks against.
TEST(PkgtoolInspect, ReadsUnterminatedFieldsAsTheDevice)
{
    TempDir dir;
    Images img;
    std::string pkg = dir.File("Program.bin");
    ASSERT_EQ(BuildSample(dir, pkg, &img).iStatus, 0);
    std::string crc = HeadOf(pkg).szCrcSum;
    std::string tail = "$r$B0116P02$" + crc;
    // Pads the inner version so that the record fills all 256 bytes and the last digit of crcSum
    // lands on the final one. With a ten-digit CRC the tail has 12 + 10 = 22 characters, which
    // leaves 234 for the padding.
    std::string head = std::string(PACKAGE_HEAD_SIZE - tail.size(), 'v') + tail;
    ASSERT_EQ(head.size(), PACKAGE_HEAD_SIZE);
    ASSERT_TRUE(PatchTestFile(pkg, 0, head));
    ASSERT_TRUE(PatchTestFile(pkg, PACKAGE_COMPAT_OFFSET, std::string(PACKAGE_COMPAT_SIZE, 'N')));

    PkgtoolRun text = RunTestPkgtool({"inspect", pkg});
    EXPECT_EQ(text.iStatus, 1) << text.strOut;
    // The CRC must be shown without its last digit, because only 255 bytes are read. The shortened
    // number no longer matches the body, hence the mismatch expected below although the body is
    // untouched.
    EXPECT_TRUE(Contains(text.strOut, "  crcSum:        \"" + crc.substr(0, crc.size() - 1) + "\"\n"))
        << text.strOut;
    EXPECT_TRUE(Contains(text.strOut, "(no NUL in its 256 bytes: the device reads the first 255)"));
    EXPECT_TRUE(Contains(text.strOut, "  " + std::string(PACKAGE_COMPAT_SIZE - 1, 'N') +
                                          "  (the device compares the first 19 characters)\n"));
    EXPECT_TRUE(Contains(text.strOut, "(no NUL in its 1792 bytes: the device reads the first 1791)"));
    EXPECT_TRUE(Contains(text.strOut, "CRC MISMATCH")) << text.strOut;
    PkgtoolRun json = RunTestPkgtool({"inspect", "--json", pkg});
    EXPECT_TRUE(Contains(json.strOut, "\"version_record_terminated\": false, \"compat_terminated\": false"));

    // The device looks at the first 64 board types only.
    std::string list;
    // Makes "B0$B1" and so on up to B64, 65 names in all, with no '$' before the first. B63 is the
    // 64th and the last one looked at, so the note must follow B64 only.
    for (int i = 0; i < 65; ++i) {
        list += (i ? "$B" : "B") + std::to_string(i);
    }
    std::string many = dir.File("many.bin");
    ASSERT_EQ(RunTestPkgtool({"build", "-o", many, "--pub-version", "B0116P02", "--compat", list, "--image",
                              "0=" + dir.Write("b", "x")})
                  .iStatus,
              0);
    text = RunTestPkgtool({"inspect", many});
    EXPECT_TRUE(Contains(text.strOut, "  B63\n  B64  (not looked at by the device: beyond the first 64)\n"))
        << text.strOut;
}

// With a board, inspect and build check every image against the partitions
// of its component with the device's own check; build refuses such a
// package unless an option for wrong packages asked for it.
TEST(PkgtoolBoard, ImagesOutsideTheirPartitions)
{
    TempDir dir;
    std::string prog = dir.Write("prog.bin", RandomText(70000, 3));
    std::string misfit = dir.File("misfit.bin");
    // Board 3 is NOR: its program partition is 0x570000-0x14c0000.
    const std::vector<std::string> admitted = {"--pub-version", "B0116P02", "--compat", "NVR-DEVSIM"};
    // Adds a public version and a board type to each build, so that the partition or the count is
    // the only thing left to object to. The arguments are taken by value, so the caller's list
    // stays unchanged.
    auto Build = [&](std::vector<std::string> args) {
        args.insert(args.end(), admitted.begin(), admitted.end());
        return RunTestPkgtool(args);
    };
    // Built without --board, so nothing compares flash offset 0 with a partition and the package
    // is written. This is how the test gets a misfit file for inspect to find.
    PkgtoolRun build = Build({"build", "-o", misfit, "--image", "4=" + prog + "@0"});
    ASSERT_EQ(build.iStatus, 0) << build.strErr;
    // The end of the range is the offset plus the length: 70000 bytes are 0x11170. Text, JSON and
    // the build error must all carry this same sentence.
    const char *pszWhy = "program image: flash range 0x00000000-0x00011170 lies outside partition "
                         "program (0x00570000-0x014c0000)";

    PkgtoolRun plain = RunTestPkgtool({"inspect", misfit});
    EXPECT_EQ(plain.iStatus, 0) << "no board, no partitions to check";
    PkgtoolRun text = RunTestPkgtool({"inspect", misfit, "--board", "3"});
    EXPECT_EQ(text.iStatus, 1);
    EXPECT_TRUE(Contains(text.strOut, std::string("refused:         ") + pszWhy + "\n")) << text.strOut;
    PkgtoolRun json = RunTestPkgtool({"inspect", "--json", "--board", "3", misfit});
    EXPECT_TRUE(Contains(json.strOut, std::string("\"problems\": [\"") + pszWhy + "\"]")) << json.strOut;
    // The image that does not fit is the one marked refused, with the run's result.
    EXPECT_TRUE(Contains(json.strOut, "\"flash_offset\": 0, \"in_file\": true, \"refused\": true}")) << json.strOut;
    EXPECT_TRUE(Contains(json.strOut, std::string("{\"check\": \"partition\", \"result\": -1, \"slot\": 4, \"text\": \"") +
                                          pszWhy + "\"}"))
        << json.strOut;
    // On NAND board 0 only the length counts, and it fits.
    EXPECT_EQ(RunTestPkgtool({"inspect", misfit, "--board", "0"}).iStatus, 0);
    // An unknown board number is an error in the command line, not a finding about the package, so
    // the status is 2.
    EXPECT_EQ(RunTestPkgtool({"inspect", misfit, "--board", "99"}).iStatus, 2);

    std::string out = dir.File("out.bin");
    PkgtoolRun refused = Build({"build", "-o", out, "--board", "3", "--image", "4=" + prog + "@0"});
    EXPECT_EQ(refused.iStatus, 1);
    EXPECT_TRUE(Contains(refused.strErr, pszWhy)) << refused.strErr;
    EXPECT_TRUE(Contains(refused.strErr, "not written: the device would refuse it")) << refused.strErr;
    EXPECT_EQ(access(out.c_str(), F_OK), -1);
    // The same image at the start of the partition ends at 0x581170, well below 0x14c0000. Only
    // the offset differs from the refused build above.
    PkgtoolRun fits = Build({"build", "-o", out, "--board", "3", "--image", "4=" + prog + "@0x570000"});
    EXPECT_EQ(fits.iStatus, 0) << fits.strErr;

    // A count the file cannot hold, or one above the device's cap, is
    // refused by the device; --count asks for it, so the package is written
    // with a warning.
    PkgtoolRun count = Build({"build", "-o", out, "--image", "0=" + prog, "--count", "60"});
    EXPECT_EQ(count.iStatus, 0) << count.strErr;
    EXPECT_TRUE(Contains(count.strErr, "warning: the device refuses it: sub image ")) << count.strErr;
    EXPECT_EQ(RunTestPkgtool({"inspect", out}).iStatus, 1);
    count = Build({"build", "-o", out, "--image", "0=" + prog, "--count", "1000000"});
    EXPECT_EQ(count.iStatus, 0) << count.strErr;
    EXPECT_TRUE(Contains(count.strErr, "warning: the device refuses it: the sub-image count is more "
                                       "than the device's limit of 64"))
        << count.strErr;
    EXPECT_EQ(RunTestPkgtool({"inspect", out}).iStatus, 1);
}

// keygen, sign and inspect --keyring through the command line, as a firmware
// team uses them: what inspect says of a package signed, tampered, checked
// against another keyring, and that sign refuses a table without room.
TEST(Pkgtool, SignAndInspectTheSignature)
{
    TempDir dir;
    Images img;
    std::string pkg = dir.File("Program.bin");
    ASSERT_EQ(BuildSample(dir, pkg, &img).iStatus, 0);
    const std::string key = dir.File("a.key");
    const std::string pub = dir.File("a.pem");
    PkgtoolRun r = RunTestPkgtool({"keygen", "--key", key, "--pub", pub});
    ASSERT_EQ(r.iStatus, 0) << r.strErr;
    // Skips the first four characters of the keygen output and takes the next 16 as the key id.
    // The sign and inspect output further down must show the same id, so a change in the keygen
    // text has to be followed here.
    const std::string keyId = r.strOut.substr(4, 16);
    EXPECT_EQ(RunTestPkgtool({"keygen", "--key", key, "--pub", dir.File("b.pem")}).iStatus, 1)
        << "an existing private key is never replaced";
    // A second, unrelated pair. Its public half later serves as a keyring that lacks the signing
    // key.
    ASSERT_EQ(RunTestPkgtool({"keygen", "--key", dir.File("b.key"), "--pub", dir.File("b.pem")}).iStatus, 0);

    // Without a policy an unsigned package is reported as such but still passes, even when a
    // keyring is given.
    r = RunTestPkgtool({"inspect", pkg, "--keyring", pub});
    EXPECT_EQ(r.iStatus, 0);
    EXPECT_TRUE(Contains(r.strOut, "signature:       none\n")) << r.strOut;

    r = RunTestPkgtool({"sign", pkg, "--key", key});
    ASSERT_EQ(r.iStatus, 0) << r.strErr;
    EXPECT_EQ(r.strOut, "signed " + pkg + " with key " + keyId + "\n");
    EXPECT_FALSE(Contains(r.strOut + r.strErr, "PRIVATE")) << "nothing of the key is shown";

    // All cases look at the same signed package. A signature that nobody checked is no failure,
    // but one whose key is missing from the given keyring is.
    struct Case {
        std::vector<std::string> vecArgs;
        int iStatus;
        const char *pszText;
    } const astCases[] = {
        {{"inspect", pkg}, 0, " (not checked: no --keyring)\n"},
        {{"inspect", pkg, "--keyring", pub}, 0, ", verifies against "},
        {{"inspect", pkg, "--keyring", dir.File("b.pem")}, 1, ", KEY NOT IN "},
        {{"inspect", "--json", pkg, "--keyring", pub}, 0,
         "\"signature\": {\"verdict\": \"verified\", \"algorithm\": \"ecdsa-p256-sha256\", \"key_id\": \""},
    };
    for (const Case &c : astCases) {
        r = RunTestPkgtool(c.vecArgs);
        EXPECT_EQ(r.iStatus, c.iStatus) << c.vecArgs.back();
        EXPECT_TRUE(Contains(r.strOut, c.pszText)) << r.strOut;
    }
    EXPECT_TRUE(Contains(RunTestPkgtool({"inspect", pkg}).strOut, "key " + keyId));

    // Turns "build" in the inner version into "bui#d". The package CRC does not cover the header,
    // so only the header digest and the signature can notice the change.
    ASSERT_TRUE(PatchTestFile(pkg, 10, "#"));
    r = RunTestPkgtool({"inspect", pkg, "--keyring", pub});
    EXPECT_EQ(r.iStatus, 1);
    EXPECT_TRUE(Contains(r.strOut, "header digest:   DOES NOT MATCH: the header digest does not match the header\n"))
        << r.strOut;
    EXPECT_TRUE(Contains(r.strOut, ", DOES NOT VERIFY\nresult:          1 PROBLEM: THE DEVICE REFUSES THIS PACKAGE, SIGNATURE REFUSED\n"))
        << r.strOut;
    // Signing again after a change makes it good again.
    ASSERT_EQ(RunTestPkgtool({"sign", pkg, "--key", key}).iStatus, 0);
    // The altered header is still there. Inspect can pass only because sign renewed the header
    // digest along with the signature.
    EXPECT_EQ(RunTestPkgtool({"inspect", pkg, "--keyring", pub}).iStatus, 0);

    // The revocation list and the version floor beside the keyring, as a
    // device under "required" takes them.
    struct Beside {
        const char *pszName;
        std::string strText;
        // What inspect must print when this one file lies beside the keyring. The floor case uses
        // B0116P03, one step above the sample's B0116P02.
        const char *pszSays;
    } const astBeside[] = {
        {"revoked-keys", keyId + "\n", ", KEY REVOKED beside "},
        {"version-floor", "B0116P03\n",
         "refused:         under required: Image version B0116P02 is below the version floor B0116P03"},
    };
    for (const Beside &b : astBeside) {
        SCOPED_TRACE(b.pszName);
        const std::string ring = dir.File("ring") + "/keyring.pem";
        // The directory is made afresh for each case and removed at the end of the loop, so the
        // revocation list of the first case can't refuse the package in the second.
        ASSERT_EQ(mkdir(dir.File("ring").c_str(), 0700), 0);
        dir.Write("ring/keyring.pem", TempDir::Read(pub));
        dir.Write(std::string("ring/") + b.pszName, b.strText);
        // The keyring file, or its directory as the device's.
        for (const std::string &strRing : {ring, dir.File("ring")}) {
            r = RunTestPkgtool({"inspect", pkg, "--keyring", strRing, "--policy", "required"});
            EXPECT_EQ(r.iStatus, 1);
            EXPECT_TRUE(Contains(r.strOut, b.pszSays)) << r.strOut;
        }
        // Only a device under required takes a floor.
        r = RunTestPkgtool({"inspect", pkg, "--keyring", ring});
        // A revoked key is refused whatever the policy, so that case still gives 1. The version
        // floor counts only under required, so without --policy the same package passes.
        EXPECT_EQ(r.iStatus, std::string(b.pszName) == "version-floor" ? 0 : 1) << r.strOut;
        ASSERT_EQ(system(("rm -rf " + dir.File("ring")).c_str()), 0);
    }

    // 15 table entries leave no room before offset 4096: the trailer.
    std::string full = dir.File("full.bin");
    // Using slot 14 alone makes a table of 15 entries, which fills the header so far that digest
    // and signature have to go to a trailer behind the bodies.
    ASSERT_EQ(RunTestPkgtool({"build", "-o", full, "--pub-version", "B0116P02", "--compat", "N9000", "--image",
                              "14=" + dir.Write("custom", "zip")})
                  .iStatus,
              0);
    r = RunTestPkgtool({"inspect", full, "--keyring", pub});
    EXPECT_EQ(r.iStatus, 0);
    EXPECT_TRUE(Contains(r.strOut, "header digest:   SHA-256, matches (in the trailer)\nsignature:       none\n"))
        << r.strOut;
    // Taken before signing to show that the trailer already has room for the signature: the file
    // must not grow.
    const size_t ulBefore = TempDir::Read(full).size();
    ASSERT_EQ(RunTestPkgtool({"sign", full, "--key", key}).iStatus, 0);
    EXPECT_EQ(TempDir::Read(full).size(), ulBefore) << "the trailer is signed in place";
    r = RunTestPkgtool({"inspect", full, "--keyring", pub});
    EXPECT_EQ(r.iStatus, 0) << r.strOut;
    EXPECT_TRUE(Contains(r.strOut, ", verifies against ")) << r.strOut;
}

// Keys as openssl makes them (SEC1) sign as pkgtool's own do, and what
// pkgtool signs verifies with openssl over the bytes the signature covers.
TEST(Pkgtool, SignaturesAgreeWithOpenssl)
{
    TempDir dir;
    Images img;
    const std::string pkg = dir.File("Program.bin");
    ASSERT_EQ(BuildSample(dir, pkg, &img).iStatus, 0);
    const std::string key = dir.File("o.key");
    const std::string pub = dir.File("o.pem");
    // Needs the openssl program on the path. The && makes the result zero only if both the key was
    // generated and its public half written.
    ASSERT_EQ(system(("openssl ecparam -name prime256v1 -genkey -noout -out '" + key + "' && openssl ec -in '" +
                      key + "' -pubout -out '" + pub + "' 2>/dev/null")
                         .c_str()),
              0);
    ASSERT_EQ(RunTestPkgtool({"sign", pkg, "--key", key}).iStatus, 0);
    EXPECT_EQ(RunTestPkgtool({"inspect", pkg, "--keyring", pub}).iStatus, 0);

    // The block after the table of 6 entries: its DER signature, and every
    // other byte of the file.
    const std::string raw = TempDir::Read(pkg);
    // The table has six entries, so the signature block starts where a seventh would. The DER form
    // of a P-256 signature varies in length, up to 72 bytes, so the length is read from byte 44 of
    // the block and the signature taken from byte 48.
    const size_t ulBlock = TestEntryField(6);
    const size_t ulLen = static_cast<unsigned char>(raw[ulBlock + 44]);
    const std::string sig = dir.Write("sig.der", raw.substr(ulBlock + 48, ulLen));
    // The block can't cover itself, so it is cut out whole, padding included, and what stood
    // before and after it is joined. Leaving in even one byte of it would make openssl refuse the
    // signature.
    const std::string rest = dir.Write("rest.bin", raw.substr(0, ulBlock) + raw.substr(ulBlock + PACKAGE_SIGN_BLOCK_SIZE));
    EXPECT_EQ(system(("openssl dgst -sha256 -verify '" + pub + "' -signature '" + sig + "' '" + rest + "' >/dev/null")
                         .c_str()),
              0);
}

// Names and version texts reach the terminal escaped as the device escapes
// them: no C0 or C1 control byte, no raw byte above 0x7e, the backslash
// written out, so that "\x1b" in the output is not a name's own text.
TEST(PkgtoolInspect, EscapesEveryByteANameCouldUseOnATerminal)
{
    TempDir dir;
    const std::string pkg = dir.File("Program.bin");
    // Tries to colour the terminal, clear it with the single-byte form of the escape sequence, and
    // fake a result line of its own. The literal is split after \x9b because the 2 that follows
    // would otherwise be taken as another hex digit. It ends in a backslash and an x, to look like
    // the start of an escape.
    const std::string strName = "k\x1b[31m\x9b" "2J\r\nresult:          ok\\x";
    ASSERT_EQ(RunTestPkgtool({"build", "-o", pkg, "--pub-version", "B0116P02", "--compat", "N9000", "--image",
                              "3=" + dir.Write("k", "kernel"), "--name", "3=" + strName})
                  .iStatus,
              0);
    PkgtoolRun text = RunTestPkgtool({"inspect", pkg});
    EXPECT_EQ(text.iStatus, 0) << text.strOut;
    // The tool's own newlines are the only control bytes allowed. Reading the text as unsigned
    // char makes 0x9b count as 155, so it fails the upper bound and is printed as that number.
    for (unsigned char c : text.strOut) {
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "raw byte " << static_cast<int>(c);
    }
    // The name's own backslash comes out as \x5c, so the text \x5cx can be told from an escape the
    // tool wrote. CR and LF become \x0d and \x0a, which keeps the faked result on the name's line.
    EXPECT_TRUE(Contains(text.strOut, "k\\x1b[31m\\x9b2J\\x0d\\x0aresult:          ok\\x5cx")) << text.strOut;
}

// The public version's parser takes the two bytes of its type as they
// stand: the JSON object carries them escaped like every other string.
TEST(PkgtoolInspect, EscapesTheParsedPublicVersion)
{
    TempDir dir;
    const std::string pkg = dir.File("Program.bin");
    // The public version has a control byte and a quote where digits belong, so --allow-refused is
    // given to have the package written all the same.
    ASSERT_EQ(RunTestPkgtool({"build", "-o", pkg, "--allow-refused", "--pub-version", "B\x01\"16P02", "--compat",
                              "N9000", "--image", "3=" + dir.Write("k", "kernel")})
                  .iStatus,
              0);
    PkgtoolRun json = RunTestPkgtool({"inspect", "--json", pkg});
    EXPECT_TRUE(Contains(json.strOut, "\"pub_type\": \"\\u0001\\\"000\", \"pub_value\": \"416020000\""))
        << json.strOut;
    // The text form shows the same bytes escaped: none reaches the terminal raw.
    PkgtoolRun text = RunTestPkgtool({"inspect", pkg});
    EXPECT_TRUE(Contains(text.strOut, "(type \\x01\"000, value 416020000")) << text.strOut;
    // Looks through both outputs in full, so a raw byte in some other field that repeats the
    // version would be found too, with its position.
    for (const std::string *pstrOut : {&json.strOut, &text.strOut}) {
        for (size_t i = 0; i < pstrOut->size(); ++i) {
            const unsigned char c = static_cast<unsigned char>((*pstrOut)[i]);
            EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "raw byte " << static_cast<int>(c) << " at " << i;
        }
    }
}
