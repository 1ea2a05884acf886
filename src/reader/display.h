// Showing one message, writing the quote file, capturing reply headers.
#pragma once

#include "common/run_state.h"
#include "platform/file.h"

// Shows the message whose separator line is at offset, rewrites the quote
// file and updates capture.
void display_message(dos_file& saved, mail_offset offset, reply_capture& capture);

// How a message is shown: as stored, or through the text view.
enum display_view {
    DISPLAY_RAW,
    DISPLAY_TEXT,
};

// MDMAIL_VIEW: unset, empty or "raw" give raw, "text" the text view; any
// other value is said in one line on the error output and gives raw.
display_view view_from_environment();

// As above, the message being the bytes from offset to end (the next listed
// message, or the mailbox's end) and shown as view says. Raw ignores end: a
// separator line ends the message, as it ends it for the listing.
void display_message(dos_file& saved, mail_offset offset, mail_offset end, display_view view,
                     reply_capture& capture);

// Header capture on one piece (not the separator line).
void capture_headers(const char* piece, reply_capture& capture);
