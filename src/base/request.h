#pragma once

#include <cstdint>

#include "base/component.h"

// The update request: what one run was asked to do. The entry parses it from
// the command line; the layers below only read it, so its transfer types
// live here and its component bits in base/component.h, beneath all of them.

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
