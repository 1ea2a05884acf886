#include "outgoing/compose.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/report.h"
#include "common/text.h"
#include "outgoing/editor.h"
#include "outgoing/hand_back.h"
#include "platform/bulk.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/fsops.h"
#include "platform/hold.h"
#include "platform/mailfile.h"
#include "store/drive_files.h"
#include "store/journal.h"
#include "store/paths.h"
#include "store/scan.h"
#include "store/send_folder.h"

namespace {

constexpr const char* TO_PROMPT = "To      : ";
constexpr const char* SUBJECT_PROMPT = "Subject : ";
constexpr const char* NO_ADDRESS_NOTICE = "\nCannot solve return address!!!\n";
constexpr const char* NOT_SENT_NOTICE = "\n\nThe message was not sent!\n";
constexpr const char* SEND_QUESTION = "Do you want to send this message? (Y/N) ";
constexpr const char* NOT_QUEUED = "mdmail: the message was not queued; its text is kept in %s in %s";

constexpr size_t TO_LINE_SIZE = 160;
constexpr size_t SUBJECT_LINE_SIZE = 120;
constexpr size_t ANSWER_SIZE = 20;
constexpr size_t ADDRESS_SIZE = 160;
constexpr size_t ADDRESS_MAX = ADDRESS_SIZE - 1;
constexpr size_t QUOTE_PIECE = 157;

// Asks until the answer begins with y or n; the end of input is a no.
bool confirmed()
{
    char answer[ANSWER_SIZE] = "";
    for (;;) {
        if (answer[0] == 'y' || answer[0] == 'Y')
            return true;
        screen_puts(SEND_QUESTION);
        if (!read_keyboard_line(answer, sizeof answer))
            return false;
        if (answer[0] == 'n' || answer[0] == 'N')
            return false;
    }
}

// The queue file while it is held under the temporary name.
struct queue_hold {
    char temp_name[TEMP_NAME_SIZE];
    char temp_path[PATH_BUF];
    char queue_path[PATH_BUF];
    char journal[PATH_BUF];  // tells of the message while it is written
    dos_file file;
    mail_offset start = 0;   // its length before this message
    bool made = false;       // no queue file was there before this message
    bool text_kept = false;  // the typed text is in the quote file, not queued
    // Once failed, the file is given back and nothing more is written.
    compose_result result;
};

// The failure the lines said, for the caller, which ends the run.
compose_result& failed(queue_hold& q, const char* path, int err)
{
    q.result.status = COMPOSE_FAILED;
    q.result.err = err;
    copy_cut(q.result.path, sizeof q.result.path, path);
    return q.result;
}

// Puts the queue file back under its name and lets it go. A queue file that
// appeared meanwhile is never replaced: with append, the held one is added to
// its end; without, the rename back fails (EEXIST) and the held file stays
// whole under its temporary name. 0, or the error number; the file is then
// left for the next run to hand back.
int give_back(queue_hold& q, bool append)
{
    int err = 0;
    if (append)
        err = hand_back(q.file, q.temp_path, q.temp_name, q.queue_path);
    else if (dos_rename(q.temp_path, q.queue_path) != 0 || dos_sync_folder(q.queue_path) != 0)
        err = errno;
    hold_end();
    int close_err = dos_close(q.file) ? 0 : errno;
    return err != 0 ? err : close_err;
}

// A failure once the queue file is held: it is cut back to its length
// before this message, so that the message leaves nothing of itself behind
// and nothing queued earlier is lost, and goes back under its own name for
// the host to collect.
void fail_held(queue_hold& q, const char* name, int err)
{
    // Bytes that failed to reach the file must not follow at the close.
    dos_discard_unwritten(q.file);
    int cut_err = dos_truncate(q.file, q.start) && dos_sync(q.file) ? 0 : errno;
    if (cut_err == 0)
        journal_end(q.journal);
    int back_err = 0;
    if (q.made && cut_err == 0) {
        // Made for this message alone: nothing of it stays behind.
        if (dos_remove(q.temp_path) != 0)
            back_err = errno;
        hold_end();
        dos_close(q.file);
    } else {
        // Failing here must not strand the file under the temporary name.
        back_err = give_back(q, true);
    }
    error_report_errno(name, err);
    if (cut_err != 0)
        error_report_errno(q.temp_path, cut_err);
    if (back_err != 0)
        error_report_errno(q.temp_path, back_err);
    if (q.text_kept) {
        char here[PATH_BUF];
        if (current_folder(here, sizeof here) != 0)
            copy_cut(here, sizeof here, "the current folder");
        warning(NOT_QUEUED, quote_file, here);
    }
    failed(q, name, err);
}

void put(queue_hold& q, const char* data, size_t len)
{
    if (q.result.status == COMPOSE_FAILED)
        return;
    if (!dos_write(q.file, data, len))
        fail_held(q, q.temp_path, errno);
}

void put_text(queue_hold& q, const char* s) { put(q, s, std::strlen(s)); }

// A header line: name, then the value with every control byte a space, as
// the body lines have them, so that a bare CR of a received header makes no
// line of its own at the host. Only the line feed that ends a captured
// value stays: it is the line's end.
void put_header(queue_hold& q, const char* name, const char* value)
{
    put_text(q, name);
    size_t len = std::strlen(value);
    if (len > 0 && value[len - 1] == '\n')
        len--;
    size_t from = 0;
    for (size_t i = 0; i < len; i++) {
        if (static_cast<unsigned char>(value[i]) >= 0x20)
            continue;
        put(q, value + from, i - from);
        put(q, " ", 1);
        from = i + 1;
    }
    put(q, value + from, std::strlen(value) - from);
}

void put_body_piece(queue_hold& q, char* piece, size_t len)
{
    if (prepare_body_line(piece, len))
        put(q, "_", 1);
    put(q, piece, len);
    put(q, "\n", 1);
}

void write_message(queue_hold& q, const char* address, const char* from_name,
                   const char* subject)
{
    // Until the message is whole on the disk, the journal tells the next
    // run where it began, should a kill cut it short.
    q.text_kept = true;
    if (!journal_message(q.journal, q.start, q.file)) {
        fail_held(q, q.journal, errno);
        return;
    }
    hold_guard_file(q.journal);

    put_header(q, "To: ", address);
    put_text(q, "\n");
    if (from_name[0] != '\0') {
        put_header(q, "From: ", from_name);
        put_text(q, "\n");
    }
    if (subject[0] != '\0') {
        put_header(q, "Subject: ", subject);
        put_text(q, "\n\n");
    }

    if (q.result.status == COMPOSE_FAILED)
        return;
    dos_file quote;
    if (!working_open(quote, quote_file, "r")) {
        q.text_kept = false;
        fail_held(q, quote_file, errno);
        return;
    }
    char piece[QUOTE_PIECE + 1];
    size_t len;
    while (q.result.status != COMPOSE_FAILED &&
           (len = dos_read_text_piece(quote, piece, QUOTE_PIECE)) > 0)
        put_body_piece(q, piece, len);
    if (q.result.status == COMPOSE_FAILED) {
        dos_close(quote);
        return;
    }
    if (dos_read_failed(quote)) {
        dos_close(quote);
        fail_held(q, quote_file, errno);
        return;
    }
    dos_close(quote);

    // The host may collect the file as soon as it is back under its name.
    if (!dos_sync(q.file)) {
        fail_held(q, q.temp_path, errno);
        return;
    }
    hold_guard_file(nullptr);
    if (!journal_end(q.journal)) {
        fail_held(q, q.journal, errno);
        return;
    }
    // The message is whole: a hangup from here on must not take it back.
    int64_t length = dos_size(q.file);
    if (length >= 0)
        hold_keep(length);
    dos_remove(quote_file);
}

}  // namespace

compose_result send_new_message(const char* mailbox_name, const char* from_name)
{
    dos_remove(quote_file);

    char to_line[TO_LINE_SIZE];
    screen_puts(TO_PROMPT);
    if (!read_keyboard_line(to_line, sizeof to_line) || to_line[0] == '\0')
        return compose_result{};

    char subject_line[SUBJECT_LINE_SIZE];
    screen_puts(SUBJECT_PROMPT);
    if (!read_keyboard_line(subject_line, sizeof subject_line))
        return compose_result{};

    return compose_and_queue(to_line, mailbox_name, from_name, subject_line);
}

compose_result compose_and_queue(const char* address_text, const char* mailbox_name,
                                 const char* from_name, const char* subject)
{
    char address[ADDRESS_SIZE];
    extract_address(address_text, address);
    if (address[0] == '\0') {
        screen_puts(NO_ADDRESS_NOTICE);
        return compose_result{};
    }

    char temp_name[TEMP_NAME_SIZE];
    make_temp_name(std::time(nullptr), temp_name);
    int count = count_quote_lines();
    // A quote file planted by someone else is not handed to the editor.
    if (count < 0 && refused_file(errno, REFUSED_WORKING)) {
        error_report(quote_file);
        return compose_result{};
    }

    static queue_hold q;
    q = queue_hold{};
    copy_cut(q.temp_name, sizeof q.temp_name, temp_name);
    if (!queue_file_path(q.queue_path, sizeof q.queue_path, READER_DRIVE, mailbox_name) ||
        !queue_journal_path(q.journal, sizeof q.journal, READER_DRIVE, temp_name) ||
        !temp_file_path(q.temp_path, sizeof q.temp_path, READER_DRIVE, temp_name)) {
        int err = errno;
        report_warning(mailbox_name, nullptr, err);
        return failed(q, mailbox_name, err);
    }

    // The temporary name is easy to guess: it is only ever our own queue
    // file, moved there by the rename, or a file made new under it. Whatever
    // else stands there (a link planted for the next minute) is left alone.
    bool moved = dos_rename(q.queue_path, q.temp_path) == 0;
    q.made = !moved;
    if (!mail_open(q.file, q.temp_path, "a+b", moved ? OPEN_DEFAULT : OPEN_NEW)) {
        int err = errno;
        int rename_err = 0;
        if (moved && dos_rename(q.temp_path, q.queue_path) != 0)
            rename_err = errno;
        error_report_errno(q.temp_path, err);
        if (rename_err != 0)
            error_report_errno(q.temp_path, rename_err);
        return failed(q, q.temp_path, err);
    }
    if (!dos_seek_end(q.file) || (q.start = dos_tell(q.file)) < 0) {
        fail_held(q, q.temp_path, errno);
        return q.result;
    }
    // Held until it is back: a hangup puts it back at once, and a later run
    // can tell it from one a killed run left.
    if (!hold_begin(q.file, q.start, q.temp_path, q.queue_path)) {
        fail_held(q, q.temp_path, errno);
        return q.result;
    }

    if (run_editor(count) > 0)
        screen_puts(NOT_SENT_NOTICE);
    else if (confirmed())
        write_message(q, address, from_name, subject);
    if (q.result.status == COMPOSE_FAILED)
        return q.result;

    int err = give_back(q, false);
    if (err != 0) {
        report_warning(q.temp_path, nullptr, err);
        return failed(q, q.temp_path, err);
    }
    return q.result;
}

void extract_address(const char* text, char* out)
{
    char angle[ADDRESS_SIZE];
    size_t angle_len = 0;
    char word[ADDRESS_SIZE];
    size_t word_len = 0;
    bool in_angle = false;
    enum {
        BEFORE_WORD,
        IN_WORD,
        AFTER_WORD,
    } state = BEFORE_WORD;

    for (const char* p = text; *p != '\0'; p++) {
        char c = *p == '\n' ? ' ' : *p;

        if (c == '>')
            in_angle = false;
        if (in_angle && angle_len < ADDRESS_MAX)
            angle[angle_len++] = c;
        if (c == '<')
            in_angle = true;

        if (state == BEFORE_WORD && c != ' ')
            state = IN_WORD;
        else if (state == IN_WORD && c == ' ')
            state = AFTER_WORD;
        if (state == IN_WORD && word_len < ADDRESS_MAX)
            word[word_len++] = c;
    }

    if (angle_len > 0) {
        std::memcpy(out, angle, angle_len);
        out[angle_len] = '\0';
    } else {
        std::memcpy(out, word, word_len);
        out[word_len] = '\0';
    }
}

int count_quote_lines()
{
    dos_file f;
    if (!working_open(f, quote_file, "rb"))
        return -1;
    char piece[QUOTE_PIECE + 1];
    int count = 0;
    for (;;) {
        size_t len = dos_read_piece(f, piece, QUOTE_PIECE);
        count++;
        if (len == 0 || piece[0] == '\n')
            break;
    }
    dos_close(f);
    return count;
}
