#pragma once

// The build-time choices of this executable. Each updater executable
// compiles board_key.cpp with its own values.

// Key of the built-in board profile this executable was built for.
int FUNC_BoardKey(void);

// The package signature policy (a SignPolicy of package/package_sign.h) and
// the device path of the keyring of trusted public keys.
int FUNC_SignPolicy(void);
const char *FUNC_KeyringPath(void);
