/*
 * Runs programs against an emulated flash chip and gives tests their output and the log of flash
 * operations. A SimBoard owns a temporary directory; Describe writes the emulator's configuration
 * and has to come before Run, which passes its path to the child together with the preloaded
 * emulator library. RunUpdate and Probe only put a program name in front of the arguments and go
 * through Run. Afterwards OpLog reads the log, and OpLines and Violations pick lines from it.
 */
#include "support/mtdsim_harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <mtd/mtd-user.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace mtdsim_test {

namespace {
constexpr int CHILD_SECONDS = 120;
// Counts stdout and stderr together: 16777216 bytes.
constexpr size_t CHILD_OUTPUT_MAX = 16 * 1024 * 1024;
} // namespace

std::string MtdRequestError(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::string("cannot open ") + path;
    }
    mtd_info_t stInfo;
    int iRet = ioctl(fd, MEMGETINFO, &stInfo);
    // The message is taken before close, which may change errno.
    std::string strError = iRet == 0 ? "no error" : strerror(errno);
    close(fd);
    return strError;
}

std::string UpdateBinary()
{
    return UPDATE_TEST_BINARY_DIR "/src/update";
}

std::string ProbeBinary()
{
    return UPDATE_MTDSIM_PROBE;
}

std::string MtdsimLibrary()
{
    return UPDATE_MTDSIM_LIBRARY;
}

SimBoard::SimBoard()
{
    const char *pszTmp = getenv("TMPDIR");
    std::string pattern = std::string(pszTmp != nullptr && pszTmp[0] != '\0' ? pszTmp : "/tmp") +
                          "/mtdsim-XXXXXX";
    // mkdtemp writes the final name into its argument, so it needs a writable, NUL-terminated
    // copy. If it fails, m_dir stays empty and the destructor removes nothing.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        return;
    }
    m_dir = buf.data();
}

// remove takes files and empty directories alike; FTW_DEPTH in the destructor makes sure a
// directory comes after its contents.
static int RemoveEntry(const char *pszPath, const struct stat *, int, struct FTW *)
{
    return remove(pszPath);
}

SimBoard::~SimBoard()
{
    if (!m_dir.empty()) {
        nftw(m_dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

// Replaces each @DIR@ with the board's directory: with m_dir "/tmp/d", "@DIR@/a" becomes
// "/tmp/d/a". The file is truncated on opening, so a second call replaces the first description.
void SimBoard::Describe(const std::string &text) const
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 5, "@DIR@") == 0) {
            out += m_dir;
            i += 5;
        } else {
            out += text[i++];
        }
    }
    // The leading newline keeps this entry on a line of its own when text does not end with one.
    out += "\noplog path=" + m_dir + "/ops.log\n";
    std::ofstream(ConfigPath()) << out;
}

std::string SimBoard::OpLog() const
{
    return ReadText(Path("ops.log"));
}

ChildResult SimBoard::Run(const std::vector<std::string> &argv) const
{
    ChildResult result;
    std::vector<std::string> env;
    std::string asan = "detect_leaks=1";
    for (char **ppsz = environ; *ppsz != nullptr; ++ppsz) {
        std::string entry = *ppsz;
        // Inherited values are dropped so that the child sees just the ones added below.
        if (entry.rfind("LD_PRELOAD=", 0) == 0 || entry.rfind("MTDSIM_CONFIG=", 0) == 0) {
            continue;
        }
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
            // Skips the 13 characters of "ASAN_OPTIONS=". The caller's options replace the default
            // above and are extended below.
            asan = entry.substr(13);
            continue;
        }
        env.push_back(entry);
    }
    std::vector<std::string> args = argv;
#if defined(UPDATE_TEST_EMULATOR)
    // A device build's programs run under qemu-user, and the emulator (built
    // for the target) is preloaded into the program, not into qemu.
    args.insert(args.begin(), {UPDATE_TEST_EMULATOR, "-E", "LD_PRELOAD=" + MtdsimLibrary()});
#else
    env.push_back("LD_PRELOAD=" + MtdsimLibrary());
#endif
    env.push_back("MTDSIM_CONFIG=" + ConfigPath());
    // The sanitizer runtime wants to be loaded first; the emulator must
    // come first to see the calls, so that check is off for these children.
    env.push_back("ASAN_OPTIONS=" + asan + ":verify_asan_link_order=0");

    // The pointers lead into args and env, so neither may change from here to the execve.
    std::vector<char *> cargv;
    for (const std::string &arg : args) {
        cargv.push_back(const_cast<char *>(arg.c_str()));
    }
    cargv.push_back(nullptr);
    std::vector<char *> cenv;
    for (const std::string &entry : env) {
        cenv.push_back(const_cast<char *>(entry.c_str()));
    }
    cenv.push_back(nullptr);

    int aiOut[2];
    int aiErr[2];
    if (pipe2(aiOut, O_CLOEXEC) != 0 || pipe2(aiErr, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(aiOut[1], 1);
        dup2(aiErr[1], 2);
        int iNull = open("/dev/null", O_RDONLY);
        if (iNull >= 0) {
            dup2(iNull, 0);
        }
        // Relative paths in the arguments thus resolve inside the board's directory. Status 126
        // marks a failure here, 127 one of execve.
        if (chdir(m_dir.c_str()) != 0) {
            _exit(126);
        }
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    close(aiOut[1]);
    close(aiErr[1]);
    struct pollfd astPoll[2] = {{aiOut[0], POLLIN, 0}, {aiErr[0], POLLIN, 0}};
    std::string *apOut[2] = {&result.out, &result.err};
    int iOpen = 2;
    // A program that never ends (a loop that does not advance, printing its
    // progress for ever) fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(CHILD_SECONDS);
    while (iOpen > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Looked at before each poll, so a child that keeps printing is caught as well as a silent
        // one.
        if (left.count() <= 0 || result.out.size() + result.err.size() > CHILD_OUTPUT_MAX) {
            ADD_FAILURE() << argv[0] << " still running after " << CHILD_SECONDS << " s or "
                          << CHILD_OUTPUT_MAX << " bytes of output: killed";
            kill(pid, SIGKILL);
            break;
        }
        int iReady = poll(astPoll, 2, static_cast<int>(left.count()));
        if (iReady < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (astPoll[i].fd < 0 || astPoll[i].revents == 0) {
                continue;
            }
            char buf[4096];
            ssize_t lRet = read(astPoll[i].fd, buf, sizeof(buf));
            if (lRet > 0) {
                apOut[i]->append(buf, static_cast<size_t>(lRet));
            } else if (lRet == 0 || errno != EINTR) {
                close(astPoll[i].fd);
                astPoll[i].fd = -1;
                --iOpen;
            }
        }
    }
    // Closes what a kill or a failed poll left open; pipes read to their end are already -1.
    for (const struct pollfd &stPoll : astPoll) {
        if (stPoll.fd >= 0) {
            close(stPoll.fd);
        }
    }
    int iWait = 0;
    while (waitpid(pid, &iWait, 0) < 0 && errno == EINTR) {
    }
    // The child killed above reports 128 + 9 = 137.
    result.iStatus = WIFEXITED(iWait) ? WEXITSTATUS(iWait) : 128 + WTERMSIG(iWait);
    return result;
}

ChildResult SimBoard::RunUpdate(const std::vector<std::string> &args) const
{
    std::vector<std::string> argv{UpdateBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
}

ChildResult SimBoard::Probe(const std::string &device,
                            const std::vector<std::string> &commands) const
{
    std::vector<std::string> argv{ProbeBinary(), device};
    argv.insert(argv.end(), commands.begin(), commands.end());
    return Run(argv);
}

// A file that cannot be opened gives an empty result, the same as an empty file.
Bytes ReadBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string &path, const Bytes &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes repeatable test data with a linear congruential generator: the same seed gives the same
// bytes, and seed 0 starts with 0xdc.
Bytes Pattern(size_t ulLen, unsigned int uiSeed)
{
    Bytes data(ulLen);
    unsigned int uiState = uiSeed * 2654435761U + 12345U;
    for (size_t i = 0; i < ulLen; ++i) {
        uiState = uiState * 1103515245U + 12345U;
        // Bits 16 to 23 are used because the lowest bits of such a generator repeat after short
        // periods.
        unsigned char uc = static_cast<unsigned char>(uiState >> 16);
        // Erased flash reads as 0xff, so without this a data byte could look like an erased one;
        // 0x00 is kept out too.
        data[i] = uc == 0x00 || uc == 0xff ? 0x5a : uc;
    }
    return data;
}

std::vector<std::string> OpLines(const std::string &oplog, const std::string &word)
{
    std::vector<std::string> lines;
    std::istringstream in(oplog);
    std::string line;
    while (std::getline(in, line)) {
        // The added space makes the whole first word count: "erase" does not pick a line starting
        // with "erased".
        if (line.rfind(word + " ", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::vector<std::string> Violations(const std::string &oplog)
{
    return OpLines(oplog, "violation");
}

} // namespace mtdsim_test
