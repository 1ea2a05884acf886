#include "reader/display.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/report.h"
#include "common/text.h"
#include "platform/console.h"
#include "platform/fsops.h"
#include "platform/mailfile.h"
#include "store/paths.h"
#include "store/scan.h"
#include "view/text_view.h"

namespace {

constexpr const char* CLEAR_SCREEN = "\033[2J\033[H";
constexpr const char* PAGE_PROMPT = "\033[1mPress <RETURN>\033[0m";
constexpr const char* QUOTE_MARK = "> ";
constexpr const char* QUOTE_LOST_NOTE = " (R and W will not have this message)";
constexpr const char* VIEW_VARIABLE = "MDMAIL_VIEW";
constexpr const char* VIEW_UNKNOWN =
    "MDMAIL_VIEW: takes raw (the message as stored) or text (MIME decoded); showing raw";
constexpr const char* MAILBOX_READ_FAILED =
    "saved mailbox: the message could not be read to its end";

// Message lines come in pieces of at most this many bytes, of whole
// characters.
constexpr size_t PIECE_LIMIT = LIST_LIMIT;
constexpr size_t PIECE_BUF = 160;
// A page holds this many shown pieces; the prompt follows the next one.
constexpr int PAGE_LINES = 20;
constexpr size_t ANSWER_BUF = 160;

// Only these first bytes make a line worth showing: a form feed, an escape
// or a carriage return at the start would upset the screen.
bool shows(const char* piece)
{
    unsigned char first = static_cast<unsigned char>(piece[0]);
    return first >= 32 || first == '\n' || first == '\t';
}

// The text after prefix, with spaces skipped when asked.
const char* value_after(const char* piece, size_t prefix_len, bool skip_spaces)
{
    const char* v = piece + prefix_len;
    if (skip_spaces)
        while (*v == ' ')
            v++;
    return v;
}

// Keeps the quote file's state for one display: one line goes to the error
// output at the first failure, and nothing more is tried after it. What the
// file held then (part of this message, or the last one) goes, so that R
// and W never take it for this message.
struct quote_writer {
    dos_file file;
    bool failed = false;

    void fail(int err)
    {
        if (failed)
            return;
        failed = true;
        dos_close(file);
        // A quote file that is there but not ours to write (a link, another
        // user's file) is left alone.
        if (!refused_file(err, REFUSED_WORKING))
            dos_remove(quote_file);
        warning("%s: %s%s", quote_file, std::strerror(err), QUOTE_LOST_NOTE);
    }

    void open()
    {
        if (!working_open(file, quote_file, "w"))
            fail(errno);
    }

    // "> " and the piece with every control byte as a space, then the line end.
    void quote(char* piece, size_t len)
    {
        if (failed)
            return;
        for (size_t i = 0; i < len; i++)
            if (static_cast<unsigned char>(piece[i]) < 32)
                piece[i] = ' ';
        if (!dos_write(file, QUOTE_MARK, 2) || !dos_write(file, piece, len) ||
            !dos_write(file, "\n", 1))
            fail(errno);
    }

    void close()
    {
        if (!dos_is_open(file))
            return;
        if (!dos_close(file))
            fail(errno);
    }
};

// Static: its block is too large for a stack frame.
mail_scanner scanner;

// The next piece into buf, NUL-terminated for the header tests; 0 at the end.
size_t read_piece(char* buf)
{
    mail_piece p;
    if (!scanner.next_text_piece(PIECE_LIMIT, p))
        return 0;
    std::memcpy(buf, p.data, p.len);
    buf[p.len] = '\0';
    return p.len;
}

}  // namespace

void forget_shown_message(reply_capture& capture)
{
    capture.reply_address[0] = '\0';
    capture.reply_subject[0] = '\0';
}

void capture_message_piece(const char* piece, reply_capture& capture)
{
    if (prefix_compare("Reply-To:", piece) == 0) {
        copy_cut_text(capture.reply_address, sizeof capture.reply_address,
                      value_after(piece, 9, true));
    } else if (prefix_compare("From:", piece) == 0) {
        if (capture.reply_address[0] == '\0')
            copy_cut_text(capture.reply_address, sizeof capture.reply_address,
                          value_after(piece, 5, true));
    } else if (prefix_compare("To:", piece) == 0) {
        copy_cut_text(capture.sender_text, sizeof capture.sender_text, value_after(piece, 3, true));
    } else if (prefix_compare("Subject:", piece) == 0) {
        copy_cut_text(capture.reply_subject, sizeof capture.reply_subject,
                      value_after(piece, 8, false));
    }
}

namespace {

// What the screen, the quote file and the page prompts share, whichever
// way the pieces come: written once for the raw display and the text view.
struct pager {
    quote_writer quote;
    bool showing = true;
    int shown = 0;

    void piece(char* data, size_t len)
    {
        if (showing && shows(data)) {
            screen_write(data, len);
            quote.quote(data, len);
            shown++;
        }
        if (shown > PAGE_LINES) {
            char answer[ANSWER_BUF];
            screen_puts(PAGE_PROMPT);
            if (!read_keyboard_line(answer, sizeof answer))
                answer[0] = '\0';
            shown = 0;
            if (answer[0] == 'q' || answer[0] == 'Q')
                showing = false;
        }
    }
};

void start_display(pager& p)
{
    screen_puts(CLEAR_SCREEN);
    p.quote.open();
}

struct text_display {
    pager& page;
    reply_capture& capture;
};

// The view's pieces: its header block is captured; once q has stopped the
// showing, the body is not made at all.
bool view_piece_to_pager(void* context, const view_piece& p)
{
    auto* d = static_cast<text_display*>(context);
    if (!d->page.showing && p.kind == VIEW_BODY)
        return false;
    char piece[PIECE_BUF];
    std::memcpy(piece, p.data, p.len);
    piece[p.len] = '\0';
    if (p.kind == VIEW_HEADER)
        capture_message_piece(piece, d->capture);
    d->page.piece(piece, p.len);
    return true;
}

const view_settings& text_view_settings()
{
    static const view_settings settings = view_settings_from_environment();
    return settings;
}

}  // namespace

display_view view_from_environment()
{
    const char* v = std::getenv(VIEW_VARIABLE);
    if (v == nullptr || v[0] == '\0' || std::strcmp(v, "raw") == 0)
        return DISPLAY_RAW;
    if (std::strcmp(v, "text") == 0)
        return DISPLAY_TEXT;
    warning("%s", VIEW_UNKNOWN);
    return DISPLAY_RAW;
}

void display_message(dos_file& saved, mail_offset offset, reply_capture& capture)
{
    char piece[PIECE_BUF];

    pager page;
    screen_puts(CLEAR_SCREEN);
    scanner.start(saved, offset);
    size_t len = read_piece(piece);
    page.quote.open();

    while (len > 0) {
        page.piece(piece, len);
        len = read_piece(piece);
        if (len == 0 || is_separator(piece, len))
            break;
        capture_message_piece(piece, capture);
    }

    if (scanner.failed())
        warning("%s", MAILBOX_READ_FAILED);
    page.quote.close();
}

void display_message(dos_file& saved, mail_offset offset, mail_offset end, display_view view,
                     reply_capture& capture)
{
    if (view == DISPLAY_RAW) {
        display_message(saved, offset, capture);
        return;
    }
    pager page;
    start_display(page);
    text_display d{page, capture};
    if (!view_message(saved, offset, end, text_view_settings(), view_piece_to_pager, &d))
        warning("%s", MAILBOX_READ_FAILED);
    page.quote.close();
}
