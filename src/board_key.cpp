#include "board_key.h"

#include "flash/board_profile.h"
#include "package/package_sign.h"

#ifndef UPDATE_BOARD_KEY
#define UPDATE_BOARD_KEY 0
#endif

static_assert(profile::IsKey(UPDATE_BOARD_KEY),
              "UPDATE_BOARD_KEY names no built-in board profile");

// The configured policy, unless this executable was built with its own.
#ifndef UPDATE_SIGN_POLICY
#define UPDATE_SIGN_POLICY UPDATE_SIGN_POLICY_DEFAULT
#endif

int board::Key(void)
{
    return UPDATE_BOARD_KEY;
}

int board::SignPolicy(void)
{
    return UPDATE_SIGN_POLICY;
}

const char *board::KeyringPath(void)
{
    return UPDATE_KEYRING_PATH;
}
