// The simulated board: its flash layout from the built-in partition map, and
// the state directory that holds the chip, the kernel files, the flash
// emulator's description and the root tree of the sandbox.
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board_key.h"
#include "devsim.h"
#include "flash/board_profile.h"
#include "sandbox_paths.h"

#ifndef DEVSIM_TOOL_PATH
#define DEVSIM_TOOL_PATH ""
#endif

namespace devsim {

// Only Parts is searched, so an entry that BuildLayout moved to LeftOut is not found here. The
// pointer goes into Parts and holds only as long as that vector is not changed.
const Partition *Layout::Find(const std::string &dev) const
{
    for (const auto &p : Parts) {
        if (p.Dev() == dev) return &p;
    }
    return nullptr;
}

// Looks up by index in the partition map, not by MTD number: the two agree up to position 8 and
// can differ after it. Null means the position is empty or its entry was left out, so callers test
// the result before using it.
const Partition *Layout::AtPosition(int position) const
{
    for (const auto &p : Parts) {
        if (p.Position == position) return &p;
    }
    return nullptr;
}

// 131072 gives "0x20000". The longest result has 18 characters, well inside the buffer, and
// ParseU64 can read it back because it accepts the 0x prefix.
std::string Hex(uint64_t value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
    return buf;
}

// Base 0 lets the text choose its base: "16" is 16, "0x10" is 16 and "010" is 8. The whole text
// has to be a number, so "16k" fails. On failure out keeps its old value.
bool ParseU64(const std::string &text, uint64_t &out)
{
    // strtoull takes a leading minus and wraps the result, so "-1" would come out as the largest
    // 64-bit value.
    if (text.empty() || text[0] == '-') return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise look like a failed parse.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || !end || *end != '\0') return false;
    out = v;
    return true;
}

// Reads a file without following a link in its last component or waiting on a special file.
// Anything but a regular file yields a short description in angle brackets as its content. False
// is returned only when lstat fails; a read error later on just ends the text at that point.
bool ReadBoardFile(const std::string &path, std::string &out)
{
    out.clear();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        // readlink adds no terminating zero, so the string is built from the returned length. A
        // failed call gives "<link to >", and a target longer than 4095 bytes is cut.
        ssize_t len = readlink(path.c_str(), target, sizeof target - 1);
        out = "<link to " + std::string(target, len > 0 ? static_cast<size_t>(len) : 0) + ">";
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        out = S_ISFIFO(st.st_mode) ? "<fifo>" : S_ISDIR(st.st_mode) ? "<directory>" : "<other>";
        return true;
    }
    // The path can change after lstat. O_NOFOLLOW refuses a link put there since, O_NONBLOCK keeps
    // the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal from becoming
    // the controlling one.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // Replaced between the look and the open.
        out = "<replaced>";
        return true;
    }
    struct stat opened;
    // Checks the type again on the descriptor, which stays tied to the opened file whatever
    // happens to the path. A FIFO swapped in opens without trouble under O_NONBLOCK and is caught
    // here.
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        close(fd);
        out = "<replaced>";
        return true;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// Unlike ReadBoardFile, this follows links and reports a read error as failure. After a failure in
// the middle, out still holds the bytes read so far, so callers should use it only on true.
bool ReadFile(const std::string &path, std::string &out)
{
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// Replaces the content of an existing file; mode counts only when the file is created, and the
// umask is applied to it. Parent directories have to exist. An empty text makes an empty file, and
// a failure can leave a partly written one.
bool WriteFile(const std::string &path, const std::string &text, int mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        // write may take fewer bytes than asked, so the loop goes on from done until the whole
        // text is out.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a delayed write error only at close, so its result is part of the
    // answer.
    return close(fd) == 0;
}

// Creates each prefix in turn: for "/a/b" the empty prefix before the first slash is skipped, then
// "/a" and "/a/b" are made. Existing directories are accepted, so repeated calls do no harm.
bool MakeDirs(const std::string &path, int mode)
{
    std::string cur;
    size_t i = 0;
    while (i <= path.size()) {
        size_t slash = path.find('/', i);
        if (slash == std::string::npos) slash = path.size();
        cur = path.substr(0, slash);
        if (!cur.empty() && mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return false;
        i = slash + 1;
    }
    struct stat st;
    // mkdir also gives EEXIST when a plain file has the name, so the final check makes sure the
    // path really is a directory.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The kernel numbers MTD devices in the order the boot loader lists the
// partitions. The profiles name the devices /dev/mtd1 to /dev/mtd8 after
// positions 1 to 8 of the map and the slave-board and tvconfig devices
// right after them (/dev/mtd9 is u-boot_slave on the slave boards and
// tvconfig on the tv board), so: positions 0 to 8 keep their numbers (an
// empty position leaves its number unused), then the other positions that
// hold a partition get 9, 10, ... in the order 9, 10, 11, 16, 15, 12, 13,
// 14, 17.
bool BuildLayout(const Options &opt, Layout &layout, std::string &err)
{
    const FlashProfileKey *pk = FUNC_FindProfile(opt.Board);
    const PartitionMapKey *mk = FUNC_FindPartitionMap(opt.Board);
    if (!pk || !pk->Profile || !mk || !mk->Map) {
        err = "board " + std::to_string(opt.Board) + " has no built-in profile and partition map";
        return false;
    }
    const PartitionEntry *map = mk->Map;
    // Starts from an empty layout, so a reused object keeps no partitions of another board. The
    // error return above leaves the caller's layout as it was.
    layout = Layout();
    layout.Board = opt.Board;
    layout.Nand = pk->Profile->FlashKind != FLASH_KIND_NOR;
    layout.ChipName = layout.Nand ? "nand0" : "nor0";
    // This still counts as success: Parts stays empty and ChipSize zero, and the later steps test
    // HasChip before they touch a chip.
    if (map[PART_CHIP].Size == 0) {
        // The disk board keeps its partitions on a disk, not on raw flash.
        layout.HasChip = false;
        return true;
    }
    layout.HasChip = true;
    layout.EraseSize = map[PART_CHIP].EraseSize;
    layout.WriteSize = opt.WriteSize ? opt.WriteSize : (layout.Nand ? 2048 : 1);
    for (int i = 0; i < PARTITION_MAP_SIZE; ++i) {
        // The sum is taken in 64 bits. The chip size is the highest end of all non-empty entries,
        // so it covers entries that get no device and grows if one reaches past the chip's own
        // entry.
        uint64_t end = static_cast<uint64_t>(map[i].Offset) + map[i].Size;
        if (map[i].Size && end > layout.ChipSize) layout.ChipSize = end;
    }
    // Tells the caller whether the entry became a device, which decides below whether its MTD
    // number is used up.
    auto add = [&](int position, int mtd) -> bool {
        const PartitionEntry &e = map[position];
        Partition p;
        p.Mtd = mtd;
        p.Position = position;
        // A name may fill its array with no terminating zero, so the length is bounded by the
        // array's size.
        p.Name.assign(e.Name, strnlen(e.Name, sizeof e.Name));
        p.Offset = e.Offset;
        p.Size = e.Size;
        p.EraseSize = e.EraseSize ? e.EraseSize : layout.EraseSize;
        // With erase blocks of 0x20000, an offset of 0x60000 passes and 0x68000 leaves 0x8000
        // over, so that entry gets no device. An erase size of zero skips the test, which would
        // otherwise divide by zero.
        if (layout.EraseSize && (p.Offset % layout.EraseSize || p.Size % layout.EraseSize)) {
            // An MTD partition always spans whole erase blocks; such an
            // entry (the boot logos inside the environment on the small NOR
            // boards) is a region of another partition, not a device.
            layout.LeftOut.emplace_back(p, "not aligned to the erase block size " + Hex(layout.EraseSize));
            return false;
        }
        layout.Parts.push_back(p);
        return true;
    };
    // The result of add is ignored here because position and number are the same: an entry that is
    // left out leaves its number unused, just as an empty one does.
    for (int pos = PART_CHIP; pos <= PART_CUSTOM; ++pos) {
        if (map[pos].Size) add(pos, pos);
    }
    int next = PART_UBOOT_SLAVE;
    for (int pos : {PART_UBOOT_SLAVE, PART_KERNEL_SLAVE, PART_PROGRAM_SLAVE, PART_TVCONFIG, PART_ENV2, PART_BOOTLOGO_ZH,
                    PART_BOOTLOGO_EN, PART_BOOTLOGO_NON, PART_ERASECNT}) {
        // The number moves on only when a device was made. If only the tvconfig and second
        // environment positions are filled and aligned, they get 9 and 10; if the first of them is
        // left out, the second gets 9.
        if (map[pos].Size && add(pos, next)) ++next;
    }
    return true;
}

namespace {

// Follows the layout of the kernel's /proc/mtd: hexadecimal with eight digits and no 0x. Device 3
// with 4 MiB and 128 KiB erase blocks gives: mtd3: 00400000 00020000 "kernel".
std::string ProcMtd(const Layout &layout)
{
    std::string text = "dev:    size   erasesize  name\n";
    for (const auto &p : layout.Parts) {
        char line[128];
        std::snprintf(line, sizeof line, "mtd%d: %08llx %08llx \"%s\"\n", p.Mtd, static_cast<unsigned long long>(p.Size),
                      static_cast<unsigned long long>(p.EraseSize), p.Name.c_str());
        text += line;
    }
    return text;
}

// A command line given in the options is used whole. Otherwise the root device follows the program
// partition, with a disk partition as the fallback when the layout has none. With program at mtd5
// and Rootfs "yaffs2", it holds root=/dev/mtdblock5 rootfstype=yaffs2.
std::string Cmdline(const Options &opt, const Layout &layout)
{
    if (!opt.Cmdline.empty()) return opt.Cmdline + "\n";
    const Partition *program = layout.AtPosition(PART_PROGRAM);
    std::string root = program ? "/dev/mtdblock" + std::to_string(program->Mtd) : "/dev/sda8";
    std::string text = "console=ttyS0,115200 mem=256M root=" + root;
    if (opt.Rootfs == "none") {
        text += " rootfstype=ubifs ubi.mtd=" + std::to_string(program ? program->Mtd : 5);
    } else {
        text += " rootfstype=" + opt.Rootfs;
    }
    return text + " rw init=/linuxrc\n";
}

// Compares the full device path, such as "/proc/nvram", exactly. WriteKernelFiles writes its files
// all the same; MtdsimConfig only leaves out the line that maps the path to one.
bool IsAbsent(const Options &opt, const std::string &path)
{
    for (const auto &a : opt.Absent) {
        if (a == path) return true;
    }
    return false;
}

bool CopyFile(const std::string &from, const std::string &to, int mode, std::string &err)
{
    std::string data;
    if (!ReadFile(from, data)) {
        err = "cannot read " + from + ": " + std::strerror(errno);
        return false;
    }
    if (!WriteFile(to, data, mode)) {
        err = "cannot write " + to + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // WriteFile's mode is cut by the umask and ignored for an existing file, so the source's
    // permission bits are set afterwards and a script stays executable. The mask 07777 drops the
    // file type bits from st_mode.
    if (stat(from.c_str(), &st) == 0) chmod(to.c_str(), st.st_mode & 07777);
    return true;
}

bool Symlink(const std::string &target, const std::string &link, std::string &err)
{
    // symlink fails when the name exists, so a link from an earlier run goes first. The result is
    // ignored because usually nothing is there; a name that could not be removed makes symlink
    // fail below.
    unlink(link.c_str());
    if (symlink(target.c_str(), link.c_str()) != 0) {
        err = "cannot link " + link + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The chip: the given image or the fill byte, then the partition images.
bool MakeChip(const Options &opt, const Layout &layout, const State &state, std::string &err)
{
    int fd = open(state.ChipFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        err = "cannot create " + state.ChipFile + ": " + std::strerror(errno);
        return false;
    }
    // One MiB of the fill byte. Without a chip image this same block is written again and again
    // until the chip is full.
    std::vector<unsigned char> block(1 << 20, static_cast<unsigned char>(opt.Fill));
    int img = -1;
    if (!opt.ChipImage.empty()) {
        img = open(opt.ChipImage.c_str(), O_RDONLY | O_CLOEXEC);
        if (img < 0) {
            err = "cannot open " + opt.ChipImage + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
    }
    uint64_t done = 0;
    while (done < layout.ChipSize) {
        // The last piece may be shorter: a chip of 0x180000 bytes takes one full block and then
        // 0x80000 bytes.
        size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), layout.ChipSize - done));
        if (img >= 0) {
            // Filled again before every read, since a short read would otherwise leave the
            // previous block's bytes behind the image's end.
            std::fill(block.begin(), block.end(), static_cast<unsigned char>(opt.Fill));
            ssize_t r = pread(img, block.data(), n, static_cast<off_t>(done));
            (void)r;  // a shorter image leaves the fill byte behind it
        }
        if (pwrite(fd, block.data(), n, static_cast<off_t>(done)) != static_cast<ssize_t>(n)) {
            err = "cannot write " + state.ChipFile + ": " + std::strerror(errno);
            close(fd);
            if (img >= 0) close(img);
            return false;
        }
        done += n;
    }
    if (img >= 0) close(img);
    // Partition images come after the whole chip is laid down, so they win over the chip image.
    // Behind a shorter image the earlier bytes stay, and of two images for one device the later
    // one lies on top.
    for (const auto &f : opt.Flash) {
        const Partition *p = layout.Find(f.first);
        if (!p) {
            err = "--flash names " + f.first + ", which this board does not have";
            close(fd);
            return false;
        }
        std::string data;
        if (!ReadFile(f.second, data)) {
            err = "cannot read " + f.second;
            close(fd);
            return false;
        }
        // The write below goes straight to the chip file, where nothing stops it at the
        // partition's end; a larger image would run into the next partition.
        if (data.size() > p->Size) {
            err = f.second + " is larger than " + f.first;
            close(fd);
            return false;
        }
        if (pwrite(fd, data.data(), data.size(), static_cast<off_t>(p->Offset)) != static_cast<ssize_t>(data.size())) {
            err = "cannot write " + state.ChipFile;
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

// Turns an offset into one from the chip's start. With an empty dev it already is one; otherwise
// it counts from the partition, so 0x20000 in a device at 0x200000 gives 0x220000. An offset equal
// to the size is already outside. Use out only when the result is true.
bool ChipOffset(const Layout &layout, const std::string &dev, uint64_t offset, uint64_t &out, std::string &err)
{
    if (dev.empty()) {
        out = offset;
    } else {
        const Partition *p = layout.Find(dev);
        if (!p) {
            err = dev + " is not a device of this board";
            return false;
        }
        if (offset >= p->Size) {
            err = "offset " + Hex(offset) + " lies beyond " + dev;
            return false;
        }
        out = p->Offset + offset;
    }
    if (out >= layout.ChipSize) {
        err = "offset " + Hex(out) + " lies beyond the chip";
        return false;
    }
    return true;
}

// Builds the flash emulator's description, one line per item. Failure is told through ok and err,
// and the text returned then is incomplete, so PrepareFlash checks ok before it writes anything.
std::string MtdsimConfig(const Options &opt, const Layout &layout, std::string &err, bool &ok)
{
    ok = true;
    std::string c = "# Written by devsim for board " + std::to_string(layout.Board) + ".\n";
    // The path as seen inside the sandbox. PrepareState puts state.Root in front of the same path
    // to get the host's name for the file, so the two have to be changed together.
    std::string chipInside = std::string(DEVSIM_CHIP_DIR) + "/" + layout.ChipName + ".bin";
    if (layout.HasChip) {
        c += "chip name=" + layout.ChipName + " file=" + chipInside + " type=" + (layout.Nand ? "nand" : "nor") +
             " size=" + Hex(layout.ChipSize) + " erasesize=" + Hex(layout.EraseSize) +
             " writesize=" + Hex(layout.WriteSize) + " oobsize=" + std::to_string(layout.Nand ? opt.OobSize : 0) +
             (layout.Nand && opt.NoBadBlocks ? " badblocks=no" : "") + "\n";
        for (const auto &p : layout.Parts) {
            c += "mtd path=" + p.Dev() + " chip=" + layout.ChipName + " offset=" + Hex(p.Offset) +
                 " size=" + Hex(p.Size) + " name=" + p.Name + "\n";
        }
        // The UBI volume that ubiupdatevol writes reads as its partition
        // holds it (the sandbox keeps no UBI layout).
        if (const Partition *p = layout.AtPosition(PART_TVCONFIG)) {
            c += "mtd path=/dev/ubi0_0 chip=" + layout.ChipName + " offset=" + Hex(p->Offset) +
                 " size=" + Hex(p->Size) + " name=ubi0_0\n";
        }
        for (const auto &b : opt.Bad) {
            uint64_t off = 0;
            if (!ChipOffset(layout, b.first, b.second, off, err)) {
                ok = false;
                return c;
            }
            c += "bad chip=" + layout.ChipName + " offset=" + Hex(off) + "\n";
        }
        for (const auto &f : opt.Faults) {
            uint64_t off = 0;
            if (!ChipOffset(layout, f.first, f.second.ChipOffset, off, err)) {
                ok = false;
                return c;
            }
            c += "fault chip=" + layout.ChipName + " kind=" + f.second.Kind + " offset=" + Hex(off);
            // Negative means not given, for Bit and Count alike, so bit 0 and a count of 0 are
            // real values and are written out.
            if (f.second.Bit >= 0) c += " bit=" + std::to_string(f.second.Bit);
            if (f.second.Count >= 0) c += " count=" + std::to_string(f.second.Count);
            if (!f.second.File.empty()) c += " file=" + f.second.File + " at=" + std::to_string(f.second.At);
            if (!f.second.Trigger.empty()) c += " trigger=" + f.second.Trigger;
            if (!f.second.Xor.empty()) c += " xor=" + f.second.Xor;
            c += "\n";
        }
    } else if (!opt.Bad.empty() || !opt.Faults.empty()) {
        err = "this board has no raw flash for bad blocks or faults";
        ok = false;
        return c;
    }
    // Each pair is a path on the device and the file that stands behind it. The second names have
    // to match those WriteKernelFiles creates.
    static const char *const kFiles[][2] = {
        {"/proc/board_type", "board_type"}, {"/proc/uboot_rev", "uboot_rev"}, {"/proc/cmdline", "cmdline"},
        {"/proc/mtd", "mtd"},               {"/proc/nvram", "nvram"},         {"/proc/rmc/test", "rmc_test"},
    };
    for (const auto &f : kFiles) {
        if (IsAbsent(opt, f[0])) continue;
        c += std::string("file path=") + f[0] + " source=" + DEVSIM_KERNEL_DIR + "/" + f[1] + "\n";
    }
    c += std::string("nvram path=/dev/hal_nvram log=") + DEVSIM_NVRAM_LOG + "\n";
    c += std::string("oplog path=") + DEVSIM_OPLOG + "\n";
    return c;
}

// The device's own writable directories, and mount points for the rest.
bool MakeTree(const std::string &r, std::string &err)
{
    // WriteFile creates no directories, so the ones for kernel files, chips, failure counters and
    // tool links have to exist before the later steps run.
    for (const char *d : {"/tmp", "/var/log", "/var/runtime/log", "/var/devcap", "/mnt/usb", "/root", "/run/devsim/kernel",
                          "/run/devsim/chips", "/run/devsim/fail", "/run/devsim/files", "/run/devsim/bin", "/usr", "/etc",
                          "/dev", "/proc", "/sys", "/home", "/srv", "/opt"}) {
        if (!MakeDirs(r + d)) {
            err = "cannot create " + r + d + ": " + std::strerror(errno);
            return false;
        }
    }
    // The mode passed to mkdir is subject to the umask, so the world-writable and sticky bits of
    // /tmp are set by a separate chmod.
    chmod((r + "/tmp").c_str(), 01777);
    return true;
}

bool WriteKernelFiles(const Options &opt, const Layout &layout, const State &state, std::string &err)
{
    const std::string k = state.RunDir + "/kernel/";
    std::string nvram = "DEVICE_SERIAL_NUMBER=DS00000000001\nMAC_ADDRESS=00:11:22:33:44:55\nBOARD_SERIAL_NUMBER=BS00000000001\n";
    // ReadFile clears the string first, so a given file replaces the three default entries as a
    // whole and is not merged with them.
    if (!opt.NvramFile.empty() && !ReadFile(opt.NvramFile, nvram)) {
        err = "cannot read " + opt.NvramFile;
        return false;
    }
    if (!WriteFile(k + "board_type", opt.BoardType + "\n") || !WriteFile(k + "uboot_rev", opt.UbootRev + "\n") ||
        !WriteFile(k + "cmdline", Cmdline(opt, layout)) || !WriteFile(k + "mtd", ProcMtd(layout)) ||
        !WriteFile(k + "nvram", nvram) || !WriteFile(k + "rmc_test", "")) {
        err = "cannot write the kernel files in " + k;
        return false;
    }
    return true;
}

// The firmware's version file.
bool WriteVersion(const Options &opt, const std::string &r, std::string &err)
{
    if (opt.NoVersion) return true;
    // A given version file wins over the Pub, Inn and Build values, which are used only to write
    // the three-line default.
    if (!opt.VersionFile.empty()) return CopyFile(opt.VersionFile, r + "/.version", 0644, err);
    if (!WriteFile(r + "/.version", "PUB:" + opt.Pub + "\nINN:" + opt.Inn + "\nBUILD:" + opt.Build + "\n")) {
        err = "cannot write /.version";
        return false;
    }
    return true;
}

// Files placed on the device, never over its read-only trees.
bool PutFiles(const Options &opt, const std::string &r, std::string &err)
{
    for (const auto &p : opt.Puts) {
        const std::string &in = p.second;
        for (const char *ro : {"/usr", "/etc", "/proc", "/sys", "/dev", "/opt", "/bin", "/sbin", "/lib"}) {
            size_t n = std::strlen(ro);
            // The character after the prefix has to be a slash or the end, so "/usr" and "/usr/x"
            // are refused while "/usrdata/x" is let through.
            if (in.compare(0, n, ro) == 0 && (in.size() == n || in[n] == '/')) {
                err = "--put cannot place files under " + std::string(ro) + " (read-only in the sandbox)";
                return false;
            }
        }
        size_t slash = in.rfind('/');
        // The order matters: the empty test guards the index and the subtraction, and directories
        // are made only once the form is right. "/home/" is refused for lacking a file name;
        // "/a.txt" has an empty directory part, which leaves just the root.
        if (in.empty() || in[0] != '/' || slash == in.size() - 1 || !MakeDirs(r + in.substr(0, slash))) {
            err = "--put: bad place " + in;
            return false;
        }
        if (!CopyFile(p.first, r + in, 0644, err)) return false;
    }
    return true;
}

// Settings of the platform tools, their failure counters and the
// applications' stand-ins.
bool ConfigureTools(const Options &opt, const Layout &layout, const State &state, std::string &err)
{
    // One "key value" pair per line. A board without the partition gets no line for it, and a
    // delay of 5 for nandwrite becomes "delay_nandwrite 5".
    std::string conf;
    if (const Partition *p = layout.AtPosition(PART_UBOOT)) conf += "mboot_device " + p->Dev() + "\n";
    if (const Partition *p = layout.AtPosition(PART_TVCONFIG)) conf += "ubi_device " + p->Dev() + "\n";
    for (const auto &d : opt.ToolDelay) conf += "delay_" + d.first + " " + std::to_string(d.second) + "\n";
    if (!WriteFile(state.RunDir + "/tools.conf", conf)) {
        err = "cannot write tools.conf";
        return false;
    }
    for (const auto &f : opt.ToolFail) {
        if (!WriteFile(state.RunDir + "/fail/" + f.first, std::to_string(f.second) + "\n")) {
            err = "cannot write the failure counter of " + f.first;
            return false;
        }
    }
    const std::string tool = Piece("devsim-tool", DEVSIM_TOOL_PATH);
    if (!Symlink(tool, state.RunDir + "/bin/daemon", err) || !Symlink(tool, state.RunDir + "/bin/core", err)) return false;
    if (opt.TmpReboot && !Symlink(tool, state.Root + "/tmp/reboot", err)) return false;
    return true;
}

// The keyring of trusted signing keys, where this build's updaters look for
// it: a part of the firmware's read-only /usr.
bool InstallKeyring(const Options &opt, const State &state, std::string &err)
{
    if (opt.Keyring.empty()) return true;
    const std::string inside = board_key::Settings().pszKeyringPath;
    std::string text;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The path has to lie below /usr because the file is placed in the layer that covers it.
    if (inside.rfind("/usr/", 0) != 0) {
        err = "cannot install a keyring at " + inside + " (only below /usr; --no-keyring)";
        return false;
    }
    if (!ReadFile(opt.Keyring, text)) {
        err = "cannot read the keyring " + opt.Keyring;
        return false;
    }
    // Cuts off "/usr" but keeps the slash after it: "/usr/share/k" becomes "/share/k" below the
    // layer directory.
    const std::string at = state.UsrLayer + inside.substr(4);
    if (!MakeDirs(at.substr(0, at.rfind('/'))) || !WriteFile(at, text)) {
        err = "cannot install the keyring at " + inside;
        return false;
    }
    for (const auto &f : opt.BesideKeyring) {
        const std::string beside = at.substr(0, at.rfind('/') + 1) + f.first;
        if (!ReadFile(f.second, text) || !WriteFile(beside, text)) {
            err = "cannot install " + f.second + " as " + f.first + " beside the keyring";
            return false;
        }
    }
    return true;
}

// The platform tools, laid over the host's /usr. update itself is bound
// onto its empty file so that it runs under its own name.
bool LayUsr(const Options &opt, const State &state, std::string &err)
{
    for (const char *d : {"/bin", "/sbin"}) {
        if (!MakeDirs(state.UsrLayer + d)) {
            err = "cannot create " + state.UsrLayer + d;
            return false;
        }
    }
    // The busybox link has a relative target, so it leads to the update file beside it wherever
    // the layer is mounted.
    if (!WriteFile(state.UsrLayer + "/bin/update", "", 0755) || !Symlink("update", state.UsrLayer + "/bin/busybox", err)) {
        // WriteFile sets no message while Symlink does, so the general text is filled in only when
        // err is still empty. This relies on err being empty when the function is entered.
        if (err.empty()) err = "cannot prepare /usr/bin/update";
        return false;
    }
    if (!InstallKeyring(opt, state, err)) return false;
    const std::string tool = Piece("devsim-tool", DEVSIM_TOOL_PATH);
    for (const char *t : {"/bin/tftp", "/bin/ftpget", "/bin/mount", "/bin/loadtools", "/bin/flash_tool", "/sbin/nandwrite",
                          "/sbin/nandwrite_mboot", "/sbin/ubiupdatevol", "/sbin/reboot"}) {
        if (!Symlink(tool, state.UsrLayer + t, err)) return false;
    }
    return true;
}

bool PrepareFlash(const Options &opt, const Layout &layout, const State &state, std::string &err)
{
    if (layout.HasChip && !MakeChip(opt, layout, state, err)) return false;
    bool ok = true;
    // Needed without a chip too, since the description also lists the kernel files, the nvram and
    // the operation log.
    std::string conf = MtdsimConfig(opt, layout, err, ok);
    if (!ok) return false;
    if (!WriteFile(state.RunDir + "/mtdsim.conf", conf)) {
        err = "cannot write mtdsim.conf";
        return false;
    }
    return true;
}

}  // namespace

// The caller sets state.Dir; the other paths are derived from it first because every step uses
// them. The steps then run from left to right and stop at the first failure, with err set by that
// step. MakeTree has to lead, as the others write into its directories. What was made before a
// failure stays on disk.
bool PrepareState(const Options &opt, const Layout &layout, State &state, std::string &err)
{
    state.Root = state.Dir + "/root";
    state.RunDir = state.Root + DEVSIM_RUN_DIR;
    state.UsrLayer = state.Dir + "/usr.layer";
    state.ChipFile = state.Root + DEVSIM_CHIP_DIR + "/" + layout.ChipName + ".bin";
    return MakeTree(state.Root, err) && WriteKernelFiles(opt, layout, state, err) && WriteVersion(opt, state.Root, err) &&
           PutFiles(opt, state.Root, err) && ConfigureTools(opt, layout, state, err) && LayUsr(opt, state, err) &&
           PrepareFlash(opt, layout, state, err);
}

// Computes the checksums of the whole chip, of each partition and of each erase block from one
// mapping. A board without a chip succeeds with an empty result.
bool ComputeCrcs(const Layout &layout, const State &state, ChipCrcs &out)
{
    out = ChipCrcs();
    if (!layout.HasChip) return true;
    int fd = open(state.ChipFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // Touching mapped pages past the end of a file raises SIGBUS, so a file shorter than the chip
    // is refused before it is mapped.
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < layout.ChipSize) {
        close(fd);
        return false;
    }
    void *map = mmap(nullptr, layout.ChipSize, PROT_READ, MAP_SHARED, fd, 0);
    // The mapping stays valid after its descriptor is closed, so only munmap is left to do at the
    // end.
    close(fd);
    if (map == MAP_FAILED) return false;
    const unsigned char *bytes = static_cast<const unsigned char *>(map);
    auto crc = [&](uint64_t off, uint64_t len) {
        uLong c = crc32(0L, Z_NULL, 0);
        while (len) {
            // zlib takes the length as a uInt, so long ranges go in pieces of at most 1 GiB.
            // Passing the last value back in gives the same checksum as one single call.
            uInt n = static_cast<uInt>(std::min<uint64_t>(len, 1u << 30));
            c = crc32(c, bytes + off, n);
            off += n;
            len -= n;
        }
        return static_cast<uint32_t>(c);
    };
    out.Chip = crc(0, layout.ChipSize);
    // Kept in the order of layout.Parts, so the same index names a partition and its checksum.
    for (const auto &p : layout.Parts) out.Parts.push_back(crc(p.Offset, p.Size));
    // The index of a block is its offset divided by the erase size: 8 MiB with 64 KiB blocks gives
    // 128 entries. A zero erase size ends the loop at once, where it would otherwise never
    // advance, and an incomplete block at the end gets no entry.
    for (uint64_t b = 0; layout.EraseSize && b + layout.EraseSize <= layout.ChipSize; b += layout.EraseSize) {
        out.Blocks.push_back(crc(b, layout.EraseSize));
    }
    munmap(map, layout.ChipSize);
    return true;
}

}  // namespace devsim
