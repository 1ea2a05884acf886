// Composing outgoing mail and queueing it in the send folder.
#pragma once

#include <cstddef>

#include "common/text.h"

// What became of a message. Every failure has said its lines on the error
// output; the caller decides what follows.
enum compose_status {
    COMPOSE_DONE,    // queued, or not sent (no address, a quote file refused, a no)
    COMPOSE_FAILED,  // err on path: the queue file could not be taken, written or put back
};

struct compose_result {
    compose_status status = COMPOSE_DONE;
    int err = 0;
    char path[PATH_BUF] = {0};  // the file the first line names
};

// S: asks for recipient and subject, then composes (from_name as for
// compose_and_queue).
compose_result send_new_message(const char* mailbox_name, const char* from_name);

// Composes one message in the editor and, once confirmed, appends it to the
// queue file of mailbox_name under the renaming hand-over: a To line with
// the address taken from address_text, a From line with from_name unless it
// is empty, a Subject line unless subject is empty (every control byte of
// the three values a space, but the line feed that ends a captured one),
// then the edited quote file as body lines. Without an address nothing is
// queued (a notice on the screen), nor with a quote file that is not ours
// (the error report).
// COMPOSE_FAILED when the queue file cannot be taken, written or renamed
// back; it is then put back under its own name, cut to its length before
// this message, where that can be done.
compose_result compose_and_queue(const char* address_text, const char* mailbox_name,
                                 const char* from_name, const char* subject);

// The angle part of text, else its first word (out: 160 bytes).
void extract_address(const char* text, char* out);

// Lines of the quote file up to the first empty one, plus one; -1 without it.
int count_quote_lines();
