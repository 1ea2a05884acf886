/*
 * Removes, renames, replaces and lists by path, and supplies the descriptor helpers that the
 * folder handle calls share. The DOS calls turn their paths into POSIX form before touching the
 * disk, so a path that cannot be converted changes nothing. Renames meet in rename_noreplace_at,
 * folder syncs in sync_folder_fd and listings in names_of_fd.
 */
#include "platform/fsops.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/text.h"
#include "platform/at_calls.h"
#include "platform/drive.h"

#ifndef RENAME_NOREPLACE
// For system headers that lack the name; the value is the kernel's own flag for renameat2.
#define RENAME_NOREPLACE (1 << 0)
#endif

int rename_noreplace_at(int from_dir, const char* from, int to_dir, const char* to)
{
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0)
        return 0;
    // These two errors mean the kernel or file system lacks the call or the flag, so the link
    // method is tried. Others, such as EEXIST, are the real answer.
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
#endif
    // The file system cannot rename without replacing: a new link fails
    // when the target exists, which is what a DOS rename needs.
    if (::linkat(from_dir, from, to_dir, to, 0) != 0)
        return -1;
    // Between link and unlink the file has both names. When the old one cannot be removed, the new
    // one is taken back and the errno of the first failure is kept.
    if (::unlinkat(from_dir, from, 0) != 0) {
        int err = errno;
        ::unlinkat(to_dir, to, 0);
        errno = err;
        return -1;
    }
    return 0;
}

// on_end_signal in hold.cpp calls this, so neither it nor rename_noreplace_at may come to use the
// heap, stdio or locks.
int posix_rename(const char* from, const char* to)
{
    return rename_noreplace_at(AT_FDCWD, from, AT_FDCWD, to);
}

int sync_folder_fd(int fd)
{
    if (::fsync(fd) == 0)
        return 0;
    // A file system that cannot force a folder to the disk has nothing more to do.
    return errno == EINVAL ? 0 : -1;
}

namespace {

int sync_posix_folder(const char* posix_file)
{
    char folder[PATH_BUF];
    if (!folder_of(posix_file, folder, sizeof folder))
        return -1;
    int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = sync_folder_fd(fd);
    // Saved because close could overwrite the reason fsync failed.
    int err = errno;
    ::close(fd);
    errno = err;
    return rc;
}

}  // namespace

int dos_remove(const char* dos_path)
{
    char path[PATH_BUF];
    if (!posix_path(dos_path, path, sizeof path))
        return -1;
    // unlink, not remove: a DOS file deletion never takes a folder.
    return ::unlink(path) == 0 ? 0 : -1;
}

int dos_rename(const char* from, const char* to)
{
    char posix_from[PATH_BUF], posix_to[PATH_BUF];
    if (!posix_path(from, posix_from, sizeof posix_from) || !posix_path(to, posix_to, sizeof posix_to))
        return -1;
    return posix_rename(posix_from, posix_to);
}

// A result of -1 does not prove that nothing changed: when the rename works and the sync fails, to
// is already replaced.
int dos_replace(const char* from, const char* to)
{
    char posix_from[PATH_BUF], posix_to[PATH_BUF];
    if (!posix_path(from, posix_from, sizeof posix_from) || !posix_path(to, posix_to, sizeof posix_to))
        return -1;
    if (::rename(posix_from, posix_to) != 0)
        return -1;
    // The rename changes the folder, not the file's data, so it is the folder that is forced to
    // disk. The contents of from are the caller's to sync beforehand.
    return sync_posix_folder(posix_to);
}

int dos_sync_folder(const char* dos_path)
{
    char path[PATH_BUF];
    if (!posix_path(dos_path, path, sizeof path))
        return -1;
    return sync_posix_folder(path);
}

int dos_folder_names(const char* dos_path, void (*each)(const char* name, void* context),
                     void* context)
{
    char path[PATH_BUF];
    if (!posix_path(dos_path, path, sizeof path))
        return -1;
    // As opendir does: a link to a folder is followed.
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    return names_of_fd(fd, each, context) ? 0 : -1;
}

int current_folder(char* out, size_t outsize)
{
    return ::getcwd(out, outsize) != nullptr ? 0 : -1;
}

// Owns fd from the call on: closedir closes it, or close when fdopendir fails. The name given to
// each lies in readdir's buffer and must be copied if it is to be kept.
bool names_of_fd(int fd, void (*each)(const char* name, void* ctx), void* ctx)
{
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        int err = errno;
        ::close(fd);
        errno = err;
        return false;
    }
    for (;;) {
        // readdir returns null both at the end and on an error, and errno alone tells them apart.
        // It is cleared in each round because the callback may have set it.
        errno = 0;
        dirent* e = ::readdir(d);
        if (e == nullptr)
            break;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        each(e->d_name, ctx);
    }
    int err = errno;
    ::closedir(d);
    errno = err;
    return err == 0;
}
