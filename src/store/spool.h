// The spool: the file in the drive's root that the mail host's deliver
// appends to and the reader's merge empties. Both hold it the same way,
// through here:
//
// 1. open it under the mail-file rules (no link, one name, a plain file);
// 2. take the dotlock "<spool>.lock", then the fcntl lock, each in bounded
//    time; where the folder cannot take a lock file (EACCES, EPERM, EROFS)
//    the fcntl lock alone serves;
// 3. check again that the name still leads to the locked file, which has
//    one name and the expected owner;
// 4. finish what a killed deliver left: its journal ".<name>.dlv" holds
//    "append <length> end", written and forced to the disk before the
//    append, and "done end" once the append is on the disk; an append never
//    marked done is cut back to that length, and the journal goes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/text.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/locks.h"

// What became of a step on the spool, as its callers tell it.
enum spool_status {
    SPOOL_HELD,     // locked and checked; any unfinished delivery cut back
    SPOOL_MISSING,  // there is no spool (ENOENT)
    SPOOL_REFUSED,  // a link, a second name, not a plain file, another owner
    SPOOL_LATER,    // a lock not had in time: try again later
    SPOOL_FAILED,   // the system failed (errno kept in spool_hold::err)
    SPOOL_JOURNAL,  // a delivery journal that cannot be believed: nothing changed
};

// The one reading of an errno for the spool's callers.
spool_status spool_status_of(int err);

struct spool_hold {
    char path[PATH_BUF] = {0};     // as reports name it
    char journal[PATH_BUF] = {0};  // as reports name it
    // The drive's root as it was opened; the spool, its dotlock and its
    // journal are reached through it by name alone.
    folder_handle root;
    char name[256] = {0};
    char journal_name[256] = {0};
    dotlock lock;
    dos_file file;  // open "r+b"; closing it drops the fcntl lock
    unsigned owner_uid = 0;
    unsigned owner_gid = 0;
    int64_t size = 0;  // once held, the spool's length
    int err = 0;       // errno of the failure
    // For SPOOL_JOURNAL, why the journal is not believed.
    const char* journal_problem = nullptr;
};

// Takes the spool of mailbox name in the drive whose root folder is open on
// root (drive names it in reports; see store/drive_files.h) for a run whose
// spool must be owned by owner_uid (owner_gid: the group a journal is made
// with when the run is root). Every step goes through root, so a drive
// swapped for a link meanwhile leads nowhere. Anything but SPOOL_HELD
// holds nothing.
spool_status spool_take_in(spool_hold& h, const folder_handle& root, const char* drive,
                           const char* name, unsigned owner_uid, unsigned owner_gid,
                           int wait_seconds = LOCK_WAIT_SECONDS);
// The same with the root opened from the drive's path as paths reach it.
spool_status spool_take(spool_hold& h, const char* drive, const char* name, unsigned owner_uid,
                        unsigned owner_gid, int wait_seconds = LOCK_WAIT_SECONDS);

// Lets the spool go: its descriptor closed, then the dotlock removed, then
// the root's handle closed.
// False with errno when the close failed.
bool spool_release(spool_hold& h);

// Before an append at the spool's end: the journal naming its length,
// forced to the disk. False with errno (h.err).
bool spool_append_begin(spool_hold& h);
// After the append is on the disk: the journal marked done, then removed.
// False with errno (h.err) when the mark could not be made: the journal
// still names the append unfinished, so the next holder cuts it back, unless
// the caller does so first (spool_append_undo).
bool spool_append_done(spool_hold& h);
// A failed append: the spool cut back to its length before, then the
// journal removed. False with errno when the cut failed; the journal then
// stays for the next holder.
bool spool_append_undo(spool_hold& h);
