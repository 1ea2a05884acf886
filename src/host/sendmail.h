// Handing queued messages to sendmail: the program, its arguments, what is
// said of each message, and the message as sendmail reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/accounts.h"
#include "platform/file.h"

// A piece of the queue file; the reader's lines are far shorter.
constexpr size_t PIECE_LIMIT = 1u << 16;

// The messages go out from domain (--domain, the mailname file, the host's
// name); set once before the first.
void set_sending_domain(std::string domain);

// $SENDMAIL, else /usr/sbin/sendmail.
const char* sendmail_program();

// Hands one message, whose To line is in piece (len bytes, of a buffer of
// PIECE_LIMIT + 1), to sendmail as "-i -f SENDER -- ADDRESS", reading f on
// until the next message or the end. next_len is the length of the piece
// that begins the next message (left in piece), 0 at the end; next_at its
// offset. The message is written whole to a private scratch file first,
// which sendmail then reads as its standard input: killed at any moment, we
// hand it either all of the message or nothing. Its header block is
// completed on the way (message_headers.h); its body's bytes pass as they
// are, its header lines go without control bytes but the tab (each a
// space). A message whose recipient holds a control byte is refused for
// good: a program that ends lines at a CR would read a second header there.
// One line on the error output, naming shown (the file at offset at): sent,
// refused, or kept and why.
enum submit_result {
    SUBMIT_SENT,
    SUBMIT_REFUSED,  // read past, never to be sent
    SUBMIT_KEPT,     // for the next pass
};
submit_result submit_one(dos_file& f, char* piece, size_t len, const host_account& sender,
                         const char* shown, int64_t at, int64_t& next_at, size_t& next_len,
                         bool& read_failed);
