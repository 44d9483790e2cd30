#pragma once

#include <cstdint>

// The update request: what one run was asked to do. The entry parses it from
// the command line; the layers below only read it, so its component bits and
// transfer types live here, beneath all of them.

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
