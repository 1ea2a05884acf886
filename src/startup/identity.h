// Who the user is: "net name", else USERID and DOMAIN.
#pragma once

#include <cstddef>

#include "reader/loop.h"

constexpr size_t USER_NAME_SIZE = 160;
constexpr size_t SERVER_NAME_SIZE = 672;

// The run's two names, found at its start.
extern char user_name[USER_NAME_SIZE];
extern char server_name[SERVER_NAME_SIZE];

// The prompt, as the driver starts it: for the names above.
inline void reader_loop(dos_file& saved, message_table& table, mailbox_index& index,
                        int message_count, mail_offset new_mail_offset, const char* mailbox_name)
{
    reader_loop(saved, table, index, message_count, new_mail_offset, mailbox_name,
                sender_names{user_name, server_name});
}

// Fills user_name (160 bytes) and server_name (672 bytes), both emptied by
// the caller, clears the screen and prints the welcome line. Ends the run
// with status 9 when the fallback lacks USERID or DOMAIN.
void discover_identity(char* user_name, char* server_name);

// Applies one piece (len bytes, NUL-terminated) of "net name" output to the
// two names by the four kinds of line.
void parse_net_line(const char* line, size_t len, char* user_name, char* server_name);
