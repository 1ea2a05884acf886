// What the file system says of a file: one record for its kind, owner,
// size, times and identity (which file it is, device and inode).
#pragma once

#include <cstdint>

#include "platform/file.h"

enum entry_kind {
    ENTRY_MISSING,  // also: nothing known (a failed look, a record that did not parse)
    ENTRY_FILE,
    ENTRY_FOLDER,
    ENTRY_LINK,
    ENTRY_OTHER,
};

struct file_facts {
    entry_kind kind = ENTRY_MISSING;
    uint32_t uid = 0;
    uint64_t links = 0;
    int64_t size = 0;
    int64_t changed = 0;      // status change time, seconds since 1970
    int64_t modified_ns = 0;  // last change of the content
    unsigned mode = 0;        // permission bits
    // As the records that name a file write them.
    unsigned long long device = 0;
    unsigned long long inode = 0;
};

// True when the facts name a file at all.
inline bool facts_known(const file_facts& f)
{
    return f.kind != ENTRY_MISSING;
}

// The facts of an open file. False with errno when they cannot be had (out
// then is unknown).
bool dos_file_facts(const dos_file& f, file_facts& out);

// The same as a value: unknown on failure. Which file a path led to when it
// was written, so that a reader can make sure the file it opened later is
// that very one.
file_facts dos_identity(const dos_file& f);

// True when both are known and name the same file (device and inode).
bool same_file(const file_facts& a, const file_facts& b);

// Describes the entry at the path itself: a symbolic link is not followed,
// and trailing slashes are ignored so that a link to a folder shows as a
// link. A missing entry gives ENTRY_MISSING and true; false with errno on
// any other failure.
bool entry_at(const char* dos_path, file_facts& out);
