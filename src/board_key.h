#pragma once

#include "base/build_settings.h"

// The build-time choices of this executable. Each executable compiles
// board_key.cpp with its own values; only the update entry and the host
// tools read them, and the entry hands them down.

namespace board_key {

// The board key, the package signature policy and the keyring path this
// executable was built with.
BuildSettings Settings(void);

} // namespace board_key
