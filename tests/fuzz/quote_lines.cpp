// count_quote_lines on "msgtmp" (binary mode, pieces of 157 bytes): the reads
// up to and including the first that finds the end or a bare line feed; -1
// without the file.
#include "outgoing/compose.h"
#include "store/paths.h"
#include "support.h"

namespace {

constexpr size_t QUOTE_PIECE = 157;

int model(const std::string& bytes)
{
    int count = 0;
    for (const std::string& piece : fuzz::pieces(bytes, QUOTE_PIECE)) {
        count++;
        if (piece[0] == '\n')
            return count;
    }
    return count + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::in_scratch here;

    fuzz::input in(data, size);
    bool absent = in.byte() == 0xff && in.left() == 0;
    std::string bytes = in.rest();
    if (absent)
        ::unlink(quote_file);
    else
        fuzz::write_file(quote_file, bytes);
    int count = count_quote_lines();
    int want = absent ? -1 : model(bytes);
    fuzz::check(count == want, "quote line count",
                std::to_string(count) + " for " + std::to_string(want));
    return 0;
}
