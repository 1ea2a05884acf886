#include "store/expunge.h"

#include <cerrno>

#include "common/report.h"
#include "common/text.h"
#include "platform/bulk.h"
#include "platform/file.h"
#include "platform/fsops.h"
#include "platform/locks.h"
#include "platform/mailfile.h"
#include "store/drive_files.h"
#include "store/listing.h"
#include "store/paths.h"

namespace {

// The index made under the lock. Static: no allocation, and too large for a
// stack frame.
mailbox_index fresh;

// True when fresh is the file the marks were made in (listed, a listing of
// all messages): the same file, and every listed separator line where it
// was, unchanged. Mail appended since moves nothing; a rewrite by another
// run (another file) or in place does, and the marks would then strike
// other messages.
bool still_the_listed(const mailbox_index& listed, const mailbox_index& fresh)
{
    if (!listed.valid || listed.start != 0 || !fresh.valid ||
        !same_file(listed.file, fresh.file) || fresh.count < listed.count)
        return false;
    for (int i = 0; i < listed.count; i++)
        if (fresh.offsets[i] != listed.offsets[i] ||
            fresh.separator_len[i] != listed.separator_len[i] ||
            fresh.separator_sum[i] != listed.separator_sum[i])
            return false;
    return true;
}

bool any_marked(const uint16_t* keep_flags)
{
    for (int i = 0; i < MAX_MESSAGES; i++)
        if (keep_flags[i] == 0)
            return true;
    return false;
}

// The rewrite under way: the mailbox, locked, and its copy.
struct rewrite {
    const char* saved_path;
    const char* temp_path;
    dos_file saved;
    dos_file temp;
    mail_offset written = 0;
    expunge_result result;
};

// What became of the rewrite, for the reader to tell.
expunge_result& ended(rewrite& r, expunge_status status, const char* path, int err)
{
    r.result.status = status;
    r.result.err = err;
    copy_cut(r.result.path, sizeof r.result.path, path);
    return r.result;
}

// Gives up the rewrite: the saved mailbox stays as it was and the partial
// copy goes.
expunge_result& abandon(rewrite& r, const char* failed_path, int err)
{
    dos_close(r.temp);
    dos_remove(r.temp_path);
    dos_close(r.saved);
    return ended(r, EXPUNGE_FAILED, failed_path, err);
}

// Copies the bytes from begin up to end of the mailbox behind what the copy
// holds, each chunk on its way to the disk behind it. False once abandoned.
bool keep_range(rewrite& r, mail_offset begin, mail_offset end)
{
    while (begin < end) {
        int64_t want = end - begin < WRITEBACK_CHUNK ? end - begin : WRITEBACK_CHUNK;
        bool reading = false;
        int64_t n = copy_range(r.saved, begin, r.temp, r.written, want, &reading);
        if (n < 0) {
            abandon(r, reading ? r.saved_path : r.temp_path, errno);
            return false;
        }
        // Shorter than the index found it, under our lock: not the file we know.
        if (n != want) {
            abandon(r, r.saved_path, EIO);
            return false;
        }
        start_writeback(r.temp, r.written, n);
        r.written += n;
        begin += n;
    }
    return true;
}

}  // namespace

expunge_result expunge_deleted(const message_table& table, const char* mailbox_name,
                               mailbox_index& listed)
{
    static rewrite r;
    r = rewrite{};
    const uint16_t* keep_flags = table.keep_flags;
    char saved_path[PATH_BUF];
    char temp_path[PATH_BUF];
    if (!saved_mailbox_path(saved_path, sizeof saved_path, READER_DRIVE, mailbox_name))
        return r.result;
    bool temp_path_ok = expunge_copy_path(temp_path, sizeof temp_path, READER_DRIVE, mailbox_name);

    // A mailbox that cannot be opened at all is left alone without a word;
    // one that is a link is never opened.
    dos_file probe;
    if (!mail_open(probe, saved_path, "rb")) {
        if (refused_file(errno, REFUSED_PLANTED))
            return ended(r, EXPUNGE_REFUSED, saved_path, errno);
        return r.result;
    }
    dos_close(probe);

    r.saved_path = saved_path;
    r.temp_path = temp_path;

    // Nothing marked: the listing once more, and the file stays as it is.
    if (!any_marked(keep_flags)) {
        if (mail_open(r.saved, saved_path, "rb")) {
            index_for_listing(r.saved, 0, listed);
            r.result.shows = EXPUNGE_SHOWS_LISTING;
            r.result.listing = &listed;
        }
        dos_close(r.saved);
        r.result.status = EXPUNGE_DONE;
        return r.result;
    }

    // The merge of another run appends under the same lock; without it, mail
    // appended during the copy would be lost by the rename.
    if (!open_locked(r.saved, saved_path, "r+b", LOCK_WAIT_SECONDS, OPEN_MAIL))
        return ended(r, EXPUNGE_LATER, saved_path, errno);

    // The fresh index, under the lock, is what is removed by; listed, what
    // the marks were made in. Where the file is plainly the one listed,
    // with mail at most appended, the fresh index is the listed one brought
    // up to date; else a scan of it all tells what changed.
    if (!refresh_index(r.saved, listed, fresh))
        index_mailbox(r.saved, 0, fresh);
    r.result.shows = EXPUNGE_SHOWS_ENTRIES;
    r.result.listing = &fresh;

    if (!fresh.valid) {
        dos_close(r.saved);
        return ended(r, EXPUNGE_FAILED, saved_path, fresh.error ? fresh.error : EIO);
    }
    if (!still_the_listed(listed, fresh)) {
        dos_close(r.saved);
        return ended(r, EXPUNGE_CHANGED, saved_path, 0);
    }

    // A file left over under that name goes first, so that nothing linked to
    // it is emptied; the copy is only ever a new file of our own.
    int left_over = 0;
    if (temp_path_ok && dos_remove(temp_path) != 0)
        left_over = errno;
    if (!temp_path_ok || !mail_open(r.temp, temp_path, "wb", OPEN_NEW)) {
        int err = temp_path_ok ? errno : ENAMETOOLONG;
        // What stands in the way says more than "File exists".
        if (err == EEXIST && left_over != 0 && left_over != ENOENT)
            err = left_over;
        dos_close(r.saved);
        return ended(r, EXPUNGE_NO_COPY, temp_path_ok ? temp_path : saved_path, err);
    }

    // The copy takes the mailbox's permission bits before any mail is in it.
    if (!dos_copy_mode(r.saved, r.temp))
        return abandon(r, temp_path, errno);

    // Each message runs from its separator line to the next one's (or the
    // end of the file); everything but the marked ones is copied as it
    // stands: the text before the first, every message after the table.
    mail_offset kept_from = 0;
    for (int i = 0; i < fresh.count; i++) {
        if (keep_flags[i] != 0)
            continue;
        mail_offset end = i + 1 < fresh.count ? fresh.offsets[i + 1] : fresh.end_of_last;
        if (!keep_range(r, kept_from, fresh.offsets[i]))
            return r.result;
        kept_from = end;
    }
    if (!keep_range(r, kept_from, fresh.file.size))
        return r.result;

    if (!dos_sync(r.temp))
        return abandon(r, temp_path, errno);
    if (!dos_close(r.temp))
        return abandon(r, temp_path, errno);

    // One step: at every moment the saved mailbox is either the old file or
    // the complete new one. The lock is held until the new file is in place.
    if (dos_replace(temp_path, saved_path) != 0)
        return abandon(r, saved_path, errno);

    // Freeing the old file's space is nobody's wait.
    close_replaced(r.saved);
    r.result.status = EXPUNGE_DONE;
    return r.result;
}

void discard_expunge_leftover(const char* mailbox_name)
{
    char saved_path[PATH_BUF];
    char temp_path[PATH_BUF];
    if (mailbox_name[0] == '\0' ||
        !saved_mailbox_path(saved_path, sizeof saved_path, READER_DRIVE, mailbox_name) ||
        !expunge_copy_path(temp_path, sizeof temp_path, READER_DRIVE, mailbox_name))
        return;
    dos_file leftover;
    if (!mail_open(leftover, temp_path, "rb"))
        return;
    dos_close(leftover);
    // Without the mailbox the copy may be all there is: it stays.
    dos_file saved;
    if (!mail_open(saved, saved_path, "r+b"))
        return;
    if (write_lock(saved, 0) && dos_remove(temp_path) != 0)
        error_report(temp_path);
    dos_close(saved);
}
