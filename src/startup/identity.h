// Who the user is: "net name", else USERID and DOMAIN.
#pragma once

#include <cstddef>

constexpr size_t USER_NAME_SIZE = 160;
constexpr size_t SERVER_NAME_SIZE = 672;

// The run's two names, found at its start.
extern char user_name[USER_NAME_SIZE];
extern char server_name[SERVER_NAME_SIZE];

// Fills user_name (160 bytes) and server_name (672 bytes), both emptied by
// the caller, clears the screen and prints the welcome line. Ends the run
// with status 9 when the fallback lacks USERID or DOMAIN.
void discover_identity(char* user_name, char* server_name);

// Applies one piece (len bytes, NUL-terminated) of "net name" output to the
// two names by the four kinds of line.
void parse_net_line(const char* line, size_t len, char* user_name, char* server_name);
