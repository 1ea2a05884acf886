// Moving newly delivered mail from the spool file to the saved mailbox.
#pragma once

#include "common/text.h"
#include "store/listing.h"

// What became of a merge. Every case but MERGE_DONE and MERGE_NO_SPOOL has
// said one line on the error output (MERGE_FAILED a second one when the
// saved mailbox could not be cut back); the caller decides what follows.
enum merge_status {
    MERGE_DONE,      // merged (an empty spool too); new_from tells where the new mail begins
    MERGE_NO_SPOOL,  // no spool to read (none, no name, a path too long): nothing said
    MERGE_REFUSED,   // the spool is a link, a second name, not a plain file, another
                     // user's, or the saved mailbox itself: nothing changed
    MERGE_LATER,     // a lock not had in time: nothing changed, new mail left in place
    MERGE_JOURNAL,   // a journal that cannot be believed: nothing changed
    MERGE_FAILED,    // err on path: a file could not be opened, read, written or closed
};

struct merge_result {
    merge_status status = MERGE_NO_SPOOL;
    // MERGE_DONE: the saved mailbox's length before the new mail (before
    // this run's, or before a killed run's merge found complete); else -1.
    mail_offset new_from = -1;
    int err = 0;                // the errno said, where one was
    char path[PATH_BUF] = {0};  // the file the line names
    // MERGE_FAILED after the spool was emptied: the new mail is in the saved
    // mailbox alone (and the spool may still hold it, when the emptying did
    // not reach the disk); the merge's journal tells the next run which.
    bool spool_emptied = false;
};

// Appends the spool file "M:\" + mailbox_name to the saved mailbox (made,
// 0600, when missing) and empties it. The merge's journal beside the saved
// mailbox, left by a run killed half-way, is first completed or undone: a
// copy whose mail the spool still holds goes (this merge copies it afresh),
// a copy whose spool was emptied stays as new mail to list; a journal that
// is not a plain file of the user's, or names what cannot be, stays with
// everything else (MERGE_JOURNAL). A failure before the spool is emptied
// leaves both files as they were (the saved mailbox cut back; where even
// that fails, the journal has the next run cut it back); after it, the
// saved mailbox keeps the copy, since a duplicate is better than a loss.
// The new part is indexed on the way into index, so its listing reads
// nothing again.
merge_result merge_new_mail(const char* mailbox_name, mailbox_index& index);
