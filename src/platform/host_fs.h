// What the mail host's side needs beyond the reader's files: accounts,
// owners, making a drive's folders, listing a folder, block reads and writes
// at offsets, and whether a live process holds a file's lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file.h"

constexpr size_t ACCOUNT_NAME_SIZE = 256;

// An account of the user database.
struct host_account {
    uint32_t uid = 0;
    uint32_t gid = 0;
    char name[ACCOUNT_NAME_SIZE] = {0};
    char gecos[ACCOUNT_NAME_SIZE] = {0};  // the comment field, cut to fit
};

enum account_lookup {
    ACCOUNT_FOUND,
    ACCOUNT_MISSING,        // the database answered: no such account
    ACCOUNT_LOOKUP_FAILED,  // the database could not answer (errno set)
};

account_lookup account_by_name(const char* name, host_account& out);
account_lookup account_by_uid(uint32_t uid, host_account& out);

// The real user id of this process.
uint32_t current_uid();

// This process's id.
long this_process_id();

// This host's name. False with errno.
bool this_host_name(char* out, size_t outsize);

enum entry_kind {
    ENTRY_MISSING,
    ENTRY_FILE,
    ENTRY_FOLDER,
    ENTRY_LINK,
    ENTRY_OTHER,
};

struct entry_info {
    entry_kind kind = ENTRY_MISSING;
    uint32_t uid = 0;
    uint64_t links = 0;
    int64_t size = 0;
    int64_t changed = 0;  // status change time, seconds since 1970
    unsigned mode = 0;    // permission bits
    uint64_t device = 0;
    uint64_t inode = 0;
};

// Describes the entry at the path itself: a symbolic link is not followed,
// and trailing slashes are ignored so that a link to a folder shows as a
// link. A missing entry gives ENTRY_MISSING and true; false with errno on
// any other failure.
bool entry_at(const char* dos_path, entry_info& out);

// Describes an open file.
bool entry_of(const dos_file& f, entry_info& out);

// Makes a folder or an empty file at the path with exactly this mode, owned
// by the account. 1 when made; 0 when one of that kind is already there
// (left as it is); -1 with errno on failure, ENOTDIR (folder) or EEXIST
// (file) when something else stands at the path. A file is made without
// following a symbolic link.
int make_owned_folder(const char* dos_path, unsigned mode, const host_account& owner);
int make_owned_file(const char* dos_path, unsigned mode, const host_account& owner);

// Calls each with every entry's name but "." and "..", in the order the
// folder gives them. False with errno when the folder cannot be read.
bool list_folder(const char* dos_path, void (*each)(const char* name, void* ctx), void* ctx);

// 1 when another process holds an fcntl lock on any part of the file, 0
// when none does, -1 with errno (ENOENT when it is gone). The file is opened
// without following a symbolic link; the caller must hold no fcntl lock of
// its own on it (a close would drop it).
int lock_held_elsewhere(const char* dos_path);

// Block access by offset on an open file, beside its stream: the stream
// must have nothing buffered. write_at writes all or fails; read_at gives
// the count read (0 at the end), -1 with errno.
bool write_at(const dos_file& f, const char* data, size_t len, int64_t at);
int64_t read_at(const dos_file& f, char* buf, size_t len, int64_t at);

// Cuts the open file to length and forces it to the disk.
bool cut_file(const dos_file& f, int64_t length);

// An unnamed scratch file for reading and writing in binary mode, gone
// when closed.
bool open_scratch(dos_file& f);

// Writes past the file size limit (an MTA sets one for its delivery
// agents) fail with EFBIG instead of ending the process half-way through.
void fail_writes_past_size_limit();
