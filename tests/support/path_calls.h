// Path forms of platform calls that mdmail itself makes only on folder
// handles or streams, for the tests' fixtures. Each goes through the handle
// call, so a test of one checks the call mdmail makes.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/text.h"
#include "platform/accounts.h"
#include "platform/bulk.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/mailfile.h"

inline bool dos_puts(dos_file& f, const char* s)
{
    return dos_write(f, s, std::strlen(s));
}

namespace path_calls_detail {

// Runs call on the folder holding path and the entry's name; its result,
// errno kept through the folder's close. failed: the result when the
// folder cannot be opened.
template <typename R, typename Call>
R in_parent(const char* path, bool dos, R failed, Call call)
{
    folder_handle dir;
    char name[PATH_BUF];
    bool opened = dos ? folder_open_parent(dir, path, name, sizeof name)
                      : folder_open_parent_posix(dir, path, name, sizeof name);
    if (!opened)
        return failed;
    R r = call(dir, name);
    folder_close(dir);
    return r;
}

}  // namespace path_calls_detail

// mail_open on a POSIX path.
inline bool mail_open_posix(dos_file& f, const char* posix_path, const char* mode,
                            unsigned flags = OPEN_DEFAULT)
{
    unsigned open_flags = OPEN_MAIL | (flags & OPEN_NEW);
    bool ok = path_calls_detail::in_parent(posix_path, false, false,
                                           [&](const folder_handle& dir, const char* name) {
                                               return folder_open_file(f, dir, name, mode,
                                                                       open_flags);
                                           });
    if (!ok) {
        int err = errno;
        dos_close(f);
        errno = err;
    }
    return ok;
}

// Cuts the file at dos_path to length, never through a link.
inline bool dos_truncate_path(const char* dos_path, int64_t length)
{
    return path_calls_detail::in_parent(
        dos_path, true, false, [&](const folder_handle& dir, const char* name) {
            dos_file f;
            if (!folder_open_file(f, dir, name, "r+b", OPEN_NOFOLLOW))
                return false;
            bool ok = dos_truncate(f, length);
            int err = errno;
            dos_close(f);
            errno = err;
            return ok;
        });
}

// folder_make_file at a DOS path (the folders on the way followed).
inline int make_owned_file(const char* dos_path, unsigned mode, const host_account& owner)
{
    return path_calls_detail::in_parent(dos_path, true, -1,
                                        [&](const folder_handle& dir, const char* name) {
                                            return folder_make_file(dir, name, mode, &owner);
                                        });
}
