// Showing one message, writing the quote file, capturing reply headers.
#pragma once

#include <cstddef>

#include "platform/file.h"
#include "store/scan.h"

// Values captured by the display for the R command.
constexpr size_t CAPTURE_MAX = 119;
struct reply_capture {
    char reply_address[CAPTURE_MAX + 1];
    char sender_text[CAPTURE_MAX + 1];
    char reply_subject[CAPTURE_MAX + 1];
};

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

// A message is selected: what R would take from the one shown before (its
// reply address and subject) goes; the sender text stays for S. The one
// reset of the capture: the display only adds to it.
void forget_shown_message(reply_capture& capture);

// The capture's look at one piece of the message after its separator line,
// header or body alike: the raw display hands it every piece, so a body line
// "Subject: x" is taken as the headers' would be.
void capture_message_piece(const char* piece, reply_capture& capture);
