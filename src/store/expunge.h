// Removing the messages marked for deletion when the run ends.
#pragma once

#include <cstdint>

#include "common/records.h"

// Rewrites the saved mailbox without the messages whose keep flag is 0 in a
// fresh listing of the whole file. The caller has closed its own handle on
// the saved mailbox.
void expunge_deleted(mail_offset* message_offsets, const uint16_t* keep_flags,
                     const char* mailbox_name);

// Removes the copy an expunge killed half-way left beside the saved
// mailbox, when no run holds the mailbox (an expunge holds it while it
// copies). The mailbox itself is the old one, whole.
void discard_expunge_leftover(const char* mailbox_name);
