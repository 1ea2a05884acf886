/*
 * Looks for common faults in the user's setup and tells each on the error output, in one line that
 * says what to do about it where something can be done. The functions return nothing and stop
 * nothing: when all is well, or when a check cannot be made, they mostly stay silent and the run
 * goes on. The driver calls explain_drive once the login is known, and explain_unlisted_bytes
 * after the first listing.
 */
#include "startup/hints.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/report.h"
#include "common/text.h"
#include "platform/exec_path.h"
#include "platform/probe.h"
#include "store/drive_files.h"
#include "store/paths.h"
#include "store/scan.h"

namespace {

constexpr const char* MAIL_DRIVE_VARIABLE = "MAIL_DRIVE";
constexpr const char* INIT_COMMAND = "mdmail-host init --drive";
// Stands for the login when the name found is not one a shell takes as is.
constexpr const char* ANY_LOGIN = "$USER";
constexpr const char* CURRENT_FOLDER = ".";
// The drive letter alone: the drive's folder, or a file in its place.
constexpr const char* DRIVE_ITSELF = "M:";
constexpr const char* NET_BESIDE_HINT =
    "mdmail: net was not found on PATH: put %s, which holds one, first on PATH, or set USERID and DOMAIN";
constexpr const char* NET_MISSING_HINT =
    "mdmail: net was not found on PATH: put the folder that holds it (a build's bin/) first on PATH, "
    "or set USERID and DOMAIN";
constexpr const char* UNLISTED_HINT =
    "mdmail: the saved mailbox %s holds %lld %s before its first message, which no listing shows";
constexpr const char* WORKING_FOLDER_HINT =
    "mdmail: the current folder is not writable: mdmail makes its working files %s "
    "and %s there; start it in a folder you can write";

// True when the login can be pasted into a shell command unquoted. "user_1" passes; an empty name,
// "a b" and "-x" do not, the last because a leading dash would read as an option.
bool plain_login(const char* login)
{
    if (login[0] == '\0' || login[0] == '-')
        return false;
    for (const char* p = login; *p != '\0'; ++p) {
        char c = *p;
        // Plain ASCII ranges, so the answer does not change with the locale and bytes above 127
        // are refused.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace

// The checks run from the outermost cause inwards (variable, file, folder, subfolders) and stop at
// the first that fails, so at most one line appears.
void explain_drive(const char* login)
{
    const char* user = plain_login(login) ? login : ANY_LOGIN;
    const char* drive = std::getenv(MAIL_DRIVE_VARIABLE);
    char line[PATH_BUF + 256];
    // An empty value counts as not set.
    if (drive == nullptr || drive[0] == '\0') {
        std::snprintf(line, sizeof line,
                      "mdmail: MAIL_DRIVE is not set: set it to the folder of your mail drive "
                      "(make one with %s DIR %s)",
                      INIT_COMMAND, user);
        error_line(line);
        return;
    }
    // Tested before the folder check, whose advice to make the drive at that same path could not
    // work here.
    if (dos_is_file(DRIVE_ITSELF)) {
        // Making a drive there fails too: the name is taken.
        std::snprintf(line, sizeof line,
                      "mdmail: MAIL_DRIVE is %s, which is a file, not a folder: set it to the folder "
                      "of your mail drive (make one with %s DIR %s)",
                      drive, INIT_COMMAND, user);
        error_line(line);
        return;
    }
    char root[PATH_BUF], saved_folder[PATH_BUF], send_folder[PATH_BUF];
    // If a path cannot be built there is nothing to test, and no hint is given.
    if (!drive_root_path(root, sizeof root, READER_DRIVE) ||
        !saved_folder_path(saved_folder, sizeof saved_folder, READER_DRIVE) ||
        !send_folder_path(send_folder, sizeof send_folder, READER_DRIVE))
        return;
    if (!dos_is_folder(root)) {
        std::snprintf(line, sizeof line,
                      "mdmail: MAIL_DRIVE is %s, which is no folder: make the mail drive with "
                      "%s %s %s",
                      drive, INIT_COMMAND, drive, user);
        error_line(line);
        return;
    }
    bool saved = dos_is_folder(saved_folder);
    bool send = dos_is_folder(send_folder);
    if (saved && send)
        return;
    // With only PCSAVED there, the line says "no PCSEND folder: make it"; with neither, it names
    // both and says "them".
    const char* missing = !saved && !send ? "no PCSAVED and no PCSEND folder"
                          : !saved        ? "no PCSAVED folder"
                                          : "no PCSEND folder";
    std::snprintf(line, sizeof line, "mdmail: the mail drive %s has %s: make %s with %s %s %s",
                  drive, missing, !saved && !send ? "them" : "it", INIT_COMMAND, drive, user);
    error_line(line);
}

void explain_working_folder()
{
    if (dos_folder_writable(CURRENT_FOLDER))
        return;
    char line[256];
    std::snprintf(line, sizeof line, WORKING_FOLDER_HINT, net_output_file, quote_file);
    error_line(line);
}

void explain_missing_net()
{
    char exe[PATH_BUF], shipped[PATH_BUF], folder[PATH_BUF];
    // An install finds its own net without PATH; only a build tree's lies
    // beside the program.
    bool installed = own_program_path(exe, sizeof exe) && find_shipped_program(exe, "net", shipped, sizeof shipped);
    char line[PATH_BUF + 256];
    // The folder is named only when a net lies beside the program and none is found as shipped
    // with it; otherwise the general advice is given.
    if (!installed && find_beside_program("net", folder, sizeof folder))
        std::snprintf(line, sizeof line, NET_BESIDE_HINT, folder);
    else
        std::snprintf(line, sizeof line, "%s", NET_MISSING_HINT);
    error_line(line);
}

namespace {

// Too large for a comfortable stack frame.
mail_scanner lead_scanner;

}  // namespace

void explain_unlisted_bytes(const dos_file& saved, const char* saved_path, mail_offset new_mail_offset)
{
    // A negative offset means that no listing was made, so there is nothing to explain.
    if (new_mail_offset < 0)
        return;
    int64_t size = dos_size(saved);
    // Nothing new was added. This also covers a size that could not be read, which is negative and
    // so below the offset.
    if (size <= new_mail_offset)
        return;
    // Bytes after a message's separator are that message's, and shown
    // with it; only those before the first separator are no message's.
    lead_scanner.start(saved, 0);
    mail_piece piece;
    // Without any separator the whole file lies before the first message, so its size stands in
    // for the position.
    mail_offset first = lead_scanner.next_separator(piece) ? piece.at : size;
    // Only new bytes in front of the first separator are worth a line. With offset 0 and the first
    // separator at 120, 120 bytes are reported; with offset 300 and a separator at 0, the new
    // bytes belong to a message and nothing is said.
    if (lead_scanner.failed() || first <= new_mail_offset)
        return;
    char line[PATH_BUF + 256];
    std::snprintf(line, sizeof line, UNLISTED_HINT, saved_path, static_cast<long long>(first),
                  first == 1 ? "byte" : "bytes");
    error_line(line);
}
