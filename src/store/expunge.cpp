#include "store/expunge.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/report.h"
#include "common/text.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/fsops.h"
#include "platform/locks.h"
#include "platform/mailfile.h"
#include "store/listing.h"
#include "store/paths.h"

namespace {

constexpr const char* TEMP_SUFFIX = ".tmp";
constexpr const char* SEPARATOR_PREFIX = "From ";
constexpr const char* NO_TEMP_NOTICE = "\nCannot create temporary file for cleanup procedure!\n";
// Said on the error output when another run holds the mailbox: nothing is
// removed, and the marks are lost with the end of the run.
constexpr const char* LOCK_FAILED_FORMAT = "%s: cannot be locked (%s); no message removed";
// Said when the file no longer holds the messages that were marked.
constexpr const char* CHANGED_FORMAT = "%s: changed since it was listed; no message removed";

// Bytes of the copy read at a time.
constexpr size_t PIECE_LIMIT = 157;

// Gives up the rewrite: the saved mailbox stays as it was and the partial
// copy goes.
[[noreturn]] void abandon(dos_file& saved, dos_file& temp, const char* temp_path,
                          const char* failed_path, int err)
{
    dos_close(temp);
    dos_remove(temp_path);
    dos_close(saved);
    error_report_errno(failed_path, err);
    end_run(9);
}

// True when every marked message, and every one before it, lies where the
// user's listing had it. Appended mail moves nothing; a rewrite by another
// run does, and the marks would then strike other messages.
bool marks_still_apply(const mail_offset* listed, const mail_offset* fresh, int count,
                       const uint16_t* keep_flags)
{
    int last_marked = -1;
    for (int i = 0; i < MAX_MESSAGES; i++)
        if (keep_flags[i] == 0)
            last_marked = i;
    if (last_marked >= count)
        return false;
    for (int i = 0; i <= last_marked; i++)
        if (listed[i] != fresh[i])
            return false;
    return true;
}

// One line on the error output; format holds a %s for the path and, where
// reason is given, one for it.
void say(const char* format, const char* path, const char* reason = nullptr)
{
    char line[PATH_BUF + 256];
    if (reason != nullptr)
        std::snprintf(line, sizeof line, format, path, reason);
    else
        std::snprintf(line, sizeof line, format, path);
    error_line(line);
}

}  // namespace

void expunge_deleted(mail_offset* message_offsets, const uint16_t* keep_flags,
                     const char* mailbox_name)
{
    char saved_path[PATH_BUF];
    char temp_path[PATH_BUF];
    if (!join_path(saved_path, sizeof saved_path, saved_folder, mailbox_name))
        return;
    bool temp_path_ok = join_path(temp_path, sizeof temp_path, saved_path, TEMP_SUFFIX);

    // A mailbox that cannot be opened at all is left alone without a word.
    dos_file probe;
    if (!dos_open(probe, saved_path, "rb"))
        return;
    dos_close(probe);

    // The merge of another run appends under the same lock; without it, mail
    // appended during the copy would be lost by the rename.
    dos_file saved;
    if (!open_locked(saved, saved_path, "r+b")) {
        say(LOCK_FAILED_FORMAT, saved_path, std::strerror(errno));
        return;
    }

    // The table still holds the last listing of all messages, the one the
    // marks were made in.
    mail_offset listed[TABLE_ENTRIES];
    std::memcpy(listed, message_offsets, sizeof listed);
    int count = index_and_list(saved, message_offsets, 0, keep_flags);
    if (!marks_still_apply(listed, message_offsets, count, keep_flags)) {
        say(CHANGED_FORMAT, saved_path);
        dos_close(saved);
        return;
    }

    // A file left over under that name goes first, so that nothing linked to
    // it is emptied; a symbolic link put there afterwards is not followed.
    if (temp_path_ok)
        dos_remove(temp_path);
    dos_file temp;
    if (!temp_path_ok || !dos_open(temp, temp_path, "wb", OPEN_NOFOLLOW)) {
        int err = temp_path_ok ? errno : ENAMETOOLONG;
        dos_close(saved);
        error_report_errno(temp_path_ok ? temp_path : saved_path, err);
        screen_puts(NO_TEMP_NOTICE);
        end_run(9);
    }

    // The copy takes the mailbox's permission bits before any mail is in it.
    struct stat st;
    if (fstat(dos_fd(saved), &st) != 0)
        abandon(saved, temp, temp_path, saved_path, errno);
    if (fchmod(dos_fd(temp), st.st_mode & 07777) != 0)
        abandon(saved, temp, temp_path, temp_path, errno);

    if (!dos_seek(saved, 0))
        abandon(saved, temp, temp_path, saved_path, errno);

    // The keep/drop state changes only where a message begins: at a message
    // of the table (its own mark decides), or at a separator that starts a
    // physical line beyond the table (kept). A "From " that is merely a
    // later piece of a long line does not begin a message, so it never
    // brings back the tail of a dropped one. A piece is cut short at the
    // next table offset, so that every listed message is met at its first
    // byte even where it begins inside a long line.
    char piece[PIECE_LIMIT + 1];
    mail_offset pos = 0;
    bool keep = true;
    bool line_start = true;
    int next = 0;
    errno = 0;
    for (;;) {
        while (next < count && message_offsets[next] < pos)
            next++;
        size_t limit = PIECE_LIMIT;
        if (next < count && message_offsets[next] > pos &&
            static_cast<uint64_t>(message_offsets[next] - pos) < limit)
            limit = static_cast<size_t>(message_offsets[next] - pos);

        size_t len = dos_read_piece(saved, piece, limit);
        if (len == 0)
            break;

        if (next < count && message_offsets[next] == pos) {
            keep = keep_flags[next] != 0;
            next++;
        } else if (line_start && prefix_compare(SEPARATOR_PREFIX, piece) == 0) {
            keep = true;
        }

        pos += static_cast<mail_offset>(len);
        line_start = piece[len - 1] == '\n';

        if (keep && !dos_write(temp, piece, len))
            abandon(saved, temp, temp_path, temp_path, errno);
    }
    if (dos_read_failed(saved))
        abandon(saved, temp, temp_path, saved_path, errno ? errno : EIO);

    if (!dos_sync(temp))
        abandon(saved, temp, temp_path, temp_path, errno);
    if (!dos_close(temp))
        abandon(saved, temp, temp_path, temp_path, errno);

    // One step: at every moment the saved mailbox is either the old file or
    // the complete new one. The lock is held until the new file is in place.
    if (dos_replace(temp_path, saved_path) != 0)
        abandon(saved, temp, temp_path, saved_path, errno);

    dos_close(saved);
}

void discard_expunge_leftover(const char* mailbox_name)
{
    char saved_path[PATH_BUF];
    char temp_path[PATH_BUF];
    if (mailbox_name[0] == '\0' ||
        !join_path(saved_path, sizeof saved_path, saved_folder, mailbox_name) ||
        !join_path(temp_path, sizeof temp_path, saved_path, TEMP_SUFFIX))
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
