// What the whole run shares: the message table, the reply capture, the two
// global names and the size of a path buffer.
#pragma once

#include <cstddef>
#include <cstdint>

// Which listing the message table holds.
constexpr int16_t LIST_NEW = 1;  // the messages merged in this run
constexpr int16_t LIST_ALL = 2;  // every message from offset 0

constexpr int TABLE_ENTRIES = 1024;
// The scan never fills the last entry.
constexpr int MAX_MESSAGES = 1023;

// Offsets are 64-bit: a saved mailbox may pass 2 GiB on this host.
using mail_offset = int64_t;

// The D marks of the last listing; where its messages begin is the
// listing's index (store/listing.h).
struct message_table {
    uint16_t keep_flags[TABLE_ENTRIES];  // 1 keep, 0 marked for deletion
    int16_t list_mode;
};

// Values captured by the display for the R command.
constexpr size_t CAPTURE_MAX = 119;
struct reply_capture {
    char reply_address[CAPTURE_MAX + 1];
    char sender_text[CAPTURE_MAX + 1];
    char reply_subject[CAPTURE_MAX + 1];
};

constexpr size_t USER_NAME_SIZE = 160;
constexpr size_t SERVER_NAME_SIZE = 672;
constexpr size_t MAILBOX_NAME_SIZE = 160;
// Longest name discovery can produce.
constexpr size_t MAILBOX_NAME_MAX = 79;

extern char user_name[USER_NAME_SIZE];
extern char server_name[SERVER_NAME_SIZE];

// Paths are built in buffers sized for the host's paths and never cut: a cut
// path could name another file.
constexpr size_t PATH_BUF = 4096;
