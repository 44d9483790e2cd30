#include "front/cmdline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/components.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"

namespace {

// Everything one parser call yields, copied out so that a test can inspect it after the argument
// strings and the capture are gone.
struct Parsed {
    int iRet;
    UpdateRequest stRequest;
    std::string unknown;
    std::string console;
};

// Parses "update" followed by the words. The vector holds exactly argc
// entries, so a read past the last word is a heap overflow under the
// sanitizers.
Parsed Parse(const std::vector<std::string> &words, uint32_t ulMask = kBoardMaster)
{
    std::vector<std::string> all = {"update"};
    all.insert(all.end(), words.begin(), words.end());
    int iArgc = static_cast<int>(all.size());
    std::unique_ptr<char *[]> argv(new char *[all.size()]);
    for (size_t i = 0; i < all.size(); ++i) {
        argv[i] = all[i].data();
    }
    Parsed p;
    memset(&p.stRequest, 0, sizeof(p.stRequest));
    char szUnknown[UPDATE_UNKNOWN_SIZE] = {};
    StdoutCapture capture;
    p.iRet = UPDATE_ParseArgs(iArgc, argv.get(), &p.stRequest, szUnknown, ulMask);
    p.console = capture.Finish();
    p.unknown = std::string(szUnknown, strnlen(szUnknown, sizeof(szUnknown)));
    return p;
}

// Mirrors how the parser is expected to fill a field: cut to cap - 1 bytes, then terminated, with
// zeros up to the end. A cap of 0 is not allowed, as cap - 1 would wrap around to a huge size.
void Set(char *psz, size_t cap, const std::string &text)
{
    memset(psz, 0, cap);
    memcpy(psz, text.data(), std::min(text.size(), cap - 1));
}
// The field must be a real array. For a pointer, sizeof would give the size of the pointer and the
// text would be cut to that.
#define SET(field, text) Set((field), sizeof(field), (text))

// The request of a command line that sets nothing: zeros and the defaults.
UpdateRequest Defaults()
{
    UpdateRequest st;
    memset(&st, 0, sizeof(st));
    st.InfoMode = INFO_USAGE;
    st.RebootFlag = 1;
    SET(st.UserName, UPDATE_FTP_USER_DEFAULT);
    SET(st.Password, UPDATE_FTP_PASSWORD_DEFAULT);
    return st;
}

// The length is bounded by the field, so a field without a terminator comes back whole instead of
// being read past its end.
std::string Text(const char *psz, size_t cap)
{
    return std::string(psz, strnlen(psz, cap));
}

// Every field, so that a difference shows by name.
std::string Describe(const UpdateRequest &st)
{
    std::ostringstream os;
    // The selection is a set of bits and reads best in hexadecimal. std::hex stays in force on a
    // stream, so without the std::dec after it an InfoMode of 20 would show as 14.
    os << std::hex << "UpdateType=0x" << st.UpdateType << std::dec << " InfoMode=" << st.InfoMode
       << " TransType=" << st.TransType << " ForceFlag=" << st.ForceFlag
       << " RebootFlag=" << st.RebootFlag << " DebugFlag=" << st.DebugFlag
       << " PathFlag=" << st.PathFlag << " CheckFlag=" << st.CheckFlag
       << " FixFlag=" << st.FixFlag << " FixValue=" << st.FixValue << "\nRemoteAddr=["
       << Text(st.RemoteAddr, sizeof(st.RemoteAddr)) << "] UserName=["
       << Text(st.UserName, sizeof(st.UserName)) << "] Password=["
       << Text(st.Password, sizeof(st.Password)) << "]\nFilePath=["
       << Text(st.FilePath, sizeof(st.FilePath)) << "]\nUrl=[" << Text(st.Url, sizeof(st.Url))
       << "]\nOtaParam=[" << Text(st.OtaParam, sizeof(st.OtaParam)) << "]";
    // The bytes after each terminator stay zero.
    auto tail = [&](const char *name, const char *psz, size_t cap) {
        // A short value written over a longer one without clearing would leave old characters
        // here. A field with no terminator has strnlen equal to cap, so the loop does not run.
        for (size_t i = strnlen(psz, cap); i < cap; ++i) {
            if (psz[i] != '\0') {
                os << "\n" << name << " has bytes after its end";
                // One line per field is enough to make the comparison fail, because the expected
                // request, filled through Set, has no such bytes.
                return;
            }
        }
    };
    tail("RemoteAddr", st.RemoteAddr, sizeof(st.RemoteAddr));
    tail("UserName", st.UserName, sizeof(st.UserName));
    tail("Password", st.Password, sizeof(st.Password));
    tail("FilePath", st.FilePath, sizeof(st.FilePath));
    tail("Url", st.Url, sizeof(st.Url));
    tail("OtaParam", st.OtaParam, sizeof(st.OtaParam));
    return os.str();
}

// One row of a parser table: the words after the program name, the board's component mask and the
// outcome. An empty expect means that the request must equal Defaults, which is also what a
// refused command line leaves.
struct Case {
    std::vector<std::string> words;
    uint32_t ulMask;
    int iRet;
    std::function<void(UpdateRequest &)> expect; // changes from the defaults
    // The parser puts one blank after each unknown word, the last one included, so "-foo" is
    // expected as "-foo ". Rows that omit this member expect no unknown words.
    std::string unknown = "";
};

// Uses EXPECT checks, which do not stop the test, so one failing row does not hide the rows after
// it.
void RunCases(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &w : c.words) {
            // The brackets keep empty words and words with blanks in them recognisable in a
            // failure message.
            line += "[" + w + "]";
        }
        Parsed p = Parse(c.words, c.ulMask);
        UpdateRequest stExpected = Defaults();
        // Calling an empty std::function throws, so rows with nullptr have to skip the call.
        if (c.expect) {
            c.expect(stExpected);
        }
        EXPECT_EQ(p.iRet, c.iRet) << line;
        EXPECT_EQ(Describe(p.stRequest), Describe(stExpected)) << line;
        EXPECT_EQ(p.unknown, c.unknown) << line;
        // Parsing runs before the log is open and prints nothing.
        EXPECT_EQ(p.console, "") << line;
    }
}


const std::string kAddr = "192.168.1.2";

// A component bit that no word sets and no board has.
constexpr uint32_t kUnknownBit = 0x1000;

} // namespace

TEST(ParseArgs, RequestsOfTypicalCommandLines)
{
    RunCases({
        // The road of a typical request.
        {{"-tftp", kAddr, "all"}, kBoardMaster, 0, [](UpdateRequest &e) {
             e.UpdateType = kAllHandedOver;
             SET(e.RemoteAddr, kAddr);
         }},
        {{"-tftp", kAddr, "all", "-loop"}, kBoardMaster, 0, [](UpdateRequest &e) {
             e.UpdateType = COMP_ALL;
             SET(e.RemoteAddr, kAddr);
         }},
        // The board lacks the OEM bit: only kernel, program and web/activex of
        // the group.
        {{"-tftp", kAddr, "all"}, kBoardWithoutOem, 0, [](UpdateRequest &e) {
             e.UpdateType = kAllWithoutOem | COMP_HANDOVER;
             SET(e.RemoteAddr, kAddr);
         }},
        {{"-tftp", kAddr, "-v"}, kBoardMaster, 0, [](UpdateRequest &e) {
             e.InfoMode = INFO_VERSION;
             SET(e.RemoteAddr, kAddr);
         }},
        // No component and no mark: the hand-over bit alone is a package run.
        {{"-tftp", kAddr, "-w"}, kBoardMaster, 0, [](UpdateRequest &e) {
             e.UpdateType = COMP_HANDOVER;
             e.RebootFlag = 0;
             SET(e.RemoteAddr, kAddr);
         }},
        {{"-tftp", kAddr, "-loop"}, kBoardMaster, 0, [](UpdateRequest &e) { SET(e.RemoteAddr, kAddr); }},
        {{"-ftp", "10.0.0.1", "all", "-foo"}, kBoardMaster, -1,
         [](UpdateRequest &e) {
             e.UpdateType = kAllHandedOver;
             e.TransType = TRANS_FTP;
             SET(e.RemoteAddr, "10.0.0.1");
         },
         "-foo "},
        {{"-ota", "http://h/ota", "{\"a\":1}", "all"}, kBoardMaster, 0, [](UpdateRequest &e) {
             e.UpdateType = kAllHandedOver;
             e.TransType = TRANS_OTA;
             SET(e.Url, "http://h/ota");
             SET(e.OtaParam, "{\"a\":1}");
         }},
        {{"-mycloud", "https://h/p.bin", "program"}, kBoardMaster, 0, [](UpdateRequest &e) {
             e.UpdateType = COMP_HANDOVER | COMP_PROGRAM;
             e.TransType = TRANS_MYCLOUD;
             SET(e.Url, "https://h/p.bin");
         }},
        {{"-wait", "-local", "/mnt/usb", "all"}, kBoardMaster, 0, [](UpdateRequest &e) {
             e.UpdateType = kAllHandedOver;
             e.TransType = TRANS_LOCAL;
             e.PathFlag = 1;
             SET(e.FilePath, "/mnt/usb");
         }},
        {{"-local", "/mnt/usb", "all", "-wait"}, kBoardMaster, 0, [](UpdateRequest &e) {
             e.UpdateType = kAllHandedOver;
             e.TransType = TRANS_LOCAL;
             e.PathFlag = 1;
             e.RebootFlag = 0;
             SET(e.FilePath, "/mnt/usb");
         }},
        // A later protocol word overrides an earlier one.
        {{"-ftp", "10.0.0.1", "uImage", "-tftp", kAddr}, kBoardMaster, 0, [](UpdateRequest &e) {
             e.UpdateType = COMP_HANDOVER | COMP_UIMAGE;
             SET(e.RemoteAddr, kAddr);
         }},
        {{"-fix", "1"}, kBoardMaster, 0, [](UpdateRequest &e) {
             e.UpdateType = COMP_HANDOVER;
             e.FixFlag = 1;
             e.FixValue = 1;
         }},
        // "-web" has a count rule but no row: it and its value are unknown.
        {{"-web", "x", "all"}, kBoardMaster, -1, [](UpdateRequest &e) { e.UpdateType = kAllHandedOver; }, "-web x "},
        // No applet of that name: an unknown word.
        {{"-flashcp", "a", "b"}, kBoardMaster, -1, [](UpdateRequest &e) { e.UpdateType = COMP_HANDOVER; },
         "-flashcp a b "},
    });
}

TEST(ParseArgs, ArgumentCountRulesOfTheFirstWord)
{
    struct Rule {
        const char *pszWord;
        int iMin;
        int iMax; // 0: no upper limit
    };
    const Rule aRules[] = {
        {"-tftp", 4, 10}, {"-ftp", 4, 14}, {"-web", 3, 0},  {"-local", 3, 0},
        {"-mycloud", 4, 10}, {"-ota", 5, 11}, {"-fix", 3, 3},
    };
    for (const Rule &r : aRules) {
        for (int iArgc = 2; iArgc <= 20; ++iArgc) {
            // The first word, then words that would change the request if
            // they were read.
            std::vector<std::string> words = {r.pszWord};
            while (static_cast<int>(words.size()) < iArgc - 1) {
                words.push_back(words.size() == 1 ? "1.2.3.4" : "-f");
            }
            bool bFits = iArgc >= r.iMin && (r.iMax == 0 || iArgc <= r.iMax);
            Parsed p = Parse(words);
            if (bFits) {
                EXPECT_EQ(p.stRequest.ForceFlag, iArgc > 3 ? 1 : 0) << r.pszWord << " " << iArgc;
            } else {
                EXPECT_EQ(p.iRet, -1) << r.pszWord << " " << iArgc;
                EXPECT_EQ(Describe(p.stRequest), Describe(Defaults())) << r.pszWord << " " << iArgc;
                EXPECT_EQ(p.unknown, "") << r.pszWord << " " << iArgc;
            }
        }
    }
    // Only the first word has a rule; other first words have none.
    RunCases({
        {{"-tftp", "1.2.3.4"}, kBoardMaster, -1, nullptr},
        {{"-fix"}, kBoardMaster, -1, nullptr},
        {{"-ota", "http://h/ota", "param"}, kBoardMaster, -1, nullptr},
        {{"all", "-tftp", "1.2.3.4"}, kBoardMaster, 0, [](UpdateRequest &e) {
             e.UpdateType = kAllHandedOver;
             SET(e.RemoteAddr, "1.2.3.4");
         }},
        {{"all"}, kBoardMaster, 0, [](UpdateRequest &e) { e.UpdateType = kAllHandedOver; }},
    });
}

TEST(ParseArgs, OptionWords)
{
    const std::string kPath(600, 'p');
    const std::string kUrl(300, 'u');
    RunCases({
        {{"-d", "all"}, kBoardMaster, 0, [](UpdateRequest &e) { e.UpdateType = kAllHandedOver; e.DebugFlag = 1; }},
        {{"-debug", "all"}, kBoardMaster, 0, [](UpdateRequest &e) { e.UpdateType = kAllHandedOver; e.DebugFlag = 1; }},
        {{"-check", "all"}, kBoardMaster, 0, [](UpdateRequest &e) { e.UpdateType = kAllHandedOver; e.CheckFlag = 1; }},
        {{"-c", "all"}, kBoardMaster, 0, [](UpdateRequest &e) { e.UpdateType = kAllHandedOver; e.CheckFlag = 1; }},
        {{"-force", "all"}, kBoardMaster, 0, [](UpdateRequest &e) { e.UpdateType = kAllHandedOver; e.ForceFlag = 1; }},
        {{"-f", "all"}, kBoardMaster, 0, [](UpdateRequest &e) { e.UpdateType = kAllHandedOver; e.ForceFlag = 1; }},
        {{"-w", "-reboot"}, kBoardMaster, 0, [](UpdateRequest &e) { e.UpdateType = COMP_HANDOVER; }},
        {{"-wait", "-r", "-wait"}, kBoardMaster, 0,
         [](UpdateRequest &e) { e.UpdateType = COMP_HANDOVER; e.RebootFlag = 0; }},
        {{"-path", "/srv/fw", "all"}, kBoardMaster, 0, [](UpdateRequest &e) {
             e.UpdateType = kAllHandedOver;
             e.PathFlag = 1;
             SET(e.FilePath, "/srv/fw");
         }},
        {{"-P", "/srv/fw"}, kBoardMaster, 0, [](UpdateRequest &e) {
             e.UpdateType = COMP_HANDOVER;
             e.PathFlag = 1;
             SET(e.FilePath, "/srv/fw");
         }},
        {{"-u", "op", "-password", "secret"}, kBoardMaster, 0, [](UpdateRequest &e) {
             e.UpdateType = COMP_HANDOVER;
             SET(e.UserName, "op");
             SET(e.Password, "secret");
         }},
        {{"-username", std::string(40, 'n'), "-p", std::string(40, 's')}, kBoardMaster, 0,
         [](UpdateRequest &e) {
             e.UpdateType = COMP_HANDOVER;
             SET(e.UserName, std::string(31, 'n'));
             SET(e.Password, std::string(31, 's'));
         }},
        {{"-i"}, kBoardMaster, 0, [](UpdateRequest &e) { e.InfoMode = INFO_INNER_VERSION; }},
        {{"-innerversion"}, kBoardMaster, 0, [](UpdateRequest &e) { e.InfoMode = INFO_INNER_VERSION; }},
        {{"-version"}, kBoardMaster, 0, [](UpdateRequest &e) { e.InfoMode = INFO_VERSION; }},
        {{"-ver"}, kBoardMaster, 0, [](UpdateRequest &e) { e.InfoMode = INFO_VERSION; }},
        {{"-v", "-h"}, kBoardMaster, 0, nullptr},
        {{"-i", "-help"}, kBoardMaster, 0, nullptr},
        // Information words clear the selection; a component word after them
        // selects again, still without the hand-over.
        {{"all", "-v"}, kBoardMaster, 0, [](UpdateRequest &e) { e.InfoMode = INFO_VERSION; }},
        {{"-v", "all"}, kBoardMaster, 0, [](UpdateRequest &e) { e.InfoMode = INFO_VERSION; e.UpdateType = COMP_ALL; }},
        {{"all", "-h", "uImage"}, kBoardMaster, 0, [](UpdateRequest &e) { e.UpdateType = COMP_UIMAGE; }},
        {{"0"}, kBoardMaster, 0, [](UpdateRequest &e) { e.UpdateType = COMP_HANDOVER; }},
        {{"-fix", "0"}, kBoardMaster, 0, [](UpdateRequest &e) { e.UpdateType = COMP_HANDOVER; e.FixFlag = 1; }},
        {{"1", "uImage"}, kBoardMaster, 0, [](UpdateRequest &e) { e.UpdateType = COMP_HANDOVER | COMP_UIMAGE; e.FixValue = 1; }},
        // Values are cut to their fields.
        {{"-local", kPath}, kBoardMaster, 0, [&](UpdateRequest &e) {
             e.UpdateType = COMP_HANDOVER;
             e.TransType = TRANS_LOCAL;
             e.PathFlag = 1;
             SET(e.FilePath, kPath.substr(0, 511));
         }},
        {{"-ota", "http://h/ota", kPath, "all"}, kBoardMaster, 0, [&](UpdateRequest &e) {
             e.UpdateType = kAllHandedOver;
             e.TransType = TRANS_OTA;
             SET(e.Url, "http://h/ota");
             SET(e.OtaParam, kPath.substr(0, 511));
         }},
        {{"-tftp", std::string(40, '1'), "all"}, kBoardMaster, 0, [](UpdateRequest &e) {
             e.UpdateType = kAllHandedOver;
             SET(e.RemoteAddr, std::string(31, '1'));
         }},
        // Exact, case-sensitive words.
        {{"ALL", "-V", "uimage"}, kBoardMaster, -1, [](UpdateRequest &e) { e.UpdateType = COMP_HANDOVER; },
         "ALL -V uimage "},
    });
}

TEST(ParseArgs, ValueWordStandingLastTakesAnEmptyValue)
{
    RunCases({
        {{"-tftp", kAddr, "all", "-u"}, kBoardMaster, 0, [](UpdateRequest &e) {
             e.UpdateType = kAllHandedOver;
             SET(e.RemoteAddr, kAddr);
             SET(e.UserName, "");
         }},
        {{"-tftp", kAddr, "all", "-password"}, kBoardMaster, 0, [](UpdateRequest &e) {
             e.UpdateType = kAllHandedOver;
             SET(e.RemoteAddr, kAddr);
             SET(e.Password, "");
         }},
        {{"all", "-tftp", kAddr, "-ftp"}, kBoardMaster, 0,
         [](UpdateRequest &e) { e.UpdateType = kAllHandedOver; e.TransType = TRANS_FTP; }},
        {{"-tftp", kAddr, "all", "-path"}, kBoardMaster, 0, [](UpdateRequest &e) {
             e.UpdateType = kAllHandedOver;
             e.PathFlag = 1;
             SET(e.RemoteAddr, kAddr);
         }},
        {{"-tftp", kAddr, "all", "-local"}, kBoardMaster, 0, [](UpdateRequest &e) {
             e.UpdateType = kAllHandedOver;
             e.TransType = TRANS_LOCAL;
             e.PathFlag = 1;
             SET(e.RemoteAddr, kAddr);
         }},
        {{"-tftp", kAddr, "all", "-mycloud"}, kBoardMaster, 0, [](UpdateRequest &e) {
             e.UpdateType = kAllHandedOver;
             e.TransType = TRANS_MYCLOUD;
             SET(e.RemoteAddr, kAddr);
         }},
        {{"-tftp", kAddr, "all", "-ota", "http://h/ota"}, kBoardMaster, 0, [](UpdateRequest &e) {
             e.UpdateType = kAllHandedOver;
             e.TransType = TRANS_OTA;
             SET(e.RemoteAddr, kAddr);
             SET(e.Url, "http://h/ota");
         }},
        {{"-tftp", kAddr, "all", "-ota"}, kBoardMaster, 0, [](UpdateRequest &e) {
             e.UpdateType = kAllHandedOver;
             e.TransType = TRANS_OTA;
             SET(e.RemoteAddr, kAddr);
         }},
    });
}

TEST(ParseArgs, ComponentWordsAreMaskedByTheBoard)
{
    struct Word {
        const char *pszWord;
        uint16_t usBits;
    };
    const Word aWords[] = {
        {"program", COMP_PROGRAM},          {"program.img", COMP_PROGRAM},
        {"u-boot", COMP_UBOOT},             {"u-boot.bin", COMP_UBOOT},
        {"uboot", COMP_UBOOT},              {"uImage", COMP_UIMAGE},
        {"config", COMP_CONFIG},            {"config.img", COMP_CONFIG},
        {"activex", COMP_ACTIVEX},          {"activex.img", COMP_ACTIVEX},
        {"tvconfig", COMP_TVCONFIG},        {"tvconfig.img", COMP_TVCONFIG},
        {"slaveuboot", COMP_UBOOT_SLAVE},   {"slavekernel", COMP_UIMAGE_SLAVE},
        {"slaveprogram", COMP_PROGRAM_SLAVE}, {"all", COMP_ALL},
    };
    // Masks of real boards, an empty one and one with a bit no word sets.
    const uint32_t aMasks[] = {kBoardWithSlave | COMP_TVCONFIG, kBoardMaster, kBoardSmall, kBoardWithSlave,
                               kBoardWithTv, kUnknownBit | kBoardWithoutOem, 0x0};
    for (const Word &w : aWords) {
        for (uint32_t ulMask : aMasks) {
            Parsed p = Parse({w.pszWord}, ulMask);
            EXPECT_EQ(p.iRet, 0);
            EXPECT_EQ(p.stRequest.UpdateType, static_cast<uint16_t>((w.usBits & ulMask) | COMP_HANDOVER))
                << w.pszWord << " mask " << std::hex << ulMask;
        }
    }
    // Words add up; the boot logo bit is set by no word.
    Parsed p = Parse({"uImage", "slavekernel", "tvconfig", "config", "-loop"},
                     kBoardWithSlave | COMP_TVCONFIG);
    EXPECT_EQ(p.stRequest.UpdateType, COMP_UIMAGE | COMP_CONFIG | COMP_UIMAGE_SLAVE | COMP_TVCONFIG);
}

TEST(ParseArgs, UnknownWordsFillTheBufferOrAreRefusedWhole)
{
    const std::string kWord(99, 'x'); // 100 bytes with its blank
    // Five words and one of 10 characters fill 511 characters exactly.
    std::vector<std::string> words = {"-tftp", kAddr, "all", kWord, kWord, kWord, kWord, kWord,
                                      "abcdefghij"};
    Parsed p = Parse(words);
    EXPECT_EQ(p.iRet, -1);
    EXPECT_EQ(p.unknown.size(), 511u);
    EXPECT_EQ(p.unknown.substr(500), "abcdefghij ");
    EXPECT_EQ(p.stRequest.UpdateType, kAllHandedOver);

    // One more character does not fit: nothing is cut, the command line is
    // refused and only the defaults remain.
    words.back() = "abcdefghijk";
    p = Parse(words);
    EXPECT_EQ(p.iRet, -1);
    EXPECT_EQ(p.unknown, "");
    EXPECT_EQ(Describe(p.stRequest), Describe(Defaults()));
    // The relaunch then finds no server address and shows the usage text.
    StdoutCapture capture;
    int iRet = UPDATE_CheckRemote(&p.stRequest, kBoardMaster);
    std::string out = capture.Finish();
    EXPECT_EQ(iRet, -1);
    EXPECT_EQ(out.rfind("Update v2.01\n", 0), 0u) << out;

    // A single word longer than the buffer.
    p = Parse({"-tftp", kAddr, "all", std::string(600, 'y')});
    EXPECT_EQ(p.iRet, -1);
    EXPECT_EQ(p.unknown, "");
    EXPECT_EQ(Describe(p.stRequest), Describe(Defaults()));
}

// A download address is taken whole or the command line is refused: a cut
// address would fetch from somewhere else.
TEST(ParseArgs, UrlsThatDoNotFitAreRefused)
{
    const std::string strFits = "https://h/" + std::string(245, 'u');
    const std::string strLong = strFits + "x";
    for (const char *pszMethod : {"-mycloud", "-ota"}) {
        SCOPED_TRACE(pszMethod);
        Parsed p = Parse({pszMethod, strLong, "e30=", "all"});
        EXPECT_EQ(p.iRet, -1);
        EXPECT_EQ(p.unknown, "");
        EXPECT_EQ(Describe(p.stRequest), Describe(Defaults()));
        EXPECT_EQ(p.console, "URL too long: at most 255 characters\n");
        p = Parse({pszMethod, strFits, "e30=", "all"});
        EXPECT_EQ(std::string(p.stRequest.Url), strFits);
    }
}

// The package's updater gets the unknown words back split at blanks: a word
// that would not come back as itself is refused, not handed on.
TEST(ParseArgs, UnknownWordsThatCannotBeHandedOnAreRefused)
{
    for (const std::string &word : {std::string(""), std::string("-x all"), std::string("all "),
                                    std::string(" ")}) {
        Parsed p = Parse({"-local", "/mnt/usb", "program", word});
        EXPECT_EQ(p.iRet, -1) << "[" << word << "]";
        EXPECT_EQ(p.unknown, "") << "[" << word << "]";
        EXPECT_EQ(Describe(p.stRequest), Describe(Defaults())) << "[" << word << "]";
        EXPECT_EQ(p.console, "word \"" + word + "\" cannot be handed to the package's updater\n");
    }
    // A tab is no separator of the parameter string: the word stays whole.
    Parsed p = Parse({"-local", "/mnt/usb", "program", "-x\tall"});
    EXPECT_EQ(p.iRet, -1);
    EXPECT_EQ(p.unknown, "-x\tall ");
    EXPECT_EQ(p.stRequest.UpdateType, COMP_HANDOVER | COMP_PROGRAM);
}

namespace {

// The expected usage text comes in pieces, since the slave rows belong between the last FILE row
// and "OPTION:" and appear only on boards that have the component.
const char kUsageHead[] = "Update v2.01\n"
                          "update software of device.\n\n"
                          "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n\n"
                          "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n\n"
                          "PROTOCOL:\n"
                          "        -tftp           load remote file with tftp protocol\n"
                          "        -ftp            load remote file with  ftp protocol\n"
                          "        -local          load file from local path\n"
                          "        -mycloud        load file from cloud\n"
                          "        -ota            load file from ota\n"
                          "FILE:\n"
                          "        all             update uImage, program and webctrl of device\n"
                          "        uImage          update uImage  of device\n"
                          "        program         update program of device\n"
                          "        config          update config of device\n"
                          "        u-boot          update u-boot  of device\n"
                          "        activex         update activex and logo of device\n";
// The three slave rows depend on the mask bits 0x100, 0x200 and 0x400, in this order.
const char kSlaveUboot[] = "        slaveuboot      update slave uboot of device\n";
const char kSlaveKernel[] = "        slavekernel     update slave kernel of device\n";
const char kSlaveProgram[] = "        slaveprogram    update slave program of device\n";
const char kUsageTail[] = "OPTION:\n"
                          "        -username ftp username to be used\n"
                          "        -password ftp password to be used\n"
                          "        -reboot   reboot  device after update\n"
                          "        -wait     not reboot device after update\n"
                          "        -force    force update and ignore version\n"
                          "        -path     path of files in tftp or ftp server\n"
                          "        -help     print help\n";

} // namespace

TEST(Usage, RowsByteForByteWithSlaveRowsByBoard)
{
    struct Case {
        uint32_t ulMask;
        std::string slaveRows;
    };
    const Case aCases[] = {
        {kBoardMaster, ""},
        {0x0, ""},
        {kBoardWithSlave, std::string(kSlaveUboot) + kSlaveKernel + kSlaveProgram},
        {kUnknownBit | COMP_UBOOT_SLAVE, kSlaveUboot},
        {COMP_UIMAGE_SLAVE, kSlaveKernel},
        {COMP_UBOOT_SLAVE | COMP_PROGRAM_SLAVE, std::string(kSlaveUboot) + kSlaveProgram},
    };
    for (const Case &c : aCases) {
        StdoutCapture capture;
        UPDATE_PrintUsage(c.ulMask);
        std::string out = capture.Finish();
        EXPECT_EQ(out, std::string(kUsageHead) + c.slaveRows + kUsageTail)
            << std::hex << c.ulMask;
    }
}

TEST(Usage, VersionPrintoutsFromTheIdentityFiles)
{
    TempDir dir;
    // INN supplies the "Inerversion" line, PUB the "Current version" line up to its first blank,
    // so " extra" is dropped, and BUILD the date and time.
    std::string version = dir.Write("version", "INN:4.02.11.0105\n"
                                               "PUB:V4.02.R11 extra\n"
                                               "BUILD:2026-01-05 07:03:09\n");
    std::string board = dir.Write("board_type", "NVR-X8\n");
    std::string uboot = dir.Write("uboot_rev", "2010.06-r3\n");
    // With neither an INN nor a BUILD line, this file shows how single missing values are printed.
    std::string noVersion = dir.Write("version_nobuild", "PUB:V4.02.R11\n");
    // Only a path: nothing is written there, so opening it fails.
    std::string missing = dir.File("missing");
    struct Case {
        // Takes the same values as InfoMode in the request: 0 for the inner version alone, 20 for
        // the full list, 30 for no output.
        int iMode;
        std::string versionPath;
        std::string boardPath;
        std::string expected;
    };
    // A file that cannot be read does not stop the printout; the lines from the other files still
    // follow. An empty date and time leave two blanks after "Build date:", one from the label and
    // one that separates the two values.
    const Case aCases[] = {
        {0, version, board, "Inerversion: 4.02.11.0105\n"},
        {20, version, board,
         "Current version: V4.02.R11\n"
         "Inerversion: 4.02.11.0105\n"
         "Board type: NVR-X8\n"
         "Uboot version: 2010.06-r3\n"
         "Build date: 2026-01-05 07:03:09\n"},
        // Values that cannot be read: "Unknown", or an empty date and time.
        {20, noVersion, missing,
         "Current version: V4.02.R11\n"
         "Inerversion: Unknown\n"
         "Board type: Unknown\n"
         "Uboot version: 2010.06-r3\n"
         "Build date:  \n"},
        // The version file's own failure report comes first.
        {20, missing, board,
         "open version file error\n"
         "Current version: Unknown\n"
         "Inerversion: Unknown\n"
         "Board type: NVR-X8\n"
         "Uboot version: 2010.06-r3\n"
         "Build date:  \n"},
        {0, missing, board, "open version file error\nInerversion: Unknown\n"},
        {30, version, board, ""},
    };
    for (const Case &c : aCases) {
        StdoutCapture capture;
        UPDATE_ShowVersionAt(c.versionPath.c_str(), c.boardPath.c_str(), uboot.c_str(), c.iMode);
        EXPECT_EQ(capture.Finish(), c.expected) << c.iMode << " " << c.versionPath;
    }
}

TEST(Address, DottedFormCheck)
{
    struct Case {
        const char *pszAddr;
        int iRet;
        const char *pszConsole;
    };
    const Case aCases[] = {
        {"192.168.1.10", 0, ""},
        {"999.0.0.1", 0, ""},
        {"0.0.0.0", 0, ""},
        {"1.22.333.4", 0, ""},
        {"1.2.3", -1, "ip address  error(i)\n"},
        {"1.2.3.4.5", -1, "ip address  error(i)\n"},
        {"1.2.3.", -1, "ip address  error(i)\n"},
        {"1.2.3.1234", -1, "ip address  error(i)\n"},
        {"", -1, "ip address  error(i)\n"},
        {"1..2.3", -1, "ip address  error(j)\n"},
        {".1.2.3", -1, "ip address  error(j)\n"},
        {"1234.1.1.1", -1, "ip address  error(j)\n"},
        {"1.2.3.4a", -1, ""},
        {" 1.2.3.4", -1, ""},
        {"1.2.3.-4", -1, ""},
        {"1.2.3.4\n", -1, ""},
        {"::1", -1, ""},
    };
    for (const Case &c : aCases) {
        StdoutCapture capture;
        int iRet = FUNC_CheckIpAddr(c.pszAddr);
        std::string out = capture.Finish();
        EXPECT_EQ(iRet, c.iRet) << c.pszAddr;
        EXPECT_EQ(out, c.pszConsole) << c.pszAddr;
    }
}

TEST(Address, RemoteCheckByTransfer)
{
    const std::string kUsage = std::string(kUsageHead) + kUsageTail;
    struct Case {
        uint16_t usTrans;
        const char *pszAddr;
        int iRet;
        std::string console;
    };
    const Case aCases[] = {
        {TRANS_LOCAL, "", 0, ""},
        {TRANS_MYCLOUD, "", 0, ""},
        {TRANS_OTA, "not an address", 0, ""},
        {TRANS_TFTP, "", -1, kUsage},
        {TRANS_FTP, "", -1, kUsage},
        {TRANS_TFTP, "192.168.1.2", 0, ""},
        {TRANS_FTP, "10.0.0.1", 0, ""},
        {TRANS_TFTP, "1.2.3", -1, "ip address  error(i)\ninvalid remote address: 1.2.3\n"},
        {TRANS_FTP, "host.example", -1, "invalid remote address: host.example\n"},
        // The single images' tftp type and types no word makes ask for a server.
        {TRANS_TFTP_IMAGE, "", -1, kUsage},
        {7, "10.0.0.1", 0, ""},
    };
    for (const Case &c : aCases) {
        UpdateRequest st = Defaults();
        st.TransType = c.usTrans;
        SET(st.RemoteAddr, c.pszAddr);
        StdoutCapture capture;
        int iRet = UPDATE_CheckRemote(&st, kBoardMaster);
        std::string out = capture.Finish();
        EXPECT_EQ(iRet, c.iRet) << c.usTrans << " " << c.pszAddr;
        EXPECT_EQ(out, c.console) << c.usTrans << " " << c.pszAddr;
    }
}
