// The index of the saved mailbox: what a listing shows and the D marks
// rest on. The reader prints it (reader/listing_screen.h).
#pragma once

#include <cstdint>

#include "platform/bulk.h"
#include "platform/file.h"
#include "store/scan.h"

// Which listing the message table holds.
constexpr int16_t LIST_NEW = 1;  // the messages merged in this run
constexpr int16_t LIST_ALL = 2;  // every message from offset 0

constexpr int TABLE_ENTRIES = 1024;
// The scan never fills the last entry.
constexpr int MAX_MESSAGES = 1023;

struct message_table {
    uint16_t keep_flags[TABLE_ENTRIES];  // 1 keep, 0 marked for deletion
    int16_t list_mode;
};

// What one scan of a mailbox found: the messages from its starting offset,
// what the listing shows of each, and the file as it was. The run's one
// record of where its listed messages begin: message number n (from 1) of
// the last listing begins at offsets[n - 1].
struct mailbox_index {
    bool valid = false;
    int error = 0;           // errno of a failed read, when not valid
    file_facts file;         // the file scanned, its size and change time then
    mail_offset start = -1;  // where the scan began
    int count = 0;
    mail_offset offsets[MAX_MESSAGES];
    // Where the last indexed message ends: the next separator line, or the
    // end of the file.
    mail_offset end_of_last = 0;
    // Where the scan stopped reading: the end of the file it read, or past
    // the separator line that ends a full table's last message.
    mail_offset scanned_to = 0;
    // Each separator line's length and checksum (its whole scan piece), to
    // tell later whether the file still holds the messages listed.
    uint16_t separator_len[MAX_MESSAGES];
    uint64_t separator_sum[MAX_MESSAGES];
    // What the listing prints of each: its first LIST_LIMIT bytes.
    uint8_t shown_len[MAX_MESSAGES];
    char shown[MAX_MESSAGES][LIST_LIMIT];
};

// Scans f from start (0 or more) into index, in one pass. False (index not
// valid) when the file cannot be read.
bool index_mailbox(const dos_file& f, mail_offset start, mailbox_index& index);

// Brings listed, a scan of f from its start, up to date in index with f
// as it is now without scanning it all again: true when f is the file
// scanned (the same identity), at least as long as the scan saw it, and
// every listed separator line still stands where it was, the same bytes
// (each read alone); only the bytes appended since are then scanned, and
// index holds what index_mailbox would find. False when any of that does
// not hold or a read fails: f must then be scanned afresh.
bool refresh_index(const dos_file& f, const mailbox_index& listed, mailbox_index& index);

// Indexes saved from start_offset (negative: nothing to index, 0 returned
// and index left as it is) into index,
// the run's one record of what was listed: when it holds a scan of the same
// unchanged file from the same offset (the merge leaves the new part's
// there), nothing is read again; else the file is scanned into it. Returns
// the count of messages found (at most MAX_MESSAGES); index left not valid
// with its error set tells a read that failed, its messages then those
// found before. The D marks the user makes next rest on index as it is left
// here.
int index_for_listing(const dos_file& saved, mail_offset start_offset, mailbox_index& index);
