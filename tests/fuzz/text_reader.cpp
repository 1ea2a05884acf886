// The piece reader of dos_file, in text and binary mode, against the plain
// model: text mode drops a carriage return before a line feed and ends at
// Ctrl-Z; every piece stops after a line feed or at the limit. The reader
// of whole characters against the same model, its cut moved before a
// well-formed UTF-8 character that the limit falls in.
#include <memory>

#include "platform/file.h"
#include "support.h"

namespace {

// The limits mdmail reads with, and a few others.
constexpr size_t LIMITS[] = {1, 2, 5, 79, 157, 158, 2047, 2048};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::input in(data, size);
    uint8_t how = in.byte();
    bool text = (how & 1) == 0;
    size_t limit = (how & 0x80) ? 1 + (how >> 1 & 0x3f) : LIMITS[(how >> 1) % std::size(LIMITS)];
    std::string bytes = in.rest();

    std::string path = fuzz::at("piece-file");
    fuzz::write_file(path, bytes);
    std::string stream = text ? fuzz::text_mode(bytes) : bytes;
    for (bool whole : {false, true}) {
        dos_file f;
        fuzz::check(dos_open(f, path.c_str(), text ? "r" : "rb"), "dos_open");
        std::vector<std::string> want =
            whole ? fuzz::text_pieces(stream, limit) : fuzz::pieces(stream, limit);
        auto read = [&](char* buf) {
            return whole ? dos_read_text_piece(f, buf, limit) : dos_read_piece(f, buf, limit);
        };

        // Exactly limit + 1 bytes, so a write past the piece's end is caught.
        std::unique_ptr<char[]> buf(new char[limit + 1]);
        size_t i = 0;
        for (;;) {
            size_t n = read(buf.get());
            fuzz::check(buf[n] == '\0', "piece is NUL-terminated");
            if (n == 0)
                break;
            fuzz::check(n <= limit, "piece within its limit");
            fuzz::check(i < want.size(), "no piece past the end", std::string(buf.get(), n));
            fuzz::check_equal(std::string(buf.get(), n), want[i], whole ? "text piece" : "piece");
            i++;
        }
        fuzz::check(i == want.size(), "every piece read");
        fuzz::check(!dos_read_failed(f), "no read error");
        fuzz::check(read(buf.get()) == 0, "the end stays the end");
        dos_close(f);
    }
    return 0;
}
