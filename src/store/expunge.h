// Removing the messages marked for deletion when the run ends.
#pragma once

#include <cstdint>

#include "common/records.h"

// Rewrites the saved mailbox without the messages whose keep flag is 0 in a
// fresh listing of the whole file. The caller has closed its own handle on
// the saved mailbox.
void expunge_deleted(mail_offset* message_offsets, const uint16_t* keep_flags,
                     const char* mailbox_name);
