#include "host/collect.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "common/report.h"
#include "common/text.h"
#include "host/exits.h"
#include "host/message_headers.h"
#include "host/queue_reader.h"
#include "host/sendmail.h"
#include "platform/accounts.h"
#include "platform/as_user.h"
#include "platform/bulk.h"
#include "platform/facts.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/locks.h"
#include "platform/mailfile.h"
#include "store/drive_files.h"
#include "store/send_folder.h"

namespace {

constexpr const char* NO_DRIVE = "collect: no mail drive: give --drive DIR, --drives ROOT or set MAIL_DRIVE";
constexpr const char* KEPT_NOT_A_MESSAGE = "%s: kept for the next pass: no To: line at byte %lld";
constexpr const char* REFUSED_LINE = "%s: refused: %s";
constexpr const char* NOT_PLAIN = "not a plain file with one name";
constexpr const char* NO_OWNER_ACCOUNT = "its owner has no account";
constexpr const char* OWNER_MISMATCH = "%s: refused: owned by %s, not by the user of its name";
constexpr const char* NO_SUCH_USER = "no user of its name";
constexpr const char* NO_USER_DATABASE = "the user database cannot be read";
constexpr const char* NOT_RECORDED = "how far it was sent cannot be recorded";
constexpr const char* NO_ROOM_TO_RECORD = "kept for the next pass: how far it is sent cannot be recorded";
constexpr const char* PROGRESS_NOT_OURS = "its progress file is not a plain file of this user";
constexpr const char* NOT_REMOVED = "sent, but cannot be removed";
constexpr const char* LEFT_TO_READER =
    "%s: left for mdmail: a message in it was cut short, and mdmail's next run takes it back";
constexpr const char* FOREIGN_TEMP = "%s: left alone: a file of %s, not of %s, who runs this";
constexpr const char* NOT_DROPPED = "%s: skipped: cannot act as its owner %s: %s";
constexpr const char* NO_DRIVE_OWNER = "%s: skipped: its owner has no account";

// The piece being read of the claim; submit_one reads on in it.
char piece[PIECE_LIMIT + 1];

volatile std::sig_atomic_t stop_requested = 0;

void on_stop_signal(int) { stop_requested = 1; }

struct name_list {
    std::vector<std::string> names;
};

void add_name(const char* name, void* ctx)
{
    static_cast<name_list*>(ctx)->names.emplace_back(name);
}

// One drive's send folder, by handles opened once without following a link,
// and what its queue journals name.
struct drive_pass {
    folder_handle send;
    folder_handle saved;
    char shown[PATH_BUF];  // the send folder's POSIX path, for what is said
    int stranded_after = STRANDED_AFTER_SECONDS;
    std::vector<std::string> journalled;  // temporary names with a journal
    std::vector<file_facts> appended_to;  // queue files a journal names
};

// The POSIX path of an entry of the send folder, as it is said.
void shown_entry(const drive_pass& d, const char* name, char* out, size_t outsize)
{
    // Cut where it does not fit: it is only said.
    if (std::snprintf(out, outsize, "%s/%s", d.shown, name) < 0)
        out[0] = '\0';
}

// What a queue file's messages go out as: the user of its name, who must
// own it; a temporary-named file goes out as its owner.
bool sender_for(const char* name, const file_facts& info, const char* shown, host_account& sender)
{
    if (is_temp_name(name)) {
        switch (account_by_uid(info.uid, sender)) {
        case ACCOUNT_FOUND: return true;
        case ACCOUNT_MISSING: warning(REFUSED_LINE, shown, NO_OWNER_ACCOUNT); return false;
        case ACCOUNT_LOOKUP_FAILED: warning(REFUSED_LINE, shown, NO_USER_DATABASE); return false;
        }
        return false;
    }
    switch (account_by_name(name, sender)) {
    case ACCOUNT_FOUND: break;
    case ACCOUNT_MISSING: warning(REFUSED_LINE, shown, NO_SUCH_USER); return false;
    case ACCOUNT_LOOKUP_FAILED: warning(REFUSED_LINE, shown, NO_USER_DATABASE); return false;
    }
    if (sender.uid != info.uid) {
        host_account owner;
        if (account_by_uid(info.uid, owner) == ACCOUNT_FOUND)
            warning(OWNER_MISMATCH, shown, owner.name);
        else
            warning(OWNER_MISMATCH, shown, std::to_string(info.uid).c_str());
        return false;
    }
    return true;
}

bool plain_file(const file_facts& info)
{
    return info.kind == ENTRY_FILE && info.links == 1;
}

// One claimed file, handed on from its recorded offset, and the progress
// file that records how far.
struct claim {
    const drive_pass* drive = nullptr;
    char name[PATH_BUF];   // the name before the claim
    char entry[PATH_BUF];  // the claim's name in the send folder
    char shown[PATH_BUF];  // the POSIX path of the file before the claim
    int64_t offset = 0;
    file_facts id;         // the claim's
    dos_file progress;     // its progress file, once open
    uint64_t seq = 0;      // of the slot last written
    bool refused = false;  // a message of it was refused (said)
};

// How far the claim was handed on, from its progress file when that is
// ours and names this claim; the claim name's offset else. Leaves the
// progress file open for record. False when one is there that is not ours
// to go by (another user's, a link): nothing may be sent then, as nothing
// sent could be recorded.
bool resume(claim& c, const file_facts& info)
{
    char entry[PATH_BUF];
    if (!make_progress_name(c.entry, entry, sizeof entry))
        return false;
    if (!folder_open_file(c.progress, c.drive->send, entry, "r+b", OPEN_MAIL | OPEN_OWNED))
        return errno == ENOENT;
    for (int64_t slot = 0; slot < 2; slot++) {
        char bytes[PROGRESS_SLOT];
        int64_t n = dos_read_block(c.progress, slot * static_cast<int64_t>(PROGRESS_SLOT), bytes, sizeof bytes);
        claim_progress p = parse_progress_slot(bytes, n > 0 ? static_cast<size_t>(n) : 0);
        if (same_file(p.claim, c.id) &&
            p.seq >= c.seq && p.offset >= c.offset && p.offset <= info.size) {
            c.seq = p.seq;
            c.offset = p.offset;
        }
    }
    return true;
}

// The progress file made, or the one resumed, with both its slots' room
// taken on the disk: a full drive must fail here, before anything is handed
// on, rather than at the record after a message went. Bytes already there
// are kept; the rest is line feeds, which no slot parses as.
bool make_room_to_record(claim& c)
{
    int64_t have = 0;
    if (c.progress.fp == nullptr) {
        char entry[PATH_BUF];
        if (!make_progress_name(c.entry, entry, sizeof entry)) {
            errno = ENAMETOOLONG;
            return false;
        }
        if (!folder_open_file(c.progress, c.drive->send, entry, "w+b", OPEN_MAIL | OPEN_NEW) ||
            folder_sync(c.drive->send) != 0)
            return false;
    } else if ((have = dos_size(c.progress)) < 0) {
        return false;
    }
    constexpr int64_t ROOM = 2 * static_cast<int64_t>(PROGRESS_SLOT);
    if (have >= ROOM)
        return true;
    char fill[2 * PROGRESS_SLOT];
    std::memset(fill, '\n', sizeof fill);
    return dos_write_at(c.progress, fill, static_cast<size_t>(ROOM - have), have) && dos_sync(c.progress);
}

// Records that all before next was handed on: one small write, forced to
// the disk, in the slot the last one did not use, inside the room that
// make_room_to_record took.
bool record(claim& c, int64_t next)
{
    claim_progress p{c.seq + 1, next, c.id};
    char slot[PROGRESS_SLOT];
    progress_slot(slot, p);
    if (!dos_write_at(c.progress, slot, sizeof slot, static_cast<int64_t>(p.seq % 2 * PROGRESS_SLOT)) ||
        !dos_sync(c.progress))
        return false;
    c.seq = p.seq;
    c.offset = next;
    return true;
}

// Removes the progress file of the claim entry; true when there is none left.
bool drop_progress(const folder_handle& send, const char* entry)
{
    char name[PATH_BUF];
    return make_progress_name(entry, name, sizeof name) &&
           (folder_unlink(send, name) == 0 || errno == ENOENT);
}

// A claim that stops short takes its progress into its name, so that what
// rests between passes is the claim alone. Until the rename, the progress
// file tells; after it, the file is an orphan the next pass removes.
void settle(claim& c)
{
    if (c.progress.fp == nullptr)
        return;
    dos_close(c.progress);
    const folder_handle& send = c.drive->send;
    char before[PATH_BUF], entry[PATH_BUF];
    std::strcpy(before, c.entry);
    if (make_claim_name(entry, sizeof entry, c.offset, c.name) && std::strcmp(entry, c.entry) != 0) {
        if (folder_rename(send, c.entry, entry) != 0 || folder_sync(send) != 0)
            return;
        std::strcpy(c.entry, entry);
    }
    if (drop_progress(send, before))
        folder_sync(send);
}

// Hands the claim on from its recorded offset. True when all of it was
// handed on and it is gone; false when anything is kept (said), or another
// collect is working on it (not said: busy).
bool send_claim(claim& c, bool& busy)
{
    busy = false;
    const folder_handle& send = c.drive->send;
    file_facts path_info;
    if (!folder_entry(send, c.entry, path_info) || !plain_file(path_info)) {
        warning(REFUSED_LINE, c.shown, NOT_PLAIN);
        return false;
    }
    dos_file f;
    if (!folder_open_file(f, send, c.entry, "r+b", OPEN_MAIL)) {
        if (errno == ENOENT) {
            busy = true;  // finished by another collect meanwhile
            return false;
        }
        if (refused_file(errno, REFUSED_MAIL))
            warning(REFUSED_LINE, c.shown, NOT_PLAIN);
        else
            error_report(c.shown);
        return false;
    }
    // A second collect at work on the same claim holds its lock.
    if (!write_lock(f, 0)) {
        int err = errno;
        dos_close(f);
        if (err == EAGAIN || err == EACCES) {
            busy = true;
            return false;
        }
        error_report_errno(c.shown, err);
        return false;
    }
    // The claim may have moved on (recorded further, or finished) while we
    // opened it: only the file still under this name is ours to send.
    file_facts info;
    bool same = dos_file_facts(f, info) && folder_entry(send, c.entry, path_info) && plain_file(info) &&
                path_info.kind == ENTRY_FILE && same_file(path_info, info);
    if (!same) {
        dos_close(f);
        if (path_info.kind == ENTRY_MISSING) {
            busy = true;
            return false;
        }
        warning(REFUSED_LINE, c.shown, NOT_PLAIN);
        return false;
    }
    host_account sender;
    if (!sender_for(c.name, info, c.shown, sender)) {
        dos_close(f);
        return false;
    }
    c.id = dos_identity(f);
    if (!resume(c, info)) {
        warning(REFUSED_LINE, c.shown, PROGRESS_NOT_OURS);
        dos_close(f);
        return false;
    }
    if (c.offset > info.size || !dos_seek(f, c.offset)) {
        warning(KEPT_NOT_A_MESSAGE, c.shown, static_cast<long long>(c.offset));
        dos_close(c.progress);
        dos_close(f);
        return false;
    }

    size_t len = dos_read_piece(f, piece, PIECE_LIMIT);
    int64_t at = c.offset;
    bool all_sent = false;
    bool room_taken = false;
    for (;;) {
        if (len == 0) {
            if (dos_read_failed(f)) {
                error_report(c.shown);
                break;
            }
            all_sent = true;
            break;
        }
        if (!begins_message(piece, len)) {
            warning(KEPT_NOT_A_MESSAGE, c.shown, static_cast<long long>(at));
            break;
        }
        if (stop_requested)
            break;
        if (!room_taken) {
            if (!make_room_to_record(c)) {
                report_warning(c.shown, NO_ROOM_TO_RECORD, errno);
                break;
            }
            room_taken = true;
        }
        int64_t next_at = 0;
        size_t next_len = 0;
        bool read_failed = false;
        submit_result sent = submit_one(f, piece, len, sender, c.shown, at, next_at, next_len, read_failed);
        if (sent == SUBMIT_KEPT)
            break;
        if (sent == SUBMIT_REFUSED)
            c.refused = true;
        // Recorded at the end too: should the removal fail, the next pass
        // finds nothing left to send.
        if (!record(c, next_at)) {
            report_warning(c.shown, NOT_RECORDED, errno);
            break;
        }
        if (next_len == 0) {
            all_sent = true;
            break;
        }
        at = next_at;
        len = next_len;
    }
    bool gone = false;
    // The claim first: a progress file without its claim is taken away by
    // the next pass before it claims anything.
    if (all_sent) {
        if (folder_unlink(send, c.entry) == 0 && drop_progress(send, c.entry) && folder_sync(send) == 0)
            gone = true;
        else
            report_warning(c.shown, NOT_REMOVED, errno);
    }
    if (!all_sent)
        settle(c);
    dos_close(c.progress);
    dos_close(f);
    return gone;
}

// Sets c up for the entry of the send folder name (before the claim) at
// offset, the claim being entry.
bool set_claim(claim& c, const drive_pass& d, const char* name, const char* entry, int64_t offset)
{
    if (std::strlen(name) >= sizeof c.name || std::strlen(entry) >= sizeof c.entry)
        return false;
    c.drive = &d;
    std::strcpy(c.name, name);
    std::strcpy(c.entry, entry);
    shown_entry(d, name, c.shown, sizeof c.shown);
    c.offset = offset;
    return true;
}

bool blocked(const std::vector<std::string>& names, const char* name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The queue journals of the saved folder: a temporary-named file with one,
// and a queue file one names as appended to, were left half written by a
// killed mdmail, whose next run cuts them back. They are left to it.
void read_journals(drive_pass& d)
{
    d.journalled.clear();
    d.appended_to.clear();
    name_list names;
    if (!folder_is_open(d.saved) || !folder_names(d.saved, add_name, &names))
        return;
    for (const auto& entry : names.names) {
        char temp[TEMP_NAME_SIZE];
        if (!parse_queue_journal_name(entry.c_str(), temp))
            continue;
        d.journalled.emplace_back(temp);
        dos_file j;
        if (!folder_open_file(j, d.saved, entry.c_str(), "rb", OPEN_MAIL))
            continue;
        char text[512];
        size_t used = 0, n = 0;
        int records = 0;
        while (used < sizeof text - 1 && (n = dos_read_piece(j, text + used, sizeof text - 1 - used)) > 0) {
            used += n;
            records++;
        }
        dos_close(j);
        queue_journal q = parse_queue_journal(text, records);
        if (q.kind == queue_journal::APPEND)
            d.appended_to.push_back(q.queue);
    }
}

bool journal_names_file(const drive_pass& d, const char* name, const file_facts& info)
{
    if (is_temp_name(name))
        return std::find(d.journalled.begin(), d.journalled.end(), name) != d.journalled.end();
    for (const auto& id : d.appended_to)
        if (same_file(id, info))
            return true;
    return false;
}

// Progress files whose claim is gone: left by a pass that ended between
// the two removals.
void drop_orphan_progress(const drive_pass& d, const std::vector<std::string>& names)
{
    bool dropped = false;
    for (const auto& entry : names) {
        char claim_entry[PATH_BUF];
        if (parse_progress_name(entry.c_str(), claim_entry, sizeof claim_entry) &&
            !std::binary_search(names.begin(), names.end(), std::string(claim_entry)) &&
            folder_unlink(d.send, entry.c_str()) == 0)
            dropped = true;
    }
    if (dropped)
        folder_sync(d.send);
}

// One pass over the drive's send folder. False when anything was kept or
// refused.
bool collect_folder(drive_pass& d)
{
    name_list listing;
    if (!folder_names(d.send, add_name, &listing)) {
        error_report(d.shown);
        return false;
    }
    std::sort(listing.names.begin(), listing.names.end());
    read_journals(d);
    drop_orphan_progress(d, listing.names);

    bool complete = true;
    // Names whose earlier messages still wait: a newer file of the same name
    // must not overtake them.
    std::vector<std::string> waiting;

    for (const auto& entry : listing.names) {
        int64_t offset = 0;
        char name[PATH_BUF];
        if (!parse_claim_name(entry.c_str(), offset, name, sizeof name))
            continue;
        claim c;
        bool busy = false;
        if (!set_claim(c, d, name, entry.c_str(), offset))
            continue;
        if (!send_claim(c, busy)) {
            waiting.emplace_back(name);
            if (!busy)
                complete = false;
        }
        if (c.refused)
            complete = false;
        if (stop_requested)
            return complete;
    }

    // Stranded temporary files first: they hold what was queued before any
    // file that has its mailbox's name now.
    uint32_t me = current_uid();
    for (int pass = 0; pass < 2; pass++) {
        for (const auto& entry : listing.names) {
            const char* name = entry.c_str();
            bool temp = is_temp_name(name);
            if ((pass == 0) != temp || (!temp && !is_queue_name(name)) || blocked(waiting, name))
                continue;
            char shown[PATH_BUF];
            shown_entry(d, name, shown, sizeof shown);
            file_facts info;
            if (!folder_entry(d.send, name, info) || info.kind == ENTRY_MISSING)
                continue;
            if (!plain_file(info)) {
                warning(REFUSED_LINE, shown, NOT_PLAIN);
                complete = false;
                continue;
            }
            if (temp && !is_stranded(std::time(nullptr), info.changed, d.stranded_after,
                                     folder_lock_held_elsewhere(d.send, name)))
                continue;
            if (journal_names_file(d, name, info)) {
                warning(LEFT_TO_READER, shown);
                continue;
            }
            // Only root may send another user's stranded file as that user.
            if (temp && me != 0 && info.uid != me) {
                host_account owner, runner;
                char owner_name[ACCOUNT_NAME_SIZE], runner_name[ACCOUNT_NAME_SIZE];
                copy_cut(owner_name, sizeof owner_name,
                         account_by_uid(info.uid, owner) == ACCOUNT_FOUND ? owner.name
                                                                          : std::to_string(info.uid).c_str());
                copy_cut(runner_name, sizeof runner_name,
                         account_by_uid(me, runner) == ACCOUNT_FOUND ? runner.name
                                                                     : std::to_string(me).c_str());
                warning(FOREIGN_TEMP, shown, owner_name, runner_name);
                continue;
            }
            host_account sender;
            if (!sender_for(name, info, shown, sender)) {
                complete = false;
                continue;
            }
            char entry_name[PATH_BUF];
            claim c;
            if (!make_claim_name(entry_name, sizeof entry_name, 0, name) ||
                !set_claim(c, d, name, name, 0))
                continue;
            // A progress file under the claim's name is an older claim's.
            if (!drop_progress(d.send, entry_name)) {
                error_report(shown);
                complete = false;
                continue;
            }
            // The reader may take it first, to append: then it is its.
            if (folder_rename(d.send, name, entry_name) != 0) {
                if (errno != ENOENT && errno != EEXIST) {
                    error_report(shown);
                    complete = false;
                }
                continue;
            }
            std::strcpy(c.entry, entry_name);
            folder_sync(d.send);
            bool busy = false;
            if ((!send_claim(c, busy) && !busy) || c.refused)
                complete = false;
            if (stop_requested)
                return complete;
        }
    }
    return complete;
}

// A drive by its handle; its send folder missing is said when asked.
struct drive_step {
    const folder_handle* drive = nullptr;
    const char* shown = nullptr;  // the drive's POSIX path
    int stranded_after = STRANDED_AFTER_SECONDS;
    bool say_missing = true;
};

int collect_drive(void* ctx)
{
    const auto& step = *static_cast<const drive_step*>(ctx);
    drive_pass d;
    d.stranded_after = step.stranded_after;
    std::snprintf(d.shown, sizeof d.shown, "%s/%s", step.shown, SEND_FOLDER_NAME);
    if (!folder_open_in(d.send, *step.drive, SEND_FOLDER_NAME)) {
        if (!step.say_missing && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP))
            return HOST_OK;
        error_report(d.shown);
        return HOST_INCOMPLETE;
    }
    folder_open_in(d.saved, *step.drive, SAVED_FOLDER_NAME);
    bool complete = collect_folder(d);
    folder_close(d.send);
    folder_close(d.saved);
    return complete ? HOST_OK : HOST_INCOMPLETE;
}

// The POSIX path without its trailing slashes ("/" stays).
std::string plain(const char* path)
{
    std::string p(path);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// Every drive ROOT/<user> with a send folder, in name order, each in a child
// that acts as the drive's owner: the owner of the drive folder (a drive
// that root owns is root's, and handled as root).
bool collect_drives(const char* root, int stranded_after)
{
    std::string shown_root = plain(root);
    folder_handle top;
    name_list listing;
    if (!folder_open_posix(top, shown_root.c_str()) || !folder_names(top, add_name, &listing)) {
        error_report(shown_root.c_str());
        folder_close(top);
        return false;
    }
    std::sort(listing.names.begin(), listing.names.end());
    bool complete = true;
    for (const auto& entry : listing.names) {
        if (entry[0] == '.')
            continue;
        std::string shown = shown_root == "/" ? std::string() : shown_root;
        shown += "/";
        shown += entry;
        folder_handle drive;
        if (!folder_open_in(drive, top, entry.c_str()))
            continue;  // not a folder, or a link: no drive
        file_facts info;
        host_account owner;
        if (!folder_entry(top, entry.c_str(), info) || info.kind != ENTRY_FOLDER) {
            folder_close(drive);
            continue;
        }
        if (account_by_uid(info.uid, owner) != ACCOUNT_FOUND) {
            warning(NO_DRIVE_OWNER, shown.c_str());
            complete = false;
            folder_close(drive);
            continue;
        }
        drive_step step{&drive, shown.c_str(), stranded_after, false};
        int rc = run_as_user(owner, collect_drive, &step);
        if (rc < 0) {
            warning(NOT_DROPPED, shown.c_str(), owner.name, std::strerror(errno));
        }
        if (rc != HOST_OK)
            complete = false;
        folder_close(drive);
        if (stop_requested)
            break;
    }
    folder_close(top);
    return complete;
}

bool one_pass(const char* drive, const char* root, int stranded_after)
{
    if (root != nullptr)
        return collect_drives(root, stranded_after);
    std::string shown = plain(drive);
    folder_handle h;
    if (!folder_open_posix(h, shown.c_str())) {
        char send[PATH_BUF];
        std::snprintf(send, sizeof send, "%s/%s", shown.c_str(), SEND_FOLDER_NAME);
        error_report(errno == ENOENT ? send : shown.c_str());
        return false;
    }
    drive_step step{&h, shown.c_str(), stranded_after, true};
    bool complete = collect_drive(&step) == HOST_OK;
    folder_close(h);
    return complete;
}

void catch_stop_signals()
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        std::signal(sig, on_stop_signal);
}

}  // namespace

int collect_mail(const collect_request& request)
{
    const char* drive = request.drive;
    if (request.drives == nullptr && drive == nullptr)
        drive = std::getenv("MAIL_DRIVE");
    if (request.drives == nullptr && (drive == nullptr || drive[0] == '\0')) {
        warning("%s", NO_DRIVE);
        return HOST_USAGE;
    }
    stop_requested = 0;
    catch_stop_signals();
    set_sending_domain(mail_domain(request.domain, MAILNAME_FILE));
    bool complete = one_pass(drive, request.drives, request.stranded_after);
    if (request.watch_seconds <= 0)
        return complete ? HOST_OK : HOST_INCOMPLETE;
    while (!stop_requested) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(request.watch_seconds);
        while (!stop_requested && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!stop_requested)
            one_pass(drive, request.drives, request.stranded_after);
    }
    // Stopped on request: whatever waits is resumed by the next start.
    return HOST_OK;
}
