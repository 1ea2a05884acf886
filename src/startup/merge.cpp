#include "startup/merge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/report.h"
#include "common/text.h"
#include "platform/drive.h"
#include "platform/file.h"
#include "platform/locks.h"
#include "store/paths.h"

namespace {

// "<path>: <notice>: <system text>" when a lock cannot be had in time.
constexpr const char* LOCK_NOTICE = "cannot be locked, new mail left for the next run";
// Said when a failed copy could not be taken back out of the saved mailbox.
constexpr const char* ROLLBACK_NOTICE = "could not be cut back to its length before the merge";

// The bytes are not looked at, so they move in large blocks. Static: no
// allocation on the copy path, and too large for a stack frame.
constexpr size_t COPY_BLOCK = 1u << 20;
char copy_block[COPY_BLOCK];

void say_not_locked(const char* path, int err)
{
    char line[PATH_BUF + 256];
    std::snprintf(line, sizeof line, "%s: %s: %s", path, LOCK_NOTICE, std::strerror(err));
    error_line(line);
}

// Everything held while the spool is moved, so that every way out can put
// things back as they were.
struct merge_run {
    char spool_path[PATH_BUF];
    char saved_path[PATH_BUF];
    dotlock spool_dotlock;
    dos_file spool;
    dos_file saved;
    mail_offset saved_length = 0;
};

// Lets the host deliver again. Closing the spool drops its fcntl lock.
void release_spool(merge_run& m)
{
    dos_close(m.spool);
    dotlock_release(m.spool_dotlock);
}

// A failure before the spool was emptied: the saved mailbox goes back to its
// length before the merge and the spool stays as it was.
[[noreturn]] void give_up(merge_run& m, const char* path, int err)
{
    int fd = dos_fd(m.saved);
    bool restored = ftruncate(fd, m.saved_length) == 0 && fsync(fd) == 0;
    int restore_err = errno;
    dos_close(m.saved);
    release_spool(m);
    error_report_errno(path, err);
    if (!restored) {
        char line[PATH_BUF + 256];
        std::snprintf(line, sizeof line, "%s: %s: %s", m.saved_path, ROLLBACK_NOTICE,
                      std::strerror(restore_err));
        error_line(line);
    }
    end_run(9);
}

bool write_all(int fd, const char* data, size_t len, mail_offset at)
{
    while (len > 0) {
        ssize_t n = pwrite(fd, data, len, at);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

}  // namespace

mail_offset merge_new_mail(const char* mailbox_name)
{
    static merge_run m;
    m = merge_run{};
    if (mailbox_name[0] == '\0' ||
        !join_path(m.spool_path, sizeof m.spool_path, mail_root, mailbox_name) ||
        !join_path(m.saved_path, sizeof m.saved_path, saved_folder, mailbox_name))
        return -1;

    // A spool that cannot be read is no new mail.
    dos_file probe;
    if (!dos_open(probe, m.spool_path, "rb"))
        return -1;
    dos_close(probe);

    char spool_host[PATH_BUF];
    if (!host_path(m.spool_path, spool_host, sizeof spool_host))
        return -1;

    // The delivery agents' order: the dotlock, then the fcntl lock. One
    // descriptor serves the whole merge, since closing any descriptor of the
    // spool would drop our fcntl lock on it.
    if (!dotlock_acquire(m.spool_dotlock, spool_host)) {
        say_not_locked(m.spool_path, errno);
        return -1;
    }
    if (!open_locked(m.spool, m.spool_path, "r+b")) {
        int err = errno;
        dotlock_release(m.spool_dotlock);
        if (err == ENOENT)
            return -1;  // taken away while we waited for the lock
        if (err == EAGAIN || err == ENOLCK) {
            say_not_locked(m.spool_path, err);
            return -1;
        }
        // Readable but not to be emptied: copying it would only bring the
        // same mail again next run.
        error_report_errno(m.spool_path, err);
        end_run(9);
    }

    if (!open_locked(m.saved, m.saved_path, "ab")) {
        int err = errno;
        release_spool(m);
        if (err == EAGAIN || err == ENOLCK) {
            say_not_locked(m.saved_path, err);
            return -1;
        }
        error_report_errno(m.saved_path, err);
        end_run(9);
    }

    int from = dos_fd(m.spool);
    int to = dos_fd(m.saved);
    struct stat st;
    if (fstat(to, &st) != 0) {
        int err = errno;
        dos_close(m.saved);
        release_spool(m);
        error_report_errno(m.saved_path, err);
        end_run(9);
    }
    m.saved_length = st.st_size;

    // Written at explicit offsets: we hold the lock, so the end of the file
    // is where the copy goes, whatever the stream's own position says.
    mail_offset copied = 0;
    mail_offset read_at = 0;
    for (;;) {
        ssize_t n = pread(from, copy_block, COPY_BLOCK, read_at);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            give_up(m, m.spool_path, errno);
        }
        if (n == 0)
            break;
        if (!write_all(to, copy_block, static_cast<size_t>(n), m.saved_length + copied))
            give_up(m, m.saved_path, errno);
        read_at += n;
        copied += n;
    }
    if (fsync(to) != 0)
        give_up(m, m.saved_path, errno);

    // Only now, with the copy on the disk, is the spool emptied, in place.
    if (copied > 0 && ftruncate(from, 0) != 0)
        give_up(m, m.spool_path, errno);
    // Past this point the mail may be gone from the spool: the saved copy
    // stays, whatever fails, since a duplicate is better than a loss.
    if (copied > 0 && fsync(from) != 0) {
        int err = errno;
        dos_close(m.saved);
        release_spool(m);
        error_report_errno(m.spool_path, err);
        end_run(9);
    }
    if (!dos_close(m.saved)) {
        int err = errno;
        release_spool(m);
        error_report_errno(m.saved_path, err);
        end_run(9);
    }
    bool spool_closed = dos_close(m.spool);
    int err = errno;
    dotlock_release(m.spool_dotlock);
    if (!spool_closed) {
        error_report_errno(m.spool_path, err);
        end_run(9);
    }
    return m.saved_length;
}
