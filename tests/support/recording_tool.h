#pragma once

// A stand-in program for tests: a shell script that records every call and
// its words in a log file, runs an optional piece of shell, and exits with a
// chosen status.
//
//   RecordingTool tool(dir, "tftp");                 // dir/tftp
//   tool.Install("exit 1");                          // body after recording
//   ... run the code that calls tftp ...
//   tool.Calls()  -> {{"-g", "-r", "Program.bin", ...}, ...}

#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_files.h"
#include "support/test_text.h"

class RecordingTool {
public:
    RecordingTool(const TempDir &dir, const std::string &strName)
        : m_strPath(dir.File(strName)), m_strLog(dir.File(strName + ".calls"))
    {
    }

    // Writes the script. strBody runs after the call is recorded; "$LOG" names
    // the call log and "$CALLS" the number of this call (1 for the first).
    void Install(const std::string &strBody = "exit 0") const
    {
        (void)WriteFile(m_strPath,
                        "#!/bin/sh\n"
                        "LOG=" + ShellWord(m_strLog) + "\n"
                        "echo '--call' >> \"$LOG\"\n"
                        "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$LOG\"; done\n"
                        "CALLS=$(grep -c -- '^--call$' \"$LOG\")\n" + strBody + "\n",
                        0755);
    }

    const std::string &Path() const { return m_strPath; }

    // The words of each call, in order.
    std::vector<std::vector<std::string>> Calls() const
    {
        std::vector<std::vector<std::string>> vecCalls;
        std::istringstream in(ReadFile(m_strLog));
        std::string strLine;
        while (std::getline(in, strLine)) {
            if (strLine == "--call") {
                vecCalls.emplace_back();
            } else if (!vecCalls.empty() && strLine.size() >= 2 && strLine.front() == '[' &&
                       strLine.back() == ']') {
                vecCalls.back().push_back(strLine.substr(1, strLine.size() - 2));
            }
        }
        return vecCalls;
    }

private:
    std::string m_strPath;
    std::string m_strLog;
};
