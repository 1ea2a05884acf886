// The command prompt.
#pragma once

#include "common/records.h"
#include "platform/file.h"

// Runs the prompt until Q or the end of input, then deletes the quote file.
void reader_loop(dos_file& saved, message_table& table, int message_count,
                 mail_offset new_mail_offset, const char* mailbox_name);
