// The command prompt.
#pragma once

#include "platform/file.h"
#include "store/listing.h"

// Whom the run's outgoing mail is from: the user's name for its From line,
// the server for the sender text "<mailbox>@<server>".
struct sender_names {
    const char* user;
    const char* server;
};

// Runs the prompt until Q or the end of input, then deletes the quote file:
// EXIT_NORMAL. L and A list through index, which is left as the last
// listing showed it. A message that could not be queued ends the prompt at
// once, the quote file kept: EXIT_FAILED.
int reader_loop(dos_file& saved, message_table& table, mailbox_index& index, int message_count,
                mail_offset new_mail_offset, const char* mailbox_name,
                const sender_names& sender);
