// W: the last message shown to a file or device.
#pragma once

#include <cstdint>

#include "platform/file.h"

// Copies the quote file without its quote marks to the named target.
void write_message_to(const char* name);

// Copies the bytes from begin to end of saved, as stored, to the named file
// (created or emptied): W of the text view to a file keeps the mail itself.
void write_stored_message(const char* name, const dos_file& saved, int64_t begin, int64_t end);
