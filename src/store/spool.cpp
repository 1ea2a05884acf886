#include "store/spool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/accounts.h"
#include "platform/facts.h"
#include "platform/mailfile.h"
#include "store/drive_files.h"
#include "store/journal.h"

namespace {

constexpr const char* APPEND_WORD = "append";
constexpr const char* APPEND_RECORD = "append %lld";
constexpr const char* DONE_RECORD = "done";
constexpr const char* DONE_LINE = "done end\n";

constexpr const char* FOREIGN_JOURNAL =
    "not a plain file of the spool's owner; nothing changed: remove it once the mailbox is "
    "checked";
constexpr const char* GARBLED_JOURNAL =
    "not a journal of a delivery; nothing changed: remove it once the mailbox is checked";
constexpr const char* IMPOSSIBLE_JOURNAL =
    "names a length the spool never had; nothing changed: remove it once the mailbox is checked";

// err arrives by value, so the closes in spool_release cannot spoil it; errno is set again
// afterwards for callers that read it there.
spool_status fail(spool_hold& h, int err)
{
    h.err = err;
    spool_release(h);
    errno = err;
    return spool_status_of(err);
}

spool_status untrusted_journal(spool_hold& h, const char* problem)
{
    h.journal_problem = problem;
    spool_release(h);
    return SPOOL_JOURNAL;
}

// The name still leads to the locked file, a plain one of one name that the
// owner owns: asked once the locks are held, since the name may have been
// given to another file while we waited.
bool still_trusted(const spool_hold& h, int64_t& size)
{
    file_facts open_info, path_info;
    if (!dos_file_facts(h.file, open_info) || !folder_entry(h.root, h.name, path_info))
        return false;
    size = open_info.size;
    return open_info.kind == ENTRY_FILE && path_info.kind == ENTRY_FILE &&
           same_file(open_info, path_info) && open_info.links == 1 && open_info.uid == h.owner_uid;
}

// What a killed deliver left: its append cut back unless marked done, and
// the journal removed.
spool_status finish_delivery(spool_hold& h)
{
    char records[256];
    int n = 0;
    switch (journal_load_in(h.root, h.journal_name, h.owner_uid, records, sizeof records, n)) {
    case JOURNAL_ABSENT: return journal_end_in(h.root, h.journal_name) ? SPOOL_HELD : fail(h, errno);
    case JOURNAL_UNTRUSTED: return untrusted_journal(h, FOREIGN_JOURNAL);
    case JOURNAL_GARBLED: return untrusted_journal(h, GARBLED_JOURNAL);
    case JOURNAL_UNREADABLE: return fail(h, errno);
    case JOURNAL_WHOLE: break;
    }
    // Needs JOURNAL_WHOLE to mean at least one line ended by a line feed. With a single record,
    // second points at the empty rest.
    const char* second = std::strchr(records, '\n') + 1;
    char first[sizeof records];
    std::snprintf(first, sizeof first, "%.*s", static_cast<int>(second - records), records);
    long long length = 0;
    if (n > 2 || !journal_numbers(first, APPEND_WORD, &length, 1) ||
        (n == 2 && std::strcmp(second, DONE_LINE) != 0))
        return untrusted_journal(h, GARBLED_JOURNAL);
    // The journal took the length before the append, so a spool now shorter than that contradicts
    // it: 1200 recorded against 900 present is refused, not cut.
    if (length > h.size)
        return untrusted_journal(h, IMPOSSIBLE_JOURNAL);
    // One record means the append was never marked done: with "append 1200 end" and a spool of
    // 1500 bytes, the last 300 go. h.size must follow the cut, since the next append records it.
    if (n == 1 && h.size > length) {
        if (!dos_cut(h.file, length))
            return fail(h, errno);
        h.size = length;
    }
    // The journal goes only after the cut. A kill between the two is harmless, as the next holder
    // finds the size equal to the recorded length and has only the journal to remove.
    return journal_end_in(h.root, h.journal_name) ? SPOOL_HELD : fail(h, errno);
}

}  // namespace

spool_status spool_status_of(int err)
{
    // EPERM: a spool another user owns (still_trusted), as for a working
    // file.
    if (refused_file(err, REFUSED_WORKING))
        return SPOOL_REFUSED;
    switch (err) {
    case 0: return SPOOL_HELD;
    case ENOENT: return SPOOL_MISSING;
    case EAGAIN:
    case EINTR:
    case ENOLCK: return SPOOL_LATER;
    default: return SPOOL_FAILED;
    }
}

spool_status spool_take_in(spool_hold& h, const folder_handle& root, const char* drive,
                           const char* name, unsigned owner_uid, unsigned owner_gid,
                           int wait_seconds)
{
    h = spool_hold{};
    h.owner_uid = owner_uid;
    h.owner_gid = owner_gid;
    // An empty name would lead to the root folder itself, hence EISDIR, which reads as
    // SPOOL_REFUSED.
    if (name[0] == '\0' || !spool_file_path(h.path, sizeof h.path, drive, name) ||
        !spool_journal_path(h.journal, sizeof h.journal, drive, name) ||
        std::snprintf(h.name, sizeof h.name, "%s", name) >= static_cast<int>(sizeof h.name) ||
        !spool_journal_name(h.journal_name, sizeof h.journal_name, name)) {
        h.err = name[0] == '\0' ? EISDIR : errno;
        return spool_status_of(h.err);
    }
    // The hold keeps its own handle, so the caller may close root as soon as this returns, as
    // spool_take does.
    if (!folder_dup(h.root, root))
        return fail(h, errno);
    // Looked at before any lock file is made beside it.
    file_facts first;
    if (!folder_entry(h.root, h.name, first))
        return fail(h, errno);
    if (first.kind == ENTRY_MISSING)
        return fail(h, ENOENT);
    if (first.kind != ENTRY_FILE)
        return fail(h, first.kind == ENTRY_LINK     ? ELOOP
                       : first.kind == ENTRY_FOLDER ? EISDIR
                                                    : ENODEV);

    // The order every holder keeps: the dotlock, then the fcntl lock.
    if (!dotlock_acquire_in(h.lock, h.root, h.name, wait_seconds)) {
        int err = errno;
        // A folder without room for a lock file: the fcntl lock alone serves.
        // Any other failure to make it is a lock not had: later.
        if (err != EACCES && err != EPERM && err != EROFS) {
            // The status fail works out is dropped for SPOOL_LATER, but h.err keeps the real
            // cause.
            fail(h, err);
            return SPOOL_LATER;
        }
    }
    if (!open_locked_in(h.file, h.root, h.name, "r+b", wait_seconds, OPEN_MAIL))
        return fail(h, errno);
    // Cleared so that a mismatch, which sets no errno, can be told from a failed look-up: 0
    // becomes EPERM, anything else is reported as it is.
    errno = 0;
    if (!still_trusted(h, h.size))
        return fail(h, errno != 0 ? errno : EPERM);
    return finish_delivery(h);
}

spool_status spool_take(spool_hold& h, const char* drive, const char* name, unsigned owner_uid,
                        unsigned owner_gid, int wait_seconds)
{
    char path[PATH_BUF];
    char leaf[256];
    folder_handle root;
    if (name[0] == '\0' || !spool_file_path(path, sizeof path, drive, name) ||
        !folder_open_parent(root, path, leaf, sizeof leaf)) {
        // spool_take_in was not reached, so the hold is blanked here and its path filled in for
        // reports.
        h = spool_hold{};
        h.err = name[0] == '\0' ? EISDIR : errno;
        spool_file_path(h.path, sizeof h.path, drive, name);
        return spool_status_of(h.err);
    }
    spool_status taken = spool_take_in(h, root, drive, name, owner_uid, owner_gid, wait_seconds);
    folder_close(root);
    return taken;
}

bool spool_release(spool_hold& h)
{
    // Also called by fail on a hold only partly taken. The locks go in the reverse of the order
    // they were taken, and only the close of the file decides the result.
    bool closed = dos_close(h.file);
    dotlock_release(h.lock);
    folder_close(h.root);
    return closed;
}

bool spool_append_begin(spool_hold& h)
{
    if (current_uid() != h.owner_uid) {
        // Root delivering: the journal is the owner's, as the spool is.
        host_account owner;
        owner.uid = h.owner_uid;
        owner.gid = h.owner_gid;
        // Made first under the owner's ids, because journal_load_in is later given h.owner_uid and
        // a journal of another owner would end as SPOOL_JOURNAL.
        if (folder_make_file(h.root, h.journal_name, 0600, &owner) < 0) {
            h.err = errno;
            return false;
        }
    }
    char record[64];
    // h.size must be the spool's present length here; spool_append_done does not advance it.
    std::snprintf(record, sizeof record, APPEND_RECORD, static_cast<long long>(h.size));
    if (!journal_begin_in(h.root, h.journal_name, record)) {
        h.err = errno;
        return false;
    }
    return true;
}

bool spool_append_done(spool_hold& h)
{
    // From this mark on a kill keeps the append, since finish_delivery finds two records and skips
    // the cut.
    if (!journal_add_in(h.root, h.journal_name, DONE_RECORD)) {
        h.err = errno;
        return false;
    }
    // A journal left after its mark only has the next holder remove it.
    journal_end_in(h.root, h.journal_name);
    return true;
}

bool spool_append_undo(spool_hold& h)
{
    // Cut first, journal second: a kill in between leaves the single record, and the next holder
    // repeats the cut.
    if (!dos_cut(h.file, h.size)) {
        h.err = errno;
        return false;
    }
    journal_end_in(h.root, h.journal_name);
    return true;
}
