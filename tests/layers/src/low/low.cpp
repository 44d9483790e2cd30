// Reaches up into the library above it.
#include "high/high.h"
