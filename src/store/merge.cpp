#include "store/merge.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/report.h"
#include "common/text.h"
#include "platform/accounts.h"
#include "platform/bulk.h"
#include "platform/facts.h"
#include "platform/file.h"
#include "platform/locks.h"
#include "platform/mailfile.h"
#include "store/drive_files.h"
#include "store/journal.h"
#include "store/listing.h"
#include "store/paths.h"
#include "store/spool.h"

namespace {

// Said when a lock cannot be had in time.
constexpr const char* LOCK_NOTICE = "cannot be locked, new mail left for the next run";
// Said when a failed copy could not be taken back out of the saved mailbox.
constexpr const char* ROLLBACK_NOTICE = "could not be cut back to its length before the merge";
// Said when the spool and the saved mailbox are one file: copying it into
// itself would never end.
constexpr const char* SAME_FILE_FORMAT = "%s: is the saved mailbox %s; new mail left in place";

// The merge's journal beside the saved mailbox (store/drive_files.h):
// written and forced to the disk before the copy with the mailbox's length
// before it and the spool's length; marked once the copy is on the disk;
// removed once the spool is emptied. A run killed anywhere between leaves it
// for the next one.
constexpr const char* COPY_WORD = "copy";
constexpr const char* COPY_RECORD = "copy %lld %lld";
constexpr const char* COPIED_RECORD = "copied";
constexpr const char* COPIED_LINE = "copied end\n";

// A journal that cannot be true of this mailbox is left as it is, and so is
// the new mail, until someone has looked.
constexpr const char* FOREIGN_JOURNAL =
    "not a plain file of yours; nothing changed, new mail left in place: remove it once the "
    "mailbox is checked";
constexpr const char* GARBLED_JOURNAL =
    "not a journal of a merge; nothing changed, new mail left in place: remove it once the "
    "mailbox is checked";
constexpr const char* IMPOSSIBLE_JOURNAL =
    "names lengths this mailbox and spool cannot have; nothing changed, new mail left in place: "
    "remove it once the mailbox is checked";

// Compared in blocks, to tell a spool that still holds the copied mail from
// one emptied since.
constexpr size_t COMPARE_BLOCK = 1u << 20;
char compare_a[COMPARE_BLOCK];
char compare_b[COMPARE_BLOCK];

// Everything held while the spool is moved, so that every way out can put
// things back as they were.
struct merge_run {
    spool_hold held;
    char saved_path[PATH_BUF];
    char journal_path[PATH_BUF];
    dos_file saved;
    mail_offset saved_length = 0;
    // Where this run's new mail begins: before saved_length when it finds
    // the merge of a killed run complete; -1 until known.
    mail_offset new_from = -1;
    merge_result result;
};

// Lets the host deliver again. Closing the spool drops its fcntl lock.
void release_spool(merge_run& m)
{
    spool_release(m.held);
}

// The line said, as the result tells it.
merge_result& said(merge_run& m, merge_status status, const char* path, int err)
{
    m.result.status = status;
    m.result.new_from = -1;
    m.result.err = err;
    copy_cut(m.result.path, sizeof m.result.path, path);
    return m.result;
}

// A failure before the spool was emptied: the saved mailbox goes back to its
// length before the merge and the spool stays as it was. What cannot be
// taken back the journal leaves to the next run.
merge_result& give_up(merge_run& m, const char* path, int err)
{
    bool restored = dos_truncate(m.saved, m.saved_length) && dos_sync(m.saved);
    int restore_err = errno;
    if (restored)
        journal_end(m.journal_path);
    dos_close(m.saved);
    release_spool(m);
    error_report_errno(path, err);
    if (!restored)
        report_warning(m.saved_path, ROLLBACK_NOTICE, restore_err);
    return said(m, MERGE_FAILED, path, err);
}

// A failure before anything was written, or after the spool was emptied.
merge_result& stop(merge_run& m, const char* path, int err)
{
    dos_close(m.saved);
    release_spool(m);
    report_warning(path, nullptr, err);
    return said(m, MERGE_FAILED, path, err);
}

// True when the first len bytes of a, from a_at, equal those of b from
// b_at. False when they differ, or a read failed: read_err is then its
// errno, else 0.
bool same_bytes(const dos_file& a, int64_t a_at, const dos_file& b, int64_t b_at, int64_t len,
                int& read_err)
{
    read_err = 0;
    while (len > 0) {
        size_t want = len < static_cast<int64_t>(COMPARE_BLOCK) ? static_cast<size_t>(len)
                                                                : COMPARE_BLOCK;
        int64_t got_a = dos_read_block(a, a_at, compare_a, want);
        int64_t got_b = got_a < 0 ? -1 : dos_read_block(b, b_at, compare_b, want);
        if (got_a < 0 || got_b < 0) {
            read_err = errno;
            return false;
        }
        if (got_a != static_cast<int64_t>(want) || got_b != static_cast<int64_t>(want) ||
            std::memcmp(compare_a, compare_b, want) != 0)
            return false;
        a_at += got_a;
        b_at += got_a;
        len -= got_a;
    }
    return true;
}

// Why a journal cannot be believed, or nullptr when it can, or when the
// spool could not be read (read_err). before and spool_length are what it
// names; copied whether the copy was marked done.
const char* doubt_journal(const merge_run& m, const file_facts& saved, const file_facts& spool,
                          long long before, long long spool_length, bool copied, int& read_err)
{
    read_err = 0;
    // The copy adds at most spool_length bytes after before, and only to a
    // spool that had them.
    if (spool_length == 0 || before > saved.size || saved.size - before > spool_length)
        return IMPOSSIBLE_JOURNAL;
    if (copied) {
        // Marked only once all of it was on the disk.
        if (saved.size - before != spool_length)
            return IMPOSSIBLE_JOURNAL;
        return nullptr;
    }
    // Not marked: the spool still holds every byte copied, at its start.
    int64_t added = saved.size - before;
    if (spool.size < added || !same_bytes(m.held.file, 0, m.saved, before, added, read_err))
        return read_err != 0 ? nullptr : IMPOSSIBLE_JOURNAL;
    return nullptr;
}

// Completes or undoes the merge of a run killed half-way, by its journal,
// with both files locked; before anything else. Safe to repeat: a kill
// during it leaves the journal for the next run. MERGE_DONE to go on;
// MERGE_FAILED, everything let go, when what the journal asks cannot be
// done; MERGE_JOURNAL after one line when the journal cannot be believed,
// which is then left as it is, with everything else.
merge_status recover(merge_run& m)
{
    char records[256];
    int n = 0;
    const char* doubt = nullptr;
    switch (journal_load(m.journal_path, m.held.owner_uid, records, sizeof records, n)) {
    case JOURNAL_ABSENT:
        // No journal, or one cut short before the copy began.
        if (!journal_end(m.journal_path))
            return stop(m, m.journal_path, errno).status;
        return MERGE_DONE;
    case JOURNAL_UNTRUSTED: doubt = FOREIGN_JOURNAL; break;
    case JOURNAL_GARBLED: doubt = GARBLED_JOURNAL; break;
    case JOURNAL_UNREADABLE: return stop(m, m.journal_path, errno).status;
    case JOURNAL_WHOLE: break;
    }
    long long before = 0, spool_length = 0;
    const char* second = doubt ? nullptr : std::strchr(records, '\n') + 1;
    if (second != nullptr) {
        char first[sizeof records];
        std::snprintf(first, sizeof first, "%.*s", static_cast<int>(second - records), records);
        long long numbers[2] = {0, 0};
        if (n > 2 || !journal_numbers(first, COPY_WORD, numbers, 2) ||
            (n == 2 && std::strcmp(second, COPIED_LINE) != 0))
            doubt = GARBLED_JOURNAL;
        before = numbers[0];
        spool_length = numbers[1];
    }
    file_facts saved, spool;
    if (!dos_file_facts(m.saved, saved))
        return stop(m, m.saved_path, errno).status;
    if (!dos_file_facts(m.held.file, spool))
        return stop(m, m.held.path, errno).status;
    bool copied = n == 2;
    int read_err = 0;
    if (doubt == nullptr)
        doubt = doubt_journal(m, saved, spool, before, spool_length, copied, read_err);
    if (read_err != 0)
        return stop(m, m.held.path, read_err).status;
    if (doubt != nullptr) {
        dos_close(m.saved);
        release_spool(m);
        report_warning(m.journal_path, doubt);
        return said(m, MERGE_JOURNAL, m.journal_path, 0).status;
    }

    // Lengths alone cannot tell an emptied spool that has since received as
    // much new mail from one not yet emptied: the bytes can.
    bool undo = true;
    if (copied) {
        undo = spool.size >= spool_length &&
               same_bytes(m.held.file, 0, m.saved, before, spool_length, read_err);
        if (read_err != 0)
            return stop(m, m.held.path, read_err).status;
    }
    if (undo) {
        // The mail is still in the spool: the copy goes, and this run
        // merges the spool afresh, with what came since.
        if (saved.size > before && !(dos_truncate(m.saved, before) && dos_sync(m.saved)))
            return stop(m, m.saved_path, errno).status;
    } else {
        // The spool was emptied: the copy stands, and is new mail to list.
        m.new_from = before;
    }
    if (!journal_end(m.journal_path))
        return stop(m, m.journal_path, errno).status;
    return MERGE_DONE;
}

}  // namespace

merge_result merge_new_mail(const char* mailbox_name, mailbox_index& index)
{
    static merge_run m;
    m = merge_run{};
    char spool_path[PATH_BUF];
    if (mailbox_name[0] == '\0' ||
        !spool_file_path(spool_path, sizeof spool_path, READER_DRIVE, mailbox_name) ||
        !saved_mailbox_path(m.saved_path, sizeof m.saved_path, READER_DRIVE, mailbox_name) ||
        !merge_journal_path(m.journal_path, sizeof m.journal_path, READER_DRIVE, mailbox_name))
        return m.result;

    // A spool that cannot be read is no new mail; one that is a link is
    // never opened at all.
    dos_file probe;
    if (!mail_open(probe, spool_path, "rb")) {
        int err = errno;
        if (spool_status_of(err) != SPOOL_REFUSED)
            return m.result;
        error_report_errno(spool_path, err);
        return said(m, MERGE_REFUSED, spool_path, err);
    }
    dos_close(probe);

    // One descriptor serves the whole merge, since closing any descriptor
    // of the spool would drop our fcntl lock on it.
    switch (spool_take(m.held, READER_DRIVE, mailbox_name, current_uid(), 0)) {
    case SPOOL_HELD: break;
    case SPOOL_MISSING: return m.result;  // taken away while we waited for the lock
    case SPOOL_LATER:
        report_warning(m.held.path, LOCK_NOTICE, m.held.err);
        return said(m, MERGE_LATER, m.held.path, m.held.err);
    case SPOOL_REFUSED:
        error_report_errno(m.held.path, m.held.err);
        return said(m, MERGE_REFUSED, m.held.path, m.held.err);
    case SPOOL_JOURNAL:
        report_warning(m.held.journal, m.held.journal_problem);
        return said(m, MERGE_JOURNAL, m.held.journal, 0);
    case SPOOL_FAILED:
        // Readable but not to be emptied: copying it would only bring the
        // same mail again next run.
        error_report_errno(m.held.path, m.held.err);
        return said(m, MERGE_FAILED, m.held.path, m.held.err);
    }

    // "a+b" creates a missing mailbox (0600); the copy then writes at the
    // end that the lock keeps still.
    if (!open_locked(m.saved, m.saved_path, "a+b", LOCK_WAIT_SECONDS, OPEN_MAIL)) {
        int err = errno;
        release_spool(m);
        if (spool_status_of(err) == SPOOL_LATER) {
            report_warning(m.saved_path, LOCK_NOTICE, err);
            return said(m, MERGE_LATER, m.saved_path, err);
        }
        report_warning(m.saved_path, nullptr, err);
        return said(m, MERGE_FAILED, m.saved_path, err);
    }
    if (recover(m) != MERGE_DONE)
        return m.result;

    file_facts spool_facts, saved_facts;
    if (!dos_file_facts(m.held.file, spool_facts))
        return stop(m, m.held.path, errno);
    if (!dos_file_facts(m.saved, saved_facts) || !stop_appending(m.saved))
        return stop(m, m.saved_path, errno);
    if (same_file(spool_facts, saved_facts)) {
        dos_close(m.saved);
        release_spool(m);
        warning(SAME_FILE_FORMAT, m.held.path, m.saved_path);
        return said(m, MERGE_REFUSED, m.held.path, 0);
    }
    m.saved_length = saved_facts.size;
    if (m.new_from < 0 || m.new_from > m.saved_length)
        m.new_from = m.saved_length;

    if (spool_facts.size > 0) {
        char record[128];
        std::snprintf(record, sizeof record, COPY_RECORD, static_cast<long long>(m.saved_length),
                      static_cast<long long>(spool_facts.size));
        if (!journal_begin(m.journal_path, record))
            return stop(m, m.journal_path, errno);
    }

    // At the locked end, not appended: the range copy cannot append.
    mail_offset copied = 0;
    for (;;) {
        bool reading = false;
        int64_t n = copy_range(m.held.file, copied, m.saved, m.saved_length + copied, WRITEBACK_CHUNK,
                               &reading);
        if (n < 0)
            return give_up(m, reading ? m.held.path : m.saved_path, errno);
        if (n == 0)
            break;
        start_writeback(m.saved, m.saved_length + copied, n);
        copied += n;
    }

    // While the disk writes, the new part is indexed from memory, for the
    // listing that follows the merge.
    index_mailbox(m.saved, m.new_from, index);

    if (copied > 0 && !dos_sync(m.saved))
        return give_up(m, m.saved_path, errno);
    if (copied > 0 && !journal_add(m.journal_path, COPIED_RECORD))
        return give_up(m, m.journal_path, errno);

    // Only now, with the copy on the disk, is the spool emptied, in place.
    if (copied > 0 && !dos_truncate(m.held.file, 0))
        return give_up(m, m.held.path, errno);
    // Past this point the mail may be gone from the spool: the saved copy
    // stays, whatever fails, since a duplicate is better than a loss.
    if (copied > 0 && !dos_sync(m.held.file)) {
        stop(m, m.held.path, errno).spool_emptied = true;
        return m.result;
    }
    // Left behind, the journal only has the next run look at the spool.
    if (!journal_end(m.journal_path))
        error_report(m.journal_path);
    if (!dos_close(m.saved)) {
        int err = errno;
        release_spool(m);
        report_warning(m.saved_path, nullptr, err);
        said(m, MERGE_FAILED, m.saved_path, err).spool_emptied = copied > 0;
        return m.result;
    }
    bool spool_closed = spool_release(m.held);
    int err = errno;
    if (!spool_closed) {
        report_warning(m.held.path, nullptr, err);
        said(m, MERGE_FAILED, m.held.path, err).spool_emptied = copied > 0;
        return m.result;
    }
    m.result.status = MERGE_DONE;
    m.result.new_from = m.new_from;
    return m.result;
}
