#pragma once

// u-boot's own tools as the tests' readers and makers of what the updater
// reads and writes: libubootenv's fw_printenv reads one environment copy,
// mkenvimage makes one from a list of variables, mkimage makes a uImage.
// Each works on files in a directory of its own.

#include <cstdint>
#include <string>
#include <vector>

namespace uboot_tools {

struct EnvRead {
    bool bOk = false;       // fw_printenv found a valid environment
    std::string strVars;    // its output: one "name=value" line per variable
    std::string strError;
};

// fw_printenv over the first ulSize bytes of one copy (a single copy, no
// redundant flag byte: the layout the boot loader's two partitions each hold).
EnvRead PrintEnv(const std::vector<unsigned char> &vecCopy, uint32_t ulSize);

// mkenvimage -s ulSize over the "name=value" lines, the rest filled with
// iPad (mkenvimage's own 0xff when negative); empty on failure.
std::vector<unsigned char> MakeEnv(const std::string &strVars, uint32_t ulSize, int iPad = -1);

// mkimage -A arm -O linux -T kernel -C none with the data; empty on failure.
std::vector<unsigned char> MakeKernel(const std::string &strData, const std::string &strName);

} // namespace uboot_tools
