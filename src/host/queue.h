// The send folder as the reader and the host share it.
//
// A queue file rests under its mailbox's name. While the reader appends a
// message it holds the file under a temporary name, '0' and seven lowercase
// hexadecimal digits, and keeps a whole-file fcntl write lock on it
// (l_whence SEEK_SET, l_start 0, l_len 0, taken right after the open and
// held until the close that follows the rename back). The host never takes
// a temporary-named file that some live process holds a lock on, nor one
// renamed within the last few seconds (the open comes just before the lock);
// any other is stranded, its run having ended without renaming it back, and
// is sent as its owner.
//
// The host claims a file by renaming it, never over anything, to
// ".sending-OFFSET-NAME": OFFSET is where its first unsent message begins,
// NAME its name before the claim. After each message handed on, the claim
// is renamed to the next message's offset; the file is removed once all are
// handed on. So a claim found at start is resumed where it stopped, and at
// most the message being handed on at a crash is sent twice. The leading dot
// keeps it out of the reader's sight; the reader makes a new queue file
// meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t TEMP_NAME_LEN = 8;

// '0' followed by seven lowercase hexadecimal digits.
bool is_temp_name(const char* name);

// A mailbox's queue file at rest: not hidden, not a temporary name, no
// slash, backslash or control byte.
bool is_queue_name(const char* name);

// ".sending-OFFSET-NAME" into out; false when it does not fit.
bool make_claim_name(char* out, size_t outsize, int64_t offset, const char* name);

// True when entry is a claim; its offset and the NAME part (which must be a
// queue or temporary name) come back.
bool parse_claim_name(const char* entry, int64_t& offset, char* name, size_t namesize);

// How one message of the queue file is handed to sendmail: its header lines
// (To, then an optional From, then an optional Subject) as they stand, then
// one empty line, then the body. The queue file has that empty line after a
// Subject line; after a To or From line the body follows at once, and the
// empty line is put in (unless one is there), so no body line is taken for
// a header.
enum shape_state { SHAPE_AFTER_TO, SHAPE_AFTER_FROM, SHAPE_AFTER_SUBJECT, SHAPE_BODY };

// Given the state and a piece that begins a line (len bytes), tells whether
// an empty line must go before it, and moves the state on.
bool needs_empty_line_before(shape_state& state, const char* piece, size_t len);

// True when a piece that begins a line begins a message.
bool begins_message(const char* piece, size_t len);

// The recipient of a To line ("To: ADDRESS\n"): ADDRESS without the blanks
// around it, into out. False when there is none, or it does not fit.
bool recipient_of(const char* to_line, size_t len, char* out, size_t outsize);
