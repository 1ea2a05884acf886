// Composing outgoing mail and queueing it in the send folder.
#pragma once

#include <cstddef>

// S: asks for recipient and subject, then composes.
void send_new_message(const char* mailbox_name, const char* sender_text);

// Composes one message in the editor and, once confirmed, appends it to the
// queue file under the renaming hand-over.
void compose_and_queue(const char* address_text, const char* mailbox_name,
                       const char* sender_text, const char* subject);

// The angle part of text, else its first word (out: 160 bytes).
void extract_address(const char* text, char* out);

// One piece of the quote file (len bytes) made a body line in place: every
// control byte a space. True when the line must go with "_" in front, as the
// host would take it for a header line.
bool prepare_body_line(char* piece, size_t len);

// Lines of the quote file up to the first empty one, plus one; -1 without it.
int count_quote_lines();

// Formats the EDITPAR template with count into out (20 bytes, cut to 19).
// Accepts at most one integer conversion (d i u x X o, with flags and a
// width) and "%%"; a template without a conversion is text as it stands.
// False when the template is refused.
bool format_editpar(const char* templ, int count, char* out, size_t outsize);
