#include "reader/loop.h"

// Placeholder until the command loop lands.
void reader_loop(dos_file&, message_table&, int, mail_offset, const char*) {}
