#pragma once

// Named component sets for tests: what the command line's words select and
// what the boards' profiles support, built from the component bits so that
// a test says which components it means.

#include <cstdint>

#include "base/request.h"

// "all" as the command line gives it on a board that has the whole group:
// the group with the hand-over bit (0xe3).
constexpr uint16_t kAllHandedOver = COMP_ALL | COMP_HANDOVER;

// The members of the "all" group but the OEM resources: kernel, program
// and web/activex (0x23).
constexpr uint16_t kAllWithoutOem = COMP_UIMAGE | COMP_PROGRAM | COMP_ACTIVEX;

// The three slave board components (0x700).
constexpr uint16_t kSlaveComponents = COMP_UBOOT_SLAVE | COMP_UIMAGE_SLAVE | COMP_PROGRAM_SLAVE;

// The component sets of the boards' profiles: the eight components of a
// master board (0xff), the five of a board without web/activex and OEM
// resources (0x1f), a master board with a slave board beside it (0x7ff) and
// one with a tv configuration (0x8ff); and a master board without OEM
// resources (0x7f).
constexpr uint16_t kBoardMaster = COMP_UIMAGE | COMP_PROGRAM | COMP_UBOOT | COMP_CONFIG | COMP_LOGO |
                                  COMP_ACTIVEX | COMP_HANDOVER | COMP_OEM;
constexpr uint16_t kBoardSmall = COMP_UIMAGE | COMP_PROGRAM | COMP_UBOOT | COMP_CONFIG | COMP_LOGO;
constexpr uint16_t kBoardWithSlave = kBoardMaster | kSlaveComponents;
constexpr uint16_t kBoardWithTv = kBoardMaster | COMP_TVCONFIG;
constexpr uint16_t kBoardWithoutOem = kBoardMaster & ~COMP_OEM;
