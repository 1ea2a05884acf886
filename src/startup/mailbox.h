// Which mailbox is the user's: the first file entry of a DIR of the mail
// drive's root, else of the saved folder.
#pragma once

#include <cstddef>

// Writes the name into mailbox_name (160 bytes), or the empty string. Ends
// the run with status 9 when TMP and TEMP are unset or a capture cannot be
// opened.
void discover_mailbox(char* mailbox_name);

// Scans one captured listing (host file already open by the caller is not
// required: takes the capture's DOS path). Returns true and word 1 of the
// first file entry in word (80 bytes) on a find. Ends the run with status 9
// when the capture cannot be opened. Deletes the capture.
bool scan_capture(const char* capture_path, char* word);
