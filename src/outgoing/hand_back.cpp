#include "outgoing/hand_back.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/report.h"
#include "common/text.h"
#include "platform/accounts.h"
#include "platform/bulk.h"
#include "platform/facts.h"
#include "platform/fsops.h"
#include "platform/locks.h"
#include "platform/mailfile.h"
#include "store/drive_files.h"
#include "store/journal.h"
#include "store/send_folder.h"

namespace {

constexpr size_t MAX_HELD = 64;
constexpr size_t COPY_PIECE = 1u << 16;
constexpr const char* FOREIGN_FILE = "another user's file, left alone";
constexpr const char* JOURNAL_NOT_USED = "%s: not acted on: %s; remove it once the queue is as it should be";
constexpr const char* WHY_FOREIGN = "another user's journal, or a file of another user";
constexpr const char* WHY_OTHER_FILE = "it was written for another file";
constexpr const char* WHY_UNUSABLE = "it holds no record this run can trust";

char copy_piece[COPY_PIECE + 1];
char held_piece[COPY_PIECE + 1];

// Appends all of from to to, whose end is at. False with errno.
bool append_file(const dos_file& from, dos_file& to, int64_t at)
{
    int64_t len = dos_size(from);
    return len >= 0 && stop_appending(to) && copy_range(from, 0, to, at, len) >= 0 && dos_sync(to);
}

// The hand-back by appending, the queue file open and locked.
int append_back(dos_file& held, const char* temp_path, const char* journal, dos_file& queue)
{
    int64_t queue_length = dos_size(queue);
    file_facts id = dos_identity(queue);
    if (queue_length < 0 || !facts_known(id))
        return errno ? errno : EIO;
    char record[160];
    if (!append_record(record, sizeof record, queue_length, id, dos_identity(held)))
        return EIO;
    if (!journal_begin(journal, record))
        return errno;
    if (!append_file(held, queue, queue_length)) {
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
    char names[MAX_HELD][TEMP_NAME_SIZE];
    size_t count = 0;
};

void add_temp_name(folder_list& list, const char* name)
{
    if (list.count < MAX_HELD)
        copy_cut(list.names[list.count++], TEMP_NAME_SIZE, name);
}

void collect_temp_names(const char* name, void* context)
{
    if (is_temp_name(name))
        add_temp_name(*static_cast<folder_list*>(context), name);
}

void collect_journal_names(const char* name, void* context)
{
    char temp[TEMP_NAME_SIZE];
    if (parse_queue_journal_name(name, temp))
        add_temp_name(*static_cast<folder_list*>(context), temp);
}

// True when the queue file's bytes from length on are the held file's first
// ones: only what the journalled append could have added.
bool appended_from(dos_file& queue, int64_t length, dos_file& held)
{
    int64_t size = dos_size(queue), held_size = dos_size(held);
    if (size < 0 || held_size < 0 || size - length > held_size)
        return false;
    for (int64_t done = 0; length + done < size;) {
        auto want = static_cast<size_t>(std::min<int64_t>(COPY_PIECE, size - length - done));
        int64_t a = dos_read_block(queue, length + done, copy_piece, want);
        int64_t b = dos_read_block(held, done, held_piece, want);
        if (a <= 0 || a != b || std::memcmp(copy_piece, held_piece, static_cast<size_t>(a)) != 0)
            return false;
        done += a;
    }
    return true;
}

// Undoes what a killed run left half done on the file held under
// temp_name, by the journal j that may act on it. False with errno when it
// could not be undone.
bool undo_by_journal(dos_file& held, const queue_journal& j, const char* queue_path)
{
    if (j.kind == queue_journal::MESSAGE) {
        int64_t size = dos_size(held);
        if (size < 0)
            return false;
        return size <= j.length || dos_cut(held, j.length);
    }
    if (j.kind != queue_journal::APPEND)
        return true;
    dos_file queue;
    if (!open_locked(queue, queue_path, "r+b", LOCK_WAIT_SECONDS, OPEN_MAIL))
        return errno == ENOENT;
    int64_t size = dos_size(queue);
    bool cut = !same_file(dos_identity(queue), j.queue) || size <= j.length ||
               !appended_from(queue, j.length, held) || dos_cut(queue, j.length);
    dos_close(queue);
    return cut;
}

// The journal of the held file, if there is one that may act on it: false
// when there is none or it may not (said in one line).
bool trusted_journal(const char* journal, const dos_file& held, queue_journal& j)
{
    char records[512];
    int n = journal_read(journal, records, sizeof records);
    j = parse_queue_journal(records, n);
    if (n == 0)
        return false;
    file_facts journal_info, held_info;
    if (n < 0 || !entry_at(journal, journal_info) || !dos_file_facts(held, held_info)) {
        error_report(journal);
        return false;
    }
    const char* why = nullptr;
    switch (queue_journal_standing(j, journal_info.uid, dos_identity(held), held_info.uid,
                                   current_uid())) {
    case JOURNAL_APPLIES: return true;
    case JOURNAL_FOREIGN: why = WHY_FOREIGN; break;
    case JOURNAL_NOT_ITS_FILE: why = WHY_OTHER_FILE; break;
    case JOURNAL_UNUSABLE: why = WHY_UNUSABLE; break;
    }
    warning(JOURNAL_NOT_USED, journal, why);
    return false;
}

void say(const char* path, int err)
{
    error_report_errno(path, err);
}

}  // namespace

bool journal_message(const char* journal, int64_t start, const dos_file& held)
{
    char record[128];
    if (!message_record(record, sizeof record, start, dos_identity(held))) {
        errno = EIO;
        return false;
    }
    return journal_begin(journal, record);
}

int hand_back(dos_file& held, const char* temp_path, const char* temp_name, const char* queue_path)
{
    if (dos_rename(temp_path, queue_path) == 0)
        return dos_sync_folder(queue_path) == 0 ? 0 : errno;
    if (errno != EEXIST)
        return errno;
    char journal[PATH_BUF];
    if (!queue_journal_path(journal, sizeof journal, READER_DRIVE, temp_name))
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
    char queue[PATH_BUF];
    if (mailbox_name[0] == '\0' || !queue_file_path(queue, sizeof queue, READER_DRIVE, mailbox_name))
        return;
    char send_folder[PATH_BUF], saved_folder[PATH_BUF];
    if (!send_folder_path(send_folder, sizeof send_folder, READER_DRIVE) ||
        !saved_folder_path(saved_folder, sizeof saved_folder, READER_DRIVE))
        return;
    folder_list held_names, journal_names;
    dos_folder_names(send_folder, collect_temp_names, &held_names);
    dos_folder_names(saved_folder, collect_journal_names, &journal_names);

    for (size_t i = 0; i < held_names.count; i++) {
        const char* name = held_names.names[i];
        char held_path[PATH_BUF], journal[PATH_BUF];
        if (!temp_file_path(held_path, sizeof held_path, READER_DRIVE, name) ||
            !queue_journal_path(journal, sizeof journal, READER_DRIVE, name))
            continue;
        dos_file held;
        if (!mail_open(held, held_path, "r+b"))
            continue;
        // Another user's file in a shared send folder is not ours to queue.
        file_facts info;
        if (!dos_file_facts(held, info) || info.uid != current_uid()) {
            report_warning(held_path, FOREIGN_FILE);
            dos_close(held);
            continue;
        }
        // A live run holds its file locked: it is that run's.
        if (!write_lock(held, 0)) {
            dos_close(held);
            continue;
        }
        queue_journal j;
        bool applies = trusted_journal(journal, held, j);
        int err = applies && !undo_by_journal(held, j, queue) ? errno : 0;
        if (err == 0)
            err = hand_back(held, held_path, name, queue);
        // One that did not apply goes below, once its file is gone.
        if (err == 0 && applies)
            journal_end(journal);
        else if (err != 0)
            say(held_path, err);
        dos_close(held);
    }

    // A journal whose file is gone tells of a step that was finished.
    for (size_t i = 0; i < journal_names.count; i++) {
        const char* name = journal_names.names[i];
        char held_path[PATH_BUF], journal[PATH_BUF];
        dos_file probe;
        if (!temp_file_path(held_path, sizeof held_path, READER_DRIVE, name) ||
            !queue_journal_path(journal, sizeof journal, READER_DRIVE, name))
            continue;
        if (mail_open(probe, held_path, "rb")) {
            dos_close(probe);
            continue;
        }
        if (errno == ENOENT)
            journal_end(journal);
    }
}
