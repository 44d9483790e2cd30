#pragma once

#include <cstddef>

// The console confirmation before the boot loader is written: writing u-boot
// is the one step that can leave the device unbootable, so the console user
// must say yes first.

// The answer buffer: at most 511 characters and the terminating NUL.
enum { UBOOT_ANSWER_SIZE = 512 };

// Asks on standard input and output. 0 when the user answered "yes" or "y",
// -1 for any other answer.
[[nodiscard]] int UPDATE_ConfirmUboot(void);

// The same prompt on the given descriptors: iInFd is switched to raw mode
// while the answer is read and gets its settings back on every way out.
[[nodiscard]] int UPDATE_ConfirmUbootAt(int iInFd, int iOutFd);

namespace install {

// For a run that ends while the question still waits for its answer: gives
// the console back the settings the question changed. Whether a question
// was waiting (the console's cursor stands after it).
bool AbandonUbootPrompt(void);

} // namespace install

// Reads one answer line from iInFd with its own echo to iOutFd and editing
// (backspace, cursor-key sequences swallowed) into pszAnswer of cap bytes
// (cap >= 1; the prompt's is UBOOT_ANSWER_SIZE). 0 when a carriage return
// ended it; -1 when the input ended or failed first. Either way the buffer
// holds the terminated answer typed so far.
[[nodiscard]] int UPDATE_ReadAnswerAt(int iInFd, int iOutFd, char *pszAnswer, size_t cap);
