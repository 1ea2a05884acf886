#include "host/deliver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/report.h"
#include "common/text.h"
#include "host/exits.h"
#include "host/mbox_filter.h"
#include "platform/accounts.h"
#include "platform/bulk.h"
#include "platform/facts.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "store/drive_files.h"
#include "store/spool.h"

namespace {

constexpr const char* NO_DRIVE = "deliver: no mail drive: give --drive DIR or set MAIL_DRIVE";
constexpr const char* NO_SUCH_USER = "no such user";
constexpr const char* NO_USER_DATABASE = "the user database cannot be read";
constexpr const char* NOT_A_DRIVE = "not a mail drive (mdmail-host init makes one)";
constexpr const char* DRIVE_IS_LINK = "refused: a symbolic link, not the drive's folder";
constexpr const char* NOT_LOCKED = "cannot be locked, try again later";
constexpr const char* NOT_TRUSTED =
    "refused: not a plain file with one name, owned by the recipient";
constexpr const char* NOT_CUT_BACK = "could not be cut back to its length before the delivery";
constexpr const char* INPUT_NAME = "standard input";
constexpr const char* NO_SCRATCH = "the message cannot be held in a scratch file";

constexpr size_t BLOCK = 1u << 16;
// Static: too large for a stack frame, and nothing is allocated per message.
char block[BLOCK];
mbox_filter filter;

bool to_scratch(void* ctx, const char* data, size_t len)
{
    return dos_write(*static_cast<dos_file*>(ctx), data, len);
}

// The message, filtered, into the scratch file. False after saying why.
bool take_message(dos_file& scratch)
{
    if (!open_scratch(scratch)) {
        report_warning(INPUT_NAME, NO_SCRATCH, errno);
        return false;
    }
    filter_begin(filter, to_scratch, &scratch);
    for (;;) {
        size_t n = std::fread(block, 1, sizeof block, stdin);
        if (n > 0 && !filter_feed(filter, block, n)) {
            report_warning(INPUT_NAME, NO_SCRATCH, errno);
            return false;
        }
        if (n < sizeof block) {
            if (std::ferror(stdin)) {
                error_report(INPUT_NAME);
                return false;
            }
            break;
        }
    }
    if (!filter_end(filter) || std::fflush(scratch.fp) != 0) {
        report_warning(INPUT_NAME, NO_SCRATCH, errno);
        return false;
    }
    return true;
}

// Appends separator, a line feed first when the spool's last line lacks
// one, and the scratch's bytes at the spool's end. False with errno.
bool append(const dos_file& spool, int64_t at, const char* separator, const dos_file& scratch)
{
    if (at > 0) {
        char last = '\n';
        if (dos_read_block(spool, at - 1, &last, 1) != 1)
            return false;
        if (last != '\n') {
            if (!dos_write_at(spool, "\n", 1, at))
                return false;
            at++;
        }
    }
    size_t sep_len = std::strlen(separator);
    if (sep_len > 0 && !dos_write_at(spool, separator, sep_len, at))
        return false;
    at += static_cast<int64_t>(sep_len);
    int64_t len = dos_size(scratch);
    return len >= 0 && copy_range(scratch, 0, spool, at, len) >= 0;
}

}  // namespace

int deliver_message(const deliver_request& request)
{
    // Postfix bounds what its agents write (mailbox_size_limit): a spool
    // that would grow past it must be cut back, not left half-written.
    fail_writes_past_size_limit();
    const char* drive = request.drive ? request.drive : std::getenv("MAIL_DRIVE");
    if (drive == nullptr || drive[0] == '\0') {
        warning("%s", NO_DRIVE);
        return HOST_USAGE;
    }
    host_account account;
    switch (account_by_name(request.user, account)) {
    case ACCOUNT_FOUND: break;
    case ACCOUNT_MISSING: report_warning(request.user, NO_SUCH_USER); return HOST_NO_USER;
    case ACCOUNT_LOOKUP_FAILED: report_warning(request.user, NO_USER_DATABASE, errno); return HOST_TRY_LATER;
    }
    char spool_path[PATH_BUF];
    if (!spool_file_path(spool_path, sizeof spool_path, drive, account.name)) {
        error_report(drive);
        return HOST_TRY_LATER;
    }

    // The drive's folder, opened once and never through a link: the spool,
    // its dotlock and its journal are reached through it alone, so a drive
    // swapped for a link to another's meanwhile leads nowhere.
    folder_handle root;
    if (!folder_open_posix(root, drive)) {
        int err = errno;
        file_facts seen;
        if ((err == ELOOP || err == ENOTDIR) && entry_at(drive, seen) && seen.kind == ENTRY_LINK)
            report_warning(drive, DRIVE_IS_LINK);
        else
            report_warning(drive, NOT_A_DRIVE, err);
        return HOST_TRY_LATER;
    }

    // The message is taken whole before any lock: a slow or broken sender
    // never holds up the reader, nor leaves half a message in the spool.
    dos_file scratch;
    if (!take_message(scratch)) {
        dos_close(scratch);
        folder_close(root);
        return HOST_TRY_LATER;
    }
    char separator[SENDER_MAX + 128] = "";
    if (!filter.has_separator)
        make_separator(separator, sizeof separator, request.sender, filter, std::time(nullptr));

    if (folder_make_file(root, account.name, 0600, &account) < 0) {
        if (errno == EEXIST)
            report_warning(spool_path, NOT_TRUSTED);
        else
            error_report(spool_path);
        dos_close(scratch);
        folder_close(root);
        return HOST_TRY_LATER;
    }

    // The reader's merge holds the spool the same way; a delivery a kill
    // left half-done is cut back first.
    static spool_hold spool;
    spool_status taken = spool_take_in(spool, root, drive, account.name, account.uid, account.gid);
    folder_close(root);
    switch (taken) {
    case SPOOL_HELD: break;
    case SPOOL_LATER: report_warning(spool.path, NOT_LOCKED, spool.err); break;
    case SPOOL_REFUSED: report_warning(spool.path, NOT_TRUSTED); break;
    case SPOOL_JOURNAL: report_warning(spool.journal, spool.journal_problem); break;
    case SPOOL_MISSING:
    case SPOOL_FAILED: error_report_errno(spool.path, spool.err); break;
    }
    if (taken != SPOOL_HELD) {
        dos_close(scratch);
        return HOST_TRY_LATER;
    }

    // The journal first: a kill during the append leaves it for the next
    // holder, who cuts the append back.
    int status = HOST_OK;
    if (!spool_append_begin(spool)) {
        error_report_errno(spool.journal, spool.err);
        status = HOST_TRY_LATER;
    } else if (!append(spool.file, spool.size, separator, scratch) || !dos_sync(spool.file) ||
               !spool_append_done(spool)) {
        int err = errno;
        error_report_errno(spool.path, err);
        if (!spool_append_undo(spool))
            report_warning(spool.path, NOT_CUT_BACK, spool.err);
        status = HOST_TRY_LATER;
    }
    // After the sync, a failing close cannot have lost the message: the
    // spool keeps it.
    spool_release(spool);
    dos_close(scratch);
    return status;
}
