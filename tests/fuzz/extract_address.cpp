// extract_address against its one-pass definition: the text between each
// '<' and the next '>' (joined), else the first run of non-blanks; a line
// feed counts as a blank; each collection stops at 159 characters.
#include <memory>

#include "outgoing/compose.h"
#include "support.h"

namespace {

constexpr size_t ADDRESS_MAX = 159;

std::string model(const std::string& text)
{
    std::string angle, word;
    bool in_angle = false;
    int state = 0;  // before, in, after the first word
    for (char c : text) {
        if (c == '\n')
            c = ' ';
        if (c == '>')
            in_angle = false;
        if (in_angle && angle.size() < ADDRESS_MAX)
            angle += c;
        if (c == '<')
            in_angle = true;
        if (state == 0 && c != ' ')
            state = 1;
        else if (state == 1 && c == ' ')
            state = 2;
        if (state == 1 && word.size() < ADDRESS_MAX)
            word += c;
    }
    return angle.empty() ? word : angle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text = fuzz::c_text(std::string(reinterpret_cast<const char*>(data), size));
    std::unique_ptr<char[]> out(new char[ADDRESS_MAX + 1]);
    extract_address(text.c_str(), out.get());
    fuzz::check_equal(out.get(), model(text), "address");
    return 0;
}
