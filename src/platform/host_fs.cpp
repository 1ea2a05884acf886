/*
 * Wraps account lookups, file status, creation, listing and block access so that callers mostly
 * get a plain struct or a small result code, with errno kept for failures. DOS paths are first
 * turned into host paths, then handed to calls that work on a descriptor or relative to a folder.
 * Making an entry runs from make_owned_folder or make_owned_file through make_entry_at to
 * own_made, which finishes or undoes it. Account lookups share from_passwd, and both status calls
 * share describe_stat.
 */
#include "platform/host_fs.h"
#include "platform/bulk.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/run_state.h"
#include "common/text.h"
#include "platform/at_calls.h"
#include "platform/drive.h"

namespace {

// Large enough for any sane entry of the user database.
constexpr size_t ACCOUNT_BUF = 1u << 16;

// Turns the result of a getpw call into one of three answers. The call returns its error as rc and
// does not promise errno, so rc is copied there. An entry too big for the buffer gives ERANGE and
// so counts as a failed lookup, not as a missing account.
account_lookup from_passwd(int rc, const passwd* pw, host_account& out)
{
    if (pw == nullptr) {
        // "Not found" comes back as 0 or, from some sources, as one of these.
        if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM)
            return ACCOUNT_MISSING;
        errno = rc;
        return ACCOUNT_LOOKUP_FAILED;
    }
    // A name of up to 255 characters fits with its end mark. A longer one is refused, not cut,
    // since a cut name could be that of another account; the comment field carries no such risk.
    if (pw->pw_name == nullptr || std::strlen(pw->pw_name) >= sizeof out.name) {
        errno = ENAMETOOLONG;
        return ACCOUNT_LOOKUP_FAILED;
    }
    out.uid = pw->pw_uid;
    out.gid = pw->pw_gid;
    std::strcpy(out.name, pw->pw_name);
    copy_cut(out.gecos, sizeof out.gecos, pw->pw_gecos != nullptr ? pw->pw_gecos : "");
    return ACCOUNT_FOUND;
}

// The host path with trailing slashes taken off (but "/" kept), so that
// lstat looks at the entry itself.
bool plain_host_path(const char* dos_path, char* out, size_t outsize)
{
    if (!host_path(dos_path, out, outsize))
        return false;
    // With "/a//" the length goes from 4 to 2 and leaves "/a"; "/" stops at once because its
    // length is 1.
    size_t len = std::strlen(out);
    while (len > 1 && out[len - 1] == '/')
        out[--len] = '\0';
    return true;
}

}  // namespace

account_lookup account_by_name(const char* name, host_account& out)
{
    // The strings in pwd point into this buffer, so from_passwd copies them out before the next
    // lookup overwrites it. Being static, it must not be used by two threads at once.
    static char buf[ACCOUNT_BUF];
    passwd pwd;
    passwd* result = nullptr;
    if (name == nullptr || name[0] == '\0')
        return ACCOUNT_MISSING;
    int rc = ::getpwnam_r(name, &pwd, buf, sizeof buf, &result);
    return from_passwd(rc, result, out);
}

account_lookup account_by_uid(uint32_t uid, host_account& out)
{
    static char buf[ACCOUNT_BUF];
    passwd pwd;
    passwd* result = nullptr;
    int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pwd, buf, sizeof buf, &result);
    return from_passwd(rc, result, out);
}

uint32_t current_uid()
{
    return ::getuid();
}

void describe_stat(const struct stat& st, entry_info& out)
{
    if (S_ISREG(st.st_mode))
        out.kind = ENTRY_FILE;
    else if (S_ISDIR(st.st_mode))
        out.kind = ENTRY_FOLDER;
    else if (S_ISLNK(st.st_mode))
        out.kind = ENTRY_LINK;
    else
        out.kind = ENTRY_OTHER;
    out.uid = st.st_uid;
    out.links = st.st_nlink;
    out.size = st.st_size;
    out.changed = st.st_ctim.tv_sec;
    // Keeps the set-id and sticky bits as well as the nine access bits, and drops the file type,
    // which kind already tells.
    out.mode = st.st_mode & 07777;
    // Device and inode together identify a file; an inode number alone can repeat on another file
    // system.
    out.device = st.st_dev;
    out.inode = st.st_ino;
}

long this_process_id()
{
    return static_cast<long>(::getpid());
}

bool this_host_name(char* out, size_t outsize)
{
    if (outsize == 0 || ::gethostname(out, outsize) != 0)
        return false;
    // A name that was cut to fit may come back without its end mark.
    out[outsize - 1] = '\0';
    return true;
}

bool entry_at(const char* dos_path, entry_info& out)
{
    out = entry_info{};
    char path[PATH_BUF];
    if (!plain_host_path(dos_path, path, sizeof path))
        return false;
    struct stat st;
    if (::lstat(path, &st) != 0) {
        // Only ENOENT counts as missing. A path that runs through a plain file gives ENOTDIR and
        // is reported as a failure.
        if (errno == ENOENT)
            return true;
        return false;
    }
    describe_stat(st, out);
    return true;
}

bool entry_of(const dos_file& f, entry_info& out)
{
    out = entry_info{};
    struct stat st;
    if (::fstat(dos_fd(f), &st) != 0)
        return false;
    describe_stat(st, out);
    return true;
}

namespace {

// Gives what was just made its owner and exact mode; takes it away again
// when that fails, so nothing is left owned by the wrong account.
int own_made(int fd, int dir_fd, const char* name, bool folder, unsigned mode,
             const host_account* owner)
{
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    // Skipped when the owner already matches, so a process making entries for its own account
    // needs no right to change owners.
    if (ok && owner != nullptr && (st.st_uid != owner->uid || st.st_gid != owner->gid))
        ok = ::fchown(fd, owner->uid, owner->gid) == 0;
    // Comes after the change of owner, which can clear set-id bits. Unlike the mode given at
    // creation, this one is not narrowed by the umask.
    if (ok)
        ok = ::fchmod(fd, mode) == 0;
    // EINVAL means this kind of descriptor cannot be synced, which is no reason to undo the entry.
    if (ok)
        ok = ::fsync(fd) == 0 || errno == EINVAL;
    // Saved here because the close and the removal below can overwrite it.
    int err = errno;
    ::close(fd);
    if (ok)
        return 1;
    ::unlinkat(dir_fd, name, folder ? AT_REMOVEDIR : 0);
    errno = err;
    return -1;
}

}  // namespace

// Creation itself decides whether the entry is new, so there is no gap between a check and the
// making. A new entry starts as 0700 or 0600, closed to other accounts until own_made sets its
// owner and mode. For an entry already there, only the kind is checked; its owner and mode may
// differ from those asked for. A null owner leaves the ownership as created.
int make_entry_at(int dir_fd, const char* name, bool folder, unsigned mode,
                  const host_account* owner)
{
    int fd = -1;
    if (folder) {
        if (::mkdirat(dir_fd, name, 0700) != 0) {
            if (errno != EEXIST)
                return -1;
            struct stat st;
            if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return -1;
            // The status was read without following links, so even a link to a folder ends here
            // with ENOTDIR.
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return -1;
            }
            return 0;
        }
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
        fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                      0600);
        if (fd < 0) {
            if (errno != EEXIST)
                return -1;
            struct stat st;
            if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return -1;
            if (!S_ISREG(st.st_mode)) {
                errno = EEXIST;
                return -1;
            }
            return 0;
        }
    }
    return own_made(fd, dir_fd, name, folder, mode, owner);
}

int make_owned_folder(const char* dos_path, unsigned mode, const host_account& owner)
{
    char path[PATH_BUF];
    if (!plain_host_path(dos_path, path, sizeof path))
        return -1;
    return make_entry_at(AT_FDCWD, path, true, mode, &owner);
}

int make_owned_file(const char* dos_path, unsigned mode, const host_account& owner)
{
    char path[PATH_BUF];
    if (!plain_host_path(dos_path, path, sizeof path))
        return -1;
    return make_entry_at(AT_FDCWD, path, false, mode, &owner);
}

// Takes over fd: it is closed on every path, also when fdopendir fails, so the caller must not use
// or close it afterwards. The name passed to each lies in the stream's own storage and must be
// copied if it is to be kept.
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
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared each time round because the callback may have changed it.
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

bool list_folder(const char* dos_path, void (*each)(const char* name, void* ctx), void* ctx)
{
    char path[PATH_BUF];
    if (!plain_host_path(dos_path, path, sizeof path))
        return false;
    // O_NOFOLLOW guards only the last part of the path, and a trailing slash would make a link be
    // followed after all; plain_host_path has taken those off.
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    return names_of_fd(fd, each, ctx);
}

// Asks whether a write lock could be placed, without placing it. A write lock conflicts with read
// and write locks alike, so either kind is found; locks of this process never conflict and go
// unseen.
int lock_held_at(int dir_fd, const char* name)
{
    // O_NONBLOCK keeps the open from hanging when the name is a FIFO.
    int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;  // l_start 0, l_len 0: any lock on any part
    int rc = ::fcntl(fd, F_GETLK, &fl);
    int err = errno;
    ::close(fd);
    if (rc != 0) {
        errno = err;
        return -1;
    }
    return fl.l_type != F_UNLCK ? 1 : 0;
}

int lock_held_elsewhere(const char* dos_path)
{
    char path[PATH_BUF];
    if (!host_path(dos_path, path, sizeof path))
        return -1;
    return lock_held_at(AT_FDCWD, path);
}

bool write_at(const dos_file& f, const char* data, size_t len, int64_t at)
{
    return dos_write_at(f, data, len, at);
}

int64_t read_at(const dos_file& f, char* buf, size_t len, int64_t at)
{
    for (;;) {
        // Leaves the descriptor's offset alone. It may return fewer bytes than asked for, so a
        // caller that needs them all must loop.
        ssize_t n = ::pread(dos_fd(f), buf, len, static_cast<off_t>(at));
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return -1;
    }
}

bool cut_file(const dos_file& f, int64_t length)
{
    int fd = dos_fd(f);
    return ::ftruncate(fd, static_cast<off_t>(length)) == 0 && ::fsync(fd) == 0;
}

bool open_scratch(dos_file& f)
{
    // Closes what f had before its stream is replaced; when no scratch file can be made, f stays
    // closed.
    dos_close(f);
    FILE* fp = std::tmpfile();
    if (fp == nullptr)
        return false;
    f.fp = fp;
    f.text = false;
    f.at_end = false;
    f.child = -1;
    return true;
}

void fail_writes_past_size_limit()
{
    // An ignored signal stays ignored across exec, so programs started later inherit this too.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}
