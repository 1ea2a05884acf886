#include "host/mbox_filter.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/text.h"
#include "store/scan.h"

namespace {

// No piece of the display begins while its cut is undecided.
constexpr size_t NO_COLUMN = static_cast<size_t>(-1);
constexpr const char* RETURN_PATH = "Return-Path:";
constexpr const char* LENGTH_HEADERS[] = {"Content-Length:", "Content-Lines:"};
constexpr const char* NULL_SENDER_NAME = "MAILER-DAEMON";
constexpr const char* ASCTIME_FORMAT = "%a %b %e %H:%M:%S %Y";

// Header names are compared without case.
bool starts_without_case(const char* text, size_t len, const char* prefix)
{
    size_t n = std::strlen(prefix);
    if (len < n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

bool flush_out(mbox_filter& f)
{
    if (f.out_len > 0 && !f.failed && !f.sink(f.ctx, f.out, f.out_len))
        f.failed = true;
    f.out_len = 0;
    return !f.failed;
}

// A byte given out (at col) where the readers' next pieces move on: a line
// feed; the start of an index piece, which puts the next SCAN_LIMIT bytes
// on; and the display's limit, LIST_LIMIT bytes into its piece, where the
// next piece begins unless the cut moves back before a character, which
// the bytes up to 2 past the limit tell: the same whole_char_cut the
// display's reading makes, on a window of the bytes around the limit. A
// piece the cut moved back begins with a character of more than one byte,
// never "From ".
void emit_at_mark(mbox_filter& f, char c, size_t col)
{
    if (c == '\n') {
        f.column = 0;
        f.next_scan = 0;
        f.next_shown = LIST_LIMIT;
        f.cut_pending = false;
        return;
    }
    if (col == f.next_scan)
        f.next_scan += SCAN_LIMIT;
    if (col == f.next_shown) {
        // The bytes just before the limit, from the ring they went through.
        for (size_t k = 0; k < SHOWN_CUT_BEFORE; k++)
            f.cut_window[k] = f.recent[(col + k) % SHOWN_CUT_BEFORE];
        f.cut_window[SHOWN_CUT_BEFORE] = c;
        f.cut_window_len = SHOWN_CUT_BEFORE + 1;
        f.cut_pending = true;
        f.cut_at = col;
        f.next_shown = NO_COLUMN;
    } else if (f.cut_pending) {
        f.cut_window[f.cut_window_len++] = c;
        if (f.cut_window_len == SHOWN_CUT_WINDOW) {
            f.cut_pending = false;
            f.next_shown = f.cut_at - SHOWN_CUT_BEFORE +
                           whole_char_cut(f.cut_window, SHOWN_CUT_WINDOW, SHOWN_CUT_BEFORE) + LIST_LIMIT;
        }
    }
    f.recent[col % SHOWN_CUT_BEFORE] = c;
    f.column = col + 1;
}

// Every byte given out. Inline: it runs once a byte.
[[gnu::always_inline]] inline void emit(mbox_filter& f, char c)
{
    if (f.out_len == sizeof f.out)
        flush_out(f);
    f.out[f.out_len++] = c;
    f.last_out = c;
    size_t col = f.column;
    if (c == '\n' || col == f.next_scan || col == f.next_shown || f.cut_pending) {
        emit_at_mark(f, c, col);
        return;
    }
    f.recent[col % SHOWN_CUT_BEFORE] = c;
    f.column = col + 1;
}

// A piece of either reader begins with the next byte given out.
bool at_piece_start(const mbox_filter& f)
{
    return f.column == f.next_scan || f.column == f.next_shown;
}

void escape(mbox_filter& f, char c);

// The held bytes go out, after a '>' when marked; all but the first are
// looked at again, since a piece of the other kind may begin among them,
// or, after the '>', at the first.
void release_held(mbox_filter& f, bool mark)
{
    char bytes[sizeof f.held];
    size_t n = f.held_len;
    std::memcpy(bytes, f.held, n);
    f.held_len = 0;
    f.holding = false;
    size_t from = 0;
    if (mark)
        emit(f, '>');
    else
        emit(f, bytes[from++]);
    for (size_t i = from; i < n; i++)
        escape(f, bytes[i]);
}

// At the end nothing held can become "From ": all goes out as it is.
void flush_held(mbox_filter& f)
{
    for (size_t i = 0; i < f.held_len; i++)
        emit(f, f.held[i]);
    f.held_len = 0;
    f.holding = false;
}

// The address inside a header value or a sender: blanks and angle brackets
// around it taken off.
void bare_address(const char* text, size_t len, char* out, size_t outsize)
{
    size_t start = 0;
    while (start < len && (text[start] == ' ' || text[start] == '\t' || text[start] == '<'))
        start++;
    size_t end = len;
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t' ||
                           text[end - 1] == '\r' || text[end - 1] == '>'))
        end--;
    size_t n = end - start;
    if (n > outsize - 1)
        n = outsize - 1;
    std::memcpy(out, text + start, n);
    out[n] = '\0';
}

// A whole header line has been seen: an empty one ends the header, the
// first Return-Path is kept.
void end_header_line(mbox_filter& f)
{
    if (f.header_len == 0) {
        f.in_headers = false;
        return;
    }
    size_t rp = std::strlen(RETURN_PATH);
    if (!f.saw_return_path && starts_without_case(f.header, f.header_len, RETURN_PATH)) {
        f.saw_return_path = true;
        bare_address(f.header + rp, f.header_len - rp, f.return_path, sizeof f.return_path);
    }
    f.header_len = 0;
}

// A length header of the sender's: some readers would trust it over the
// separator lines and find a second message in the body.
bool length_header_prefix(const char* held, size_t len, bool& whole)
{
    for (const char* name : LENGTH_HEADERS) {
        size_t n = std::strlen(name);
        bool same = len <= n;
        for (size_t i = 0; i < len && same; i++)
            same = std::tolower(static_cast<unsigned char>(held[i])) ==
                   std::tolower(static_cast<unsigned char>(name[i]));
        if (same) {
            whole = len == n;
            return true;
        }
    }
    return false;
}

// The held bytes decided: "From " where a reader's piece begins gains its
// '>' (but for the message's own separator line), a length header begins
// to be dropped, anything else goes out as it is.
void decide_held(mbox_filter& f)
{
    bool is_prefix = may_begin_separator(f.held, f.held_len);
    bool line_start = f.hold_column == 0;
    if (is_separator(f.held, f.held_len)) {
        if (f.hold_first && line_start) {
            f.has_separator = true;
            flush_held(f);
        } else {
            release_held(f, true);
        }
        return;
    }
    bool whole = false;
    bool header = f.in_headers && line_start && !(f.hold_first && f.has_separator) &&
                  length_header_prefix(f.held, f.held_len, whole);
    if (header && whole) {
        f.held_len = 0;
        f.holding = false;
        f.dropping = true;
        return;
    }
    if (!is_prefix && !header)
        release_held(f, false);
}

// One byte on its way out.
void escape(mbox_filter& f, char c)
{
    if (!f.holding && at_piece_start(f)) {
        f.holding = true;
        f.held_len = 0;
        f.hold_column = f.column;
        f.hold_first = f.first_line;
    }
    if (!f.holding) {
        emit(f, c);
        return;
    }
    f.held[f.held_len++] = c;
    decide_held(f);
}

// One byte of the message with its line ends already plain LF.
void put(mbox_filter& f, char c)
{
    if (f.line_start) {
        f.line_start = false;
        // A folded line of a dropped header goes with it.
        f.dropping = f.in_headers && f.dropped_header && (c == ' ' || c == '\t');
        f.dropped_header = false;
    }
    bool first = f.first_line;
    if (f.in_headers && c != '\n' && f.header_len < sizeof f.header)
        f.header[f.header_len++] = c;

    if (f.dropping) {
        if (c == '\n')
            f.dropped_header = true;
    } else if (!f.holding && !at_piece_start(f)) {
        emit(f, c);  // most bytes: kept inline
    } else {
        escape(f, c);
    }

    if (c == '\n') {
        f.dropping = false;
        if (f.in_headers) {
            // The message's own separator line is no header line.
            if (first && f.has_separator)
                f.header_len = 0;
            else
                end_header_line(f);
        }
        f.line_start = true;
        f.first_line = false;
    }
}

}  // namespace

void filter_begin(mbox_filter& f, mbox_sink sink, void* ctx)
{
    f.sink = sink;
    f.ctx = ctx;
    f.line_start = true;
    f.first_line = true;
    f.pending_cr = false;
    f.held_len = 0;
    f.holding = false;
    f.has_separator = false;
    f.in_headers = true;
    f.header_len = 0;
    f.saw_return_path = false;
    f.return_path[0] = '\0';
    f.last_out = '\n';
    f.column = 0;
    f.hold_column = 0;
    f.dropping = false;
    f.dropped_header = false;
    f.hold_first = false;
    f.next_scan = 0;
    f.next_shown = LIST_LIMIT;
    f.cut_pending = false;
    f.cut_at = 0;
    f.cut_window_len = 0;
    std::memset(f.recent, 0, sizeof f.recent);
    f.failed = false;
    f.out_len = 0;
}

bool filter_feed(mbox_filter& f, const char* data, size_t len)
{
    for (size_t i = 0; i < len && !f.failed; i++) {
        char c = data[i];
        if (f.pending_cr) {
            f.pending_cr = false;
            if (c != '\n')
                put(f, '\r');
        }
        if (c == '\r') {
            f.pending_cr = true;
            continue;
        }
        put(f, c);
    }
    return !f.failed;
}

bool filter_end(mbox_filter& f)
{
    if (f.pending_cr) {
        f.pending_cr = false;
        put(f, '\r');
    }
    if (f.holding)
        flush_held(f);
    if (f.last_out != '\n')
        emit(f, '\n');
    emit(f, '\n');
    return flush_out(f);
}

void make_separator(char* out, size_t outsize, const char* envelope_sender,
                    const mbox_filter& f, time_t when)
{
    char sender[SENDER_MAX + 1];
    sender[0] = '\0';
    if (envelope_sender != nullptr)
        bare_address(envelope_sender, std::strlen(envelope_sender), sender, sizeof sender);
    if (sender[0] == '\0' && f.saw_return_path)
        std::snprintf(sender, sizeof sender, "%s", f.return_path);
    if (sender[0] == '\0')
        std::snprintf(sender, sizeof sender, "%s", NULL_SENDER_NAME);
    for (char* p = sender; *p != '\0'; p++)
        if (static_cast<unsigned char>(*p) <= 0x20 || *p == 0x7f)
            *p = '_';

    char date[64];
    struct tm local;
    if (localtime_r(&when, &local) == nullptr ||
        std::strftime(date, sizeof date, ASCTIME_FORMAT, &local) == 0)
        std::snprintf(date, sizeof date, "Thu Jan  1 00:00:00 1970");
    std::snprintf(out, outsize, "%s%s %s\n", SEPARATOR_PREFIX, sender, date);
}
