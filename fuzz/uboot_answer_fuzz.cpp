// The console answer reader of the u-boot question: for any keystrokes the
// stored answer and the echo are those of its editing rules (printable
// characters echoed and stored, backspace erasing one, ESC [ A..D swallowed,
// everything else ignored, carriage return ending the line), never more
// than the buffer holds, and the end of input ends the read.
#include <fcntl.h>

#include <cstring>

#include "fuzz_util.h"
#include "install/uboot_prompt.h"

namespace {

struct Model {
    std::string answer;
    std::string echo;
    int result = -1;
};

Model Run(const std::string &keys, size_t cap)
{
    Model m;
    bool esc = false, bracket = false;
    for (char ch : keys) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == 13) {
            m.result = 0;
            return m;
        }
        if (c == 8) {
            if (!m.answer.empty()) {
                m.answer.pop_back();
                m.echo += "\b \b";
            }
        } else if (c == 27) {
            esc = true;
        } else if (c == '[') {
            if (esc) bracket = true;
        } else if (c >= 'A' && c <= 'D' && bracket) {
            esc = bracket = false;
        } else if (c >= 32 && c <= 126) {
            // A full buffer keeps its answer; the key is dropped, not echoed.
            if (m.answer.size() + 1 < cap) {
                m.answer += static_cast<char>(c);
                m.echo += static_cast<char>(c);
            }
        }
    }
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    size_t cap = 1 + in.Byte() % 64;
    if (in.Byte() & 1) cap = UBOOT_ANSWER_SIZE;
    std::string keys = in.Rest();

    fuzz::MemFile input(keys);
    fuzz::MemFile output("");
    std::vector<char> answer(cap + 16, 'x');
    int result = UPDATE_ReadAnswerAt(input.Fd(), output.Fd(), answer.data(), cap);
    Model want = Run(keys, cap);
    FUZZ_CHECK(result == want.result, "result %d, model %d", result, want.result);
    FUZZ_CHECK(std::memchr(answer.data(), '\0', cap) != nullptr, "answer not terminated in %zu", cap);
    FUZZ_CHECK(want.answer == answer.data(), "answer \"%s\", model \"%s\"", answer.data(),
               want.answer.c_str());
    FUZZ_CHECK(answer[cap] == 'x', "written past %zu bytes", cap);
    std::string echo = output.Contents();
    FUZZ_CHECK(echo == want.echo, "echo of %zu bytes, model %zu", echo.size(), want.echo.size());
    return 0;
}
