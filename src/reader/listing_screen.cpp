#include "reader/listing_screen.h"

#include <cstdio>
#include <cstring>

#include "common/report.h"
#include "platform/console.h"

namespace {

constexpr const char* KEPT_ENTRY = "  %4d  ";
constexpr const char* MARKED_ENTRY = "D %4d  ";
// Said when a read error cut the scan short.
constexpr const char* LISTING_CUT_NOTICE = "saved mailbox: the listing could not be read to its end";
// The full table's notice says what is not listed; this, how to reach it.
constexpr const char* TABLE_FULL_ADVICE =
    "mdmail: only the first %d messages are listed; to reach the rest, delete some (A, then D), quit "
    "and start again";

constexpr const char* NO_TEMP_NOTICE = "\nCannot create temporary file for cleanup procedure!\n";
// Said when another run holds the mailbox: nothing is removed, and the
// marks are lost with the end of the run.
constexpr const char* LOCK_FAILED_FORMAT = "%s: cannot be locked (%s); no message removed";
// Said when the file is no longer the one whose listing the marks were made in.
constexpr const char* CHANGED_NOTICE = "changed since it was listed; no message removed";

}  // namespace

void print_listing(const mailbox_index& index, const uint16_t* keep_flags)
{
    if (index.count == MAX_MESSAGES)
        screen_puts(TABLE_FULL_NOTICE);
    for (int i = 0; i < index.count; i++) {
        char number[32];
        int len = std::snprintf(number, sizeof number, keep_flags[i] ? KEPT_ENTRY : MARKED_ENTRY,
                                i + 1);
        screen_write(number, static_cast<size_t>(len));
        // The line is data: NUL bytes and '%' pass as they are.
        screen_write(index.shown[i], index.shown_len[i]);
    }
}

void show_listing(const mailbox_index& index, const uint16_t* keep_flags)
{
    // The listing shows what was read; the user must know it is short.
    if (!index.valid && index.error != 0)
        warning("%s: %s", LISTING_CUT_NOTICE, std::strerror(index.error));
    print_listing(index, keep_flags);
    if (index.count == MAX_MESSAGES)
        warning(TABLE_FULL_ADVICE, MAX_MESSAGES);
}

int index_and_list(const dos_file& saved, const message_table& table, mail_offset start_offset,
                   mailbox_index& index)
{
    if (start_offset < 0)
        return 0;
    int count = index_for_listing(saved, start_offset, index);
    show_listing(index, table.keep_flags);
    return count;
}

void show_expunge(const expunge_result& result, const message_table& table)
{
    if (result.listing != nullptr && result.shows == EXPUNGE_SHOWS_LISTING)
        show_listing(*result.listing, table.keep_flags);
    else if (result.listing != nullptr && result.shows == EXPUNGE_SHOWS_ENTRIES)
        print_listing(*result.listing, table.keep_flags);
    switch (result.status) {
    case EXPUNGE_DONE:
    case EXPUNGE_NO_MAILBOX: break;
    case EXPUNGE_LATER:
        warning(LOCK_FAILED_FORMAT, result.path, std::strerror(result.err));
        break;
    case EXPUNGE_CHANGED: report_warning(result.path, CHANGED_NOTICE); break;
    case EXPUNGE_NO_COPY:
        error_report_errno(result.path, result.err);
        screen_puts(NO_TEMP_NOTICE);
        break;
    case EXPUNGE_REFUSED: error_report_errno(result.path, result.err); break;
    case EXPUNGE_FAILED: report_warning(result.path, nullptr, result.err); break;
    }
}
