// The small records the updater reads back: /proc/mtd (a device for every
// line that starts with "mtd", however long the lines) and the download
// status record "Stat:%u,DownladRate:%u" (a field that does not parse reads
// as 0; a missing file reads as state 4, rate 0). The status record's
// writer and reader agree on every pair of values.
#include <sys/stat.h>

#include <climits>
#include <cstring>

#include "base/status.h"
#include "flash/board_profile.h"
#include "fuzz_util.h"

namespace {

int CountMtd(const std::string &text)
{
    int n = 0;
    size_t at = 0;
    while (at < text.size()) {
        if (text.compare(at, 3, "mtd") == 0) ++n;
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return n;
}

// A plain decimal field of one to nine digits ending the text or followed
// by a non-digit; false for anything else (the model leaves sign, blanks
// and wrap-around to the C library).
bool Field(const std::string &text, size_t &at, unsigned &value)
{
    size_t start = at;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        if (at - start == 9) return false;
        value = value * 10 + static_cast<unsigned>(text[at++] - '0');
    }
    return at > start;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

std::string g_dir;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::QuietConsole();
    g_dir = fuzz::PrivateDir("records_fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    unsigned a = in.U32(), b = in.U32();
    std::string text = fuzz::NoNul(in.Rest());
    fuzz::MemFile file(text);

    int mtd = FUNC_GetMtdCountAt(file.Path());
    FUZZ_CHECK(mtd == CountMtd(text), "%d devices, model %d", mtd, CountMtd(text));

    // The record as text: only where the model decides it. The reader takes
    // only a plain file at the name (the memory file's /proc path is a link),
    // so the text is written to one.
    unsigned rate = 77, state = 77;
    const std::string record = g_dir + "/download_stat_in.log";
    {
        FILE *fp = std::fopen(record.c_str(), "we");
        FUZZ_CHECK(fp != nullptr && std::fwrite(text.data(), 1, text.size(), fp) == text.size() &&
                       std::fclose(fp) == 0,
                   "cannot write %s", record.c_str());
    }
    UPDATE_ReadDownloadStatAt(record.c_str(), &rate, &state);
    if (text.compare(0, 5, "Stat:") == 0) {
        size_t at = 5;
        unsigned wantState = 0, wantRate = 0;
        bool decided = false;
        if (at < text.size() && !Digit(text[at]) && !std::strchr(" \t\n\v\f\r+-", text[at])) {
            decided = true; // nothing parses: both read as 0
        } else if (Field(text, at, wantState)) {
            if (text.compare(at, 13, ",DownladRate:") != 0) {
                decided = at >= text.size() || text[at] != ',';
            } else {
                at += 13;
                decided = Field(text, at, wantRate);
            }
        }
        if (decided) {
            FUZZ_CHECK(state == wantState && rate == wantRate, "\"%s\": %u %u, model %u %u",
                       text.c_str(), state, rate, wantState, wantRate);
        }
    }

    // Written and read back.
    std::string path = g_dir + "/download_stat.log";
    unlink(path.c_str());
    UPDATE_ReadDownloadStatAt(path.c_str(), &rate, &state);
    FUZZ_CHECK(state == DOWNLOAD_STAT_FAILED && rate == 0, "missing file read as %u %u", state, rate);
    std::string rateFile = g_dir + "/update_rate.log", package = g_dir + "/Program.bin";
    std::string psResult = g_dir + "/psResult";
    StatusMemory memory;
    StatusFiles files = {rateFile.c_str(), path.c_str(), package.c_str(), psResult.c_str(),
                         &memory};
    status::SetDownloadStat(a);
    g_stDownloadState.DownladRate = b;
    FUZZ_CHECK(UPDATE_WriteDownloadStatAt(&files) == 0, "record not written");
    UPDATE_ReadDownloadStatAt(path.c_str(), &rate, &state);
    FUZZ_CHECK(state == a && rate == b, "wrote %u %u, read %u %u", a, b, state, rate);
    return 0;
}
