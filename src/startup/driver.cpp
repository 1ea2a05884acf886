#include "startup/driver.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/report.h"
#include "common/text.h"
#include "outgoing/hand_back.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/mailfile.h"
#include "reader/listing_screen.h"
#include "reader/loop.h"
#include "startup/hints.h"
#include "startup/identity.h"
#include "startup/mailbox.h"
#include "startup/options.h"
#include "store/drive_files.h"
#include "store/expunge.h"
#include "store/listing.h"
#include "store/merge.h"
#include "store/paths.h"

namespace {

constexpr const char* NO_MAILBOX_NOTICE = "\nNo messages in the mailbox!\n";
constexpr const char* NO_NEW_MAIL_NOTICE = "\nThere was no new messages!\n";

// Live for the whole run; too large for a comfortable stack frame.
message_table table;
// What the last scan found: the merge indexes the new part into it, each
// listing shows it (scanning again only when it is not of the same file
// from the same offset), and the expunge checks the D marks against it.
mailbox_index listing;

}  // namespace

int run_driver(int argc, char** argv)
{
    // Before anything runs or is touched.
    if (argc > 1) {
        int status = answer_option(argv[1]);
        if (status >= 0)
            return status;
    }

    ignore_interrupts();

    user_name[0] = '\0';
    server_name[0] = '\0';
    discover_identity(user_name, server_name);

    char mailbox_name[MAILBOX_NAME_SIZE] = {0};
    discover_mailbox(mailbox_name);
    // After the listings' own errors, before the merge can end the run.
    explain_drive(user_name[0] != '\0' ? user_name : mailbox_name);

    if (user_name[0] == '\0')
        copy_cut(user_name, sizeof user_name, mailbox_name);
    if (mailbox_name[0] == '\0')
        screen_puts(NO_MAILBOX_NOTICE);

    // What a killed run left goes first: a queue file under its temporary
    // name back to the host, an expunge's half-made copy away.
    if (mailbox_name[0] != '\0') {
        recover_queue(mailbox_name);
        discard_expunge_leftover(mailbox_name);
    }

    // A merge that failed has said why; the run cannot list or expunge
    // around it.
    merge_result merged = merge_new_mail(mailbox_name, listing);
    if (merged.status == MERGE_FAILED)
        return EXIT_FAILED;
    mail_offset new_mail_offset = merged.new_from;

    char saved_path[PATH_BUF];
    dos_file saved;
    if (!saved_mailbox_path(saved_path, sizeof saved_path, READER_DRIVE, mailbox_name))
        return EXIT_NO_MAILBOX;
    if (!mail_open(saved, saved_path, "rb")) {
        // A link or a second name of some other file is said; a mailbox
        // that is not there (or no mailbox at all) ends the run quietly.
        if (refused_file(errno, REFUSED_PLANTED))
            error_report(saved_path);
        return EXIT_NO_MAILBOX;
    }

    for (int i = 0; i < TABLE_ENTRIES; i++)
        table.keep_flags[i] = 1;
    table.list_mode = LIST_NEW;

    int count = index_and_list(saved, table, new_mail_offset, listing);
    explain_unlisted_bytes(saved, saved_path, new_mail_offset);
    if (count > 0) {
        char line[64];
        std::snprintf(line, sizeof line, "\a\nYou have %d new messages!\n", count);
        screen_puts(line);
    }
    if (count == 0 && argc > 1 && (argv[1][0] == 'n' || argv[1][0] == 'N')) {
        screen_puts(NO_NEW_MAIL_NOTICE);
        dos_close(saved);
        return EXIT_NORMAL;
    }

    if (reader_loop(saved, table, listing, count, new_mail_offset, mailbox_name,
                    sender_names{user_name, server_name}) != EXIT_NORMAL)
        return EXIT_FAILED;

    dos_close(saved);
    if (table.list_mode != LIST_ALL)
        return EXIT_NORMAL;
    expunge_result expunged = expunge_deleted(table, mailbox_name, listing);
    show_expunge(expunged, table);
    // A copy that could not be made, written or put in place ends the run
    // as a failure; the mailbox is as it was.
    return expunged.status == EXPUNGE_NO_COPY || expunged.status == EXPUNGE_FAILED ? EXIT_FAILED
                                                                                   : EXIT_NORMAL;
}
