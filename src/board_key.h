#pragma once

// Key of the built-in board profile this executable was built for. Each
// updater executable compiles board_key.cpp with its own key.
int FUNC_BoardKey(void);
