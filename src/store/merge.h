// Moving newly delivered mail from the spool file to the saved mailbox.
#pragma once

#include "store/listing.h"

// Appends the spool file "M:\" + mailbox_name to the saved mailbox and
// empties it. Returns the saved mailbox's length before the merge, or -1
// when there was no spool file to read (or it could not be locked, or it is
// a link or the saved mailbox itself: said in one line). Ends the run with
// status 9 on a failure, leaving both files as they were. The new part is
// indexed on the way into index, so its listing reads nothing again.
mail_offset merge_new_mail(const char* mailbox_name, mailbox_index& index);
