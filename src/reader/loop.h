// The command prompt.
#pragma once

#include "common/run_state.h"
#include "platform/file.h"
#include "store/listing.h"

// Runs the prompt until Q or the end of input, then deletes the quote file:
// EXIT_NORMAL. L and A list through index, which is left as the last
// listing showed it. A message that could not be queued ends the prompt at
// once, the quote file kept: EXIT_FAILED.
int reader_loop(dos_file& saved, message_table& table, mailbox_index& index, int message_count,
                mail_offset new_mail_offset, const char* mailbox_name);
