// Which mailbox is the user's: the first file entry of a DIR of the mail
// drive's root, else of the saved folder.
#pragma once

#include <cstddef>

#include "platform/file.h"

// Writes the name into mailbox_name (160 bytes), or the empty string. Ends
// the run with status 9 when TMP and TEMP are unset or a capture cannot be
// opened.
void discover_mailbox(char* mailbox_name);

// Scans one captured listing at its DOS path. Returns true and word 1 of the
// first file entry in word (80 bytes) on a find; an entry whose name holds a
// backslash or a slash, or is "." or "..", names no mailbox and is passed
// over. Ends the run with status 9 when the capture cannot be opened, is a
// link, has a second link or another owner, or (written given) is not the
// file the listing wrote. Deletes the capture after the scan.
bool scan_capture(const char* capture_path, char* word,
                  const file_identity* written = nullptr);
