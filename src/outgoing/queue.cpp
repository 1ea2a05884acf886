/*
 * Returns a queue file held under a temporary name to its mailbox name, by rename or by append,
 * and repairs what a killed run left. An append is preceded by a journal record giving the length
 * to cut back to. recover_queue pairs each held file in send_folder with its journal in
 * saved_folder, undoes the unfinished step and then calls hand_back. A journal is ended once its
 * step is complete or undone, so one left beside an existing temporary name means there may be
 * work to undo.
 */
#include "outgoing/queue.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/records.h"
#include "common/report.h"
#include "common/text.h"
#include "platform/fsops.h"
#include "platform/locks.h"
#include "platform/mailfile.h"
#include "store/journal.h"
#include "store/paths.h"

namespace {

constexpr size_t TEMP_NAME_LEN = 8;
constexpr const char* JOURNAL_PREFIX = ".";
constexpr const char* JOURNAL_SUFFIX = ".snd";
// A message being written: the held file's length before it.
constexpr const char* MESSAGE_RECORD = "message %lld";
// A hand-back by appending: the queue file's length and identity before it.
constexpr const char* APPEND_RECORD = "append %lld %llu %llu";
// Names past the 64th are not collected and stay in the folder for a later run.
constexpr size_t MAX_HELD = 64;
constexpr size_t COPY_PIECE = 1u << 16;

char copy_piece[COPY_PIECE + 1];

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool path_in(const char* folder, const char* name, char* out, size_t outsize)
{
    return join_path(out, outsize, folder, name);
}

// Appends all of from (from its start) to to. False with errno.
bool append_file(dos_file& from, dos_file& to)
{
    if (!dos_seek(from, 0))
        return false;
    size_t len;
    // A length of 0 means either the end or a failure, so errno is cleared first and a failure
    // that sets none is reported as EIO.
    errno = 0;
    while ((len = dos_read_piece(from, copy_piece, COPY_PIECE)) > 0)
        if (!dos_write(to, copy_piece, len))
            return false;
    if (dos_read_failed(from)) {
        if (errno == 0)
            errno = EIO;
        return false;
    }
    // The copy is forced to the disk before append_back removes the held file, the other copy of
    // the mail.
    return dos_sync(to);
}

// The hand-back by appending, the queue file open and locked.
int append_back(dos_file& held, const char* temp_path, const char* journal, dos_file& queue)
{
    // Measured under the queue's lock, this is the length that both the failure path below and
    // undo_by_journal cut back to. Device and inode are recorded with it so that a different file
    // later under the same name is not cut.
    int64_t queue_length = dos_size(queue);
    file_identity id = dos_identity(queue);
    if (queue_length < 0 || !id.known)
        return errno ? errno : EIO;
    char record[128];
    std::snprintf(record, sizeof record, APPEND_RECORD, static_cast<long long>(queue_length),
                  id.device, id.inode);
    if (!journal_begin(journal, record))
        return errno;
    if (!append_file(held, queue)) {
        int err = errno;
        // Taken back at once; what cannot be is the next run's to undo.
        if (dos_cut(queue, queue_length))
            journal_end(journal);
        return err;
    }
    // Until the name is gone, the journal tells the next run to undo the
    // append and repeat it.
    if (dos_remove(temp_path) != 0)
        return errno;
    journal_end(journal);
    return 0;
}

struct folder_list {
    char names[MAX_HELD][TEMP_NAME_LEN + 1];
    size_t count = 0;
};

void collect_temp_names(const char* name, void* context)
{
    auto* list = static_cast<folder_list*>(context);
    if (is_held_queue_name(name) && list->count < MAX_HELD)
        copy_cut(list->names[list->count++], TEMP_NAME_LEN + 1, name);
}

// Journals of temporary names: ".<name>.snd".
void collect_journal_names(const char* name, void* context)
{
    size_t prefix = std::strlen(JOURNAL_PREFIX), suffix = std::strlen(JOURNAL_SUFFIX);
    // Testing the length first keeps the suffix comparison inside the string. ".0a1b2c3d.snd" has
    // 1 + 8 + 4 = 13 characters and yields "0a1b2c3d".
    if (std::strlen(name) != prefix + TEMP_NAME_LEN + suffix ||
        std::strncmp(name, JOURNAL_PREFIX, prefix) != 0 ||
        std::strcmp(name + prefix + TEMP_NAME_LEN, JOURNAL_SUFFIX) != 0)
        return;
    char temp[TEMP_NAME_LEN + 1];
    std::memcpy(temp, name + prefix, TEMP_NAME_LEN);
    temp[TEMP_NAME_LEN] = '\0';
    collect_temp_names(temp, context);
}

// Undoes what a killed run left half done on the file held under
// temp_name, by its journal. False with errno when it could not be undone.
bool undo_by_journal(dos_file& held, const char* journal, const char* queue_path)
{
    char records[512];
    int n = journal_read(journal, records, sizeof records);
    if (n < 0)
        return false;
    long long length = 0;
    unsigned long long device = 0, inode = 0;
    // With "message 5000" and a held file of 5300 bytes, the last 300 are cut; a file of 5000
    // bytes or less is left as it is, so the undo can be repeated.
    if (n > 0 && std::sscanf(records, "message %lld end", &length) == 1) {
        int64_t size = dos_size(held);
        if (size < 0)
            return false;
        if (size > length && !dos_cut(held, length))
            return false;
    } else if (n > 0 &&
               std::sscanf(records, "append %lld %llu %llu end", &length, &device, &inode) == 3) {
        dos_file queue;
        // Mode "r+b" does not create a missing file, so ENOENT means there is nothing to cut. If
        // the record says 12000 and a broken-off copy left the queue file at 13800, it goes back
        // to 12000, and hand_back can then append the held file from its start.
        if (open_locked(queue, queue_path, "r+b", LOCK_WAIT_SECONDS, OPEN_MAIL)) {
            file_identity id = dos_identity(queue);
            int64_t size = dos_size(queue);
            bool same = id.known && id.device == device && id.inode == inode;
            bool cut = !same || size <= length || dos_cut(queue, length);
            int err = errno;
            dos_close(queue);
            if (!cut) {
                errno = err;
                return false;
            }
        } else if (errno != ENOENT) {
            return false;
        }
    }
    return true;
}

void say(const char* path, int err)
{
    error_report_errno(path, err);
}

}  // namespace

bool is_held_queue_name(const char* name)
{
    // "0a1b2c3d" passes; "1a2b3c4d" and "0A1B2C3D" do not, as the first character must be 0 and
    // hex letters lower case.
    if (std::strlen(name) != TEMP_NAME_LEN || name[0] != '0')
        return false;
    for (size_t i = 1; i < TEMP_NAME_LEN; i++)
        if (!is_hex_digit(name[i]))
            return false;
    return true;
}

bool message_journal(const char* temp_name, char* out, size_t outsize)
{
    char name[TEMP_NAME_LEN + 16];
    std::snprintf(name, sizeof name, "%s%s%s", JOURNAL_PREFIX, temp_name, JOURNAL_SUFFIX);
    return path_in(saved_folder, name, out, outsize);
}

bool journal_message(const char* journal, int64_t start)
{
    char record[64];
    std::snprintf(record, sizeof record, MESSAGE_RECORD, static_cast<long long>(start));
    return journal_begin(journal, record);
}

int hand_back(dos_file& held, const char* temp_path, const char* temp_name, const char* queue_path)
{
    // The rename has to fail with EEXIST rather than replace a queue file that is there, or the
    // mail in that file would be lost. Any other error ends the hand-back without trying the
    // append.
    if (dos_rename(temp_path, queue_path) == 0)
        return dos_sync_folder(queue_path) == 0 ? 0 : errno;
    if (errno != EEXIST)
        return errno;
    char journal[PATH_BUF];
    if (!message_journal(temp_name, journal, sizeof journal))
        return ENAMETOOLONG;
    dos_file queue;
    if (!open_locked(queue, queue_path, "ab", LOCK_WAIT_SECONDS, OPEN_MAIL))
        return errno;
    int err = mail_file_check(queue);
    if (err == 0)
        err = append_back(held, temp_path, journal, queue);
    dos_close(queue);
    return err;
}

void recover_queue(const char* mailbox_name)
{
    char queue_path[PATH_BUF];
    if (mailbox_name[0] == '\0' || !path_in(send_folder, mailbox_name, queue_path, sizeof queue_path))
        return;
    folder_list held_names, journal_names;
    dos_folder_names(send_folder, collect_temp_names, &held_names);
    dos_folder_names(saved_folder, collect_journal_names, &journal_names);

    for (size_t i = 0; i < held_names.count; i++) {
        const char* name = held_names.names[i];
        char temp_path[PATH_BUF], journal[PATH_BUF];
        if (!path_in(send_folder, name, temp_path, sizeof temp_path) ||
            !message_journal(name, journal, sizeof journal))
            continue;
        dos_file held;
        if (!mail_open(held, temp_path, "r+b"))
            continue;
        // A live run holds its file locked: it is that run's.
        if (!write_lock(held, 0)) {
            dos_close(held);
            continue;
        }
        // The file is handed back only after the undo succeeded; otherwise a half-written message
        // could reach the queue.
        int err = undo_by_journal(held, journal, queue_path) ? 0 : errno;
        if (err == 0)
            err = hand_back(held, temp_path, name, queue_path);
        // The rename route of hand_back leaves the journal in place, so it is ended here. After a
        // failure it is kept, as the next run needs it for the undo.
        if (err == 0)
            journal_end(journal);
        else
            say(temp_path, err);
        dos_close(held);
    }

    // A journal whose file is gone tells of a step that was finished.
    for (size_t i = 0; i < journal_names.count; i++) {
        const char* name = journal_names.names[i];
        char temp_path[PATH_BUF], journal[PATH_BUF];
        dos_file probe;
        if (!path_in(send_folder, name, temp_path, sizeof temp_path) ||
            !message_journal(name, journal, sizeof journal))
            continue;
        if (mail_open(probe, temp_path, "rb")) {
            dos_close(probe);
            continue;
        }
        // Other errors do not prove that the held file is gone, so the journal then stays.
        if (errno == ENOENT)
            journal_end(journal);
    }
}
