/* What the parts of the preloaded library share. */
#pragma once

#include <stdint.h>

/* Real milliseconds since the run's epoch (DEVSIM_TIME_BASE), the clock of
 * every record of the run, read by a raw system call past the time scaling. */
int64_t DevsimSandboxMs(void);
