// The platform tools of the simulated board, one program called under many
// names (by the last part of argv[0], /tmp/reboot by its full path):
//
//   nandwrite, nandwrite_mboot, ubiupdatevol   write a file range to flash
//   tftp, ftpget                               fetch a file with curl
//   loadtools, flash_tool, mount, reboot,
//   /tmp/reboot                                record what they were asked
//   daemon, core                               stand-ins for the device's
//                                              applications, stopped by the
//                                              updater
//
// Every call appends one JSON record to /run/devsim/tools.log. A tool that
// devsim was told to fail N times finds its counter in /run/devsim/fail and
// fails while the counter is above zero (the counter is shared by every call
// of the run, under a file lock).
#include <mtd/mtd-user.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "json_text.h"
#include "mount_flags.h"
#include "sandbox_inside.h"
#include "sandbox_paths.h"

namespace {

struct Record {
    std::string tool;
    std::vector<std::string> argv;
    std::string extra;  // further ",\"key\":value" members
    int status = 0;
    // When the call began, in real ms since the run's epoch (the time line
    // of the run's report).
    int64_t startMs = devsim::NowMs() - devsim::EpochMs();

    void Add(const char *key, const std::string &value)
    {
        extra += ",\"";
        extra += key;
        extra += "\":";
        DevsimJsonEscape(extra, value);
    }
    void AddNumber(const char *key, long long value)
    {
        extra += ",\"";
        extra += key;
        extra += "\":";
        extra += std::to_string(value);
    }
    void AddRaw(const char *key, const std::string &json)
    {
        extra += ",\"";
        extra += key;
        extra += "\":";
        extra += json;
    }
};

void WriteRecord(const Record &rec)
{
    std::string line = "{\"tool\":";
    DevsimJsonEscape(line, rec.tool);
    line += ",\"argv\":[";
    for (size_t i = 0; i < rec.argv.size(); ++i) {
        if (i) line += ',';
        DevsimJsonEscape(line, rec.argv[i]);
    }
    line += "],\"pid\":" + std::to_string(getpid());
    line += ",\"status\":" + std::to_string(rec.status);
    line += ",\"ms\":" + std::to_string(rec.startMs) +
            ",\"end_ms\":" + std::to_string(devsim::NowMs() - devsim::EpochMs());
    line += rec.extra;
    line += "}\n";
    int fd = open(DEVSIM_TOOLS_LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    // One write per record keeps records of concurrent calls whole.
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

// Ends the call: records it and exits with the status.
[[noreturn]] void Finish(Record &rec, int status)
{
    rec.status = status;
    WriteRecord(rec);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

[[noreturn]] void Fail(Record &rec, const char *fmt, const std::string &detail = std::string())
{
    char msg[512];
    std::snprintf(msg, sizeof msg, fmt, detail.c_str());
    std::fprintf(stderr, "%s: %s\n", rec.tool.c_str(), msg);
    rec.Add("error", msg);
    Finish(rec, 1);
}

// One failure to inject for this tool, if any remain.
bool TakeInjectedFailure(const std::string &tool)
{
    std::string path = std::string(DEVSIM_FAIL_DIR) + "/" + tool;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool take = false;
    if (flock(fd, LOCK_EX) == 0) {
        char buf[32] = {0};
        ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
        long left = n > 0 ? std::strtol(buf, nullptr, 10) : 0;
        if (left > 0) {
            take = true;
            std::string now = std::to_string(left - 1) + "\n";
            if (ftruncate(fd, 0) == 0) {
                ssize_t w = pwrite(fd, now.data(), now.size(), 0);
                (void)w;
            }
        }
    }
    close(fd);
    return take;
}

void CheckInjectedFailure(Record &rec)
{
    if (TakeInjectedFailure(rec.tool)) {
        rec.AddRaw("injected", "true");
        std::fprintf(stderr, "%s: injected failure\n", rec.tool.c_str());
        Finish(rec, 1);
    }
}

std::string ToolConf(const char *key);

// A flash write as slow as devsim was told (--tool-delay): the tool waits that
// many seconds of board time before it writes, so that a run sees a long
// write without a large image.
void TakeConfiguredTime(Record &rec)
{
    std::string value = ToolConf(("delay_" + rec.tool).c_str());
    char *end = nullptr;
    double seconds = value.empty() ? 0.0 : std::strtod(value.c_str(), &end);
    if (seconds <= 0.0 || end == nullptr || *end != '\0') {
        return;
    }
    rec.AddNumber("delay_ms", static_cast<long long>(seconds * 1000.0));
    struct timespec left = {static_cast<time_t>(seconds),
                            static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::string ToolConf(const char *key)
{
    FILE *f = std::fopen(DEVSIM_TOOLS_CONF, "re");
    if (!f) {
        return std::string();
    }
    char line[512];
    std::string value;
    size_t klen = std::strlen(key);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, klen) == 0 && line[klen] == ' ') {
            value = line + klen + 1;
            while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
            break;
        }
    }
    std::fclose(f);
    return value;
}

bool ParseNumber(const char *text, unsigned long long &out)
{
    if (!text || !*text) return false;
    errno = 0;
    char *end = nullptr;
    out = std::strtoull(text, &end, 0);
    return errno == 0 && end && *end == '\0';
}

std::string Hex(unsigned long long v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", v);
    return buf;
}

// ---------------------------------------------------------------- writers

// The flash writers: nandwrite [-p] [-o] [-m] [-g OFF] [-l LEN] DEVICE FILE,
// nandwrite_mboot [-g OFF] [-l LEN] [-m] FILE (the boot loader partition),
// ubiupdatevol VOLUME [--skip OFF] [-s LEN] FILE (the partition that holds
// the UBI volume). The range OFF, LEN of FILE (LEN absent or 0: to its end)
// is written from the start of the device, whole pages (the last one padded
// with 0xFF), skipping bad blocks on NAND. The sandbox keeps no UBI layout:
// the volume data lands in its partition as it stands. With -o on a device
// that reports spare bytes (devsim --oobsize), the range is records of a
// page and its spare bytes, as nandwrite takes an image with out-of-band
// data; the pages are written, and the spare bytes, which the emulator does
// not keep, go to the sandbox's record of the device's spare area
// (/run/devsim/spare-mtdN.bin, page by page), where the boot check reads
// them back.
struct WriterJob {
    unsigned long long FileOffset = 0;
    unsigned long long Length = 0;  // 0: to the end of the file
    bool Pad = false;
    bool WithOob = false;
    std::string Device;
    std::string Source;
};

// The writer's options and its device and file, by the tool's own usage.
WriterJob ParseWriterArgs(Record &rec, int argc, char **argv)
{
    const bool mboot = rec.tool == "nandwrite_mboot";
    const bool ubi = rec.tool == "ubiupdatevol";
    WriterJob job;
    job.Pad = mboot || ubi;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](unsigned long long &out) {
            if (i + 1 >= argc || !ParseNumber(argv[i + 1], out)) {
                Fail(rec, "option %s needs a number", a);
            }
            ++i;
        };
        if (a == "-g" || (ubi && a == "--skip")) {
            value(job.FileOffset);
        } else if (a == "-l" || (ubi && a == "-s")) {
            value(job.Length);
        } else if (a == "-p" || a == "-o") {
            // -o marks a program (yaffs2) image; the sandbox has no spare
            // area, so it is written like a padded plain image.
            job.Pad = true;
            job.WithOob = job.WithOob || a == "-o";
            rec.Add("mode", a == "-p" ? "pad" : "program");
        } else if (a == "-m") {
            rec.AddRaw("markbad", "true");
        } else if (a.size() > 1 && a[0] == '-') {
            Fail(rec, "unknown option %s", a);
        } else {
            positional.push_back(a);
        }
    }
    if (mboot) {
        if (positional.size() != 1) Fail(rec, "usage: nandwrite_mboot [-g OFF] [-l LEN] [-m] FILE%s");
        job.Device = ToolConf("mboot_device");
        job.Source = positional[0];
        if (job.Device.empty()) Fail(rec, "this board has no boot loader partition%s");
    } else if (ubi) {
        if (positional.size() != 2) Fail(rec, "usage: ubiupdatevol VOLUME [--skip OFF] [-s LEN] FILE%s");
        rec.Add("volume", positional[0]);
        if (positional[0].rfind("/dev/ubi", 0) != 0) Fail(rec, "%s is not a UBI volume", positional[0]);
        job.Device = ToolConf("ubi_device");
        job.Source = positional[1];
        if (job.Device.empty()) Fail(rec, "this board has no UBI volume partition%s");
    } else {
        if (positional.size() != 2) Fail(rec, "usage: nandwrite [-p] [-o] [-m] [-g OFF] [-l LEN] DEVICE FILE%s");
        job.Device = positional[0];
        job.Source = positional[1];
    }
    return job;
}

// Opens the file of the job and checks its range; settles a length of 0.
int OpenRange(Record &rec, WriterJob &job)
{
    const std::string &source = job.Source;
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) Fail(rec, "cannot open %s", source + ": " + std::strerror(errno));
    struct stat st;
    if (fstat(in, &st) != 0) Fail(rec, "cannot stat %s", source);
    unsigned long long fileSize = static_cast<unsigned long long>(st.st_size);
    if (job.FileOffset > fileSize) Fail(rec, "offset beyond the end of %s", source);
    if (job.Length == 0) job.Length = fileSize - job.FileOffset;
    if (job.FileOffset + job.Length > fileSize) Fail(rec, "%s is shorter than the range asked for", source);
    rec.AddNumber("length", static_cast<long long>(job.Length));
    return in;
}

std::vector<unsigned char> ReadRange(Record &rec, int in, const WriterJob &job)
{
    std::vector<unsigned char> data(static_cast<size_t>(job.Length), 0xff);
    size_t got = 0;
    while (got < job.Length) {
        ssize_t n = pread(in, data.data() + got, static_cast<size_t>(job.Length - got),
                          static_cast<off_t>(job.FileOffset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Fail(rec, "read of %s failed", job.Source);
        got += static_cast<size_t>(n);
    }
    close(in);
    return data;
}

// Records of a page and its spare bytes become the pages alone; the spare
// bytes go to spare, page by page.
void DropSpareBytes(Record &rec, const mtd_info_user &info, unsigned long long page, std::vector<unsigned char> &data,
                    std::vector<unsigned char> &spare)
{
    const unsigned long long length = data.size();
    const unsigned long long record = page + info.oobsize;
    if (length % record) Fail(rec, "input length is not a multiple of the page and its spare bytes%s");
    std::vector<unsigned char> pages;
    for (unsigned long long at = 0; at < length; at += record) {
        pages.insert(pages.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + page));
        spare.insert(spare.end(), data.begin() + static_cast<long>(at + page),
                     data.begin() + static_cast<long>(at + record));
    }
    data.swap(pages);
    rec.AddNumber("oob_records", static_cast<long long>(length / record));
}

// Writes the data from the start of the device, block by block, skipping
// the bad blocks of a NAND device; records the skipped blocks.
void WriteBlocks(Record &rec, int fd, const std::string &device, const mtd_info_user &info, bool nand,
                 const std::vector<unsigned char> &data, const std::vector<unsigned char> &spare, int spareFd)
{
    const unsigned long long block = info.erasesize;
    const unsigned long long padded = data.size();
    std::string skipped = "[";
    unsigned long long pos = 0;
    unsigned long long done = 0;
    while (done < padded) {
        if (pos >= info.size) Fail(rec, "not enough good blocks on %s", device);
        if (nand) {
            loff_t where = static_cast<loff_t>(pos);
            int bad = ioctl(fd, MEMGETBADBLOCK, &where);
            if (bad < 0 && errno != EOPNOTSUPP) Fail(rec, "MEMGETBADBLOCK failed on %s", device + ": " + std::strerror(errno));
            if (bad > 0) {
                if (skipped.size() > 1) skipped += ',';
                skipped += DevsimJsonQuote(Hex(pos));
                std::printf("Bad block at %llx, 1 block(s) will be skipped\n", pos);
                pos += block;
                continue;
            }
        }
        unsigned long long chunk = std::min(block - pos % block, padded - done);
        // The spare bytes of these pages, where the device's pages are: the
        // sandbox's record of the spare area, which the emulator does not
        // keep, for the boot check to read the partition back with them.
        if (spareFd >= 0 && info.writesize > 0) {
            const unsigned long long oob = info.oobsize;
            const unsigned long long from = done / info.writesize * oob;
            const unsigned long long len = std::min<unsigned long long>(chunk / info.writesize * oob,
                                                                        spare.size() > from ? spare.size() - from : 0);
            if (len > 0 && pwrite(spareFd, spare.data() + from, static_cast<size_t>(len),
                                  static_cast<off_t>(pos / info.writesize * oob)) != static_cast<ssize_t>(len)) {
                Fail(rec, "cannot keep the spare bytes of %s", device);
            }
        }
        if (lseek(fd, static_cast<off_t>(pos), SEEK_SET) < 0) Fail(rec, "seek on %s failed", device);
        unsigned long long off = 0;
        while (off < chunk) {
            ssize_t n = write(fd, data.data() + done + off, static_cast<size_t>(chunk - off));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                rec.AddRaw("skipped_bad", skipped + "]");
                Fail(rec, "write failed at %s", Hex(pos + off) + " on " + device + ": " + std::strerror(n < 0 ? errno : EIO));
            }
            off += static_cast<unsigned long long>(n);
        }
        pos += chunk;
        done += chunk;
    }
    rec.AddRaw("skipped_bad", skipped + "]");
}

[[noreturn]] void RunWriter(Record &rec, int argc, char **argv)
{
    WriterJob job = ParseWriterArgs(rec, argc, argv);
    const std::string &device = job.Device;
    rec.Add("device", device);
    rec.Add("file", job.Source);
    rec.AddNumber("file_offset", static_cast<long long>(job.FileOffset));
    CheckInjectedFailure(rec);
    TakeConfiguredTime(rec);
    int in = OpenRange(rec, job);

    int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) Fail(rec, "cannot open %s", device + ": " + std::strerror(errno));
    mtd_info_user info;
    std::memset(&info, 0, sizeof info);
    if (ioctl(fd, MEMGETINFO, &info) != 0) Fail(rec, "MEMGETINFO on %s failed", device + ": " + std::strerror(errno));
    const unsigned long long page = info.writesize ? info.writesize : 1;
    if (info.erasesize == 0) Fail(rec, "%s reports no erase block size", device);
    const bool nand = info.type == MTD_NANDFLASH || info.type == MTD_MLCNANDFLASH;
    std::vector<unsigned char> data = ReadRange(rec, in, job);
    std::vector<unsigned char> spare;
    int spareFd = -1;
    if (job.WithOob && nand && info.oobsize > 0) {
        DropSpareBytes(rec, info, page, data, spare);
        std::string name = device.substr(device.rfind('/') + 1);
        spareFd = open(("/run/devsim/spare-" + name + ".bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    }
    if (data.size() % page) {
        if (!job.Pad) Fail(rec, "input length is not a multiple of the page size (use -p)%s");
        data.resize(static_cast<size_t>(data.size() + page - data.size() % page), 0xff);
    }
    WriteBlocks(rec, fd, device, info, nand, data, spare, spareFd);
    if (spareFd >= 0) close(spareFd);
    close(fd);
    rec.AddNumber("written", static_cast<long long>(data.size()));
    Finish(rec, 0);
}

// ------------------------------------------------------------- transfers

// Percent-encodes a path for a URL, keeping the slashes.
std::string UrlPath(const std::string &path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string UrlHost(const std::string &host, const std::string &port)
{
    std::string h = host.find(':') != std::string::npos && host[0] != '[' ? "[" + host + "]" : host;
    return port.empty() ? h : h + ":" + port;
}

std::string Basename(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Runs curl with the arguments and gives its exit status (-1 when it could
// not be run or was killed). No configuration file of curl's own counts:
// the stand-ins behave the same in every sandbox.
int RunCurl(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("curl"));
    argv.push_back(const_cast<char *>("-q"));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execv("/usr/bin/curl", argv.data());
        std::fprintf(stderr, "cannot run /usr/bin/curl: %s\n", std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Seconds the tftp stand-in waits for the server's first answer.
const char kTftpAnswerSeconds[] = "10";

// tftp -g [-r REMOTE] [-l LOCAL] [-b BLKSIZE] HOST [PORT]
[[noreturn]] void RunTftp(Record &rec, int argc, char **argv)
{
    std::string remote, local, blksize, mode;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-g" || a == "-p") {
            mode = a;
        } else if (a == "-r" || a == "-l" || a == "-b") {
            if (i + 1 >= argc) Fail(rec, "option %s needs a value", a);
            std::string v = argv[++i];
            (a == "-r" ? remote : a == "-l" ? local : blksize) = v;
        } else if (a.size() > 1 && a[0] == '-') {
            Fail(rec, "unknown option %s", a);
        } else {
            positional.push_back(a);
        }
    }
    if (mode != "-g") Fail(rec, "only -g (get) is provided%s");
    if (positional.empty() || positional.size() > 2) Fail(rec, "usage: tftp -g -r REMOTE [-l LOCAL] [-b SIZE] HOST [PORT]%s");
    if (remote.empty()) remote = local;
    if (remote.empty()) Fail(rec, "no remote file named%s");
    if (local.empty()) local = Basename(remote);
    rec.Add("remote", remote);
    rec.Add("local", local);
    rec.Add("server", positional[0]);
    CheckInjectedFailure(rec);
    std::string url = "tftp://" + UrlHost(positional[0], positional.size() > 1 ? positional[1] : "") + "/" + UrlPath(remote);
    // A device's tftp client gives up on a server that does not answer
    // after a few seconds of its resends; curl on its own waits an hour,
    // far beyond the updater's stall limit. The limit is the board's time,
    // so it shrinks with the sandbox's time scale like every other wait.
    std::vector<std::string> args = {"-s", "-S", "--connect-timeout", kTftpAnswerSeconds, "-o", local};
    if (!blksize.empty()) {
        args.push_back("--tftp-blksize");
        args.push_back(blksize);
    }
    args.push_back(url);
    int st = RunCurl(args);
    rec.AddNumber("curl_status", st);
    if (st != 0) {
        // A failed transfer leaves no partial file behind.
        unlink(local.c_str());
        Fail(rec, "transfer failed (curl status %s)", std::to_string(st));
    }
    Finish(rec, 0);
}

// ftpget [-u USER] [-p PASSWORD] [-P PORT] HOST [LOCAL] REMOTE
[[noreturn]] void RunFtpget(Record &rec, int argc, char **argv)
{
    std::string user = "anonymous", password = "anonymous", port;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-u" || a == "-p" || a == "-P") {
            if (i + 1 >= argc) Fail(rec, "option %s needs a value", a);
            std::string v = argv[++i];
            (a == "-u" ? user : a == "-p" ? password : port) = v;
        } else if (a == "-c" || a == "-v") {
            // continue and verbose: accepted, nothing to do here
        } else if (a.size() > 1 && a[0] == '-') {
            Fail(rec, "unknown option %s", a);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() < 2 || positional.size() > 3) Fail(rec, "usage: ftpget [-u USER] [-p PASS] HOST [LOCAL] REMOTE%s");
    std::string host = positional[0];
    std::string remote = positional.back();
    std::string local = positional.size() == 3 ? positional[1] : Basename(remote);
    rec.Add("server", host);
    rec.Add("local", local);
    rec.Add("remote", remote);
    rec.Add("user", user);
    CheckInjectedFailure(rec);
    // The remote path is sent as it stands (RETR path); a leading slash
    // stays absolute.
    std::string path = remote[0] == '/' ? "%2F" + UrlPath(remote.substr(1)) : UrlPath(remote);
    std::string url = "ftp://" + UrlHost(host, port) + "/" + path;
    int st = RunCurl({"-s", "-S", "--ftp-method", "nocwd", "--user", user + ":" + password, "-o", local, url});
    rec.AddNumber("curl_status", st);
    if (st != 0) {
        unlink(local.c_str());
        Fail(rec, "transfer failed (curl status %s)", std::to_string(st));
    }
    Finish(rec, 0);
}

// ------------------------------------------------------------- recorders

// Keeps a copy of a file handed to a device tool, so that a test can read
// it after the updater has removed the original.
void SaveCopy(Record &rec, const std::string &path)
{
    int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) Fail(rec, "cannot open %s", path + ": " + std::strerror(errno));
    mkdir(DEVSIM_FILES_DIR, 0755);
    std::string copy = std::string(DEVSIM_FILES_DIR) + "/" + std::to_string(getpid()) + "-" + Basename(path);
    int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) {
        char buf[65536];
        ssize_t n;
        while ((n = read(in, buf, sizeof buf)) > 0) {
            if (write(out, buf, static_cast<size_t>(n)) != n) break;
        }
        close(out);
        rec.Add("saved", copy);
    }
    close(in);
}

// loadtools FILE TYPE, flash_tool w FILE
[[noreturn]] void RunDeviceTool(Record &rec, int argc, char **argv)
{
    CheckInjectedFailure(rec);
    if (rec.tool == "loadtools") {
        if (argc != 3) Fail(rec, "usage: loadtools FILE ManuInfo|CfgInfo%s");
        SaveCopy(rec, argv[1]);
    } else {
        if (argc != 3 || std::strcmp(argv[1], "w") != 0) Fail(rec, "usage: flash_tool w FILE%s");
        SaveCopy(rec, argv[2]);
    }
    Finish(rec, 0);
}

// mount -o remount,ro|rw ... DIR: the device's directories that are file
// systems of their own on the board (/var/runtime) are mount points in the
// sandbox too, and a remount makes them read-only or writable as it would
// there. Any other mount is only recorded.
[[noreturn]] void RunMount(Record &rec, int argc, char **argv)
{
    CheckInjectedFailure(rec);
    std::string options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "-o" || a == "-t") && i + 1 < argc) {
            if (a == "-o") options += (options.empty() ? "" : ",") + std::string(argv[i + 1]);
            ++i;
        } else if (!a.empty() && a[0] != '-') {
            positional.push_back(a);
        }
    }
    bool remount = false, ro = false, rw = false;
    size_t at = 0;
    while (at <= options.size()) {
        size_t comma = options.find(',', at);
        std::string o = options.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        remount |= o == "remount";
        ro |= o == "ro";
        rw |= o == "rw";
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    bool applied = false;
    if (remount && (ro || rw) && !positional.empty() && positional.back() == "/var/runtime") {
        unsigned long keep = DevsimLockedMountFlags("/var/runtime");
        applied = mount(nullptr, "/var/runtime", nullptr, MS_REMOUNT | MS_BIND | (ro ? MS_RDONLY : 0) | keep, nullptr) == 0;
        if (!applied) Fail(rec, "remount of /var/runtime failed: %s", std::strerror(errno));
    }
    rec.AddRaw("applied", applied ? "true" : "false");
    Finish(rec, 0);
}

// reboot asks process 1 for the restart, as the device's busybox does;
// /tmp/reboot only records.
[[noreturn]] void RunRecorder(Record &rec)
{
    CheckInjectedFailure(rec);
    if (rec.tool == "reboot") {
        // Recorded first: process 1 ends this process right away.
        rec.status = 0;
        WriteRecord(rec);
        std::fflush(stdout);
        kill(1, SIGTERM);
        _exit(0);
    }
    Finish(rec, 0);
}

// The device's applications: wait until stopped, record how.
[[noreturn]] void RunApplication(Record &rec)
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    Record start = rec;
    start.Add("event", "start");
    WriteRecord(start);
    int sig = 0;
    while ((sig = sigwaitinfo(&set, nullptr)) < 0 && errno == EINTR) {
    }
    rec.Add("event", "stop");
    rec.AddNumber("signal", sig);
    Finish(rec, 0);
}

}  // namespace

int main(int argc, char **argv)
{
    std::string self = argc > 0 ? argv[0] : "";
    std::string name = self == "/tmp/reboot" ? "tmp_reboot" : Basename(self);
    if (name == "devsim-tool" && argc > 1) {
        // devsim-tool NAME ARGS...: the same tools by name, for trying them.
        ++argv;
        --argc;
        name = Basename(argv[0]);
    }
    Record rec;
    rec.tool = name;
    // The records end up in reports and logs: an ftp password is masked there
    // as the updater masks it in its own log.
    for (int i = 0; i < argc; ++i) {
        bool bPassword = name == "ftpget" && i > 0 && std::string(argv[i - 1]) == "-p";
        rec.argv.push_back(bPassword ? "******" : argv[i]);
    }

    if (name == "nandwrite" || name == "nandwrite_mboot" || name == "ubiupdatevol") RunWriter(rec, argc, argv);
    if (name == "tftp") RunTftp(rec, argc, argv);
    if (name == "ftpget") RunFtpget(rec, argc, argv);
    if (name == "loadtools" || name == "flash_tool") RunDeviceTool(rec, argc, argv);
    if (name == "mount") RunMount(rec, argc, argv);
    if (name == "reboot" || name == "tmp_reboot") RunRecorder(rec);
    if (name == "daemon" || name == "core") RunApplication(rec);
    Fail(rec, "unknown tool name %s", name);
}
