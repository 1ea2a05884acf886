// How the host reads a queue file: its messages and their recipients. The
// send folder's names and rules are store/send_folder.h's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/send_folder.h"

// How one message of the queue file is handed to sendmail: its header lines
// (To, then an optional From, then an optional Subject) as they stand, then
// one empty line, then the body. The queue file has that empty line after a
// Subject line; after a To or From line the body follows at once, and the
// empty line is put in (unless one is there), so no body line is taken for
// a header.
enum shape_state {
    SHAPE_AFTER_TO,
    SHAPE_AFTER_FROM,
    SHAPE_AFTER_SUBJECT,
    SHAPE_BODY,
};

// Given the state and a piece that begins a line (len bytes), tells whether
// an empty line must go before it, and moves the state on.
bool needs_empty_line_before(shape_state& state, const char* piece, size_t len);

// The recipient of a To line ("To: ADDRESS\n"): ADDRESS without the blanks
// around it, into out. False when there is none, or it does not fit.
bool recipient_of(const char* to_line, size_t len, char* out, size_t outsize);
