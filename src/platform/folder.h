// Folders by handle, for code that acts on files other users can reach.
//
// A folder is opened once, its last part never through a symbolic link
// (O_DIRECTORY | O_NOFOLLOW); every later step on an entry goes through the
// handle by the entry's own name (openat and friends), so a folder renamed
// away and replaced by a link after the open leads nowhere: the handle stays
// on the folder that was opened.
//
// Contract of every call below:
// - name is one entry: not empty, no slash, not "." or "..": else EINVAL
//   and nothing is done.
// - Failures return false (or -1) with errno and change nothing, except as
//   said for the call.
// - Calls on a closed handle fail with EBADF.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/accounts.h"
#include "platform/facts.h"
#include "platform/file.h"

struct folder_handle {
    int fd = -1;
};

// Opens the folder at posix_path (its last part not a link: ELOOP or
// ENOTDIR), at the DOS path, or the entry name of parent. out is closed
// first; on failure it stays closed.
bool folder_open_posix(folder_handle& out, const char* posix_path);
bool folder_open_dos(folder_handle& out, const char* dos_path);
bool folder_open_in(folder_handle& out, const folder_handle& parent, const char* name);

// For the path forms of calls made on handles: opens the folder holding the
// entry a path names, reached as any path call reaches it (links on the way
// followed), and gives the entry's name (ENAMETOOLONG when it does not fit
// name_size; EINVAL for a path ending in a folder separator).
bool folder_open_parent_posix(folder_handle& out, const char* posix_path, char* name,
                              size_t name_size);
bool folder_open_parent(folder_handle& out, const char* dos_path, char* name, size_t name_size);

// A second handle on the same folder; false with errno.
bool folder_dup(folder_handle& out, const folder_handle& h);

// Keeps errno, so that a caller may close on its error path.
void folder_close(folder_handle& h);
bool folder_is_open(const folder_handle& h);

// Opens the entry as dos_open does, with its flags and refusals (ELOOP for
// a link with OPEN_NOFOLLOW, EMLINK, EISDIR, ENODEV, EPERM with OPEN_OWNED
// for a file another user owns, EEXIST with OPEN_NEW). mail_open's rules are OPEN_MAIL; the checks are made on the open
// descriptor before anything in the file changes.
bool folder_open_file(dos_file& f, const folder_handle& dir, const char* name, const char* mode,
                      unsigned flags);

// Describes the entry itself (a link is not followed): ENTRY_MISSING and
// true when there is none; false with errno on any other failure.
bool folder_entry(const folder_handle& dir, const char* name, file_facts& out);

// Renames from to to, both in dir, never over an existing entry (EEXIST):
// renameat2 with RENAME_NOREPLACE, else a new link and the old one's
// removal (the new link is taken back when that fails). 0, or -1 with errno.
int folder_rename(const folder_handle& dir, const char* from, const char* to);

// Removes a file (never a folder: EISDIR). 0, or -1 with errno.
int folder_unlink(const folder_handle& dir, const char* name);

// Forces the folder's entries to the disk. A file system that cannot force a
// folder (EINVAL) counts as done. 0, or -1 with errno.
int folder_sync(const folder_handle& dir);

// Calls each with every entry's name but "." and "..", read from a second
// handle so the caller's stays where it is. False with errno when the folder
// cannot be read (each may have been called for some names).
bool folder_names(const folder_handle& dir, void (*each)(const char* name, void* ctx), void* ctx);

// Makes a folder, or an empty file (never through a link), with exactly
// this mode and, when owner is not null, owned by that account (its uid and
// gid). 1 when made; 0 when one of that kind is already there (left as it
// is); -1 with errno, ENOTDIR (folder) or EEXIST (file) when something else
// stands there. What was made and could not be given its owner and mode is
// removed again.
int folder_make_folder(const folder_handle& dir, const char* name, unsigned mode,
                       const host_account* owner);
int folder_make_file(const folder_handle& dir, const char* name, unsigned mode,
                     const host_account* owner);

// The same at a POSIX path (the folders on the way followed), owned by the
// account.
int make_owned_folder(const char* posix_path, unsigned mode, const host_account& owner);
