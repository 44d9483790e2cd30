// What the boot loader would do with the board as the run left it: the
// environment it reads (the first copy whose CRC holds, the update state in
// it), the kernel checked as bootm checks a uImage (header CRC, data CRC),
// and the other partitions it needs by what the sandbox saw written to them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include "devsim_report.h"
#include "flash/board_profile.h"
#include "flash/boot_env.h"

namespace devsim {
namespace {

// The window of a partition in the chip file; empty when it cannot be read.
std::vector<unsigned char> ReadWindow(const std::string &chipFile, const Partition &p)
{
    std::vector<unsigned char> data(p.Size);
    FILE *f = std::fopen(chipFile.c_str(), "rb");
    if (!f) return {};
    bool ok = std::fseek(f, static_cast<long>(p.Offset), SEEK_SET) == 0 &&
              std::fread(data.data(), 1, data.size(), f) == data.size();
    std::fclose(f);
    return ok ? data : std::vector<unsigned char>();
}

uint32_t Be32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint32_t Le32(const unsigned char *p)
{
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// bootm's checks of a legacy uImage at the start of the partition: the
// magic, the header's CRC (over the header with its CRC field zero), a data
// size inside the partition and the data's CRC. "" when it boots, else why not.
std::string CheckUImage(const std::vector<unsigned char> &part)
{
    enum { HEADER = 64, IH_MAGIC = 0x27051956 };
    if (part.size() < HEADER) return "partition smaller than a uImage header";
    if (Be32(part.data()) != IH_MAGIC) return "no uImage header (bad magic)";
    unsigned char header[HEADER];
    std::memcpy(header, part.data(), HEADER);
    uint32_t hcrc = Be32(header + 4);
    std::memset(header + 4, 0, 4);
    if (crc32(0, header, HEADER) != hcrc) return "uImage header CRC wrong";
    uint32_t size = Be32(part.data() + 12);
    if (size > part.size() - HEADER) return "uImage data runs past the partition";
    if (crc32(0, part.data() + HEADER, size) != Be32(part.data() + 24)) return "uImage data CRC wrong";
    return std::string();
}

// A JSON member of one of the tools' records, as its text ("" when absent).
std::string RecordMember(const std::string &json, const std::string &name)
{
    std::string key = "\"" + name + "\": ";
    size_t at = json.find(key);
    if (at == std::string::npos) {
        key = "\"" + name + "\":";
        at = json.find(key);
        if (at == std::string::npos) return std::string();
    }
    at += key.size();
    if (at < json.size() && json[at] == '"') {
        size_t end = json.find('"', at + 1);
        return end == std::string::npos ? std::string() : json.substr(at + 1, end - at - 1);
    }
    size_t end = json.find_first_of(",}", at);
    return json.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A partition the boot needs, by what the sandbox knows: unchanged is the
// old firmware; changed is new when the last NAND tool write to it ended
// with all its bytes (an attempt cut short leaves no record: after an
// earlier whole attempt it goes unseen), or, on NOR, written by the
// updater's own applets, when no block the run erased in it was left blank
// before written data. Anything else is broken.
BootPart Known(const Report &r, const PartitionReport &pr, const std::vector<unsigned char> &data,
               uint64_t eraseSize, uint64_t page, bool nand, const std::string &role)
{
    BootPart bp{role, pr.Part.Dev(), "old", ""};
    if (!pr.Changed()) return bp;
    const ToolRecord *last = nullptr;
    for (const auto &t : r.Tools) {
        if ((t.Tool == "nandwrite" || t.Tool == "nandwrite_mboot") && RecordMember(t.Json, "device") == pr.Part.Dev()) {
            last = &t;
        }
    }
    if (last) {
        long long length = std::atoll(RecordMember(last->Json, "length").c_str());
        long long written = std::atoll(RecordMember(last->Json, "written").c_str());
        // An image with spare bytes (nandwrite -o) writes one page per
        // record of a page and its spare bytes.
        const std::string records = RecordMember(last->Json, "oob_records");
        if (!records.empty()) length = std::atoll(records.c_str()) * static_cast<long long>(page);
        bool whole = last->Status == "0" && written >= length && length > 0;
        bp.State = whole ? "new" : "broken";
        if (!whole) bp.Detail = "its write ended after " + std::to_string(written) + " of " + std::to_string(length) + " bytes";
        return bp;
    }
    if (nand) {
        // NAND partitions are written by the platform's tools, each of which
        // leaves its record when it ends: none means the write never ended.
        bp.State = "broken";
        bp.Detail = pr.Writes == 0 ? "erased, nothing written" : "no write of it ran to its end";
        return bp;
    }
    if (pr.Erases == 0 && pr.Writes == 0) {
        bp.State = "broken";
        bp.Detail = "changed, but nothing was written to it";
        return bp;
    }
    if (pr.Writes == 0) {
        bp.State = "broken";
        bp.Detail = "erased, nothing written";
        return bp;
    }
    // The run's writes start at the partition's start: a blank block before
    // written data, or a blank first block, is a write cut short.
    bool seenBlank = false;
    for (size_t at = 0; at + eraseSize <= data.size(); at += eraseSize) {
        bool blank = true;
        for (size_t i = at; i < at + eraseSize && blank; ++i) blank = data[i] == 0xff;
        if (blank && at == 0) {
            bp.State = "broken";
            bp.Detail = "its first block is blank";
            return bp;
        }
        if (!blank && seenBlank) {
            bp.State = "broken";
            bp.Detail = "blank blocks inside what was written";
            return bp;
        }
        seenBlank = seenBlank || blank;
    }
    bp.State = "new";
    return bp;
}

// A yaffs2 root file system as the kernel would mount it: the partition's
// pages read back with their spare bytes (the sandbox's record of them; an
// erased page's are erased too) and extracted by Debian's unyaffs. "" when
// it extracts with at least one object, else why not.
std::string ExtractYaffs2(const State &state, const Partition &p, const std::vector<unsigned char> &data,
                          uint64_t page, uint64_t oob)
{
    if (page == 0 || data.empty()) return "partition unreadable";
    std::vector<unsigned char> spare;
    {
        FILE *f = std::fopen((state.RunDir + "/spare-mtd" + std::to_string(p.Mtd) + ".bin").c_str(), "rb");
        if (f) {
            spare.resize(data.size() / page * oob, 0xff);
            size_t got = std::fread(spare.data(), 1, spare.size(), f);
            (void)got;
            std::fclose(f);
        }
    }
    std::string dir = state.Dir + "/yaffs2-check";
    std::string image = dir + ".img";
    FILE *out = std::fopen(image.c_str(), "wb");
    if (!out) return "cannot write the read-back image";
    const std::vector<unsigned char> blank(oob, 0xff);
    for (size_t at = 0, n = 0; at + page <= data.size(); at += page, ++n) {
        bool erased = true;
        for (size_t i = at; i < at + page && erased; ++i) erased = data[i] == 0xff;
        const unsigned char *s = !erased && (n + 1) * oob <= spare.size() ? spare.data() + n * oob : blank.data();
        std::fwrite(data.data() + at, 1, page, out);
        std::fwrite(s, 1, oob, out);
    }
    std::fclose(out);
    std::string cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "' && unyaffs -c " + std::to_string(page / 1024) +
                      " -s " + std::to_string(oob) + " '" + image + "' '" + dir + "' >/dev/null 2>&1 && "
                      "[ -n \"$(ls -A '" + dir + "')\" ]";
    int status = std::system(cmd.c_str());
    std::string rm = "rm -rf '" + dir + "' '" + image + "'";
    (void)std::system(rm.c_str());
    return status == 0 ? std::string() : "unyaffs extracts no yaffs2 file system from it";
}

// The environment the boot loader reads: the first copy valid for one of
// the two lengths.
void ReadEnvironment(const std::string &chipFile, const Layout &layout, BootReport &b)
{
    for (int position : {PART_ENV, PART_BACKENV}) {
        const Partition *p = layout.AtPosition(position);
        if (!p) continue;
        std::vector<unsigned char> data = ReadWindow(chipFile, *p);
        // The boot loader's lengths, or a small partition's own size.
        const uint32_t own = p->Size < ENV_SIZE_FROM_2215 ? static_cast<uint32_t>(p->Size) : ENV_SIZE_FROM_2215;
        for (uint32_t len : {static_cast<uint32_t>(ENV_SIZE_FROM_2215), static_cast<uint32_t>(ENV_SIZE_BEFORE_2215), own}) {
            if (data.size() < len || Le32(data.data()) != crc32(0, data.data() + 4, len - 4)) continue;
            b.EnvCopy = p->Dev();
            char value[boot_env::ENV_STATE_SIZE] = {};
            b.Flag = boot_env::GetVar(data.data() + 4, len - 4, ENV_UPGRADE_AVAILABLE, value, sizeof(value)) &&
                     std::strcmp(value, "1") == 0;
            value[0] = '\0';
            (void)boot_env::GetVar(data.data() + 4, len - 4, ENV_UPDATE_STATE, value, sizeof(value));
            b.UpdateState = value;
            return;
        }
    }
}

}  // namespace

BootReport CheckBoot(const Options &opt, const Layout &layout, const State &state, const Report &r)
{
    BootReport b;
    b.Checked = true;
    if (!layout.HasChip) {
        b.Verdict = "fail";
        b.Reason = "no raw flash to boot from";
        return b;
    }
    ReadEnvironment(state.ChipFile, layout, b);

    struct Need {
        int Position;
        const char *Role;
    } const needs[] = {{PART_UBOOT, "u-boot"},          {PART_KERNEL, "kernel"},
                       {PART_PROGRAM, "rootfs"},        {PART_UBOOT_SLAVE, "slave u-boot"},
                       {PART_KERNEL_SLAVE, "slave kernel"}, {PART_PROGRAM_SLAVE, "slave rootfs"}};
    std::string broken;
    bool anyNew = false;
    for (const Need &n : needs) {
        const Partition *p = layout.AtPosition(n.Position);
        if (!p) continue;
        const PartitionReport *pr = nullptr;
        for (const auto &x : r.Partitions) {
            if (x.Part.Mtd == p->Mtd) pr = &x;
        }
        if (!pr) continue;
        std::vector<unsigned char> data = ReadWindow(state.ChipFile, *p);
        BootPart bp;
        if (n.Position == PART_KERNEL) {
            bp = {n.Role, p->Dev(), pr->Changed() ? "new" : "old", CheckUImage(data)};
            if (!bp.Detail.empty()) bp.State = "broken";
        } else {
            bp = Known(r, *pr, data, layout.EraseSize, layout.WriteSize, layout.Nand, n.Role);
            if (n.Position == PART_PROGRAM && bp.State != "broken" && layout.Nand && opt.OobSize > 0 &&
                opt.Rootfs == "yaffs2") {
                std::string why = ExtractYaffs2(state, *p, data, layout.WriteSize, opt.OobSize);
                if (!why.empty()) {
                    bp.State = "broken";
                    bp.Detail = why;
                }
            }
        }
        if (bp.State == "broken" && broken.empty()) broken = bp.Role + " " + bp.Dev + ": " + bp.Detail;
        anyNew = anyNew || bp.State == "new";
        b.Parts.push_back(bp);
    }
    if (!b.Parts.empty() && b.Parts[0].Role == "u-boot" && b.Parts[0].State == "broken") {
        b.Verdict = "fail";
        b.Reason = "the boot loader is broken: " + broken;
    } else if (b.Flag) {
        b.Verdict = "recovery";
        b.Reason = "upgrade_available=1 in " + b.EnvCopy + " (update_state=" + b.UpdateState + ")";
    } else if (!broken.empty()) {
        b.Verdict = "fail";
        b.Reason = broken + (b.EnvCopy.empty() ? " (no valid environment)" : " (no update flag set)");
    } else {
        b.Verdict = anyNew ? "new" : "old";
        b.Reason = anyNew ? "the new firmware" : "the old firmware";
    }
    return b;
}

}  // namespace devsim
