// The display's capture of reply headers on one piece, against its table:
// Reply-To always, From only into an empty reply address, To, Subject
// without skipping spaces; values cut at 119 characters.
#include "reader/display.h"
#include "support.h"

namespace {

constexpr size_t PIECE_LIMIT = 157;

void set(char* field, const std::string& v) { std::memcpy(field, v.c_str(), v.size() + 1); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::input in(data, size);
    uint8_t state = in.byte();
    std::string piece = in.rest().substr(0, PIECE_LIMIT);

    // A reply address already taken, or not; whatever To and Subject held.
    fuzz::capture_model want;
    want.reply_address = state & 1 ? "earlier@host\n" : "";
    want.sender_text = state & 2 ? std::string(CAPTURE_MAX, 's') : "to\n";
    want.reply_subject = state & 4 ? "old subject\n" : "";
    reply_capture capture;
    set(capture.reply_address, want.reply_address);
    set(capture.sender_text, want.sender_text);
    set(capture.reply_subject, want.reply_subject);

    // The piece in a buffer of its own size, as the display holds it.
    std::vector<char> buf(piece.begin(), piece.end());
    buf.push_back('\0');
    capture_message_piece(buf.data(), capture);
    want.apply(piece);

    fuzz::check_equal(capture.reply_address, want.reply_address, "reply address");
    fuzz::check_equal(capture.sender_text, want.sender_text, "sender text");
    fuzz::check_equal(capture.reply_subject, want.reply_subject, "reply subject");
    return 0;
}
