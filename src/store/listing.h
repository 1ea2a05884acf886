// Message table and listing of the saved mailbox.
#pragma once

#include <cstdint>

#include "common/records.h"
#include "platform/file.h"

constexpr const char* TABLE_FULL_NOTICE = "\nCan not index more messages!\n\n";

// Scans saved from start_offset (negative: nothing to index), fills
// message_offsets with the offsets of the separator lines found (at most
// MAX_MESSAGES), prints the numbered listing with the D marks of keep_flags
// and returns the count. Leaves the file position after the last line read.
int index_and_list(dos_file& saved, mail_offset* message_offsets,
                   mail_offset start_offset, const uint16_t* keep_flags);

// True when the piece (len bytes) is a separator line: its first five bytes
// are exactly "From ".
bool is_separator(const char* piece, size_t len);
