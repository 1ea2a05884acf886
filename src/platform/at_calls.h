// Within the platform: the calls that the path forms and the folder handles
// share, relative to a folder descriptor (AT_FDCWD for a path).
#pragma once

#include <sys/stat.h>

#include "platform/accounts.h"
#include "platform/facts.h"
#include "platform/file.h"

// One entry of a folder, never a path that leaves it: not empty, no slash,
// not "." or "..". False with EINVAL.
bool entry_name_ok(const char* name);

// The mail-file rules on what an open descriptor's fstat found: 0, or the
// errno of the refusal (EISDIR, ENODEV, EMLINK with OPEN_ONE_LINK, EPERM with
// OPEN_OWNED). The one test behind every open and re-check of a mail file.
int mail_rules_refusal(const struct stat& st, unsigned flags);

// dos_open's opening and checks, path relative to dir_fd.
bool dos_open_at(dos_file& f, int dir_fd, const char* path, const char* mode, unsigned flags);

// A rename that never replaces. 0, or -1 with errno. Only system calls, so a
// signal handler may call it.
int rename_noreplace_at(int from_dir, const char* from, int to_dir, const char* to);

// Forces the folder open on fd to the disk; EINVAL counts as done. 0, or
// -1 with errno.
int sync_folder_fd(int fd);

// The POSIX path of dos_path with trailing slashes taken off (but "/" kept),
// so that a call that does not follow links looks at the entry itself.
bool posix_path_of_entry(const char* dos_path, char* out, size_t outsize);

void describe_stat(const struct stat& st, file_facts& out);

// make_owned_folder's and folder_make_file's work, relative to dir_fd, and
// their 1, 0 or -1; owner null: this process's own.
int make_entry_at(int dir_fd, const char* name, bool folder, unsigned mode,
                  const host_account* owner);

// Calls each with every name of the folder open on fd but "." and "..";
// takes fd over (closed in every case). False with errno on a read error.
bool names_of_fd(int fd, void (*each)(const char* name, void* ctx), void* ctx);

// Writes all len bytes to fd, at offset at or, when at is below 0, at its
// position; through interruptions and short writes. False with errno (EIO
// for a write that takes nothing). Only system calls, so a child before
// exec may call it.
bool write_all_fd(int fd, const char* data, size_t len, int64_t at = -1);

// Cuts the file open on fd to length and forces it to the disk. Only system
// calls, so a signal handler may call it. False with errno.
bool cut_and_sync_fd(int fd, int64_t length);

// Waits for the child pid: its exit code, 128 + the signal number when a
// signal ended it, -1 with errno when it cannot be waited for.
int wait_child(int pid);
