#include "board_key.h"

#include "flash/board_profile.h"
#include "package/package_sign.h"

#ifndef UPDATE_BOARD_KEY
#define UPDATE_BOARD_KEY 0
#endif

static_assert(board_profile::IsKey(UPDATE_BOARD_KEY),
              "UPDATE_BOARD_KEY names no built-in board profile");

// The configured policy, unless this executable was built with its own.
#ifndef UPDATE_SIGN_POLICY
#define UPDATE_SIGN_POLICY UPDATE_SIGN_POLICY_DEFAULT
#endif

BuildSettings board_key::Settings(void)
{
    return BuildSettings{.iBoardKey = UPDATE_BOARD_KEY,
                         .iSignPolicy = UPDATE_SIGN_POLICY,
                         .pszKeyringPath = UPDATE_KEYRING_PATH};
}
