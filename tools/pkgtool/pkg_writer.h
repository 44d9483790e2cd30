#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "package/package_format.h"

// The package writer: the device only reads packages, so building them is a
// host-side job (pkgtool build, and the fixtures of the tests).
//
// Layout written: version record and compatibility list, the sub-image
// count, the table (highest slot + 1 entries, unused slots all zero), zeros
// up to offset 4096 (or to the end of a table that reaches past it), then the
// bodies one after the other in slot order. The crcSum field is the package
// CRC of everything from offset 4096 on, as the signed decimal of its 32-bit
// pattern. Then the header digest (PKG_SealPackage): after the table, or in
// a trailer after the last body that keeps that CRC.

// The device refuses a table of more entries than it reads.
constexpr uint32_t PKG_MAX_SLOT = PACKAGE_MAX_SUB_IMAGES - 1;

struct PkgImage {
    uint32_t ulSlot = 0;
    std::string strFile;    // the body is this file's content, or
    std::string strData;    // these bytes when strFile is empty
    std::string strName;    // FileName; empty: the base name of strFile
    uint32_t ulFlashOffset = 0;
};

struct PkgSpec {
    std::string strInnerVersion;
    std::string strReserved;
    std::string strPubVersion;
    std::vector<std::string> vecCompat; // board types, joined with '$'
    std::vector<PkgImage> vecImages;

    // For packages that are wrong on purpose:
    bool bCrcText = false; // write strCrcText as crcSum instead of the CRC
    std::string strCrcText;
    bool bRawHead = false; // write strRawHead as the whole version record
    std::string strRawHead;
    bool bCount = false; // write ulCount as the sub-image count (and no header digest)
    uint32_t ulCount = 0;
    bool bHeaderDigest = true; // false: none, as packages of before header digests
};

// Checks what can be checked before writing: fields that do not fit, '$'
// inside a field, slots out of range or given twice, missing or unreadable
// files, names too long, bodies that would end at or beyond 2^31. 0, or -1
// with the reason in *pstrError.
int PKG_CheckSpec(const PkgSpec &stSpec, std::string *pstrError);

// Checks and writes the package to pszOut. 0, or -1 with the reason in
// *pstrError; a partly written output is removed.
int PKG_WritePackage(const PkgSpec &stSpec, const char *pszOut, std::string *pstrError);

// The crcSum text of a CRC: its 32-bit pattern as a signed decimal, so that
// a CRC of 2^31 or more is written as a negative number.
std::string PKG_CrcSumText(uint32_t uiCrc);

// The version record that PKG_WritePackage writes for the given CRC.
std::string PKG_VersionRecord(const PkgSpec &stSpec, uint32_t uiCrc);
