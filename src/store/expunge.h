// Removing the messages marked for deletion when the run ends.
#pragma once

#include "store/listing.h"

// Rewrites the saved mailbox without the messages whose keep flag in table
// is 0, after a fresh listing of the whole file under the mailbox's lock
// (its offsets replace the table's). listed is the index of the user's last
// listing, the one the marks were made in; with nothing marked, the listing
// is shown once more through it. The caller has closed its own handle on
// the saved mailbox. Nothing is removed, in one line on the error output,
// when the lock cannot be had or the file is no longer the one the marks
// were made in (listed is not of all messages from the start, or its
// separator lines are not all where they were, unchanged). Ends the run with status 9 when the file cannot be
// read, or the copy cannot be made, written or put in its place: the saved
// mailbox is then as it was, and the copy is gone.
void expunge_deleted(message_table& table, const char* mailbox_name, mailbox_index& listed);

// Removes the copy an expunge killed half-way left beside the saved
// mailbox, when no run holds the mailbox (an expunge holds it while it
// copies). The mailbox itself is the old one, whole.
void discard_expunge_leftover(const char* mailbox_name);
