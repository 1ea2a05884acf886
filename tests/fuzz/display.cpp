// display_message on a saved mailbox in a file, through its public
// interface, against a plain reading of the message in pieces of 157 bytes, of whole
// characters:
// the screen (with the page prompts and the answers given to them), the
// quote file "msgtmp" and the reply capture must agree byte for byte.
#include "reader/display.h"
#include "platform/file.h"
#include "store/paths.h"
#include "support.h"

namespace {

constexpr size_t PIECE_LIMIT = 157;
constexpr size_t SCAN_PIECE = 2047;
constexpr const char* CLEAR = "\033[2J\033[H";
constexpr const char* PROMPT = "\033[1mPress <RETURN>\033[0m";
// Indexed by two bits of the input, so there must be exactly four. Only the first letter counts in
// the model: "q\n" and "Quit\n" stop the showing, the other two go on.
constexpr const char* ANSWERS[] = {"\n", "q\n", "Quit\n", "n\n"};
constexpr int PAGE = 20;

struct shown {
    std::string screen, quote;
    fuzz::capture_model capture;
};

// The piece must not be empty. The unsigned cast keeps bytes from 0x80 up on the screen, while a
// piece that begins with, say, '\r' or ESC is left out of both screen and quote.
bool shows(const std::string& piece)
{
    unsigned char first = static_cast<unsigned char>(piece[0]);
    return first >= 32 || first == '\n' || first == '\t';
}

shown model(const std::string& box, size_t offset, const std::vector<std::string>& answers,
            fuzz::capture_model capture)
{
    shown s;
    s.screen = CLEAR;
    size_t at = offset;
    std::string piece = fuzz::text_piece_at(box, at, PIECE_LIMIT);
    bool showing = true;
    int count = 0;
    size_t answered = 0;
    while (!piece.empty()) {
        if (showing && shows(piece)) {
            s.screen += piece;
            std::string quoted = piece;
            for (char& c : quoted)
                if (static_cast<unsigned char>(c) < 32)
                    c = ' ';
            s.quote += "> " + quoted + "\r\n";
            count++;
        }
        if (count > PAGE) {
            s.screen += PROMPT;
            std::string answer = answered < answers.size() ? answers[answered++] : "";
            count = 0;
            if (answer[0] == 'q' || answer[0] == 'Q')
                showing = false;
        }
        at += piece.size();
        piece = fuzz::text_piece_at(box, at, PIECE_LIMIT);
        if (piece.empty() || fuzz::begins_with(piece, "From "))
            break;
        capture.apply(piece);
    }
    s.capture = capture;
    return s;
}

// Copies the terminator too and checks no bound, so the text must fit the field.
void set(char* field, const std::string& v) { std::memcpy(field, v.c_str(), v.size() + 1); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::in_scratch here;

    fuzz::input in(data, size);
    uint8_t keys = in.byte();
    uint8_t which = in.byte();
    std::string box = in.rest();

    // Up to four answers at the page prompts, then the end of input.
    std::vector<std::string> answers;
    std::string keyboard;
    for (int i = 0; i < 4 && (keys >> (2 * i)) != 0; i++) {
        answers.push_back(ANSWERS[(keys >> (2 * i)) & 3]);
        keyboard += answers.back();
    }
    fuzz::feed_keyboard(keyboard);

    // A message the listing found, or any offset up to the end.
    std::vector<size_t> starts;
    size_t at = 0;
    for (const std::string& piece : fuzz::pieces(box, SCAN_PIECE)) {
        if (fuzz::begins_with(piece, "From "))
            starts.push_back(at);
        at += piece.size();
    }
    size_t pick = which % (starts.size() + 1);
    size_t offset = pick < starts.size() ? starts[pick] : which * 37u % (box.size() + 1);

    fuzz::capture_model before;
    before.sender_text = "earlier\n";
    before.reply_subject = "left over";
    reply_capture capture;
    set(capture.reply_address, before.reply_address);
    set(capture.sender_text, before.sender_text);
    set(capture.reply_subject, before.reply_subject);

    std::string path = fuzz::at("saved");
    fuzz::write_file(path, box);
    dos_file saved;
    fuzz::check(dos_open(saved, path.c_str(), "rb"), "dos_open");
    std::string screen;
    {
        fuzz::screen_catcher catcher;
        display_message(saved, static_cast<mail_offset>(offset), capture);
        screen = catcher.text();
    }
    dos_close(saved);

    shown want = model(box, offset, answers, before);
    fuzz::check_equal(screen, want.screen, "screen");
    fuzz::check_equal(fuzz::read_file(quote_file), want.quote, "quote file");
    fuzz::check_equal(capture.reply_address, want.capture.reply_address, "reply address");
    fuzz::check_equal(capture.sender_text, want.capture.sender_text, "sender text");
    fuzz::check_equal(capture.reply_subject, want.capture.reply_subject, "reply subject");
    return 0;
}
