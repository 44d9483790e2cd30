/*
 * Starts devsim as a child process with a temporary directory of its own, collects its two output
 * streams and turns its JSON report into a tree that tests query. RunDevsim makes the directory,
 * builds the arguments, forks, drains both pipes until they close, reaps the child and passes the
 * report text to Json::Parse, where a recursive-descent parser fills the tree. The returned
 * DevsimReport owns the directory, so files under it can be read only while the report lives; its
 * destruction, or a move into it, removes them unless DEVSIM_TEST_KEEP is set.
 */
#include "support/devsim_harness.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef UPDATE_TEST_BINARY_DIR
// Without a directory from the build, devsim is looked for relative to the working directory.
#define UPDATE_TEST_BINARY_DIR "."
#endif

namespace devsim_test {

namespace {
// Failed lookups return a reference to this one object, so a chain such as Root["exit"]["code"]
// needs no checks between its steps.
const Json kNull;
}

// Searches in document order, so the first of several equal names wins. A value that is no object
// has no members and gives null.
const Json &Json::operator[](const std::string &key) const
{
    for (const auto &m : m_members) {
        if (m.first == key) return m.second;
    }
    return kNull;
}

// A negative index from the int overload becomes a huge size_t here and so reads as null.
const Json &Json::operator[](size_t index) const
{
    return m_type == Array && index < m_items.size() ? m_items[index] : kNull;
}

size_t Json::Size() const
{
    return m_type == Array ? m_items.size() : m_type == Object ? m_members.size() : 0;
}

// One cursor, m_pos, runs through the text: a method that succeeds leaves it just past what it
// consumed, one that fails leaves it where it stopped, which gives the offset in the error. The
// text is held by reference and must outlive the parser.
class JsonParser {
public:
    explicit JsonParser(const std::string &text) : m_text(text) {}

    bool Whole(Json &out, std::string &err)
    {
        if (!Value(out, 0)) {
            err = m_err + " at offset " + std::to_string(m_pos);
            return false;
        }
        Space();
        // Only white space may follow the value: "{} x" fails at offset 3.
        if (m_pos != m_text.size()) {
            err = "text after the value at offset " + std::to_string(m_pos);
            return false;
        }
        return true;
    }

private:
    bool Fail(const char *why)
    {
        m_err = why;
        return false;
    }

    void Space()
    {
        while (m_pos < m_text.size() && std::strchr(" \t\r\n", m_text[m_pos])) ++m_pos;
    }

    bool Literal(const char *word)
    {
        // Compares only the word's own length; in "truex" the word passes and the x is then
        // rejected by whoever expects a comma, a bracket or the end.
        size_t n = std::strlen(word);
        if (m_text.compare(m_pos, n, word) != 0) return Fail("unknown word");
        m_pos += n;
        return true;
    }

    // Appends one code point as one to four bytes: 0x20ac takes the third branch and becomes e2 82
    // ac.
    static void Utf8(std::string &out, unsigned long cp)
    {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    bool Hex4(unsigned long &cp)
    {
        // This one check covers the four unchecked reads in the loop below.
        if (m_pos + 4 > m_text.size()) return Fail("short \\u escape");
        cp = 0;
        for (int i = 0; i < 4; ++i) {
            char c = m_text[m_pos++];
            cp <<= 4;
            if (c >= '0' && c <= '9') cp |= static_cast<unsigned long>(c - '0');
            else if (c >= 'a' && c <= 'f') cp |= static_cast<unsigned long>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') cp |= static_cast<unsigned long>(c - 'A' + 10);
            else return Fail("bad \\u escape");
        }
        return true;
    }

    bool StringValue(std::string &out)
    {
        // The caller has already seen the quote at m_pos; characters are appended to out, which
        // therefore has to start empty.
        ++m_pos;  // the opening quote
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_pos >= m_text.size()) break;
            char e = m_text[m_pos++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned long cp = 0;
                if (!Hex4(cp)) return false;
                // Code points above 0xffff come as two escapes, each carrying ten bits: d83d and
                // de00 give 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
                if (cp >= 0xd800 && cp < 0xdc00 && m_text.compare(m_pos, 2, "\\u") == 0) {
                    m_pos += 2;
                    unsigned long lo = 0;
                    if (!Hex4(lo)) return false;
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                }
                Utf8(out, cp);
                break;
            }
            default:
                return Fail("bad escape");
            }
        }
        return Fail("unterminated string");
    }

    // Picks the kind of value from its first character. Members and items are appended, so out
    // must be a fresh Json, as Parse and the nested calls provide.
    bool Value(Json &out, int depth)
    {
        // Bounds the recursion: the outermost value has depth 0, so 65 levels pass and the next
        // one fails.
        if (depth > 64) return Fail("nested too deeply");
        Space();
        if (m_pos >= m_text.size()) return Fail("value expected");
        char c = m_text[m_pos];
        if (c == '{') {
            out.m_type = Json::Object;
            ++m_pos;
            Space();
            if (m_pos < m_text.size() && m_text[m_pos] == '}') {
                ++m_pos;
                return true;
            }
            for (;;) {
                Space();
                if (m_pos >= m_text.size() || m_text[m_pos] != '"') return Fail("member name expected");
                std::string key;
                if (!StringValue(key)) return false;
                Space();
                if (m_pos >= m_text.size() || m_text[m_pos] != ':') return Fail("':' expected");
                ++m_pos;
                Json v;
                if (!Value(v, depth + 1)) return false;
                out.m_members.emplace_back(std::move(key), std::move(v));
                Space();
                if (m_pos < m_text.size() && m_text[m_pos] == ',') {
                    ++m_pos;
                    // Going round again demands another name, so a comma before the closing brace
                    // is an error.
                    continue;
                }
                if (m_pos < m_text.size() && m_text[m_pos] == '}') {
                    ++m_pos;
                    return true;
                }
                return Fail("',' or '}' expected");
            }
        }
        if (c == '[') {
            out.m_type = Json::Array;
            ++m_pos;
            Space();
            if (m_pos < m_text.size() && m_text[m_pos] == ']') {
                ++m_pos;
                return true;
            }
            for (;;) {
                Json v;
                if (!Value(v, depth + 1)) return false;
                out.m_items.push_back(std::move(v));
                Space();
                if (m_pos < m_text.size() && m_text[m_pos] == ',') {
                    ++m_pos;
                    continue;
                }
                if (m_pos < m_text.size() && m_text[m_pos] == ']') {
                    ++m_pos;
                    return true;
                }
                return Fail("',' or ']' expected");
            }
        }
        if (c == '"') {
            out.m_type = Json::String;
            return StringValue(out.m_text);
        }
        if (c == 't' || c == 'f') {
            out.m_type = Json::Bool;
            out.m_bool = c == 't';
            return Literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            out.m_type = Json::Null;
            return Literal("null");
        }
        // strtod finds the number's end itself, and the terminator of c_str() stops it at the end
        // of the text. Numbers are kept as double, so integers are exact up to 2^53.
        const char *start = m_text.c_str() + m_pos;
        char *end = nullptr;
        double d = std::strtod(start, &end);
        if (end == start) return Fail("value expected");
        out.m_type = Json::Number;
        out.m_number = d;
        m_pos += static_cast<size_t>(end - start);
        return true;
    }

    const std::string &m_text;
    size_t m_pos = 0;
    std::string m_err;
};

bool Json::Parse(const std::string &text, Json &out, std::string *err)
{
    // Drops any earlier content, since the parser appends. After a failure out may hold the part
    // parsed so far.
    out = Json();
    std::string why;
    JsonParser p(text);
    if (!p.Whole(out, why)) {
        if (err) *err = why;
        return false;
    }
    return true;
}

namespace {

// Called by nftw for each entry; a non-zero result, as from a failed removal, ends the walk.
int RemoveEntry(const char *path, const struct stat *, int flag, struct FTW *)
{
    return flag == FTW_DP ? rmdir(path) : unlink(path);
}

// Unset, empty and "0" all mean that the directory is removed.
bool KeepForDebugging()
{
    const char *k = std::getenv("DEVSIM_TEST_KEEP");
    return k && *k && std::strcmp(k, "0") != 0;
}

}  // namespace

DevsimReport::~DevsimReport() { Clean(); }

// The members start with their defaults, so the Clean() in the assignment finds no directory to
// remove.
DevsimReport::DevsimReport(DevsimReport &&other) noexcept { *this = std::move(other); }

DevsimReport &DevsimReport::operator=(DevsimReport &&other) noexcept
{
    if (this != &other) {
        // The directory held so far has to go before its name is overwritten.
        Clean();
        Ok = other.Ok;
        Error = std::move(other.Error);
        DevsimStatus = other.DevsimStatus;
        Root = std::move(other.Root);
        StateDir = std::move(other.StateDir);
        Text = std::move(other.Text);
        m_tempDir = std::move(other.m_tempDir);
        // A moved-from string has no guaranteed content; clearing it keeps the other report's
        // destructor from removing the directory handed over here.
        other.m_tempDir.clear();
    }
    return *this;
}

void DevsimReport::Clean()
{
    if (m_tempDir.empty()) return;
    if (KeepForDebugging()) {
        std::fprintf(stderr, "devsim state kept in %s\n", StateDir.c_str());
    } else {
        // FTW_DEPTH visits contents before their directory, so rmdir finds it empty; FTW_PHYS
        // keeps the walk from following symbolic links out of the tree. At most 32 directories are
        // held open at once.
        nftw(m_tempDir.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS);
    }
    m_tempDir.clear();
}

const Json &DevsimReport::Partition(const std::string &dev) const
{
    for (const auto &p : Root["partitions"].Items()) {
        if (p["dev"].Str() == dev) return p;
    }
    return kNull;
}

// The pointers lead into Root and hold only as long as this report and its tree stay as they are.
std::vector<const Json *> DevsimReport::ToolCalls(const std::string &tool) const
{
    std::vector<const Json *> out;
    for (const auto &t : Root["tools"].Items()) {
        if (t["tool"].Str() == tool) out.push_back(&t);
    }
    return out;
}

std::vector<unsigned char> DevsimReport::ReadChip() const { return ReadFileBytes(ChipFile()); }

// Reads size bytes at the partition's offset in the chip image. An unknown partition, an image
// that cannot be opened and a short read all give an empty vector.
std::vector<unsigned char> DevsimReport::ReadPartition(const std::string &dev) const
{
    const Json &p = Partition(dev);
    if (p.IsNull()) return {};
    std::vector<unsigned char> out(static_cast<size_t>(p["size"].Int()));
    int fd = open(ChipFile().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    ssize_t n = pread(fd, out.data(), out.size(), static_cast<off_t>(p["offset"].Int()));
    close(fd);
    if (n != static_cast<ssize_t>(out.size())) return {};
    return out;
}

// The inside path must start with a slash, as it is appended directly: "/var/log/a" becomes
// StateDir/root/var/log/a.
std::string DevsimReport::HostPath(const std::string &insidePath) const { return StateDir + "/root" + insidePath; }

bool DevsimReport::ReadDeviceFile(const std::string &insidePath, std::string &out) const
{
    out.clear();
    struct stat st;
    std::string path = HostPath(insidePath);
    // Tells an absent file from an empty one: both leave out empty, but only the empty file
    // returns true.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out = ReadFile(path);
    return true;
}

bool HasTmpFile(const DevsimReport &r, const std::string &path)
{
    for (const auto &f : r.Root["tmp_files"].Items()) {
        if (f["path"].Str() == path) return true;
    }
    return false;
}

std::string DevsimBinary() { return std::string(UPDATE_TEST_BINARY_DIR) + "/tools/devsim/devsim"; }

DevsimReport RunDevsim(const DevsimRun &run)
{
    DevsimReport r;
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char templ[] = "/tmp/devsim_test_XXXXXX";
    if (!mkdtemp(templ)) {
        r.Error = std::string("cannot make a state directory: ") + std::strerror(errno);
        return r;
    }
    // From here on the report owns the directory, and its destructor removes it on the early
    // returns too.
    r.m_tempDir = templ;
    r.StateDir = r.m_tempDir + "/state";

    char timeout[32];
    std::snprintf(timeout, sizeof timeout, "%g", run.Timeout);
    const std::string reportFile = r.m_tempDir + "/report.json";
    std::vector<std::string> args = {DevsimBinary(), "--keep", r.StateDir, "--timeout", timeout};
    if (run.Text) {
        args.insert(args.end(), {"--report", reportFile});
    } else {
        args.insert(args.end(), {"--json", "--quiet"});
    }
    args.insert(args.end(), run.Options.begin(), run.Options.end());
    // Separates devsim's options from the command, whose own words may begin with dashes.
    args.push_back("--");
    args.insert(args.end(), run.Command.begin(), run.Command.end());
    std::vector<char *> argv;
    // These pointers lead into the strings of args, which must not change before execv.
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    int out[2], err[2];
    // Close-on-exec drops the child's spare pipe ends at execv; the copies dup2 makes on 1 and 2
    // don't inherit the flag and stay open.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        r.Error = "cannot make pipes";
        return r;
    }
    pid_t pid = fork();
    if (pid < 0) {
        r.Error = "cannot fork";
        return r;
    }
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execv(argv[0], argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process. The parent
        // sees status 127 and no report.
        _exit(127);
    }
    // While the parent held a write end, read would never report end of file and the loop below
    // would not finish.
    close(out[1]);
    close(err[1]);
    std::string json, errors;
    struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_ = 2;
    // Both pipes are drained together: reading one to its end first could leave devsim blocked on
    // the other once that is full.
    while (open_ > 0) {
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                close(p[i].fd);
                // poll ignores negative descriptors, so the closed stream drops out while the
                // other goes on.
                p[i].fd = -1;
                --open_;
                continue;
            }
            (i == 0 ? json : errors).append(buf, static_cast<size_t>(n));
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An end by signal is reported as the shell does: signal 9 gives 137.
    r.DevsimStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::string why;
    if (run.Text) {
        // The console and the summary on standard output; the JSON report
        // in its file.
        r.Text = json;
        // If the report file is absent, json becomes empty and the check below reports the
        // failure.
        std::ifstream in(reportFile);
        json.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (json.empty()) {
        r.Error = "devsim gave no report (status " + std::to_string(r.DevsimStatus) + "): " + errors;
    } else if (!Json::Parse(json, r.Root, &why)) {
        r.Error = "devsim's report is not JSON (" + why + "): " + errors;
    } else {
        // Ok says only that a report was parsed; DevsimStatus may still be non-zero, and Error
        // keeps whatever devsim wrote to standard error.
        r.Ok = true;
        r.Error = errors;
    }
    return r;
}

}  // namespace devsim_test
