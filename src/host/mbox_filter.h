// One delivered message turned into its mbox form as it streams through.
//
// CR LF becomes LF. Wherever a reader's piece would begin (a line's start;
// every SCAN_LIMIT bytes into a longer line, as the index reads; and every
// LIST_LIMIT bytes cut at whole characters, as the display reads; counted
// in what is written, the inserted bytes too) "From " gains a '>' in front
// (">From " stays as it is), so no reader of the spool takes a body line,
// or the middle of a long one, for the start of a message; the count starts
// at a line's start, where the caller puts the filtered bytes. The sender's own
// Content-Length and Content-Lines headers (with their folded lines) are
// dropped: readers that obey them would find a second message where this
// filter wrote one. The message ends with
// a line feed and then one empty line. A first line that begins "From " (an
// MTA such as Postfix hands the message over so) is the message's own
// separator line and passes as it is; otherwise the caller writes one,
// made by make_separator, before the filtered bytes.
#pragma once

#include <cstddef>
#include <ctime>

// The longest sender written into a separator line; more is cut.
constexpr size_t SENDER_MAX = 511;
// How much of a header line is kept to look for Return-Path.
constexpr size_t HEADER_KEEP = 1024;
// Filtered bytes gathered before they go to the sink.
constexpr size_t FILTER_OUT_BUF = 1u << 16;
// The display's cut at whole characters is told by the bytes from this
// many before its limit to 2 past it.
constexpr size_t SHOWN_CUT_BEFORE = 4;
constexpr size_t SHOWN_CUT_WINDOW = SHOWN_CUT_BEFORE + 3;

// Receives filtered bytes; false stops the filter (errno kept).
using mbox_sink = bool (*)(void* ctx, const char* data, size_t len);

struct mbox_filter {
    mbox_sink sink = nullptr;
    void* ctx = nullptr;

    bool line_start = true;
    bool first_line = true;   // the line under way is the message's first
    bool pending_cr = false;  // a CR that may stand before a LF
    char held[16] = {0};      // bytes at a piece start that may yet be "From " or a length header
    size_t held_len = 0;
    bool holding = false;
    bool has_separator = false;
    bool in_headers = true;
    char header[HEADER_KEEP] = {0};
    size_t header_len = 0;
    bool saw_return_path = false;
    char return_path[SENDER_MAX + 1] = {0};
    char last_out = '\n';         // the last byte given out ('\n' when none yet)
    size_t column = 0;            // bytes given out since the last line feed
    size_t hold_column = 0;       // the column the held bytes begin at
    bool dropping = false;        // in a length header, dropped
    bool dropped_header = false;  // the line just ended was one
    bool hold_first = false;      // the held bytes are on the message's first line
    // Where the next pieces of the line being written begin: the index's,
    // and the display's; while the display's cut is undecided, where its
    // limit fell and the bytes around it.
    size_t next_scan = 0;
    size_t next_shown = 0;
    bool cut_pending = false;
    size_t cut_at = 0;
    char cut_window[SHOWN_CUT_WINDOW] = {0};
    size_t cut_window_len = 0;
    char recent[SHOWN_CUT_BEFORE] = {0};  // the last bytes given out, by column
    bool failed = false;

    char out[FILTER_OUT_BUF];
    size_t out_len = 0;
};

void filter_begin(mbox_filter& f, mbox_sink sink, void* ctx);
// False when the sink failed.
bool filter_feed(mbox_filter& f, const char* data, size_t len);
// Ends the last line and adds the empty line; false when the sink failed.
bool filter_end(mbox_filter& f);

// The separator line "From SENDER DATE\n": SENDER is the envelope sender
// when not empty, else the address of the message's Return-Path header,
// else MAILER-DAEMON (also for the null sender "<>"); blanks and control
// bytes in it become '_' so it stays one word on one line. DATE is the local
// time in the classic asctime form ("Mon Jan  1 00:00:00 2024").
void make_separator(char* out, size_t outsize, const char* envelope_sender,
                    const mbox_filter& f, time_t when);
