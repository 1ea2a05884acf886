// The paths of a mail drive's files and folders, one builder for each kind,
// so that a name rule lives in one place.
//
// A drive is named by its root: READER_DRIVE ("M:") for the reader, a host
// folder for the mail host's side, which is given the drive it serves. Each
// builder gives false (errno ENAMETOOLONG) when the path does not fit.
#pragma once

#include <cstddef>

constexpr const char* READER_DRIVE = "M:";

// The drive's two folders, in its root: the saved mailboxes, and the queue
// files of outgoing mail, which the host collects.
constexpr const char* SAVED_FOLDER_NAME = "PCSAVED";
constexpr const char* SEND_FOLDER_NAME = "PCSEND";

// The root itself and the two folders, each ending in its separator.
bool drive_root_path(char* out, size_t outsize, const char* drive);
bool saved_folder_path(char* out, size_t outsize, const char* drive);
bool send_folder_path(char* out, size_t outsize, const char* drive);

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

// The send folder's files (store/send_folder.h tells their names): a
// mailbox's queue file and a temporary name's file, in PCSEND; the
// temporary name's queue journal, in PCSAVED.
bool queue_file_path(char* out, size_t outsize, const char* drive, const char* mailbox_name);
bool temp_file_path(char* out, size_t outsize, const char* drive, const char* temp_name);
bool queue_journal_path(char* out, size_t outsize, const char* drive, const char* temp_name);
