/*
 * Copies the last shown message to a target the user named, either from the quote file with its
 * marks taken off or as a byte range straight from the saved mailbox. Both ways return nothing: a
 * failure is reported here under the name of the side that failed, and the prompt goes on.
 */
#include "reader/writer.h"

#include <cerrno>
#include <cstdio>

#include "common/report.h"
#include "platform/bulk.h"
#include "platform/device.h"
#include "platform/file.h"
#include "platform/mailfile.h"
#include "store/paths.h"

namespace {

// Quote lines are at most 160 bytes with their line feed; a larger buffer
// takes a line the user made longer in the editor in few pieces.
constexpr size_t LINE_BUF = 2048;
// Must match the length of the "> " that the display puts before each quoted line.
constexpr size_t QUOTE_MARK_LEN = 2;
constexpr const char* MAILBOX_NAME_FOR_REPORT = "saved mailbox";

}  // namespace

void write_message_to(const char* name)
{
    dos_file quote;
    if (!working_open(quote, quote_file, "r")) {
        error_report(quote_file);
        return;
    }
    dos_file target;
    if (!dos_open_target(target, name)) {
        // Kept at once, since the calls before the ENOENT test may change errno.
        int err = errno;
        error_report(name);
        const char* spooler = print_spooler_of(name);
        if (err == ENOENT && spooler != nullptr) {
            warning("mdmail: a printer goes to the print spooler %s, which is not installed (not "
                    "found on PATH)",
                    spooler);
        }
        dos_close(quote);
        return;
    }

    char piece[LINE_BUF];
    bool line_start = true;
    bool write_failed = false;
    int write_errno = 0;
    size_t len;
    while ((len = dos_read_piece(quote, piece, LINE_BUF - 1)) > 0) {
        // Only the first piece of a line carries the quote mark.
        size_t skip = line_start ? QUOTE_MARK_LEN : 0;
        // Set after skip was chosen, for the next piece: a long line read in two pieces loses 2
        // bytes from the first and none from the second.
        line_start = piece[len - 1] == '\n';
        if (len <= skip)
            continue;
        if (!dos_write(target, piece + skip, len - skip)) {
            write_failed = true;
            write_errno = errno;
            break;
        }
    }
    // A length of 0 means the end or a read error; only this test tells them apart.
    bool read_failed = !write_failed && dos_read_failed(quote);
    int read_errno = errno;

    // Closing can be the first point where a write error shows. An earlier write error keeps its
    // own errno.
    if (!dos_close_target(target) && !write_failed) {
        write_failed = true;
        write_errno = errno;
    }
    if (write_failed)
        error_report_errno(name, write_errno);
    if (read_failed)
        error_report_errno(quote_file, read_errno != 0 ? read_errno : EIO);
    dos_close(quote);
}

void write_stored_message(const char* name, const dos_file& saved, int64_t begin, int64_t end)
{
    dos_file target;
    if (!dos_open(target, name, "wb")) {
        error_report(name);
        return;
    }
    bool reading = false;
    // reading tells which side failed, and so whether the mailbox or the target is named. A
    // message from 500 to 1200 copies 700 bytes.
    int64_t copied = copy_range(saved, begin, target, 0, end - begin, &reading);
    int err = errno;
    if (copied < 0 && reading) {
        error_report_errno(MAILBOX_NAME_FOR_REPORT, err);
        dos_close(target);
        return;
    }
    if (copied < 0) {
        error_report_errno(name, err);
        dos_close(target);
        return;
    }
    if (!dos_close(target))
        error_report(name);
}
