// Reads the build's settings on its own instead of taking them as parameters.
#include "board_key.h"
