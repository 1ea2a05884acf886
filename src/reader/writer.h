// W: the last message shown to a file or device.
#pragma once

// Copies the quote file without its quote marks to the named target.
void write_message_to(const char* name);
