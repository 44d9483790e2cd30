// The customisation archive's check before unzip sees it. Any bytes as an
// archive: no fault, and an archive taken has only names of the rule
// (printable ASCII without '\' or ';', relative, no empty, "." or ".."
// component but a directory's last), each once. Archives built from the
// input (stored or deflated members with any names, modes and data): taken
// exactly when every member keeps the rule, no name is there twice and no
// directory name holds data; every refusal is a refusal, not an unreadable
// archive. With FUZZ_UNZIP_SAMPLE=N (long campaigns) every Nth archive
// taken is unpacked by the real unzip, deep inside a directory of its own,
// and must give exactly the members' names, nothing else.
#include <dirent.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <set>

#include "fuzz_util.h"
#include "oem/custom_archive.h"
#include "package/crc.h"

namespace {

void Put16(std::string &out, uint32_t v)
{
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}

void Put32(std::string &out, uint32_t v)
{
    Put16(out, v & 0xffff);
    Put16(out, v >> 16);
}

uint32_t Get16(const std::string &b, size_t at)
{
    return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}

uint32_t Get32(const std::string &b, size_t at)
{
    return Get16(b, at) | Get16(b, at + 2) << 16;
}

// The rule a member's name keeps to be taken.
bool NameKeepsTheRule(const std::string &name)
{
    if (name.empty() || name.size() > ARCHIVE_NAME_MAX || name[0] == '/') return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c > 0x7e || c == '\\' || c == ';') return false;
    }
    size_t start = 0;
    for (;;) {
        size_t slash = name.find('/', start);
        std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        bool last = slash == std::string::npos;
        if (part == "." || part == ".." || (part.empty() && !last)) return false;
        if (last) return true;
        start = slash + 1;
    }
}

std::string Plain(const std::string &name)
{
    return !name.empty() && name.back() == '/' ? name.substr(0, name.size() - 1) : name;
}

std::string Deflate(const std::string &data)
{
    z_stream z = {};
    std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
    if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    int ret = deflate(&z, Z_FINISH);
    out.resize(ret == Z_STREAM_END ? z.total_out : 0);
    deflateEnd(&z);
    return out;
}

struct Member {
    std::string name, data;
    uint32_t mode;
    bool deflate;
};

std::string Zip(const std::vector<Member> &members)
{
    std::string out, dir;
    for (const Member &m : members) {
        uint32_t offset = static_cast<uint32_t>(out.size());
        uint32_t crc = FUNC_Crc32(0, m.data.data(), m.data.size());
        std::string packed = m.deflate ? Deflate(m.data) : m.data;
        uint16_t method = m.deflate ? 8 : 0;
        Put32(out, 0x04034b50);
        Put16(out, 20);
        Put16(out, 0);
        Put16(out, method);
        Put32(out, 0);
        Put32(out, crc);
        Put32(out, static_cast<uint32_t>(packed.size()));
        Put32(out, static_cast<uint32_t>(m.data.size()));
        Put16(out, static_cast<uint32_t>(m.name.size()));
        Put16(out, 0);
        out += m.name + packed;
        Put32(dir, 0x02014b50);
        Put16(dir, 0x031e);
        Put16(dir, 20);
        Put16(dir, 0);
        Put16(dir, method);
        Put32(dir, 0);
        Put32(dir, crc);
        Put32(dir, static_cast<uint32_t>(packed.size()));
        Put32(dir, static_cast<uint32_t>(m.data.size()));
        Put16(dir, static_cast<uint32_t>(m.name.size()));
        Put32(dir, 0); // extra and comment lengths
        Put32(dir, 0); // disk, internal attributes
        Put32(dir, m.mode << 16);
        Put32(dir, offset);
        dir += m.name;
    }
    uint32_t dirAt = static_cast<uint32_t>(out.size());
    out += dir;
    Put32(out, 0x06054b50);
    Put32(out, 0);
    Put16(out, static_cast<uint32_t>(members.size()));
    Put16(out, static_cast<uint32_t>(members.size()));
    Put32(out, static_cast<uint32_t>(dir.size()));
    Put32(out, dirAt);
    Put16(out, 0);
    return out;
}

// The central directory's names of an archive the check took, read here
// on their own: the end record is the last one, the entries follow each
// other from its offset.
std::vector<std::string> DirectoryNames(const std::string &zip)
{
    std::vector<std::string> names;
    size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    FUZZ_CHECK(end != std::string::npos && end + 22 <= zip.size(), "a taken archive without an end record");
    uint32_t count = Get16(zip, end + 10);
    size_t at = Get32(zip, end + 16);
    for (uint32_t i = 0; i < count; ++i) {
        FUZZ_CHECK(at + 46 <= zip.size() && Get32(zip, at) == 0x02014b50, "entry %u of a taken archive", i);
        size_t nameLen = Get16(zip, at + 28);
        FUZZ_CHECK(at + 46 + nameLen <= zip.size(), "entry %u's name", i);
        names.push_back(zip.substr(at + 46, nameLen));
        at += 46 + nameLen + Get16(zip, at + 30) + Get16(zip, at + 32);
    }
    return names;
}

void ExpectNamesKeepTheRule(const std::vector<std::string> &names)
{
    FUZZ_CHECK(names.size() <= ARCHIVE_MEMBERS_MAX, "%zu members taken", names.size());
    std::set<std::string> seen;
    for (const std::string &n : names) {
        FUZZ_CHECK(NameKeepsTheRule(n), "name \"%s\" taken", n.c_str());
        FUZZ_CHECK(seen.insert(Plain(n)).second, "name \"%s\" taken twice", n.c_str());
    }
}

// Every path below dir, relative to it, directories with their '/'.
void Walk(const std::string &dir, const std::string &rel, std::set<std::string> &out)
{
    std::string list = dir + "/" + rel;
    DIR *d = opendir(list.c_str());
    if (d == nullptr) return;
    while (const dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = rel + name;
        struct stat st;
        if (lstat((dir + "/" + path).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out.insert(path + "/");
            Walk(dir, path + "/", out);
        } else {
            out.insert(path);
        }
    }
    closedir(d);
}

// The real unzip, deep inside a directory of its own so that a name that
// climbs out still lands inside it: exactly the members' names come out,
// below the output directory and nowhere else.
void CompareWithUnzip(const std::string &zip, const std::vector<Member> &members)
{
    static std::string root = fuzz::PrivateDir("custom_archive_fuzz");
    const std::string base = root + "/a/b/c/d";
    std::string cmd = "rm -rf '" + root + "/a' && mkdir -p '" + base + "/out'";
    FUZZ_CHECK(std::system(cmd.c_str()) == 0, "cannot make %s", base.c_str());
    const std::string file = base + "/custom.zip";
    FILE *fp = std::fopen(file.c_str(), "wb");
    FUZZ_CHECK(fp != nullptr && std::fwrite(zip.data(), 1, zip.size(), fp) == zip.size(), "write");
    std::fclose(fp);
    cmd = "unzip -o -q '" + file + "' -d '" + base + "/out' </dev/null >/dev/null 2>&1";
    FUZZ_CHECK(std::system(cmd.c_str()) == 0, "unzip refused an archive the check took");
    std::set<std::string> want = {"a/", "a/b/", "a/b/c/", "a/b/c/d/", "a/b/c/d/custom.zip",
                                  "a/b/c/d/out/"};
    for (const Member &m : members) {
        const std::string n = "a/b/c/d/out/" + m.name;
        // A member's directories come out too.
        for (size_t slash = n.find('/'); slash != std::string::npos; slash = n.find('/', slash + 1)) {
            want.insert(n.substr(0, slash + 1));
        }
        want.insert(n);
    }
    std::set<std::string> got;
    Walk(root, "", got);
    FUZZ_CHECK(got == want, "unzip made %zu paths, the members name %zu", got.size(), want.size());
}

int g_unzipSample = 0;

} // namespace

FUZZ_QUIET_CONSOLE_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool init = [] {
        const char *s = std::getenv("FUZZ_UNZIP_SAMPLE");
        g_unzipSample = s != nullptr ? std::atoi(s) : 0;
        return true;
    }();
    (void)init;
    fuzz::Input in(data, size);
    uint8_t mode = in.Byte();

    if (mode & 1) {
        std::string zip = in.Rest();
        fuzz::MemFile file(zip);
        int ret = oem::CheckCustomArchive(file.Path());
        FUZZ_CHECK(ret == ARCHIVE_OK || ret == ARCHIVE_UNREADABLE || ret == ARCHIVE_REFUSED, "result %d", ret);
        if (ret == ARCHIVE_OK) ExpectNamesKeepTheRule(DirectoryNames(zip));
        return 0;
    }

    // Members from the input: a choice byte, the name, the data.
    std::vector<Member> members;
    bool wantOk = true;
    std::set<std::string> seen;
    while (!in.Done() && members.size() < 8) {
        uint8_t choice = in.Byte();
        Member m;
        m.name = in.Until('\n');
        m.data = in.Until('\n');
        m.deflate = (choice & 1) != 0;
        static const uint32_t kModes[] = {0100644, 040755, 0120777, 0};
        m.mode = kModes[(choice >> 1) & 3];
        bool dirName = !m.name.empty() && m.name.back() == '/';
        if (!NameKeepsTheRule(m.name) || !seen.insert(Plain(m.name)).second || m.mode == 0120777 ||
            (dirName && (!m.data.empty() || m.mode == 0100644))) {
            wantOk = false;
        }
        members.push_back(m);
    }
    if (members.empty()) return 0;
    std::string zip = Zip(members);
    fuzz::MemFile file(zip);
    int ret = oem::CheckCustomArchive(file.Path());
    FUZZ_CHECK(ret == (wantOk ? ARCHIVE_OK : ARCHIVE_REFUSED), "%zu members: result %d, model %s",
               members.size(), ret, wantOk ? "taken" : "refused");
    static unsigned count = 0;
    if (ret == ARCHIVE_OK && g_unzipSample > 0 && ++count % g_unzipSample == 0) {
        CompareWithUnzip(zip, members);
    }
    return 0;
}
