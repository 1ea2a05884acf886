// The body lines of a queued message: "msgtmp" read in text mode in pieces
// of 157 bytes of whole characters, every control byte a space, "_" before a line that begins
// "To:" or "From:". No body line may then pass for a header line.
#include "platform/file.h"
#include "store/paths.h"
#include "store/send_folder.h"
#include "support.h"

namespace {

constexpr size_t QUOTE_PIECE = 157;

std::string model(const std::string& bytes)
{
    std::string out;
    for (std::string piece : fuzz::text_pieces(fuzz::text_mode(bytes), QUOTE_PIECE)) {
        for (char& c : piece)
            if (static_cast<unsigned char>(c) < 0x20)
                c = ' ';
        if (fuzz::begins_with(piece, "To:") || fuzz::begins_with(piece, "From:"))
            out += '_';
        out += piece + "\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::in_scratch here;

    std::string bytes(reinterpret_cast<const char*>(data), size);
    fuzz::write_file(quote_file, bytes);
    dos_file quote;
    fuzz::check(dos_open(quote, quote_file, "r"), "dos_open");
    std::string body;
    char piece[QUOTE_PIECE + 1];
    size_t len;
    while ((len = dos_read_text_piece(quote, piece, QUOTE_PIECE)) > 0) {
        if (prepare_body_line(piece, len))
            body += '_';
        body.append(piece, len);
        body += '\n';
    }
    dos_close(quote);

    fuzz::check_equal(body, model(bytes), "body lines");
    size_t at = 0;
    while (at < body.size()) {
        std::string line = body.substr(at, body.find('\n', at) - at);
        fuzz::check(!fuzz::begins_with(line, "To:") && !fuzz::begins_with(line, "From:"),
                    "no body line passes for a header line", line);
        for (unsigned char c : line)
            fuzz::check(c >= 0x20, "no control byte in a body line", line);
        at += line.size() + 1;
    }
    return 0;
}
