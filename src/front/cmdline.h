#pragma once

#include <cstdint>

#include "base/request.h"

// The update command line: its option and component words, the request they
// make, the usage text, the version printouts and the server address check.

#define UPDATE_VERSION_TEXT "v2.01"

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
void UPDATE_ShowVersionAt(const char *pszVersionPath, const char *pszBoardTypePath,
                          const char *pszUbootRevPath, int iMode);

// 0 when the request's transfer needs no server address or has a valid one;
// -1 otherwise (with the usage text when the address is missing).
[[nodiscard]] int UPDATE_CheckRemote(const UpdateRequest *pstRequest, uint32_t ulSupportMask);

// 0 for a dotted IPv4 address of four groups of one to three digits (no
// range check), -1 otherwise.
[[nodiscard]] int FUNC_CheckIpAddr(const char *pszAddr);
