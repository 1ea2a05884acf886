/*
 * Ties work on a folder's entries to an open directory descriptor, so that a path changing
 * meanwhile cannot redirect it. A caller fills a folder_handle with one of the open calls, passes
 * it on with plain entry names and ends with folder_close; the handle has no destructor, so
 * leaving scope does not close it. Calls on entries check the handle first and the name second,
 * then give the descriptor to a system call or helper. Making a folder or file ends in
 * make_entry_at, which creates it with tight permissions before own_made sets owner and mode.
 */
#include "platform/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"
#include "platform/at_calls.h"
#include "platform/drive.h"

// Null is tested first because strchr and strcmp must not be given it. A name such as "a/b" is
// refused since the *at calls would walk it as a path and leave the folder of the handle.
bool entry_name_ok(const char* name)
{
    if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr ||
        std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        errno = EINVAL;
        return false;
    }
    return true;
}

namespace {

bool usable(const folder_handle& dir)
{
    if (dir.fd < 0) {
        errno = EBADF;
        return false;
    }
    return true;
}

// The handle is checked before the name, so a closed handle with a bad name gives EBADF, not
// EINVAL.
bool usable(const folder_handle& dir, const char* name)
{
    return usable(dir) && entry_name_ok(name);
}

bool open_folder_at(folder_handle& out, int dir_fd, const char* path)
{
    // Closing first means a failed open leaves out closed rather than on its old folder. It also
    // means dir_fd must not be the descriptor out holds.
    folder_close(out);
    int fd = ::openat(dir_fd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.fd = fd;
    return true;
}

}  // namespace

bool folder_open_posix(folder_handle& out, const char* posix_path)
{
    // Trailing slashes would make O_NOFOLLOW follow a link to a folder.
    char path[PATH_BUF];
    size_t len = std::strlen(posix_path);
    // Equality is refused too: the copy below takes len + 1 bytes, the last one the terminator.
    if (len >= sizeof path) {
        folder_close(out);
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(path, posix_path, len + 1);
    // "/srv/box//" becomes "/srv/box"; the test len > 1 keeps the root "/" from shrinking to an
    // empty path.
    while (len > 1 && path[len - 1] == '/')
        path[--len] = '\0';
    return open_folder_at(out, AT_FDCWD, path);
}

bool folder_open_dos(folder_handle& out, const char* dos_path)
{
    char path[PATH_BUF];
    if (!posix_path(dos_path, path, sizeof path)) {
        folder_close(out);  // keeps errno
        return false;
    }
    return folder_open_posix(out, path);
}

bool folder_open_in(folder_handle& out, const folder_handle& parent, const char* name)
{
    if (!usable(parent, name)) {
        folder_close(out);  // keeps errno
        return false;
    }
    return open_folder_at(out, parent.fd, name);
}

bool folder_open_parent_posix(folder_handle& out, const char* posix_path, char* name,
                              size_t name_size)
{
    folder_close(out);
    char folder[PATH_BUF];
    const char* slash = std::strrchr(posix_path, '/');
    // "/srv/box" gives "box", a path without a slash is its own leaf, and "/srv/" gives an empty
    // leaf, which entry_name_ok refuses with EINVAL.
    const char* leaf = slash != nullptr ? slash + 1 : posix_path;
    size_t leaf_len = std::strlen(leaf);
    if (!entry_name_ok(leaf))
        return false;
    // The terminator needs room as well: a name_size of 4 takes "box" but not "boxes".
    if (leaf_len >= name_size) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (!folder_of(posix_path, folder, sizeof folder))
        return false;
    // No O_NOFOLLOW here, unlike open_folder_at: the folder part of a path may itself be a link.
    int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.fd = fd;
    // Written last, so name is untouched on every failure.
    std::memcpy(name, leaf, leaf_len + 1);
    return true;
}

bool folder_open_parent(folder_handle& out, const char* dos_path, char* name, size_t name_size)
{
    char path[PATH_BUF];
    if (!posix_path(dos_path, path, sizeof path)) {
        folder_close(out);  // keeps errno
        return false;
    }
    return folder_open_parent_posix(out, path, name, name_size);
}

// out and h must be different objects: out is closed first, and closing h with it would give
// EBADF. The new descriptor shares its read position with the old one, which is why folder_names
// opens the folder again instead of using this.
bool folder_dup(folder_handle& out, const folder_handle& h)
{
    folder_close(out);
    if (!usable(h))
        return false;
    int fd = ::fcntl(h.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return false;
    out.fd = fd;
    return true;
}

void folder_close(folder_handle& h)
{
    if (h.fd >= 0) {
        // close may set errno, and callers close on error paths where errno already holds the
        // failure they report.
        int err = errno;
        ::close(h.fd);
        errno = err;
    }
    // Marks the handle closed, so a second folder_close does nothing and cannot close a descriptor
    // number reused since.
    h.fd = -1;
}

bool folder_is_open(const folder_handle& h)
{
    return h.fd >= 0;
}

bool folder_open_file(dos_file& f, const folder_handle& dir, const char* name, const char* mode,
                      unsigned flags)
{
    if (!usable(dir, name)) {
        dos_close(f);
        return false;
    }
    return dos_open_at(f, dir.fd, name, mode, flags);
}

bool folder_entry(const folder_handle& dir, const char* name, file_facts& out)
{
    // Reset before any check, so a failure or a missing entry leaves the default facts and nothing
    // from an earlier call.
    out = file_facts{};
    if (!usable(dir, name))
        return false;
    struct stat st;
    if (::fstatat(dir.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    describe_stat(st, out);
    return true;
}

int folder_rename(const folder_handle& dir, const char* from, const char* to)
{
    // Both names are checked before anything is renamed; the handle needs checking just once as it
    // serves both sides.
    if (!usable(dir, from) || !entry_name_ok(to))
        return -1;
    return rename_noreplace_at(dir.fd, from, dir.fd, to);
}

int folder_unlink(const folder_handle& dir, const char* name)
{
    if (!usable(dir, name))
        return -1;
    return ::unlinkat(dir.fd, name, 0) == 0 ? 0 : -1;
}

int folder_sync(const folder_handle& dir)
{
    if (!usable(dir))
        return -1;
    return sync_folder_fd(dir.fd);
}

bool folder_names(const folder_handle& dir, void (*each)(const char* name, void* ctx), void* ctx)
{
    if (!usable(dir))
        return false;
    // A handle of its own: readdir moves the position of the one it reads.
    int fd = ::openat(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // names_of_fd takes over fd and closes it on success and failure alike, so it must not be
    // closed here.
    return names_of_fd(fd, each, ctx);
}

int folder_make_folder(const folder_handle& dir, const char* name, unsigned mode,
                       const host_account* owner)
{
    if (!usable(dir, name))
        return -1;
    return make_entry_at(dir.fd, name, true, mode, owner);
}

int folder_make_file(const folder_handle& dir, const char* name, unsigned mode,
                     const host_account* owner)
{
    if (!usable(dir, name))
        return -1;
    return make_entry_at(dir.fd, name, false, mode, owner);
}

namespace {

// Gives what was just made its owner and exact mode; takes it away again
// when that fails, so nothing is left owned by the wrong account.
int own_made(int fd, int dir_fd, const char* name, bool folder, unsigned mode,
             const host_account* owner)
{
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    // The owner is set before the mode because a change of owner can clear the set-user-id and
    // set-group-id bits, which fchmod then puts back if mode asks for them.
    if (ok && owner != nullptr && (st.st_uid != owner->uid || st.st_gid != owner->gid))
        ok = ::fchown(fd, owner->uid, owner->gid) == 0;
    // fchmod is not subject to the umask, so the mode comes out exactly as given.
    if (ok)
        ok = ::fchmod(fd, mode) == 0;
    // EINVAL means the file system cannot force this kind of entry to disk, and counts as done, as
    // in sync_folder_fd.
    if (ok)
        ok = ::fsync(fd) == 0 || errno == EINVAL;
    // Once a step fails the later ones are skipped, so errno still belongs to the failed step; it
    // is saved before close and unlinkat can change it.
    int err = errno;
    ::close(fd);
    if (ok)
        return 1;
    ::unlinkat(dir_fd, name, folder ? AT_REMOVEDIR : 0);
    errno = err;
    return -1;
}

// What stands at name where one was to be made: 0 when it is of the kind
// wanted (left as it is), else -1 with ENOTDIR (folder) or EEXIST (file).
int already_there(int dir_fd, const char* name, bool folder)
{
    struct stat st;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    // The link itself is examined, so a link to a folder is not taken for a folder and gives
    // ENOTDIR.
    if (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))
        return 0;
    errno = folder ? ENOTDIR : EEXIST;
    return -1;
}

}  // namespace

// Does not check name: the handle calls have done so, while make_owned_folder passes a whole path
// with AT_FDCWD. The result is 1 when made, 0 when already there, -1 with errno.
int make_entry_at(int dir_fd, const char* name, bool folder, unsigned mode,
                  const host_account* owner)
{
    int fd = -1;
    if (folder) {
        // 0700 shuts other accounts out until own_made has set the owner and the wanted mode.
        if (::mkdirat(dir_fd, name, 0700) != 0)
            return errno == EEXIST ? already_there(dir_fd, name, true) : -1;
        // Through a descriptor that cannot have followed a link put in its
        // place meanwhile.
        fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            ::unlinkat(dir_fd, name, AT_REMOVEDIR);
            errno = err;
            return -1;
        }
    } else {
        // O_EXCL makes the call fail when anything stands at name, a link included, so a file
        // opened here is one just created. 0600 keeps it private until own_made is through.
        fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                      0600);
        if (fd < 0)
            return errno == EEXIST ? already_there(dir_fd, name, false) : -1;
    }
    return own_made(fd, dir_fd, name, folder, mode, owner);
}

int make_owned_folder(const char* posix_path, unsigned mode, const host_account& owner)
{
    // Trailing slashes would make it follow a link in its place.
    char path[PATH_BUF];
    size_t len = std::strlen(posix_path);
    if (len >= sizeof path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(path, posix_path, len + 1);
    while (len > 1 && path[len - 1] == '/')
        path[--len] = '\0';
    // AT_FDCWD makes a relative path start at the current folder; an absolute path ignores it.
    return make_entry_at(AT_FDCWD, path, true, mode, &owner);
}
