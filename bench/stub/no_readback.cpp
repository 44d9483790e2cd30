// The reference of the whole-run benchmark: an updater built from the same
// sources whose writers take every attempt the tool reports as written, as
// they did before the read-back. Linked ahead of the flash library, this
// definition stands in for the read-back's.

#include "flash/partition_writer.h"

int flash::VerifyWrite(const FlashWriteRequest *, const WritePlan *, const RangeDigest *)
{
    return 0;
}
