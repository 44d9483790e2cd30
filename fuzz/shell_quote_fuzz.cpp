// Shell quoting of outside values: whatever the text, the quoted form is one
// shell word that the shell turns back into exactly the text, and the
// "quoted only when needed" form is a plain name or that same word. The
// model reads the word as the shell's rules do (single quotes keep every
// byte, a backslash outside quotes keeps the next); on a sample of inputs
// (every Nth, N from FUZZ_SHELL_SAMPLE, 0 = never) the real shells named in
// FUZZ_SHELLS (default /bin/sh) echo the word back through printf.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "base/shell_quote.h"
#include "fuzz_util.h"

extern char **environ;

namespace {

// One shell word made of plain bytes, '...' and \x: false when anything
// else (a blank, an operator, an expansion) would make it more or other
// than one literal word.
bool Unquote(const std::string &word, std::string &out)
{
    out.clear();
    if (word.empty()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        if (c == '\'') {
            size_t end = word.find('\'', i + 1);
            if (end == std::string::npos) return false;
            out += word.substr(i + 1, end - i - 1);
            i = end;
        } else if (c == '\\') {
            if (i + 1 >= word.size()) return false;
            out += word[++i];
        } else if (std::strchr(" \t\n|&;<>()$`\"*?[]#~=%{}!", c) != nullptr) {
            // '=' '%' '{' '}' '!' are harmless in most places, but a plain
            // word never needs them.
            return false;
        } else {
            out += c;
        }
    }
    return true;
}

// What the shell prints for printf %s WORD: 1, or 0 when it printed
// something and failed, or -1 when it could not be started at all (a busy
// machine out of processes is no disagreement).
int ShellEcho(const char *shell, const std::string &word, std::string &out)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::string script = "printf %s " + word;
    const char *argv[] = {shell, "-c", script.c_str(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, shell, &fa, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out.clear();
    char buf[4096];
    // libFuzzer's timeout alarm interrupts the reads and the wait.
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    pid_t got = -1;
    while (rc == 0 && (got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (rc != 0 || got != pid) return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

long g_sample = 0;
std::vector<std::string> g_shells;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *sample = getenv("FUZZ_SHELL_SAMPLE");
    g_sample = sample ? std::strtol(sample, nullptr, 10) : 0;
    const char *shells = getenv("FUZZ_SHELLS");
    std::string list = shells && *shells ? shells : "/bin/sh";
    size_t at = 0;
    while (at <= list.size()) {
        size_t colon = list.find(':', at);
        if (colon == std::string::npos) colon = list.size();
        if (colon > at) g_shells.push_back(list.substr(at, colon - at));
        at = colon + 1;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static unsigned long s_runs = 0;
    fuzz::Input in(data, size);
    size_t cap = in.Byte() * 8 + in.Byte();
    std::string text = fuzz::NoNul(in.Rest());

    // The quoted word: '...' with each ' as '\'' : 2 + len + 3 per quote.
    size_t quotes = 0;
    for (char c : text) quotes += c == '\'';
    size_t need = text.size() + 2 + 3 * quotes + 1;
    std::vector<char> out(cap + 1, 'x');
    bool ok = shell_quote::Quote(text.c_str(), out.data(), cap);
    FUZZ_CHECK(ok == (cap >= need), "%zu bytes for a word of %zu", cap, need);
    if (!ok) {
        FUZZ_CHECK(cap == 0 || out[0] == '\0', "a refused word left text behind");
        return 0;
    }
    std::string word = out.data();
    std::string back;
    FUZZ_CHECK(Unquote(word, back) && back == text, "quoted \"%s\" as %s", text.c_str(), word.c_str());

    // Appended after a command, only when needed.
    char cmd[2048] = "echo ";
    if (shell_quote::AppendWord(cmd, sizeof cmd, text.c_str())) {
        std::string added = cmd + 5;
        FUZZ_CHECK(Unquote(added, back) && back == text, "word \"%s\" as %s", text.c_str(),
                   added.c_str());
    } else {
        FUZZ_CHECK(std::strcmp(cmd, "echo ") == 0, "a refused word changed the command");
    }

    if (g_sample > 0 && ++s_runs % static_cast<unsigned long>(g_sample) == 0) {
        for (const auto &shell : g_shells) {
            std::string echoed;
            int ran = ShellEcho(shell.c_str(), word, echoed);
            if (ran < 0) continue;
            FUZZ_CHECK(ran == 1 && echoed == text,
                       "%s gave back \"%s\" for %s", shell.c_str(), echoed.c_str(), word.c_str());
        }
    }
    return 0;
}
