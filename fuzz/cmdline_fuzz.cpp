// The command line and the relaunch's words. Any argument vector parses
// without reading past its end and fills only terminated fields. When it
// goes to the package's own updater, the parameter string holds the words
// the encoder's rules give, and the launch command, read back with the
// shell's word rules, starts the second stage with words that parse to the
// same request: the components (when they have a word), force, reboot,
// check-only and diagnostic kept, the package directory as given, and the
// same words unknown to this updater.
#include <cstring>

#include "flash/board_profile.h"
#include "front/cmdline.h"
#include "front/relaunch.h"
#include "fuzz_util.h"

namespace {

// Shell words of a command made of plain bytes, '...' and \x, with ';'
// standing alone between commands (given as kSeparator, which no word can
// be). false for anything else.
const std::string kSeparator(1, '\0');

bool SplitCommand(const std::string &cmd, std::vector<std::string> &words)
{
    words.clear();
    std::string word;
    bool inWord = false;
    for (size_t i = 0; i < cmd.size(); ++i) {
        char c = cmd[i];
        if (c == ' ') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else if (c == ';') {
            if (inWord) words.push_back(word);
            words.push_back(kSeparator);
            word.clear();
            inWord = false;
        } else if (c == '\'') {
            size_t end = cmd.find('\'', i + 1);
            if (end == std::string::npos) return false;
            word += cmd.substr(i + 1, end - i - 1);
            inWord = true;
            i = end;
        } else if (c == '\\') {
            if (i + 1 >= cmd.size()) return false;
            word += cmd[++i];
            inWord = true;
        } else if (std::strchr("\t\n|&<>()$`\"*?[]#~", c) != nullptr) {
            return false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return true;
}

// The component word of an exact mask, as the second stage must read it.
bool HasComponentWord(uint32_t mask)
{
    switch (mask) {
    case 0x001: case 0x002: case 0x004: case 0x008: case 0x020:
    case 0x100: case 0x200: case 0x400: case 0x0a3:
        return true;
    default:
        return false;
    }
}

struct Parsed {
    UpdateRequest req;
    char unknown[UPDATE_UNKNOWN_SIZE];
    int ret;
};

void Parse(const std::vector<std::string> &words, uint32_t support, Parsed &out)
{
    std::vector<std::vector<char>> store;
    for (const auto &w : words) store.emplace_back(w.c_str(), w.c_str() + w.size() + 1);
    std::vector<char *> argv;
    for (auto &s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::memset(&out, 0, sizeof out);
    out.ret = UPDATE_ParseArgs(static_cast<int>(words.size()), argv.data(), &out.req, out.unknown,
                               support);
    for (const char *f : {out.req.RemoteAddr, out.req.UserName, out.req.Password}) {
        FUZZ_CHECK(strnlen(f, REQ_ADDR_SIZE) < REQ_ADDR_SIZE, "an unterminated field");
    }
    FUZZ_CHECK(strnlen(out.req.FilePath, REQ_PATH_SIZE) < REQ_PATH_SIZE, "FilePath unterminated");
    FUZZ_CHECK(strnlen(out.req.Url, REQ_URL_SIZE) < REQ_URL_SIZE, "Url unterminated");
    FUZZ_CHECK(strnlen(out.req.OtaParam, REQ_OTA_PARAM_SIZE) < REQ_OTA_PARAM_SIZE,
               "OtaParam unterminated");
    FUZZ_CHECK(strnlen(out.unknown, UPDATE_UNKNOWN_SIZE) < UPDATE_UNKNOWN_SIZE,
               "unknown words unterminated");
}

// Words the fuzzer combines most often: the vocabulary itself.
const char *const kWords[] = {
    "-tftp", "-ftp", "-web", "-local", "-mycloud", "-ota", "-fix", "-version", "-ver", "-v",
    "-i", "-innerversion", "-d", "-debug", "-help", "-h", "-check", "-c", "-reboot", "-r",
    "-wait", "-w", "-force", "-f", "-path", "-P", "program", "program.img", "u-boot",
    "u-boot.bin", "uboot", "uImage", "config", "config.img", "activex", "activex.img",
    "tvconfig", "tvconfig.img", "slaveuboot", "slavekernel", "slaveprogram", "all", "-loop",
    "-u", "-username", "-p", "-password", "0", "1", "192.168.1.2", "/mnt/usb", "-newopt",
};

} // namespace

FUZZ_QUIET_CONSOLE_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    uint8_t board = in.Byte();
    const FlashProfileKey *key = FUNC_FindProfile(board % 10);
    uint32_t support = key != nullptr ? key->Profile->SupportMask : in.U32() & 0xfff;
    std::string dir = fuzz::NoNul(in.Until('\n')).substr(0, 300);
    if (dir.empty()) dir = "/tmp";
    // Words: a byte below 0x20 picks a vocabulary word, else a text up to '\n'.
    std::vector<std::string> words = {"update"};
    while (!in.Done() && words.size() < 24) {
        uint8_t pick = in.Byte();
        if (pick < sizeof kWords / sizeof kWords[0]) {
            words.push_back(kWords[pick]);
        } else {
            words.push_back(fuzz::NoNul(in.Until('\n')));
        }
    }

    Parsed first;
    Parse(words, support, first);
    if (first.ret != -1) return 0;

    char para[UPDATE_PARA_SIZE] = {0};
    if (UPDATE_EncodePara(&first.req, first.unknown, para) != 0) {
        FUZZ_CHECK(para[0] == '\0', "a refused parameter string left \"%s\"", para);
        return 0;
    }
    uint32_t mask = first.req.UpdateType & ~static_cast<uint32_t>(COMP_HANDOVER);

    char cmd[RELAUNCH_CMD_SIZE];
    if (relaunch::BuildLaunchCmd(RELAUNCH_UPDATER_PATH, dir.c_str(), para, cmd, sizeof cmd) != 0) {
        return 0;
    }
    std::vector<std::string> shell;
    FUZZ_CHECK(SplitCommand(cmd, shell), "not plain shell words: %s", cmd);
    FUZZ_CHECK(shell.size() >= 9 && shell[0] == "chmod" && shell[1] == "+x" &&
                   shell[2] == RELAUNCH_UPDATER_PATH && shell[3] == kSeparator &&
                   shell[4] == RELAUNCH_UPDATER_PATH && shell[5] == "update" &&
                   shell[6] == "-local" && shell[7] == dir && shell.back() == "-loop",
               "launch command %s", cmd);
    for (size_t i = 8; i < shell.size(); ++i) {
        FUZZ_CHECK(shell[i] != kSeparator, "a second command in %s", cmd);
    }

    // The second stage, as the process entry hands it to the parser.
    std::vector<std::string> second(shell.begin() + 5, shell.end());
    Parsed stage;
    Parse(second, support, stage);
    const UpdateRequest &a = first.req, &b = stage.req;
    uint32_t want = HasComponentWord(mask) ? mask : 0;
    FUZZ_CHECK(b.UpdateType == want, "components 0x%x became 0x%x (%s)", mask, b.UpdateType, cmd);
    FUZZ_CHECK(b.TransType == TRANS_LOCAL && b.PathFlag == 1 && dir.compare(0, REQ_PATH_SIZE - 1, b.FilePath) == 0,
               "package directory \"%s\" became \"%s\"", dir.c_str(), b.FilePath);
    FUZZ_CHECK(b.ForceFlag == (a.ForceFlag == 1 ? 1 : 0), "force %d became %d", a.ForceFlag,
               b.ForceFlag);
    FUZZ_CHECK(b.RebootFlag == (a.RebootFlag == 0 ? 0 : 1), "reboot %d became %d", a.RebootFlag,
               b.RebootFlag);
    // A check-only or diagnostic request stays one: the second stage must
    // never install what was only to be checked.
    FUZZ_CHECK(b.CheckFlag == (a.CheckFlag == 1 ? 1 : 0) && b.DebugFlag == (a.DebugFlag == 1 ? 1 : 0),
               "check %d debug %d became %d %d", a.CheckFlag, a.DebugFlag, b.CheckFlag, b.DebugFlag);
    FUZZ_CHECK(std::strcmp(first.unknown, stage.unknown) == 0,
               "unknown words \"%s\" became \"%s\"", first.unknown, stage.unknown);
    return 0;
}
