// Which mailbox is the user's: the first file entry of a DIR of the mail
// drive's root, else of the saved folder.
#pragma once

#include <cstddef>

#include "platform/facts.h"
#include "platform/file.h"

constexpr size_t MAILBOX_NAME_SIZE = 160;
// Longest name discovery can produce.
constexpr size_t MAILBOX_NAME_MAX = 79;

// Lists the mail drive's root into the capture file (slask in TMP, else
// TEMP) and, with no file entry there, the saved folder; writes the first
// file entry's name (at most 79 characters) into mailbox_name (160 bytes),
// or the empty string. Ends the run with status 9 when TMP and TEMP are
// unset or empty, the capture's path is too long, or a capture cannot be
// written or read (as scan_capture says).
void discover_mailbox(char* mailbox_name);

// Scans one captured listing at its DOS path. Returns true and word 1 of the
// first file entry in word (80 bytes) on a find; an entry whose name holds a
// backslash or a slash, or is "." or "..", names no mailbox and is passed
// over. Ends the run with status 9 when the capture cannot be opened, is a
// link, has a second link or another owner, or (written given) is not the
// file the listing wrote. Deletes the capture after the scan.
bool scan_capture(const char* capture_path, char* word,
                  const file_facts* written = nullptr);
