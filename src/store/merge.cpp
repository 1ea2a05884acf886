#include "store/merge.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/report.h"
#include "common/text.h"
#include "platform/bulk.h"
#include "platform/file.h"
#include "platform/locks.h"
#include "platform/mailfile.h"
#include "store/listing.h"
#include "store/paths.h"

namespace {

// "<path>: <notice>: <system text>" when a lock cannot be had in time.
constexpr const char* LOCK_NOTICE = "cannot be locked, new mail left for the next run";
// Said when a failed copy could not be taken back out of the saved mailbox.
constexpr const char* ROLLBACK_NOTICE = "could not be cut back to its length before the merge";
// Said when the spool and the saved mailbox are one file: copying it into
// itself would never end.
constexpr const char* SAME_FILE_FORMAT = "%s: is the saved mailbox %s; new mail left in place";

// The copy goes in chunks, each one's write to the disk started behind it,
// so that the final fsync has little left to wait for.
constexpr int64_t COPY_CHUNK = 8 << 20;

void say_not_locked(const char* path, int err)
{
    char line[PATH_BUF + 256];
    std::snprintf(line, sizeof line, "%s: %s: %s", path, LOCK_NOTICE, std::strerror(err));
    error_line(line);
}

// The mail-file rules refuse a link: said in one line, since a spool that
// cannot be read at all is merely no new mail.
bool refused(int err)
{
    return err == ELOOP || err == EMLINK;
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
    bool restored = dos_truncate(m.saved, m.saved_length) && dos_sync(m.saved);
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

// Ends the run before anything was written.
[[noreturn]] void stop(merge_run& m, const char* path, int err)
{
    dos_close(m.saved);
    release_spool(m);
    error_report_errno(path, err);
    end_run(9);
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

    // A spool that cannot be read is no new mail; one that is a link is
    // never opened at all.
    dos_file probe;
    if (!mail_open(probe, m.spool_path, "rb")) {
        if (refused(errno))
            error_report(m.spool_path);
        return -1;
    }
    dos_close(probe);

    // The delivery agents' order: the dotlock, then the fcntl lock. One
    // descriptor serves the whole merge, since closing any descriptor of the
    // spool would drop our fcntl lock on it.
    if (!dotlock_acquire(m.spool_dotlock, m.spool_path)) {
        say_not_locked(m.spool_path, errno);
        return -1;
    }
    if (!open_locked(m.spool, m.spool_path, "r+b", LOCK_WAIT_SECONDS, OPEN_MAIL)) {
        int err = errno;
        dotlock_release(m.spool_dotlock);
        if (err == ENOENT)
            return -1;  // taken away while we waited for the lock
        if (err == EAGAIN || err == ENOLCK) {
            say_not_locked(m.spool_path, err);
            return -1;
        }
        error_report_errno(m.spool_path, err);
        if (refused(err))
            return -1;
        // Readable but not to be emptied: copying it would only bring the
        // same mail again next run.
        end_run(9);
    }

    // "a+b" creates a missing mailbox (0600); the copy then writes at the
    // end that the lock keeps still.
    if (!open_locked(m.saved, m.saved_path, "a+b", LOCK_WAIT_SECONDS, OPEN_MAIL)) {
        int err = errno;
        release_spool(m);
        if (err == EAGAIN || err == ENOLCK) {
            say_not_locked(m.saved_path, err);
            return -1;
        }
        error_report_errno(m.saved_path, err);
        end_run(9);
    }
    file_facts spool_facts, saved_facts;
    if (!dos_file_facts(m.spool, spool_facts))
        stop(m, m.spool_path, errno);
    if (!dos_file_facts(m.saved, saved_facts) || !dos_stop_appending(m.saved))
        stop(m, m.saved_path, errno);
    if (dos_same_file(spool_facts, saved_facts)) {
        dos_close(m.saved);
        release_spool(m);
        char line[2 * PATH_BUF + 64];
        std::snprintf(line, sizeof line, SAME_FILE_FORMAT, m.spool_path, m.saved_path);
        error_line(line);
        return -1;
    }
    m.saved_length = saved_facts.size;

    // At the locked end, not appended: the range copy cannot append.
    mail_offset copied = 0;
    for (;;) {
        bool reading = false;
        int64_t n = dos_copy_range(m.spool, copied, m.saved, m.saved_length + copied, COPY_CHUNK,
                                   &reading);
        if (n < 0)
            give_up(m, reading ? m.spool_path : m.saved_path, errno);
        if (n == 0)
            break;
        dos_start_writeback(m.saved, m.saved_length + copied, n);
        copied += n;
    }

    // While the disk writes, the new part is indexed from memory, for the
    // listing that follows the merge.
    index_mailbox(m.saved, m.saved_length, last_index());

    if (copied > 0 && !dos_sync(m.saved))
        give_up(m, m.saved_path, errno);

    // Only now, with the copy on the disk, is the spool emptied, in place.
    if (copied > 0 && !dos_truncate(m.spool, 0))
        give_up(m, m.spool_path, errno);
    // Past this point the mail may be gone from the spool: the saved copy
    // stays, whatever fails, since a duplicate is better than a loss.
    if (copied > 0 && !dos_sync(m.spool))
        stop(m, m.spool_path, errno);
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
