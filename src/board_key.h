#pragma once

// The build-time choices of this executable. Each updater executable
// compiles board_key.cpp with its own values.

namespace board {

// Key of the built-in board profile this executable was built for.
int Key(void);

// The package signature policy (a SignPolicy of package/package_sign.h) and
// the device path of the keyring of trusted public keys.
int SignPolicy(void);
const char *KeyringPath(void);

} // namespace board
