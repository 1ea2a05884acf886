// Locks shared with the mail host's delivery agent.
#pragma once

#include <cstddef>

#include "platform/file.h"
#include "platform/folder.h"

// Bounded waits; a lock that cannot be had in this time is given up.
constexpr int LOCK_WAIT_SECONDS = 30;
// A dotlock older than this whose fcntl lock is free is stale.
constexpr int DOTLOCK_STALE_SECONDS = 300;

struct dotlock {
    // Where it was made: released through this handle, by this name
    // ("<file>.lock"; empty when none is held).
    folder_handle folder;
    char name[256] = {0};
};

// Creates "<dos_path>.lock" the NFS-safe way (a unique file, link(), then
// check the link count), retrying up to wait_seconds. The lock file holds
// "<pid> <host> mdmail". Breaks a stale one: one of ours from this host whose
// run no longer exists at once, any other when older than
// DOTLOCK_STALE_SECONDS; either only when no fcntl lock is held on the file.
// False with errno when it cannot be had. True with no lock file held
// (lock.name empty) when the folder cannot take one at all: not writable
// or read-only (EACCES, EPERM, EROFS); the fcntl lock must then serve alone.
bool dotlock_acquire(dotlock& lock, const char* dos_path,
                     int wait_seconds = LOCK_WAIT_SECONDS);
// The same for the entry name of folder dir, every step relative to it, so
// that a folder swapped for a link meanwhile leads nowhere.
bool dotlock_acquire_in(dotlock& lock, const folder_handle& dir, const char* name,
                        int wait_seconds = LOCK_WAIT_SECONDS);
// Keeps errno.
void dotlock_release(dotlock& lock);

// Takes an fcntl write lock on the whole open file, retrying up to
// wait_seconds. False with errno when it cannot be had.
bool write_lock(const dos_file& f, int wait_seconds = LOCK_WAIT_SECONDS);

// Opens dos_path with mode and takes the fcntl write lock; if the file at the
// path was replaced while waiting (another run's rewrite), opens it again.
// False with errno on failure. The lock lasts until f is closed.
// open_flags go to dos_open (the mail-file rules, OPEN_MAIL).
bool open_locked(dos_file& f, const char* dos_path, const char* mode,
                 int wait_seconds = LOCK_WAIT_SECONDS, unsigned open_flags = OPEN_DEFAULT);
// The same for the entry name of folder dir, relative to it.
bool open_locked_in(dos_file& f, const folder_handle& dir, const char* name, const char* mode,
                    int wait_seconds = LOCK_WAIT_SECONDS, unsigned open_flags = OPEN_DEFAULT);

// 1 when another process holds an fcntl lock on any part of the entry, 0
// when none does, -1 with errno (ENOENT when it is gone, ELOOP for a link).
// The caller must hold no fcntl lock of its own on the file.
// A closed handle: EBADF; a name that is not one entry: EINVAL.
int folder_lock_held_elsewhere(const folder_handle& dir, const char* name);
