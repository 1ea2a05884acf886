#include "host/deliver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/records.h"
#include "common/report.h"
#include "common/text.h"
#include "host/exits.h"
#include "host/mbox_filter.h"
#include "platform/drive.h"
#include "platform/file.h"
#include "platform/host_fs.h"
#include "platform/locks.h"
#include "platform/mailfile.h"
#include "store/paths.h"

namespace {

constexpr const char* NO_DRIVE = "deliver: no mail drive: give --drive DIR or set MAIL_DRIVE";
constexpr const char* NO_SUCH_USER = "no such user";
constexpr const char* NO_USER_DATABASE = "the user database cannot be read";
constexpr const char* NOT_A_DRIVE = "not a mail drive (mdmail-host init makes one)";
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

void say(const char* name, const char* text, int err)
{
    char line[PATH_BUF + 256];
    if (err != 0)
        std::snprintf(line, sizeof line, "%s: %s: %s", name, text, std::strerror(err));
    else
        std::snprintf(line, sizeof line, "%s: %s", name, text);
    error_line(line);
}

bool to_scratch(void* ctx, const char* data, size_t len)
{
    return dos_write(*static_cast<dos_file*>(ctx), data, len);
}

// The message, filtered, into the scratch file. False after saying why.
bool take_message(dos_file& scratch)
{
    if (!open_scratch(scratch)) {
        say(INPUT_NAME, NO_SCRATCH, errno);
        return false;
    }
    filter_begin(filter, to_scratch, &scratch);
    for (;;) {
        size_t n = std::fread(block, 1, sizeof block, stdin);
        if (n > 0 && !filter_feed(filter, block, n)) {
            say(INPUT_NAME, NO_SCRATCH, errno);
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
        say(INPUT_NAME, NO_SCRATCH, errno);
        return false;
    }
    return true;
}

// The spool is the recipient's own plain file: no link to elsewhere, no
// second name, no other owner; asked again once the lock is held, since the
// name may have changed while we waited.
bool trusted_spool(const dos_file& spool, const char* spool_path, const host_account& owner)
{
    entry_info open_info, path_info;
    if (!entry_of(spool, open_info) || !entry_at(spool_path, path_info))
        return false;
    return open_info.kind == ENTRY_FILE && path_info.kind == ENTRY_FILE &&
           open_info.inode == path_info.inode && open_info.device == path_info.device &&
           open_info.links == 1 && open_info.uid == owner.uid;
}

// Appends separator, a line feed first when the spool's last line lacks
// one, and the scratch's bytes at the spool's end. False with errno.
bool append(const dos_file& spool, int64_t at, const char* separator, const dos_file& scratch)
{
    if (at > 0) {
        char last = '\n';
        if (read_at(spool, &last, 1, at - 1) != 1)
            return false;
        if (last != '\n') {
            if (!write_at(spool, "\n", 1, at))
                return false;
            at++;
        }
    }
    size_t sep_len = std::strlen(separator);
    if (sep_len > 0 && !write_at(spool, separator, sep_len, at))
        return false;
    at += static_cast<int64_t>(sep_len);
    int64_t from = 0;
    for (;;) {
        int64_t n = read_at(scratch, block, sizeof block, from);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!write_at(spool, block, static_cast<size_t>(n), at))
            return false;
        from += n;
        at += n;
    }
}

}  // namespace

int deliver_message(const deliver_request& request)
{
    // Postfix bounds what its agents write (mailbox_size_limit): a spool
    // that would grow past it must be cut back, not left half-written.
    fail_writes_past_size_limit();
    const char* drive = request.drive ? request.drive : std::getenv("MAIL_DRIVE");
    if (drive == nullptr || drive[0] == '\0') {
        error_line(NO_DRIVE);
        return HOST_USAGE;
    }
    host_account account;
    switch (account_by_name(request.user, account)) {
    case ACCOUNT_FOUND: break;
    case ACCOUNT_MISSING: say(request.user, NO_SUCH_USER, 0); return HOST_NO_USER;
    case ACCOUNT_LOOKUP_FAILED: say(request.user, NO_USER_DATABASE, errno); return HOST_TRY_LATER;
    }
    // The drive's paths are the reader's own, with M: standing for the drive.
    if (::setenv("MAIL_DRIVE", drive, 1) != 0) {
        error_report(drive);
        return HOST_TRY_LATER;
    }
    char spool_path[PATH_BUF], spool_host[PATH_BUF];
    if (!join_path(spool_path, sizeof spool_path, mail_root, account.name) ||
        !host_path(spool_path, spool_host, sizeof spool_host)) {
        error_report(drive);
        return HOST_TRY_LATER;
    }

    entry_info root;
    if (!entry_at(mail_root, root) || root.kind != ENTRY_FOLDER) {
        say(drive, NOT_A_DRIVE, root.kind == ENTRY_MISSING ? ENOENT : errno);
        return HOST_TRY_LATER;
    }

    // The message is taken whole before any lock: a slow or broken sender
    // never holds up the reader, nor leaves half a message in the spool.
    static dos_file scratch;
    if (!take_message(scratch)) {
        dos_close(scratch);
        return HOST_TRY_LATER;
    }
    char separator[SENDER_MAX + 128] = "";
    if (!filter.has_separator)
        make_separator(separator, sizeof separator, request.sender, filter, std::time(nullptr));

    if (make_owned_file(spool_path, 0600, account) < 0) {
        if (errno == EEXIST)
            say(spool_host, NOT_TRUSTED, 0);
        else
            error_report(spool_host);
        dos_close(scratch);
        return HOST_TRY_LATER;
    }

    // The reader's merge takes these locks in this order.
    dotlock spool_dotlock;
    if (!dotlock_acquire_host(spool_dotlock, spool_host)) {
        int err = errno;
        // A folder without room for a lock file: the fcntl lock alone serves.
        if (err != EACCES && err != EPERM && err != EROFS) {
            say(spool_host, NOT_LOCKED, err);
            dos_close(scratch);
            return HOST_TRY_LATER;
        }
    }
    static dos_file spool;
    if (!mail_open(spool, spool_path, "r+b")) {
        int err = errno;
        dotlock_release(spool_dotlock);
        dos_close(scratch);
        if (err == ELOOP || err == EMLINK || err == EISDIR || err == ENODEV)
            say(spool_host, NOT_TRUSTED, 0);
        else
            error_report_errno(spool_host, err);
        return HOST_TRY_LATER;
    }
    if (!write_lock(spool)) {
        int err = errno;
        dos_close(spool);
        dotlock_release(spool_dotlock);
        dos_close(scratch);
        if (err == EAGAIN || err == ENOLCK)
            say(spool_host, NOT_LOCKED, err);
        else
            error_report_errno(spool_host, err);
        return HOST_TRY_LATER;
    }

    int status = HOST_OK;
    entry_info before;
    if (!trusted_spool(spool, spool_path, account)) {
        say(spool_host, NOT_TRUSTED, 0);
        status = HOST_TRY_LATER;
    } else if (!entry_of(spool, before)) {
        error_report(spool_host);
        status = HOST_TRY_LATER;
    } else if (!append(spool, before.size, separator, scratch) || !dos_sync(spool)) {
        int err = errno;
        error_report_errno(spool_host, err);
        if (!cut_file(spool, before.size))
            say(spool_host, NOT_CUT_BACK, errno);
        status = HOST_TRY_LATER;
    }
    // After the sync, a failing close cannot have lost the message: the
    // spool keeps it.
    dos_close(spool);
    dotlock_release(spool_dotlock);
    dos_close(scratch);
    return status;
}
