#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg_verdict.h"

// pkgtool inspect: what a file holds and what the device decides about it,
// gathered once into an Inspection and then shown as text or as one JSON
// object.

// A sub-image entry of the table that is not empty.
struct InspectImage {
    uint32_t ulSlot = 0;
    std::string strName;
    uint32_t ulLength = 0;
    uint32_t ulOffset = 0;
    uint32_t ulFlashOffset = 0;
    bool bInFile = false;  // its range lies inside the file
    bool bRefused = false; // a check of the device refuses it
};

struct Inspection {
    std::string strFile;
    VerdictQuery stQuery;   // what the device was asked about
    bool bKeyring = false;  // the signature was checked against strKeyring
    std::string strKeyring; // a keyring directory's file under the updater's name
    bool bPackage = false;
    std::string strNotPackage; // why not, when bPackage is false
    PackageVerdict stVerdict;

    // The header's two text fields as the device reads them, and whether
    // each holds its NUL.
    std::string strHead;
    bool bHeadEnds = false;
    bool bCompatEnds = false;
    std::vector<std::string> vecCompat;

    std::vector<InspectImage> vecImages;
    uint32_t ulEmptySlots = 0;

    const char *Keyring() const { return bKeyring ? strKeyring.c_str() : nullptr; }
    bool Ok() const { return bPackage && !stVerdict.Refused(); }
};

namespace inspect {

// Judges pszFile for the device of stQuery into *pstOut (made empty by the
// caller); false when it cannot be read as a package (pstOut->strNotPackage
// says why).
bool Gather(const char *pszFile, const VerdictQuery &stQuery, Inspection *pstOut);

// The inspection on standard output. A file that is no package gets only
// its JSON object there; its reason goes to standard error either way.
void PrintText(const Inspection &stInspection);
void PrintJson(const Inspection &stInspection);
void PrintNotPackage(const Inspection &stInspection, bool bJson);

// Text shown between quotes, escaped as the device escapes it: no byte of
// a name (a C1 control such as 0x9b starts an escape sequence on a console
// too) reaches the terminal as it is.
std::string Printable(const std::string &strText);

} // namespace inspect
