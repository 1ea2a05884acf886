// Removing the messages marked for deletion when the run ends.
#pragma once

#include "common/text.h"
#include "store/listing.h"

// What became of an expunge. It says nothing itself: the reader shows the
// listing it hands back, then tells the rest.
enum expunge_status {
    EXPUNGE_DONE,        // the marked messages removed, or none was marked
    EXPUNGE_NO_MAILBOX,  // no saved mailbox to open: nothing to say
    EXPUNGE_REFUSED,     // the saved mailbox is a link or a second name (err)
    EXPUNGE_LATER,       // another run holds its lock (err): nothing removed
    EXPUNGE_CHANGED,     // not the file the marks were made in: nothing removed
    EXPUNGE_NO_COPY,     // the copy could not be made (err on path): nothing changed
    EXPUNGE_FAILED,      // err on path: the mailbox as it was, the copy gone
};

// How the listing is shown once more.
enum expunge_listing {
    EXPUNGE_SHOWS_NOTHING,
    EXPUNGE_SHOWS_LISTING,  // as a listing command shows it (nothing marked)
    EXPUNGE_SHOWS_ENTRIES,  // its entries with the D marks, before the rewrite
};

struct expunge_result {
    expunge_status status = EXPUNGE_NO_MAILBOX;
    int err = 0;
    char path[PATH_BUF] = {0};  // the file a line names
    expunge_listing shows = EXPUNGE_SHOWS_NOTHING;
    // The index the listing shows, with the table's keep flags; it stays
    // until the next expunge.
    const mailbox_index* listing = nullptr;
};

// Rewrites the saved mailbox without the messages whose keep flag in table
// is 0, after a fresh index of the whole file under the mailbox's lock
// (shown, with the marks). listed is the index of the user's last listing,
// the one the marks were made in; with nothing marked, it is shown once
// more. The caller has closed its own handle on the saved mailbox. Nothing
// is removed when the lock cannot be had or the file is no longer the one
// the marks were made in (listed is not of all messages from the start, or
// its separator lines are not all where they were, unchanged). When the file
// cannot be read, or the copy cannot be made, written or put in its place,
// the saved mailbox is as it was, and the copy is gone.
expunge_result expunge_deleted(const message_table& table, const char* mailbox_name,
                               mailbox_index& listed);

// Removes the copy an expunge killed half-way left beside the saved
// mailbox, when no run holds the mailbox (an expunge holds it while it
// copies). The mailbox itself is the old one, whole.
void discard_expunge_leftover(const char* mailbox_name);
