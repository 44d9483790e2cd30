#pragma once

// Fixture packages for tests. No binary package is committed: a test builds
// the package it needs with the package writer (tools/pkgtool/pkg_writer.h),
// either in process with BuildTestPackage or through the pkgtool binary with
// RunTestPkgtool. Every test executable links the writer.
//
//   TempDir dir;
//   PkgSpec stPkg = MakeTestPackageSpec();          // versions and one board
//   AddTestImage(&stPkg, 5, "web bytes");           // slot 5 from bytes
//   AddTestImage(&stPkg, 8, ReadSomething(), 0x40000, "busybox");
//   std::string path = dir.File("Program.bin");
//   ASSERT_TRUE(BuildTestPackage(path, stPkg));
//
// The result is a well-formed package: header, table of highest slot + 1
// entries, zeros to offset 4096, the bodies in slot order and the right
// crcSum. For a package that is wrong on purpose set the PkgSpec fields
// bCrcText/strCrcText (another crcSum text), bRawHead/strRawHead (the whole
// version record) or bCount/ulCount (another sub-image count), or change
// bytes of the written file (PatchTestFile).

#include <cstdint>
#include <string>
#include <vector>

#include "pkg_writer.h"

// A package description (PkgSpec) with inner version V1.0.0, public version
// pszPubVersion and the one compatible board type pszBoard; no sub-images.
PkgSpec MakeTestPackageSpec(const char *pszPubVersion = "V5.2.0.7", const char *pszBoard = "N9000");

// Adds a sub-image whose body is strData (name: strName, or "slot<N>.bin").
void AddTestImage(PkgSpec *pstSpec, uint32_t ulSlot, const std::string &strData,
                  uint32_t ulFlashOffset = 0, const std::string &strName = "");

// Writes the package; on failure the current test fails with the writer's
// reason and false is returned.
bool BuildTestPackage(const std::string &strPath, const PkgSpec &stSpec);

// The four little-endian bytes of a package's 32-bit field, for patches.
std::string TestLe32(uint32_t ulValue);

// Overwrites bytes of a file at an offset (false when it cannot).
bool PatchTestFile(const std::string &strPath, uint64_t ullOffset, const std::string &strBytes);

// The package CRC of a file: CRC-32/MPEG-2 from offset 4096 on, computed
// with the byte-wise reference, independent of the code under test.
uint32_t ReferencePackageCrc(const std::string &strPath);

// Path of the pkgtool binary of this build.
const char *TestPkgtoolPath();

// Runs pkgtool with the arguments; its exit status (-1 when it did not exit
// normally), standard output and standard error.
struct PkgtoolRun {
    int iStatus = -1;
    std::string strOut;
    std::string strErr;
};
PkgtoolRun RunTestPkgtool(const std::vector<std::string> &vecArgs);
