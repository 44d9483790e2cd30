#pragma once

// What a run's report means to the person who reads it: the result behind
// an exit status, the update log's last lines on a failure, and the console
// with its progress updates folded.

#include <string>
#include <vector>

#include "devsim_report.h"

namespace devsim {

// Whether the command is the updater (update, its copy /tmp/memupdate, the
// package's /tmp/busybox): only then is an exit status a run's result.
bool CommandIsUpdater(const Report &r);

// The updater's result and its meaning for an exit status, e.g. "-3, board
// not compatible" for 253; empty when the status is no run result or the
// command is not the updater.
std::string ResultMeaning(const Report &r);

// How the command ended, in one line: "command exited with status 253: -3,
// board not compatible", "command ended by signal 9 (the kill-update
// fault)", "the command did not run".
std::string ResultLine(const Report &r);

// Whether the run failed as the updater tells it: a non-zero result or 101
// in the rate file.
bool RunFailed(const Report &r);

// The last ulCount lines of a text.
std::vector<std::string> LastLines(const std::string &text, size_t ulCount);

// The console as a reader wants it: a line rewritten with carriage returns
// (an applet's "Erasing ..." progress) shows its last state, a line
// repeated at once shows once with the number of repeats, and a run of
// lines "NAME: MESSAGE" with one message ("jffs2_gcd_mtd3: no process
// found" for every device) shows its first line, their number and the last. Fed in pieces as the console comes; a line that
// holds no carriage return is passed on at once (so that a prompt without
// its line end is seen), a rewritten or repeated one when it is settled.
class ConsoleFolder {
public:
    std::string Feed(const std::string &chunk);
    std::string Finish();

private:
    std::string Line(const std::string &line);
    std::string Repeats();

    std::string m_partial;      // the line so far, not yet passed on
    bool m_partialShown = false; // its start was passed on already
    std::string m_last;          // the last whole line passed on
    size_t m_repeats = 0;        // its repeats held back since
    size_t m_likes = 0;          // lines of the same message for other names
    std::string m_likeLast;      // the last of them
};

// The whole console folded.
std::string FoldConsole(const std::string &console);

}  // namespace devsim
