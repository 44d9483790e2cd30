/*
 * Turns the report of a finished run into a one-line verdict and condenses console text for
 * reading. ResultLine builds the verdict, taking the meaning of an exit status from ResultMeaning
 * and the reason for a signal from SignalCause. ConsoleFolder works as a stream: Feed cuts chunks
 * into lines, Line prints or counts each, and Repeats writes out a pending count before anything
 * else is printed. Finish has to follow the last Feed, or a count still held is lost.
 */
#include "devsim_explain.h"

#include "base/run_result.h"

namespace devsim {

bool CommandIsUpdater(const Report &r)
{
    if (r.Command.empty()) return false;
    const std::string &first = r.Command[0];
    std::string base = first.substr(first.rfind('/') == std::string::npos ? 0 : first.rfind('/') + 1);
    return base == "update" || base == "memupdate" || base == "busybox";
}

std::string ResultMeaning(const Report &r)
{
    if (!r.End.Ran || !r.End.Exited || !CommandIsUpdater(r)) return std::string();
    int result = run_result::FromExitStatus(r.End.Status);
    const char *meaning = run_result::Meaning(result);
    if (meaning == nullptr) return std::string();
    return std::to_string(result) + ", " + meaning;
}

namespace {

// Why the command ended by a signal, where the run tells.
std::string SignalCause(const Report &r)
{
    // Faults are looked at before the reboot, so a kill-update that hit its target is named even
    // when a reboot was requested too.
    for (const auto &f : r.Faults) {
        if ((f.Kind == "kill-update" && f.Detail != "none") || f.Kind == "power-cut") {
            return " (the " + f.Kind + " fault)";
        }
    }
    if (r.Reboot.Requested && (r.End.Signal == 15 || r.End.Signal == 9)) {
        return " (the board went down for the reboot; its result is not known, see the update log)";
    }
    return std::string();
}

}  // namespace

std::string ResultLine(const Report &r)
{
    if (!r.End.Ran) return "the command did not run";
    if (r.End.Exited) {
        std::string meaning = ResultMeaning(r);
        return "command exited with status " + std::to_string(r.End.Status) + (meaning.empty() ? "" : ": " + meaning);
    }
    return "command ended by signal " + std::to_string(r.End.Signal) + SignalCause(r);
}

bool RunFailed(const Report &r)
{
    // Only the first three characters count, so a line end after 101 does no harm, and a shorter
    // text does not match.
    bool rate101 = r.UpdateRate.Present && r.UpdateRate.Text.compare(0, 3, "101") == 0;
    return r.End.Code != 0 || rate101;
}

std::vector<std::string> LastLines(const std::string &text, size_t count)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // A count of 0 erases every line; a count above the number of lines keeps them all.
    if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
    return lines;
}

namespace {

// A line rewritten with carriage returns, as the terminal ends up showing
// it: its last non-empty state.
std::string Settled(const std::string &line)
{
    // Searches backwards, stepping over empty states: "10%\r20%\r" first finds nothing behind the
    // last return, then yields "20%".
    size_t end = line.size();
    while (end > 0) {
        size_t cr = line.rfind('\r', end - 1);
        size_t from = cr == std::string::npos ? 0 : cr + 1;
        if (from < end) return line.substr(from, end - from);
        if (cr == std::string::npos) break;
        end = cr;
    }
    return std::string();
}

// The message of a line "NAME: MESSAGE" (a command's complaint about one of
// many names, "jffs2_gcd_mtd3: no process found"); empty for other lines.
std::string Message(const std::string &line)
{
    size_t colon = line.find(": ");
    // A space before the colon means ordinary prose, not a name, so "error in x: y" has no
    // message.
    if (colon == std::string::npos || colon == 0 || line.find(' ') < colon) return std::string();
    return line.substr(colon + 2);
}

}  // namespace

std::string ConsoleFolder::Repeats()
{
    std::string note;
    // At most one of the two counters is non-zero, since Line raises each only while the other is
    // 0.
    if (m_repeats != 0) {
        note = "(the line above " + std::to_string(m_repeats) + " more time" + (m_repeats == 1 ? "" : "s") + ")\n";
    } else if (m_likes != 0) {
        note = "(" + std::to_string(m_likes) + " more line" + (m_likes == 1 ? "" : "s") + " like it, the last: " +
               m_likeLast + ")\n";
    }
    m_repeats = 0;
    m_likes = 0;
    return note;
}

std::string ConsoleFolder::Line(const std::string &line)
{
    std::string shown = Settled(line);
    if (line.find('\r') != std::string::npos) {
        size_t updates = 0;
        for (char c : line) updates += c == '\r';
        if (updates > 1) shown += "  (" + std::to_string(updates) + " progress updates)";
    }
    // Blank lines are never counted as repeats, because an empty m_last stands for no line to
    // compare with.
    if (!m_last.empty() && shown == m_last && m_likes == 0) {
        ++m_repeats;
        return std::string();
    }
    const std::string message = Message(shown);
    if (!message.empty() && message == Message(m_last) && m_repeats == 0) {
        ++m_likes;
        m_likeLast = shown;
        return std::string();
    }
    // The note goes out first, as it speaks of the line printed before this one.
    std::string out = Repeats() + shown + "\n";
    m_last = shown;
    return out;
}

std::string ConsoleFolder::Feed(const std::string &chunk)
{
    std::string out;
    for (char c : chunk) {
        if (c != '\n') {
            m_partial += c;
            continue;
        }
        // The start of this line is already out, so only the rest follows, unfolded.
        if (m_partialShown) {
            out += m_partial + "\n";
            m_last.clear();
        } else {
            out += Line(m_partial);
        }
        m_partial.clear();
        m_partialShown = false;
    }
    // A line under way without a carriage return may be a prompt waiting
    // for its answer: it is shown now, and is no line to fold any more.
    if (!m_partial.empty() && m_partial.find('\r') == std::string::npos) {
        out += Repeats() + m_partial;
        m_partialShown = true;
        m_partial.clear();
        m_last.clear();
    }
    return out;
}

std::string ConsoleFolder::Finish()
{
    std::string out = Repeats();
    if (!m_partial.empty()) out += Settled(m_partial);
    m_partial.clear();
    return out;
}

std::string FoldConsole(const std::string &console)
{
    ConsoleFolder folder;
    // A statement of its own, so that Feed has run before Finish flushes.
    std::string out = folder.Feed(console);
    return out + folder.Finish();
}

}  // namespace devsim
