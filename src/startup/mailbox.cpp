#include "startup/mailbox.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/report.h"
#include "common/text.h"
#include "platform/command.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/fsops.h"
#include "platform/mailfile.h"
#include "store/paths.h"

namespace {

constexpr const char* NO_TEMP_MESSAGE = "Any of the environment variables TMP or TEMP is not set!!!\n";
constexpr const char* ROOT_LISTING = "DIR M:\\ > %s";
constexpr const char* SAVED_LISTING = "DIR M:\\PCSAVED > %s";
constexpr const char* DIR_MARK = "<DIR>";
constexpr const char* KAT_MARK = "<KAT>";
constexpr const char* NOT_THE_LISTING = "not the listing DIR wrote";

// One read of the capture, and the buffer it lands in.
constexpr size_t CAPTURE_PIECE = 79;
constexpr size_t CAPTURE_LINE_BUF = 160;
constexpr size_t WORD_BUF = 80;

// The command line holds a whole capture path, which is never cut.
constexpr size_t COMMAND_BUF = PATH_BUF + 32;

bool skipped(const char* line)
{
    return line[0] == '\0' || line[0] == '\n' || line[0] == ' ';
}

// Only the blank separates words; a line feed stays part of the word it ends.
size_t word_end(const char* line, size_t len, size_t from)
{
    while (from < len && line[from] != ' ')
        from++;
    return from;
}

bool is_directory_mark(const char* word, size_t len)
{
    size_t mark_len = std::strlen(DIR_MARK);
    return len == mark_len &&
           (std::memcmp(word, DIR_MARK, mark_len) == 0 || std::memcmp(word, KAT_MARK, mark_len) == 0);
}

// A name that would make a path of the spool's or the saved mailbox's path
// is no mailbox, whatever wrote the listing.
bool is_file_name(const char* word)
{
    return std::strcmp(word, ".") != 0 && std::strcmp(word, "..") != 0 &&
           std::strpbrk(word, "\\/") == nullptr;
}

bool list_and_scan(const char* listing_format, const char* capture_path, char* word)
{
    char command[COMMAND_BUF];
    int n = std::snprintf(command, sizeof command, listing_format, capture_path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof command)
        report_fatal(capture_path, nullptr, ENAMETOOLONG);
    // Only the capture tells what the listing found; a capture that could
    // not be written leaves nothing of ours to read.
    redirect_result redirect;
    run_command(command, &redirect);
    if (redirect.refused)
        end_run(EXIT_FAILED);
    return scan_capture(capture_path, word, &redirect.written);
}

}  // namespace

bool scan_capture(const char* capture_path, char* word, const file_facts* written)
{
    dos_file f;
    // The temporary folder may be shared: a link, a second name of a file or
    // another user's file planted there is refused, and so is any file but
    // the one the listing wrote.
    if (!working_open(f, capture_path, "r"))
        report_fatal(capture_path, nullptr, errno);
    if (written != nullptr && !same_file(dos_identity(f), *written)) {
        dos_close(f);
        report_fatal(capture_path, NOT_THE_LISTING);
    }

    bool found = false;
    char line[CAPTURE_LINE_BUF];
    size_t piece;
    while (!found && (piece = dos_read_piece(f, line, CAPTURE_PIECE)) > 0) {
        if (skipped(line))
            continue;
        // A NUL byte ends the line's text.
        size_t len = strnlen(line, piece);
        size_t end1 = word_end(line, len, 0);
        size_t start2 = end1;
        while (start2 < len && line[start2] == ' ')
            start2++;
        size_t end2 = word_end(line, len, start2);
        if (is_directory_mark(line + start2, end2 - start2))
            continue;
        size_t n = end1 < WORD_BUF - 1 ? end1 : WORD_BUF - 1;
        std::memcpy(word, line, n);
        word[n] = '\0';
        if (!is_file_name(word))
            continue;
        found = true;
    }
    if (!found && dos_read_failed(f))
        error_report(capture_path);
    dos_close(f);
    dos_remove(capture_path);
    return found;
}

void discover_mailbox(char* mailbox_name)
{
    mailbox_name[0] = '\0';
    // An empty value counts as unset: it would put the capture at the root
    // of the file system.
    const char* temp_dir = std::getenv("TMP");
    if (!temp_dir || temp_dir[0] == '\0')
        temp_dir = std::getenv("TEMP");
    if (!temp_dir || temp_dir[0] == '\0') {
        screen_puts(NO_TEMP_MESSAGE);
        end_run(EXIT_FAILED);
    }

    char folder[PATH_BUF];
    char capture_path[PATH_BUF];
    if (!join_path(folder, sizeof folder, temp_dir, "\\") ||
        !join_path(capture_path, sizeof capture_path, folder, capture_file))
        report_fatal(temp_dir, nullptr, errno);

    char word[WORD_BUF];
    if (list_and_scan(ROOT_LISTING, capture_path, word) ||
        list_and_scan(SAVED_LISTING, capture_path, word))
        copy_cut(mailbox_name, MAILBOX_NAME_MAX + 1, word);
}
