// The paths of a mail drive's files, one builder for each kind of file, so
// that a name rule lives in one place.
//
// A drive is named by its root: READER_DRIVE ("M:") for the reader, a host
// folder for the mail host's side, which is given the drive it serves. Each
// builder gives false (errno ENAMETOOLONG) when the path does not fit.
#pragma once

#include <cstddef>

constexpr const char* READER_DRIVE = "M:";

// The spool, in the drive's root, under the mailbox's name.
bool spool_file_path(char* out, size_t outsize, const char* drive, const char* name);
// The delivery journal beside it, ".<name>.dlv": a dot-name, which DIR never
// lists, so it is never taken for a mailbox.
bool spool_journal_path(char* out, size_t outsize, const char* drive, const char* name);
// Its name alone, for a step relative to the drive's root folder.
bool spool_journal_name(char* out, size_t outsize, const char* name);
// The saved mailbox, in PCSAVED.
bool saved_mailbox_path(char* out, size_t outsize, const char* drive, const char* name);
// The expunge's copy beside it, "<name>.tmp", under its own name until it
// takes the mailbox's place.
bool expunge_copy_path(char* out, size_t outsize, const char* drive, const char* name);
// The merge journal beside it, ".<name>.mrg".
bool merge_journal_path(char* out, size_t outsize, const char* drive, const char* name);
