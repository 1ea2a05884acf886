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

#include "common/records.h"
#include "common/report.h"
#include "common/text.h"
#include "host/exits.h"
#include "host/queue.h"
#include "platform/drive.h"
#include "platform/file.h"
#include "platform/fsops.h"
#include "platform/host_fs.h"
#include "platform/locks.h"
#include "platform/mailfile.h"
#include "platform/pipe_spawn.h"
#include "store/paths.h"

namespace {

constexpr const char* DEFAULT_SENDMAIL = "/usr/sbin/sendmail";
constexpr const char* NO_DRIVE = "collect: no mail drive: give --drive DIR, --drives ROOT or set MAIL_DRIVE";
constexpr const char* SENT_LINE = "%s: sent to %s as %s";
constexpr const char* KEPT_LINE = "%s: kept for the next pass, to %s: %s";
constexpr const char* KEPT_NO_RECIPIENT = "%s: kept for the next pass: a message at byte %lld has no recipient";
constexpr const char* KEPT_NOT_A_MESSAGE = "%s: kept for the next pass: no To: line at byte %lld";
constexpr const char* REFUSED_LINE = "%s: refused: %s";
constexpr const char* NOT_PLAIN = "not a plain file with one name";
constexpr const char* NO_OWNER_ACCOUNT = "its owner has no account";
constexpr const char* OWNER_MISMATCH = "owned by %s, not by the user of its name";
constexpr const char* NO_SUCH_USER = "no user of its name";
constexpr const char* NO_USER_DATABASE = "the user database cannot be read";
constexpr const char* NOT_RECORDED = "%s: how far it was sent cannot be recorded: %s";
constexpr const char* NOT_REMOVED = "%s: sent, but cannot be removed: %s";

// A piece of the queue file; the reader's lines are far shorter.
constexpr size_t PIECE_LIMIT = 1u << 16;
char piece[PIECE_LIMIT + 1];

constexpr size_t ADDRESS_BUF = PIECE_LIMIT;
char address[ADDRESS_BUF];

volatile std::sig_atomic_t stop_requested = 0;

void on_stop_signal(int) { stop_requested = 1; }

void say(const char* line)
{
    error_line(line);
}

void sayf_path(const char* format, const char* path, const char* a, const char* b = "")
{
    char line[PATH_BUF + ADDRESS_BUF + 512];
    std::snprintf(line, sizeof line, format, path, a, b);
    say(line);
}

const char* sendmail_program()
{
    const char* s = std::getenv("SENDMAIL");
    return s != nullptr && s[0] != '\0' ? s : DEFAULT_SENDMAIL;
}

// Why a submission failed, in words.
void failure_text(int status, int write_err, int start_err, char* out, size_t outsize)
{
    if (start_err != 0)
        std::snprintf(out, outsize, "%s cannot be started: %s", sendmail_program(),
                      std::strerror(start_err));
    else if (status > 128)
        std::snprintf(out, outsize, "%s was ended by signal %d", sendmail_program(), status - 128);
    else if (status > 0)
        std::snprintf(out, outsize, "%s ended with status %d", sendmail_program(), status);
    else if (status < 0)
        std::snprintf(out, outsize, "%s cannot be waited for", sendmail_program());
    else
        std::snprintf(out, outsize, "%s stopped reading: %s", sendmail_program(),
                      std::strerror(write_err));
}

struct folder_names {
    std::vector<std::string> names;
};

void add_name(const char* name, void* ctx)
{
    static_cast<folder_names*>(ctx)->names.emplace_back(name);
}

// The send folder's entry by its name, as a DOS path on the drive.
bool entry_path(char* out, size_t outsize, const char* name)
{
    return join_path(out, outsize, send_folder, name);
}

// What a queue file's messages go out as: the user of its name, who must
// own it; a temporary-named file goes out as its owner.
bool sender_for(const char* name, const entry_info& info, const char* shown, host_account& sender)
{
    char reason[ACCOUNT_NAME_SIZE + 128];
    if (is_temp_name(name)) {
        switch (account_by_uid(info.uid, sender)) {
        case ACCOUNT_FOUND: return true;
        case ACCOUNT_MISSING: sayf_path(REFUSED_LINE, shown, NO_OWNER_ACCOUNT); return false;
        case ACCOUNT_LOOKUP_FAILED: sayf_path(REFUSED_LINE, shown, NO_USER_DATABASE); return false;
        }
        return false;
    }
    switch (account_by_name(name, sender)) {
    case ACCOUNT_FOUND: break;
    case ACCOUNT_MISSING: sayf_path(REFUSED_LINE, shown, NO_SUCH_USER); return false;
    case ACCOUNT_LOOKUP_FAILED: sayf_path(REFUSED_LINE, shown, NO_USER_DATABASE); return false;
    }
    if (sender.uid != info.uid) {
        host_account owner;
        if (account_by_uid(info.uid, owner) == ACCOUNT_FOUND)
            std::snprintf(reason, sizeof reason, OWNER_MISMATCH, owner.name);
        else
            std::snprintf(reason, sizeof reason, OWNER_MISMATCH, std::to_string(info.uid).c_str());
        sayf_path(REFUSED_LINE, shown, reason);
        return false;
    }
    return true;
}

bool plain_file(const entry_info& info)
{
    return info.kind == ENTRY_FILE && info.links == 1;
}

// One claimed file, from its recorded offset on. True when all of it was
// handed on and it is gone; false when anything is kept (said), or another
// collect is working on it (not said: *busy).
struct claim {
    char name[PATH_BUF];   // the name before the claim
    char path[PATH_BUF];   // the claim's DOS path
    char shown[PATH_BUF];  // the host path of the file before the claim
    int64_t offset = 0;
};

bool record(claim& c, int64_t next)
{
    char entry[PATH_BUF], path[PATH_BUF];
    if (!make_claim_name(entry, sizeof entry, next, c.name) || !entry_path(path, sizeof path, entry)) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (dos_rename(c.path, path) != 0)
        return false;
    std::strcpy(c.path, path);
    c.offset = next;
    return dos_sync_folder(c.path) == 0;
}

// Hands one message, whose To line is in piece (len bytes), to sendmail,
// reading on until the next message or the end. *next_len is the length of
// the piece that begins the next message (left in piece), 0 at the end.
bool submit_one(dos_file& f, size_t len, const host_account& sender, const claim& c,
                int64_t at, int64_t& next_at, size_t& next_len, bool& read_failed)
{
    next_len = 0;
    read_failed = false;
    bool whole_line = piece[len - 1] == '\n';
    if (!whole_line || !recipient_of(piece, len, address, sizeof address)) {
        char line[PATH_BUF + 128];
        std::snprintf(line, sizeof line, KEPT_NO_RECIPIENT, c.shown, static_cast<long long>(at));
        say(line);
        return false;
    }
    const char* program = sendmail_program();
    char arg_i[] = "-i", arg_f[] = "-f", arg_end[] = "--";
    char* argv[] = {const_cast<char*>(program), arg_i, arg_f, const_cast<char*>(sender.name),
                    arg_end, address, nullptr};
    fed_program p;
    int start_err = 0, write_err = 0;
    bool writing = true;
    if (!feed_start(p, program, argv)) {
        start_err = errno;
        writing = false;
    }
    if (writing && !feed_write(p, piece, len)) {
        write_err = errno;
        writing = false;
    }

    shape_state state = SHAPE_AFTER_TO;
    int64_t pos = at + static_cast<int64_t>(len);
    bool line_start = true;
    for (;;) {
        size_t n = dos_read_piece(f, piece, PIECE_LIMIT);
        if (n == 0) {
            if (dos_read_failed(f))
                read_failed = true;
            break;
        }
        if (line_start && begins_message(piece, n)) {
            next_len = n;
            break;
        }
        if (line_start && needs_empty_line_before(state, piece, n) && writing &&
            !feed_write(p, "\n", 1)) {
            write_err = errno;
            writing = false;
        }
        if (writing && !feed_write(p, piece, n)) {
            write_err = errno;
            writing = false;
        }
        line_start = piece[n - 1] == '\n';
        pos += static_cast<int64_t>(n);
    }
    next_at = pos;

    int status = start_err == 0 ? feed_finish(p) : -1;
    if (start_err == 0 && status == 0 && write_err == 0 && !read_failed) {
        sayf_path(SENT_LINE, c.shown, address, sender.name);
        return true;
    }
    char why[512];
    if (read_failed && start_err == 0 && status == 0 && write_err == 0)
        std::snprintf(why, sizeof why, "the file cannot be read: %s", std::strerror(errno));
    else
        failure_text(start_err == 0 ? status : -1, write_err, start_err, why, sizeof why);
    sayf_path(KEPT_LINE, c.shown, address, why);
    return false;
}

bool send_claim(claim& c, bool& busy)
{
    busy = false;
    entry_info path_info;
    if (!entry_at(c.path, path_info) || !plain_file(path_info)) {
        sayf_path(REFUSED_LINE, c.shown, NOT_PLAIN);
        return false;
    }
    static dos_file f;
    if (!mail_open(f, c.path, "r+b")) {
        if (errno == ENOENT) {
            busy = true;  // finished by another collect meanwhile
            return false;
        }
        if (errno == ELOOP || errno == EMLINK || errno == EISDIR || errno == ENODEV)
            sayf_path(REFUSED_LINE, c.shown, NOT_PLAIN);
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
    entry_info info;
    bool same = entry_of(f, info) && entry_at(c.path, path_info) && plain_file(info) &&
                path_info.kind == ENTRY_FILE && path_info.inode == info.inode &&
                path_info.device == info.device;
    if (!same) {
        dos_close(f);
        if (path_info.kind == ENTRY_MISSING) {
            busy = true;
            return false;
        }
        sayf_path(REFUSED_LINE, c.shown, NOT_PLAIN);
        return false;
    }
    host_account sender;
    if (!sender_for(c.name, info, c.shown, sender)) {
        dos_close(f);
        return false;
    }
    if (c.offset > info.size || !dos_seek(f, c.offset)) {
        char line[PATH_BUF + 128];
        std::snprintf(line, sizeof line, KEPT_NOT_A_MESSAGE, c.shown, static_cast<long long>(c.offset));
        say(line);
        dos_close(f);
        return false;
    }

    size_t len = dos_read_piece(f, piece, PIECE_LIMIT);
    int64_t at = c.offset;
    bool all_sent = false;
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
            char line[PATH_BUF + 128];
            std::snprintf(line, sizeof line, KEPT_NOT_A_MESSAGE, c.shown, static_cast<long long>(at));
            say(line);
            break;
        }
        if (stop_requested)
            break;
        int64_t next_at = 0;
        size_t next_len = 0;
        bool read_failed = false;
        if (!submit_one(f, len, sender, c, at, next_at, next_len, read_failed))
            break;
        // Recorded at the end too: should the removal fail, the next pass
        // finds nothing left to send.
        if (!record(c, next_at)) {
            sayf_path(NOT_RECORDED, c.shown, std::strerror(errno));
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
    if (all_sent) {
        if (dos_remove(c.path) == 0 && dos_sync_folder(c.path) == 0)
            gone = true;
        else
            sayf_path(NOT_REMOVED, c.shown, std::strerror(errno));
    }
    dos_close(f);
    return gone;
}

// Sets c up for the entry of the send folder name (before the claim) at
// offset, the claim being entry.
bool set_claim(claim& c, const char* name, const char* entry, int64_t offset)
{
    char dos_original[PATH_BUF];
    if (std::strlen(name) >= sizeof c.name || !entry_path(c.path, sizeof c.path, entry) ||
        !entry_path(dos_original, sizeof dos_original, name) ||
        !host_path(dos_original, c.shown, sizeof c.shown))
        return false;
    std::strcpy(c.name, name);
    c.offset = offset;
    return true;
}

bool blocked(const std::vector<std::string>& names, const char* name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// One pass over the send folder of the drive MAIL_DRIVE names. False when
// anything was kept or refused.
bool collect_folder(int stranded_after)
{
    folder_names listing;
    if (!list_folder(send_folder, add_name, &listing)) {
        int err = errno;
        char shown[PATH_BUF];
        if (!host_path(send_folder, shown, sizeof shown))
            copy_cut(shown, sizeof shown, send_folder);
        size_t len = std::strlen(shown);
        if (len > 1 && shown[len - 1] == '/')
            shown[len - 1] = '\0';
        error_report_errno(shown, err);
        return false;
    }
    std::sort(listing.names.begin(), listing.names.end());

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
        if (!set_claim(c, name, entry.c_str(), offset))
            continue;
        if (!send_claim(c, busy)) {
            waiting.emplace_back(name);
            if (!busy)
                complete = false;
        }
        if (stop_requested)
            return complete;
    }

    // Stranded temporary files first: they hold what was queued before any
    // file that has its mailbox's name now.
    for (int pass = 0; pass < 2; pass++) {
        for (const auto& entry : listing.names) {
            const char* name = entry.c_str();
            bool temp = is_temp_name(name);
            if ((pass == 0) != temp || (!temp && !is_queue_name(name)) || blocked(waiting, name))
                continue;
            char path[PATH_BUF], shown[PATH_BUF];
            if (!entry_path(path, sizeof path, name) || !host_path(path, shown, sizeof shown))
                continue;
            entry_info info;
            if (!entry_at(path, info) || info.kind == ENTRY_MISSING)
                continue;
            if (!plain_file(info)) {
                sayf_path(REFUSED_LINE, shown, NOT_PLAIN);
                complete = false;
                continue;
            }
            if (temp) {
                if (std::time(nullptr) - info.changed < stranded_after)
                    continue;
                if (lock_held_elsewhere(path) != 0)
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
                !set_claim(c, name, entry_name, 0))
                continue;
            // The reader may take it first, to append: then it is its.
            if (dos_rename(path, c.path) != 0) {
                if (errno != ENOENT && errno != EEXIST) {
                    error_report(shown);
                    complete = false;
                }
                continue;
            }
            dos_sync_folder(c.path);
            bool busy = false;
            if (!send_claim(c, busy) && !busy)
                complete = false;
            if (stop_requested)
                return complete;
        }
    }
    return complete;
}

// Every drive ROOT/<user> with a send folder, in name order.
bool collect_drives(const char* root, int stranded_after)
{
    folder_names listing;
    if (!list_folder(root, add_name, &listing)) {
        error_report(root);
        return false;
    }
    std::sort(listing.names.begin(), listing.names.end());
    bool complete = true;
    for (const auto& entry : listing.names) {
        if (entry[0] == '.')
            continue;
        char drive[PATH_BUF], with_slash[PATH_BUF];
        if (!join_path(with_slash, sizeof with_slash, root, "/") ||
            !join_path(drive, sizeof drive, with_slash, entry.c_str()))
            continue;
        entry_info info;
        if (!entry_at(drive, info) || info.kind != ENTRY_FOLDER)
            continue;
        if (::setenv("MAIL_DRIVE", drive, 1) != 0) {
            error_report(drive);
            complete = false;
            continue;
        }
        entry_info send;
        if (!entry_at(send_folder, send) || send.kind != ENTRY_FOLDER)
            continue;
        if (!collect_folder(stranded_after))
            complete = false;
        if (stop_requested)
            break;
    }
    return complete;
}

bool one_pass(const char* drive, const char* root, int stranded_after)
{
    if (root != nullptr)
        return collect_drives(root, stranded_after);
    if (::setenv("MAIL_DRIVE", drive, 1) != 0) {
        error_report(drive);
        return false;
    }
    return collect_folder(stranded_after);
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
        error_line(NO_DRIVE);
        return HOST_USAGE;
    }
    stop_requested = 0;
    catch_stop_signals();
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
