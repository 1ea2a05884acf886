// The text view: one message of a saved mailbox, its MIME structure
// decoded, as the pieces the pager shows.
//
// GMime parses a stream over the message's bytes in the open file; parts
// are read from there when they are shown, so an attachment is never held
// in memory, and its size is counted as it is decoded into nothing.
//
// What a message shows, in order:
//   - its separator line, as stored (VIEW_SEPARATOR);
//   - of Date, From, To, Cc, Reply-To and Subject, those present, in stored
//     order, as "Name: value": the value unfolded, its encoded words decoded
//     to UTF-8, control characters (C0 and C1) as blanks; then one empty
//     line (VIEW_HEADER);
//   - its body (VIEW_BODY): text parts decoded to UTF-8 (a byte of no
//     well-formed character read as windows-1252, or as U+FFFD where the
//     text names utf-8), HTML through the converter, "[forwarded message]" and the forwarded message's own
//     header block and body, "[part N: ...]" for what is not shown.
// Body lines lose a carriage return before their line feed; every line
// ends with a line feed but a separator line stored without one.
//
// Pieces are cut as the raw display cuts lines: at most VIEW_PIECE_LIMIT
// bytes, a piece ending with a line feed ends its line, a cut never falls
// inside a well-formed UTF-8 character.
//
// This interface is kept stable for callers outside the reader (tests,
// comparisons): view_message and view_pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"

constexpr size_t VIEW_PIECE_LIMIT = 157;

enum view_kind {
    VIEW_SEPARATOR,  // the separator line
    VIEW_HEADER,     // the message's own header block, its empty line included
    VIEW_BODY,       // everything after it
};

struct view_piece {
    const char* data;  // valid during the call only
    size_t len;
    view_kind kind;
};

// Receives each piece in order; false stops the view (nothing more is read
// or run).
using view_sink = bool (*)(void* context, const view_piece& piece);

// The HTML converter: the words of MDMAIL_HTML, or w3m when that is unset
// or empty. Read once from the environment by the first view.
struct view_settings {
    // The converter's program and first arguments, split at blanks; empty
    // when it names none.
    std::vector<std::string> converter;
    bool converter_is_default = true;
    int converter_seconds = 10;
    int64_t converter_output_limit = 4 << 20;
};

// The settings of the environment (MDMAIL_HTML).
view_settings view_settings_from_environment();

// Shows the message whose bytes lie at [begin, end) of fd (a descriptor
// open for reading; its offset is moved) through sink. False with errno
// when the bytes could not be read (what was shown stands).
bool view_message(int fd, int64_t begin, int64_t end, const view_settings& settings,
                  view_sink sink, void* context);

// The same for an open mailbox file.
bool view_message(const dos_file& f, int64_t begin, int64_t end, const view_settings& settings,
                  view_sink sink, void* context);

// Every piece of the message, for tests and comparisons.
struct view_result {
    std::vector<std::string> pieces;
    std::vector<view_kind> kinds;
    bool ok = true;
};
view_result view_pieces(int fd, int64_t begin, int64_t end, const view_settings& settings);
