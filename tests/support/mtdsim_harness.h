#pragma once

// Runs programs on a simulated board: a temporary directory holding the
// emulator's description file, its chip files and its operation log, and
// child processes started with libmtdsim.so preloaded.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace mtdsim_test {

typedef std::vector<unsigned char> Bytes;

struct ChildResult {
    int iStatus = -1; // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

class SimBoard {
public:
    SimBoard();
    ~SimBoard();
    SimBoard(const SimBoard &) = delete;
    SimBoard &operator=(const SimBoard &) = delete;

    const std::string &Dir() const { return m_dir; }
    std::string Path(const std::string &name) const { return m_dir + "/" + name; }

    // Writes the description file; "@DIR@" stands for the board directory.
    // An "oplog path=@DIR@/ops.log" line is added.
    void Describe(const std::string &text) const;
    std::string ConfigPath() const { return Path("sim.conf"); }
    std::string OpLog() const;

    // Runs argv (argv[0] the program) with the emulator preloaded.
    ChildResult Run(const std::vector<std::string> &argv) const;
    // Runs the updater executable with the given arguments after argv[0].
    ChildResult RunUpdate(const std::vector<std::string> &args) const;
    // Runs mtdsim_probe on a device.
    ChildResult Probe(const std::string &device, const std::vector<std::string> &commands) const;

private:
    std::string m_dir;
};

Bytes ReadBytes(const std::string &path);
void WriteBytes(const std::string &path, const Bytes &data);
std::string ReadText(const std::string &path);
// Deterministic data that differs from byte to byte and from 0x00 and 0xff.
Bytes Pattern(size_t ulLen, unsigned int uiSeed);
// Lines of the operation log that start with "violation".
std::vector<std::string> Violations(const std::string &oplog);
// Lines of the operation log that start with the word.
std::vector<std::string> OpLines(const std::string &oplog, const std::string &word);

// The error text of an MTD information request on a file that is no MTD
// device, as this test process gets it: the kernel says "Inappropriate ioctl
// for device", qemu-user (under which a device build's tests run) says
// "Function not implemented".
std::string MtdRequestError(const std::string &path);

std::string UpdateBinary();
std::string ProbeBinary();
std::string MtdsimLibrary();

} // namespace mtdsim_test
