#pragma once

// Fixed places inside the sandbox that devsim and its platform tools share.
// The sandbox's private records live under /run/devsim; the host sees the
// same files under <state>/root/run/devsim.

#define DEVSIM_RUN_DIR "/run/devsim"
#define DEVSIM_TOOLS_LOG DEVSIM_RUN_DIR "/tools.log"      // one JSON record per tool call
#define DEVSIM_TOOLS_CONF DEVSIM_RUN_DIR "/tools.conf"    // "key value" lines for the tools
#define DEVSIM_FAIL_DIR DEVSIM_RUN_DIR "/fail"            // <tool>: failures still to inject
#define DEVSIM_FILES_DIR DEVSIM_RUN_DIR "/files"          // copies of files handed to tools
#define DEVSIM_INIT_LOG DEVSIM_RUN_DIR "/init.log"        // what process 1 saw
#define DEVSIM_BIN_DIR DEVSIM_RUN_DIR "/bin"              // the dummy applications
#define DEVSIM_MTDSIM_CONF DEVSIM_RUN_DIR "/mtdsim.conf"  // the flash emulator's description
#define DEVSIM_KERNEL_DIR DEVSIM_RUN_DIR "/kernel"        // sources of the board's /proc files
#define DEVSIM_CHIP_DIR DEVSIM_RUN_DIR "/chips"
#define DEVSIM_OPLOG DEVSIM_RUN_DIR "/oplog"
#define DEVSIM_NVRAM_LOG DEVSIM_RUN_DIR "/nvram.log"
#define DEVSIM_SETUP_LOG DEVSIM_RUN_DIR "/setup.log"
#define DEVSIM_STATUS_LOG DEVSIM_RUN_DIR "/status.log"    // every publication of the status files
#define DEVSIM_APPLETS_LOG DEVSIM_RUN_DIR "/applets.log"  // the updater's own flash applets, timed
