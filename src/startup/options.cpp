/*
 * Answers the two informational options by choosing a fixed text, writing it to standard output
 * and turning the outcome into an exit status. Both texts are constants put together at compile
 * time, so no state is kept between calls.
 */
#include "startup/options.h"

#include <cstdio>
#include <cstring>

#include "common/report.h"

#ifndef MDMAIL_VERSION
// Used only when the build defines no version. A definition from the build must also be a string
// literal, because VERSION_TEXT joins it to its neighbours at compile time.
#define MDMAIL_VERSION "unknown"
#endif

namespace {

// Holds a bare %d in the EDITPAR example, so it has to go out through fputs and never as a printf
// format.
constexpr const char* HELP_TEXT =
    "Usage: mdmail [n]\n"
    "       mdmail --help | --version\n"
    "\n"
    "Reads and sends mail on a mail drive: the folder named by MAIL_DRIVE, with\n"
    "the spool file <name>, the saved mailboxes in PCSAVED/ and the send folder\n"
    "PCSEND/. New mail is moved from the spool into PCSAVED/<name> and listed.\n"
    "With n (or any word beginning with n or N), mdmail ends at once when there\n"
    "is no new mail.\n"
    "\n"
    "Commands at the prompt (the first letter counts, either case):\n"
    "  number, empty line  show that message, or the next one\n"
    "  R       reply to the message shown last, in your editor\n"
    "  W       write the message shown last to a file, or NUL, CON, PRN, LPT1-LPT3\n"
    "  S       send a new message\n"
    "  L, A    list the new messages, or all messages\n"
    "  D       mark the message shown last for deletion (after A)\n"
    "  H, ?    help\n"
    "  Q       quit; after A, the marked messages are removed\n"
    "At a \"Press <RETURN>\" page prompt, q stops showing the message.\n"
    "\n"
    "Environment: MAIL_DRIVE, TMP (or TEMP), EDITOR and EDITPAR (e.g. vi and +%d),\n"
    "USERID and DOMAIN (when the net helper is missing). EDITOR may carry options,\n"
    "split at blanks with no shell (\"vim -u NONE -N\": a Vi-compatible vim needs -N).\n"
    "MDMAIL_VIEW=text shows messages MIME decoded (HTML through w3m, or the program\n"
    "MDMAIL_HTML names); unset, empty or raw shows them as stored.\n"
    "Make a mail drive with: mdmail-host init --drive DIR USER\n"
    "Exit status: 0 normal end, 1 no saved mailbox, 9 a step could not go on.\n"
    "See mdmail(1).\n";

constexpr const char* VERSION_TEXT = "mdmail " MDMAIL_VERSION "\n";

}  // namespace

int answer_option(const char* arg)
{
    const char* text = nullptr;
    if (std::strcmp(arg, "--help") == 0)
        text = HELP_TEXT;
    else if (std::strcmp(arg, "--version") == 0)
        text = VERSION_TEXT;
    else
        return -1;
    // A full disk or a closed pipe must not pass for a printed text.
    if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) {
        // Buffered output can let fputs succeed before anything is written; the flush brings a
        // late write error here, while the status can still be 1.
        error_report("standard output");
        return 1;
    }
    return 0;
}
