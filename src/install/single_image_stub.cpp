#include "install/single_image.h"

// Placeholder until the single-image run is built: nothing is written, so
// the run must fail rather than look successful.
int UPDATE_LoadSingleImage(const UpdateRequest *pstRequest)
{
    (void)pstRequest;
    return -1;
}
