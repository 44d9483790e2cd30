#pragma once

#include <cstdint>

// The update command line: its option and component words, the request they
// make, the usage text, the version printouts and the server address check.

#define UPDATE_VERSION_TEXT "v2.01"

// ComponentMask bits of UpdateRequest::UpdateType.
enum ComponentBit : uint16_t {
    COMP_UIMAGE = 0x001,
    COMP_PROGRAM = 0x002,
    COMP_UBOOT = 0x004,
    COMP_CONFIG = 0x008,
    COMP_LOGO = 0x010,
    COMP_ACTIVEX = 0x020,
    COMP_HANDOVER = 0x040, // the run may hand each pass to the package's updater
    COMP_OEM = 0x080,
    COMP_UBOOT_SLAVE = 0x100,
    COMP_UIMAGE_SLAVE = 0x200,
    COMP_PROGRAM_SLAVE = 0x400,
    COMP_TVCONFIG = 0x800,
    COMP_ALL = 0x0a3, // kernel, program, web/activex, OEM
};

// UpdateRequest::TransType.
enum TransferType : uint16_t {
    TRANS_TFTP = 0,
    TRANS_FTP = 1,
    TRANS_LOCAL = 3,
    // No command word sets it: a single image asked for with it is fetched
    // by tftp, a package is not transferred.
    TRANS_TFTP_IMAGE = 4,
    TRANS_MYCLOUD = 5,
    TRANS_OTA = 6,
};

// UpdateRequest::InfoMode: what a run that selects nothing prints.
enum InfoModeValue : uint16_t {
    INFO_INNER_VERSION = 0,
    INFO_VERSION = 20,
    INFO_USAGE = 30,
};

enum {
    REQ_ADDR_SIZE = 32,
    REQ_USER_SIZE = 32,
    REQ_PASSWORD_SIZE = 32,
    REQ_PATH_SIZE = 512,
    REQ_URL_SIZE = 256,
    REQ_OTA_PARAM_SIZE = 512,
    UPDATE_UNKNOWN_SIZE = 512, // the entry's unknown-words buffer
};

// One per run: allocated and zeroed by the entry, filled by the parser, then
// only read.
struct UpdateRequest {
    uint16_t UpdateType;
    uint16_t InfoMode;
    uint16_t TransType;
    uint16_t ForceFlag;
    int16_t RebootFlag;
    int16_t DebugFlag;
    uint16_t PathFlag;
    uint16_t CheckFlag;
    int16_t FixFlag;
    int16_t FixValue;
    char RemoteAddr[REQ_ADDR_SIZE];
    char UserName[REQ_USER_SIZE];
    char Password[REQ_PASSWORD_SIZE];
    char FilePath[REQ_PATH_SIZE];
    char Url[REQ_URL_SIZE];
    char OtaParam[REQ_OTA_PARAM_SIZE];
};

// Fills the request from the command line (iArgc counts the program name at
// position 0). Component words select only what ulSupportMask, the board
// profile's SupportMask, lists. Words it does not know are appended to
// pszUnknown (UPDATE_UNKNOWN_SIZE bytes, zeroed by the caller), each with one
// blank after it.
//
// 0 when every word was understood. -1 when the command line goes to the
// package's own updater: some words were unknown, or the argument count does
// not fit the first word's protocol (the request then holds only the
// defaults). Unknown words that do not fit pszUnknown are refused rather than
// cut, since a cut word could mean something else to that updater: the
// request is put back to the defaults and pszUnknown emptied, so that the
// relaunch finds no server address and ends with the usage text and -1.
//
// A value word standing last takes an empty value.
[[nodiscard]] int UPDATE_ParseArgs(int iArgc, char **ppszArgv, UpdateRequest *pstRequest,
                                   char *pszUnknown, uint32_t ulSupportMask);

// The usage text on the console; the slave rows appear for the components
// ulSupportMask lists.
void UPDATE_PrintUsage(uint32_t ulSupportMask);

// The version printouts on the console: INFO_INNER_VERSION or INFO_VERSION,
// from the running firmware's /.version, /proc/board_type and
// /proc/uboot_rev. A value that cannot be read shows as "Unknown" (the build
// date and time as empty).
void UPDATE_ShowVersion(int iMode);
// The same from the given version, board type and boot loader files.
void UPDATE_ShowVersionFrom(int iMode, const char *pszVersionPath, const char *pszBoardTypePath,
                            const char *pszUbootRevPath);

// 0 when the request's transfer needs no server address or has a valid one;
// -1 otherwise (with the usage text when the address is missing).
[[nodiscard]] int UPDATE_CheckRemote(const UpdateRequest *pstRequest, uint32_t ulSupportMask);

// 0 for a dotted IPv4 address of four groups of one to three digits (no
// range check), -1 otherwise.
[[nodiscard]] int FUNC_CheckIpAddr(const char *pszAddr);
