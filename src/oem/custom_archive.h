#pragma once

#include <cstddef>
#include <cstdint>

// The customisation archive is outside input, and it is unpacked as root in
// the directory where the package and the updater's work files lie. Before
// anything of it is unpacked its directory is read, and every member must be
// a regular file or a directory under a plain relative name; after unpacking
// the tree is checked again, whatever the unpacking tool made of it.

// Results of the checks.
enum ArchiveCheck {
    ARCHIVE_OK = 0,
    // The archive cannot be read as a plain zip archive (no directory, parts
    // outside its members, encryption, several volumes): nothing of it is
    // unpacked, as when unpacking fails.
    ARCHIVE_UNREADABLE = -1,
    // A member asks for something no bundle needs and that would reach
    // outside the archive's directory: a link, a device file, a fifo, an
    // absolute name or a ".." component.
    ARCHIVE_REFUSED = -2,
};

// Longest member name taken, and the most members an archive may have (a
// bundle holds a handful of files).
enum { ARCHIVE_NAME_MAX = 255, ARCHIVE_MEMBERS_MAX = 256 };

// The most bytes an archive may unpack to, whatever room its directory has.
constexpr unsigned long long ARCHIVE_UNPACKED_MAX = 32ull << 20;

namespace oem {

// Reads the zip archive's directory and the local header of each member.
// The members must fill the archive from its start to its directory in the
// directory's order, so that a tool that reads the local headers one after
// another finds exactly the members listed. Each member's name must be one
// the unpacking tool writes as it stands (printable ASCII, plain components;
// no field that names it otherwise), be there once, and a name that ends in
// '/' must be an empty directory. Every member is unpacked here once, to
// its end, without keeping anything: stored or deflated only, each exactly
// as long as its header says, so the headers' sizes are what unzip will
// write. Their sum, at most ullRoom bytes, goes to *pullUnpacked when not
// null. ARCHIVE_OK, or the failure reported.
[[nodiscard]] int CheckCustomArchive(const char *pszArchive, uint64_t ullRoom = ARCHIVE_UNPACKED_MAX,
                                     uint64_t *pullUnpacked = nullptr);

// Walks the tree that pszArchive left under pszDir: every entry must be a directory or a
// regular file with one link. Their modes lose set-id, sticky and group or
// other write bits. Entries at the top other than pszKeep are logged as not
// used. ARCHIVE_OK or ARCHIVE_REFUSED (reported).
[[nodiscard]] int CheckUnpackedTree(const char *pszArchive, const char *pszDir,
                                    const char *pszKeep);

} // namespace oem
