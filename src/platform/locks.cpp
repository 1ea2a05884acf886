#include "platform/locks.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/text.h"
#include "platform/at_calls.h"
#include "platform/drive.h"

namespace {

// folder_lock_held_elsewhere's work and its 1, 0 or -1, relative to dir_fd
// (not checked).
int lock_held_at(int dir_fd, const char* name)
{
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

constexpr const char* DOTLOCK_SUFFIX = ".lock";
constexpr const char* DOTLOCK_TEMP_PREFIX = ".lk";  // hidden from DIR
// The last word of our lock files' text, after the pid and the host.
constexpr const char* DOTLOCK_MARK = "mdmail";

// Retry pauses grow from the first to the last, so a short wait is tried
// often and a long one does not spin.
constexpr long FIRST_PAUSE_MS = 20;
constexpr long LAST_PAUSE_MS = 500;
// Reopens of a replaced file allowed even when the wait is over.
constexpr int REOPEN_TRIES = 3;

double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Sleeps the next pause, never past the deadline. False once the deadline
// has passed.
bool pause_until(double deadline, long& pause_ms)
{
    double left = deadline - now_seconds();
    if (left <= 0)
        return false;
    double ms = static_cast<double>(pause_ms);
    if (ms > left * 1000.0)
        ms = left * 1000.0;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000.0);
    ts.tv_nsec = static_cast<long>((ms - static_cast<double>(ts.tv_sec) * 1000.0) * 1e6);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    pause_ms = pause_ms * 2 > LAST_PAUSE_MS ? LAST_PAUSE_MS : pause_ms * 2;
    return true;
}

// This host's name as lock files carry it ('/' would make it a path).
void this_host(char* out, size_t outsize)
{
    std::memset(out, 0, outsize);
    gethostname(out, outsize - 1);
    for (char* c = out; *c; c++)
        if (*c == '/' || *c == ' ' || *c == '\n')
            *c = '_';
}

bool process_gone(long pid)
{
    return pid > 0 && pid != static_cast<long>(getpid()) && kill(static_cast<pid_t>(pid), 0) != 0 &&
           errno == ESRCH;
}

// What our own lock files hold: "<pid> <host> mdmail\n".
int lock_text(char* out, size_t outsize, const char* host)
{
    return std::snprintf(out, outsize, "%ld %s %s\n", static_cast<long>(getpid()), host,
                         DOTLOCK_MARK);
}

// True when the lock lock_name in dir_fd is one mdmail left on this host
// and the run that made it no longer exists: a kill left it, and nobody
// else will ever remove it.
bool abandoned_by_us(int dir_fd, const char* lock_name, const char* host)
{
    int fd = openat(dir_fd, lock_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    char text[160];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    char* end = nullptr;
    long pid = std::strtol(text, &end, 10);
    if (end == text || *end != ' ')
        return false;
    char expected[128];
    std::snprintf(expected, sizeof expected, " %s %s\n", host, DOTLOCK_MARK);
    return std::strcmp(end, expected) == 0 && process_gone(pid);
}

// Unique files (".lk<pid>.<time>.<serial>.<host>") that a run of this host
// which no longer exists left beside its locks, when a kill or a failed
// removal came between their making and their removal.
void remove_abandoned_unique_files(int dir_fd, const char* host)
{
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return;
    }
    const char* prefix = DOTLOCK_TEMP_PREFIX;
    size_t prefix_len = std::strlen(prefix);
    while (dirent* e = readdir(dir)) {
        if (std::strncmp(e->d_name, prefix, prefix_len) != 0)
            continue;
        char* end = nullptr;
        long pid = std::strtol(e->d_name + prefix_len, &end, 10);
        if (end == e->d_name + prefix_len || *end != '.')
            continue;
        const char* dot = std::strrchr(e->d_name, '.');
        if (dot == nullptr || std::strcmp(dot + 1, host) != 0 || !process_gone(pid))
            continue;
        unlinkat(dir_fd, e->d_name, 0);
    }
    closedir(dir);
}

// Takes the fcntl write lock on the whole file, retrying until deadline.
bool lock_until(int fd, double deadline)
{
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    long pause_ms = FIRST_PAUSE_MS;
    for (;;) {
        struct flock fl;
        std::memset(&fl, 0, sizeof fl);
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, however it grows
        if (fcntl(fd, F_SETLK, &fl) == 0)
            return true;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR)
            return false;
        if (!pause_until(deadline, pause_ms)) {
            errno = EAGAIN;
            return false;
        }
    }
}

// A lock struct made afresh; what it held is the caller's, as before.
void forget(dotlock& lock)
{
    lock.name[0] = '\0';
    lock.folder = folder_handle{};
}

// The dotlock "<name>.lock" in the folder on dir_fd, every step relative to
// it. 1 when made, 0 when the folder can take no lock file, -1 with errno.
int make_dotlock(int dir_fd, const char* name, char* lock_name, size_t lock_name_size,
                 int wait_seconds)
{
    int n = std::snprintf(lock_name, lock_name_size, "%s%s", name, DOTLOCK_SUFFIX);
    if (n < 0 || static_cast<size_t>(n) >= lock_name_size) {
        errno = ENAMETOOLONG;
        return -1;
    }

    // A unique file beside the lock; link() to the lock's name is atomic on
    // NFS too, and the link count tells whether it worked even when the
    // reply to link() was lost.
    char host[64];
    this_host(host, sizeof host);
    remove_abandoned_unique_files(dir_fd, host);
    static unsigned serial = 0;
    char temp_name[256];
    n = std::snprintf(temp_name, sizeof temp_name, "%s%ld.%ld.%u.%s", DOTLOCK_TEMP_PREFIX,
                      static_cast<long>(getpid()), static_cast<long>(time(nullptr)), serial++, host);
    if (n < 0 || static_cast<size_t>(n) >= sizeof temp_name) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = openat(dir_fd, temp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        // A folder we may not write to (a mail root owned by root, a
        // read-only mount) can hold no lock file of ours: the fcntl lock
        // alone guards the file, as mail readers do on such spools.
        if (errno == EACCES || errno == EPERM || errno == EROFS)
            return 0;
        return -1;
    }
    // Who holds the lock, so that a lock a killed run left can be told from
    // a live one.
    char text[160];
    int text_len = lock_text(text, sizeof text, host);
    bool written = text_len > 0 && write_all_fd(fd, text, static_cast<size_t>(text_len));
    int write_err = errno;
    bool closed = close(fd) == 0;
    if (!closed || !written) {
        int err = !written ? write_err : errno;
        unlinkat(dir_fd, temp_name, 0);
        errno = err;
        return -1;
    }

    double deadline = now_seconds() + (wait_seconds > 0 ? wait_seconds : 0);
    long pause_ms = FIRST_PAUSE_MS;
    for (;;) {
        int link_err = linkat(dir_fd, temp_name, dir_fd, lock_name, 0) == 0 ? 0 : errno;
        struct stat tmp_st;
        if (fstatat(dir_fd, temp_name, &tmp_st, AT_SYMLINK_NOFOLLOW) != 0) {
            int err = errno;
            unlinkat(dir_fd, temp_name, 0);
            errno = err;
            return -1;
        }
        if (tmp_st.st_nlink == 2) {
            unlinkat(dir_fd, temp_name, 0);
            return 1;
        }
        if (link_err != 0 && link_err != EEXIST) {
            // No hard links here, or no right to the folder: no dotlock can
            // be had at all.
            unlinkat(dir_fd, temp_name, 0);
            errno = link_err;
            return -1;
        }

        // Someone else's lock. One that a run of ours left on this host and
        // that no process holds any more goes at once. Any other is stale
        // when old: its age is judged by the file system's clock, and
        // touching our own file gives that clock's "now".
        struct stat lock_st;
        if (fstatat(dir_fd, lock_name, &lock_st, AT_SYMLINK_NOFOLLOW) == 0 &&
            (abandoned_by_us(dir_fd, lock_name, host) ||
             (utimensat(dir_fd, temp_name, nullptr, AT_SYMLINK_NOFOLLOW) == 0 &&
              fstatat(dir_fd, temp_name, &tmp_st, AT_SYMLINK_NOFOLLOW) == 0 &&
              tmp_st.st_mtime - lock_st.st_mtime > DOTLOCK_STALE_SECONDS)) &&
            lock_held_at(dir_fd, name) != 1) {
            // Remove it only if it is still the one judged stale.
            struct stat again;
            if (fstatat(dir_fd, lock_name, &again, AT_SYMLINK_NOFOLLOW) == 0 &&
                again.st_ino == lock_st.st_ino && again.st_dev == lock_st.st_dev &&
                again.st_mtime == lock_st.st_mtime && unlinkat(dir_fd, lock_name, 0) == 0)
                continue;
        }

        if (!pause_until(deadline, pause_ms)) {
            unlinkat(dir_fd, temp_name, 0);
            errno = EAGAIN;
            return -1;
        }
    }
}

// open_locked's work on path, relative to dir_fd.
bool open_locked_at(dos_file& f, int dir_fd, const char* path, const char* mode, int wait_seconds,
                    unsigned open_flags)
{
    // "w" would empty the file before the lock is held, under another
    // holder's feet: open it as it is and empty it once it is ours.
    bool empty_when_locked = mode[0] == 'w';
    char keep_mode[4] = "r+";
    if (std::strchr(mode, 'b'))
        std::strcat(keep_mode, "b");
    const char* first_mode = empty_when_locked ? keep_mode : mode;

    double deadline = now_seconds() + (wait_seconds > 0 ? wait_seconds : 0);
    int reopened = 0;
    for (;;) {
        if (!dos_open_at(f, dir_fd, path, first_mode, open_flags)) {
            if (!empty_when_locked || errno != ENOENT ||
                !dos_open_at(f, dir_fd, path, mode, open_flags))
                return false;
        }
        if (!lock_until(dos_fd(f), deadline)) {
            dos_close(f);
            return false;
        }
        // Another run may have replaced the file (write-temp, rename over)
        // while we waited: the lock then guards a file nobody will read.
        struct stat open_st, path_st;
        if (fstat(dos_fd(f), &open_st) != 0) {
            dos_close(f);
            return false;
        }
        if (fstatat(dir_fd, path, &path_st, 0) == 0 && path_st.st_dev == open_st.st_dev &&
            path_st.st_ino == open_st.st_ino) {
            // A second name may have been given to it while we waited.
            if (int refusal = mail_rules_refusal(open_st, open_flags & OPEN_ONE_LINK)) {
                dos_close(f);
                errno = refusal;
                return false;
            }
            if (empty_when_locked && ftruncate(dos_fd(f), 0) != 0) {
                dos_close(f);
                return false;
            }
            return true;
        }
        dos_close(f);
        // The new file is there to be opened at once; only a file replaced
        // again and again runs out the wait.
        if (++reopened > REOPEN_TRIES && now_seconds() > deadline) {
            errno = EAGAIN;
            return false;
        }
    }
}

bool dotlock_acquire_path(dotlock& lock, const char* posix_file_path, int wait_seconds)
{
    forget(lock);
    // The lock file's path must be one a path call can take.
    if (std::strlen(posix_file_path) + std::strlen(DOTLOCK_SUFFIX) >= PATH_BUF) {
        errno = ENAMETOOLONG;
        return false;
    }
    folder_handle dir;
    char name[sizeof lock.name];
    if (!folder_open_parent_posix(dir, posix_file_path, name, sizeof name))
        return false;
    bool taken = dotlock_acquire_in(lock, dir, name, wait_seconds);
    folder_close(dir);
    return taken;
}

}  // namespace

bool dotlock_acquire(dotlock& lock, const char* dos_path, int wait_seconds)
{
    forget(lock);
    char posix_file_path[PATH_BUF];
    if (!posix_path(dos_path, posix_file_path, sizeof posix_file_path))
        return false;
    return dotlock_acquire_path(lock, posix_file_path, wait_seconds);
}

bool dotlock_acquire_in(dotlock& lock, const folder_handle& dir, const char* name,
                        int wait_seconds)
{
    forget(lock);
    if (!entry_name_ok(name) || !folder_dup(lock.folder, dir))
        return false;
    int made = make_dotlock(lock.folder.fd, name, lock.name, sizeof lock.name, wait_seconds);
    if (made != 1) {
        lock.name[0] = '\0';
        folder_close(lock.folder);
        return made == 0;
    }
    return true;
}

void dotlock_release(dotlock& lock)
{
    if (lock.name[0] != '\0' && folder_is_open(lock.folder)) {
        int err = errno;
        unlinkat(lock.folder.fd, lock.name, 0);
        errno = err;
    }
    folder_close(lock.folder);
    lock.name[0] = '\0';
}

bool write_lock(const dos_file& f, int wait_seconds)
{
    return lock_until(dos_fd(f), now_seconds() + (wait_seconds > 0 ? wait_seconds : 0));
}

bool open_locked(dos_file& f, const char* dos_path, const char* mode, int wait_seconds,
                 unsigned open_flags)
{
    char host[PATH_BUF];
    if (!posix_path(dos_path, host, sizeof host))
        return false;
    return open_locked_at(f, AT_FDCWD, host, mode, wait_seconds, open_flags);
}

bool open_locked_in(dos_file& f, const folder_handle& dir, const char* name, const char* mode,
                    int wait_seconds, unsigned open_flags)
{
    if (!folder_is_open(dir)) {
        dos_close(f);
        errno = EBADF;
        return false;
    }
    if (!entry_name_ok(name)) {
        dos_close(f);
        return false;
    }
    return open_locked_at(f, dir.fd, name, mode, wait_seconds, open_flags);
}

int folder_lock_held_elsewhere(const folder_handle& dir, const char* name)
{
    if (!folder_is_open(dir)) {
        errno = EBADF;
        return -1;
    }
    if (!entry_name_ok(name))
        return -1;
    return lock_held_at(dir.fd, name);
}
