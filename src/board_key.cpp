#include "board_key.h"

#ifndef UPDATE_BOARD_KEY
#define UPDATE_BOARD_KEY 0
#endif

int FUNC_BoardKey(void)
{
    return UPDATE_BOARD_KEY;
}
