#include "host/mbox_filter.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "store/scan.h"

namespace {

constexpr const char SEPARATOR_PREFIX[] = "From ";
constexpr size_t SEPARATOR_PREFIX_LEN = 5;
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

void emit(mbox_filter& f, char c)
{
    if (f.out_len == sizeof f.out)
        flush_out(f);
    f.out[f.out_len++] = c;
    f.last_out = c;
    f.column = c == '\n' ? 0 : f.column + 1;
}

void emit_held(mbox_filter& f)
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
// to be dropped, anything else goes out as it is. False while undecided.
bool decide_held(mbox_filter& f, bool first)
{
    bool is_prefix = f.held_len <= SEPARATOR_PREFIX_LEN &&
                     std::memcmp(f.held, SEPARATOR_PREFIX, f.held_len) == 0;
    if (is_separator(f.held, f.held_len)) {
        if (first && f.hold_column == 0)
            f.has_separator = true;
        else
            emit(f, '>');
        emit_held(f);
        return true;
    }
    bool whole = false;
    bool header = f.in_headers && f.hold_column == 0 && !(first && f.has_separator) &&
                  length_header_prefix(f.held, f.held_len, whole);
    if (header && whole) {
        f.held_len = 0;
        f.holding = false;
        f.dropping = true;
        return true;
    }
    if (is_prefix || header)
        return false;
    emit_held(f);
    return true;
}

// One byte of the message with its line ends already plain LF.
void put(mbox_filter& f, char c)
{
    bool first = f.first_line;
    if (f.line_start) {
        f.line_start = false;
        // A folded line of a dropped header goes with it.
        f.dropping = f.in_headers && f.dropped_header && (c == ' ' || c == '\t');
        f.dropped_header = false;
    }
    // Where a reader's piece would begin: the line's start, and every
    // SCAN_LIMIT bytes written into a longer line.
    if (!f.holding && !f.dropping && f.column % SCAN_LIMIT == 0) {
        f.holding = true;
        f.held_len = 0;
        f.hold_column = f.column;
    }
    if (f.in_headers && c != '\n' && f.header_len < sizeof f.header)
        f.header[f.header_len++] = c;

    if (f.dropping) {
        if (c == '\n')
            f.dropped_header = true;
    } else if (f.holding) {
        f.held[f.held_len++] = c;
        decide_held(f, first);
    } else {
        emit(f, c);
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
        emit_held(f);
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
